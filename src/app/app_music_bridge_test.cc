// The page's music messages through the delegate, on scripted players and a manual clock.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/vornek_app_delegate.h"
#include "music/native_music_controller.h"
#include "music/sim_player_host.h"
#include "testing/app_harness.h"
#include "testing/page_pushes.h"

namespace vornek {
namespace {

using nlohmann::json;

// Drives the delegate's music messages from the page and from a TV, and checks what reaches the
// scripted players, the stored status and the page. The fixture gives the music controller one
// hand-driven queue, so nothing runs until a test calls runDue or advance. A message goes through
// the delegate to that queue, and its results return through the main loop as scripts the shell
// records. Replies reach the page only after it has posted pageReady.
class MusicBridgeTest : public ::testing::Test, protected testkit::AppHarness {
 protected:
  MusicBridgeTest()
      : AppHarness(LoopClock::real, 0), queue(std::make_shared<ManualMusicQueue>(clock)) {
    SimPlayerHost::Player p = SimPlayerHost::demoPlayer();
    players.setPlayer(PlayerRole::desktop, p);
    // Pumps the main loop after each queued task, so a result posted there lands before the next
    // task runs.
    queue->afterEachTask = [this] { loop.runPending(); };
    VornekAppDelegate::Options options = baseOptions();
    // The same queue fills all three slots, so a single runDue or advance drives the whole
    // controller.
    options.musicController =
        NativeMusicController::create(players, loop, clock, {queue, queue, queue}, nullptr, {});
    makeDelegate(std::move(options));
    delegate->applicationDidFinishLaunching();
  }
  // The delegate is an inherited member and would outlive players and queue, which its controller
  // was built on. It is therefore shut down and destroyed here, once the tap engine is idle.
  ~MusicBridgeTest() override {
    delegate->applicationWillTerminate();
    delegate->tapEngine()->waitUntilIdle();
    delegate.reset();
  }

  // Runs only work that is already due; a test whose action finishes later must also advance the
  // queue.
  void send(const std::string& text) {
    delegate->handleScriptMessage(json::parse(text));
    queue->runDue();
    loop.runPending();
  }
  std::vector<json> replies() const {
    return testkit::pushesTo(shell.scripts, "__vornekNativeMusicReply");
  }

  SimPlayerHost players;
  std::shared_ptr<ManualMusicQueue> queue;
};

TEST_F(MusicBridgeTest, StatusIsStoredBeforeThePageIsReadyAndAnsweredAfter) {
  send(R"({"type": "musicStatus", "reqId": 3, "source": "spotify"})");
  EXPECT_TRUE(replies().empty());
  // Spotify's card shows Spotify alone, which does not run here.
  EXPECT_EQ(delegate->latestMusicStatus["source"], "spotify");
  EXPECT_EQ(delegate->latestMusicStatus["appRunning"], false);

  delegate->handleScriptMessage({{"type", "pageReady"}});
  // Drops whatever pageReady pushed, so that replies() counts only the answer to the next request.
  shell.scripts.clear();
  send(R"({"type": "musicStatus", "reqId": 2.5})");
  EXPECT_EQ(delegate->currentMusicSource, "apple-music");
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["_reqId"], 0) << "a reqId that is not an integer is answered with 0";
  EXPECT_EQ(r[0]["playerState"], "playing");
}

TEST_F(MusicBridgeTest, ActionDefaultsToPlayPauseAndLeavesTheOutputAlone) {
  delegate->handleScriptMessage({{"type", "pageReady"}});
  shell.scripts.clear();
  send(R"({"type": "musicAction", "reqId": 9})");
  // A pause fades the player's own stream, never everything the computer plays.
  EXPECT_EQ(delegate->dsp->parameters().transportFadeTarget, 1.0);
  // The pause completes over time, so the reply is expected only after the clock moves. The fade
  // target is checked on both sides of this step.
  queue->advance(2.0);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["_reqId"], 9);
  EXPECT_EQ(r[0]["playerState"], "paused");
  EXPECT_EQ(delegate->dsp->parameters().transportFadeTarget, 1.0);
}

TEST_F(MusicBridgeTest, ChoosingAPlayerKeepsTheChoiceAndAnswers) {
  delegate->handleScriptMessage({{"type", "pageReady"}});
  shell.scripts.clear();
  send(R"({"type":"musicAction","action":"choosePlayer","player":"org.mpris.MediaPlayer2.vlc",
           "reqId":4})");
  EXPECT_EQ(defaults.string("vornek.music.player"), "org.mpris.MediaPlayer2.vlc");
  // A number is no player name: the stored choice becomes empty, yet the request still gets its
  // reply.
  send(R"({"type":"musicAction","action":"choosePlayer","player":7,"reqId":5})");
  EXPECT_EQ(defaults.string("vornek.music.player"), "") << "a bad name follows what plays";
  auto r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["_reqId"], 5);
  EXPECT_TRUE(players.log().empty()) << "choosing sends the player nothing";
}

TEST_F(MusicBridgeTest, TvRefreshEvery75TicksFollowsThePlayingSource) {
  // Set directly to stand for one connected TV.
  delegate->lastTVClientCount = 1;
  players.setPlayer(PlayerRole::spotify, SimPlayerHost::demoPlayer());
  players.edit(PlayerRole::desktop, [](SimPlayerHost::Player& p) { p.running = false; });
  // Ticks 1 to 74 must queue no refresh; the single tick after the loop is the 75th.
  for (int i = 0; i < 74; ++i) delegate->telemetryTick();
  queue->runDue();
  EXPECT_TRUE(delegate->latestMusicStatus.empty());
  delegate->telemetryTick();
  queue->runDue();
  EXPECT_EQ(delegate->latestMusicStatus["source"], "spotify");
  EXPECT_EQ(delegate->currentMusicSource, "spotify") << "a background result names the source";
}

TEST_F(MusicBridgeTest, TvMusicActionPassesItsValueAndKeepsTheSource) {
  struct Case {
    const char* command;
    const char* operation;  // expected in the player's log
  };
  const Case cases[] = {
      {R"({"type":"musicAction","action":"volume","value":40})", "desktop:volume 40"},
      {R"({"type":"musicAction","action":"seek","value":12.5})", "desktop:position 12.50"},
      {R"({"type":"musicAction","action":"seek"})", "desktop:position 0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Without this, the 12.50 seek or another earlier entry would still be in the log when a later
    // case is searched.
    players.clearLog();
    json command = json::parse(c.command);
    delegate->handleRemoteCommand(command["type"], command);
    queue->advance(2.0);
    loop.runPending();
    auto log = players.log();
    EXPECT_NE(std::find(log.begin(), log.end(), c.operation), log.end());
  }
  // None of the commands names a source, so the current one stays.
  EXPECT_EQ(delegate->currentMusicSource, "apple-music");
  EXPECT_FALSE(delegate->latestMusicStatus.empty());
}

}  // namespace
}  // namespace vornek
