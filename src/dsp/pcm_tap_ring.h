#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vornek {

// The processed sound as it leaves the render, kept for the TV PCM stream: 65536 stereo frames
// that the audio thread fills while a reader is there and one reader drains.
//
// Threading: one writer (the audio thread, inside the render) and one reader (the PCM queue),
// lock-free. The writer allocates nothing: it stores into preallocated slots and publishes its
// position once per block. enable(), disable() and take() run on the reader's thread.
class PcmTapRing {
 public:
  static constexpr size_t kFrames = 65536;  // a power of two: positions wrap by mask
  static constexpr size_t kMinTakeFrames = 256;

  PcmTapRing();
  PcmTapRing(const PcmTapRing&) = delete;
  PcmTapRing& operator=(const PcmTapRing&) = delete;

  // --- Reader ---
  // Starts capturing from now on: nothing captured before a reader arrived is ever taken.
  // Enabling again while enabled changes nothing.
  void enable();
  void disable();
  bool enabled() const { return isEnabled.load(std::memory_order_acquire); }

  struct Taken {
    uint32_t sampleRate = 0;         // the render's rate when the frames were written; 0 if unknown
    std::vector<float> interleaved;  // left, right, left, right...
    size_t frames() const { return interleaved.size() / 2; }
  };
  // At most maxFrames of the oldest frames not yet taken; nothing while capture is off or fewer
  // than kMinTakeFrames wait. A reader more than a second behind (at least 48000 frames) skips
  // ahead first and keeps only the newest sixth of a second (6144 frames below 36864 Hz, 8000
  // when the rate is unknown): a TV that stalled catches up instead of playing old sound.
  std::optional<Taken> take(size_t maxFrames);

  // --- Writer (the render, once per block) ---
  // Where this block's frames go: the render stores frame k of the block at slot
  // (position + k) & (kFrames - 1), only when `enabled`.
  struct Slots {
    bool enabled;
    std::atomic<uint32_t>* left;  // float bits: integer atomics keep the kernel's stores inline
    std::atomic<uint32_t>* right;
    uint64_t position;
  };
  Slots slots();
  // Publishes the block's frames up to `position`, written at `sampleRate`.
  void commit(uint64_t position, double sampleRate);

  // Counters for diagnostics and tests.
  uint64_t writePosition() const { return writePos.load(std::memory_order_acquire); }
  uint64_t readPosition() const { return readPos.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<std::atomic<uint32_t>[]> left, right;
  std::atomic<uint64_t> writePos{0};
  std::atomic<uint64_t> readPos{0};
  std::atomic<bool> isEnabled{false};
  std::atomic<uint32_t> rate{48000};
};

}  // namespace vornek
