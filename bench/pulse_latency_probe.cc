// The two clients of the latency measurement in bench/pulse_latency.sh, in one process so
// that they start together: a click train on the right channel of an ordinary stream (the
// route moves it onto its tap, processes it and plays it on SINK) and the same clicks on the
// left channel of a "don't move" stream played directly on SINK, which the tap cannot take.
// Both are created corked and uncorked back to back once the first has been moved; the
// probe's recording of SINK's monitor then holds each click twice, and the gap is the route's
// added latency. Prints "clicks N gap-ms median M min A max B".
//
//   pulse_latency_probe SINK SECONDS

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kClickPeriod = kRate / 4;  // 250 ms apart

struct Stream {
  pa_stream* stream = nullptr;
  int channel = 0;  // which channel carries the clicks
  uint64_t frame = 0;
  bool moved = false;
};

pa_threaded_mainloop* mainloop;

void onWrite(pa_stream* s, size_t bytes, void* userdata) {
  auto* st = static_cast<Stream*>(userdata);
  std::vector<float> data(bytes / sizeof(float), 0.f);
  for (size_t i = 0; i < data.size() / 2; ++i, ++st->frame) {
    if (st->frame % kClickPeriod == kClickPeriod / 2) data[2 * i + st->channel] = 0.5f;
  }
  pa_stream_write(s, data.data(), data.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void signalLoop(pa_stream*, void*) { pa_threaded_mainloop_signal(mainloop, 0); }

std::vector<float> recorded;  // interleaved stereo

void onRead(pa_stream* s, size_t, void*) {
  const void* data;
  size_t bytes;
  while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
    const auto* f = static_cast<const float*>(data);
    if (data) recorded.insert(recorded.end(), f, f + bytes / sizeof(float));
    pa_stream_drop(s);
  }
}

// Frames where a channel first rises above 30 % of its peak, at least 100 ms apart.
std::vector<size_t> onsets(int channel) {
  float peak = 0;
  for (size_t i = channel; i < recorded.size(); i += 2)
    peak = std::max(peak, std::fabs(recorded[i]));
  std::vector<size_t> out;
  if (peak <= 0) return out;
  for (size_t i = 0; i < recorded.size() / 2; ++i) {
    if (std::fabs(recorded[2 * i + channel]) < 0.3f * peak) continue;
    if (out.empty() || i - out.back() > kRate / 10) out.push_back(i);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SINK SECONDS\n", argv[0]);
    return 2;
  }
  const std::string sink = argv[1];
  const double seconds = std::atof(argv[2]);
  mainloop = pa_threaded_mainloop_new();
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "latency probe");
  pa_context_set_state_callback(
      context, [](pa_context*, void*) { pa_threaded_mainloop_signal(mainloop, 0); }, nullptr);
  pa_threaded_mainloop_lock(mainloop);
  pa_threaded_mainloop_start(mainloop);
  pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      std::fprintf(stderr, "probe: no server\n");
      return 1;
    }
    pa_threaded_mainloop_wait(mainloop);
  }

  pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr{uint32_t(-1), 10 * kRate / 1000 * 8, uint32_t(-1), uint32_t(-1),
                      uint32_t(-1)};
  Stream routed{nullptr, 1}, reference{nullptr, 0};
  const struct {
    Stream* st;
    const char* app;
    pa_stream_flags_t flags;
  } plan[] = {
      {&routed, "LatencyProbe", PA_STREAM_NOFLAGS},
      {&reference, "LatencyReference", PA_STREAM_DONT_MOVE},
  };
  for (const auto& p : plan) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, p.app);
    p.st->stream = pa_stream_new_with_proplist(context, p.app, &sampleSpec, nullptr, props);
    pa_proplist_free(props);
    pa_stream_set_write_callback(p.st->stream, onWrite, p.st);
    pa_stream_set_state_callback(p.st->stream, signalLoop, nullptr);
    pa_stream_set_moved_callback(
        p.st->stream,
        [](pa_stream*, void* userdata) {
          static_cast<Stream*>(userdata)->moved = true;
          pa_threaded_mainloop_signal(mainloop, 0);
        },
        p.st);
    auto flags = pa_stream_flags_t(p.flags | PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    pa_stream_connect_playback(p.st->stream, sink.c_str(), &attr, flags, nullptr, nullptr);
    while (pa_stream_get_state(p.st->stream) == PA_STREAM_CREATING) {
      pa_threaded_mainloop_wait(mainloop);
    }
  }
  // The route moves the ordinary stream onto its tap as soon as it appears.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!routed.moved && std::chrono::steady_clock::now() < deadline) {
    pa_threaded_mainloop_unlock(mainloop);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pa_threaded_mainloop_lock(mainloop);
  }
  if (!routed.moved) {
    std::fprintf(stderr, "probe: the route did not take the stream\n");
    return 1;
  }
  pa_sample_spec recordSpec = sampleSpec;
  pa_buffer_attr recordAttr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1),
                            5 * kRate / 1000 * 8};
  recorded.reserve(size_t((seconds + 2) * kRate * 2));
  pa_stream* monitor = pa_stream_new(context, "latency probe record", &recordSpec, nullptr);
  pa_stream_set_read_callback(monitor, onRead, nullptr);
  pa_stream_set_state_callback(monitor, signalLoop, nullptr);
  pa_stream_connect_record(monitor, (sink + ".monitor").c_str(), &recordAttr,
                           PA_STREAM_ADJUST_LATENCY);
  while (pa_stream_get_state(monitor) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(mainloop);
  for (Stream* st : {&routed, &reference}) {
    if (auto* op = pa_stream_cork(st->stream, 0, nullptr, nullptr)) pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(mainloop);
  std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
  pa_threaded_mainloop_lock(mainloop);
  for (Stream* st : {&routed, &reference}) pa_stream_disconnect(st->stream);
  pa_stream_disconnect(monitor);
  pa_context_disconnect(context);
  pa_threaded_mainloop_unlock(mainloop);
  pa_threaded_mainloop_stop(mainloop);

  // Each reference click paired with the next processed one; the first second is left out
  // while the route's buffers settle.
  std::vector<double> gaps;
  auto processed = onsets(1);
  for (size_t ref : onsets(0)) {
    if (ref < kRate) continue;
    auto it = std::lower_bound(processed.begin(), processed.end(), ref);
    if (it != processed.end() && *it - ref < kClickPeriod / 2) {
      gaps.push_back(double(*it - ref) * 1000.0 / kRate);
    }
  }
  if (gaps.empty()) {
    std::printf("clicks 0\n");
    return 1;
  }
  std::sort(gaps.begin(), gaps.end());
  std::printf("clicks %zu gap-ms median %.1f min %.1f max %.1f\n", gaps.size(),
              gaps[gaps.size() / 2], gaps.front(), gaps.back());
  return 0;
}
