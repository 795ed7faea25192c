// vornek-eq: what the user starts. Most starts after the first only hand their command line to
// the running equaliser, and loading the whole program for that (WebKitGTK, GTK and some two
// hundred libraries the dynamic loader relocates) cost more than the hand-over itself. So this
// executable links GIO alone: a start that a running instance can take is forwarded here in one
// bus round trip; anything else (the first start, the simulated audio system, --help,
// --version, GTK's own options, the guard modes, an argument in error) becomes the program
// itself, exec()ed in place with the same arguments and process id.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/single_instance.h"

namespace vornek {
namespace {

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

// A command line the running instance can take as it is: the program forwards these same
// arguments (it strips GTK's options first, which is why any other argument goes to it).
bool forwardable(const std::vector<std::string>& args) {
  CommandLine cl = CommandLine::parse(args);
  return !cl.error && !cl.help && !cl.version && cl.audio != CommandLine::Audio::sim;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (forwardable(args)) {
    switch (SingleInstance::forwardToRunning(args)) {
      case SingleInstance::Handover::forwarded:
        return 0;
      case SingleInstance::Handover::notAnswering:
        std::fprintf(stderr, "vornek-eq: another instance is running but does not answer\n");
        return 1;
      case SingleInstance::Handover::noInstance:
        break;
    }
  }
  const std::string self = selfPath();
  if (self.empty()) {
    std::fprintf(stderr, "vornek-eq: cannot find where this program is installed\n");
    return 1;
  }
  // The program sits in the private libexec folder, at the same place relative to this one in
  // the build tree as in an installation. It learns where the launcher is (the page and the
  // autostart entry are found from there) through the environment, which it clears again.
  const std::string program = self.substr(0, self.rfind('/')) + "/" + VORNEK_PROGRAM_FROM_LAUNCHER;
  setenv(kLauncherVariable, self.c_str(), 1);
  std::vector<char*> programArgv(argv, argv + argc);
  programArgv.push_back(nullptr);
  execv(program.c_str(), programArgv.data());
  std::fprintf(stderr, "vornek-eq: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace
}  // namespace vornek

int main(int argc, char** argv) { return vornek::run(argc, argv); }
