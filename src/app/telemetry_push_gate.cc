#include "app/telemetry_push_gate.h"

#include <cmath>

namespace vornek {

namespace {
// A pixel of the page's meters at their largest: the level bars span about 240 px for 1.12,
// the spectrum about 600 px for 1; the phase scope's radius is about 100 px for 1.
constexpr float kLevelFloor = 0.002f;
constexpr float kPhaseFloor = 0.005f;
constexpr float kPeakDbFloor = -59.9f;  // the readout shows "−∞" from −59.95 down

bool below(float v, float floor) { return std::fabs(v) < floor; }
}  // namespace

bool TelemetryPushGate::atRest(const Snapshot& s) {
  for (float v : {s.vuLeft, s.vuRight, s.vuLeftSmooth, s.vuRightSmooth, s.vuLeftPeak, s.vuRightPeak,
                  s.phaseSignal}) {
    if (!below(v, kLevelFloor)) return false;
  }
  if (!(s.peakDb <= kPeakDbFloor)) return false;
  for (float v : s.spectrum) {
    if (!below(v, kLevelFloor)) return false;
  }
  for (float v : s.phasePoints) {
    if (!below(v, kPhaseFloor)) return false;
  }
  return true;
}

bool TelemetryPushGate::shouldPush(const Snapshot& snapshot) {
  if (!wanted()) return false;
  if (!atRest(snapshot)) {
    const bool fromRest = restShown;
    restShown = false;
    if (upToDate && !fromRest && ++sincePush < every) return false;
  } else {
    if (restShown) return false;
    restShown = true;
  }
  sincePush = 0;
  upToDate = true;
  return true;
}

void TelemetryPushGate::setPageVisible(bool isVisible) {
  // Whatever the page showed when it was hidden may be stale by now.
  if (isVisible && !visible) restShown = upToDate = false;
  visible = isVisible;
}

void TelemetryPushGate::setMetersShown(bool shown) {
  if (shown && !meters) restShown = upToDate = false;
  meters = shown;
}

}  // namespace vornek
