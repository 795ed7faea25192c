#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/alert.h"
#include "app/build_info.h"
#include "platform/http_client.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace vornek {

// What the user sees after a check: the alert, and for the update alert the installer address
// its first button opens.
struct UpdateOutcome {
  Alert alert;
  std::optional<std::string> downloadUrl;
  bool operator==(const UpdateOutcome&) const = default;
};

// The Debian name of the architecture this program was built for ("amd64", "arm64", ...): the
// package offered by an update is the one that installs here.
std::string_view debianArchitecture();

// Turns the answer of the update server into the alert to show. Only build numbers are
// compared; the version strings are only displayed.
UpdateOutcome evaluateUpdateAnswer(const HttpResult& answer, const BuildInfo& own,
                                   const std::string& downloadHost);

// Fetches "/version.json?t=<unix seconds>" from the update server on its own worker queue and
// hands the outcome to the main loop. Checks are not de-duplicated: each one answers.
//
// Threading: construct, start() and destroy on the main thread. The completion runs on the
// main loop and is dropped when the checker was destroyed meanwhile; destruction aborts a
// transfer in flight instead of waiting for its 10 s timeout.
class UpdateChecker {
 public:
  using Completion = std::function<void(UpdateOutcome)>;

  // serverBase is scheme and host, e.g. "https://updates.example.org".
  UpdateChecker(MainLoop& mainLoop, std::string serverBase, std::string downloadHost,
                BuildInfo own);
  ~UpdateChecker();

  void startUpdateCheck(Completion completion);

  // The request address for a given time.
  static std::string requestUrl(const std::string& serverBase, int64_t unixSeconds);

 private:
  MainLoop& mainLoop;
  const std::string serverBase;
  const std::string downloadHost;
  const BuildInfo own;
  // Shared with queued work so it can tell that the checker is gone.
  std::shared_ptr<std::atomic<bool>> alive;
  SerialQueue queue{"com.zentrolabs.eq.update"};
};

}  // namespace vornek
