/*
 * Hands rendered stereo frames from the audio thread to one reader without locks. The writer gets
 * its slots and start position from slots(), fills them itself, then publishes the new end through
 * commit(); take() copies out frames between the read and write positions and advances the former.
 * Both positions keep growing and are masked only to index a slot.
 */
#include "dsp/pcm_tap_ring.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vornek {

PcmTapRing::PcmTapRing()
    : left(new std::atomic<uint32_t>[kFrames]), right(new std::atomic<uint32_t>[kFrames]) {
  for (size_t i = 0; i < kFrames; ++i) {
    left[i].store(0, std::memory_order_relaxed);
    right[i].store(0, std::memory_order_relaxed);
  }
}

void PcmTapRing::enable() {
  // A repeated call has to stop here, since moving readPos again would drop frames still waiting.
  if (isEnabled.load(std::memory_order_acquire)) return;
  readPos.store(writePos.load(std::memory_order_acquire), std::memory_order_release);
  isEnabled.store(true, std::memory_order_release);
}

void PcmTapRing::disable() { isEnabled.store(false, std::memory_order_release); }

PcmTapRing::Slots PcmTapRing::slots() {
  return Slots{isEnabled.load(std::memory_order_acquire), left.get(), right.get(),
               writePos.load(std::memory_order_relaxed)};
}

void PcmTapRing::commit(uint64_t position, double sampleRate) {
  // The reader must never see a position ahead of its samples.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  writePos.store(position, std::memory_order_release);
  rate.store(static_cast<uint32_t>(std::lround(sampleRate)), std::memory_order_release);
}

std::optional<PcmTapRing::Taken> PcmTapRing::take(size_t maxFrames) {
  if (!isEnabled.load(std::memory_order_acquire)) return std::nullopt;
  // The write position first: the samples below it are then complete.
  const uint64_t w = writePos.load(std::memory_order_acquire);
  uint64_t r = readPos.load(std::memory_order_relaxed);
  if (r >= w) return std::nullopt;
  const uint32_t fs = rate.load(std::memory_order_acquire);

  const uint64_t threshold = fs >= 48000 ? fs : 48000;
  if (w - r > threshold) {
    uint64_t keep;
    if (fs == 0) {
      keep = 8000;
    } else if (fs < 36864) {
      keep = 6144;
    } else {
      keep = fs / 6;
    }
    // The gap exceeds both 48000 and fs while keep is smaller, so this cannot underflow. At 48000
    // Hz with r = 40000 and w = 100000, keep is 8000 and reading resumes at 92000.
    r = w - keep;
    readPos.store(r, std::memory_order_release);
  }

  if (w - r < kMinTakeFrames) return std::nullopt;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(maxFrames, w - r));
  if (n == 0) return std::nullopt;

  Taken taken;
  taken.sampleRate = fs;
  taken.interleaved.resize(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const size_t slot = static_cast<size_t>((r + i) & (kFrames - 1));
    taken.interleaved[2 * i] = std::bit_cast<float>(left[slot].load(std::memory_order_relaxed));
    taken.interleaved[2 * i + 1] =
        std::bit_cast<float>(right[slot].load(std::memory_order_relaxed));
  }
  // Frames beyond maxFrames stay for the next call: with 1500 waiting and a limit of 1024, 476
  // remain.
  readPos.store(r + n, std::memory_order_release);
  return taken;
}

}  // namespace vornek
