#pragma once

#include <cstdint>

namespace vornek {

// Holds a duplex route's playback fill (the frames queued in the server for our playback
// stream) at a fixed target, which fixes the latency the route adds.
//
// A duplex stream is written whenever the tap delivers, not when the output asks, so where its
// fill comes to rest depends on the phase of the two clocks at the start: left alone it rested
// anywhere within 16-25 ms of added latency from one route start to the next. The controller
// therefore first measures the resting fill and moves it onto the target in one step (skipping
// queued audio or queueing silence, once, while the route starts), then steers the playback
// rate so that it stays there whichever clock runs faster. A backlog of more than twice the
// target (an output that took nothing for a while) is skipped at any time.
//
// The target starts low and rises by a step with each underrun once the route runs, up to a
// ceiling: a quiet desktop keeps the low latency, and a machine whose sound server wakes late
// (a virtual machine's ran dry a few times a minute at 10 ms) buys the margin it needs
// instead of glitching on. It stays raised for the life of the route.
//
// Pure arithmetic on the readings it is given: one reading about every 500 ms.
class DriftController {
 public:
  struct Step {
    uint32_t rate = 0;        // playback rate to ask for
    uint32_t dropFrames = 0;  // queued audio to skip rather than play
    uint32_t padFrames = 0;   // silence to queue ahead of the next block
    bool operator==(const Step&) const = default;
  };

  // Readings ignored while the stream settles, then averaged before the one-step correction.
  static constexpr int kSettleReadings = 2;
  static constexpr int kMeasureReadings = 2;

  static constexpr double kRaiseMs = 2.5;   // the target's step after an underrun
  static constexpr double kCeilingMs = 20;  // and its highest value

  DriftController(uint32_t baseRate, double targetFrames);

  Step update(double fillFrames);
  // The stream ran dry. Once the route runs this raises the target and asks for the step's
  // worth of silence, queued while the output is silent anyway; while it starts, the one-step
  // correction sees to the fill.
  Step underrun();
  // Settle, measure and correct again, as after a backlog was skipped.
  void restart();

  bool locked() const { return phase == Phase::tracking; }
  double targetFrames() const { return target; }

  // The playback rate that steers the fill back toward its target. The fill jitters by a
  // fragment or two however good the clocks are, so errors within 5 ms are left alone; beyond
  // that the rest is corrected over about ten seconds, limited to ±0.1 % (real clocks drift by
  // tens of parts per million). A faster controller made the pitch hunt by up to 0.5 % on two
  // sinks that shared one clock.
  static uint32_t correctedRate(uint32_t baseRate, double fillFrames, double targetFrames);

 private:
  enum class Phase { settling, measuring, tracking };

  const uint32_t baseRate;
  double target;
  Phase phase = Phase::settling;
  int readings = 0;
  double sum = 0;
  double smoothed = 0;
  uint32_t rate;
};

}  // namespace vornek
