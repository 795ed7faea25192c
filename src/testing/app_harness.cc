/*
 * Wires an app delegate to simulated audio devices, in-memory defaults and a pumped main loop,
 * then drives them from the calling thread. makeDelegate() must run before settle() or until(),
 * since both dereference the delegate. Each of those waits for the engine before running the loop,
 * so that callbacks the engine has queued are delivered in the same pass.
 */
#include "testing/app_harness.h"

#include <thread>

#include "audio/core_audio_tap_engine.h"

namespace vornek::testkit {

AppHarness::AppHarness(LoopClock loopClock, double clockStartMs)
    : clock(clockStartMs),
      ownedLoop(loopClock == LoopClock::manual ? std::make_unique<PumpableMainLoop>(clock)
                                               : std::make_unique<PumpableMainLoop>()),
      loop(*ownedLoop) {
  hal.populateDemo();
}

AppHarness::~AppHarness() {
  // Before the shell, the defaults and the devices it uses.
  delegate.reset();
}

VornekAppDelegate::Options AppHarness::baseOptions() {
  VornekAppDelegate::Options options;
  options.build = BuildInfo::from("1.4.0", "50", "");
  options.updateServerBase = "http://127.0.0.1:1";  // nothing listens on port 1
  return options;
}

void AppHarness::makeDelegate(VornekAppDelegate::Options options) {
  // On a repeat call the new delegate is created before the assignment releases the old one, so
  // both briefly share the loop, shell and defaults.
  delegate = VornekAppDelegate::create(
      loop, shell, defaults,
      [this](std::shared_ptr<EQDspProcessor> dsp) {
        // Counted before creation, so this is the number of factory calls.
        ++enginesMade;
        return CoreAudioTapEngine::create(std::move(dsp), hal, loop, defaults);
      },
      std::move(options));
}

std::shared_ptr<TVCompanionServer> AppHarness::makeTvServer(
    std::shared_ptr<CredentialStore> credentials, TVCompanionServer::Options options) {
  // Overrides whatever the caller passed. The returned server must not outlive this harness,
  // because its defaults pointer keeps nothing alive.
  options.advertise = false;
  // The server shares the defaults it does not own.
  return TVCompanionServer::create(loop,
                                   std::shared_ptr<UserDefaults>(&defaults, [](UserDefaults*) {}),
                                   std::move(credentials), std::move(options));
}

void AppHarness::settle() {
  delegate->tapEngine()->waitUntilIdle();
  loop.runPending();
}

bool AppHarness::until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                       bool advanceHal) {
  using namespace std::chrono_literals;
  // The deadline is real time even when the loop's clock is manual: 100 ms of loop time then takes
  // five passes, with only about 5 ms of sleeping.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    delegate->tapEngine()->waitUntilIdle();
    if (advanceHal) hal.advance(20ms);
    loop.runFor(20ms);
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // Checks once more after the deadline; with a zero timeout this is normally the only check, and
  // the loop is not run.
  return pred();
}

}  // namespace vornek::testkit
