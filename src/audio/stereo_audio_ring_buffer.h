#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vornek {

// Carries processed stereo audio from one device's I/O callback to the callbacks of other
// devices running on their own clocks: one writer, a primary reader that plays with as little
// latency as is safe, and a secondary reader that plays the same stream a given delay later
// (to line a local speaker up with a slow remote receiver). Both readers resample by linear
// interpolation at the caller's rate ratio, nudged to hold their fill level, which absorbs the
// drift between the clocks; gaps fade out and back in instead of clicking.
//
// Threading: one writer thread and up to two reader threads at once; reset() only while no
// route uses the ring. Every operation holds `lock` for one block of bounded, allocation-free
// work.
class StereoAudioRingBuffer {
 public:
  static constexpr int64_t kPrimeThreshold = 2048;   // frames before the primary starts
  static constexpr int64_t kTargetFill = 4096;       // primary's steady fill
  static constexpr int64_t kOverflowLimit = 16384;   // primary further behind jumps ahead
  static constexpr int64_t kOverrunMargin = 2048;    // writer overruns at capacity - this
  static constexpr float kRampStep = 1.0f / 240.0f;  // fade in/out per frame
  static constexpr int64_t kSecondaryMinDelay = 2048;
  static constexpr int64_t kSecondaryMaxDelayMargin = 8192;  // max delay = capacity - this
  static constexpr int64_t kSecondarySafetyMargin = 512;
  static constexpr int64_t kSecondaryResyncDistance = 4097;
  static constexpr float kSecondaryHoldDecay = 0.92f;

  // The capacity is rounded up to a power of two (at least 2) so that indexing is a mask. The
  // primary's levels above are for a ring of 8192 frames or more; a smaller ring scales them
  // down (target fill half the ring, priming at half the target, the writer moving the reader
  // on at three quarters), so that the reader never stands on frames already overwritten and
  // never jumps back to frames it has played.
  explicit StereoAudioRingBuffer(int64_t capacityFrames);
  StereoAudioRingBuffer(const StereoAudioRingBuffer&) = delete;
  StereoAudioRingBuffer& operator=(const StereoAudioRingBuffer&) = delete;

  // Forgets positions and reader state (not the samples); the next read primes again.
  void reset();

  // The primary starts over the target fill behind the writer, fading in: what was written
  // before beyond that is dropped, and while less is held it plays silence until there is.
  // For a reader that starts after its writer: a microphone is heard through an output whose
  // stream may take anything from nothing to some hundreds of milliseconds to start, and the
  // frames held meanwhile would otherwise decide its latency and margin (hundreds of
  // milliseconds late, or so close to the writer that any late microphone block is a gap).
  // Real-time: one lock.
  void restartReader();

  // Real-time: one lock, a copy of n frames.
  void write(const float* left, const float* right, int64_t n);

  // Primary reader. `ratio` is source frames per output frame at nominal rates (source rate /
  // output rate). Real-time: one lock, two multiply-adds per sample.
  void read(float* outLeft, float* outRight, ptrdiff_t stride, int64_t frames, double ratio);

  // Secondary reader, `delayFrames` behind the writer, scaled by `gain` (0...1). Real-time: as
  // read(). On a ring smaller than 8192 frames it plays silence.
  void readSecondary(float* outLeft, float* outRight, ptrdiff_t stride, int64_t frames,
                     uint64_t delayFrames, double ratio, float gain);

  int64_t capacityFrames() const { return capacity; }

  // A consistent copy of the reader and writer state, for diagnostics and tests.
  struct Snapshot {
    uint64_t writePos;
    uint64_t readPos;
    double fracPos;
    bool buffering;
    float gainRamp;
    uint64_t secReadPos;
    double secFracPos;
    bool secInitialized;
  };
  Snapshot snapshot() const;

 private:
  const int64_t capacity;  // constant; a power of two
  const int64_t mask;      // constant
  // The primary's levels for this capacity; constant.
  const int64_t primeThreshold;
  const int64_t targetFill;
  const int64_t overrunFill;  // the writer moves the reader on beyond this fill
  const int64_t overflowLimit;
  std::unique_ptr<float[]> bufL, bufR;  // contents guarded by lock

  mutable std::mutex lock;  // guards everything below
  uint64_t writePos = 0;
  uint64_t readPos = 0;
  double fracPos = 0;
  float lastL = 0, lastR = 0;
  bool buffering = true;
  int64_t primeAt = primeThreshold;  // the fill that ends buffering: higher after restartReader()
  float gainRamp = 0;
  uint64_t secReadPos = 0;
  double secFracPos = 0;
  bool secInitialized = false;
  float secLastL = 0, secLastR = 0;
};

}  // namespace vornek
