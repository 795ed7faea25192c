/*
 * Starts a dbus-daemon through the shell, learns its address and pid from its output, and later
 * ends it by that pid.
 */
#include "testing/private_session_bus.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace vornek::testkit {

bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder) {
  // With --fork the daemon outlives the shell, so pclose does not wait for its end.
  const std::string command =
      "dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
      (folder / "bus").string();
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return;
  char addressLine[512] = {0}, pidLine[64] = {0};
  const bool read =
      std::fgets(addressLine, sizeof addressLine, p) && std::fgets(pidLine, sizeof pidLine, p);
  ::pclose(p);
  if (!read) return;
  pid = std::atoi(pidLine);
  address = addressLine;
  // Cuts the newline that fgets keeps. If nothing else is there, npos + 1 wraps to 0 and the whole
  // string goes.
  address.erase(address.find_last_not_of('\n') + 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The daemon removes its socket as it ends; the folder's owner removes the folder.
  if (pid > 0) ::kill(pid, SIGTERM);
}

}  // namespace vornek::testkit
