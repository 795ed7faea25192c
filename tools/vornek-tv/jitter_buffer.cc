#include "jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vornek::tv {

namespace {

// Room beyond maxMs for the packets that arrive before a skip-ahead trims the fill: the
// computer sends at most six 1024-frame packets per 12 ms tick.
constexpr size_t kHeadroomFrames = 8192;

}  // namespace

size_t JitterBuffer::framesFor(double ms) const {
  if (!(ms > 0)) return 0;
  return static_cast<size_t>(std::llround(ms * cfg.sampleRate / 1000.0));
}

JitterBuffer::JitterBuffer(const Config& config)
    : cfg(config),
      capacity(0),
      margin(framesFor(config.marginMs)),
      prime(std::max(framesFor(config.primeMs), framesFor(config.marginMs))),
      maxFill(std::max(framesFor(config.maxMs), std::max(framesFor(config.primeMs), size_t(1)))),
      deadband(framesFor(config.deadbandMs)),
      jump(framesFor(config.jumpMs)),
      window(std::max(framesFor(config.windowMs), size_t(1))) {
  capacity = maxFill + kHeadroomFrames;
  ring.assign(capacity * 2, 0.f);
}

const float* JitterBuffer::frameAt(size_t offset) const {
  return &ring[((head + offset) % capacity) * 2];
}

void JitterBuffer::discardOldest(size_t frames) {
  frames = std::min(frames, count);
  head = (head + frames) % capacity;
  count -= frames;
  consumed += frames;
}

JitterBuffer::Stats JitterBuffer::stats() const {
  Stats s = counters;
  s.fill = count;
  s.playing = playing;
  return s;
}

void JitterBuffer::reset() {
  discardOldest(count);
  playing = false;
  windowPlayed = 0;
  windowLow = SIZE_MAX;
  pendingCorrections = 0;
  sinceCorrection = 0;
}

void JitterBuffer::push(const float* interleaved, size_t frames) {
  counters.framesIn += frames;
  if (frames > capacity) {
    // Only the newest part of an oversized push can ever play.
    const size_t excess = frames - capacity;
    counters.overflowFrames += excess;
    interleaved += excess * 2;
    frames = capacity;
  }
  if (count + frames > capacity) {
    const size_t over = count + frames - capacity;
    discardOldest(over);
    counters.skippedFrames += over;
  }
  size_t tail = (head + count) % capacity;
  size_t left = frames;
  while (left > 0) {
    const size_t n = std::min(left, capacity - tail);
    std::memcpy(&ring[tail * 2], interleaved, n * 2 * sizeof(float));
    interleaved += n * 2;
    left -= n;
    tail = (tail + n) % capacity;
  }
  count += frames;

  if (count > maxFill) {
    // However long the stall was, the burst behind it must not become permanent latency.
    const size_t drop = count - prime;
    discardOldest(drop);
    ++counters.skips;
    counters.skippedFrames += drop;
    pendingCorrections = 0;
    windowPlayed = 0;
    windowLow = SIZE_MAX;
  }
  if (!playing && count >= prime) {
    playing = true;
    windowLength = std::max<size_t>(window / 4, 1);
  }
}

void JitterBuffer::pull(float* out, size_t frames) {
  counters.framesOut += frames;
  size_t o = 0;
  size_t played = 0;
  while (o < frames && playing) {
    if (count == 0) {
      // Ran dry: start priming again rather than stutter through every late packet.
      ++counters.underruns;
      playing = false;
      windowPlayed = 0;
      windowLow = SIZE_MAX;
      pendingCorrections = 0;
      break;
    }
    if (pendingCorrections != 0 && sinceCorrection >= correctionSpacing) {
      sinceCorrection = 0;
      if (pendingCorrections > 0) {
        if (count >= 2) {
          discardOldest(1);
          ++counters.droppedFrames;
        }
        --pendingCorrections;
      } else {
        std::memcpy(&out[o * 2], frameAt(0), 2 * sizeof(float));
        ++o;
        ++played;
        ++counters.repeatedFrames;
        ++pendingCorrections;
      }
      continue;
    }
    size_t n = std::min(frames - o, count);
    if (pendingCorrections != 0) n = std::min(n, correctionSpacing - sinceCorrection);
    n = std::min(n, capacity - head);  // contiguous part of the ring
    std::memcpy(&out[o * 2], &ring[head * 2], n * 2 * sizeof(float));
    head = (head + n) % capacity;
    count -= n;
    consumed += n;
    o += n;
    played += n;
    sinceCorrection += n;
  }
  if (o < frames) {
    std::memset(&out[o * 2], 0, (frames - o) * 2 * sizeof(float));
    counters.silentFrames += frames - o;
  }
  if (playing && played > 0) {
    windowLow = std::min(windowLow, count);
    windowPlayed += played;
    if (windowPlayed >= windowLength) endOfWindow();
  }
}

void JitterBuffer::endOfWindow() {
  const size_t low = windowLow;
  counters.lastLowWater = low;
  windowLength = window;
  windowPlayed = 0;
  windowLow = SIZE_MAX;
  pendingCorrections = 0;
  sinceCorrection = 0;
  if (low > margin + jump) {
    const size_t drop = low - margin;
    discardOldest(drop);
    ++counters.skips;
    counters.skippedFrames += drop;
    return;
  }
  const long excess = static_cast<long>(low) - static_cast<long>(margin);
  if (static_cast<size_t>(std::labs(excess)) <= deadband) return;
  // Half the error per window: the low-water mark of one second is a noisy measure (one late
  // packet lowers it), and a full correction would chase that noise.
  const long limit = static_cast<long>(window / cfg.minFramesPerCorrection);
  long plan = excess / 2;
  if (plan == 0) plan = excess > 0 ? 1 : -1;
  plan = std::clamp(plan, -limit, limit);
  if (plan == 0) return;
  pendingCorrections = plan;
  correctionSpacing = std::max(cfg.minFramesPerCorrection, window / std::labs(plan));
}

}  // namespace vornek::tv
