// The desktop side of the delegate: the EQ kept between runs, preset files, the preset tied to
// an output device, parametric EQ import and export through the bridge, background mode and the
// autostart entry. Each test has its own temporary config and data folders.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/autostart_entry.h"
#include "app/eq_settings.h"
#include "app/parametric_eq.h"
#include "app/preset_store.h"
#include "app/vornek_app_delegate.h"
#include "testing/app_harness.h"
#include "testing/autoeq_fixture_server.h"
#include "testing/page_pushes.h"
#include "testing/temp_folder.h"

namespace vornek {

// Declared outside the unnamed namespace below; inside it the name would get internal linkage and
// no longer refer to the program-wide constant.
extern const char kVornekSourceWebDir[];

namespace {

using nlohmann::json;
using FilterType = EQDspProcessor::FilterType;
namespace fs = std::filesystem;

const auto readText = testkit::readFile;

// A whole program per test: the delegate runs on the harness's shell, audio devices and loop.
// Tests act as the page by sending its messages and read back the scripts pushed to it. quit() and
// launch() can be repeated within a test; the home folder, the devices and the stored defaults
// outlive the delegate, so a second launch finds what the first one left.
class DesktopSettingsTest : public ::testing::Test, protected testkit::AppHarness {
 protected:
  // The program is already running when a test body begins, so a test that prepares files for a
  // start has to quit() first.
  DesktopSettingsTest() : AppHarness(LoopClock::manual) { launch(); }
  ~DesktopSettingsTest() override { quit(); }

  fs::path settingsPath() const { return home.path / "config/vornek-eq/eq-settings.json"; }
  fs::path presetFolder() const { return home.path / "data/vornek-eq/presets"; }
  fs::path autostartPath() const { return home.path / "config/autostart/vornek-eq.desktop"; }

  void launch() {
    VornekAppDelegate::Options options = baseOptions();
    options.eqSettingsPath = settingsPath();
    options.presetFolder = presetFolder();
    options.autostartPath = autostartPath();
    options.autoEqCacheFolder = home.path / "cache/vornek-eq";
    options.executablePath = "/opt/vornek eq/bin/vornek-eq";
    makeDelegate(std::move(options));
    delegate->applicationDidFinishLaunching();
    settle();
    delegate->handleScriptMessage({{"type", "pageReady"}});
  }
  void quit() {
    // A test may have quit already, and the destructor then calls this a second time.
    if (!delegate) return;
    delegate->applicationWillTerminate();
    delegate.reset();
    // Runs work still queued after the delegate is gone, so that it is not left for the next
    // launch().
    loop.runPending();
  }
  void send(const json& message) {
    delegate->handleScriptMessage(message);
    settle();
  }
  // The argument of the last call of a page function, or null.
  json lastPush(const std::string& function) const {
    return testkit::lastPushTo(shell.scripts, function);
  }
  // This is the latest answer only. A message that brings no answer leaves the previous one in
  // place, so a test of silence has to count the scripts instead.
  json lastResult() const { return lastPush("__vornekNativeSettingsResult"); }
  std::vector<std::string> presetIds() const {
    std::vector<std::string> ids;
    // Held in a variable for the loop: iterating directly over a member of the returned temporary
    // would leave the reference dangling before C++23.
    const json pushed = lastPush("__vornekNativePresets");
    for (const auto& p : pushed["presets"]) ids.push_back(p["id"]);
    return ids;
  }

  testkit::TempFolder home{"desktop"};
};

// --- The EQ between runs ----------------------------------------------------------------------

TEST_F(DesktopSettingsTest, EveryEqFieldSurvivesQuitAndStart) {
  json bands = json::array();
  // Frequency, gain and Q differ in every band (30 to 730 Hz, -3.5 to 3.5 dB, 0.5 to 7.5), so
  // bands that were dropped or swapped on the way would show.
  for (int i = 0; i < 8; ++i) {
    bands.push_back({{"frequency", 30 + 100 * i},
                     {"gain", i - 3.5},
                     {"q", 0.5 + i},
                     {"type", i == 0   ? "lowshelf"
                              : i == 7 ? "highshelf"
                                       : "notch"}});
  }
  send({{"type", "updateBands"}, {"bands", bands}});
  send({{"type", "setTilt"}, {"tiltDb", 2.5}});
  send({{"type", "updateMasterFilters"},
        {"filters",
         {{"hpfEnabled", true},
          {"hpfFreq", 60},
          {"lpfEnabled", true},
          {"lpfFreq", 12000},
          {"slopeDb", 24}}}});
  send({{"type", "setBypassed"}, {"bypassed", true}});
  send({{"type", "setOutputMode"}, {"mode", "mono"}});
  send({{"type", "setVolume"}, {"volume", 0.4}});
  const EqSettings before = delegate->eqSettings();
  quit();
  // The restart has to read the changes from this file; without it the comparison below would only
  // meet the defaults.
  ASSERT_TRUE(fs::exists(settingsPath()));

  launch();
  EXPECT_EQ(delegate->eqSettings(), before);
  // The processor runs the restored EQ and the page is shown it.
  auto p = delegate->dsp->parameters();
  EXPECT_EQ(p.bands[0].type, FilterType::lowshelf);
  EXPECT_DOUBLE_EQ(p.bands[3].frequency, 330);
  EXPECT_DOUBLE_EQ(p.tiltDb, 2.5);
  EXPECT_EQ(p.masterFilters.slopeDb, 24);
  EXPECT_TRUE(p.targetBypassed);
  EXPECT_TRUE(p.targetMono);
  EXPECT_DOUBLE_EQ(p.targetVolume, 0.4);
  json state = lastPush("__vornekNativeEqState");
  EXPECT_EQ(state["bands"].size(), 8u);
  EXPECT_EQ(state["mono"], true);
  EXPECT_EQ(state["volume"], 0.4);
}

TEST_F(DesktopSettingsTest, AChangeIsSavedOnceItHasRested) {
  // Reads the file afresh each time, since the running model already holds the new value. -99
  // stands for no stored settings; no tilt in this test has that value.
  auto written = [&] {
    auto loaded = EqSettingsFile(settingsPath()).load();
    return loaded.settings ? loaded.settings->tiltDb : -99.0;
  };
  send({{"type", "setTilt"}, {"tiltDb", 1.0}});
  // One round of ticks reaches one settings check. The first check only notices the change; the
  // second finds it unchanged and writes it.
  for (int i = 0; i < VornekAppDelegate::kSettingsCheckTicks; ++i) delegate->telemetryTick();
  EXPECT_EQ(written(), -99.0) << "saved while it might still be changing";
  for (int i = 0; i < VornekAppDelegate::kSettingsCheckTicks; ++i) delegate->telemetryTick();
  EXPECT_EQ(written(), 1.0);
  // Still changing at every check: not written until it stops.
  for (double tilt : {2.0, 3.0, 4.0}) {
    send({{"type", "setTilt"}, {"tiltDb", tilt}});
    for (int i = 0; i < VornekAppDelegate::kSettingsCheckTicks; ++i) delegate->telemetryTick();
  }
  EXPECT_EQ(written(), 1.0);
  // One round without a change is enough now, because the last check has already seen 4.0.
  for (int i = 0; i < VornekAppDelegate::kSettingsCheckTicks; ++i) delegate->telemetryTick();
  EXPECT_EQ(written(), 4.0);

  // The window hidden, no TV, no diagnostics: the tick stops, and a change made then (a device's
  // preset, a remote command) is still saved by the check that remains.
  delegate->windowVisibilityChanged(false);
  loop.runFor(std::chrono::milliseconds(100));
  ASSERT_TRUE(delegate->telemetryIdle);
  send({{"type", "setTilt"}, {"tiltDb", -2.0}});
  // No tick is called by hand from here on, so the save has to come from the loop's own timer.
  loop.runFor(std::chrono::milliseconds(1100));
  EXPECT_EQ(written(), -2.0);
  EXPECT_TRUE(delegate->telemetryIdle);
}

TEST_F(DesktopSettingsTest, ADamagedFileIsKeptAsideAndTheDefaultsUsed) {
  // The fixture has already started the program; it has to be down while its file is replaced.
  quit();
  const std::string damaged[] = {
      "{\"version\": 1, \"bands\": [",                                             // cut short
      "[1, 2, 3]",                                                                 // not an object
      "{\"version\": 1, \"bands\": [], \"tiltDb\": 0}",                            // no bands
      "{\"version\": 2, \"bands\": [{\"frequency\": 1, \"gain\": 0, \"q\": 1}]}",  // unknown
  };
  for (const auto& text : damaged) {
    fs::create_directories(settingsPath().parent_path());
    std::ofstream(settingsPath()) << text;
    launch();
    EqSettings restored = delegate->eqSettings();
    // The output device found at the start is recorded here too and says nothing about the file,
    // so it is cleared for the comparison.
    restored.outputDeviceUID.clear();
    EXPECT_EQ(restored, EqSettings::defaults()) << text;
    EXPECT_FALSE(fs::exists(settingsPath())) << text;
    bool keptAside = false;
    for (const auto& entry : fs::directory_iterator(settingsPath().parent_path())) {
      // The end of the name is not fixed, so the copy is found by its prefix and has to hold the
      // damaged text unchanged.
      if (entry.path().filename().string().starts_with("eq-settings.json.damaged-") &&
          readText(entry.path()) == text) {
        keptAside = true;
        fs::remove(entry.path());
      }
    }
    EXPECT_TRUE(keptAside) << text;
    quit();
  }
}

// --- Presets ----------------------------------------------------------------------------------

TEST_F(DesktopSettingsTest, SaveRenameApplyAndDeleteAUserPreset) {
  send({{"type", "setTilt"}, {"tiltDb", 1.5}});
  // The stored name is trimmed but otherwise kept. For the id it is lower-cased, the " (" becomes
  // a single dash and the closing bracket at the end leaves none.
  send({{"type", "savePreset"}, {"name", "  My HD 600 (Harman)  "}});
  ASSERT_EQ(lastResult()["ok"], true) << lastResult();
  EXPECT_EQ(lastResult()["presetId"], "user:my-hd-600-harman");
  const fs::path file = presetFolder() / "my-hd-600-harman.json";
  ASSERT_TRUE(fs::exists(file));
  json document = json::parse(readText(file));
  EXPECT_EQ(document["name"], "My HD 600 (Harman)");
  EXPECT_EQ(document["tiltDb"], 1.5);
  EXPECT_EQ(delegate->eqModel.presetId, "user:my-hd-600-harman");

  // A second preset whose name makes the same file name gets its own file.
  send({{"type", "savePreset"}, {"name", "my hd 600 harman"}});
  EXPECT_EQ(lastResult()["presetId"], "user:my-hd-600-harman-2");
  // Equal to the first name but for case, so it is refused, whereas the name before differed by
  // its brackets and only clashed as a file name.
  send({{"type", "savePreset"}, {"name", "MY HD 600 (HARMAN)"}});
  EXPECT_EQ(lastResult()["ok"], false) << "names are unique regardless of case";

  // Makes the first preset current again, so the rename can be seen to move both the file and the
  // current id.
  send({{"type", "applyPreset"}, {"presetId", "user:my-hd-600-harman"}});
  send({{"type", "renamePreset"}, {"presetId", "user:my-hd-600-harman"}, {"name", "Studio"}});
  ASSERT_EQ(lastResult()["ok"], true) << lastResult();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(presetFolder() / "studio.json"));
  EXPECT_EQ(delegate->eqModel.presetId, "user:studio");

  // Flat has no tilt, so the 1.5 that follows must have been brought by the renamed preset.
  send({{"type", "applyPreset"}, {"presetId", "flat"}});
  EXPECT_EQ(delegate->eqModel.tiltDb, 0);
  send({{"type", "applyPreset"}, {"presetId", "user:studio"}});
  EXPECT_EQ(delegate->eqModel.tiltDb, 1.5);
  EXPECT_EQ(delegate->dsp->parameters().tiltDb, 1.5);
  EXPECT_EQ(lastPush("__vornekNativeEqState")["presetId"], "user:studio");
  // Editing the curve leaves the preset behind.
  send({{"type", "setTilt"}, {"tiltDb", 0.5}});
  EXPECT_FALSE(delegate->eqModel.presetId);

  send({{"type", "deletePreset"}, {"presetId", "user:studio"}});
  EXPECT_EQ(lastResult()["ok"], true);
  EXPECT_FALSE(fs::exists(presetFolder() / "studio.json"));
  auto ids = presetIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "user:studio"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "flat"), 1);
}

TEST_F(DesktopSettingsTest, UnsafeNamesAndIdsNeverReachOutsideTheFolder) {
  // Lies one level above the preset folder: joined to it as text, the id "user:../victim" would
  // name exactly this file.
  const fs::path outside = home.path / "data/vornek-eq/victim.json";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "{}";
  // File names made from names.
  const std::pair<const char*, const char*> stems[] = {
      {"../../etc/passwd", "etc-passwd"},
      {"..", "preset"},
      {"/tmp/x", "tmp-x"},
      {"a\\b", "a-b"},
      {"Été 2024", "t-2024"},
      {"..hidden.json", "hidden-json"},
  };
  // Runs of other characters become one dash, and dashes at the ends go. Accented letters are not
  // kept, so the name with 2024 shrinks to "t-2024". A name with nothing left, such as "..",
  // becomes "preset".
  for (const auto& [name, stem] : stems) EXPECT_EQ(PresetStore::fileStemFor(name), stem) << name;
  // Ids from the page that are not ones we made do nothing, built-ins cannot be removed.
  for (const char* id : {"user:../victim", "user:", "user:a/b", "user:A", "../victim", "flat"}) {
    // "user:A" fails because the ids made from names are lower case; "flat" is a real id but built
    // in.
    send({{"type", "deletePreset"}, {"presetId", id}});
    EXPECT_EQ(lastResult()["ok"], false) << id;
    send({{"type", "renamePreset"}, {"presetId", id}, {"name", "x"}});
    EXPECT_EQ(lastResult()["ok"], false) << id;
  }
  EXPECT_TRUE(fs::exists(outside));
  // Names that cannot be stored.
  const std::string badNames[] = {"", "   ", std::string(81, 'a'), "tab\tinside\n", "\xff\xfe"};
  for (const std::string& name : badNames) {
    // Refused are empty and blank names, 81 characters, control characters and bytes that are not
    // UTF-8.
    send({{"type", "savePreset"}, {"name", name}});
    EXPECT_EQ(lastResult()["ok"], false) << name;
  }
  // Such a name is accepted, since only its file name matters: it is reduced to "victim" and lands
  // inside the folder.
  send({{"type", "savePreset"}, {"name", "../../victim"}});
  EXPECT_EQ(lastResult()["presetId"], "user:victim");
  EXPECT_TRUE(fs::exists(presetFolder() / "victim.json"));
  // The text is compared as well, because a file that was overwritten would still exist.
  EXPECT_EQ(readText(outside), "{}");
}

TEST_F(DesktopSettingsTest, APresetFileDamagedByHandIsLeftOut) {
  fs::create_directories(presetFolder());
  std::ofstream(presetFolder() / "broken.json") << "{\"name\": \"Broken\", \"bands\": [";
  // The same broken text under a name with capitals and a space, which is no stem that
  // fileStemFor() makes.
  std::ofstream(presetFolder() / "Bad Name.json") << readText(presetFolder() / "broken.json");
  send({{"type", "getPresets"}});
  // Equal to the number of built-ins, so neither file was listed and neither spoiled the rest of
  // the list.
  EXPECT_EQ(presetIds().size(), PresetStore::builtIns().size());
  send({{"type", "applyPreset"}, {"presetId", "user:broken"}});
  EXPECT_EQ(lastResult()["ok"], false);
}

// The page shows the built-in presets before the native list arrives and the native side applies
// them: one table in each language, checked here against each other.
TEST(BuiltInPresetsTest, TheNativeTableMatchesThePage) {
  const std::string page = readText(fs::path(kVornekSourceWebDir) / "js/eq-state.js");
  // Rows read "{ id: 'flat', name: 'Flat', gains: [0, ...], tiltDb: 0 }". (No std::regex:
  // GCC 12 warns inside it under the sanitizers.)
  auto field = [](const std::string& row, const std::string& key, char end) {
    // Gives the text between "key: " and the end character. In the sample row, id with ',' yields
    // 'flat' with its quotes still on; a key that is absent yields an empty string.
    size_t at = row.find(key + ": ");
    if (at == std::string::npos) return std::string();
    at += key.size() + 2;
    return row.substr(at, row.find(end, at) - at);
  };
  std::vector<Preset> fromPage;
  for (size_t at = page.find("{ id: '"); at != std::string::npos;
       at = page.find("{ id: '", at + 1)) {
    // The row stops before its closing brace but keeps the space in front of it, which is what
    // ends the tiltDb field below.
    const std::string row = page.substr(at, page.find('}', at) - at);
    Preset p;
    p.id = field(row, "id", ',');
    p.name = field(row, "name", ',');
    // Takes the quotes off. If the field was not found, substr(1) of the empty string throws and
    // the test fails.
    p.id = p.id.substr(1, p.id.size() - 2);
    p.name = p.name.substr(1, p.name.size() - 2);
    p.tiltDb = std::stod(field(row, "tiltDb", ' '));
    const std::string gains = field(row, "gains", ']');
    if (gains.starts_with("[")) {
      json list = json::parse(gains + "]");
      // Frequency and Q stay 0, because the comparison below looks at gains only.
      for (double g : list) p.bands.push_back({0, g, 0, FilterType::peaking});
    } else {  // the signature curve is the default bands' own gains
      for (const auto& b : EQDspProcessor::defaultBands()) p.bands.push_back({0, b.gain, 0});
    }
    fromPage.push_back(p);
  }
  const auto& native = PresetStore::builtIns();
  ASSERT_EQ(fromPage.size(), native.size());
  for (size_t i = 0; i < native.size(); ++i) {
    // Compared by position, so the order of the two tables has to agree too.
    EXPECT_EQ(fromPage[i].id, native[i].id);
    EXPECT_EQ(fromPage[i].name, native[i].name);
    EXPECT_EQ(fromPage[i].tiltDb, native[i].tiltDb) << native[i].id;
    ASSERT_EQ(fromPage[i].bands.size(), 8u);
    for (size_t b = 0; b < 8; ++b) {
      EXPECT_EQ(fromPage[i].bands[b].gain, native[i].bands[b].gain) << native[i].id << " " << b;
    }
  }
}

// --- A preset per output device ----------------------------------------------------------------

TEST_F(DesktopSettingsTest, ConnectingADeviceAppliesItsPreset) {
  // The ties below involve this device: tying a preset to the device in use must leave the EQ
  // alone.
  ASSERT_EQ(delegate->lastOutputDeviceUID, "sim.builtin.speakers");
  send({{"type", "setDevicePreset"}, {"uid", "sim.usb.headphones"}, {"presetId", "bass"}});
  ASSERT_EQ(lastResult()["ok"], true);
  send({{"type", "setDevicePreset"}, {"uid", "sim.builtin.speakers"}, {"presetId", "speech"}});
  send({{"type", "setDevicePreset"}, {"uid", "sim.airplay.tv"}, {"presetId", "user:none"}});
  EXPECT_EQ(lastResult()["ok"], false) << "a preset that does not exist cannot be tied";
  EXPECT_EQ(lastPush("__vornekNativePresets")["devicePresets"],
            json({{"sim.usb.headphones", "bass"}, {"sim.builtin.speakers", "speech"}}));
  EXPECT_EQ(delegate->eqModel.presetId, std::nullopt) << "tying does not apply";

  // Changes the default output, lets the engine finish its work, moves the simulated devices on by
  // two seconds and settles the loop. The last check proves that the switch took place, without
  // which an unchanged EQ would mean little.
  auto switchTo = [&](const char* uid) {
    hal.setDefaultOutput(uid);
    delegate->tapEngine()->waitUntilIdle();
    hal.advance(std::chrono::seconds(2));
    settle();
    EXPECT_EQ(delegate->tapEngine()->status().outputDeviceUID, uid);
  };
  switchTo("sim.usb.headphones");
  EXPECT_EQ(delegate->eqModel.presetId, "bass");
  // The processor has the preset too, not just the model: bass lifts band 1 by 5 dB.
  EXPECT_EQ(delegate->dsp->parameters().bands[1].gain, 5);
  EXPECT_NE(lastResult()["message"].get<std::string>().find("USB Headphones"), std::string::npos);
  switchTo("sim.airplay.tv");  // nothing tied: the EQ stays
  EXPECT_EQ(delegate->eqModel.presetId, "bass");
  switchTo("sim.builtin.speakers");
  EXPECT_EQ(delegate->eqModel.presetId, "speech");

  // Plugged in while the program was not running: applied at the next start.
  quit();
  // The preset in use at the quit was speech, so bass after the start must come from the tie.
  hal.setDefaultOutput("sim.usb.headphones");
  launch();
  EXPECT_EQ(delegate->eqModel.presetId, "bass");

  send({{"type", "setDevicePreset"}, {"uid", "sim.usb.headphones"}, {"presetId", nullptr}});
  EXPECT_EQ(lastPush("__vornekNativePresets")["devicePresets"],
            json({{"sim.builtin.speakers", "speech"}}));
}

// --- Parametric EQ through the bridge ------------------------------------------------------------

TEST_F(DesktopSettingsTest, ImportSetsTheBandsAndTheVolumeOrChangesNothing) {
  const std::string file =
      "Preamp: -6.0 dB\n"
      "Filter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.71\n"
      "Filter 2: ON PK Fc 2900 Hz Gain -3.2 dB Q 2.4\n";
  send({{"type", "importParametricEq"}, {"text", file}});
  ASSERT_EQ(lastResult()["ok"], true) << lastResult();
  // By frequency, the bands the file leaves out flat at their default places between.
  const auto& bands = delegate->eqModel.bands;
  ASSERT_EQ(bands.size(), 8u);
  // Counts the bands with a gain. The two filters are looked up by type and frequency, because the
  // flat bands are sorted in between and the test does not rely on an index.
  int shaped = 0;
  for (size_t i = 0; i < bands.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(bands[i - 1].frequency, bands[i].frequency);
    }
    if (bands[i].type == FilterType::lowshelf) {
      EXPECT_DOUBLE_EQ(bands[i].gain, 5.5);
    }
    if (bands[i].frequency == 2900) {
      EXPECT_DOUBLE_EQ(bands[i].gain, -3.2);
    }
    shaped += bands[i].gain != 0;
  }
  EXPECT_EQ(shaped, 2) << "bands the file leaves out are flat";
  EXPECT_NE(lastResult()["message"].get<std::string>().find("Imported 2 filters; preamp -6.0 dB"),
            std::string::npos)
      << lastResult();
  EXPECT_DOUBLE_EQ(delegate->eqModel.tiltDb, 0);
  // The preamp becomes the volume: 10 to the power of -6/20 is 0.501.
  EXPECT_NEAR(delegate->eqModel.volume, 0.501, 1e-3);
  EXPECT_NEAR(delegate->dsp->parameters().targetVolume, 0.501, 1e-3);
  // A bad file changes nothing and says which line.
  const EqSettings before = delegate->eqSettings();
  send({{"type", "importParametricEq"},
        {"text", file + "Filter 3: ON XY Fc 100 Hz Gain 15 dB Q 1\n"}});
  EXPECT_EQ(lastResult()["ok"], false);
  EXPECT_NE(lastResult()["message"].get<std::string>().find("Line 4"), std::string::npos)
      << lastResult();
  EXPECT_EQ(delegate->eqSettings(), before);

  // From a file, saved as a preset that brings its preamp along.
  fs::path picked = home.path / "ParametricEQ.txt";
  std::ofstream(picked) << file;
  shell.nextChosenFile = picked.string();
  send({{"type", "importParametricEq"}, {"fromFile", true}, {"name", "HD 650"}});
  ASSERT_EQ(lastResult()["ok"], true) << lastResult();
  EXPECT_EQ(shell.fileChoosers.back(), "open:");
  json preset = json::parse(readText(presetFolder() / "hd-650.json"));
  EXPECT_EQ(preset["preampDb"], -6.0);
  EXPECT_EQ(delegate->eqModel.presetId, "user:hd-650");
  // A cancelled chooser says nothing.
  const size_t scripts = shell.scripts.size();
  // The scripts are counted because lastResult() would still show the import that worked.
  send({{"type", "importParametricEq"}, {"fromFile", true}});
  EXPECT_EQ(shell.scripts.size(), scripts);
}

TEST_F(DesktopSettingsTest, ExportWritesTheSameFormatAndReadsBack) {
  // 0.5 is -6.02 dB and is written as -6; read back, that gives 0.501, hence the tolerance at the
  // end of the round trip.
  send({{"type", "setVolume"}, {"volume", 0.5}});
  send({{"type", "exportParametricEq"}});
  json result = lastResult();
  ASSERT_EQ(result["ok"], true);
  const std::string text = result["text"];
  EXPECT_TRUE(text.starts_with("Preamp: -6 dB\nFilter 1: ON PK Fc 25 Hz Gain 1.5 dB Q 1.15\n"))
      << text;
  EXPECT_NE(result["message"].get<std::string>().find("tilt"), std::string::npos)
      << "the default tilt of -0.5 dB is not in the file, and the message says so";

  const EqSettings before = delegate->eqSettings();
  // Moved away from 0.5, so the import has to set the volume itself.
  send({{"type", "setVolume"}, {"volume", 1}});
  send({{"type", "importParametricEq"}, {"text", text}});
  EXPECT_EQ(delegate->eqModel.bands, before.bands);
  EXPECT_NEAR(delegate->eqModel.volume, 0.5, 0.005);

  // The folder "out" has not been made, so the export has to create it.
  fs::path target = home.path / "out/eq.txt";
  shell.nextChosenFile = target.string();
  send({{"type", "exportParametricEq"}, {"toFile", true}});
  EXPECT_EQ(shell.fileChoosers.back(), "save:ParametricEQ.txt");
  EXPECT_EQ(readText(target), lastResult()["text"]);
}

// --- Background mode and autostart --------------------------------------------------------------

TEST_F(DesktopSettingsTest, ClosingTheWindowQuitsOrKeepsRunningWithOneNotice) {
  // Without the background setting a close asks the shell to terminate. The test's shell only
  // notes the event, so the same delegate goes on below.
  delegate->mainWindowCloseRequested();
  EXPECT_EQ(shell.events.back(), "terminate");

  send({{"type", "setAppSettings"}, {"keepRunningInBackground", true}});
  EXPECT_EQ(lastPush("__vornekNativePresets")["keepRunningInBackground"], true);
  delegate->mainWindowCloseRequested();
  EXPECT_EQ(shell.events.back(), "hideMainWindow");
  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_NE(shell.alerts[0].informativeText.find("Quit"), std::string::npos);
  delegate->showWindowAction();
  EXPECT_TRUE(shell.windowVisible);
  delegate->mainWindowCloseRequested();
  EXPECT_EQ(shell.alerts.size(), 1u) << "the notice is shown once";

  // The status icon's Bypass reaches the processor, the page and the icon.
  delegate->toggleBypassAction();
  EXPECT_TRUE(delegate->dsp->parameters().targetBypassed);
  EXPECT_TRUE(shell.iconBypassed);
  EXPECT_EQ(lastPush("__vornekNativeRemoteEqSync")["bypassed"], true);
  // The other way round: a change from the page has to reach the icon.
  send({{"type", "setBypassed"}, {"bypassed", false}});
  EXPECT_FALSE(shell.iconBypassed);
}

TEST_F(DesktopSettingsTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  send({{"type", "setAppSettings"}, {"startAtLogin", true}});
  ASSERT_TRUE(fs::exists(autostartPath()));
  const std::string entry = readText(autostartPath());
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  // Only the path is quoted; within the quotes the option would become part of the program's name.
  EXPECT_NE(entry.find("Exec=\"/opt/vornek eq/bin/vornek-eq\" --background\n"), std::string::npos)
      << entry;
  EXPECT_EQ(lastPush("__vornekNativePresets")["startAtLogin"], true);
  send({{"type", "setAppSettings"}, {"startAtLogin", false}});
  EXPECT_FALSE(fs::exists(autostartPath()));
  EXPECT_EQ(lastPush("__vornekNativePresets")["startAtLogin"], false);
  // Characters the desktop entry rules give a meaning are escaped.
  EXPECT_NE(AutostartEntry::desktopEntry("/a\"b$c%d").find("Exec=\"/a\\\\\"b\\\\$c%%d\""),
            std::string::npos);
}

// --- AutoEQ search -----------------------------------------------------------------------------

TEST_F(DesktopSettingsTest, AutoEqSearchFindsTheHeadphoneAndImportsThePickedResult) {
  // Held by pointer so that it can be shut down in the middle of the test.
  auto server = std::make_unique<autoeq_fixture::FixtureServer>();
  server->serveFolder(autoeq_fixture::fixtureFolder());
  defaults.setString(AutoEqClient::kBaseKey, server->base());
  // Sends and waits for the answer of `op` on the page.
  auto ask = [&](const json& message, const std::string& op) {
    // Counted before sending, so an older answer to the same op is not accepted when nothing new
    // has arrived.
    const size_t before = shell.scripts.size();
    send(message);
    EXPECT_TRUE(
        loop.runUntil([&] { return shell.scripts.size() > before && lastResult()["op"] == op; },
                      std::chrono::seconds(10)));
    return lastResult();
  };

  json found = ask({{"type", "searchAutoEq"}, {"query", "hd 650"}}, "searchAutoEq");
  ASSERT_EQ(found["ok"], true) << found;
  ASSERT_EQ(found["results"].size(), 2u) << found;
  EXPECT_EQ(found["results"][1]["name"], "Sennheiser HD 650");
  EXPECT_EQ(found["results"][1]["source"], "crinacle on GRAS 43AG-7");
  EXPECT_EQ(found["results"][1]["target"], "GRAS 43AG-7 over-ear");

  // The path comes from the search result, as the page would send it. The answer carries the op of
  // the parametric import, not the name of the message.
  json imported = ask({{"type", "importAutoEq"},
                       {"path", found["results"][1]["path"]},
                       {"name", "HD 650 crinacle"}},
                      "importParametricEq");
  ASSERT_EQ(imported["ok"], true) << imported;
  EXPECT_EQ(delegate->eqModel.presetId, "user:hd-650-crinacle");
  EXPECT_NEAR(delegate->eqModel.volume, volumeFromPreampDb(-4.0), 1e-9);
  EXPECT_EQ(delegate->eqModel.bands[0].type, FilterType::lowshelf);

  // The page names its pick by path; one the index does not list is never fetched.
  const size_t requests = server->requested().size();
  json refused = ask({{"type", "importAutoEq"}, {"path", "../../private"}}, "importParametricEq");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["message"].get<std::string>().find("not in the AutoEQ index"),
            std::string::npos)
      << refused;
  EXPECT_EQ(server->requested().size(), requests);

  // Offline after a restart (the server answers nothing useful): the kept copy of the index
  // answers, and says so; the next search does not wait for the network again.
  server->set("/results/README.md", {503, "down"});
  server->set(
      "/results/crinacle/GRAS 43AG-7 over-ear/Sennheiser HD 650/"
      "Sennheiser HD 650 ParametricEQ.txt",
      {503, "down"});
  server->set(
      "/results/oratory1990/over-ear/Sony WH-1000XM4 (ANC on)/"
      "Sony WH-1000XM4 (ANC on) ParametricEQ.txt",
      {503, "down"});
  quit();
  launch();
  auto indexRequests = [&] {
    const auto paths = server->requested();
    return std::count(paths.begin(), paths.end(), "/results/README.md");
  };
  const auto before = indexRequests();
  // Two searches, one request: the first tries the network and fails, the second goes straight to
  // the kept copy.
  found = ask({{"type", "searchAutoEq"}, {"query", "hd"}}, "searchAutoEq");
  found = ask({{"type", "searchAutoEq"}, {"query", "hd 650"}}, "searchAutoEq");
  EXPECT_EQ(indexRequests(), before + 1);
  ASSERT_EQ(found["ok"], true) << found;
  ASSERT_EQ(found["results"].size(), 2u);
  EXPECT_NE(found["message"].get<std::string>().find("Offline"), std::string::npos) << found;
  // Imported before: from the copy. Never imported: a message naming it.
  imported =
      ask({{"type", "importAutoEq"}, {"path", found["results"][1]["path"]}}, "importParametricEq");
  EXPECT_EQ(imported["ok"], true) << imported;
  // This headphone is in the kept index, but its filter file was never fetched, so the search
  // works and the import cannot.
  found = ask({{"type", "searchAutoEq"}, {"query", "sony"}}, "searchAutoEq");
  ASSERT_EQ(found["results"].size(), 1u) << found;
  imported =
      ask({{"type", "importAutoEq"}, {"path", found["results"][0]["path"]}}, "importParametricEq");
  EXPECT_EQ(imported["ok"], false) << imported;
  EXPECT_NE(imported["message"].get<std::string>().find("WH-1000XM4"), std::string::npos)
      << imported;

  // Offline with no copy for this address: a message, no results.
  server.reset();
  quit();
  // Another address: the kept index belongs to the earlier one and must not answer for it.
  defaults.setString(AutoEqClient::kBaseKey, "http://127.0.0.1:1/results");
  launch();
  found = ask({{"type", "searchAutoEq"}, {"query", "sony"}}, "searchAutoEq");
  EXPECT_EQ(found["ok"], false);
  EXPECT_TRUE(found["results"].empty());
  EXPECT_NE(found["message"].get<std::string>().find("no copy"), std::string::npos) << found;

  quit();
  // Not a web address: the search is refused, and the message names the setting that holds it.
  defaults.setString(AutoEqClient::kBaseKey, "file:///etc");
  launch();
  found = ask({{"type", "searchAutoEq"}, {"query", "sony"}}, "searchAutoEq");
  EXPECT_EQ(found["ok"], false);
  EXPECT_NE(found["message"].get<std::string>().find(AutoEqClient::kBaseKey), std::string::npos);
}

}  // namespace
}  // namespace vornek
