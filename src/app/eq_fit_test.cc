// Parametric and graphic EQ texts shaped like the ones AutoEQ has published over the years
// (values our own), fitted into eight bands. The fit is judged by its error on a dense grid
// against the text's own response, never by exact band values.

#include "app/eq_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/eq/eq_limits.h"

namespace vornek {
namespace {

using FilterType = EQDspProcessor::FilterType;

// Since 2020: Preamp, LSC at 105 Hz as filter 1, HSC at 10 kHz as filter 6, eight PK, not in
// frequency order, one at 0 dB and one sharing 10 kHz with the shelf.
constexpr const char* kCurrentFile =
    "Preamp: -6.4 dB\r\n"
    "Filter 1: ON LSC Fc 105 Hz Gain 6.2 dB Q 0.70\r\n"
    "Filter 2: ON PK Fc 215 Hz Gain -3.4 dB Q 0.62\r\n"
    "Filter 3: ON PK Fc 2650 Hz Gain 4.1 dB Q 1.85\r\n"
    "Filter 4: ON PK Fc 5800 Hz Gain -5.3 dB Q 4.60\r\n"
    "Filter 5: ON PK Fc 10000 Hz Gain -2.6 dB Q 2.10\r\n"
    "Filter 6: ON HSC Fc 10000 Hz Gain -3.8 dB Q 0.70\r\n"
    "Filter 7: ON PK Fc 39 Hz Gain -1.2 dB Q 1.10\r\n"
    "Filter 8: ON PK Fc 1200 Hz Gain 1.6 dB Q 2.90\r\n"
    "Filter 9: ON PK Fc 3900 Hz Gain -2.1 dB Q 5.70\r\n"
    "Filter 10: ON PK Fc 7600 Hz Gain 0.0 dB Q 3.30\r\n";

// About 2020: LS/HS (no C) with a Q.
constexpr const char* kShelfQFile =
    "Preamp: -7.1 dB\n"
    "Filter 1: ON LS Fc 105 Hz Gain 7.1 dB Q 0.70\n"
    "Filter 2: ON PK Fc 148 Hz Gain -2.8 dB Q 0.55\n"
    "Filter 3: ON PK Fc 1750 Hz Gain 2.9 dB Q 1.40\n"
    "Filter 4: ON PK Fc 3300 Hz Gain 3.2 dB Q 3.10\n"
    "Filter 5: ON PK Fc 6100 Hz Gain -4.4 dB Q 5.20\n"
    "Filter 6: ON HS Fc 10000 Hz Gain 2.4 dB Q 0.70\n"
    "Filter 7: ON PK Fc 25 Hz Gain 1.3 dB Q 1.60\n"
    "Filter 8: ON PK Fc 480 Hz Gain 1.1 dB Q 1.20\n"
    "Filter 9: ON PK Fc 8400 Hz Gain -3.0 dB Q 4.10\n"
    "Filter 10: ON PK Fc 11800 Hz Gain 1.9 dB Q 2.40\n";

// 2018-19: no Preamp, ten peaks up to +7 dB, no final newline.
constexpr const char* kOldFile =
    "Filter 1: ON PK Fc 24 Hz Gain 6.8 dB Q 0.71\n"
    "Filter 2: ON PK Fc 3020 Hz Gain 7.0 dB Q 2.20\n"
    "Filter 3: ON PK Fc 160 Hz Gain -3.5 dB Q 0.80\n"
    "Filter 4: ON PK Fc 980 Hz Gain -1.4 dB Q 1.30\n"
    "Filter 5: ON PK Fc 5300 Hz Gain -6.1 dB Q 3.90\n"
    "Filter 6: ON PK Fc 9400 Hz Gain 4.6 dB Q 2.70\n"
    "Filter 7: ON PK Fc 14200 Hz Gain -3.3 dB Q 1.90\n"
    "Filter 8: ON PK Fc 60 Hz Gain 2.2 dB Q 1.50\n"
    "Filter 9: ON PK Fc 2100 Hz Gain -1.8 dB Q 3.00\n"
    "Filter 10: ON PK Fc 7200 Hz Gain 1.5 dB Q 5.10";

// Values past the band ranges, as some results have.
constexpr const char* kOutOfRangeFile =
    "Preamp: -9.8 dB\n"
    "Filter 1: ON LSC Fc 105 Hz Gain 9.6 dB Q 0.70\n"
    "Filter 2: ON PK Fc 17 Hz Gain -25.2 dB Q 0.90\n"
    "Filter 3: ON PK Fc 1400 Hz Gain 2.3 dB Q 0.03\n"
    "Filter 4: ON PK Fc 4700 Hz Gain 3.7 dB Q 3.20\n"
    "Filter 5: ON PK Fc 7100 Hz Gain -4.9 dB Q 4.70\n"
    "Filter 6: ON HSC Fc 10000 Hz Gain -1.2 dB Q 0.70\n"
    "Filter 7: ON PK Fc 22050 Hz Gain 14.9 dB Q 0.80\n"
    "Filter 8: ON PK Fc 330 Hz Gain -2.1 dB Q 0.90\n"
    "Filter 9: ON PK Fc 2900 Hz Gain 1.7 dB Q 2.30\n"
    "Filter 10: ON PK Fc 9200 Hz Gain -2.2 dB Q 3.60\n";

// Eight filters inside the band ranges: taken as they are.
constexpr const char* kExactFile =
    "Preamp: -5.5 dB\n"
    "Filter 1: ON LSC Fc 105 Hz Gain 5.2 dB Q 0.70\n"
    "Filter 2: ON PK Fc 3100 Hz Gain -3.9 dB Q 2.40\n"
    "Filter 3: ON PK Fc 160 Hz Gain -2.2 dB Q 0.70\n"
    "Filter 4: ON HSC Fc 10000 Hz Gain -2.0 dB Q 0.70\n"
    "Filter 5: ON PK Fc 1900 Hz Gain 2.1 dB Q 1.60\n"
    "Filter 6: ON PK Fc 5600 Hz Gain 3.0 dB Q 4.10\n"
    "Filter 7: ON PK Fc 48 Hz Gain -1.0 dB Q 1.00\n"
    "Filter 8: ON PK Fc 8300 Hz Gain -2.5 dB Q 3.00\n";

// A GraphicEQ line of `count` points from 20 Hz to 20 kHz following the response of
// `filters` with a ripple no eight biquads can follow exactly, scaled so the top is -0.3 dB, as
// AutoEQ writes it (no final newline).
std::string graphicText(const char* filters, int count) {
  auto parsed = ParametricEq::parseAny(filters);
  EXPECT_TRUE(parsed.eq);
  std::vector<std::pair<double, double>> pts;
  double top = -1e9;
  for (int i = 0; i < count; ++i) {
    const double hz = std::round(20 * std::pow(1000.0, double(i) / (count - 1)));
    const double db = bandsResponseDb(parsed.eq->filters, hz) + 0.4 * std::sin(std::log2(hz) * 2.1);
    pts.emplace_back(hz, db);
    top = std::max(top, db);
  }
  std::string out = "GraphicEQ: ";
  for (size_t i = 0; i < pts.size(); ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%.0f %.1f", i ? "; " : "", pts[i].first,
                  pts[i].second - top - 0.3);
    out += buf;
  }
  return out;
}

// The text's own curve at `hz`, in dB, leaving out the preamp.
double textResponseDb(const std::string& text, double hz) {
  if (GraphicEq::looksLike(text)) {
    const GraphicEq::Result parsed = GraphicEq::parse(text);
    const auto& p = parsed.eq->points;
    if (hz <= p.front().first) return p.front().second;
    if (hz >= p.back().first) return p.back().second;
    size_t k = 1;
    while (p[k].first < hz) ++k;
    const double t = std::log(hz / p[k - 1].first) / std::log(p[k].first / p[k - 1].first);
    return p[k - 1].second + t * (p[k].second - p[k - 1].second);
  }
  return bandsResponseDb(ParametricEq::parseAny(text).eq->filters, hz);
}

struct Shape {
  double maxDb, rmsDb;
};

// The bands against the text on 2000 points from 20 Hz to 16 kHz, after the best constant
// offset (the volume's part of the match).
Shape shapeError(const EqImport& eq, const std::string& text) {
  constexpr int kPoints = 2000;
  std::vector<double> diff(kPoints);
  double mean = 0;
  for (int i = 0; i < kPoints; ++i) {
    const double hz = 20 * std::pow(800.0, double(i) / (kPoints - 1));
    diff[i] = bandsResponseDb(eq.bands, hz) - textResponseDb(text, hz);
    mean += diff[i] / kPoints;
  }
  Shape s{0, 0};
  for (double d : diff) {
    s.maxDb = std::max(s.maxDb, std::fabs(d - mean));
    s.rmsDb += (d - mean) * (d - mean) / kPoints;
  }
  s.rmsDb = std::sqrt(s.rmsDb);
  return s;
}

TEST(EqFitTest, FitsPublishedShapesIntoEightBands) {
  struct Case {
    const char* why;
    std::string text;
    size_t count;
    double maxDb, rmsDb;  // the bar for this kind of text
    bool preamp;
  };
  const Case cases[] = {
      {"ten filters since 2020", kCurrentFile, 10, 0.98, 0.25, true},
      {"LS/HS with a Q", kShelfQFile, 10, 0.98, 0.25, true},
      {"ten peaks without a preamp", kOldFile, 10, 0.98, 0.25, false},
      {"values past the band ranges", kOutOfRangeFile, 10, 1.2, 0.45, true},
      {"graphic, 127 points", graphicText(kCurrentFile, 127), 127, 1.5, 0.3, false},
      {"graphic, 73 points", graphicText(kOldFile, 73), 73, 1.5, 0.3, false},
  };
  double worst = 0;
  for (const auto& c : cases) {
    auto r = importEqText(c.text);
    ASSERT_TRUE(r.eq) << c.why << ": " << describe(*r.error);
    const EqImport& eq = *r.eq;
    EXPECT_TRUE(eq.fitted) << c.why;
    EXPECT_EQ(eq.sourceCount, c.count) << c.why;
    const Shape s = shapeError(eq, c.text);
    std::printf("%-30s max %.2f dB  rms %.2f dB  (reported %.2f)  %s\n", c.why, s.maxDb, s.rmsDb,
                eq.fitErrorDb, eq.summary().c_str());
    EXPECT_LE(s.maxDb, c.maxDb) << c.why;
    EXPECT_LE(s.rmsDb, c.rmsDb) << c.why;
    worst = std::max(worst, s.maxDb);
    // The reported error is measured the same way, up to the volume's rounding.
    EXPECT_NEAR(eq.fitErrorDb, s.maxDb, 0.3) << c.why;
    for (size_t i = 0; i < eq.bands.size(); ++i) {
      const auto& b = eq.bands[i];
      EXPECT_TRUE(eq::kLimits.frequency.contains(b.frequency)) << c.why;
      EXPECT_TRUE(b.gain >= -12 && b.gain <= 12) << c.why;
      EXPECT_TRUE(b.q >= 0.1 && b.q <= 18) << c.why;
      if (i > 0) {
        EXPECT_LE(eq.bands[i - 1].frequency, b.frequency) << c.why;
      }
    }
    // Headroom: the curve with the volume never goes above 0 dB.
    for (int i = 0; i < 400; ++i) {
      const double hz = 20 * std::pow(1000.0, i / 399.0);
      EXPECT_LE(bandsResponseDb(eq.bands, hz) + eq.volumeDb, 0.01) << c.why << " at " << hz;
    }
    EXPECT_EQ(eq.preampDb.has_value(), c.preamp) << c.why;
    if (!c.preamp && !eq.graphic) {
      EXPECT_TRUE(eq.headroomAdded) << c.why;
    }
    EXPECT_NE(eq.summary().find("as 8 bands (within "), std::string::npos) << eq.summary();
    // The export of the result reads back exactly.
    ParametricEq out;
    out.filters.assign(eq.bands.begin(), eq.bands.end());
    out.preampDb = eq.volumeDb;
    auto again = ParametricEq::parse(out.format());
    ASSERT_TRUE(again.eq) << c.why;
    EXPECT_EQ(again.eq->filters, out.filters) << c.why;
  }
  std::printf("worst shape error over the fixtures: %.2f dB\n", worst);
}

// LS and HS with a Q are AutoEQ's cookbook shelves at the stated frequency (half the gain
// there), not Equalizer APO's corner reading, which would put that half-way point near 129 Hz
// for this shelf. In a fit they stay shelves.
TEST(EqFitTest, ShelvesWithAQAreCookbookShelvesAtTheirFrequency) {
  auto r = importEqText("Preamp: -7.1 dB\nFilter 1: ON LS Fc 105 Hz Gain 7.1 dB Q 0.7\n");
  ASSERT_TRUE(r.eq);
  EXPECT_FALSE(r.eq->fitted);
  EXPECT_NEAR(bandsResponseDb(r.eq->bands, 105), 3.55, 0.05);
  EXPECT_GT(bandsResponseDb(r.eq->bands, 80), 4.0);

  for (const char* text : {kShelfQFile, kCurrentFile}) {
    auto fitted = importEqText(text);
    ASSERT_TRUE(fitted.eq);
    int low = 0, high = 0;
    for (const auto& b : fitted.eq->bands) {
      low += b.type == FilterType::lowshelf;
      high += b.type == FilterType::highshelf;
    }
    EXPECT_EQ(low, 1) << text;
    EXPECT_EQ(high, 1) << text;
  }
}

TEST(EqFitTest, SameTextSameBands) {
  auto a = importEqText(kCurrentFile), b = importEqText(kCurrentFile);
  ASSERT_TRUE(a.eq && b.eq);
  EXPECT_EQ(a.eq->bands, b.eq->bands);
  EXPECT_EQ(a.eq->volumeDb, b.eq->volumeDb);
}

TEST(EqFitTest, EightFiltersInRangeAreTakenAsTheyAre) {
  auto r = importEqText(kExactFile);
  ASSERT_TRUE(r.eq) << describe(*r.error);
  EXPECT_FALSE(r.eq->fitted);
  EXPECT_EQ(r.eq->fitErrorDb, 0);
  EXPECT_DOUBLE_EQ(r.eq->volumeDb, -5.5);
  EXPECT_FALSE(r.eq->headroomAdded);
  const auto& b = r.eq->bands;
  EXPECT_EQ(b[0].frequency, 48);
  EXPECT_EQ(b[1].type, FilterType::lowshelf);
  EXPECT_EQ(b[7].frequency, 10000);
  EXPECT_EQ(b[7].type, FilterType::highshelf);
  EXPECT_DOUBLE_EQ(b[4].gain, -3.9);  // 3100 Hz, fifth by frequency
  EXPECT_EQ(r.eq->summary(), "Imported 8 filters; preamp -5.5 dB set the volume to 53 %");
}

TEST(EqFitTest, HeadroomWhenThereIsNoPreamp) {
  // Three filters in range, +6 dB at the top: the volume comes down 6 dB.
  auto r = importEqText("Filter 1: ON PK Fc 1000 Hz Gain 6 dB Q 1\n");
  ASSERT_TRUE(r.eq);
  EXPECT_FALSE(r.eq->fitted);
  EXPECT_TRUE(r.eq->headroomAdded);
  EXPECT_NEAR(r.eq->volumeDb, -6, 0.05);
  EXPECT_NE(r.eq->summary().find("there is no preamp"), std::string::npos) << r.eq->summary();
  // A cut only: nothing to make room for, and the volume is left to the listener.
  r = importEqText("Filter 1: ON PK Fc 1000 Hz Gain -6 dB Q 1\n");
  ASSERT_TRUE(r.eq);
  EXPECT_FALSE(r.eq->headroomAdded);
  EXPECT_FALSE(r.eq->setsVolume);
}

TEST(EqFitTest, RefusesOnlyWhatIsNotAnEqTextNamingTheLine) {
  struct Case {
    const char* why;
    std::string text;
    int line;
    const char* says;
  };
  const Case cases[] = {
      {"prose", "Hello,\nthis is a letter.", 1, "not a Preamp or Filter line"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 1, "not a Preamp or Filter line"},
      {"graphic point without a gain", "GraphicEQ: 20 -1; 30; 40 -2", 1, "point 2"},
      {"graphic with a second line", "GraphicEQ: 20 -1; 30 -2\nGraphicEQ: 20 -1; 30 -2", 2,
       "second GraphicEQ"},
      {"graphic of one point", "GraphicEQ: 20 -1", 0, "at least two points"},
      {"graphic then a filter", "GraphicEQ: 20 -1; 30 -2\nFilter 1: ON PK Fc 1 Hz Gain 1 dB Q 1", 2,
       "not a Preamp or GraphicEQ line"},
      {"zero frequency", "Filter 1: ON PK Fc 0 Hz Gain 1 dB Q 1", 1, "not positive"},
      {"empty", "", 0, "no Preamp line"},
  };
  for (const auto& c : cases) {
    auto r = importEqText(c.text);
    ASSERT_FALSE(r.eq) << c.why;
    EXPECT_EQ(r.error->line, c.line) << c.why << ": " << describe(*r.error);
    EXPECT_NE(describe(*r.error).find(c.says), std::string::npos)
        << c.why << ": " << describe(*r.error);
  }
}

}  // namespace
}  // namespace vornek
