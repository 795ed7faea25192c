/*
 * Turns a telemetry snapshot into one line of compact JSON that holds integers instead of floats.
 * telemetryLine gathers the meters, the spectrum and the phase pairs, and each number in them goes
 * through scaledInteger, which settles NaN, infinities and range. The functions keep no state
 * between calls.
 */
#include "companion/companion_telemetry.h"

#include <algorithm>
#include <cmath>

namespace vornek::companion {

int64_t scaledInteger(double value, double scale, double lo, double hi) {
  const double scaled = value * scale;
  // The product is tested, not the value, so two finite factors that overflow also give 0. NaN has
  // to be caught here because std::clamp would let it through to the cast.
  if (!std::isfinite(scaled)) return 0;
  // std::round rounds halves away from zero; the clamp keeps the cast defined.
  return static_cast<int64_t>(std::clamp(std::round(scaled), lo, hi));
}

namespace {

// The meters are not clamped on the wire, but an integer must hold them: ±2^53 keeps every
// value exact and far inside int64_t.
constexpr double kUnclamped = 9007199254740992.0;

}  // namespace

std::array<int64_t, 9> telemetryMeters(const EQDspProcessor::TelemetrySnapshot& s) {
  auto m = [](float v, double scale) { return scaledInteger(v, scale, -kUnclamped, kUnclamped); };
  return {m(s.vuLeft, 1000),        m(s.vuRight, 1000),     m(s.vuLeftSmooth, 1000),
          m(s.vuRightSmooth, 1000), m(s.vuLeftPeak, 1000),  m(s.vuRightPeak, 1000),
          m(s.peakDb, 10),          m(s.correlation, 1000), m(s.phaseSignal, 1000)};
}

std::array<int64_t, 64> telemetrySpectrum(std::span<const float> spectrum) {
  std::array<int64_t, 64> bins{};
  const size_t n = spectrum.size();
  if (n == 0) return bins;
  for (size_t i = 0; i < bins.size(); ++i) {
    // Spreads the 64 bins over indices 0 to n - 1. With 160 bands, bin 32 falls at 32 × 159 / 63 ≈
    // 80.76, so it blends bands 80 and 81.
    const float e = static_cast<float>(i) * static_cast<float>(n - 1) / 63.0f;
    const size_t j = std::min(static_cast<size_t>(e), n - 1);
    // At the last band k equals j, which keeps the read inside the span; a single band uses index
    // 0 for both.
    const size_t k = std::min(j + 1, n - 1);
    const float v = spectrum[j] + (spectrum[k] - spectrum[j]) * (e - static_cast<float>(j));
    bins[i] = scaledInteger(v, 1000, 0, 1000);
  }
  return bins;
}

std::vector<int64_t> telemetryPhase(std::span<const float> points) {
  std::vector<int64_t> out;
  // Whole pairs only: 3 values give 1 pair, 129 give 64.
  const size_t pairs = std::min<size_t>(points.size() / 2, 64);
  out.reserve(2 * pairs);
  for (size_t i = 0; i < 2 * pairs; ++i) out.push_back(scaledInteger(points[i], 1000, -1000, 1000));
  return out;
}

std::string telemetryLine(const EQDspProcessor::TelemetrySnapshot& snapshot) {
  const auto h = telemetryMeters(snapshot);
  const auto s = telemetrySpectrum(snapshot.spectrum);
  nlohmann::json message = {
      {"type", "telemetry"}, {"h", h}, {"s", s}, {"p", telemetryPhase(snapshot.phasePoints)}};
  std::string line = message.dump();
  line.push_back('\n');
  return line;
}

}  // namespace vornek::companion
