#include "app/telemetry_push_gate.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace vornek {
namespace {

using Snapshot = TelemetryPushGate::Snapshot;

Snapshot silence() { return Snapshot{}; }  // every level zero, peak at −60 dB

Snapshot sound() {
  Snapshot s;
  s.vuLeft = s.vuRight = s.vuLeftSmooth = s.vuRightSmooth = 0.6f;
  s.peakDb = -8;
  s.spectrum.fill(0.4f);
  return s;
}

// Which of the ticks push, for a sequence of snapshots.
std::vector<bool> pushes(TelemetryPushGate& gate, const std::vector<Snapshot>& ticks) {
  std::vector<bool> out;
  for (const auto& s : ticks) out.push_back(gate.shouldPush(s));
  return out;
}

TEST(TelemetryPushGate, AtRestOnlyWhenNothingWouldShowOnThePage) {
  struct Case {
    const char* why;
    void (*change)(Snapshot&);
    bool atRest;
  };
  const Case cases[] = {
      {"all zero", [](Snapshot&) {}, true},
      {"below a pixel everywhere",
       [](Snapshot& s) {
         s.vuLeftSmooth = 0.001f;
         s.spectrum[10] = 0.0015f;
         s.phasePoints[3] = -0.004f;
         s.peakDb = -59.95f;
       },
       true},
      {"correlation alone means nothing", [](Snapshot& s) { s.correlation = 0.7f; }, true},
      {"a level", [](Snapshot& s) { s.vuRight = 0.01f; }, false},
      {"a falling peak hold", [](Snapshot& s) { s.vuLeftPeak = 0.05f; }, false},
      {"a peak to read out", [](Snapshot& s) { s.peakDb = -59.0f; }, false},
      {"one spectrum band", [](Snapshot& s) { s.spectrum[159] = 0.01f; }, false},
      {"a phase point", [](Snapshot& s) { s.phasePoints[127] = -0.02f; }, false},
      {"phase signal", [](Snapshot& s) { s.phaseSignal = 0.1f; }, false},
      {"not a number", [](Snapshot& s) { s.spectrum[0] = std::numeric_limits<float>::quiet_NaN(); },
       false},
      {"peak not a number", [](Snapshot& s) { s.peakDb = std::numeric_limits<float>::quiet_NaN(); },
       false},
  };
  for (const auto& c : cases) {
    Snapshot s = silence();
    c.change(s);
    EXPECT_EQ(TelemetryPushGate::atRest(s), c.atRest) << c.why;
  }
}

TEST(TelemetryPushGate, SilencePushesOneRestSnapshotThenNothingUntilSoundReturns) {
  TelemetryPushGate gate;
  EXPECT_EQ(pushes(gate, {sound(), sound(), silence(), silence(), silence(), sound(), silence(),
                          silence()}),
            (std::vector<bool>{true, true, true, false, false, true, true, false}));
  // A fresh page shows nothing: it gets the rest snapshot once more.
  gate.pageReloaded();
  EXPECT_EQ(pushes(gate, {silence(), silence()}), (std::vector<bool>{true, false}));
}

// The window hidden, or the page on a tab without meters: either way nothing is drawn.
TEST(TelemetryPushGate, HiddenMetersGetNothingAndAreBroughtUpToDateWhenShown) {
  const std::pair<const char*, void (TelemetryPushGate::*)(bool)> kWays[] = {
      {"window", &TelemetryPushGate::setPageVisible}, {"tab", &TelemetryPushGate::setMetersShown}};
  for (auto [way, show] : kWays) {
    SCOPED_TRACE(way);
    TelemetryPushGate gate;
    EXPECT_EQ(pushes(gate, {silence(), silence()}), (std::vector<bool>{true, false}));
    (gate.*show)(false);
    EXPECT_FALSE(gate.wanted());
    EXPECT_EQ(pushes(gate, {sound(), sound(), silence()}),
              (std::vector<bool>{false, false, false}));
    (gate.*show)(true);
    // The page may still show the sound it had when hidden (here it does not, but the gate
    // cannot know): the first snapshot goes out even at rest.
    EXPECT_EQ(pushes(gate, {silence(), silence(), sound()}),
              (std::vector<bool>{true, false, true}));
    // Hiding twice or showing twice changes nothing.
    (gate.*show)(true);
    EXPECT_EQ(pushes(gate, {sound()}), (std::vector<bool>{true}));
    (gate.*show)(false);
    (gate.*show)(false);
    EXPECT_EQ(pushes(gate, {sound()}), (std::vector<bool>{false}));
  }
  // A fresh page opens on the equaliser's tab.
  TelemetryPushGate gate;
  gate.setMetersShown(false);
  gate.pageReloaded();
  EXPECT_TRUE(gate.wanted());
}

// The page draws each of its areas 30 times a second at most: of a 60 Hz tick, every other
// snapshot is enough while sound plays, but nothing that brings the page up to date waits.
TEST(TelemetryPushGate, SoundGoesOutEveryOtherTickButCatchingUpNeverWaits) {
  TelemetryPushGate gate(2);
  EXPECT_EQ(pushes(gate, {sound(), sound(), sound(), sound(), sound(), silence(), silence()}),
            (std::vector<bool>{true, false, true, false, true, true, false}));
  // Sound returning after rest goes out at once.
  EXPECT_EQ(pushes(gate, {sound(), sound(), sound()}), (std::vector<bool>{true, false, true}));
  // Shown again, or a fresh page: the first snapshot goes out, then every other one.
  gate.setPageVisible(false);
  EXPECT_EQ(pushes(gate, {sound(), sound()}), (std::vector<bool>{false, false}));
  gate.setPageVisible(true);
  EXPECT_EQ(pushes(gate, {sound(), sound(), sound()}), (std::vector<bool>{true, false, true}));
  gate.pageReloaded();
  EXPECT_EQ(pushes(gate, {sound(), sound()}), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vornek
