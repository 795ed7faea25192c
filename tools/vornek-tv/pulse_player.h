#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jitter_buffer.h"
#include "tv_receiver.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace vornek::tv {

// Plays the PCM stream on the local sound server (PulseAudio, or PipeWire through
// pipewire-pulse) through a JitterBuffer.
//
// The stream asks for a small server buffer (`serverBufferMs`, 25 ms by default; PulseAudio
// grants about that on ordinary sinks) and is fed from its write callback, so the sound card's
// clock pulls the audio and the jitter buffer alone absorbs the network and the clock drift.
//
// Latency accounting: each packet's arrival time is noted with its position in the stream;
// when the write callback hands that position to the server, the packet's delay is the time
// since it arrived plus the stream's latency (pa_stream_get_latency: what the server still
// holds before it, up to the sink's output).
//
// Threading: onPcm runs on the receiver's queue, the write callback on libpulse's mainloop
// thread; they share the jitter buffer under `bufferLock`, held for copies only.
class PulsePlayer : public PcmSink {
 public:
  struct Config {
    std::string sink;  // empty: the default sink
    JitterBuffer::Config buffer;
    double serverBufferMs = 25;
    std::string clientName = "vornek-tv";
  };

  struct Delay {
    size_t count = 0;  // packets measured in the window
    double lastMs = 0, medianMs = 0, p95Ms = 0, maxMs = 0;
  };
  struct Stats {
    JitterBuffer::Stats buffer;
    uint32_t sampleRate = 0;
    double serverLatencyMs = 0;  // pa_stream_get_latency at the last write
    Delay arrivalToPlayback;     // over the packets since the previous stats() call
  };

  // Connects to the sound server; nothing, with `error` set, when none answers.
  static std::unique_ptr<PulsePlayer> create(Config config, std::string& error);
  ~PulsePlayer() override;

  void onPcm(uint32_t sampleRate, const float* interleaved, size_t frames) override;

  // Counters, and the delays measured since the last call.
  Stats stats();
  // Set when the stream or the server failed (the sink went away, the server quit).
  std::string failure();

 private:
  explicit PulsePlayer(Config config);
  bool connect(std::string& error);
  void openStream(uint32_t rate);  // mainloop lock held
  void closeStream();              // mainloop lock held
  static void onWrite(pa_stream* s, size_t bytes, void* userdata);
  static void onStreamState(pa_stream* s, void* userdata);
  static void onContextState(pa_context* c, void* userdata);

  const Config cfg;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;  // mainloop lock
  uint32_t streamRate = 0;      // receiver queue

  std::mutex bufferLock;
  std::unique_ptr<JitterBuffer> buffer;  // guarded by bufferLock
  struct Arrival {
    uint64_t endIndex;  // the buffer's writeIndex after the packet
    int64_t arrivalNs;
  };
  std::vector<Arrival> arrivals;   // guarded by bufferLock; oldest first, bounded
  std::vector<double> delays;      // guarded by bufferLock; since the last stats()
  double lastDelayMs = 0;          // guarded by bufferLock
  double lastServerLatencyMs = 0;  // guarded by bufferLock
  std::string failed;              // guarded by bufferLock
};

}  // namespace vornek::tv
