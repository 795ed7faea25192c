#pragma once

// The engine's routes and its delayed work, shared by the files that make up the engine: the
// lifecycle (core_audio_tap_engine.cc), the starts (core_audio_tap_engine_start.cc) and the
// audio callbacks (core_audio_tap_engine_realtime.cc). Not for use outside the engine.

#include <chrono>
#include <optional>
#include <utility>

#include "audio/core_audio_tap_engine.h"

namespace vornek {

// ---------------------------------------------------------------------------------------------
// Routes. Each owns what it registered with the adapter and gives it back when destroyed, so
// every way out of a route (teardown, a failed start, the engine's end) unregisters it the same
// way. All of them live on the engine queue.

// One I/O callback on a device. The adapter's stop and destroy are synchronous, so once the
// destructor returns the callback, which holds the engine by plain pointer, never runs again.
class CoreAudioTapEngine::IOProcRegistration {
 public:
  IOProcRegistration(AudioHal& adapter, AudioObjectID deviceID, IOProcID procID)
      : hal(adapter), device(deviceID), proc(procID) {}
  ~IOProcRegistration() {
    if (!registered) return;
    hal.stopDevice(device, proc);
    hal.destroyIOProc(device, proc);
  }
  IOProcRegistration(const IOProcRegistration&) = delete;
  IOProcRegistration& operator=(const IOProcRegistration&) = delete;

  OSStatus start() { return hal.startDevice(device, proc); }
  void stop() { hal.stopDevice(device, proc); }
  // A callback that failed to start is destroyed without a stop.
  void destroyUnstarted() {
    hal.destroyIOProc(device, proc);
    registered = false;
  }

 private:
  AudioHal& hal;
  const AudioObjectID device;
  const IOProcID proc;
  bool registered = true;
};

// The tap's aggregate device and its callback (the whole route in "aggregate" mode), plus for a
// bridge the callback on the output that plays the ring buffer.
struct CoreAudioTapEngine::TapRoute {
  TapRoute(AudioHal& adapter, AudioObjectID aggregateID) : hal(adapter), aggregate(aggregateID) {}
  // The output's callback first, then the aggregate's, then the aggregate.
  ~TapRoute() {
    output.reset();
    tapProc.reset();
    hal.destroyAggregateDevice(aggregate);
  }
  TapRoute(const TapRoute&) = delete;
  TapRoute& operator=(const TapRoute&) = delete;

  AudioHal& hal;
  const AudioObjectID aggregate;
  std::optional<IOProcRegistration> tapProc;
  std::optional<IOProcRegistration> output;
};

// The microphone's callback and, when monitored, the output's that plays it back.
struct CoreAudioTapEngine::MicRoute {
  MicRoute(AudioHal& hal, AudioObjectID device, IOProcID proc) { input.emplace(hal, device, proc); }
  // The microphone first, then its monitor.
  ~MicRoute() {
    input.reset();
    monitor.reset();
  }
  MicRoute(const MicRoute&) = delete;
  MicRoute& operator=(const MicRoute&) = delete;

  std::optional<IOProcRegistration> input;
  std::optional<IOProcRegistration> monitor;
};

template <typename F>
void CoreAudioTapEngine::later(std::chrono::milliseconds delay, F&& task) {
  hal.scheduleAfter(queue, delay, [weak = weak_from_this(), task = std::forward<F>(task)] {
    if (auto self = usable(weak)) task(*self);
  });
}

}  // namespace vornek
