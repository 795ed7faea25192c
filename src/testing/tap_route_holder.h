#pragma once
// The backends' helper programs hold a tap route in a process of their own, which a test can
// kill to see what the backend leaves behind.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "audio/hal/audio_hal.h"

namespace vornek::testkit {

// Builds a tap route to the default output on a `Hal` as the program does, prints "engaged
// PID" (PID: its guard, or -1) once streams are being sent to the tap, then waits to be
// killed. `guarded` starts a tap guard (this program again, in guard mode) as the program
// does. Returns 1 when the route cannot be built.
template <class Hal>
int holdTapRoute(bool guarded, const std::string& tapName) {
  typename Hal::Options options;
  if (guarded) options.guardProgram = "/proc/self/exe";
  Hal hal(options);
  auto output = hal.defaultOutputDevice();
  if (!output.ok()) return 1;
  TapDescription tapDescription;
  tapDescription.name = tapName;
  tapDescription.uuid = "holder-tap";
  auto tap = hal.createProcessTap(tapDescription);
  if (!tap.ok()) return 1;
  AggregateDescription aggregate;
  aggregate.name = "VORNEK EQ Engine";
  aggregate.uid = "com.zentrolabs.eq.aggregate.holder";
  aggregate.clockDeviceUID = aggregate.mainSubdeviceUID = hal.deviceUID(output.value).value;
  aggregate.subdevices = {{aggregate.clockDeviceUID, false}};
  aggregate.taps = {{"holder-tap", true}};
  auto device = hal.createAggregateDevice(aggregate);
  auto proc = hal.createIOProc(device.value, [](const AudioBufferList& in, AudioBufferList& out) {
    if (in.numberBuffers && out.numberBuffers) {
      std::memcpy(out.buffers[0].data, in.buffers[0].data,
                  std::min(in.buffers[0].dataByteSize, out.buffers[0].dataByteSize));
    }
  });
  if (!proc.ok() || hal.startDevice(device.value, proc.value) != kNoErr) return 1;
  while (!hal.tapEngaged(tap.value)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("engaged %d\n", int(hal.guardProcess()));
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace vornek::testkit
