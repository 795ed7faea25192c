#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "dsp/eq_dsp_processor.h"

namespace vornek::companion {

// value × scale rounded to the nearest integer, halves away from zero, then clamped to
// [lo, hi]. A value that is not finite (or whose product is not) counts as 0: a meter that
// produced NaN must not turn into an arbitrary integer on the TV, and nothing is converted to
// an integer before it is known to be finite and in range.
int64_t scaledInteger(double value, double scale, double lo, double hi);

// The nine meter values in wire order: vuLeft, vuRight, vuLeftSmooth, vuRightSmooth,
// vuLeftPeak, vuRightPeak (× 1000), peakDb (× 10), correlation, phaseSignal (× 1000).
std::array<int64_t, 9> telemetryMeters(const EQDspProcessor::TelemetrySnapshot& snapshot);

// The spectrum resampled to 64 bins by linear interpolation in single precision, × 1000,
// clamped to 0…1000; 64 zeros for an empty spectrum.
std::array<int64_t, 64> telemetrySpectrum(std::span<const float> spectrum);

// Phase-scope pairs (x, y, x, y, …) × 1000 clamped to ±1000: at most 64 whole pairs from the
// start, an odd last value dropped.
std::vector<int64_t> telemetryPhase(std::span<const float> points);

// {"type":"telemetry","h":[9],"s":[64],"p":[…]} compactly, with its line feed.
std::string telemetryLine(const EQDspProcessor::TelemetrySnapshot& snapshot);

}  // namespace vornek::companion
