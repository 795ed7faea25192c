#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vornek::render {

// Two doubles: lane 0 is the left channel, lane 1 the right. The cascade runs both channels in
// one register; GCC lowers this to SSE2 on x86-64 and NEON on arm64.
typedef double Stereo __attribute__((vector_size(16)));

constexpr int kSections = 14;

// Everything one block of the render chain reads and writes. The caller fills it from the
// processor's parameters and state, runs renderBlock, and stores the updated values back.
struct Block {
  // Audio buffers.
  const float* inLeft;
  const float* inRight;
  ptrdiff_t inStride;
  float* outLeft;
  float* outRight;
  ptrdiff_t outStride;
  size_t frameCount;

  // Cascade: coefficients broadcast to both lanes, and the direct-form-I history. Section k's
  // input history is section k-1's output history, so only the cascade input's two samples and
  // each section's two outputs are stored.
  Stereo b0[kSections], b1[kSections], b2[kSections], a1[kSections], a2[kSections];
  Stereo x1, x2;                        // last two cascade inputs
  Stereo y1[kSections], y2[kSections];  // last two outputs of each section

  // Glides and their targets.
  double smoothing;  // one-pole factor per sample
  double wetTarget, monoTarget, volumeTarget, fadeTarget, fadeStep;
  double wet, mono, volume, fadePos;
  bool settled;  // every glide at its target; set by renderBlock

  // Limiter.
  double attack, release, envelope;

  // Rings and peaks. Ring slots hold the bits of 32-bit float samples: integer atomics have
  // always-inline stores, which keeps each kernel free of shared out-of-line code.
  std::atomic<uint32_t>* ringLeft;
  std::atomic<uint32_t>* ringRight;
  int ringIndex;
  bool tvEnabled;
  std::atomic<uint32_t>* tvLeft;
  std::atomic<uint32_t>* tvRight;
  uint64_t tvPosition;
  float inPeak, outPeak;
};

// Real-time: no allocation, no locks, no system calls.
void renderBlock(Block& block);

// The kernel is chosen once from the CPU's features. Tests switch to the portable one to check
// that both produce the same output; returns whether a specialised kernel is now active.
enum class KernelKind { generic, best };
bool useKernel(KernelKind kind);

}  // namespace vornek::render
