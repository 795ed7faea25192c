// Runs the system-wide route on the real sound server until SIGINT or SIGTERM, for
// bench/pulse_latency.sh: CoreAudioTapEngine on PulseHal with the default equaliser, as the
// program runs it, but without a window. Prints "running MODE OUTPUT" once audio flows, or
// "failed: ERROR" and exits 1 when the route does not start within ten seconds.
//
//   pulse_route [RECORD_FRAGMENT_MS PLAYBACK_TARGET_MS [PLAYBACK_FILL_MS [WAKE_INTERVAL_MS]]]
//
// Figures left out keep PulseHal's defaults.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audio/core_audio_tap_engine.h"
#include "audio/hal/pulse/pulse_hal.h"
#include "dsp/eq_dsp_processor.h"
#include "platform/main_loop.h"
#include "platform/user_defaults.h"

namespace {
std::atomic<bool> stopRequested{false};
}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  signal(SIGINT, [](int) { stopRequested = true; });
  signal(SIGTERM, [](int) { stopRequested = true; });

  vornek::PumpableMainLoop loop;
  vornek::InMemoryUserDefaults defaults;
  vornek::PulseHal::Options options;
  if (argc >= 3) {
    options.recordFragmentMs = std::atof(argv[1]);
    options.playbackTargetMs = std::atof(argv[2]);
  }
  if (argc >= 4) options.playbackFillMs = std::atof(argv[3]);
  if (argc >= 5) options.wakeIntervalMs = std::atof(argv[4]);
  vornek::PulseHal hal(options);
  auto dsp = std::make_shared<vornek::EQDspProcessor>();
  auto engine = vornek::CoreAudioTapEngine::create(dsp, hal, loop, defaults);
  engine->start();
  if (!loop.runUntil([&] { return engine->status().running || stopRequested; }, 10s)) {
    std::printf("failed: %s\n", engine->status().error.value_or("no route").c_str());
    return 1;
  }
  auto status = engine->status();
  std::printf("running %s %s\n", status.engineMode.c_str(), status.outputDeviceUID.c_str());
  std::fflush(stdout);
  while (!stopRequested) loop.runFor(100ms);
  engine->stop();
  engine->waitUntilIdle();
  std::printf("underruns %llu\n", static_cast<unsigned long long>(hal.outputUnderruns()));
  return 0;
}
