// Parametric EQ text in and out: files shaped like the headphone EQs AutoEQ publishes, the
// Equalizer APO variants, and everything that must be refused with the line named.

#include "app/parametric_eq.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vornek {
namespace {

using FilterType = EQDspProcessor::FilterType;

// Shaped like a published AutoEQ "ParametricEQ.txt" (values our own): a shelf at each end and
// peaking filters between, CRLF line ends as the files come from the web.
constexpr const char* kHeadphoneFile =
    "Preamp: -6.2 dB\r\n"
    "Filter 1: ON LSC Fc 105 Hz Gain 5.8 dB Q 0.70\r\n"
    "Filter 2: ON PK Fc 34 Hz Gain -1.4 dB Q 0.95\r\n"
    "Filter 3: ON PK Fc 180 Hz Gain -3.1 dB Q 0.62\r\n"
    "Filter 4: ON PK Fc 1350 Hz Gain 2.4 dB Q 1.90\r\n"
    "Filter 5: ON PK Fc 3050 Hz Gain -4.6 dB Q 3.45\r\n"
    "Filter 6: ON PK Fc 5400 Hz Gain 3.9 dB Q 4.20\r\n"
    "Filter 7: ON PK Fc 8100 Hz Gain -2.2 dB Q 2.80\r\n"
    "Filter 8: ON HSC Fc 10000 Hz Gain -1.7 dB Q 0.70\r\n";

// Eight filters is exactly the strict limit, so this also shows that a full set passes. The CRLF
// endings matter because a carriage return left on the last token would make "0.70" unreadable as
// a number.
TEST(ParametricEqTest, ReadsAPublishedHeadphoneFile) {
  auto r = ParametricEq::parse(kHeadphoneFile);
  // The streamed part is evaluated only when the assertion fails. That is what allows
  // dereferencing r.error here, as it is empty after a successful parse.
  ASSERT_TRUE(r.eq) << describe(*r.error);
  ASSERT_EQ(r.eq->filters.size(), 8u);
  EXPECT_DOUBLE_EQ(*r.eq->preampDb, -6.2);
  const auto& f = r.eq->filters;
  EXPECT_EQ(f[0].type, FilterType::lowshelf);
  EXPECT_DOUBLE_EQ(f[0].frequency, 105);
  EXPECT_DOUBLE_EQ(f[0].gain, 5.8);
  EXPECT_DOUBLE_EQ(f[0].q, 0.70);
  EXPECT_EQ(f[3].type, FilterType::peaking);
  EXPECT_DOUBLE_EQ(f[3].frequency, 1350);
  EXPECT_EQ(f[7].type, FilterType::highshelf);
  // -6.2 dB as the output volume: 10^(-6.2/20).
  EXPECT_NEAR(volumeFromPreampDb(*r.eq->preampDb), 0.4898, 1e-4);
}

// Each row must leave exactly one filter that is ON, because the loop looks only at filters[0].
// Rows may hold further lines as long as those are skipped or are preamps.
TEST(ParametricEqTest, AcceptedVariants) {
  struct Case {
    const char* why;
    const char* text;
    FilterType type;
    double q;
    // Compared as an optional, so nullopt demands that no preamp was set, which is different from
    // a preamp of 0 dB.
    std::optional<double> preamp;
  };
  // The OFF row carries a gain of 20 dB on purpose: it is beyond the strict limit of 12 dB, so the
  // row passes only if switched-off filters are skipped before their values are checked.
  const Case cases[] = {
      {"APO's unnumbered Filter:", "Filter: ON PK Fc 1000 Hz Gain 3 dB Q 1.41", FilterType::peaking,
       1.41, std::nullopt},
      {"LS without Q takes 0.7071", "Filter 1: ON LS Fc 300 Hz Gain 5.0 dB", FilterType::lowshelf,
       0.7071, std::nullopt},
      {"HS with Q", "Filter 1: ON HS Fc 8000 Hz Gain -2 dB Q 0.8", FilterType::highshelf, 0.8,
       std::nullopt},
      {"HP without Q", "Filter 1: ON HP Fc 30 Hz", FilterType::highpass, 0.7071, std::nullopt},
      {"LPQ with Q", "Filter 1: ON LPQ Fc 16000 Hz Q 0.5", FilterType::lowpass, 0.5, std::nullopt},
      {"notch without Q", "Filter 1: ON NO Fc 50 Hz", FilterType::notch, 10, std::nullopt},
      {"comments, blank lines, a BOM, two preamps add up",
       "\xEF\xBB\xBF# my headphones\n\nPreamp: -2 dB\nPreamp: -1.5 dB\n"
       "Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\n",
       FilterType::peaking, 1, -3.5},
      {"OFF and empty slots are skipped",
       "Filter 1: OFF PK Fc 100 Hz Gain 20 dB Q 1\nFilter 2: ON None\n"
       "Filter 3: ON pk fc 200 hz gain 1 db q 2\n",
       FilterType::peaking, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParametricEq::parse(c.text);
    // A failed ASSERT leaves the whole test, so later rows do not run; it guards the accesses
    // below. The EXPECT checks let the loop go on.
    ASSERT_TRUE(r.eq) << c.why << ": " << describe(*r.error);
    ASSERT_EQ(r.eq->filters.size(), 1u) << c.why;
    EXPECT_EQ(r.eq->filters[0].type, c.type) << c.why;
    EXPECT_DOUBLE_EQ(r.eq->filters[0].q, c.q) << c.why;
    // Exact comparison works for the summed row because -2, -1.5 and -3.5 all have exact binary
    // forms.
    EXPECT_EQ(r.eq->preampDb, c.preamp) << c.why;
  }
}

TEST(ParametricEqTest, RefusesWhatItCannotReproduceNamingTheLine) {
  std::string nine = "Preamp: -3 dB\n";
  for (int i = 1; i <= 10; ++i) {
    nine += "Filter " + std::to_string(i) + ": ON PK Fc " + std::to_string(100 * i) +
            " Hz Gain 1 dB Q 1\n";
  }
  struct Case {
    const char* why;
    std::string text;
    int line;
    // A fragment looked for in the output of describe(), so a message can be reworded around it
    // without touching the row.
    const char* says;
  };
  const Case cases[] = {
      {"ten filters for eight bands", nine, 10, "filter 9 of 10"},
      {"band-pass", "Preamp: -1 dB\nFilter 1: ON BP Fc 100 Hz Q 1", 2, "band-pass"},
      {"unknown type", "Filter 1: ON XY Fc 100 Hz Gain 1 dB Q 1", 1, "unknown filter type"},
      {"gain above 12 dB", "Filter 1: ON PK Fc 100 Hz Gain 12.5 dB Q 1", 1, "gain 12.5 dB"},
      {"frequency too high", "Filter 1: ON PK Fc 30000 Hz Gain 1 dB Q 1", 1, "30000 Hz"},
      {"Q too small", "Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 0.05", 1, "Q 0.05"},
      {"positive preamp", "Preamp: 2.5 dB", 1, "2.5 dB is outside"},
      {"preamp far too low", "Preamp: -90 dB", 1, "outside -60 to 0"},
      {"peaking without Q", "Filter 1: ON PK Fc 100 Hz Gain 1 dB", 1, "no Q"},
      {"shelf without gain", "Filter 1: ON LSC Fc 100 Hz Q 0.7", 1, "no Gain"},
      {"no frequency", "Filter 1: ON PK Gain 1 dB Q 1", 1, "no frequency"},
      {"bandwidth in octaves", "Filter 1: ON PK Fc 100 Hz Gain 1 dB BW Oct 1", 1, "BW"},
      {"missing unit", "Filter 1: ON PK Fc 100 Gain 1 dB Q 1", 1, "expected Hz"},
      {"not a number", "Filter 1: ON PK Fc 1k Hz Gain 1 dB Q 1", 1, "not a number"},
      {"NaN", "Filter 1: ON PK Fc nan Hz Gain 1 dB Q 1", 1, "not a number"},
      {"no ON/OFF", "Filter 1: PK Fc 100 Hz Gain 1 dB Q 1", 1, "ON or OFF"},
      {"other APO command", "Preamp: -1 dB\n\nChannel: L", 3, "only Preamp and Filter"},
      {"stray text", "Preamp: -1 dB\nhello", 2, "not a Preamp or Filter line"},
      {"nothing at all", "# only a comment\n", 0, "no Preamp line"},
      {"every filter OFF", "Filter 1: OFF PK Fc 100 Hz Gain 1 dB Q 1\nFilter 2: ON None", 0,
       "no filter that is ON"},
      {"too large", std::string(ParametricEq::kMaxTextBytes + 1, '#'), 0, "larger than"},
  };
  for (const auto& c : cases) {
    auto r = ParametricEq::parse(c.text);
    // Both halves of the result are checked: a refusal must not carry a half-read EQ along with
    // its error.
    ASSERT_FALSE(r.eq) << c.why;
    ASSERT_TRUE(r.error) << c.why;
    EXPECT_EQ(r.error->line, c.line) << c.why << ": " << describe(*r.error);
    EXPECT_NE(describe(*r.error).find(c.says), std::string::npos)
        << c.why << ": " << describe(*r.error);
  }
}

TEST(ParametricEqTest, ExportReadsBackToTheSameValues) {
  auto first = ParametricEq::parse(kHeadphoneFile);
  ASSERT_TRUE(first.eq);
  // Starts from parsed values and replaces three peaking filters, so that the list ends up with
  // all six filter types.
  ParametricEq eq = *first.eq;
  // Every type this equaliser has, with values that print long.
  eq.filters[1] = {20.5, 0, 0.7071, FilterType::highpass};
  // One third has no finite decimal form, so it reads back equal only if enough digits are
  // written. The gains of these three bands must be 0: format() leaves them out and the parser
  // stores 0, so any other value would break the comparison below.
  eq.filters[2] = {15000, 0, 1.0 / 3, FilterType::lowpass};
  eq.filters[3] = {60, 0, 8, FilterType::notch};
  const std::string text = eq.format();
  EXPECT_EQ(text.substr(0, text.find('\n')), "Preamp: -6.2 dB");
  // The source text said "Q 0.70". The values survive a round trip, the spelling does not.
  EXPECT_NE(text.find("Filter 1: ON LSC Fc 105 Hz Gain 5.8 dB Q 0.7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Filter 2: ON HPQ Fc 20.5 Hz Q 0.7071\n"), std::string::npos) << text;
  auto again = ParametricEq::parse(text);
  ASSERT_TRUE(again.eq) << describe(*again.error);
  // Exact equality, with no tolerance, is the point here: shortest-form numbers must give back the
  // very same doubles.
  EXPECT_EQ(again.eq->filters, eq.filters);
  EXPECT_EQ(again.eq->preampDb, eq.preampDb);
}

TEST(ParametricEqTest, PreampAndVolumeMapBothWays) {
  // All values lie within -60 to 0 dB, where preampDbFromVolume does not clamp; outside it the way
  // back would not return the input. The small tolerance covers rounding in the power and the
  // logarithm.
  for (double db : {0.0, -0.5, -6.2, -20.0, -60.0}) {
    EXPECT_NEAR(preampDbFromVolume(volumeFromPreampDb(db)), db, 1e-9) << db;
  }
  EXPECT_DOUBLE_EQ(preampDbFromVolume(0), -60);  // silence is written as the floor
  EXPECT_DOUBLE_EQ(preampDbFromVolume(1.5), 0);  // the processor caps the volume at 1
}

}  // namespace
}  // namespace vornek
