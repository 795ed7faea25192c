// Sequences of ring operations (writes, primary and secondary reads with any rate ratio, stride
// and gain, resets) decoded from the input, checked against a deque of the frames the primary
// reader may still play.
//
// Every frame written carries its own number (1, 2, ... since the last reset) on the left and
// 1.0 on the right. Both readers interpolate between neighbours and scale both channels by the
// same fade or gain, so left / right of any output that is not silent is the position in the
// stream it was read from. That makes the documented behaviour checkable:
//  - the primary stays silent until it has primed (its priming level) after a reset;
//  - it never plays a frame it has already passed, nor one older than the model still holds,
//    nor one not yet written; it advances at most four frames per output frame (the largest
//    step) except where an overrun let it jump ahead;
//  - on an overrun (the writer further ahead than the overrun level) or a primary further behind
//    than the overflow limit, the model drops all but the newest target-fill frames;
//  - the secondary plays only frames still in the ring, or holds the last one it played;
//  - strided output never touches the samples between the strides.
//
// Capacities run from 2 frames (the smallest ring) up, small rings included.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "audio/stereo_audio_ring_buffer.h"
#include "fuzz_check.h"

namespace {

using vornek::StereoAudioRingBuffer;
using Ring = StereoAudioRingBuffer;

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool empty() const { return pos >= size; }
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }

 private:
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

double ratioFrom(uint8_t b) {
  static const double kRatios[] = {1.0,
                                   1.0,
                                   44100.0 / 48000.0,
                                   48000.0 / 44100.0,
                                   0.5,
                                   2.0,
                                   0.25,
                                   4.0,
                                   0.999,
                                   1.001,
                                   100.0,
                                   1e-9,
                                   0.0,
                                   -1.0,
                                   std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN()};
  return kRatios[b % (sizeof kRatios / sizeof kRatios[0])];
}

float gainFrom(uint8_t b) {
  if (b == 255) return std::numeric_limits<float>::quiet_NaN();
  if (b == 254) return -1.0f;
  return float(b) / 200.0f;  // up to 1.265: above 1 is clamped
}

// Frames numbered since the last reset must stay exact in float arithmetic.
constexpr uint64_t kMaxFramesPerStream = uint64_t(1) << 20;
constexpr float kSentinel = -12345.0f;

struct Model {
  // The primary's documented levels: those of the header for rings of 8192 frames or more; a
  // smaller ring has its target fill at half the ring, priming at half the target, and the
  // writer moving the reader on at three quarters.
  explicit Model(int64_t capacityFrames)
      : capacity(capacityFrames),
        targetFill(std::min(Ring::kTargetFill, capacity / 2)),
        primeThreshold(std::min(Ring::kPrimeThreshold, targetFill / 2)),
        overrunFill(capacity - std::min(Ring::kOverrunMargin, capacity / 4)),
        overflowLimit(std::min(Ring::kOverflowLimit, overrunFill)) {}

  const int64_t capacity;
  const int64_t targetFill, primeThreshold, overrunFill, overflowLimit;
  std::deque<uint64_t> pending;  // numbers of the frames the primary may still play, in order
  uint64_t written = 0;          // number of the newest frame; 0 before any
  uint64_t overshoot = 0;        // frames the primary stepped past the writer
  bool primed = false;
  bool jumped = false;               // an overrun since the primary's last output of real data
  double lastX = 0;                  // primary's last position played (0: none)
  float secLastL = 0, secLastR = 0;  // secondary's last output

  void reset() {
    pending.clear();
    written = 0;
    overshoot = 0;
    primed = false;
    jumped = false;
    lastX = 0;
    secLastL = secLastR = 0;
  }
  void dropToTargetFill() {
    while (pending.size() > size_t(targetFill)) pending.pop_front();
    jumped = true;
  }
  void write(int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      ++written;
      if (overshoot > 0) {
        --overshoot;
      } else {
        pending.push_back(written);
      }
    }
    if (int64_t(pending.size()) > overrunFill) {
      dropToTargetFill();
      overshoot = 0;
    }
  }
};

double tolerance(double x) { return 0.01 + std::fabs(x) * 2e-7; }

void checkStride(const std::vector<float>& left, const std::vector<float>& right, int64_t frames,
                 ptrdiff_t stride) {
  for (int64_t i = 0; i < frames * stride; ++i) {
    if (i % stride == 0) {
      FUZZ_CHECK(std::isfinite(left[size_t(i)]) && std::isfinite(right[size_t(i)]));
    } else {
      FUZZ_CHECK(left[size_t(i)] == kSentinel && right[size_t(i)] == kSentinel);
    }
  }
}

void primaryRead(Ring& ring, Model& model, int64_t frames, ptrdiff_t stride, double ratio) {
  std::vector<float> left(size_t(frames * stride), kSentinel), right(left);
  if (frames == 0) {
    // Nothing to play, so nothing moves: not even a reader far behind jumps ahead.
    const auto before = ring.snapshot();
    ring.read(left.data(), right.data(), stride, frames, ratio);
    const auto after = ring.snapshot();
    FUZZ_CHECK(after.readPos == before.readPos && after.fracPos == before.fracPos);
    return;
  }
  if (int64_t(model.pending.size()) > model.overflowLimit) model.dropToTargetFill();
  const bool mustBeSilent = !model.primed && int64_t(model.pending.size()) < model.primeThreshold;
  if (!mustBeSilent) model.primed = true;
  const double oldest =
      model.pending.empty() ? double(model.written) : double(model.pending.front());
  const uint64_t readPosBefore = ring.snapshot().readPos;

  ring.read(left.data(), right.data(), stride, frames, ratio);
  checkStride(left, right, frames, stride);

  for (int64_t i = 0; i < frames; ++i) {
    const float l = left[size_t(i * stride)], r = right[size_t(i * stride)];
    if (mustBeSilent) {
      FUZZ_CHECK(l == 0 && r == 0);
      continue;
    }
    FUZZ_CHECK(r >= 0 && r <= 1);
    if (r < 1e-3f) continue;
    const double x = double(l) / double(r);
    const double tol = tolerance(x);
    FUZZ_CHECK(x >= 1 - tol && x <= double(model.written) + tol);  // written, numbered from 1
    FUZZ_CHECK(x >= model.lastX - tol);                            // never back
    if (std::fabs(x - model.lastX) <= tol) continue;               // holding or fading
    FUZZ_CHECK(x >= oldest - tol);  // nothing the model had already dropped or consumed
    if (!model.jumped && model.lastX > 0) FUZZ_CHECK(x - model.lastX <= 4 + tol);
    model.lastX = x;
    model.jumped = false;
  }

  // Keep the model's queue in step with how far the reader went.
  const uint64_t readPos = ring.snapshot().readPos;
  FUZZ_CHECK(readPos >= readPosBefore);
  FUZZ_CHECK(readPos <= model.written + 4);
  while (!model.pending.empty() && model.pending.front() <= readPos) model.pending.pop_front();
  if (readPos > model.written) model.overshoot = readPos - model.written;
}

void secondaryRead(Ring& ring, Model& model, int64_t frames, ptrdiff_t stride, uint64_t delay,
                   double ratio, float gain) {
  std::vector<float> left(size_t(frames * stride), kSentinel), right(left);
  ring.readSecondary(left.data(), right.data(), stride, frames, delay, ratio, gain);
  checkStride(left, right, frames, stride);
  const bool holdOnly =
      ring.capacityFrames() < Ring::kSecondaryMaxDelayMargin + Ring::kSecondaryMinDelay;
  const double oldestInRing = double(model.written) - double(ring.capacityFrames()) + 1;
  for (int64_t i = 0; i < frames; ++i) {
    const float l = left[size_t(i * stride)], r = right[size_t(i * stride)];
    // A hold repeats the last output, decayed; computed as the ring does, so exactly.
    const bool held = l == model.secLastL * Ring::kSecondaryHoldDecay &&
                      r == model.secLastR * Ring::kSecondaryHoldDecay;
    model.secLastL = l;
    model.secLastR = r;
    FUZZ_CHECK(r >= 0 && r <= 1);
    if (held) continue;
    FUZZ_CHECK(!holdOnly);
    if (r < 1e-3f) continue;
    const double x = double(l) / double(r);
    const double tol = tolerance(x);
    FUZZ_CHECK(x >= 1 - tol && x <= double(model.written) + tol);
    FUZZ_CHECK(x >= oldestInRing - tol);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const uint8_t c = in.u8();
  const int64_t requested = c < 128   ? int64_t(8192) << (c % 4)
                            : c < 240 ? 8192 + int64_t(c) * 431
                                      : int64_t(2) << (c - 240);
  Ring ring(requested);
  FUZZ_CHECK(ring.capacityFrames() >= requested &&
             (ring.capacityFrames() & (ring.capacityFrames() - 1)) == 0);
  Model model(ring.capacityFrames());

  std::vector<float> writeLeft, writeRight;
  for (int ops = 0; ops < 256 && !in.empty(); ++ops) {
    const uint8_t op = in.u8();
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {
        int64_t n = in.u16() % 8192;
        if (model.written + uint64_t(n) > kMaxFramesPerStream) {
          ring.reset();
          model.reset();
        }
        writeLeft.resize(size_t(n));
        writeRight.assign(size_t(n), 1.0f);
        for (int64_t i = 0; i < n; ++i) writeLeft[size_t(i)] = float(model.written + 1 + i);
        ring.write(writeLeft.data(), writeRight.data(), n);
        model.write(n);
        break;
      }
      case 3:
      case 4:
      case 5: {
        const int64_t frames = in.u16() % 4097;
        const ptrdiff_t stride = (op & 0x80) ? 2 : 1;
        primaryRead(ring, model, frames, stride, ratioFrom(in.u8()));
        break;
      }
      case 6: {
        const int64_t frames = in.u16() % 4097;
        const ptrdiff_t stride = (op & 0x80) ? 2 : 1;
        uint64_t delay = uint64_t(in.u16()) * 2;
        if (op & 0x40) delay = ~uint64_t(0) - delay;
        const double ratio = ratioFrom(in.u8());
        secondaryRead(ring, model, frames, stride, delay, ratio, gainFrom(in.u8()));
        break;
      }
      default:
        if ((op >> 3) % 8 == 0) {
          ring.reset();
          model.reset();
        }
        break;
    }
  }
  return 0;
}
