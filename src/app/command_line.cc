/*
 * Turns the program's arguments into settings and builds its help and version texts. parse() walks
 * the arguments once and returns at the first error, with the fields set so far left as they are,
 * so the rest counts only when error is empty. What --demo means for the audio system is settled
 * after the walk, so its place among the arguments does not matter.
 */
#include "app/command_line.h"

namespace vornek {

CommandLine CommandLine::parse(const std::vector<std::string>& args) {
  CommandLine cl;
  // Tells a chosen audio system from the default: without it a plain --demo would be refused,
  // since Audio::system is not sim either.
  bool audioGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      cl.help = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == "--demo") {
      cl.demo = true;
    } else if (a == "--background") {
      cl.background = true;
    } else if (a == "--automation") {
      cl.automation = true;
    } else if (a == "--audio" || a.rfind("--audio=", 0) == 0) {
      std::string value;
      if (a == "--audio") {
        if (i + 1 >= args.size()) {
          cl.error = "--audio needs a value: pipewire, pulse or sim";
          return cl;
        }
        // Steps past the value, so the loop does not read it as an argument of its own.
        value = args[++i];
      } else {
        // 8 is the length of "--audio="; with nothing after it the value is empty and is refused
        // below as unknown.
        value = a.substr(8);
      }
      if (value == "pipewire") {
        cl.audio = Audio::pipewire;
      } else if (value == "pulse") {
        cl.audio = Audio::pulse;
      } else if (value == "sim") {
        cl.audio = Audio::sim;
      } else {
        cl.error = "unknown audio system '" + value + "': use pipewire, pulse or sim";
        return cl;
      }
      audioGiven = true;
    } else {
      cl.error = "unknown argument '" + a + "'";
      return cl;
    }
  }
  if (cl.demo) {
    // A repeated --audio replaces the one before, so "--audio pulse --audio sim --demo" passes.
    if (audioGiven && cl.audio != Audio::sim) {
      cl.error =
          "--demo runs on the simulated audio system; it cannot be combined with "
          "--audio pipewire or pulse";
      return cl;
    }
    cl.audio = Audio::sim;
  }
  return cl;
}

std::string CommandLine::usage() {
  return "Usage: vornek-eq [options]\n"
         "\n"
         "System-wide equaliser: captures what the computer plays, runs it through the EQ and\n"
         "plays the result on the current output.\n"
         "\n"
         "Options:\n"
         "  --audio pipewire|pulse|sim\n"
         "                     audio system: PipeWire (the default where its server runs),\n"
         "                     the PulseAudio server (also PipeWire through pipewire-pulse)\n"
         "                     or simulated devices\n"
         "  --demo             simulated devices playing a built-in test signal\n"
         "  --background       start with the window hidden; the equaliser runs (used by\n"
         "                     \"Start at login\"); starting the program again shows it\n"
         "  --automation       let a WebDriver session (WebKitWebDriver) drive the page; for\n"
         "                     tests, never for everyday use\n"
         "  --version          print the version and exit\n"
         "  --help             print this help and exit\n"
         "\n"
         "Environment:\n"
         "  VORNEK_EQ_WEB_ROOT  serve the page from this folder instead of the installed one\n";
}

std::string CommandLine::versionText(const BuildInfo& build) {
  std::string text = "vornek-eq " + build.version + " (build " + build.build;
  // Without a commit, version 1.2 and build 7 give "vornek-eq 1.2 (build 7)".
  if (!build.commit.empty()) text += ", commit " + build.commit;
  return text + ")\n";
}

}  // namespace vornek
