#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/build_info.h"

namespace vornek {

// Set by the launcher (the `vornek-eq` users start) to its own path when it starts the program
// from the private libexec folder; the program reads and clears it.
inline constexpr char kLauncherVariable[] = "VORNEK_EQ_LAUNCHER";

// vornek-eq [--audio pipewire|pulse|sim] [--demo] [--background] [--automation] [--help]
//           [--version]
struct CommandLine {
  // system: the preference "vornek.audio.backend" when set, else PipeWire when its server
  // answers, else PulseAudio.
  enum class Audio { system, pipewire, pulse, sim };
  Audio audio = Audio::system;
  bool demo = false;        // simulated devices playing a built-in test signal
  bool background = false;  // start with the window hidden (login autostart)
  bool automation = false;  // a WebDriver session may drive the page (end-to-end tests only)
  bool help = false;
  bool version = false;
  std::optional<std::string> error;  // set when the arguments make no sense

  static CommandLine parse(const std::vector<std::string>& args);  // without the program name
  static std::string usage();
  static std::string versionText(const BuildInfo& build);
};

}  // namespace vornek
