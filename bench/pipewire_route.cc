// Runs the system-wide route natively on PipeWire until SIGINT or SIGTERM, for
// bench/peer_compare.sh: CoreAudioTapEngine on PipeWireHal with the default equaliser, as the
// program runs it, but without a window. Prints "running MODE OUTPUT TAP" once the route runs
// (TAP: the node name of the tap sink), or "failed: ERROR" and exits 1 when it does not start
// within ten seconds.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "audio/core_audio_tap_engine.h"
#include "audio/hal/pipewire/pipewire_hal.h"
#include "dsp/eq_dsp_processor.h"
#include "platform/main_loop.h"
#include "platform/user_defaults.h"

namespace {
std::atomic<bool> stopRequested{false};
}  // namespace

int main() {
  using namespace std::chrono_literals;
  signal(SIGINT, [](int) { stopRequested = true; });
  signal(SIGTERM, [](int) { stopRequested = true; });

  vornek::PumpableMainLoop loop;
  vornek::InMemoryUserDefaults defaults;
  vornek::PipeWireHal hal;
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
  return 0;
}
