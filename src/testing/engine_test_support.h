/*
 * Describes devices for a simulated HAL and wires an engine to that HAL, a pumped main loop,
 * in-memory defaults and a shared processor. A test calls makeEngine once the studio stands, moves
 * simulated time on with run, and reads the outcome from the status, the published list or the
 * HAL's live counts. The two numeric helpers measure the level of a signal and the gain of the
 * filters.
 */
#pragma once

// A simulated studio around one CoreAudioTapEngine, shared by the engine's test programs.

#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/core_audio_tap_engine.h"
#include "audio/hal/sim_hal.h"
#include "dsp/eq_dsp_processor.h"
#include "platform/main_loop.h"
#include "platform/user_defaults.h"

namespace vornek::testing {

constexpr pid_t kOwnPid = 7777;

inline SimHal::DeviceConfig deviceConfig(const std::string& uid, const std::string& name,
                                         uint32_t transport, double rate = 48000) {
  SimHal::DeviceConfig d;
  d.uid = uid;
  d.name = name;
  d.transport = transport;
  d.nominalRate = rate;
  return d;
}

inline SimHal::DeviceConfig inputConfig(const std::string& uid, const std::string& name,
                                        uint32_t transport) {
  SimHal::DeviceConfig d = deviceConfig(uid, name, transport);
  // Channels and latencies of the output side are emptied together, so neither list describes a
  // stream the other lacks.
  d.outputChannels = {};
  d.outputStreamLatencies = {};
  d.inputChannels = {1};
  return d;
}

inline SimHal::DeviceConfig airPlayConfig(const std::string& uid, const std::string& name) {
  SimHal::DeviceConfig d = deviceConfig(uid, name, kTransportAirPlay, 44100);
  d.aggregatable = false;
  return d;
}

// Sums in double so that long buffers keep their small samples. {3, -4} gives sqrt(25 / 2), about
// 3.54; an empty buffer gives 0 instead of 0 / 0.
inline double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0 : std::sqrt(s / double(v.size()));
}

// |H| of the processor's current cascade at frequency f.
inline double cascadeGainAt(const EQDspProcessor::Parameters& p, double f) {
  // z1 is a delay of one sample at f. The sections run in series, so their responses multiply; a0
  // is taken as 1.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / p.sampleRate);
  const std::complex<double> z2 = z1 * z1;
  std::complex<double> h = 1.0;
  for (const auto& c : p.coeffs)
    h *= (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
  return std::abs(h);
}

class EngineStudio {
 public:
  explicit EngineStudio(SimHal::Options options = {})
      : hal(std::make_unique<SimHal>(options)), dsp(std::make_shared<EQDspProcessor>()) {}
  // Members go in reverse order, so published would be gone before engine, while the status
  // callback still appends to it. Dropping this reference first keeps everything the engine was
  // given alive.
  ~EngineStudio() { engine.reset(); }

  void makeEngine() {
    engine =
        CoreAudioTapEngine::create(dsp, *hal, mainLoop, defaults, {kOwnPid, "com.zentrolabs.eq"});
    engine->setOnStatusChange(
        [this](const CoreAudioTapEngine::Status& s) { published.push_back(s); });
  }

  // Lets queued engine work and main-loop deliveries finish.
  void settle() {
    // The engine comes first because its work may post to the main loop, which is pumped once
    // afterwards.
    if (engine) engine->waitUntilIdle();
    mainLoop.runPending();
  }

  void run(std::chrono::nanoseconds d) {
    hal->advance(d);
    settle();
  }

  // Needs makeEngine to have run; engine is null until then.
  CoreAudioTapEngine::Status status() const { return engine->status(); }

  // Asks only the HAL, so it also works after the engine has been reset.
  bool leftNothingBehind() const {
    return hal->liveTapCount() == 0 && hal->liveAggregateCount() == 0 &&
           hal->liveIOProcCount() == 0;
  }

  std::unique_ptr<SimHal> hal;
  PumpableMainLoop mainLoop;
  InMemoryUserDefaults defaults;
  std::shared_ptr<EQDspProcessor> dsp;
  std::shared_ptr<CoreAudioTapEngine> engine;
  std::vector<CoreAudioTapEngine::Status> published;
};

}  // namespace vornek::testing
