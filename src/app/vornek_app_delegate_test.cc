// The delegate as plain C++: page messages against the real processor and the engine on the
// simulated audio system, pushes recorded by the headless shell.

#include "app/vornek_app_delegate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "app/diagnostics.h"
#include "app/page_pushes.h"
#include "testing/app_harness.h"
#include "testing/page_pushes.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace vornek {
namespace {

using nlohmann::json;
using FilterType = EQDspProcessor::FilterType;
namespace fs = std::filesystem;

// Runs the delegate on the harness's manual loop clock: timers advance when a test runs the loop,
// not with real time. Harness members such as shell, hal, loop and defaults are where the tests
// look for effects.
class DelegateTest : public ::testing::Test, protected testkit::AppHarness {
 protected:
  DelegateTest() : AppHarness(LoopClock::manual) {
    VornekAppDelegate::Options options = baseOptions();
    options.downloadHost = "dl.example.org";
    makeDelegate(std::move(options));
  }
  ~DelegateTest() override {
    // A test may already have destroyed the delegate itself, as the one on quitting does.
    if (!delegate) return;
    delegate->tapEngine()->stop();
    // The engine works on its own queue, so stopping it is not enough: its pending work has to
    // finish before the harness underneath, with the simulated audio system, is torn down.
    delegate->tapEngine()->waitUntilIdle();
  }

  void send(const std::string& text) { delegate->handleScriptMessage(json::parse(text)); }
  CoreAudioTapEngine::Status engineStatus() {
    // Requests to the engine take effect on its queue. Without settling first, the status could
    // still show the state before the message.
    settle();
    return delegate->tapEngine()->status();
  }
  std::string summary() const { return delegate->lastMsgSummary; }
  // What the processor itself holds, as opposed to the delegate's eqModel. Tests compare the two
  // to see that an edit arrived in both.
  EQDspProcessor::Parameters processor() const { return delegate->dsp->parameters(); }
};

// --- Envelope ----------------------------------------------------------------------------------

TEST_F(DelegateTest, MalformedEnvelopesChangeNothing) {
  // Each body is a near miss. Several would set the tilt to 2 if the envelope were read loosely: a
  // message wrapped in an array, a type in other case, a type with a trailing space.
  const json bodies[] = {
      json::parse(R"([{"type": "setTilt", "tiltDb": 2}])"),
      json("setTilt"),
      json(3),
      json(nullptr),
      json::parse(R"({"tiltDb": 2})"),
      json::parse(R"({"type": 7, "tiltDb": 2})"),
      json::parse(R"({"type": null, "tiltDb": 2})"),
      json::parse(R"({"type": "settilt", "tiltDb": 2})"),
      json::parse(R"({"type": "SetTilt", "tiltDb": 2})"),
      json::parse(R"({"type": "setTilt ", "tiltDb": 2})"),
      json::parse(R"({"type": "noSuchMessage"})"),
  };
  // The page has to be ready first. Before that, pushes are withheld, and an empty script list
  // would prove nothing.
  delegate->handleScriptMessage({{"type", "pageReady"}});
  shell.scripts.clear();
  for (const auto& body : bodies) delegate->handleScriptMessage(body);
  EXPECT_EQ(summary(), "none");
  // -0.5 is the tilt a fresh delegate starts with.
  EXPECT_EQ(delegate->eqModel.tiltDb, -0.5);
  EXPECT_EQ(processor().tiltDb, -0.5);
  EXPECT_TRUE(shell.scripts.empty());
  EXPECT_TRUE(shell.openedUrls.empty());
}

// --- EQ family ---------------------------------------------------------------------------------

TEST_F(DelegateTest, EqMessagesTable) {
  struct Row {
    const char* message;
    const char* summary;  // nullptr: unchanged
    std::function<void(const VornekAppDelegate&, const EQDspProcessor::Parameters&)> check;
  };
  // The rows run in order on one delegate and build on each other. The tilt sent as the string
  // "3", for example, is expected to leave 1, which the row before it set by sending true.
  const Row rows[] = {
      {R"({"type":"setTilt","tiltDb":9})", "setTilt(9.0)",
       [](auto& d, auto& p) {
         // The summary quotes the 9.0 that was asked for, while the model and the processor both
         // hold the limit of 6.
         EXPECT_EQ(d.eqModel.tiltDb, 6);  // stored as played, never out of range
         EXPECT_EQ(p.tiltDb, 6);
       }},
      {R"({"type":"setTilt","tiltDb":-2.25})", "setTilt(-2.25)",
       [](auto& d, auto& p) {
         EXPECT_EQ(p.tiltDb, -2.25);
         EXPECT_EQ(d.eqModel.tiltDb, -2.25);
       }},
      {R"({"type":"setTilt","tiltDb":true})", "setTilt(1.0)",
       [](auto&, auto& p) { EXPECT_EQ(p.tiltDb, 1); }},
      {R"({"type":"setTilt","tiltDb":"3"})", nullptr,
       [](auto& d, auto&) { EXPECT_EQ(d.eqModel.tiltDb, 1); }},
      {R"({"type":"setVolume","volume":1.5})", "setVolume(1.5)",
       [](auto& d, auto& p) {
         // Volume is held between 0 and 1: 1.5 ends as 1 here, and -1 in the next row ends as 0.
         EXPECT_EQ(d.eqModel.volume, 1);
         EXPECT_EQ(p.targetVolume, 1);
       }},
      {R"({"type":"setVolume","volume":-1})", "setVolume(-1.0)",
       [](auto& d, auto& p) {
         EXPECT_EQ(d.eqModel.volume, 0);
         EXPECT_EQ(p.targetVolume, 0);
       }},
      {R"({"type":"setVolume"})", nullptr, [](auto& d, auto&) { EXPECT_EQ(d.eqModel.volume, 0); }},
      {R"({"type":"setBypassed","bypassed":1})", "setBypassed(true)",
       [](auto& d, auto& p) {
         // A number is accepted as a boolean, here 1 as true. The string "false" in the following
         // row is not, so bypass stays on.
         EXPECT_TRUE(d.eqModel.bypassed);
         EXPECT_TRUE(p.targetBypassed);
       }},
      {R"({"type":"setBypassed","bypassed":"false"})", nullptr,
       [](auto& d, auto&) { EXPECT_TRUE(d.eqModel.bypassed); }},
      {R"({"type":"setBypassed","bypassed":false})", "setBypassed(false)",
       [](auto& d, auto& p) {
         EXPECT_FALSE(d.eqModel.bypassed);
         EXPECT_FALSE(p.targetBypassed);
       }},
      {R"({"type":"setOutputMode","mode":"mono"})", "setOutputMode(mono)",
       [](auto& d, auto& p) {
         EXPECT_TRUE(d.eqModel.mono);
         EXPECT_TRUE(p.targetMono);
       }},
      {R"({"type":"setOutputMode","mode":"MONO"})", "setOutputMode(MONO)",
       [](auto& d, auto& p) {
         // Only the exact word "mono" selects mono. Any other string, "MONO" included, switches to
         // stereo and is still reported as handled; a mode that is not a string is ignored.
         EXPECT_FALSE(d.eqModel.mono);
         EXPECT_FALSE(p.targetMono);
       }},
      {R"({"type":"setOutputMode","mode":1})", nullptr,
       [](auto& d, auto&) { EXPECT_FALSE(d.eqModel.mono); }},
      {R"({"type":"updateMasterFilters","filters":{"hpfEnabled":1,"hpfFreq":80,"lpfEnabled":true,
          "lpfFreq":9000,"slopeDb":24}})",
       "updateMasterFilters",
       [](auto& d, auto& p) {
         EXPECT_EQ(d.eqModel.masterFilters,
                   (EQDspProcessor::MasterFiltersConfig{true, 80, true, 9000, 24}));
         EXPECT_EQ(p.masterFilters, d.eqModel.masterFilters);
       }},
      {R"({"type":"updateMasterFilters","filters":[]})", nullptr,
       [](auto& d, auto&) { EXPECT_EQ(d.eqModel.masterFilters.slopeDb, 24); }},
      {R"({"type":"updateMasterFilters","filters":{"slopeDb":18}})", "updateMasterFilters",
       [](auto& d, auto& p) {
         // The page's message describes the filters completely, so members left out return to
         // their defaults, and a slope of 18 ends as the default one. A TV's command, by contrast,
         // keeps the other members it does not mention.
         EXPECT_EQ(d.eqModel.masterFilters, EQDspProcessor::MasterFiltersConfig{});
         EXPECT_EQ(p.masterFilters, EQDspProcessor::MasterFiltersConfig{});
       }},
      {R"({"type":"setVuBallistics","mode":"fast"})", nullptr, [](auto&, auto&) {}},
  };
  std::string expected = "none";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    send(r.message);
    // A row without a summary expects the previous one to stand, which shows that the message was
    // dropped before anything was recorded.
    if (r.summary) expected = r.summary;
    EXPECT_EQ(summary(), expected);
    r.check(*delegate, processor());
  }
}

TEST_F(DelegateTest, UpdateBandsParsing) {
  const double inf = std::numeric_limits<double>::infinity();
  json msg = json::parse(R"({"type":"updateBands","bands":[
      {"frequency": 5, "gain": 20, "q": 0},
      {"frequency": 30000, "gain": -20, "q": 40, "type": "lowshelf"},
      {"frequency": 200, "gain": 1, "q": 1, "type": "LowShelf"},
      {"frequency": 300, "gain": 1, "q": 1, "type": 3},
      {"frequency": 400, "gain": 1},
      {"frequency": "500", "gain": 1, "q": 1},
      {"frequency": 600, "gain": true, "q": 1, "type": "notch"}
  ]})");
  // Infinity cannot be written in JSON text, so this band is added to the parsed message directly.
  msg["bands"].push_back({{"frequency", inf}, {"gain", 1}, {"q", 1}});
  delegate->handleScriptMessage(msg);
  // Eight bands went in and three are dropped one by one: the one without q, the one whose
  // frequency is a string and the one at infinity. The other five are kept in their order.
  EXPECT_EQ(summary(), "updateBands(5)");
  using B = EQDspProcessor::BandConfig;
  // Values out of range are moved to the nearest limit: 5 Hz to 10, 30000 Hz to 22000, gains of 20
  // and -20 to 12 and -12, q of 0 and 40 to 0.1 and 18. A type that is unknown or not a string
  // becomes peaking, and a gain of true counts as 1.
  const std::vector<B> expected = {
      {10, 12, 0.1, FilterType::peaking}, {22000, -12, 18, FilterType::lowshelf},
      {200, 1, 1, FilterType::peaking},   {300, 1, 1, FilterType::peaking},
      {600, 1, 1, FilterType::notch},
  };
  EXPECT_EQ(delegate->eqModel.bands, expected);
  EXPECT_EQ(processor().bands[4], expected[4]);
}

TEST_F(DelegateTest, UpdateBandsRejections) {
  const auto defaults = delegate->eqModel.bands;
  // Two different rules show here. A band that lacks a member is merely skipped, and the list is
  // refused because no band is left; an element that is no object at all, the 5, refuses the whole
  // list although the band before it is good.
  for (const char* text : {
           R"({"type":"updateBands","bands":[]})",
           R"({"type":"updateBands","bands":[{"frequency":100,"gain":1}]})",
           R"({"type":"updateBands","bands":[{"frequency":100,"gain":1,"q":1}, 5]})",
           R"({"type":"updateBands","bands":{"frequency":100,"gain":1,"q":1}})",
           R"({"type":"updateBands"})",
       }) {
    send(text);
    EXPECT_EQ(summary(), "none") << text;
    EXPECT_EQ(delegate->eqModel.bands, defaults) << text;
  }
  json twelve = {{"type", "updateBands"}, {"bands", json::array()}};
  // More than eight bands are accepted, and the model keeps all twelve. The processor is checked
  // at index 7, whose frequency is 100 + 7.
  for (int i = 0; i < 12; ++i) {
    twelve["bands"].push_back({{"frequency", 100 + i}, {"gain", i % 3}, {"q", 1}});
  }
  delegate->handleScriptMessage(twelve);
  EXPECT_EQ(summary(), "updateBands(12)");
  EXPECT_EQ(delegate->eqModel.bands.size(), 12u);
  EXPECT_EQ(processor().bands[7].frequency, 107);
}

// --- Routing, devices, settings ----------------------------------------------------------------

TEST_F(DelegateTest, RoutingMessages) {
  delegate->tapEngine()->start();
  settle();

  send(R"({"type":"selectInputSource","uid":"sim.builtin.mic"})");
  EXPECT_EQ(summary(), "none") << "no source: nothing, even with a uid";

  // The two microphone members are independent. One left out appears as a dash in the summary and
  // keeps its earlier value, which the gain check further down relies on.
  send(R"({"type":"configureMic","gain":0.5})");
  EXPECT_EQ(summary(), "configureMic(mon=-,gain=0.50)");
  // Read before the next message is sent, so that the monitor is seen going from off to on rather
  // than merely being on.
  bool monitorBefore = engineStatus().micMonitor;
  send(R"({"type":"configureMic","monitor":true})");
  EXPECT_EQ(summary(), "configureMic(mon=true,gain=-)");
  auto status = engineStatus();
  EXPECT_FALSE(monitorBefore);
  EXPECT_TRUE(status.micMonitor);
  EXPECT_NEAR(status.micGain, 0.5, 1e-6) << "gain kept from the previous message";

  // The sync time loses its fraction toward zero, so 85.7 reads 85 and -12.9 reads -12. The two
  // huge values lie beyond a 64-bit integer, whose limit is about 9.2e18, and must still be
  // written out with all their digits.
  const std::pair<const char*, const char*> dual[] = {
      {R"({"type":"setDualOutput","resetAutoSync":true})", "setDualOutput(-,sync=auto)"},
      {R"({"type":"setDualOutput","enabled":true,"syncMs":85.7})", "setDualOutput(true,sync=85)"},
      {R"({"type":"setDualOutput","enabled":0,"syncMs":-12.9})", "setDualOutput(false,sync=-12)"},
      {R"({"type":"setDualOutput","syncMs":1e20})", "setDualOutput(-,sync=100000000000000000000)"},
      {R"({"type":"setDualOutput","syncMs":-3e19})", "setDualOutput(-,sync=-30000000000000000000)"},
      {R"({"type":"setDualOutput"})", "setDualOutput(-,sync=-)"},
  };
  for (const auto& [text, expected] : dual) {
    send(text);
    EXPECT_EQ(summary(), expected) << text;
  }
  send(R"({"type":"setDualOutput","enabled":true})");
  EXPECT_TRUE(engineStatus().dualOutputEnabled) << "applied on the engine queue";

  send(R"({"type":"selectOutputDevice","uid":"sim.usb.headphones"})");
  settle();
  // The restart waits on the simulated audio system's clock, which moves only when a test advances
  // it.
  hal.advance(std::chrono::milliseconds(400));  // the engine restarts on the new output later
  EXPECT_EQ(engineStatus().outputDeviceUID, "sim.usb.headphones");
  // A uid that is not a string leaves the chosen output alone.
  send(R"({"type":"selectOutputDevice","uid":7})");
  EXPECT_EQ(engineStatus().outputDeviceUID, "sim.usb.headphones");

  // With a valid source, an unusable uid does not spoil the message: the microphone is still
  // selected.
  send(R"({"type":"selectInputSource","source":"mic","uid":7})");
  EXPECT_EQ(summary(), "selectInputSource(mic)");
  EXPECT_EQ(engineStatus().inputSource, "mic");
}

TEST_F(DelegateTest, SettingsLinksWindowAndPageErrors) {
  send(R"({"type":"openAirPlayPicker"})");
  send(R"({"type":"openPrivacySettings"})");
  send(R"({"type":"openScreenRecordingSettings"})");
  delegate->openAirPlayMenuAction();
  delegate->openPrivacySettingsAction();
  EXPECT_EQ(shell.openedUrls,
            (std::vector<std::string>{"sound-settings:output", "sound-settings:streams",
                                      "sound-settings:output", "sound-settings:streams"}))
      << "the sound settings stand in for the privacy panes; screen recording needs none";

  shell.openedUrls.clear();
  // Web and mail links go through, with the scheme matched in any case, as HTTP shows. Script and
  // file links, text without a scheme and the empty string are dropped without opening anything.
  for (const char* url : {"https://example.org/a", "mailto:x@example.org", "javascript:alert(1)",
                          "file:///etc/passwd", "HTTP://example.org", "nonsense", ""}) {
    delegate->handleScriptMessage({{"type", "openExternalUrl"}, {"url", url}});
  }
  send(R"({"type":"openExternalUrl","url":5})");
  EXPECT_EQ(shell.openedUrls,
            (std::vector<std::string>{"https://example.org/a", "mailto:x@example.org",
                                      "HTTP://example.org"}));

  send(R"({"type":"toggleFullscreen"})");
  EXPECT_TRUE(shell.fullscreen);
  EXPECT_EQ(summary(), "none") << "none of these write a summary";

  // Fifty times ten characters make 500, well over the 120 that the summary keeps of a page error.
  std::string longText;
  for (int i = 0; i < 50; ++i) longText += "0123456789";
  delegate->handleScriptMessage({{"type", "jsError"}, {"message", longText}});
  EXPECT_EQ(summary(), "jsError:" + longText.substr(0, 120));
  // An error report without a message leaves the earlier summary in place.
  send(R"({"type":"jsError"})");
  EXPECT_EQ(summary(), "jsError:" + longText.substr(0, 120));
  // Text outside ASCII that is short enough to be kept whole has to arrive unchanged.
  delegate->handleScriptMessage({{"type", "jsError"}, {"message", "caf\u00e9 \u00e9t\u00e9"}});
  EXPECT_EQ(summary(), "jsError:caf\u00e9 \u00e9t\u00e9");
}

TEST_F(DelegateTest, MenuItemsDoWhatTheySay) {
  delegate->applicationDidFinishLaunching();
  ASSERT_FALSE(shell.menuItems.empty()) << "the headless shell keeps the menu bar";
  // Looks a command up by its visible label and runs it as the menu would. A failed ASSERT leaves
  // only this lambda, so the test goes on with the next label.
  auto run = [&](const char* label) {
    auto command = shell.menuCommand(label);
    ASSERT_TRUE(command) << label;
    delegate->runMenuCommand(*command);
    settle();
  };
  run("Sound Output Settings\u2026");
  run("Sound Input Settings\u2026");
  EXPECT_EQ(shell.openedUrls,
            (std::vector<std::string>{"sound-settings:output", "sound-settings:streams"}));
  // Launching has already recorded events of its own; they are cleared so that the list below
  // holds only what the menu items cause.
  shell.events.clear();
  run("Full Screen");
  run("About VORNEK EQ");
  run("Close Window");  // not in background mode: closing the window quits
  run("Quit");
  // The headless shell merely records the wish to terminate, which is why the test can continue
  // and both closing and quitting appear.
  EXPECT_EQ(shell.events,
            (std::vector<std::string>{"enterFullscreen", "showAbout", "terminate", "terminate"}));
  // A restart shows in the simulated audio system as a newly created process tap, so the count
  // before it is kept for comparison.
  size_t taps = hal.callCount(SimHal::Op::createProcessTap);
  run("Restart Audio Capture");
  EXPECT_GT(hal.callCount(SimHal::Op::createProcessTap), taps);
  EXPECT_FALSE(shell.menuCommand("Minimize"));
  delegate->applicationWillTerminate();
}

TEST_F(DelegateTest, PrivacySettingsOpenTheInputsWhileTheMicrophoneIsTheSource) {
  // The source decides which settings page opens. With the source a delegate starts with, the same
  // message opens the streams page instead.
  send(R"({"type":"selectInputSource","source":"mic"})");
  send(R"({"type":"openPrivacySettings"})");
  EXPECT_EQ(shell.openedUrls, std::vector<std::string>{"sound-settings:input"});
}

TEST_F(DelegateTest, MissingSoundSettingsSayWhatToInstall) {
  shell.soundSettingsInstalled = false;
  // Before the page has loaded there is no page to tell: an alert says it.
  delegate->openAirPlayMenuAction();
  // No pageReady has been sent in this test so far, so the alert is the only way to reach the
  // user.
  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_EQ(shell.alerts[0].messageText, kSoundSettingsMissingTitle);
  EXPECT_NE(shell.alerts[0].informativeText.find("pavucontrol"), std::string::npos);

  delegate->handleScriptMessage({{"type", "pageReady"}});
  shell.scripts.clear();
  send(R"({"type":"openAirPlayPicker"})");
  send(R"({"type":"openPrivacySettings"})");
  // Each request gives its own notice; two in a row are not merged into one.
  ASSERT_EQ(shell.scripts.size(), 2u);
  auto pushed = testkit::pushArgument(shell.scripts[0], "__vornekNativeNotice");
  ASSERT_TRUE(pushed);
  json notice = *pushed;
  EXPECT_EQ(notice["kind"], "soundSettingsMissing");
  EXPECT_EQ(notice["message"], kSoundSettingsMissingText);
  EXPECT_EQ(shell.alerts.size(), 1u) << "the page, not another alert, says it once loaded";
  EXPECT_TRUE(shell.openedUrls.empty());
}

TEST(SoundSettingsCommands, DesktopsOwnSettingsFirstThenTheMixers) {
  struct Row {
    const char* desktop;
    SoundSettingsPage page;
    std::vector<std::string> first;
    const char* why;
  };
  // The desktop is a list of names separated by colons, and each is compared whole: GNOME is found
  // behind "ubuntu", but neither "GNOME-Flashback" nor "GNOMEX" counts as GNOME. Where no desktop
  // matches, the mixer opens on a tab of its own for each page: 3 for output, 4 for input, 1 for
  // streams.
  const Row rows[] = {
      {"ubuntu:GNOME",
       SoundSettingsPage::output,
       {"gnome-control-center", "sound"},
       "a list of desktops names GNOME second"},
      {"KDE", SoundSettingsPage::input, {"systemsettings", "kcm_pulseaudio"}, "Plasma"},
      {"XFCE", SoundSettingsPage::input, {"pavucontrol", "--tab=4"}, "inputs tab"},
      {"", SoundSettingsPage::streams, {"pavucontrol", "--tab=1"}, "no desktop: the mixer"},
      {"GNOME-Flashback:GNOMEX",
       SoundSettingsPage::output,
       {"pavucontrol", "--tab=3"},
       "only whole names count"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    auto commands = soundSettingsCommands(r.desktop, r.page);
    ASSERT_FALSE(commands.empty());
    // The order of the list is the order of preference, so only the first command is pinned to the
    // desktop.
    EXPECT_EQ(commands.front(), r.first);
    // Whatever the desktop, a desktop-neutral mixer is among the fallbacks.
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                            [](const auto& c) { return c[0] == "pavucontrol"; }));
  }
}

// --- Pushes ------------------------------------------------------------------------------------

std::string tapStatusScriptText() {
  // Fills in a status with known values for the exact comparison below. The quotation marks in the
  // speaker's name are there to be escaped.
  CoreAudioTapEngine::Status s;
  s.running = true;
  s.inputSource = "system";
  s.inputDeviceName = "Mic";
  s.inputDeviceUID = "m1";
  s.micGain = 2.5;
  s.outputDeviceName = "Speakers \"A\"";
  s.outputDeviceUID = "o1";
  s.engineMode = "aggregate";
  s.sampleRate = 48000;
  s.dualOutputName = "Built-in";
  s.dualLocalVolume = 1;
  s.availableOutputs = {{"o1", "Speakers \"A\"", false, true, 48000}};
  s.availableInputs = {{"m1", "Mic", true, 44100}};
  return VornekAppDelegate::tapStatusJson(s).dump();
}

TEST_F(DelegateTest, TapStatusObject) {
  // Comparing the whole text is stable because nlohmann::json keeps object members sorted by name
  // and writes a whole double with its ".0".
  EXPECT_EQ(tapStatusScriptText(),
            R"({"autoLatencyMs":0.0,"availableInputs":[{"isDefault":true,"name":"Mic",)"
            R"("sampleRate":44100.0,"uid":"m1"}],"availableOutputs":[{"isAirPlay":false,)"
            R"("isDefault":true,"name":"Speakers \"A\"","sampleRate":48000.0,"uid":"o1"}],)"
            R"("dualLocalVolume":1.0,"dualOutputActive":false,"dualOutputEnabled":false,)"
            R"("dualOutputName":"Built-in","dualSyncMs":0.0,"engineMode":"aggregate",)"
            R"("inputDeviceName":"Mic","inputDeviceUID":"m1","inputSource":"system",)"
            R"("isAirPlay":false,"micGain":2.5,"micMonitor":false,)"
            R"("outputDeviceName":"Speakers \"A\"","outputDeviceUID":"o1","running":true,)"
            R"("sampleRate":48000.0})");
  CoreAudioTapEngine::Status s;
  // Nineteen members are present even in an empty status. "error" is the twentieth and appears
  // only when there is one, so the page can go by its presence.
  EXPECT_EQ(VornekAppDelegate::tapStatusJson(s).size(), 19u);
  EXPECT_FALSE(VornekAppDelegate::tapStatusJson(s).contains("error"));
  s.error = "Output failed";
  EXPECT_EQ(VornekAppDelegate::tapStatusJson(s).size(), 20u);
  EXPECT_EQ(VornekAppDelegate::tapStatusJson(s)["error"], "Output failed");
}

TEST_F(DelegateTest, NothingIsPushedBeforeThePageIsReady) {
  // Launching, ticking, a fullscreen change, a TV count, an EQ sync and a direct request each take
  // a different way to the page. None may get through, since pageReady is never sent here.
  delegate->applicationDidFinishLaunching();
  settle();  // engine status callbacks arrive
  for (int i = 0; i < 5; ++i) delegate->telemetryTick();
  delegate->windowFullscreenChanged(true);
  delegate->pushCompanionStatus(2);
  delegate->sendRemoteEqSync(std::optional<std::string>());
  send(R"({"type":"getTapStatus"})");
  EXPECT_TRUE(shell.scripts.empty());
  delegate->applicationWillTerminate();
}

TEST_F(DelegateTest, StateGoesOutOnlyOnceThePageSaysItIsReady) {
  shell.fullscreen = true;
  delegate->lastTVClientCount = 0;
  auto pushedFunctions = [&] {
    std::vector<std::string> names;
    // A push reads "window.NAME&&window.NAME(...)". Skipping the seven characters of "window." and
    // stopping at the first "&&" leaves the function's name.
    for (const auto& s : shell.scripts) names.push_back(s.substr(7, s.find("&&") - 7));
    return names;
  };
  // The load finished, but the page's handlers may not exist yet: nothing is sent, and what
  // would have been is covered by the state sent at the handshake (a one-off answer waits).
  delegate->pageLoadStarted();
  delegate->pageLoadFinished();
  delegate->pushTapStatus(delegate->tapEngine()->status());
  delegate->telemetryTick();
  // This is the one-off answer. State can be sent afresh at the handshake, but an answer exists
  // only once and has to be held until then.
  delegate->pushSettingsResult("savePreset", true, "Saved.");
  EXPECT_TRUE(shell.scripts.empty());

  send(R"({"type":"pageReady"})");
  // The order matters as well: the held answer comes after the state it may refer to.
  const std::vector<std::string> fullState = {
      "__vornekNativeEqState",    "__vornekNativePresets",         "__vornekNativeTapStatus",
      "__vornekNativeFullscreen", "__vornekNativeCompanionStatus", "__vornekNativeSettingsResult"};
  EXPECT_EQ(pushedFunctions(), fullState) << "the whole state, then what waited";
  EXPECT_EQ(shell.scripts[3],
            "window.__vornekNativeFullscreen&&window.__vornekNativeFullscreen(true);");

  // A reload (the user's, or after the content process died) starts over: nothing until the
  // new page is ready, then the whole state again, the held answer not twice.
  for (bool crashed : {false, true}) {
    // The first round is a plain reload, the second a crash. They differ in who starts the load:
    // after a crash the delegate has to ask the shell for it, which the load count shows.
    shell.scripts.clear();
    int loads = shell.loads;
    if (crashed) {
      delegate->webContentTerminated();
      EXPECT_EQ(summary(), "webContentTerminated->reload");
      EXPECT_EQ(shell.loads, loads + 1);
    } else {
      delegate->pageLoadStarted();
    }
    EXPECT_FALSE(delegate->webReady);
    delegate->telemetryTick();
    delegate->pushEqState();
    delegate->pageLoadFinished();
    EXPECT_TRUE(shell.scripts.empty());
    send(R"({"type":"pageReady"})");
    // The last name of the full state is the settings answer. It was delivered at the first
    // handshake and must not come again, so it is left out here.
    EXPECT_EQ(pushedFunctions(), std::vector<std::string>(fullState.begin(), fullState.end() - 1));
  }

  // The page reports a push it had no handler for: counted and named, never fatal.
  send(R"({"type":"pushLost","name":"__vornekNativeEqState"})");
  // A report with an unusable name still counts as a lost push and is shown with a question mark.
  send(R"({"type":"pushLost","name":7})");
  EXPECT_EQ(delegate->lostPushes, 2);
  EXPECT_EQ(summary(), "pushLost:?");
}

TEST_F(DelegateTest, HeldAnswersAreFewAndTheStartupScriptReportsMissingHandlers) {
  // Forty has to stay above kMaxHeldPushes. The count below then shows that the queue stops at its
  // limit, so a page that never gets ready cannot make it grow without end.
  for (int i = 0; i < 40; ++i) delegate->pushSettingsResult("savePreset", true, "Saved.");
  send(R"({"type":"pageReady"})");
  auto results = std::count_if(shell.scripts.begin(), shell.scripts.end(), [](const auto& s) {
    return s.starts_with("window.__vornekNativeSettingsResult&&");
  });
  EXPECT_EQ(static_cast<size_t>(results), VornekAppDelegate::kMaxHeldPushes);

  // Every function the native side calls has a stand-in that reports the call until the page
  // defines its own.
  const std::string script = startupScript(BuildInfo::from("1", "2", ""), false);
  // Going through the shared list means that a function added to it is checked here without a
  // change to the test.
  for (std::string_view name : kPageFunctions) {
    EXPECT_NE(script.find("\"" + std::string(name) + "\""), std::string::npos) << name;
  }
  EXPECT_NE(script.find("type: 'pushLost'"), std::string::npos);
}

TEST_F(DelegateTest, PushScripts) {
  delegate->handleScriptMessage({{"type", "pageReady"}});
  shell.scripts.clear();
  delegate->telemetryTick();
  ASSERT_EQ(shell.scripts.size(), 1u);
  auto pushed = testkit::pushArgument(shell.scripts[0], "__vornekNativeTelemetry");
  ASSERT_TRUE(pushed);
  json t = *pushed;
  // The lengths of the three arrays are pinned, so a change to the telemetry's layout on the
  // native side shows up here.
  EXPECT_EQ(t["h"].size(), 9u);
  EXPECT_EQ(t["s"].size(), 160u);
  EXPECT_EQ(t["p"].size(), 128u);

  // The part shared by the three syncs. Members are sorted by name, so a preset id falls between
  // "masterFilters" and "tiltDb", just where this prefix ends.
  const std::string sync =
      "window.__vornekNativeRemoteEqSync&&window.__vornekNativeRemoteEqSync("
      R"({"bandTypes":["peaking","peaking","peaking","peaking","peaking","peaking","peaking",)"
      R"("peaking"],"bypassed":false,"gains":[1.5,3.5,2.0,-1.5,-0.5,2.0,2.5,1.5],)"
      R"("masterFilters":{"hpfEnabled":false,"hpfFreq":40.0,"lpfEnabled":false,)"
      R"("lpfFreq":14000.0,"slopeDb":12},)";
  shell.scripts.clear();
  // The doubled optional has three meanings, one per call: nothing leaves the preset id out, an
  // empty inner value sends null, and a string sends that id. The checks below follow in the same
  // order.
  delegate->sendRemoteEqSync();
  delegate->sendRemoteEqSync(std::optional<std::string>());
  delegate->sendRemoteEqSync(std::optional<std::string>("warm"));
  ASSERT_EQ(shell.scripts.size(), 3u);
  EXPECT_EQ(shell.scripts[0], sync + R"("tiltDb":-0.5});)");
  EXPECT_EQ(shell.scripts[1], sync + R"("presetId":null,"tiltDb":-0.5});)");
  EXPECT_EQ(shell.scripts[2], sync + R"("presetId":"warm","tiltDb":-0.5});)");

  shell.scripts.clear();
  delegate->windowFullscreenChanged(false);
  delegate->pushCompanionStatus(3);
  EXPECT_EQ(shell.scripts,
            (std::vector<std::string>{
                "window.__vornekNativeFullscreen&&window.__vornekNativeFullscreen("
                "false);",
                "window.__vornekNativeCompanionStatus&&window."
                "__vornekNativeCompanionStatus({\"connected\":true,\"count\":3});"}));

  shell.scripts.clear();
  send(R"({"type":"getTapStatus"})");
  ASSERT_EQ(shell.scripts.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the script begins with this text.
  EXPECT_EQ(shell.scripts[0].rfind("window.__vornekNativeTapStatus&&", 0), 0u);
}

// The output the processor meters: a loud tone, or digital silence.
void feedProcessor(EQDspProcessor& dsp, float amplitude) {
  // The output is interleaved, hence room for twice 4096 samples. In the call below, left starts
  // at place 0 and right at place 1, and both advance by 2, while the inputs are separate and
  // advance by 1.
  std::vector<float> left(4096), right(4096), out(2 * 4096);
  for (int block = 0; block < 8; ++block) {
    for (size_t i = 0; i < left.size(); ++i) {
      left[i] = right[i] = amplitude * std::sin(0.07f * static_cast<float>(i));
    }
    dsp.process(left.data(), right.data(), 1, out.data(), out.data() + 1, 2, left.size());
  }
}

TEST_F(DelegateTest, TelemetryReachesThePageOnlyWhileItCanSeeAChange) {
  delegate->applicationDidFinishLaunching();
  ASSERT_TRUE(engineStatus().running);
  delegate->handleScriptMessage({{"type", "pageReady"}});
  // Old scripts are cleared first, so the result is the number of telemetry pushes caused by just
  // these ticks, whatever else was pushed.
  auto telemetryPushes = [&](int ticks) {
    shell.scripts.clear();
    for (int i = 0; i < ticks; ++i) delegate->telemetryTick();
    return std::count_if(shell.scripts.begin(), shell.scripts.end(), [](const std::string& s) {
      return s.rfind("window.__vornekNativeTelemetry&&", 0) == 0;
    });
  };

  feedProcessor(*delegate->dsp, 0.5f);
  // Ticks come faster than the page draws, so only one in kPagePushEvery is sent while there is
  // sound.
  EXPECT_EQ(telemetryPushes(10), 10 / VornekAppDelegate::kPagePushEvery)
      << "sound: the page's drawing rate";

  // Silence (the tap stopped, so the meters fall at their fixed rates whatever the clock says):
  // one rest snapshot, then nothing while the tick runs on.
  auto untilRest = [&] {
    // Ticks in groups just long enough for one push and stops at the first group without any. The
    // bound of 2000 turns meters that never come to rest into a failed check instead of an endless
    // loop.
    int pushed = 0;
    while (pushed < 2000 && telemetryPushes(VornekAppDelegate::kPagePushEvery) > 0) ++pushed;
    return pushed;
  };
  delegate->tapEngine()->stop();
  ASSERT_FALSE(engineStatus().running);
  EXPECT_LT(untilRest(), 2000) << "the meters never came to rest";
  int64_t restTicks = delegate->diagTickCount;
  // 200 ticks without a push show that rest lasts; the tick counter beside it shows that the
  // pushes stopped and not the tick.
  EXPECT_EQ(telemetryPushes(200), 0);
  EXPECT_EQ(delegate->diagTickCount - restTicks, 200) << "the tick itself runs on";

  delegate->tapEngine()->start();
  ASSERT_TRUE(engineStatus().running);
  feedProcessor(*delegate->dsp, 0.5f);
  // A single tick has to be enough: returning sound does not wait for its turn in the drawing
  // rate.
  EXPECT_EQ(telemetryPushes(1), 1) << "sound returns: at once";

  delegate->windowVisibilityChanged(false);
  EXPECT_EQ(telemetryPushes(20), 0) << "hidden";
  // Stopping the engine while the window is hidden leaves the page with meters from before. That
  // is why showing the window must push, even with no sound.
  delegate->tapEngine()->stop();
  ASSERT_FALSE(engineStatus().running);
  delegate->windowVisibilityChanged(true);
  EXPECT_EQ(telemetryPushes(1), 1) << "shown: the page is brought up to date at once";

  // A reloaded page shows no meters yet: it gets the rest snapshot too.
  EXPECT_LT(untilRest(), 2000);
  // A second pageReady stands for a reload. Of the five ticks after it one pushes the meters at
  // rest, and the others stay quiet because nothing changes.
  delegate->handleScriptMessage({{"type", "pageReady"}});
  EXPECT_EQ(telemetryPushes(5), 1);
  delegate->applicationWillTerminate();
}

TEST_F(DelegateTest, TheTickStopsWithoutAConsumerAndResumesForOne) {
  delegate->applicationDidFinishLaunching();
  delegate->handleScriptMessage({{"type", "pageReady"}});
  feedProcessor(*delegate->dsp, 0.5f);
  // Ticks (and with them telemetry snapshots) over `ms` of the loop's clock.
  auto ticksIn = [&](int ms) {
    // Here the tick is driven by its own timer on the loop's manual clock, not called directly, so
    // a stopped timer shows as a count of zero.
    int64_t before = delegate->diagTickCount;
    loop.runFor(std::chrono::milliseconds(ms));
    return delegate->diagTickCount - before;
  };
  // At 60 ticks a second, 500 ms hold about 30; 29 leaves room for one at the edge.
  EXPECT_GE(ticksIn(500), 29) << "the window is shown";

  struct Row {
    const char* consumer;
    std::function<void()> appear;
    std::function<void()> leave;
    // The window and a TV announce themselves, so 20 ms are enough. The diagnostics switch is only
    // a stored setting that an idle check has to notice, hence 520.
    int within;  // ms after the consumer appears by which the tick runs again
  };
  const Row rows[] = {
      {"the window", [&] { delegate->windowVisibilityChanged(true); },
       [&] { delegate->windowVisibilityChanged(false); }, 20},
      {"a TV", [&] { delegate->tvClientCountChanged(1); },
       [&] { delegate->tvClientCountChanged(0); }, 20},
      {"the diagnostics line", [&] { defaults.setBool(diagnostics::kSwitchKey, true); },
       [&] { defaults.setBool(diagnostics::kSwitchKey, false); }, 520},
  };
  delegate->windowVisibilityChanged(false);
  for (const auto& r : rows) {
    // Leaves the running tick time to notice that nobody needs it before the idle state is
    // checked.
    ticksIn(100);
    EXPECT_TRUE(delegate->telemetryIdle) << r.consumer;
    EXPECT_EQ(ticksIn(2000), 0) << "nobody to use them, before " << r.consumer;
    r.appear();
    ticksIn(r.within);
    EXPECT_FALSE(delegate->telemetryIdle) << r.consumer;
    EXPECT_GE(ticksIn(500), 29) << r.consumer;
    // Each consumer leaves again, so the next row starts with none and proves that its own
    // consumer alone wakes the tick.
    r.leave();
  }
  // The window shown on a tab without meters: nothing would be drawn either.
  delegate->handleScriptMessage({{"type", "setMetersShown"}, {"shown", false}});
  delegate->windowVisibilityChanged(true);
  ticksIn(100);
  EXPECT_TRUE(delegate->telemetryIdle) << "another tab";
  EXPECT_EQ(ticksIn(1000), 0) << "another tab";
  // Not a boolean, so the message is dropped and the tick stays idle.
  delegate->handleScriptMessage({{"type", "setMetersShown"}, {"shown", "yes"}});  // ignored
  EXPECT_TRUE(delegate->telemetryIdle);
  delegate->handleScriptMessage({{"type", "setMetersShown"}, {"shown", true}});
  // Checked without running the loop in between: the message itself must wake the tick, not a
  // later idle check.
  EXPECT_FALSE(delegate->telemetryIdle) << "back on the equaliser";
  EXPECT_GE(ticksIn(500), 29) << "back on the equaliser";
  delegate->windowVisibilityChanged(false);
  ticksIn(100);
  EXPECT_EQ(ticksIn(1000), 0);
  delegate->applicationWillTerminate();
  // After termination the idle check must not bring the tick back, even over a stretch longer than
  // the 520 ms in which it would notice a consumer.
  EXPECT_EQ(ticksIn(2000), 0) << "the idle check ends with the program";
}

TEST_F(DelegateTest, NavigationFailures) {
  delegate->navigationFailed("gone");
  EXPECT_EQ(summary(), "navFail:gone");
  // The count taken here separates the two kinds of failure: the first only leaves a summary, the
  // second also schedules a new load.
  int loads = shell.loads;
  delegate->provisionalNavigationFailed("refused");
  EXPECT_EQ(summary(), "provFail:refused");
  loop.runFor(std::chrono::milliseconds(300));
  EXPECT_EQ(shell.loads, loads) << "not before 0.6 s";
  // Together with the 300 ms before, this makes 800 ms, past the 0.6 s after which the load is
  // tried again.
  loop.runFor(std::chrono::milliseconds(500));
  EXPECT_EQ(shell.loads, loads + 1) << "retried";

  delegate->provisionalNavigationFailed("again");
  // The retry is already scheduled at this point, so it has to check when it comes due whether a
  // page has loaded in the meantime.
  delegate->pageLoadFinished();  // a load completed meanwhile
  loop.runFor(std::chrono::milliseconds(800));
  EXPECT_EQ(shell.loads, loads + 1) << "no retry once the page is ready";
}

// --- Lifecycle ---------------------------------------------------------------------------------

TEST_F(DelegateTest, LaunchTickWakeAndShutdown) {
  EXPECT_EQ(enginesMade, 0) << "construction starts nothing";
  delegate->applicationDidFinishLaunching();
  // The order is part of the check: the menu bar is built before the window, and watching for wake
  // comes last.
  EXPECT_EQ(shell.events,
            (std::vector<std::string>{"buildMenuBar", "createMainWindow", "watchForWake"}));
  EXPECT_EQ(enginesMade, 1);
  EXPECT_TRUE(engineStatus().running);

  loop.runFor(std::chrono::milliseconds(300));
  // 300 ms at 60 Hz would give about 18 ticks. Five is enough to show that the timer runs without
  // depending on its exact pace.
  EXPECT_GE(delegate->diagTickCount, 5) << "the 60 Hz timer runs";

  size_t taps = hal.callCount(SimHal::Op::createProcessTap);
  shell.simulateWake();
  // The wake handler may leave work on the loop, so that is run before the engine's queue is given
  // time to finish.
  loop.runPending();
  settle();
  EXPECT_GT(hal.callCount(SimHal::Op::createProcessTap), taps) << "wake restarts the engine";

  delegate->applicationWillTerminate();
  EXPECT_FALSE(engineStatus().running);
  int64_t ticks = delegate->diagTickCount;
  loop.runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(delegate->diagTickCount, ticks) << "timer stopped";
  // Still one engine after launch, wake and shutdown: waking restarts the existing engine and does
  // not make another.
  EXPECT_EQ(enginesMade, 1);
}

TEST_F(DelegateTest, QuitBeforeTheEngineWasUsedCreatesAndStopsIt) {
  // Quitting stops the engine without asking whether there is one yet, so the count goes to 1 even
  // though nothing was started.
  delegate->applicationWillTerminate();
  EXPECT_EQ(enginesMade, 1);
  EXPECT_FALSE(engineStatus().running);
}

// The program destroys the audio system as soon as applicationWillTerminate returns: by then the
// engine must have closed everything, and nothing that happens afterwards (delayed work coming
// due, the engine's destruction) may reach the audio system.
TEST_F(DelegateTest, QuitLeavesTheAudioSystemAloneOnceItReturns) {
  auto totalCalls = [this] {
    size_t n = 0;
    // Adds up the calls of each kind by walking the enum from 0, so removeSystemListener has to
    // remain its last value; an operation added after it would not be counted.
    for (int op = 0; op <= int(SimHal::Op::removeSystemListener); ++op) {
      n += hal.callCount(SimHal::Op(op));
    }
    return n;
  };
  delegate->applicationDidFinishLaunching();
  ASSERT_TRUE(engineStatus().running);
  // A device change leaves a delayed restart pending with the audio system.
  hal.setDefaultOutput("sim.usb.headphones");
  // Waits for the engine to handle the device change, so the delayed restart really is pending
  // when the program quits.
  delegate->tapEngine()->waitUntilIdle();

  delegate->applicationWillTerminate();
  // Checked directly after the return with no settling in between, because the program destroys
  // the audio system at that very moment.
  EXPECT_EQ(hal.liveTapCount(), 0u);
  EXPECT_EQ(hal.liveAggregateCount(), 0u);
  EXPECT_EQ(hal.liveIOProcCount(), 0u);
  EXPECT_EQ(hal.listenerCount(), 0u);

  const size_t calls = totalCalls();
  // Moves the audio system's clock past the delayed restart, which would now reach for the devices
  // if quitting had not cancelled it.
  hal.advance(std::chrono::seconds(2));
  // Watches the engine without owning it. If it has expired after the reset, the delegate held the
  // last reference and no leftover callback keeps the engine alive.
  std::weak_ptr<CoreAudioTapEngine> engine = delegate->tapEngine();
  delegate.reset();
  EXPECT_TRUE(engine.expired());
  loop.runPending();
  EXPECT_EQ(totalCalls(), calls) << "the audio system was used after the engine shut down";
}

// --- Update check ------------------------------------------------------------------------------

TEST_F(DelegateTest, UpdateCheckFailureShowsWarning) {
  send(R"({"type":"checkForUpdates"})");
  // The answer arrives through the loop some time later. The loop runs until the alert appears,
  // for at most 15 seconds, and the ASSERT protects the access to the first alert below.
  ASSERT_TRUE(loop.runUntil([&] { return !shell.alerts.empty(); }, std::chrono::seconds(15)));
  EXPECT_EQ(shell.alerts[0].messageText, "Couldn't Check for Updates");
  shell.answerAlert(0);
  // Answering the warning with its first button only closes it; no download page is opened.
  EXPECT_TRUE(shell.openedUrls.empty());
  EXPECT_EQ(summary(), "none");
}

// --- Diagnostics -------------------------------------------------------------------------------

class DiagnosticsTickTest : public DelegateTest {
 protected:
  // Calls the tick directly instead of running the timer, so the tests control the exact tick
  // number on which the diagnostics line depends.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) delegate->telemetryTick();
  }
  fs::path file() const { return runtime / "vornek-eq-diag.txt"; }
  testkit::TempFolder runtime{"diagtick"};
  // Declared after the folder because it needs the folder's path. The base class has built the
  // delegate by then, so the variable takes effect only because the delegate looks it up later,
  // when writing.
  testkit::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.path.string()};
};

TEST_F(DiagnosticsTickTest, WrittenEverySixtiethTickOnlyWhenSwitchedOn) {
  // Ticks count from the start whether the switch is on or off: these 120 and the next 60 make
  // 180, so 59 more reach 239 and the one after them reaches 240, a multiple of 60.
  ticks(120);
  EXPECT_FALSE(fs::exists(file())) << "switch absent means off";
  defaults.setBool("vornek.diagnostics", false);
  ticks(60);
  EXPECT_FALSE(fs::exists(file()));

  defaults.setBool("vornek.diagnostics", true);
  // Gives the line a known last message to be checked for below.
  send(R"({"type":"setBypassed","bypassed":true})");
  ticks(59);
  EXPECT_FALSE(fs::exists(file())) << "tick 239 is not a multiple of 60";
  ticks(1);
  ASSERT_TRUE(fs::exists(file()));
  std::ifstream in(file());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string line = ss.str();
  // The first newline is also the last character, which means that there is exactly one line and
  // that it is complete.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  EXPECT_EQ(line[0], '[');
  // The engine is never started in this test, so the line has to say that it is not running; the
  // time before it is given in UTC.
  EXPECT_NE(line.find(" +0000] running=false mode="), std::string::npos) << line;
  EXPECT_NE(line.find(" lastMsg=setBypassed(true) "), std::string::npos) << line;
  EXPECT_NE(line.find(" err="), std::string::npos) << line;
}

}  // namespace
}  // namespace vornek
