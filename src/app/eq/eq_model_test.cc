// The EQ model: the one table of limits every edit goes through, its JSON, and the page's
// messages and the TVs' commands storing the same value for the same change.

#include "app/eq/eq_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "app/headless_shell.h"
#include "app/vornek_app_delegate.h"

namespace vornek {
namespace {

using nlohmann::json;
using Band = EQDspProcessor::BandConfig;
using Filters = EQDspProcessor::MasterFiltersConfig;
using FilterType = EQDspProcessor::FilterType;

// Clamping alone would turn an infinity into a limit and let a NaN through, so the rows feed in
// both to show that such numbers are refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A preset id in place, so a test sees whether an edit clears it.
EqSettings fromPreset() {
  // Everything but the preset id comes from defaults(), which is why rows may count on eight bands
  // and a volume of 0.72.
  EqSettings s = EqSettings::defaults();
  s.presetId = "bass";
  return s;
}

// Each row applies one edit to fresh settings and compares both the returned part mask and the
// stored values.
TEST(EqModel, EditsAreStoredWithinTheLimits) {
  struct Row {
    const char* name;
    eq::Edit edit;
    unsigned parts;  // 0: refused, the settings untouched
    // Left null for refused rows, where the loop compares the whole settings instead. An accepted
    // row needs one, because calling an empty std::function throws.
    std::function<void(const EqSettings&)> check;
  };
  const Row rows[] = {
      {"tilt above", eq::SetTilt{9}, eq::kTilt | eq::kPresetId,
       [](const EqSettings& s) {
         EXPECT_EQ(s.tiltDb, 6);
         // Clearing the id counts as a write, hence kPresetId beside kTilt in this row's mask.
         EXPECT_FALSE(s.presetId);
       }},
      {"tilt below", eq::SetTilt{-40}, eq::kTilt | eq::kPresetId,
       [](const EqSettings& s) { EXPECT_EQ(s.tiltDb, -6); }},
      {"tilt inside", eq::SetTilt{-2.25}, eq::kTilt | eq::kPresetId,
       [](const EqSettings& s) { EXPECT_EQ(s.tiltDb, -2.25); }},
      {"tilt NaN", eq::SetTilt{kNaN}, 0, nullptr},
      {"tilt infinite", eq::SetTilt{-kInf}, 0, nullptr},
      {"volume above", eq::SetVolume{1.5}, eq::kVolume,
       [](const EqSettings& s) {
         EXPECT_EQ(s.volume, 1);
         EXPECT_EQ(s.presetId, "bass") << "the volume is not part of the curve";
       }},
      {"volume below", eq::SetVolume{-1}, eq::kVolume,
       [](const EqSettings& s) { EXPECT_EQ(s.volume, 0); }},
      {"volume NaN", eq::SetVolume{kNaN}, 0, nullptr},
      {"master filters below", eq::SetMasterFilters{Filters{true, 5, true, 100, 24}},
       eq::kMasterFilters | eq::kPresetId,
       [](const EqSettings& s) { EXPECT_EQ(s.masterFilters, (Filters{true, 20, true, 3000, 24})); }},
      {"master filters above", eq::SetMasterFilters{Filters{false, 1000, false, 30000, 18}},
       eq::kMasterFilters | eq::kPresetId,
       [](const EqSettings& s) {
         // The corners are clamped even though both filters are off. The slope is not clamped to a
         // range: 18 becomes 12, while the 24 in the row before stays.
         EXPECT_EQ(s.masterFilters, (Filters{false, 240, false, 20000, 12}));
       }},
      {"master filter NaN", eq::SetMasterFilters{Filters{true, kNaN, true, 9000, 12}}, 0, nullptr},
      {"master filter infinite", eq::SetMasterFilters{Filters{true, 80, true, kInf, 12}}, 0,
       nullptr},
      {"bands out of range",
       eq::SetBands{{{5, 20, 0, FilterType::peaking}, {30000, -20, 40, FilterType::lowshelf}}},
       eq::kBands | eq::kPresetId,
       [](const EqSettings& s) {
         // SetBands replaces the list, so two bands remain of the eight. The first goes from 5 Hz,
         // 20 dB, Q 0 to 10 Hz, 12 dB, Q 0.1, the second from 30000 Hz, -20 dB, Q 40 to 22000 Hz,
         // -12 dB, Q 18; the types pass unchanged.
         EXPECT_EQ(s.bands, (std::vector<Band>{{10, 12, 0.1, FilterType::peaking},
                                               {22000, -12, 18, FilterType::lowshelf}}));
       }},
      {"no bands", eq::SetBands{{}}, 0, nullptr},
      {"a band not finite", eq::SetBands{{{100, 1, 1}, {kNaN, 1, 1}}}, 0, nullptr},
      {"band gain above", eq::SetBandGain{2, 20}, eq::kBands | eq::kPresetId,
       [](const EqSettings& s) {
         EXPECT_EQ(s.bands[2].gain, 12);
         // The neighbour still equals its default, so the edit reached the indexed band and not
         // the one before it.
         EXPECT_EQ(s.bands[1], EqSettings::defaults().bands[1]);
       }},
      {"band gain index past the end", eq::SetBandGain{8, 1}, 0, nullptr},
      {"band gain NaN", eq::SetBandGain{0, kNaN}, 0, nullptr},
      {"band type", eq::SetBandType{1, FilterType::notch}, eq::kBands | eq::kPresetId,
       [](const EqSettings& s) { EXPECT_EQ(s.bands[1].type, FilterType::notch); }},
      {"band type index past the end", eq::SetBandType{8, FilterType::notch}, 0, nullptr},
      {"gains and tilt", eq::SetGains{{20, -20, 0, 0, 0, 0, 0, 1}, 9, "night"},
       eq::kBands | eq::kTilt | eq::kPresetId,
       [](const EqSettings& s) {
         EXPECT_EQ(s.bands[0].gain, 12);
         EXPECT_EQ(s.bands[1].gain, -12);
         EXPECT_EQ(s.tiltDb, 6);
         // A curve edit that names a preset stores that id instead of clearing the old one. It is
         // accepted because it has eight gains for eight bands; the seven in the next row are
         // refused.
         EXPECT_EQ(s.presetId, "night");
       }},
      {"gains one short", eq::SetGains{{0, 0, 0, 0, 0, 0, 0}, {}, {}}, 0, nullptr},
      {"gains with a NaN tilt", eq::SetGains{{0, 0, 0, 0, 0, 0, 0, 0}, kNaN, {}}, 0, nullptr},
      {"preset out of range",
       eq::UsePreset{{{5, 1, 1}}, -9, Filters{true, 1, true, 1e6, 24}, 3, "user:x"},
       eq::kBands | eq::kTilt | eq::kMasterFilters | eq::kVolume | eq::kPresetId,
       [](const EqSettings& s) {
         // A preset brings its own band list, so one band replaces all eight, with its 5 Hz raised
         // to 10.
         EXPECT_EQ(s.bands, (std::vector<Band>{{10, 1, 1}}));
         EXPECT_EQ(s.tiltDb, -6);
         EXPECT_EQ(s.masterFilters, (Filters{true, 20, true, 20000, 24}));
         // The volume is written, and kVolume reported, because this preset carries one (3,
         // clamped to 1). The next row has none, so its mask lacks kVolume and the default 0.72
         // stays.
         EXPECT_EQ(s.volume, 1);
         EXPECT_EQ(s.presetId, "user:x");
       }},
      {"preset without a volume", eq::UsePreset{{{100, 1, 1}}, 0, Filters{}, {}, {}},
       eq::kBands | eq::kTilt | eq::kMasterFilters | eq::kPresetId,
       [](const EqSettings& s) { EXPECT_EQ(s.volume, 0.72); }},
      {"reset filters", eq::ResetFilters{}, eq::kBands | eq::kMasterFilters | eq::kPresetId,
       [](const EqSettings& s) { EXPECT_FALSE(s.presetId); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EqSettings s = fromPreset();
    // The mask must match exactly: the owner passes on the reported parts, so a missing bit would
    // leave the processor on old values.
    EXPECT_EQ(eq::apply(s, r.edit), r.parts);
    if (r.parts == 0) {
      // Comparing the whole struct also catches a half-applied edit, such as the valid 100 Hz band
      // being stored before the NaN band after it is refused.
      EXPECT_EQ(s, fromPreset());
    } else {
      r.check(s);
    }
  }
}

// The decoders are called directly with no apply() behind them, so the limits seen here are the
// ones they enforce themselves.
TEST(EqModel, DecodedJsonIsWithinTheLimits) {
  struct BandRow {
    const char* text;
    std::optional<Band> expected;
  };
  // A number sent as a string is refused, not converted, and so is a missing q. An unrecognised
  // type does not refuse the band: "Notch" with a capital N gives a peaking band.
  const BandRow bands[] = {
      {R"({"frequency": 5, "gain": 20, "q": 0})", Band{10, 12, 0.1}},
      {R"({"frequency": 1e9, "gain": -1e9, "q": 1e9, "type": "highpass"})",
       Band{22000, -12, 18, FilterType::highpass}},
      {R"({"frequency": "100", "gain": 1, "q": 1})", std::nullopt},
      {R"({"frequency": 100, "gain": "1", "q": 1})", std::nullopt},
      {R"({"frequency": 100, "gain": 1})", std::nullopt},
      {R"({"frequency": 100, "gain": 1, "q": 1, "type": "Notch"})", Band{100, 1, 1}},
  };
  for (const auto& r : bands) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parseBandDictionary(json::parse(r.text)), r.expected);
  }
  // JSON text cannot express infinity, so this object is built in memory. The 1e9 above is large
  // but finite and is therefore clamped.
  EXPECT_FALSE(parseBandDictionary({{"frequency", kInf}, {"gain", 1}, {"q", 1}}));

  struct FilterRow {
    const char* text;
    Filters expected;
  };
  // Unlike a band, a filter object with bad members is not refused: in the last row the strings
  // and the null each fall back to that member's default, giving the same result as an empty
  // object.
  const FilterRow filters[] = {
      {R"({})", Filters{}},
      {R"({"hpfEnabled": true, "hpfFreq": 10, "lpfEnabled": true, "lpfFreq": 90000})",
       Filters{true, 20, true, 20000, 12}},
      {R"({"hpfFreq": 500, "lpfFreq": 50, "slopeDb": 24})", Filters{false, 240, false, 3000, 24}},
      {R"({"hpfFreq": "80", "lpfFreq": null, "slopeDb": "24"})", Filters{}},
  };
  for (const auto& r : filters) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parseMasterFilters(json::parse(r.text)), r.expected);
  }
}

TEST(EqModel, SettingsDocumentRoundTrip) {
  EqSettings s = EqSettings::defaults();
  s.bands[3] = {333.5, -7.25, 4.5, FilterType::highshelf};
  // The values from here on differ from the struct's initial ones, so a member skipped in writing
  // or reading would break the equality. They also lie within the limits, since fromJson would
  // otherwise change them.
  s.tiltDb = 1.5;
  s.masterFilters = {true, 60, true, 12000, 24};
  s.bypassed = true;
  s.mono = true;
  s.volume = 0.4;
  s.presetId = "user:mine";
  s.outputDeviceUID = "alsa_output.usb";
  EXPECT_EQ(EqSettings::fromJson(s.toJson()), s);
  s.presetId.reset();
  // This pass goes through text and has no preset id. Exact comparison works because dump() writes
  // doubles with enough digits to read back the same value.
  EXPECT_EQ(EqSettings::fromJson(json::parse(s.toJson().dump())), s);

  // A file edited by hand is brought into the limits like any other edit.
  json wide = s.toJson();
  wide["tiltDb"] = 40;
  wide["volume"] = 7;
  wide["masterFilters"]["hpfFreq"] = 2;
  wide["masterFilters"]["lpfFreq"] = 1e9;
  wide["bands"][0]["gain"] = 99;
  auto read = EqSettings::fromJson(wide);
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tiltDb, 6);
  EXPECT_EQ(read->volume, 1);
  EXPECT_EQ(read->masterFilters.hpfFreq, 20);
  EXPECT_EQ(read->masterFilters.lpfFreq, 20000);
  EXPECT_EQ(read->bands[0].gain, 12);

  json broken = s.toJson();
  // Set in memory because dump() would write a NaN as null, which is a different case.
  // parseMasterFilters hands a non-finite corner on, and fromJson must then refuse the document.
  broken["masterFilters"]["hpfFreq"] = kNaN;
  EXPECT_FALSE(EqSettings::fromJson(broken));
  // Starts again from the valid document, so the string volume is the only fault in it.
  broken = s.toJson();
  broken["volume"] = "0.5";
  EXPECT_FALSE(EqSettings::fromJson(broken));
}

TEST(EqModel, PageDocumentsCarryTheLimits) {
  const EqSettings s = fromPreset();
  const json state = eq::pageStateJson(s);
  EXPECT_EQ(state["presetId"], "bass");
  EXPECT_EQ(state["bands"].size(), s.bands.size());
  // The expected ranges are written out rather than taken from kLimits, so a change to the table
  // shows up here. The json type compares numbers by value, so 10 equals 10.0.
  EXPECT_EQ(state["limits"]["frequency"], json::array({10, 22000}));
  EXPECT_EQ(state["limits"]["gain"], json::array({-12, 12}));
  EXPECT_EQ(state["limits"]["q"], json::array({0.1, 18}));
  EXPECT_EQ(state["limits"]["hpfFreq"], json::array({20, 240}));
  EXPECT_EQ(state["limits"]["lpfFreq"], json::array({3000, 20000}));
  EXPECT_EQ(state["limits"]["tiltDb"], json::array({-6, 6}));
  EXPECT_EQ(state["limits"]["volume"], json::array({0, 1}));

  // The argument is an optional within an optional: an empty outer one leaves the key out, while
  // an empty inner one means that no preset is chosen and is sent as null.
  EXPECT_FALSE(eq::remoteSyncJson(s, std::nullopt).contains("presetId"));
  EXPECT_EQ(eq::remoteSyncJson(s, std::optional<std::string>())["presetId"], nullptr);
  EXPECT_EQ(eq::remoteSyncJson(s, std::optional<std::string>("bass"))["gains"].size(), 8u);
}

// The same change from the page and from a TV leaves the same EQ stored, played and shown on the
// status icon. Neither path needs the engine: without a TV server nothing is published.
class PageAndTv : public ::testing::Test {
 protected:
  std::shared_ptr<VornekAppDelegate> makeDelegate(HeadlessShell& shell) {
    // The factory returns a null engine, so the delegate runs without audio. It holds on to the
    // fixture's loop and the given shell, so declare the shell before the delegate.
    auto d = VornekAppDelegate::create(
        loop, shell, defaults,
        [](std::shared_ptr<EQDspProcessor>) { return std::shared_ptr<CoreAudioTapEngine>(); },
        {});
    // Loads the preset through the page's own message, giving every delegate the same curve and an
    // id that an edit can clear.
    d->handleScriptMessage({{"type", "applyPreset"}, {"presetId", "bass"}});
    return d;
  }

  // The loop is constructed from the clock, so the clock must be declared first; it is then also
  // destroyed last.
  ManualClock clock;
  PumpableMainLoop loop{clock};
  InMemoryUserDefaults defaults;
};

TEST_F(PageAndTv, SameEditSameStoredValue) {
  // Both start from the "bass" preset: the page's list is that curve with one gain changed.
  json loudBand = json::array();
  for (const auto& band : PresetStore::builtIns()[2].bands) loudBand.push_back(bandJson(band));
  // Guards the fixed index 2: if the built-in list is reordered, the test stops here instead of
  // comparing against another curve.
  ASSERT_EQ(PresetStore::builtIns()[2].id, "bass");
  // The page sends its whole list and the TV just an index and a gain. Both must end with 12 dB in
  // band 2.
  loudBand[2]["gain"] = 20;

  struct Row {
    // The page's message carries its type inside the object, while a TV command passes it apart
    // from the payload. The shapes can differ too, as with mode "mono" against a mono flag.
    json page;
    const char* tvType;
    json tvPayload;
  };
  const Row rows[] = {
      {{{"type", "setTilt"}, {"tiltDb", 9}}, "setTilt", {{"tiltDb", 9}}},
      {{{"type", "setTilt"}, {"tiltDb", -1.5}}, "setTilt", {{"tiltDb", -1.5}}},
      {{{"type", "setVolume"}, {"volume", 1.5}}, "setVolume", {{"volume", 1.5}}},
      {{{"type", "setVolume"}, {"volume", -1}}, "setVolume", {{"volume", -1}}},
      {{{"type", "updateMasterFilters"},
        {"filters",
         {{"hpfEnabled", true}, {"hpfFreq", 5}, {"lpfEnabled", true}, {"lpfFreq", 30000},
          {"slopeDb", 24}}}},
       "updateMasterFilters",
       {{"filters",
         {{"hpfEnabled", true}, {"hpfFreq", 5}, {"lpfEnabled", true}, {"lpfFreq", 30000},
          {"slopeDb", 24}}}}},
      {{{"type", "updateMasterFilters"}, {"filters", {{"hpfFreq", 1000}, {"lpfFreq", 100}}}},
       "updateMasterFilters",
       {{"filters",
         {{"hpfEnabled", false}, {"hpfFreq", 1000}, {"lpfEnabled", false}, {"lpfFreq", 100}}}}},
      {{{"type", "updateBands"}, {"bands", loudBand}}, "setBand", {{"index", 2}, {"gain", 20}}},
      {{{"type", "setBypassed"}, {"bypassed", true}}, "setBypassed", {{"bypassed", true}}},
      {{{"type", "setOutputMode"}, {"mode", "mono"}}, "setOutputMode", {{"mono", true}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.page.dump());
    // One shell per side, so each delegate's status icon can be read separately at the end.
    HeadlessShell pageShell, tvShell;
    auto fromPage = makeDelegate(pageShell);
    auto fromTv = makeDelegate(tvShell);
    ASSERT_EQ(fromPage->eqModel.presetId, "bass");
    fromPage->handleScriptMessage(r.page);
    fromTv->handleRemoteCommand(r.tvType, r.tvPayload);
    // A newly made delegate is the baseline. Without this check, two paths that both ignored the
    // edit would compare equal and pass.
    EXPECT_NE(fromPage->eqModel, makeDelegate(pageShell)->eqModel) << "the edit was applied";
    // The preset choice follows what each side's page shows: a TV's master filters leave it.
    if (r.page["type"] == "updateMasterFilters") {
      EXPECT_EQ(fromTv->eqModel.presetId, "bass");
      // The id is the one expected difference for this edit, so it is evened out by hand to let
      // the whole-struct comparison below cover everything else.
      fromTv->eqModel.presetId = fromPage->eqModel.presetId;
    }
    EXPECT_EQ(fromPage->eqModel, fromTv->eqModel);
    // Equal models do not prove that the edit reached the processors, so their parameters are
    // compared as well.
    const auto played = fromPage->dsp->parameters();
    const auto playedTv = fromTv->dsp->parameters();
    EXPECT_EQ(played.bands, playedTv.bands);
    EXPECT_EQ(played.tiltDb, playedTv.tiltDb);
    EXPECT_EQ(played.masterFilters, playedTv.masterFilters);
    EXPECT_EQ(played.targetVolume, playedTv.targetVolume);
    EXPECT_EQ(played.targetBypassed, playedTv.targetBypassed);
    EXPECT_EQ(pageShell.iconBypassed, tvShell.iconBypassed);
  }
}

}  // namespace
}  // namespace vornek
