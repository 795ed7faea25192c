#include "dsp/eq_dsp_render.h"

#include "dsp/eq_dsp_render_frame.h"

namespace vornek::render {

#if defined(__x86_64__)
void renderBlockAvx2(Block& block);  // eq_dsp_render_avx2.cc
#endif

namespace {

template <bool Settled>
void renderGeneric(Block& block) {
  // A private copy lets the compiler keep the state in registers: the relaxed atomic ring
  // stores could otherwise alias anything reachable through the reference.
  Block b = block;
  for (size_t i = 0; i < b.frameCount; ++i) {
    const Stereo dry = readDry(b, i);
    const Stereo in1 = b.x1, in2 = b.x2;
    b.x2 = in1;
    b.x1 = dry;
    finishFrame<Settled>(b, i, runSections(b, dry, 0, kSections, in1, in2), dry);
  }
  block = b;
}

void renderBlockGeneric(Block& block) {
  if (block.settled) {
    renderGeneric<true>(block);
  } else {
    renderGeneric<false>(block);
  }
}

// A glide within 1e-12 of its target is put on it: the one-pole glide otherwise hovers a few
// ulps away forever and the block could never take the settled path. The difference is far
// below what a 32-bit output sample can show.
void settle(Block& b) {
  auto snap = [](double& v, double target) {
    if (__builtin_fabs(v - target) < 1e-12) v = target;
  };
  snap(b.wet, b.wetTarget);
  snap(b.mono, b.monoTarget);
  snap(b.volume, b.volumeTarget);
  b.settled = b.wet == b.wetTarget && b.mono == b.monoTarget && b.volume == b.volumeTarget &&
              b.fadePos == b.fadeTarget;
}

using Kernel = void (*)(Block&);

Kernel bestKernel() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return renderBlockAvx2;
#endif
  return renderBlockGeneric;
}

std::atomic<Kernel> activeKernel{bestKernel()};

}  // namespace

void renderBlock(Block& block) {
  settle(block);
  activeKernel.load(std::memory_order_relaxed)(block);
}

bool useKernel(KernelKind kind) {
  switch (kind) {
    case KernelKind::generic:
      activeKernel = renderBlockGeneric;
      return true;
    case KernelKind::best:
      activeKernel = bestKernel();
      return activeKernel.load() != renderBlockGeneric;
  }
  return false;
}

}  // namespace vornek::render
