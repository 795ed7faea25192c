/*
 * Plays network audio through PulseAudio: `onPcm` pushes packets into a JitterBuffer and notes
 * their arrival times, and `onWrite`, called on PulseAudio's own thread, pulls blocks out and
 * works out each packet's delay up to the speaker. `create` must succeed before any audio is
 * given. The main loop's lock guards the PulseAudio objects, and `bufferLock` guards the jitter
 * buffer, timing samples and failure text. Where both are needed the loop lock comes first; taking
 * them the other way round could deadlock with `onWrite`. Failures after `create` are stored and
 * read through `failure`.
 */
#include "pulse_player.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

namespace vornek::tv {

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Enough for a second of packets; older arrivals than that can only belong to audio that a
// skip-ahead discarded.
constexpr size_t kMaxArrivals = 256;
// Further samples are left out until `stats` empties the list; at one packet every 12 ms it fills
// in about 49 s.
constexpr size_t kMaxDelays = 4096;

}  // namespace

PulsePlayer::PulsePlayer(Config c) : cfg(std::move(c)) {
  // Both lists are held to these sizes later on, so they don't allocate while the audio callback
  // waits or runs.
  arrivals.reserve(kMaxArrivals);
  delays.reserve(kMaxDelays);
}

std::unique_ptr<PulsePlayer> PulsePlayer::create(Config config, std::string& error) {
  std::unique_ptr<PulsePlayer> p(new PulsePlayer(std::move(config)));
  // On failure the half-built player is destroyed here, which is why the destructor checks for a
  // missing loop or context.
  if (!p->connect(error)) return nullptr;
  return p;
}

void PulsePlayer::onContextState(pa_context*, void* userdata) {
  // Just wakes the wait in `connect`, which reads the state itself.
  pa_threaded_mainloop_signal(static_cast<PulsePlayer*>(userdata)->loop, 0);
}

bool PulsePlayer::connect(std::string& error) {
  loop = pa_threaded_mainloop_new();
  if (!loop) {
    error = "cannot create the PulseAudio main loop";
    return false;
  }
  pa_threaded_mainloop_set_name(loop, "vornek-tv-audio");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, cfg.clientName.c_str());
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.zentrolabs.eq.tv");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
  context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), cfg.clientName.c_str(),
                                         props);
  pa_proplist_free(props);
  // Set before connecting so that no state change goes unnoticed.
  pa_context_set_state_callback(context, &PulsePlayer::onContextState, this);
  if (pa_threaded_mainloop_start(loop) < 0) {
    error = "cannot start the PulseAudio main loop";
    return false;
  }
  // The loop's thread is running from here on, so every use of the context needs this lock.
  pa_threaded_mainloop_lock(loop);
  bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  while (ok) {
    auto s = pa_context_get_state(context);
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s)) {
      ok = false;
      break;
    }
    // Releases the lock while waiting, so the loop's thread can make progress, and takes it again
    // before returning. The state is read anew each time, as a wake-up alone doesn't mean the
    // context is ready.
    pa_threaded_mainloop_wait(loop);
  }
  if (!ok) {
    error = std::string("cannot reach the sound server (PulseAudio or PipeWire): ") +
            pa_strerror(pa_context_errno(context));
  }
  pa_threaded_mainloop_unlock(loop);
  return ok;
}

PulsePlayer::~PulsePlayer() {
  if (loop) {
    pa_threaded_mainloop_lock(loop);
    closeStream();
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
    }
    pa_threaded_mainloop_unlock(loop);
    // Must be called without the lock: it waits for the loop's thread, which may need the lock to
    // finish. The context and the loop are released after that, when no callback can run any more.
    pa_threaded_mainloop_stop(loop);
    if (context) pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
  }
}

// The caller holds the loop lock. The callbacks are removed before disconnecting, so that none
// reaches this object for a stream being closed.
void PulsePlayer::closeStream() {
  if (!stream) return;
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

void PulsePlayer::onStreamState(pa_stream* s, void* userdata) {
  auto* self = static_cast<PulsePlayer*>(userdata);
  if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
    std::lock_guard<std::mutex> g(self->bufferLock);
    self->failed = std::string("the sound server stopped the stream: ") +
                   pa_strerror(pa_context_errno(pa_stream_get_context(s)));
  }
}

// The caller holds the loop lock but not `bufferLock`, which the error paths take. Errors go into
// `failed`, as nothing is returned.
void PulsePlayer::openStream(uint32_t rate) {
  closeStream();
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, 2};
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "VORNEK EQ");
  stream = pa_stream_new_with_proplist(context, "VORNEK EQ", &format, nullptr, props);
  pa_proplist_free(props);
  if (!stream) {
    std::lock_guard<std::mutex> g(bufferLock);
    failed = "cannot create a playback stream";
    return;
  }
  pa_stream_set_write_callback(stream, &PulsePlayer::onWrite, this);
  pa_stream_set_state_callback(stream, &PulsePlayer::onStreamState, this);
  // Two channels of 4-byte floats.
  const uint32_t frameBytes = 8;
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  // Rounded down to whole frames before the conversion to bytes. For the 5 ms of `minreq` below,
  // 44100 Hz gives 220.5, so 220 frames or 1760 bytes. Fields set to -1 are left to the server.
  attr.tlength = static_cast<uint32_t>(cfg.serverBufferMs * rate / 1000) * frameBytes;
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(5.0 * rate / 1000) * frameBytes;
  attr.fragsize = static_cast<uint32_t>(-1);
  // The first flag makes the target length cover the whole latency, the device's part included.
  // The other two keep timing data fresh, so `onWrite` can ask for the latency without a round
  // trip to the server.
  auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_playback(stream, cfg.sink.empty() ? nullptr : cfg.sink.c_str(), &attr,
                                 flags, nullptr, nullptr) < 0) {
    std::lock_guard<std::mutex> g(bufferLock);
    failed = std::string("cannot play on ") + (cfg.sink.empty() ? "the default sink" : cfg.sink) +
             ": " + pa_strerror(pa_context_errno(context));
  }
}

void PulsePlayer::onPcm(uint32_t rate, const float* interleaved, size_t frames) {
  if (rate != streamRate) {
    // A new rate means a new stream; the buffered audio of the old rate is dropped.
    {
      // The inner scope ends this lock before the loop lock is taken, which keeps the lock order.
      // The buffer has to exist before the stream opens, because `onWrite` uses it unchecked. The
      // arrivals go too, as their indexes belong to the old buffer.
      std::lock_guard<std::mutex> g(bufferLock);
      JitterBuffer::Config bc = cfg.buffer;
      bc.sampleRate = rate;
      buffer = std::make_unique<JitterBuffer>(bc);
      arrivals.clear();
    }
    pa_threaded_mainloop_lock(loop);
    openStream(rate);
    pa_threaded_mainloop_unlock(loop);
    // Set even if opening failed, so that the next packet at this rate doesn't try again.
    streamRate = rate;
  }
  std::lock_guard<std::mutex> g(bufferLock);
  buffer->push(interleaved, frames);
  if (arrivals.size() >= kMaxArrivals) arrivals.erase(arrivals.begin());
  // The write index is now one past the packet's last frame, so the packet is used up once the
  // read index reaches it.
  arrivals.push_back({buffer->writeIndex(), nowNs()});
}

void PulsePlayer::onWrite(pa_stream* s, size_t bytes, void* userdata) {
  auto* self = static_cast<PulsePlayer*>(userdata);
  void* data = nullptr;
  // In and out: the server may grant less room than was asked for.
  size_t n = bytes;
  if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
  n -= n % 8;
  const size_t frames = n / 8;
  pa_usec_t latency = 0;
  int negative = 0;
  // Fails while no timing data has come yet; such a write adds no samples to the statistics.
  const bool haveLatency = pa_stream_get_latency(s, &latency, &negative) == 0;
  const double serverMs = haveLatency ? (negative ? -1.0 : 1.0) * double(latency) / 1000.0 : 0;
  {
    std::lock_guard<std::mutex> g(self->bufferLock);
    auto& jb = *self->buffer;
    // Fills the whole block, with silence if need be, so the stream still gets its data when the
    // network is late.
    jb.pull(static_cast<float*>(data), frames);
    const uint64_t read = jb.readIndex();
    const int64_t now = nowNs();
    size_t done = 0;
    // End indexes rise in order of arrival, so the finished packets are all at the front.
    while (done < self->arrivals.size() && self->arrivals[done].endIndex <= read) {
      const auto& a = self->arrivals[done];
      // The packet's last frame sits `behind` frames before the end of this write.
      const uint64_t behind = std::min<uint64_t>(read - a.endIndex, frames);
      // Age of the packet, plus the server's latency, plus its place in this block. At 48 kHz with
      // 240 frames, a packet ending 80 frames before the end adds 160 frames, or 3.3 ms; with an
      // age of 50 ms and a latency of 20 ms that makes 73.3 ms. Capping `behind` at `frames` keeps
      // the unsigned subtraction from wrapping for packets that a skip used up earlier.
      const double ms = double(now - a.arrivalNs) / 1e6 + serverMs +
                        double(frames - behind) * 1000.0 / jb.sampleRate();
      self->lastDelayMs = ms;
      if (haveLatency && self->delays.size() < kMaxDelays) self->delays.push_back(ms);
      ++done;
    }
    self->arrivals.erase(self->arrivals.begin(), self->arrivals.begin() + done);
    if (haveLatency) self->lastServerLatencyMs = serverMs;
  }
  pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE);
}

PulsePlayer::Stats PulsePlayer::stats() {
  std::lock_guard<std::mutex> g(bufferLock);
  Stats out;
  if (buffer) {
    out.buffer = buffer->stats();
    out.sampleRate = buffer->sampleRate();
  }
  out.serverLatencyMs = lastServerLatencyMs;
  auto& d = out.arrivalToPlayback;
  d.lastMs = lastDelayMs;
  d.count = delays.size();
  // Each call takes the samples gathered since the last one and clears them, so two callers would
  // split them. With 100 samples the median is at index 50 and p95 at index 95.
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    d.medianMs = delays[delays.size() / 2];
    d.p95Ms = delays[std::min(delays.size() - 1, delays.size() * 95 / 100)];
    d.maxMs = delays.back();
    delays.clear();
  }
  return out;
}

std::string PulsePlayer::failure() {
  std::lock_guard<std::mutex> g(bufferLock);
  // Empty while all is well; once set, the text is never cleared, so a poll can't miss it.
  return failed;
}

}  // namespace vornek::tv
