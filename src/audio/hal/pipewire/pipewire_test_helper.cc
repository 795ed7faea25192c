// A separate process for the PipeWire backend's tests: a tap route held by another program,
// which the test can kill.
//
//   pipewire_test_helper hold-tap [guarded]
//       builds a tap route to the default output like the program does, prints "engaged PID"
//       (PID: its guard, or -1) once streams are being sent to the tap, then waits to be killed;
//       "guarded" starts a tap guard (this program again, in guard mode) as the program does

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "audio/hal/pipewire/pipewire_hal.h"

namespace {

int holdTap(bool guarded) {
  using namespace vornek;
  PipeWireHal::Options options;
  if (guarded) options.guardProgram = "/proc/self/exe";
  PipeWireHal hal(options);
  auto output = hal.defaultOutputDevice();
  if (!output.ok()) return 1;
  TapDescription tapDescription;
  tapDescription.name = PipeWireHal::kTapDescription;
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

}  // namespace

int main(int argc, char** argv) {
  if (auto status = vornek::PipeWireHal::runGuardIfAsked(argc, argv)) return *status;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold-tap") return holdTap(argc > 2 && std::strcmp(argv[2], "guarded") == 0);
  std::fprintf(stderr, "usage: pipewire_test_helper hold-tap [guarded]\n");
  return 2;
}
