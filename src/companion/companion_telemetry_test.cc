/*
 * Checks the conversion of telemetry to integers from the single value up to the finished JSON
 * line. The first test covers rounding, clamping and non-finite input in scaledInteger, and the
 * later ones check how the meters, spectrum and phase pairs apply it. The last test parses a whole
 * line back and checks its shape.
 */
#include "companion/companion_telemetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vornek::companion {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(CompanionTelemetryTest, ScaledIntegersRoundHalvesAwayFromZeroAndNeverLeaveTheirRange) {
  struct Case {
    double value, scale, lo, hi;
    int64_t expected;
    const char* why;
  };
  // The last two rows mark a boundary: an infinite product counts as 0, while a finite one far out
  // of range is clamped to the upper limit.
  const Case cases[] = {
      {0.0025, 1000, -1e9, 1e9, 3, "2.5 rounds up"},
      {-0.0025, 1000, -1e9, 1e9, -3, "-2.5 rounds down"},
      {-12.4, 10, -1e9, 1e9, -124, "peakDb"},
      {1.5, 1000, 0, 1000, 1000, "clamped high"},
      {-0.2, 1000, 0, 1000, 0, "clamped low"},
      {std::nan(""), 1000, -1e9, 1e9, 0, "NaN"},
      {INFINITY, 1000, -1e9, 1e9, 0, "infinity"},
      {1e300, 1e300, -1e9, 1e9, 0, "product overflows to infinity"},
      {1e300, 1, -1e9, 1e9, 1000000000, "finite but far out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaledInteger(c.value, c.scale, c.lo, c.hi), c.expected) << c.why;
  }
}

TEST(CompanionTelemetryTest, MetersInWireOrderWithNonFiniteAsZero) {
  EQDspProcessor::TelemetrySnapshot s;
  s.vuLeft = 0.1f;
  s.vuRight = kNan;
  s.vuLeftSmooth = 0.3f;
  s.vuRightSmooth = kInf;
  s.vuLeftPeak = 0.5f;
  s.vuRightPeak = 2.0f;  // meters are not clamped
  s.peakDb = -12.4f;
  s.correlation = -1.0f;
  s.phaseSignal = 0.9f;
  // 0.3f is not exactly 0.3, but rounding after scaling still gives 300. NaN and infinity become
  // 0, and 2.0 stays 2000 because the meters have no display limit.
  EXPECT_EQ(telemetryMeters(s),
            (std::array<int64_t, 9>{100, 0, 300, 0, 500, 2000, -124, -1000, 900}));
}

TEST(CompanionTelemetryTest, SpectrumResampledToSixtyFourBins) {
  auto all = [](int64_t v) {
    std::array<int64_t, 64> a;
    a.fill(v);
    return a;
  };
  EXPECT_EQ(telemetrySpectrum({}), all(0));
  // With one band n - 1 is 0, so all 64 bins read index 0.
  const std::vector<float> single{0.5f};
  EXPECT_EQ(telemetrySpectrum(single), all(500));
  const std::vector<float> loud{1.5f, 1.5f};
  EXPECT_EQ(telemetrySpectrum(loud), all(1000));
  // Bin 0 lies exactly on the first band, yet the NaN neighbour still enters the sum, as NaN times
  // 0 is NaN. The result is 0 by that route too.
  const std::vector<float> negative{-0.5f, kNan};
  EXPECT_EQ(telemetrySpectrum(negative)[0], 0);
  // 160 bands: the ends land on the first and last band exactly.
  std::vector<float> ramp(160);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 159.0f;
  auto bins = telemetrySpectrum(ramp);
  EXPECT_EQ(bins[0], 0);
  EXPECT_EQ(bins[63], 1000);
  // Bin 32 stands at 32/63 of the ramp, about 0.508. The tolerance of 1 leaves room for
  // single-precision rounding.
  EXPECT_NEAR(static_cast<double>(bins[32]), 508, 1);
}

TEST(CompanionTelemetryTest, PhasePairsWholeAndAtMostSixtyFour) {
  struct Case {
    size_t values;
    size_t expected;
  };
  // 1 value is no pair, 3 lose the odd one, and 300 are cut to 64 pairs, which is 128 values.
  for (auto c :
       {Case{0, 0}, Case{1, 0}, Case{3, 2}, Case{128, 128}, Case{129, 128}, Case{300, 128}}) {
    std::vector<float> points(c.values, 0.25f);
    EXPECT_EQ(telemetryPhase(points).size(), c.expected) << c.values;
  }
  const std::vector<float> extremes{2.0f, -2.0f, kNan, 0.0005f};
  EXPECT_EQ(telemetryPhase(extremes), (std::vector<int64_t>{1000, -1000, 0, 1}));
}

TEST(CompanionTelemetryTest, LineIsCompactJsonWithItsLineFeed) {
  EQDspProcessor::TelemetrySnapshot s;
  s.vuLeft = kNan;
  std::string line = telemetryLine(s);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find(' '), std::string::npos);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["type"], "telemetry");
  EXPECT_EQ(j["h"].size(), 9u);
  // The JSON library writes a NaN float as null, so a 0 here shows that the conversion came before
  // serialisation.
  EXPECT_EQ(j["h"][0], 0);
  EXPECT_EQ(j["s"].size(), 64u);
  // Needs a snapshot that offers at least 64 phase pairs even when nothing has set them.
  EXPECT_EQ(j["p"].size(), 128u);
}

}  // namespace
}  // namespace vornek::companion
