#pragma once

#include <string>

namespace vornek {

// What a backend instance puts on the sound server (tap sinks, routing entries) carries its tag,
// "host:pid:nonce", so that a later start or the crash guard can tell a dead instance's
// leftovers from those of an instance still running, here or in another program.
//
// Threading: any thread.

// A new tag for an instance of this process, counted as live until retired.
std::string registerInstanceTag();
void retireInstanceTag(const std::string& tag);

// Whether `owner` has the shape of a tag at all.
bool isInstanceTag(const std::string& owner);

// True when `owner` is a tag of this machine whose instance is gone: its process has ended (a
// zombie counts as ended), or it is this process and no live instance has the tag. Another
// machine's tag, or a text that is not a tag, is not ours to judge: false.
bool instanceTagGone(const std::string& owner);

}  // namespace vornek
