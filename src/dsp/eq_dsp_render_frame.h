#pragma once
// Per-frame pieces shared by the render kernels. Included by each kernel's translation unit,
// which compiles them for its own instruction set; the anonymous namespace keeps the copies
// apart. For the same reason nothing here calls an out-of-line library template (std::max and
// friends): the linker keeps one copy of those for the whole program, and if it kept the one
// compiled for AVX2 the portable kernel would fault on older CPUs.

#include "dsp/eq_dsp_render.h"
#include "dsp/pcm_tap_ring.h"

namespace vornek::render {
namespace {

constexpr double kLimiterCeiling = 0.89125;  // -1 dBFS
constexpr double kClip = 0.99;
constexpr int kAnalysisMask = 4096 - 1;
constexpr uint64_t kTvMask = PcmTapRing::kFrames - 1;

typedef long long StereoBits __attribute__((vector_size(16)));

[[gnu::always_inline]] inline float finiteOrZero(float v) {
  return __builtin_isfinite(v) ? v : 0.0f;
}
template <typename T>
[[gnu::always_inline]] inline T maxOf(T a, T b) {
  return a < b ? b : a;
}
template <typename T>
[[gnu::always_inline]] inline T minOf(T a, T b) {
  return b < a ? b : a;
}
[[gnu::always_inline]] inline double absOf(double v) { return __builtin_fabs(v); }
[[gnu::always_inline]] inline float absOf(float v) { return __builtin_fabsf(v); }

// Outputs below 1e-18 are flushed to zero so decaying tails never reach the denormal range,
// where x86 arithmetic slows down by two orders of magnitude.
template <typename V, typename Bits>
[[gnu::always_inline]] inline V flushTiny(V y) {
  const V magnitude = (V)((Bits)y & 0x7fffffffffffffffLL);
  const Bits keep = magnitude >= 1e-18;
  return (V)((Bits)y & keep);
}

// The dry input of frame i: non-finite samples become silence. Updates the input peak.
[[gnu::always_inline]] inline Stereo readDry(Block& b, size_t i) {
  const double l = finiteOrZero(b.inLeft[static_cast<ptrdiff_t>(i) * b.inStride]);
  const double r = finiteOrZero(b.inRight[static_cast<ptrdiff_t>(i) * b.inStride]);
  const double peak = maxOf(absOf(l), absOf(r));
  b.inPeak = maxOf(b.inPeak, static_cast<float>(peak));
  return Stereo{l, r};
}

// Everything after the cascade for frame i: glides, dry/wet, mono, volume and fade, limiter,
// clip, output and the rings. When every glide has already arrived at its target (the usual
// state while nobody touches the controls) the Settled form skips the glide arithmetic.
template <bool Settled>
[[gnu::always_inline]] inline void finishFrame(Block& b, size_t i, Stereo wetLR, Stereo dry) {
  if (!Settled) {
    const double k = b.smoothing;
    b.wet += (b.wetTarget - b.wet) * k;
    b.mono += (b.monoTarget - b.mono) * k;
    b.volume += (b.volumeTarget - b.volume) * k;
  }

  // Both channels take the same steps, so they travel together in one register.
  const double w = b.wet;
  Stereo x = w * wetLR + (1 - w) * dry;

  if (b.mono > 1e-4) {
    const double m = b.mono;
    const double mid = (x[0] + x[1]) * 0.5;
    x = mid * m + (1 - m) * x;
  }

  if (!Settled && b.fadePos != b.fadeTarget) {
    b.fadePos = b.fadePos < b.fadeTarget ? minOf(b.fadePos + b.fadeStep, b.fadeTarget)
                                         : maxOf(b.fadePos - b.fadeStep, b.fadeTarget);
  }
  x *= b.volume * b.fadePos * b.fadePos;

  const Stereo magnitude = (Stereo)((StereoBits)x & 0x7fffffffffffffffLL);
  const double p = maxOf(maxOf(magnitude[0], magnitude[1]), kLimiterCeiling);
  const double factor = p > b.envelope ? b.attack : b.release;
  b.envelope += (p - b.envelope) * (1 - factor);
  const double g = b.envelope > kLimiterCeiling ? kLimiterCeiling / b.envelope : 1.0;
  x *= g;
  x = x > kClip ? Stereo{kClip, kClip} : x;
  x = x < -kClip ? Stereo{-kClip, -kClip} : x;
  const float outL = static_cast<float>(x[0]);
  const float outR = static_cast<float>(x[1]);

  b.outLeft[static_cast<ptrdiff_t>(i) * b.outStride] = outL;
  b.outRight[static_cast<ptrdiff_t>(i) * b.outStride] = outR;
  b.outPeak = maxOf(b.outPeak, maxOf(absOf(outL), absOf(outR)));

  b.ringLeft[b.ringIndex].store(__builtin_bit_cast(uint32_t, outL), std::memory_order_relaxed);
  b.ringRight[b.ringIndex].store(__builtin_bit_cast(uint32_t, outR), std::memory_order_relaxed);
  b.ringIndex = (b.ringIndex + 1) & kAnalysisMask;

  if (b.tvEnabled) {
    const uint64_t slot = b.tvPosition & kTvMask;
    b.tvLeft[slot].store(__builtin_bit_cast(uint32_t, outL), std::memory_order_relaxed);
    b.tvRight[slot].store(__builtin_bit_cast(uint32_t, outR), std::memory_order_relaxed);
    ++b.tvPosition;
  }
}

// Sections [first, last) of one frame, both channels in one register, shifting the history.
// The flush applies to what a section keeps for its recursion; the next section takes the
// unflushed value, which keeps the flush off the chain through the cascade and differs from
// the flushed one by less than 1e-18.
[[gnu::always_inline]] inline Stereo runSections(Block& b, Stereo x, int first, int last,
                                                 Stereo in1, Stereo in2) {
  for (int k = first; k < last; ++k) {
    const Stereo out1 = b.y1[k];
    const Stereo out2 = b.y2[k];
    const Stereo history = b.b1[k] * in1 + b.b2[k] * in2 - b.a1[k] * out1 - b.a2[k] * out2;
    const Stereo y = b.b0[k] * x + history;
    b.y2[k] = out1;
    b.y1[k] = flushTiny<Stereo, StereoBits>(y);
    in1 = out1;
    in2 = out2;
    x = y;
  }
  return x;
}

}  // namespace
}  // namespace vornek::render
