#pragma once
// The program's delegate as the tests and fuzzers drive it: the simulated audio system with
// its demo devices, in-memory defaults, the headless shell that records what goes to the
// page, and engines made on them. A fixture derives from it (after ::testing::Test) so its
// cases keep naming loop, hal, defaults, shell and delegate.

#include <chrono>
#include <functional>
#include <memory>

#include "app/headless_shell.h"
#include "app/vornek_app_delegate.h"
#include "audio/hal/sim_hal.h"
#include "companion/tv_companion_server.h"
#include "platform/credential_store.h"
#include "platform/main_loop.h"
#include "platform/uptime_clock.h"
#include "platform/user_defaults.h"

namespace vornek::testkit {

class AppHarness {
 public:
  // A manual loop clock moves only when the loop runs (timers and reload delays take no real
  // time); a real one runs on the system's clock. `clock` exists either way, starting at
  // `clockStartMs`, for whatever else a test runs on a manual clock.
  enum class LoopClock { manual, real };

  explicit AppHarness(LoopClock loopClock = LoopClock::real, double clockStartMs = 1000.0);
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // What a test starts from: a known build, and an update server where nothing listens.
  static VornekAppDelegate::Options baseOptions();
  // Makes `delegate` (launching is the test's own step); its engines run on `hal`.
  void makeDelegate(VornekAppDelegate::Options options);
  // A TV companion server on this loop and these defaults, advertising nothing.
  std::shared_ptr<TVCompanionServer> makeTvServer(std::shared_ptr<CredentialStore> credentials,
                                                  TVCompanionServer::Options options);

  // Lets the engine finish what it was asked and delivers its callbacks.
  void settle();
  // Pumps the loop in 20 ms steps (moving a manual clock along) until pred() holds or
  // `timeout` of real time passes; the network and the engine run in real time meanwhile.
  // With `advanceHal` the simulated devices run their callbacks at each step too.
  bool until(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(5), bool advanceHal = false);

  ManualClock clock;

 private:
  std::unique_ptr<PumpableMainLoop> ownedLoop;

 public:
  PumpableMainLoop& loop;
  SimHal hal;
  InMemoryUserDefaults defaults;
  HeadlessShell shell;
  int enginesMade = 0;
  std::shared_ptr<VornekAppDelegate> delegate;
};

}  // namespace vornek::testkit
