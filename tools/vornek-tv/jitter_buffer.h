#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornek::tv {

// The receiver's play-out buffer between the network (packets every ~12 ms, with jitter and the
// odd stall) and the sound card (which pulls blocks on its own clock).
//
// Two clocks never agree: the computer's capture runs a little faster or slower than the local
// sound card (±100 ppm is typical, 5 frames a second at 48 kHz), so a buffer that only plays
// what arrives either creeps up in latency or runs dry. The controller watches the low-water
// mark of the fill over each second of playback, the margin that protected the sound card from
// the worst network gap in that second, and steers it toward `marginMs`:
// - a little off: drop or repeat a single frame now and then (at most one in every 200, a
//   0.5 % speed change that nobody hears and that outruns any clock drift by far);
// - far above (a burst after a stall): skip ahead at once to the margin;
// - the fill at any moment above `maxMs`: skip ahead at once, so the latency stays bounded
//   whatever the network does;
// - empty: play silence and wait for `primeMs` before playing again (an underrun).
//
// No resampling: the audio passes bit for bit except at the single frames it drops or repeats.
// Not thread-safe; the owner serialises push and pull. Neither allocates after construction.
class JitterBuffer {
 public:
  struct Config {
    uint32_t sampleRate = 48000;
    double marginMs = 30;  // low-water target: the smallest fill over a second of playback
    double primeMs = 60;   // fill to reach before playing, at the start and after an underrun
    double maxMs = 250;    // any fill above this skips ahead to primeMs
    double deadbandMs = 8;
    double jumpMs = 40;  // a low-water excess beyond this is skipped, not trimmed
    double windowMs = 1000;
    size_t minFramesPerCorrection = 200;
  };

  struct Stats {
    uint64_t framesIn = 0;
    uint64_t framesOut = 0;      // frames handed to the sound card, silence included
    uint64_t silentFrames = 0;   // of framesOut: silence while priming or empty
    uint64_t underruns = 0;      // times the buffer ran dry while playing
    uint64_t droppedFrames = 0;  // single frames dropped by the drift controller
    uint64_t repeatedFrames = 0;
    uint64_t skips = 0;  // skip-aheads (stall then burst, or over maxMs)
    uint64_t skippedFrames = 0;
    uint64_t overflowFrames = 0;  // frames refused because the ring was full
    size_t fill = 0;              // frames waiting now
    size_t lastLowWater = 0;      // low-water mark of the last full window
    bool playing = false;         // false while priming
  };

  explicit JitterBuffer(const Config& config);

  const Config& config() const { return cfg; }
  uint32_t sampleRate() const { return cfg.sampleRate; }

  // Appends interleaved stereo frames from the network.
  void push(const float* interleaved, size_t frames);
  // Fills exactly `frames` interleaved stereo frames for the sound card: audio, or silence where
  // there is none.
  void pull(float* interleaved, size_t frames);
  // Empties the buffer and starts priming again (a new stream, a reconnect).
  void reset();

  size_t fill() const { return count; }
  Stats stats() const;
  // Input frames consumed so far (played, dropped or skipped): the index of the next frame to
  // play in the sequence of pushed frames. For latency accounting.
  uint64_t readIndex() const { return consumed; }
  uint64_t writeIndex() const { return counters.framesIn - counters.overflowFrames; }

  size_t framesFor(double ms) const;

 private:
  void discardOldest(size_t frames);
  void endOfWindow();
  const float* frameAt(size_t offset) const;  // offset from the oldest waiting frame

  Config cfg;
  std::vector<float> ring;  // interleaved, capacity frames
  size_t capacity;
  size_t head = 0;  // index of the oldest waiting frame
  size_t count = 0;
  uint64_t consumed = 0;

  const size_t margin, prime, maxFill, deadband, jump, window;
  bool playing = false;
  size_t windowPlayed = 0;
  // The first window after priming is short: a sound server that took its time to start
  // pulling leaves a backlog that should go within a fraction of a second, not a whole one.
  size_t windowLength = 0;
  size_t windowLow = SIZE_MAX;
  // Corrections planned for this window: positive drops, negative repeats.
  long pendingCorrections = 0;
  size_t sinceCorrection = 0;
  size_t correctionSpacing = 0;
  Stats counters;
};

}  // namespace vornek::tv
