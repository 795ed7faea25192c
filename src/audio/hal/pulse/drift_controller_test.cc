// The duplex route's fill controller on sequences of fill readings (frames, 48 kHz, one every
// 500 ms) shaped like those of routes on the test server: the resting fill lands anywhere from
// about 5 to 17 ms at a start and then jitters by a fragment (5 ms) or so.

#include "audio/hal/pulse/drift_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vornek {
namespace {

constexpr uint32_t kRate = 48000;
constexpr double kTarget = 480;  // 10 ms

using Step = DriftController::Step;

struct Case {
  std::string why;
  std::vector<double> fills;
  std::vector<Step> steps;  // what each reading asks for
};

class DriftSequences : public ::testing::TestWithParam<Case> {};

TEST_P(DriftSequences, AskForTheExpectedCorrections) {
  const Case& c = GetParam();
  DriftController controller(kRate, kTarget);
  ASSERT_EQ(c.fills.size(), c.steps.size());
  for (size_t i = 0; i < c.fills.size(); ++i) {
    EXPECT_EQ(controller.update(c.fills[i]), c.steps[i]) << c.why << ", reading " << i;
  }
}

const Step kHold{kRate, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, DriftSequences,
    ::testing::Values(
        Case{"a fill resting high (16 ms) is skipped down to the target once",
             {900, 780, 770, 790, 480, 500, 470},
             {kHold, kHold, kHold, Step{kRate, 300, 0}, kHold, kHold, kHold}},
        Case{"a fill resting low (5 ms) gets silence queued up to the target once",
             {100, 250, 240, 240, 470, 490},
             {kHold, kHold, kHold, Step{kRate, 0, 240}, kHold, kHold}},
        Case{"a fill resting within a millisecond of the target is left alone",
             {300, 500, 470, 500, 450, 520},
             {kHold, kHold, kHold, kHold, kHold, kHold}},
        Case{"a backlog (an output that took nothing for a while) is skipped at any time",
             {480, 480, 480, 480, 1500, 480, 480, 480, 480},
             {kHold, kHold, kHold, kHold, Step{kRate, 1020, 0}, kHold, kHold, kHold, kHold}},

        Case{"readings that make no sense change nothing",
             {NAN, -5, INFINITY, 480},
             {kHold, kHold, kHold, kHold}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(DriftController, HoldsTheFillAgainstASlowOutputClockWithoutJumping) {
  DriftController controller(kRate, kTarget);
  for (double fill : {480.0, 480.0, 480.0, 480.0}) controller.update(fill);
  ASSERT_TRUE(controller.locked());
  // The output consumes 100 ppm slower than the tap delivers (4.8 frames a second more in than
  // out), less what a raised playback rate takes away: 200 s of readings.
  double fill = kTarget, highestFill = 0;
  uint32_t rate = kRate, highestRate = kRate;
  for (int i = 0; i < 400; ++i) {
    fill += 0.5 * (4.8 - (double(rate) - kRate));
    Step s = controller.update(fill);
    EXPECT_EQ(s.dropFrames + s.padFrames, 0u) << "nothing skipped while tracking, reading " << i;
    rate = s.rate;
    highestRate = std::max(highestRate, rate);
    if (i > 100) highestFill = std::max(highestFill, fill);
  }
  EXPECT_GT(highestRate, kRate) << "the rate rises to take the surplus";
  EXPECT_LE(highestRate, kRate + 48) << "by 0.1 % at most";
  EXPECT_LT(highestFill, kTarget + 300) << "the fill stays near the dead band's edge (240)";
}

TEST(DriftController, StartingOverMeasuresAndCorrectsAgain) {
  DriftController controller(kRate, kTarget);
  for (double fill : {480.0, 480.0, 480.0, 480.0}) controller.update(fill);
  controller.restart();
  EXPECT_FALSE(controller.locked());
  std::vector<Step> steps;
  for (double fill : {0.0, 200.0, 200.0, 200.0}) steps.push_back(controller.update(fill));
  EXPECT_EQ(steps.back(), (Step{kRate, 0, 280})) << "refilled, then brought up to the target";
}

TEST(DriftController, UnderrunsOnceRunningRaiseTheTargetUpToItsCeiling) {
  DriftController controller(kRate, kTarget);
  EXPECT_EQ(controller.underrun(), kHold) << "while starting, the one-step correction decides";
  EXPECT_EQ(controller.targetFrames(), kTarget);
  for (double fill : {480.0, 480.0, 480.0, 480.0}) controller.update(fill);
  ASSERT_TRUE(controller.locked());
  EXPECT_EQ(controller.underrun(), (Step{kRate, 0, 120})) << "2.5 ms more, queued as silence";
  EXPECT_EQ(controller.targetFrames(), kTarget + 120);
  EXPECT_EQ(controller.update(600), kHold) << "the padded fill is on the new target";
  for (int i = 0; i < 20; ++i) controller.underrun();
  EXPECT_EQ(controller.targetFrames(), 960) << "20 ms at most";
  EXPECT_EQ(controller.underrun(), kHold);
}

}  // namespace
}  // namespace vornek
