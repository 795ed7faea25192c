#pragma once
// Integration tests that talk to players over D-Bus run on a bus of their own, so no desktop
// player on the machine takes part.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vornek::testkit {

// Whether `tool` is on PATH (a test that needs it skips without it).
bool onPath(const std::string& tool);

// A session bus (dbus-daemon) listening at <folder>/bus, exported to this process and what it
// starts as DBUS_SESSION_BUS_ADDRESS; ended when this goes.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& folder);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // False when the daemon did not start (nothing was exported then).
  bool started() const { return pid > 0 && !address.empty(); }

  std::string address;

 private:
  pid_t pid = -1;
};

}  // namespace vornek::testkit
