// The computer's side of bench/tv_receiver_latency.sh: a TV companion server (pairing
// approved automatically) whose processor is fed from the write callback of a low-latency
// reference stream on SINK. Each block the reference stream plays carries a click on the left
// channel every 250 ms; the same block, with the click on the right channel, enters the
// processor at that moment, as captured audio would. A receiver playing the PCM stream on the
// same SINK then puts each click on the right channel; the gap to the left-channel click in
// SINK's monitor is the TV path's latency beyond the reference stream's own (printed too).
//
//   tv_click_server SINK SECONDS     prints "ports CONTROL PCM", later "reference-ms X"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "companion/tv_companion_server.h"
#include "dsp/eq_dsp_processor.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"

namespace {

using namespace vornek;

constexpr uint32_t kRate = 48000;
constexpr uint64_t kClickPeriod = kRate / 4;

struct Feed {
  std::shared_ptr<EQDspProcessor> dsp;
  uint64_t frame = 0;
  std::vector<float> ref, dspBlock;
  double referenceMs = 0;
};

void onWrite(pa_stream* s, size_t bytes, void* userdata) {
  auto* f = static_cast<Feed*>(userdata);
  const size_t frames = bytes / 8;
  f->ref.assign(frames * 2, 0.f);
  f->dspBlock.assign(frames * 2, 0.f);
  for (size_t i = 0; i < frames; ++i, ++f->frame) {
    if (f->frame % kClickPeriod == kClickPeriod / 2) {
      f->ref[2 * i] = 0.5f;
      f->dspBlock[2 * i + 1] = 0.5f;
    }
  }
  f->dsp->process(f->dspBlock.data(), f->dspBlock.data() + 1, 2, f->dspBlock.data(),
                  f->dspBlock.data() + 1, 2, frames);
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(s, &latency, &negative) == 0 && !negative) {
    f->referenceMs = double(latency) / 1000.0;
  }
  pa_stream_write(s, f->ref.data(), frames * 8, nullptr, 0, PA_SEEK_RELATIVE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SINK SECONDS\n", argv[0]);
    return 2;
  }
  const std::string sink = argv[1];
  const double seconds = std::atof(argv[2]);

  PumpableMainLoop loop;
  auto dsp = std::make_shared<EQDspProcessor>();
  dsp->setBypassed(true);  // the clicks pass as they are
  dsp->setVolume(1.0);
  TVCompanionServer::Options options;
  options.advertise = false;
  auto server = TVCompanionServer::create(loop, std::make_shared<InMemoryUserDefaults>(),
                                          std::make_shared<InMemoryCredentialStore>(), options);
  server->setOnPairRequest(
      [](const std::string&, const std::string&, TVCompanionServer::PairDecision d) { d(true); });
  server->attachDsp(dsp);
  server->start();
  if (!loop.runUntil([&] { return server->controlPort() && server->pcmPort(); })) return 1;
  std::printf("ports %u %u\n", server->controlPort(), server->pcmPort());
  std::fflush(stdout);

  auto* mainloop = pa_threaded_mainloop_new();
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "tv click server");
  pa_context_set_state_callback(
      context,
      [](pa_context*, void* m) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0);
      },
      mainloop);
  pa_threaded_mainloop_lock(mainloop);
  pa_threaded_mainloop_start(mainloop);
  pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      std::fprintf(stderr, "click server: no sound server\n");
      return 1;
    }
    pa_threaded_mainloop_wait(mainloop);
  }
  Feed feed;
  feed.dsp = dsp;
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr{uint32_t(-1), 10 * kRate / 1000 * 8, uint32_t(-1), 5 * kRate / 1000 * 8,
                      uint32_t(-1)};
  pa_stream* stream = pa_stream_new(context, "click reference", &format, nullptr);
  pa_stream_set_write_callback(stream, onWrite, &feed);
  pa_stream_connect_playback(
      stream, sink.c_str(), &attr,
      pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE),
      nullptr, nullptr);
  pa_threaded_mainloop_unlock(mainloop);

  loop.runFor(std::chrono::milliseconds(int(seconds * 1000)));

  pa_threaded_mainloop_lock(mainloop);
  std::printf("reference-ms %.1f\n", feed.referenceMs);
  pa_stream_disconnect(stream);
  pa_context_disconnect(context);
  pa_threaded_mainloop_unlock(mainloop);
  pa_threaded_mainloop_stop(mainloop);
  TVCompanionServer::release(server);
  return 0;
}
