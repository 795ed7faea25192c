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

  DriftController(uint32_t baseRate, double targetFrames);

  Step update(double fillFrames);
  // After an underrun the fill starts from nothing: settle, measure and correct again.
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
  const double target;
  Phase phase = Phase::settling;
  int readings = 0;
  double sum = 0;
  double smoothed = 0;
  uint32_t rate;
};

}  // namespace vornek
