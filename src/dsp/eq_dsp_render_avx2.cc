// The render kernel for x86-64 CPUs with AVX2 and FMA (selected at run time).
//
// The cascade is a chain: each section needs the previous one's output for the same frame, so
// two channels fill only half of a 256-bit register. This kernel runs the two halves of the
// cascade side by side instead, skewed by one frame: lanes 0-1 take sections 0-6 of frame n
// (left, right) while lanes 2-3 take sections 7-13 of frame n-1, whose input (section 6's output
// for frame n-1) the previous step produced. Each step thus runs seven 4-lane sections instead
// of fourteen 2-lane ones. A block starts by running the first half alone on its first frame
// and ends by running the second half alone on its last, so every block leaves the history
// aligned and the output is frame for frame the same as the plain cascade's.

#include "dsp/eq_dsp_render_frame.h"

namespace vornek::render {

namespace {

typedef double Quad __attribute__((vector_size(32)));
typedef long long QuadBits __attribute__((vector_size(32)));

constexpr int kHalf = kSections / 2;

[[gnu::always_inline]] inline Quad join(Stereo lo, Stereo hi) {
  return Quad{lo[0], lo[1], hi[0], hi[1]};
}
[[gnu::always_inline]] inline Stereo low(Quad q) { return Stereo{q[0], q[1]}; }
[[gnu::always_inline]] inline Stereo high(Quad q) { return Stereo{q[2], q[3]}; }

template <bool Settled>
void renderBlockSkewed(Block& block) {
  Block b = block;
  const size_t n = b.frameCount;
  if (n == 0) return;

  // Prime: sections 0-6 alone on frame 0. Section 6's previous outputs are the input history
  // of section 7, whose turn for frame 0 comes in the first step.
  Stereo dryPrev = readDry(b, 0);
  Stereo bIn1 = b.y1[kHalf - 1], bIn2 = b.y2[kHalf - 1];
  Stereo pending = runSections(b, dryPrev, 0, kHalf, b.x1, b.x2);
  b.x2 = b.x1;
  b.x1 = dryPrev;

  if (n > 1) {
    Quad c0[kHalf], c1[kHalf], c2[kHalf], ca1[kHalf], ca2[kHalf], y1[kHalf], y2[kHalf];
    for (int k = 0; k < kHalf; ++k) {
      c0[k] = join(b.b0[k], b.b0[k + kHalf]);
      c1[k] = join(b.b1[k], b.b1[k + kHalf]);
      c2[k] = join(b.b2[k], b.b2[k + kHalf]);
      ca1[k] = join(b.a1[k], b.a1[k + kHalf]);
      ca2[k] = join(b.a2[k], b.a2[k + kHalf]);
      y1[k] = join(b.y1[k], b.y1[k + kHalf]);
      y2[k] = join(b.y2[k], b.y2[k + kHalf]);
    }
    Quad in1 = join(b.x1, bIn1), in2 = join(b.x2, bIn2);

    for (size_t i = 1; i < n; ++i) {
      const Stereo dry = readDry(b, i);
      Quad x = join(dry, pending);
      Quad h1 = in1, h2 = in2;
      in2 = in1;
      in1 = x;
#pragma GCC unroll 7
      for (int k = 0; k < kHalf; ++k) {
        const Quad o1 = y1[k], o2 = y2[k];
        // The history terms are known before this frame's input arrives; adding the input
        // last leaves one multiply-add per section on the chain through the cascade.
        const Quad history = c1[k] * h1 + c2[k] * h2 - ca1[k] * o1 - ca2[k] * o2;
        const Quad y = c0[k] * x + history;
        y2[k] = o1;
        y1[k] = flushTiny<Quad, QuadBits>(y);
        h1 = o1;
        h2 = o2;
        x = y;
      }
      pending = low(x);
      finishFrame<Settled>(b, i - 1, high(x), dryPrev);
      dryPrev = dry;
    }

    for (int k = 0; k < kHalf; ++k) {
      b.y1[k] = low(y1[k]);
      b.y2[k] = low(y2[k]);
      b.y1[k + kHalf] = high(y1[k]);
      b.y2[k + kHalf] = high(y2[k]);
    }
    b.x1 = low(in1);
    b.x2 = low(in2);
    bIn1 = high(in1);
    bIn2 = high(in2);
  }

  // Drain: sections 7-13 alone on the last frame.
  finishFrame<Settled>(b, n - 1, runSections(b, pending, kHalf, kSections, bIn1, bIn2), dryPrev);
  block = b;
}

}  // namespace

void renderBlockAvx2(Block& block) {
  if (block.settled) {
    renderBlockSkewed<true>(block);
  } else {
    renderBlockSkewed<false>(block);
  }
}

}  // namespace vornek::render
