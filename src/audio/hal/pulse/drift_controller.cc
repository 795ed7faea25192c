/*
 * Turns fill readings into rate, skip and padding requests through a small state machine. update()
 * passes from settling through measuring to tracking, and only in tracking is the rate recomputed
 * or can underrun() raise the target. restart() and a skipped backlog go back to settling but keep
 * the current rate and target.
 */
#include "audio/hal/pulse/drift_controller.h"

#include <algorithm>
#include <cmath>

namespace vornek {

DriftController::DriftController(uint32_t base, double targetFrames)
    : baseRate(base), target(targetFrames), rate(base) {}

void DriftController::restart() {
  phase = Phase::settling;
  readings = 0;
  sum = 0;
}

DriftController::Step DriftController::update(double fill) {
  // A NaN let through here would stick in sum or smoothed and spoil the results after it.
  if (!std::isfinite(fill) || fill < 0) return {rate, 0, 0};
  // A backlog, whatever the phase: skip it at once rather than keep it as latency.
  if (fill > 2.0 * target) {
    restart();
    return {rate, uint32_t(fill - target), 0};
  }
  switch (phase) {
    case Phase::settling:
      if (++readings >= kSettleReadings) {
        phase = Phase::measuring;
        readings = 0;
        sum = 0;
      }
      return {rate, 0, 0};
    case Phase::measuring: {
      sum += fill;
      if (++readings < kMeasureReadings) return {rate, 0, 0};
      const double resting = sum / readings;
      phase = Phase::tracking;
      // The requested step should bring the fill to the target, so smoothing starts there; a fill
      // that needs no step starts from its measured mean instead.
      smoothed = target;
      Step step{rate, 0, 0};
      // Within a frame per millisecond of the target is on target; anything else moves there.
      const double tolerance = baseRate / 1000.0;
      if (resting > target + tolerance) step.dropFrames = uint32_t(std::lround(resting - target));
      if (resting < target - tolerance) step.padFrames = uint32_t(std::lround(target - resting));
      if (step.dropFrames == 0 && step.padFrames == 0) smoothed = resting;
      return step;
    }
    case Phase::tracking:
      smoothed += 0.3 * (fill - smoothed);
      rate = correctedRate(baseRate, smoothed, target);
      return {rate, 0, 0};
  }
  return {rate, 0, 0};
}

DriftController::Step DriftController::underrun() {
  if (phase != Phase::tracking) return {rate, 0, 0};
  const double ceiling = baseRate * kCeilingMs / 1000.0;
  const double raised = std::min(target + baseRate * kRaiseMs / 1000.0, ceiling);
  if (raised <= target) return {rate, 0, 0};
  const auto pad = uint32_t(std::lround(raised - target));
  target = raised;
  // Target and smoothed fill rise together, so the padding doesn't look like an error to the next
  // update.
  smoothed += pad;
  return {rate, 0, pad};
}

uint32_t DriftController::correctedRate(uint32_t baseRate, double fillFrames, double targetFrames) {
  if (baseRate == 0 || !std::isfinite(fillFrames) || !std::isfinite(targetFrames)) return baseRate;
  // A buffer that grows means the output consumes slower than the tap delivers: play faster.
  const double error = fillFrames - targetFrames;
  const double deadband = baseRate * 0.005;
  const double beyond = std::max(std::fabs(error) - deadband, 0.0);
  // At 48000 Hz, a fill 480 frames over target leaves 240 beyond the dead band; 240 / 480000 is
  // 0.0005, giving 48024.
  double relative = std::copysign(beyond, error) / (baseRate * 10.0);
  relative = std::clamp(relative, -0.001, 0.001);
  return uint32_t(std::lround(baseRate * (1.0 + relative)));
}

}  // namespace vornek
