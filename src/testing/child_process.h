#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

namespace vornek::testkit {

// Asks `pid` to quit (SIGTERM) and reaps it: its wait status, or nothing when it was still
// running after `timeout` and had to be killed.
inline std::optional<int> terminateWithin(pid_t pid, std::chrono::milliseconds timeout) {
  ::kill(pid, SIGTERM);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

}  // namespace vornek::testkit
