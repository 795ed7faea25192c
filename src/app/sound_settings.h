#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornek {

// Which part of the desktop's sound settings a button wants: where outputs (network receivers
// among them) are chosen, where inputs are chosen and unmuted, or where the applications'
// streams are routed (what the capture moves onto its tap).
enum class SoundSettingsPage { output, input, streams };

// The programs that can show the sound settings, best first for the desktop named by
// XDG_CURRENT_DESKTOP (a colon-separated list such as "ubuntu:GNOME"). Each entry is an argv; the
// shell starts the first whose program is installed. The list always ends with the
// desktop-neutral mixers, so a GNOME session without GNOME's settings still finds pavucontrol.
std::vector<std::vector<std::string>> soundSettingsCommands(std::string_view currentDesktop,
                                                            SoundSettingsPage page);

// What the page says when none of them is installed.
inline constexpr std::string_view kSoundSettingsMissingTitle = "No Sound Settings Program Found";
inline constexpr std::string_view kSoundSettingsMissingText =
    "No sound settings program was found. Install PulseAudio Volume Control "
    "(sudo apt install pavucontrol) or your desktop's sound settings, then try again.";

}  // namespace vornek
