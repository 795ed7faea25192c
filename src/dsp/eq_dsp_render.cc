#include "dsp/eq_dsp_render.h"

#include <algorithm>
#include <cmath>

namespace vornek::render {

namespace {

constexpr double kLimiterCeiling = 0.89125;  // -1 dBFS
constexpr double kClip = 0.99;
constexpr int kAnalysisMask = 4096 - 1;
constexpr uint64_t kTvMask = 65536 - 1;

typedef long long StereoBits __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Stereo splat(double v) { return Stereo{v, v}; }

// Outputs below 1e-18 are flushed to zero so decaying tails never reach the denormal range,
// where x86 arithmetic slows down by two orders of magnitude.
[[gnu::always_inline]] inline Stereo flushTiny(Stereo y) {
  const StereoBits absMask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  const Stereo magnitude = (Stereo)((StereoBits)y & absMask);
  const StereoBits keep = magnitude >= splat(1e-18);
  return (Stereo)((StereoBits)y & keep);
}

[[gnu::always_inline]] inline float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

// One frame through the 14 sections. Parity selects which of y1/y2 holds the newest output so
// each section stores one value per frame instead of shifting two; the caller alternates it.
template <bool Odd>
[[gnu::always_inline]] inline Stereo cascade(Block& b, Stereo x) {
  Stereo* newer = Odd ? b.y2 : b.y1;
  Stereo* older = Odd ? b.y1 : b.y2;
  Stereo& xNewer = Odd ? b.x2 : b.x1;
  Stereo& xOlder = Odd ? b.x1 : b.x2;
  Stereo in1 = xNewer;
  Stereo in2 = xOlder;
  xOlder = x;
#pragma GCC unroll 14
  for (int k = 0; k < kSections; ++k) {
    const Stereo out1 = newer[k];
    const Stereo out2 = older[k];
    Stereo y = b.b0[k] * x + b.b1[k] * in1 + b.b2[k] * in2 - b.a1[k] * out1 - b.a2[k] * out2;
    y = flushTiny(y);
    older[k] = y;
    in1 = out1;
    in2 = out2;
    x = y;
  }
  return x;
}

template <bool Odd>
[[gnu::always_inline]] inline void frame(Block& b, size_t i) {
  const double dryL = finiteOrZero(b.inLeft[static_cast<ptrdiff_t>(i) * b.inStride]);
  const double dryR = finiteOrZero(b.inRight[static_cast<ptrdiff_t>(i) * b.inStride]);
  b.inPeak = std::max(b.inPeak, static_cast<float>(std::max(std::fabs(dryL), std::fabs(dryR))));

  const Stereo wetLR = cascade<Odd>(b, Stereo{dryL, dryR});

  const double k = b.smoothing;
  b.wet += (b.wetTarget - b.wet) * k;
  b.mono += (b.monoTarget - b.mono) * k;
  b.volume += (b.volumeTarget - b.volume) * k;

  const double w = b.wet;
  double L = w * wetLR[0] + (1 - w) * dryL;
  double R = w * wetLR[1] + (1 - w) * dryR;

  if (b.mono > 1e-4) {
    const double m = b.mono;
    const double mid = (L + R) * 0.5;
    L = mid * m + (1 - m) * L;
    R = mid * m + (1 - m) * R;
  }

  if (b.fadePos != b.fadeTarget) {
    b.fadePos = b.fadePos < b.fadeTarget ? std::min(b.fadePos + b.fadeStep, b.fadeTarget)
                                         : std::max(b.fadePos - b.fadeStep, b.fadeTarget);
  }
  const double gain = b.volume * b.fadePos * b.fadePos;
  L *= gain;
  R *= gain;

  const double p = std::max(std::max(std::fabs(L), std::fabs(R)), kLimiterCeiling);
  const double factor = p > b.envelope ? b.attack : b.release;
  b.envelope += (p - b.envelope) * (1 - factor);
  const double g = b.envelope > kLimiterCeiling ? kLimiterCeiling / b.envelope : 1.0;
  const float outL = static_cast<float>(std::clamp(L * g, -kClip, kClip));
  const float outR = static_cast<float>(std::clamp(R * g, -kClip, kClip));

  b.outLeft[static_cast<ptrdiff_t>(i) * b.outStride] = outL;
  b.outRight[static_cast<ptrdiff_t>(i) * b.outStride] = outR;
  b.outPeak = std::max(b.outPeak, std::max(std::fabs(outL), std::fabs(outR)));

  b.ringLeft[b.ringIndex].store(outL, std::memory_order_relaxed);
  b.ringRight[b.ringIndex].store(outR, std::memory_order_relaxed);
  b.ringIndex = (b.ringIndex + 1) & kAnalysisMask;

  if (b.tvEnabled) {
    const uint64_t slot = b.tvPosition & kTvMask;
    b.tvLeft[slot].store(outL, std::memory_order_relaxed);
    b.tvRight[slot].store(outR, std::memory_order_relaxed);
    ++b.tvPosition;
  }
}

}  // namespace

// FMA roughly halves the cascade's instruction count; the default clone keeps the program
// running on x86-64 machines without it.
void renderBlock(Block& block) {
  // A private copy lets the compiler keep the state in registers: the relaxed atomic ring
  // stores could otherwise alias anything reachable through the reference.
  Block b = block;
  size_t i = 0;
  for (; i + 1 < b.frameCount; i += 2) {
    frame<false>(b, i);
    frame<true>(b, i + 1);
  }
  if (i < b.frameCount) {
    frame<false>(b, i);
    // An odd frame count leaves the newest values in the "older" slots; swap them back so the
    // next block starts in the usual order.
    std::swap(b.x1, b.x2);
    for (int k = 0; k < kSections; ++k) std::swap(b.y1[k], b.y2[k]);
  }
  block = b;
}

}  // namespace vornek::render
