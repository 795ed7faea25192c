#pragma once

#include <cstddef>
#include <string>

namespace vornek {

// The cover picture stored in an audio file's tags (ID3v2 APIC in MP3, FLAC and Ogg picture
// blocks, MP4 "covr"), front cover first; "" when it has none, when it is larger than
// `maxBytes`, or when the file cannot be read. Reads tags only, never the audio.
std::string embeddedArtwork(const std::string& path, size_t maxBytes);

}  // namespace vornek
