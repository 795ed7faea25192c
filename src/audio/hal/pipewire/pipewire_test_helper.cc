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
#include "testing/tap_route_holder.h"

namespace {

int holdTap(bool guarded) {
  return vornek::testkit::holdTapRoute<vornek::PipeWireHal>(guarded,
                                                            vornek::PipeWireHal::kTapDescription);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = vornek::PipeWireHal::runGuardIfAsked(argc, argv)) return *status;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold-tap") return holdTap(argc > 2 && std::strcmp(argv[2], "guarded") == 0);
  std::fprintf(stderr, "usage: pipewire_test_helper hold-tap [guarded]\n");
  return 2;
}
