// A separate process for the PulseAudio tests, so that its streams are foreign to the test's
// own PulseHal (which never moves the streams of its own process).
//
//   pulse_test_helper tone APP FREQ AMP [dont-move] [event]
//       plays a stereo sine as application APP, optionally as a "don't move" stream or with
//       the media role "event", until killed
//   pulse_test_helper hold-tap [guarded]
//       builds a tap route to the default sink like the program does, prints "engaged" once
//       streams are moved onto the tap, then waits to be killed; "guarded" starts a tap guard
//       (this program again, in guard mode) as the program does

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/hal/pulse/pulse_hal.h"
#include "audio/hal/pulse/tap_guard.h"
#include "testing/tap_route_holder.h"

namespace {

int tone(const std::string& app, double frequency, double amplitude, bool dontMove, bool event) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, app.c_str());
  if (event) pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
  pa_context* context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), app.c_str(), props);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 1;
    pa_mainloop_iterate(loop, 1, nullptr);
  }
  pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_stream* stream =
      pa_stream_new_with_proplist(context, app.c_str(), &sampleSpec, nullptr, props);
  pa_buffer_attr attr{uint32_t(-1), 48000 * 8 / 50, uint32_t(-1), uint32_t(-1), uint32_t(-1)};
  auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (dontMove ? PA_STREAM_DONT_MOVE : 0));
  pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr);
  uint64_t n = 0;
  std::vector<float> block;
  for (;;) {
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return 1;
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return 1;
    if (pa_stream_get_state(stream) != PA_STREAM_READY) continue;
    size_t writable = pa_stream_writable_size(stream) / 8;
    if (writable == 0) continue;
    block.resize(writable * 2);
    for (size_t i = 0; i < writable; ++i, ++n) {
      float v = float(amplitude * std::sin(2 * M_PI * frequency * double(n) / 48000));
      block[2 * i] = block[2 * i + 1] = v;
    }
    pa_stream_write(stream, block.data(), writable * 8, nullptr, 0, PA_SEEK_RELATIVE);
  }
}

int holdTap(bool guarded) {
  return vornek::testkit::holdTapRoute<vornek::PulseHal>(guarded, "VORNEK EQ System Tap");
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = vornek::TapGuard::runIfAsked(argc, argv)) return *status;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tone" && argc >= 5) {
    bool dontMove = false, event = false;
    for (int i = 5; i < argc; ++i) {
      dontMove = dontMove || std::strcmp(argv[i], "dont-move") == 0;
      event = event || std::strcmp(argv[i], "event") == 0;
    }
    return tone(argv[2], std::atof(argv[3]), std::atof(argv[4]), dontMove, event);
  }
  if (mode == "hold-tap") return holdTap(argc > 2 && std::strcmp(argv[2], "guarded") == 0);
  std::fprintf(
      stderr,
      "usage: pulse_test_helper tone APP FREQ AMP [dont-move] [event] | hold-tap [guarded]\n");
  return 2;
}
