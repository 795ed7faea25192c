// The delegate with a real TV companion server on loopback: pairing through the headless
// shell's alert, the TV command router, the state document, counts and the local mute.

#include <gtest/gtest.h>

#include "app/vornek_app_delegate.h"
#include "companion/hex.h"
#include "companion/tv_companion_server.h"
#include "platform/credential_store.h"
#include "testing/app_harness.h"
#include "testing/companion_test_client.h"

namespace vornek {
namespace {

using namespace std::chrono_literals;
using companion::TestTvClient;
using nlohmann::json;

// Runs the delegate against a companion server that listens on a real port, while the shell and
// the server's clock belong to the test. The fixture keeps its own reference to the server,
// because tests read ports and counts from it and one test uses it after the delegate is gone.
// Network events arrive with a delay, so tests wait for a condition rather than check at once.
class AppTvTest : public ::testing::Test, protected testkit::AppHarness {
 protected:
  AppTvTest() : AppHarness(LoopClock::manual) {
    TVCompanionServer::Options serverOptions;
    // Members are already constructed when the constructor body runs, so the address of tvClock is
    // valid here. The clock must outlive the server's use of it, which is why the destructor body
    // releases the server before members are destroyed.
    serverOptions.clock = &tvClock;
    serverOptions.hostName = "Test Host";
    VornekAppDelegate::Options options = baseOptions();
    options.tvCompanion = makeTvServer(credentials, serverOptions);
    // Taken before options is moved away in the next line, after which options.tvCompanion can't
    // be relied on.
    server = options.tvCompanion;
    makeDelegate(std::move(options));
  }
  ~AppTvTest() override {
    // A test may have reset the delegate itself, hence the check. Termination runs while the
    // delegate still exists; the server's release comes last and outside the condition, so it
    // happens in either case.
    if (delegate) {
      delegate->applicationWillTerminate();
      delegate.reset();
    }
    TVCompanionServer::release(server);
  }

  void launch() {
    delegate->applicationDidFinishLaunching();
    // Stands in for the page, whose ready message is delivered by hand.
    delegate->handleScriptMessage({{"type", "pageReady"}});
    // The control port reads 0 until the listener is up, and tests connect to it straight after
    // launch(). A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(until([&] { return server->controlPort() != 0; }));
  }
  // Makes a pairing without the alert by registering it in the harness's defaults and in the
  // credential store the server was given. The returned token is what the client needs for its
  // hello.
  std::vector<uint8_t> pairOffline(const std::string& clientId) {
    // The deleter does nothing because the harness owns the defaults object; an ordinary
    // shared_ptr would delete it when the store goes out of scope.
    CompanionPairingStore store(std::shared_ptr<UserDefaults>(&defaults, [](UserDefaults*) {}),
                                credentials);
    return store.registerPairing(clientId, "TV")->token;
  }
  // Scripts sent to the page function `name` since the last call.
  std::vector<std::string> pageCalls(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& s : shell.scripts) {
      // A backward search from position 0 can match only at the start, so this is a prefix test.
      // The prefix is the guard that begins each page push, for example "window.f&&".
      if (s.rfind("window." + name + "&&", 0) == 0) out.push_back(s);
    }
    // Scripts for other functions are thrown away too. Asking for one name and then at once for
    // another gives nothing for the second.
    shell.scripts.clear();
    return out;
  }

  ManualCompanionClock tvClock;
  std::shared_ptr<CredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<TVCompanionServer> server;
};

// Follows one TV through request, alert, approval, state and count, and then through being
// forgotten. Each step depends on the one before, so the waits can't be reordered.
TEST_F(AppTvTest, ApprovingTheAlertPairsTheTvWhichGetsTheStateAndIsCounted) {
  launch();
  auto tv = TestTvClient::connect(server->controlPort());
  // The server speaks first. Its opening message has to be taken off the connection, or the later
  // read would return it in place of the pairing reply.
  ASSERT_TRUE(tv.readMessage());
  tv.sendMessage(
      {{"type", "pairRequest"}, {"clientId", "tv-1"}, {"code", "0427"}, {"name", "Living Room"}});
  ASSERT_TRUE(until([&] { return shell.pendingAlerts.size() == 1; }));
  const Alert& alert = shell.alerts.back();
  EXPECT_EQ(alert.style, Alert::Style::warning);
  EXPECT_EQ(alert.messageText, "Allow \u201cLiving Room\u201d to connect?");
  EXPECT_EQ(alert.informativeText,
            "Allow only if your TV shows this code.\n\nA paired TV can play this computer's "
            "audio, control VORNEK EQ and show video you share.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Allow", "Deny"}));
  // -1 is not the index of a button, so neither Allow nor Deny is the default.
  EXPECT_EQ(alert.defaultButton, -1);
  ASSERT_TRUE(alert.accessory);
  EXPECT_EQ(alert.accessory->text, "0427");
  // The spaces let a screen reader say the digits one at a time. The leading zero has to survive
  // in both forms, so the code must be handled as text, not as a number.
  EXPECT_EQ(alert.accessory->accessibleName, "Pairing code 0 4 2 7");

  // Drops the scripts sent since launch, so the single call expected below belongs to the join.
  pageCalls("__vornekNativeCompanionStatus");
  // Button 0 is Allow, by its place in the buttons list checked above.
  shell.answerAlert(0);
  auto paired = tv.readMessage();
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["type"], "paired");
  // The launch published a state; the join publishes again with the artwork forced.
  auto state = tv.readMessageOfType("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["build"], 50);
  // Waits for the delegate's own count, because looking at the page calls straight after the state
  // message could be too early.
  ASSERT_TRUE(until([&] { return delegate->lastTVClientCount == 1; }));
  auto calls = pageCalls("__vornekNativeCompanionStatus");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(R"({"connected":true,"count":1})"), std::string::npos);

  // The token works, and "Forget Paired TVs" drops the TV.
  delegate->forgetPairedTVsAction();
  // Forgetting also ends the open connection; the TV isn't left connected until its next attempt
  // to pair.
  EXPECT_TRUE(tv.waitClosed());
  ASSERT_TRUE(until([&] { return delegate->lastTVClientCount == 0; }));
}

TEST_F(AppTvTest, DenyingOrDismissingRefuses) {
  launch();
  // Button 1 is Deny and -1 is an alert dismissed without a choice. Both must send the TV the same
  // refusal, so a dismissal can't pass for consent.
  for (int button : {1, -1}) {
    SCOPED_TRACE(button);
    // The server was given tvClock as its clock, so these 20 seconds pass without a real wait.
    tvClock.advance(20);  // past the cooldown of the previous round
    auto tv = TestTvClient::connect(server->controlPort());
    ASSERT_TRUE(tv.readMessage());
    tv.sendMessage({{"type", "pairRequest"}, {"clientId", "tv-1"}, {"code", "1234"}});
    ASSERT_TRUE(until([&] { return shell.pendingAlerts.size() == 1; }));
    shell.answerAlert(button);
    // If no message came, the empty object yields an empty type, so the check fails with a
    // readable result instead of dereferencing nothing.
    EXPECT_EQ(tv.readMessage().value_or(json::object()).value("type", ""), "pairDenied");
  }
}

TEST_F(AppTvTest, RequestAfterTheDelegateIsGoneIsRefusedWithoutAnAlert) {
  launch();
  auto tv = TestTvClient::connect(server->controlPort());
  ASSERT_TRUE(tv.readMessage());
  delegate->applicationWillTerminate();
  // The old listener is gone before the new one is asked for, so the port read below is the new
  // listener's.
  ASSERT_TRUE(loop.runUntil([&] { return server->controlPort() == 0; }));
  server->start();  // the server outlives the shell here; the delegate does not
  // From here on nobody can show an alert or answer one. The server still accepts connections, so
  // it has to refuse the request by itself and must not call into the destroyed delegate.
  delegate.reset();
  ASSERT_TRUE(loop.runUntil([&] { return server->controlPort() != 0; }));
  auto late = TestTvClient::connect(server->controlPort());
  ASSERT_TRUE(late.readMessage());
  late.sendMessage({{"type", "pairRequest"}, {"clientId", "tv-1"}, {"code", "1234"}});
  // The predicate is never true, so the loop runs for the full 200 ms. That gives the request time
  // to be handled, and an unwanted alert time to appear before the last line checks that there is
  // none.
  loop.runUntil([] { return false; }, 200ms);
  EXPECT_EQ(late.readMessage().value_or(json::object()).value("type", ""), "pairDenied");
  EXPECT_TRUE(shell.alerts.empty());
}

// --- Router ----------------------------------------------------------------------------------

TEST_F(AppTvTest, RouterTable) {
  launch();
  struct Case {
    // Band indexes are truncated toward zero: -0.5 becomes 0, while 8 is one past the last band
    // and is refused. 1e300 has to be refused before any conversion, since converting a double
    // beyond int's range is undefined. Numbers sent as strings are refused, and one such gain
    // rejects the whole preset.
    const char* command;
    // The summary isn't always the stored value. setBand reports the requested gain 20.0 while the
    // model holds 12, but setTilt and setVolume report the limited values -6.0 and 1.0.
    const char* summary;  // nullptr: the command must change nothing
    // Null here doesn't mean that the command was refused: volume and mono change the model
    // without an EQ sync.
    const char* eqSync;   // expected fragment of the page's EQ sync, nullptr: no sync
    std::function<bool(const VornekAppDelegate&)> check;
  };
  // For rows with no model value to look at; their summary and sync are still checked.
  auto any = [](const VornekAppDelegate&) { return true; };
  // Rows run in order on one delegate and build on each other. The resetFilters row, for instance,
  // finds gain 0 in band 0 because the flat preset put it there, and resets the notch type that an
  // earlier row gave band 1. Moving or removing a row can therefore break a later one.
  const std::vector<Case> cases = {
      {R"({"type":"setBand","index":8,"gain":3})", nullptr, nullptr, any},
      {R"({"type":"setBand","index":-0.5,"gain":3})", "tv:setBand(0,3.0)", R"("tiltDb")",
       [](const auto& d) { return d.eqModel.bands[0].gain == 3; }},
      {R"({"type":"setBand","index":1e300,"gain":3})", nullptr, nullptr, any},
      {R"({"type":"setBand","index":2,"gain":20})", "tv:setBand(2,20.0)", R"("presetId":null)",
       [](const auto& d) { return d.eqModel.bands[2].gain == 12; }},
      {R"({"type":"setBand","index":"2","gain":1})", nullptr, nullptr, any},
      {R"({"type":"setBandType","index":1,"filterType":"bandpass"})", nullptr, nullptr, any},
      {R"({"type":"setBandType","index":1,"filterType":"notch"})", "tv:setBandType(1,notch)",
       R"("bandTypes")",
       [](const auto& d) { return d.eqModel.bands[1].type == EQDspProcessor::FilterType::notch; }},
      {R"({"type":"applyPreset","gains":[1,2,3,4,5,6,7]})", nullptr, nullptr, any},
      {R"({"type":"applyPreset","gains":[1,2,3,4,5,6,7,"8"]})", nullptr, nullptr, any},
      {R"({"type":"applyPreset","gains":[1,2,3,4,5,6,7,99]})", "tv:applyPreset(custom)",
       R"("presetId":null)", [](const auto& d) { return d.eqModel.bands[7].gain == 12; }},
      {R"({"type":"applyPreset","gains":[0,0,0,0,0,0,0,0],"tiltDb":-9,"presetId":"flat"})",
       "tv:applyPreset(flat)", R"("presetId":"flat")",
       [](const auto& d) { return d.eqModel.tiltDb == -6; }},
      {R"({"type":"updateMasterFilters","filters":{"slopeDb":24,"lpfEnabled":true}})",
       "tv:updateMasterFilters", R"("slopeDb":24)",
       [](const auto& d) { return d.eqModel.masterFilters.lpfEnabled; }},
      {R"({"type":"updateMasterFilters","filters":{"hpfFreq":10}})", "tv:updateMasterFilters",
       R"("slopeDb":12)",
       [](const auto& d) {
         // The requested hpfFreq of 10 is raised to 20. slopeDb is absent from this command and
         // comes back as 12, not as the 24 of the row before, so leaving it out doesn't keep its
         // earlier value.
         const auto& m = d.eqModel.masterFilters;
         return m.hpfFreq == 20 && m.lpfEnabled && m.lpfFreq == 14000 && m.slopeDb == 12;
       }},
      {R"({"type":"resetFilters"})", "tv:resetFilters", R"("lpfEnabled":false)",
       [](const auto& d) {
         // Types go back to peaking; gains stay.
         return d.eqModel.bands[1].type == EQDspProcessor::FilterType::peaking &&
                d.eqModel.bands[0].gain == 0 && d.eqModel.masterFilters.slopeDb == 12;
       }},
      {R"({"type":"setTilt","tiltDb":-9})", "tv:setTilt(-6.0)", R"("presetId":null)",
       [](const auto& d) { return d.eqModel.tiltDb == -6 && d.dsp->parameters().tiltDb == -6; }},
      {R"({"type":"setTilt","tiltDb":"1"})", nullptr, nullptr, any},
      {R"({"type":"setVolume","volume":1.5})", "tv:setVolume(1.0)", nullptr,
       [](const auto& d) { return d.eqModel.volume == 1; }},
      {R"({"type":"setOutputMode","mono":true})", "tv:setOutputMode(mono)", nullptr,
       [](const auto& d) { return d.eqModel.mono; }},
      {R"({"type":"setBypassed","bypassed":true})", "tv:setBypassed(true)", R"("bypassed":true)",
       [](const auto& d) { return d.eqModel.bypassed; }},
      {R"({"type":"setVuBallistics","mode":"ppm"})", "tv:setVuBallistics(ppm)", nullptr, any},
      {R"({"type":"selectInputSource","source":"mic"})", "tv:selectInputSource(mic)", nullptr, any},
      {R"({"type":"noSuchCommand"})", nullptr, nullptr, any},
      // The video rows go to the video server's handler (tested with the video bridge).
      {R"({"type":"setVideoSource","source":"auto"})", "tv:setVideoSource(auto)", nullptr, any},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A marker that no row's summary equals, so a refused command is recognised by finding it
    // unchanged.
    delegate->lastMsgSummary = "before";
    // Empties the script list, so a sync from the previous row isn't counted for this one.
    pageCalls("__vornekNativeRemoteEqSync");
    json command = json::parse(c.command);
    // Called directly, with no loop run afterwards, so summary, sync and model must be up to date
    // when it returns.
    delegate->handleRemoteCommand(command["type"], command);
    EXPECT_EQ(delegate->lastMsgSummary, c.summary ? c.summary : "before");
    auto syncs = pageCalls("__vornekNativeRemoteEqSync");
    if (c.eqSync) {
      // A preset changes eight gains and perhaps the tilt, yet the page must get one update, not
      // one for each value.
      ASSERT_EQ(syncs.size(), 1u);
      EXPECT_NE(syncs[0].find(c.eqSync), std::string::npos) << syncs[0];
    } else {
      EXPECT_TRUE(syncs.empty());
    }
    EXPECT_TRUE(c.check(*delegate));
  }
}

// --- State document, counts and mute ------------------------------------------------------------

TEST_F(AppTvTest, StateDocumentMembersAndArtworkOncePerTrack) {
  launch();
  // Here duration is a string and embeddedLyrics is empty. Both are absent from the track expected
  // below, while the well-formed members pass through.
  delegate->latestMusicStatus = {{"source", "spotify"},
                                 {"playerState", "playing"},
                                 {"permissionError", "denied"},
                                 {"track",
                                  {{"id", "t1"},
                                   {"name", "Song"},
                                   {"position", 12.5},
                                   {"duration", "long"},
                                   {"embeddedLyrics", ""},
                                   {"artworkBase64", "QUJD"}}}};
  // This has to be the first document made for track t1. Artwork is included once for a new track
  // id even without forcing, and the delegate remembers that, so the next unforced call leaves it
  // out.
  json doc = delegate->tvStateDocument(false);
  for (const char* key :
       {"hostName", "version", "build", "pcmAudioAvailable", "running", "inputSource", "inputUID",
        "inputName", "tvAudioMuted", "availableInputs", "outputName", "isAirPlay", "bypassed",
        "mono", "volume", "tiltDb", "bands", "masterFilters"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  // The TV gets type "state" with the message, but the document itself doesn't carry it.
  EXPECT_FALSE(doc.contains("type"));
  EXPECT_EQ(doc["version"], "1.4.0");
  EXPECT_EQ(doc["build"], 50);
  EXPECT_EQ(doc["inputName"], "System Audio");
  EXPECT_EQ(doc["bands"].size(), 8u);
  for (const auto& input : doc["availableInputs"]) {
    EXPECT_EQ(input.size(), 2u);  // uid and name only
  }
  // Members change place on the way: playerState stays at the top level, permissionError becomes
  // musicPermissionError, and source moves into the track.
  EXPECT_EQ(doc["playerState"], "playing");
  EXPECT_EQ(doc["musicPermissionError"], "denied");
  // Compared as a whole, so an extra member fails the test just as a missing one does.
  EXPECT_EQ(doc["track"], json({{"id", "t1"},
                                {"name", "Song"},
                                {"position", 12.5},
                                {"artworkBase64", "QUJD"},
                                {"source", "spotify"}}));
  EXPECT_FALSE(delegate->tvStateDocument(false)["track"].contains("artworkBase64"));
  EXPECT_TRUE(delegate->tvStateDocument(true)["track"].contains("artworkBase64"));
  // Without an id the artwork goes only with forced publications.
  delegate->latestMusicStatus = {{"track", {{"artworkBase64", "QUJD"}}}};
  EXPECT_FALSE(delegate->tvStateDocument(false)["track"].contains("artworkBase64"));
  // With no source in the status, the track is labelled apple-music.
  EXPECT_EQ(delegate->tvStateDocument(true)["track"]["source"], "apple-music");
}

// The two connections have different effects. The control connection moves the input from the
// microphone to system audio but leaves the computer's own output on; the PCM connection is what
// mutes it.
TEST_F(AppTvTest, JoiningTvSwitchesTheMicToSystemAndStreamingMutesTheLocalOutput) {
  launch();
  delegate->tapEngine()->selectInputSource("mic", std::nullopt);
  settle();
  ASSERT_EQ(delegate->tapEngine()->status().inputSource, "mic");
  // Pairing offline keeps the alert out of this test; the TV then identifies itself with the token
  // and the server's challenge.
  auto token = pairOffline("tv-1");
  auto tv = TestTvClient::connect(server->controlPort());
  auto challenge = tv.readMessage();
  ASSERT_TRUE(challenge);
  tv.sendHello("tv-1", token, *challenge);
  ASSERT_TRUE(until([&] { return delegate->lastTVClientCount == 1; }));
  EXPECT_EQ(delegate->lastMsgSummary, "tv:connected->system");
  ASSERT_TRUE(until([&] { return delegate->tapEngine()->status().inputSource == "system"; }));
  EXPECT_FALSE(delegate->tapEngine()->isLocalOutputMuted());

  auto pcm = TestTvClient::connect(server->pcmPort());
  // This connection brings its own challenge, and the hello has to answer that one, not the
  // challenge of the control connection. The hello also names the PCM role.
  auto pcmChallenge = pcm.readMessage();
  ASSERT_TRUE(pcmChallenge);
  pcm.sendHello("tv-1", token, *pcmChallenge, companion::kPcmRoleLabel);
  ASSERT_TRUE(until([&] { return delegate->tapEngine()->isLocalOutputMuted(); }));
  // The microphone as the input: the local output is not muted at the next status change.
  delegate->tapEngine()->selectInputSource("mic", std::nullopt);
  // Once the status reads mic, the output must already be unmuted, because the next line checks it
  // without another wait.
  ASSERT_TRUE(until([&] { return delegate->tapEngine()->status().inputSource == "mic"; }));
  EXPECT_FALSE(delegate->tapEngine()->isLocalOutputMuted());
  pcm.close();
  // Waits until the server has noticed the closed connection, so teardown starts with no PCM
  // client counted.
  ASSERT_TRUE(until([&] { return server->pcmClientCount() == 0; }));
}

}  // namespace
}  // namespace vornek
