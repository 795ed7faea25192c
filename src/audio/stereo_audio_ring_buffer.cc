/*
 * Moves stereo frames from one writer to two independent readers through a pair of power-of-two
 * float arrays. The positions are running frame numbers, masked only when a slot is addressed, so
 * a fill level is a plain subtraction. write() copies and, when a reader has fallen too far
 * behind, moves the primary on or marks the secondary to be placed again. Each reader turns its
 * distance from the writer into a small rate correction, then interpolates, carrying a fraction of
 * a frame from call to call.
 */
#include "audio/stereo_audio_ring_buffer.h"

#include <algorithm>
#include <cmath>

namespace vornek {

namespace {

// Starts at 2, so zero and negative requests still give a usable ring and mask; 5000 gives 8192.
// The bound ends the doubling at 2^40, before the shift could overflow.
int64_t roundUpToPowerOfTwo(int64_t n) {
  int64_t p = 2;
  while (p < n && p < (int64_t(1) << 40)) p <<= 1;
  return p;
}

// A ratio that is not a positive finite number would stall or run away with the read position;
// such a caller gets the nominal 1:1 step instead.
double saneRatio(double ratio) { return std::isfinite(ratio) && ratio > 0 ? ratio : 1.0; }

}  // namespace

// Members initialise in declaration order: primeThreshold repeats the target formula because
// targetFill is not set yet, while overflowLimit can read overrunFill. For 262144 frames the
// levels are prime 2048, target 4096, overflow 16384 and overrun 260096; for 4096 frames they are
// 1024, 2048, 3072 and 3072.
StereoAudioRingBuffer::StereoAudioRingBuffer(int64_t capacityFrames)
    : capacity(roundUpToPowerOfTwo(capacityFrames)),
      mask(capacity - 1),
      // Both jumps (the writer's on an overrun, the reader's on overflow) land targetFill behind
      // the writer, so targetFill must stay below the fills that trigger them, or a jump would
      // move the reader back over frames it already played; and no fill may exceed the
      // capacity, or the reader would play frames already overwritten.
      primeThreshold(std::min(kPrimeThreshold, std::min(kTargetFill, capacity / 2) / 2)),
      targetFill(std::min(kTargetFill, capacity / 2)),
      overrunFill(capacity - std::min(kOverrunMargin, capacity / 4)),
      overflowLimit(std::min(kOverflowLimit, overrunFill)),
      bufL(new float[size_t(capacity)]()),
      bufR(new float[size_t(capacity)]()) {}

void StereoAudioRingBuffer::reset() {
  std::lock_guard<std::mutex> guard(lock);
  writePos = readPos = 0;
  fracPos = 0;
  lastL = lastR = 0;
  gainRamp = 0;
  buffering = true;
  primeAt = primeThreshold;
  secReadPos = 0;
  secFracPos = 0;
  secInitialized = false;
  secLastL = secLastR = 0;
}

void StereoAudioRingBuffer::restartReader() {
  std::lock_guard<std::mutex> guard(lock);
  readPos = writePos > uint64_t(targetFill) ? writePos - uint64_t(targetFill) : 0;
  fracPos = 0;
  lastL = lastR = 0;
  gainRamp = 0;
  buffering = true;
  // Waits for the full target instead of primeThreshold; read() puts the lower level back once
  // playback starts.
  primeAt = targetFill;
}

void StereoAudioRingBuffer::write(const float* left, const float* right, int64_t n) {
  if (n <= 0 || !left || !right) return;
  std::lock_guard<std::mutex> guard(lock);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t idx = int64_t(writePos + uint64_t(i)) & mask;
    bufL[size_t(idx)] = left[i];
    bufR[size_t(idx)] = right[i];
  }
  writePos += uint64_t(n);
  if (int64_t(writePos - readPos) > overrunFill) {
    readPos = writePos > uint64_t(targetFill) ? writePos - uint64_t(targetFill) : 0;
    fracPos = 0;
  }
  // Only marks the secondary: readSecondary() knows the delay and places the reader afresh on its
  // next call.
  if (secInitialized && int64_t(writePos - secReadPos) > capacity - kOverrunMargin) {
    secInitialized = false;
  }
}

void StereoAudioRingBuffer::read(float* outLeft, float* outRight, ptrdiff_t stride, int64_t frames,
                                 double ratio) {
  if (frames <= 0 || !outLeft || !outRight) return;
  std::lock_guard<std::mutex> guard(lock);
  const uint64_t w = writePos;
  // Signed: a fast reader may stand past the writer after a large step.
  int64_t avail = int64_t(w - readPos);
  double f;
  if (avail <= overflowLimit) {
    // Until the fill reaches primeAt the position stays put and the last sample fades out, which
    // is silence once gainRamp is 0.
    if (buffering && avail < primeAt) {
      for (int64_t i = 0; i < frames; ++i) {
        gainRamp = std::max(gainRamp - kRampStep, 0.0f);
        outLeft[i * stride] = gainRamp * lastL;
        outRight[i * stride] = gainRamp * lastR;
      }
      return;
    }
    buffering = false;
    primeAt = primeThreshold;
    f = fracPos;
  } else {
    gainRamp = 0;
    readPos = w - uint64_t(targetFill);
    f = 0;
    buffering = false;
    primeAt = primeThreshold;
    avail = targetFill;
  }

  // 8192 frames held against a target of 4096 give c = 0.0012, so the reader takes 0.12 % more
  // frames and the fill shrinks. targetFill is at least 1, so the divisor is never 0.
  const double c =
      std::clamp(double(avail - targetFill) / double(targetFill) * 0.0012, -0.0025, 0.0025);
  const double step = std::clamp(saneRatio(ratio) * (1.0 + c), 0.25, 4.0);

  uint64_t p = readPos;
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t left = int64_t(w - p);
    if (left >= 2) {
      const size_t i0 = size_t(int64_t(p) & mask), i1 = size_t(int64_t(p + 1) & mask);
      const float sL = float(bufL[i0] + f * (double(bufL[i1]) - bufL[i0]));
      const float sR = float(bufR[i0] + f * (double(bufR[i1]) - bufR[i0]));
      gainRamp = std::min(gainRamp + kRampStep, 1.0f);
      outLeft[i * stride] = gainRamp * sL;
      outRight[i * stride] = gainRamp * sR;
      lastL = sL;
      lastR = sR;
      f += step;
      const double whole = std::floor(f);
      p += uint64_t(whole);
      f -= whole;
    } else if (left == 1) {
      // The last frame has no successor to interpolate towards, so it plays as it is and the
      // fraction is dropped.
      const size_t i0 = size_t(int64_t(p) & mask);
      gainRamp = std::min(gainRamp + kRampStep, 1.0f);
      outLeft[i * stride] = gainRamp * bufL[i0];
      outRight[i * stride] = gainRamp * bufR[i0];
      lastL = bufL[i0];
      lastR = bufR[i0];
      f = 0;
      p += 1;
    } else {
      gainRamp = std::max(gainRamp - kRampStep, 0.0f);
      outLeft[i * stride] = gainRamp * lastL;
      outRight[i * stride] = gainRamp * lastR;
      buffering = true;
    }
  }
  readPos = p;
  fracPos = f;
}

void StereoAudioRingBuffer::readSecondary(float* outLeft, float* outRight, ptrdiff_t stride,
                                          int64_t frames, uint64_t delayFrames, double ratio,
                                          float gain) {
  if (frames <= 0 || !outLeft || !outRight) return;
  std::lock_guard<std::mutex> guard(lock);
  auto hold = [&](int64_t i) {
    secLastL *= kSecondaryHoldDecay;
    secLastR *= kSecondaryHoldDecay;
    outLeft[i * stride] = secLastL;
    outRight[i * stride] = secLastR;
  };
  // The sum is 10240 frames, so among power-of-two capacities 16384 is the smallest that plays.
  if (capacity < kSecondaryMaxDelayMargin + kSecondaryMinDelay) {
    for (int64_t i = 0; i < frames; ++i) hold(i);
    return;
  }
  const int64_t maxDelay = capacity - kSecondaryMaxDelayMargin;
  // The comparison is unsigned, so a huge delay is capped before the cast could turn it negative.
  const int64_t d = delayFrames > uint64_t(maxDelay)
                        ? maxDelay
                        : std::max(int64_t(delayFrames), kSecondaryMinDelay);
  const uint64_t w = writePos;
  if (w < uint64_t(frames) + uint64_t(d) + uint64_t(kSecondarySafetyMargin)) {
    for (int64_t i = 0; i < frames; ++i) hold(i);
    return;
  }
  const uint64_t t = w - uint64_t(d);
  const int64_t e0 = int64_t(t - secReadPos);
  if (!secInitialized || std::llabs(e0) >= kSecondaryResyncDistance) {
    secReadPos = t;
    secFracPos = 0;
    secInitialized = true;
  }
  // 960 frames late gives c = 0.001, and from 1920 on it stays at 0.002. After a resync e is 0 and
  // the step is the plain ratio.
  const double e = double(int64_t(t - secReadPos));
  const double c = std::clamp(e / 48000.0 * 0.05, -0.002, 0.002);
  const double step = std::clamp(saneRatio(ratio) * (1.0 + c), 0.25, 4.0);
  // std::clamp would pass NaN through, so it is turned into silence first.
  const float g = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 1.0f);

  uint64_t p = secReadPos;
  double f = secFracPos;
  for (int64_t i = 0; i < frames; ++i) {
    if (int64_t(w - p) < 2) {
      hold(i);
      continue;
    }
    const size_t i0 = size_t(int64_t(p) & mask), i1 = size_t(int64_t(p + 1) & mask);
    const float sL = float(g * (bufL[i0] + f * (double(bufL[i1]) - bufL[i0])));
    const float sR = float(g * (bufR[i0] + f * (double(bufR[i1]) - bufR[i0])));
    outLeft[i * stride] = sL;
    outRight[i * stride] = sR;
    secLastL = sL;
    secLastR = sR;
    f += step;
    const double whole = std::floor(f);
    p += uint64_t(whole);
    f -= whole;
  }
  secReadPos = p;
  secFracPos = f;
}

StereoAudioRingBuffer::Snapshot StereoAudioRingBuffer::snapshot() const {
  std::lock_guard<std::mutex> guard(lock);
  return Snapshot{writePos, readPos,    fracPos,    buffering,
                  gainRamp, secReadPos, secFracPos, secInitialized};
}

}  // namespace vornek
