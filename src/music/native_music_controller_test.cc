/*
 * Drives the music controller against simulated desktop and Spotify players, a fader that records
 * instead of touching sound, and canned HTTP answers. Time is a manual clock, so fades, ask
 * intervals and delayed checks are tested at chosen instants without sleeping. A typical test
 * scripts a player, sends a command or polls directly, advances the queue, then compares the
 * host's log, the fader's gains and the JSON answers. Small builders make BMP, PNG and ID3 bytes
 * by hand for the artwork tests. Because delayed work runs only when the queue is advanced, a test
 * must move time before it expects a late effect.
 */
#include "music/native_music_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "music/artwork_image.h"
#include "music/sim_player_host.h"
#include "platform/main_loop.h"

namespace vornek {
namespace {

using json = nlohmann::json;

// A player's streams on a pretend sound server: the gains set, in time order, and whether the
// streams are held below their own volume.
class FakeFader : public PlayerStreamFader {
 public:
  explicit FakeFader(const ManualClock& c) : clock(c) {}
  // Succeeds only for the process in `streamsOf`. A failed capture leaves an earlier hold in
  // place, so asking about another process does not count as a release.
  bool capture(uint32_t pid) override {
    std::lock_guard lock(mutex);
    held = held || pid == streamsOf;
    return pid == streamsOf;
  }
  void setGain(double gain) override {
    std::lock_guard lock(mutex);
    // Gains set while nothing is held are dropped, so an empty `gains` proves that no stream was
    // touched.
    if (held) gains.push_back({clock.nowMs() / 1000.0, gain});
  }
  void release() override {
    std::lock_guard lock(mutex);
    // Only a release that ends a real hold is recorded, which lets tests count restores even if
    // release() is called again.
    if (held) releasedAt.push_back(clock.nowMs() / 1000.0);
    held = false;
  }

  const ManualClock& clock;
  std::mutex mutex;
  uint32_t streamsOf = 4242;  // the process that has streams
  bool held = false;
  std::vector<std::pair<double, double>> gains;  // (time, gain)
  std::vector<double> releasedAt;
};

// A controller on scripted players, with all three queues on one manual clock; the main loop
// is pumped after every queue task, so callbacks are seen at the time they were made.
class MusicControllerTest : public ::testing::Test {
 protected:
  MusicControllerTest()
      : queue(std::make_shared<ManualMusicQueue>(clock)),
        fader(std::make_shared<FakeFader>(clock)) {
    // Completions are posted to the main loop, so without this pump they would be seen only when a
    // test runs the loop itself.
    queue->afterEachTask = [this] { loop.runPending(); };
    // One queue plays all three roles, so pendingCount() and runDue() cover polls, volume commands
    // and artwork lookups together.
    controller =
        NativeMusicController::create(host, loop, clock, {queue, queue, queue},
                                      [this](const std::string& url, double) {
                                        std::lock_guard lock(fetchLock);
                                        // Recorded before matching, so requests that end in a 404
                                        // count as fetches too.
                                        fetched.push_back(url);
                                        for (const auto& [prefix, response] : responses) {
                                          // The first prefix in insertion order wins; rfind with
                                          // position 0 can match only at the start of the address.
                                          if (url.rfind(prefix, 0) == 0) return response;
                                        }
                                        // An address with no scripted response gets a 404 with
                                        // `ok` set: the server answered but has nothing, which
                                        // differs from a failed connection.
                                        return NativeMusicController::HttpResponse{true, 404, ""};
                                      },
                                      {"https://search.test", fader});
    controller->setOnArtworkReady([this] { ++artworkReady; });
  }

  // A running player 10 s into a track. That is past kStuckBelowPosition (1.5 s), so a test about
  // stuck playback has to move the position back itself. The process id equals
  // FakeFader::streamsOf, so its pauses are faded unless a test changes one of them.
  static SimPlayerHost::Player playing(std::string id, std::string status = "Playing") {
    SimPlayerHost::Player p;
    p.running = true;
    p.state.playbackStatus = std::move(status);
    p.state.trackId = std::move(id);
    p.state.title = "Song";
    p.state.artists = {"Artist"};
    p.state.volume = 0.5;
    p.state.positionUs = 10'000'000;
    p.processId = 4242;
    return p;
  }

  // Runs only what is due at the present clock time. Fade steps and later checks stay queued until
  // the test calls queue->advance().
  void command(const std::string& name, const std::string& source = "apple-music",
               double value = 0) {
    controller->sendCommand(name, source, value, [this](const json& s) { answers.push_back(s); });
    queue->runDue();
  }

  // Declaration order matters: the queue and fader are built from `clock`, and the controller,
  // declared after the host, loop and clock it refers to, is destroyed before them.
  ManualClock clock{0};
  PumpableMainLoop loop;
  SimPlayerHost host;
  std::shared_ptr<ManualMusicQueue> queue;
  std::shared_ptr<FakeFader> fader;
  std::shared_ptr<NativeMusicController> controller;
  std::vector<json> answers;
  std::mutex fetchLock;
  std::vector<std::pair<std::string, NativeMusicController::HttpResponse>> responses;
  std::vector<std::string> fetched;
  int artworkReady = 0;
};

// Writes the lowest byte first, so 54 in four bytes becomes 36 00 00 00 in hex. `out` must already
// reach `at + bytes`, as nothing here grows it.
void putLittleEndian(std::string& out, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}

// An uncompressed 24-bit BMP, written by hand so the tests need no image library.
std::string bmp(int width, int height, bool withPixels = true) {
  // BMP rows are padded to a multiple of four bytes: a width of 30 needs 90 bytes and takes (90 +
  // 3) / 4 * 4 = 92.
  const size_t row = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
  // Without pixels the header still claims the full size, so a 100000 x 100000 picture, about 30
  // GB of pixels, can be tested with 64 bytes of body.
  const size_t pixelBytes = withPixels ? row * height : 64;
  std::string out(54 + pixelBytes, '\0');
  out[0] = 'B';
  out[1] = 'M';
  putLittleEndian(out, 2, static_cast<uint32_t>(out.size()), 4);
  // Pixel data starts at byte 54, right after the 14-byte file header and the 40-byte info header
  // whose length is written next.
  putLittleEndian(out, 10, 54, 4);
  putLittleEndian(out, 14, 40, 4);
  putLittleEndian(out, 18, static_cast<uint32_t>(width), 4);
  putLittleEndian(out, 22, static_cast<uint32_t>(height), 4);
  putLittleEndian(out, 26, 1, 2);
  putLittleEndian(out, 28, 24, 2);
  for (size_t i = 54; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
  return out;
}

// The explicit length keeps the zero bytes inside the literal; a plain C string would end at the
// first of them.
std::string pngHeader(uint32_t width, uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {width, height}) {
    // PNG stores numbers highest byte first, the reverse of BMP: 640 becomes 00 00 02 80.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  }
  // Zeros stand where the checksum and image data would be, so the result is good for reading the
  // header and not for decoding a picture.
  return out + std::string("\x08\x02\0\0\0", 5) + std::string(64, '\0');
}

// Width and height from a JPEG's start-of-frame marker.
std::pair<int, int> jpegSize(const std::string& jpeg) {
  // Starts after the two-byte start marker; the bound keeps the last size byte, at i + 8, inside
  // the string.
  for (size_t i = 2; i + 8 < jpeg.size(); ++i) {
    // Start-of-frame markers lie in the C0 to CF range; C4 is in that range too but introduces
    // Huffman tables, so it is skipped.
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        (static_cast<unsigned char>(jpeg[i + 1]) & 0xF0) == 0xC0 &&
        static_cast<unsigned char>(jpeg[i + 1]) != 0xC4) {
      auto at = [&](size_t k) { return static_cast<unsigned char>(jpeg[k]); };
      // The frame stores height before width, each as two bytes with the high one first, so they
      // are swapped here to return (width, height). A 200 is stored as 00 C8.
      return {at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
    }
  }
  // No frame marker found; no size expected by the tests equals this pair.
  return {0, 0};
}

// Pins which player's status answers a request. A request for Spotify stays with Spotify even when
// it is not running and the desktop player plays. A request for the desktop player moves to
// Spotify when the desktop one is not running, or when both are paused and only Spotify has a
// track.
TEST_F(MusicControllerTest, PreferenceOrder) {
  struct Case {
    const char* desktop;  // "" not running, else status; "+" suffix: has a track
    const char* spotify;
    const char* request;
    const char* want;
    const char* why;
  } cases[] = {
      {"Playing+", "", "spotify", "spotify", "Spotify asked, only the desktop plays"},
      {"Playing+", "Playing+", "spotify", "spotify", "Spotify asked, both play"},
      {"Paused+", "Playing+", "apple-music", "apple-music", "a paused player keeps the card"},
      {"Paused+", "Paused", "apple-music", "apple-music", "both paused, requested has track"},
      {"Paused", "Paused+", "apple-music", "spotify", "both paused, only the other has a track"},
      {"Stopped", "Stopped", "spotify", "spotify", "nothing plays: the requested one"},
      {"", "Playing+", "apple-music", "spotify", "requested not running"},
  };
  for (const auto& c : cases) {
    auto make = [](std::string code) {
      SimPlayerHost::Player p;
      if (code.empty()) return p;
      bool track = code.back() == '+';
      // The "+" has to go before the rest is used as the playback status: "Paused+" becomes
      // "Paused" with a track.
      if (track) code.pop_back();
      p = playing(track ? "t" : "", code);
      // A missing track means an empty id, title and artist list together; a leftover title could
      // still pass for a track.
      if (!track) p.state.title.clear(), p.state.artists.clear();
      return p;
    };
    host.setPlayer(PlayerRole::desktop, make(c.desktop));
    host.setPlayer(PlayerRole::spotify, make(c.spotify));
    EXPECT_EQ(controller->resolveStatus(c.request)["source"], c.want) << c.why;
  }
}

TEST_F(MusicControllerTest, FailureForms) {
  // No player has been set yet. The whole object is compared, so an added or missing key fails the
  // test; having no player still counts as connected and gives no error.
  EXPECT_EQ(controller->pollPlayer("apple-music", true), (json{{"connected", true},
                                                               {"source", "apple-music"},
                                                               {"appRunning", false},
                                                               {"playerState", "stopped"},
                                                               {"volume", nullptr},
                                                               {"track", nullptr},
                                                               {"players", json::array()}}));

  SimPlayerHost::Player refused = playing("x");
  refused.refusesControl = true;
  host.setPlayer(PlayerRole::desktop, refused);
  EXPECT_EQ(controller->pollPlayer("apple-music", true)["permissionError"], "automation-denied");
  // Without leave to ask, the same refusing player reports no permission error. Indexing a missing
  // key also yields null here, so an absent key passes as well.
  EXPECT_TRUE(controller->pollPlayer("apple-music", false)["permissionError"].is_null());

  SimPlayerHost::Player broken = playing("x");
  broken.readError = HostError{"The player did not answer in time"};
  host.setPlayer(PlayerRole::desktop, broken);
  json s = controller->pollPlayer("apple-music", true);
  EXPECT_EQ(s["permissionError"], "script-error");
  EXPECT_EQ(s["scriptError"], "The player did not answer in time");

  // The second HostError field picks the form: when it is set, a failed read is reported as a
  // denied permission instead of a script error with its text.
  broken.readError = HostError{"denied", true};
  host.setPlayer(PlayerRole::desktop, broken);
  EXPECT_EQ(controller->pollPlayer("apple-music", true)["permissionError"], "automation-denied");
}

// The first question is put at 0 ms, the poll at 5000 ms falls inside kAskAgainAfter, and the one
// at 10001 ms is just past the 10 s and asks again.
TEST_F(MusicControllerTest, AsksForPermissionAtMostEveryTenSeconds) {
  SimPlayerHost::Player p = playing("x");
  p.refusesControl = true;
  host.setPlayer(PlayerRole::desktop, p);
  host.setPlayer(PlayerRole::spotify, p);
  controller->pollPlayer("apple-music", true);
  clock.advanceMs(5000);
  controller->pollPlayer("apple-music", true);
  controller->pollPlayer("spotify", true);
  EXPECT_EQ(host.askCount(PlayerRole::desktop), 1);
  EXPECT_EQ(host.askCount(PlayerRole::spotify), 0) << "Spotify is never asked";
  clock.advanceMs(5001);
  controller->pollPlayer("apple-music", true);
  EXPECT_EQ(host.askCount(PlayerRole::desktop), 2);
}

TEST_F(MusicControllerTest, NamesThePlayerAndListsThePlayers) {
  SimPlayerHost::Player p = playing("a");
  p.name = "mpv";
  host.setPlayer(PlayerRole::desktop, p);
  json s = controller->resolveStatus("apple-music");
  EXPECT_EQ(s["playerName"], "mpv");
  EXPECT_EQ(s["playerId"], "sim.desktop");
  // json::array keeps the outer level a list, and the name and value pairs inside it become its
  // single object.
  EXPECT_EQ(s["players"], (json::array({{{"id", "sim.desktop"}, {"name", "mpv"}}})));

  // Spotify was never set on the host, yet the answer carries its name and an empty track, so the
  // caller still sees which player it asked for.
  json spotify = controller->resolveStatus("spotify");
  EXPECT_EQ(spotify["source"], "spotify") << "never the desktop player instead";
  EXPECT_EQ(spotify["appRunning"], false);
  EXPECT_EQ(spotify["playerName"], "Spotify");
  EXPECT_TRUE(spotify["track"].is_null());
}

// The gains the fader was given, for failure messages.
std::string gainText(const FakeFader& f) {
  std::string out;
  for (const auto& [at, gain] : f.gains)
    out += std::to_string(at) + "s:" + std::to_string(gain) + " ";
  return out;
}

// Walks through a full pause and resume. The fade takes 0.65 s, the pause follows 0.04 s later,
// and the streams get their own volume back another 0.16 s after that, at about 0.85 s.
TEST_F(MusicControllerTest, PauseFadesThePlayersStreamsThenPausesAndRestoresThem) {
  host.setPlayer(PlayerRole::desktop, playing("a"));
  command("playpause");
  queue->advance(0.6);
  EXPECT_TRUE(host.log().empty()) << "no pause before the fade has run";
  EXPECT_TRUE(answers.empty());

  queue->advance(2.0);
  EXPECT_EQ(host.log(), std::vector<std::string>{"desktop:pause"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["playerState"], "paused");
  EXPECT_FALSE(answers[0].contains("commandError"));
  // At one step each 0.02 s a 0.65 s fade has about 32 steps, so 20 leaves room for a different
  // rounding without letting a jump pass.
  ASSERT_GE(fader->gains.size(), 20u) << "a ramp, not a jump";
  for (size_t i = 1; i < fader->gains.size(); ++i) {
    EXPECT_LT(fader->gains[i].second, fader->gains[i - 1].second) << gainText(*fader);
  }
  EXPECT_EQ(fader->gains.back().second, 0);
  // The tolerance of 0.03 s allows for one fade step of 0.02 s.
  EXPECT_NEAR(fader->gains.back().first, 0.65, 0.03) << gainText(*fader);
  // The player's own volume comes back once it has paused: never left turned down.
  ASSERT_EQ(fader->releasedAt.size(), 1u);
  EXPECT_NEAR(fader->releasedAt[0], 0.65 + 0.04 + 0.16, 0.03);
  EXPECT_FALSE(fader->held);

  // Resume: turned down before it plays, then up.
  host.clearLog();
  fader->gains.clear();
  command("playpause");
  // Unlike the pause, the resume goes out at once and as a toggle, because there is no sound to
  // fade out first.
  EXPECT_EQ(host.log(), std::vector<std::string>{"desktop:playpause"});
  ASSERT_FALSE(fader->gains.empty());
  // The first gain must be 0, or the player would start with a burst at full volume before the
  // fade in begins.
  EXPECT_EQ(fader->gains.front().second, 0);
  queue->advance(1.0);
  EXPECT_EQ(fader->gains.back().second, 1);
  EXPECT_NEAR(fader->gains.back().first - fader->gains.front().first, 0.3, 0.03);
  EXPECT_FALSE(fader->held);
}

// While the fade runs the player has not been paused yet, so a second press only has to cancel the
// fade and sends nothing. A seek cancels it too but still reaches the player.
TEST_F(MusicControllerTest, SecondPressOrSeekDuringTheFadeBringsTheSoundBack) {
  for (const char* second : {"playpause", "seek"}) {
    SCOPED_TRACE(second);
    host.setPlayer(PlayerRole::desktop, playing("a"));
    host.clearLog();
    answers.clear();
    fader->gains.clear();
    command("playpause");
    queue->advance(0.3);
    // Taken before the second command, since the fade back up appends further gains to the same
    // list.
    const double lowest = fader->gains.back().second;
    command(second, "apple-music", 0);
    queue->advance(2.0);
    EXPECT_EQ(host.log(), std::string(second) == "seek"
                              ? std::vector<std::string>{"desktop:position 0.00"}
                              : std::vector<std::string>{})
        << "no pause is sent";
    // Checks that the fade was well under way. A straight line would stand at about 1 - 0.3 / 0.65
    // = 0.54 here, so the bound also needs a ramp that falls faster at first.
    EXPECT_LT(lowest, 0.5);
    EXPECT_EQ(fader->gains.back().second, 1) << gainText(*fader);
    EXPECT_FALSE(fader->held);
    EXPECT_EQ(answers.size(), 1u) << "the first command never answers";
  }
}

// Covers a player with no known process and one whose process, 7, has no streams. Both must pause
// with no time advanced, so neither the fade nor the short wait after it may apply.
TEST_F(MusicControllerTest, PlayerWithoutItsOwnStreamPausesWithoutAFade) {
  for (std::optional<uint32_t> pid : {std::optional<uint32_t>(), std::optional<uint32_t>(7)}) {
    SimPlayerHost::Player p = playing("a");
    p.processId = pid;
    host.setPlayer(PlayerRole::desktop, p);
    host.clearLog();
    command("playpause");
    EXPECT_EQ(host.log(), std::vector<std::string>{"desktop:pause"}) << "at once";
    EXPECT_TRUE(fader->gains.empty());
  }
}

// A refused pause has already faded the streams out, so the sound must come back although the
// player keeps playing. The answer shows the state as still playing and names the player and the
// action it refused.
TEST_F(MusicControllerTest, RefusedCommandsSaySoAndLeaveTheVolumeAlone) {
  SimPlayerHost::Player p = playing("a");
  p.name = "mpv";
  p.commandError = HostError{"Pause: org.mpris.MediaPlayer2.Player.Error.NotSupported"};
  host.setPlayer(PlayerRole::desktop, p);
  command("playpause");
  queue->advance(2.0);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["playerState"], "playing");
  EXPECT_EQ(answers[0]["commandError"],
            "mpv refused to pause: Pause: org.mpris.MediaPlayer2.Player.Error.NotSupported");
  EXPECT_EQ(fader->gains.back().second, 1) << gainText(*fader);
  EXPECT_FALSE(fader->held);

  // A time-out gets its own sentence without the raw text, since the player did not refuse
  // anything.
  p.commandError = HostError{"The player did not answer in time (Next)"};
  host.setPlayer(PlayerRole::desktop, p);
  command("next");
  EXPECT_EQ(answers.back()["commandError"], "mpv did not answer in time.");

  p.commandError = HostError{"setting the volume: Volume is read-only"};
  host.setPlayer(PlayerRole::desktop, p);
  command("volume", "apple-music", 30);
  loop.runPending();
  EXPECT_EQ(answers.back()["commandError"],
            "mpv refused to change its volume: setting the volume: Volume is read-only");
}

// The queued fade steps hold the controller only weakly, so this reset drops the last reference in
// mid-fade. The streams must be given back then, exactly once, or the player would stay turned
// down after the program has gone.
TEST_F(MusicControllerTest, QuitDuringTheFadeRestoresTheVolume) {
  host.setPlayer(PlayerRole::desktop, playing("a"));
  command("playpause");
  queue->advance(0.3);
  ASSERT_TRUE(fader->held);
  controller.reset();
  loop.runPending();
  EXPECT_FALSE(fader->held);
  EXPECT_EQ(fader->releasedAt.size(), 1u);
}

// Presses come at 0 s, 1 s and 4 s. The first restarts the track, the second is within
// kPreviousTrackWithin (2.8 s) and goes back a track, and the third comes 3 s after the second and
// restarts again.
TEST_F(MusicControllerTest, PreviousTwiceWithinWindowGoesToPreviousTrack) {
  host.setPlayer(PlayerRole::desktop, playing("a", "Paused"));
  command("previous");
  clock.advanceMs(1000);
  command("previous");
  clock.advanceMs(3000);
  command("previous");
  EXPECT_EQ(host.log(), (std::vector<std::string>{"desktop:position 0.00", "desktop:previous",
                                                  "desktop:position 0.00"}));
}

// After a skip the desktop player is looked at again and started if it hangs; Spotify gets the
// bare skip command and nothing more.
TEST_F(MusicControllerTest, SkipChecksPlaybackOnlyForTheDesktopPlayer) {
  SimPlayerHost::Player p = playing("a");
  host.setPlayer(PlayerRole::desktop, p);
  host.setPlayer(PlayerRole::spotify, p);
  command("next", "spotify");
  queue->advance(3);
  EXPECT_EQ(host.log(), std::vector<std::string>{"spotify:next"});

  // The desktop player is playing when the first check runs and stuck at the start when the
  // second one runs 1.35 s later: only then is it told to play.
  host.clearLog();
  // Position 0 is below kStuckBelowPosition, one half of being stuck. The other half, not playing,
  // is set only after the command has run, so that the first check still finds it playing.
  host.edit(PlayerRole::desktop, [](SimPlayerHost::Player& d) { d.state.positionUs = 0; });
  command("next");
  EXPECT_EQ(host.log(), std::vector<std::string>{"desktop:next"});
  host.edit(PlayerRole::desktop,
            [](SimPlayerHost::Player& d) { d.state.playbackStatus = "Paused"; });
  // Long enough to pass the second check, and to show that play is sent once and not repeated.
  queue->advance(3);
  EXPECT_EQ(host.log(), (std::vector<std::string>{"desktop:next", "desktop:play"}));

  // A newer command before the second check makes it give up.
  host.setPlayer(PlayerRole::desktop, playing("a"));
  host.clearLog();
  command("next");
  host.edit(PlayerRole::desktop,
            [](SimPlayerHost::Player& d) { d.state.playbackStatus = "Paused"; });
  command("seek", "apple-music", 0);
  queue->advance(3);
  EXPECT_EQ(host.log(), (std::vector<std::string>{"desktop:next", "desktop:position 0.00"}));
}

// Four volumes arrive before the queue runs, so one send carries the last: 55.5 rounds to 56,
// while 100.4 and -3 are brought into 0 to 100.
TEST_F(MusicControllerTest, VolumeIsClampedAndCoalesced) {
  host.setPlayer(PlayerRole::desktop, playing("a"));
  std::vector<json> acks;
  for (double v : {100.4, 20.0, -3.0, 55.5}) {
    controller->sendCommand("volume", "apple-music", v, [&](const json& a) { acks.push_back(a); });
  }
  queue->runDue();
  loop.runPending();
  EXPECT_EQ(host.log(), std::vector<std::string>{"desktop:volume 56"})
      << "only the newest value is sent";
  ASSERT_EQ(acks.size(), 4u);
  std::vector<int> values;
  for (const auto& a : acks) values.push_back(a["volume"].get<int>());
  // Each caller is told its own value, not the one finally sent. The first command does the
  // sending and is answered after it; the other three only replace the waiting value, so their
  // answers come earlier.
  EXPECT_EQ(values, (std::vector<int>{20, 0, 56, 100}));
}

TEST_F(MusicControllerTest, LyricsCutAndCachedPerTrack) {
  SimPlayerHost::Player p = playing("a");
  // 30000 characters exceed kMaxLyricsCharacters (24000), with blanks around them.
  p.state.lyrics = "  " + std::string(30000, 'x') + "\n";
  host.setPlayer(PlayerRole::desktop, p);
  json s = controller->pollPlayer("apple-music", true);
  EXPECT_EQ(s["track"]["embeddedLyrics"].get<std::string>().size(), 24000u);
  // The track id stays the same while the player's lyrics vanish, so lyrics in the next status can
  // only come from the cache.
  host.edit(PlayerRole::desktop, [](SimPlayerHost::Player& d) { d.state.lyrics = ""; });
  EXPECT_TRUE(controller->pollPlayer("apple-music", true)["track"].contains("embeddedLyrics"))
      << "read once per track";
  // The same state, lyrics included, is given to Spotify, whose status must leave them out.
  host.setPlayer(PlayerRole::spotify, p);
  EXPECT_FALSE(controller->pollPlayer("spotify", true)["track"].contains("embeddedLyrics"));
}

// The source is 300 x 120 so that a square result proves the scaling, and the output is fed back
// in to test a JPEG as input.
TEST(ArtworkImage, ScalesAnyPictureTo200SquareAndRefusesHostileOnes) {
  auto jpeg = makeArtworkJpeg(bmp(300, 120));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
  EXPECT_EQ(jpegSize(*jpeg), std::make_pair(200, 200));
  auto again = makeArtworkJpeg(*jpeg);
  ASSERT_TRUE(again) << "a JPEG reads as well";
  EXPECT_EQ(jpegSize(*again), std::make_pair(200, 200));

  // Each is refused from its header alone, before any loader sees it.
  struct Case {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"huge BMP", bmp(100000, 100000, false)},
      {"huge PNG", pngHeader(100000, 100000)},
      {"PNG wider than an int", pngHeader(0x80000000u, 1)},
      {"zero-sized PNG", pngHeader(0, 10)},
      {"huge GIF", std::string("GIF89a\xff\xff\xff\xff", 10) + std::string(64, '\0')},
      {"PNM, never cover art", "P6 100000 100000 255\n" + std::string(64, '\x7f')},
      {"truncated JPEG", jpeg->substr(0, 40)},
      {"not a picture", std::string(5000, 'x')},
      {"empty", ""},
  };
  // Both entry points must refuse each row. The PNG width 0x80000000 is 2^31, one more than a
  // 32-bit int can hold, so it would turn negative if converted unchecked.
  for (const auto& c : refused) {
    EXPECT_FALSE(readArtworkHeader(c.bytes)) << c.what;
    EXPECT_FALSE(makeArtworkJpeg(c.bytes)) << c.what;
  }
  // A sensible size from the same builder is accepted, so the PNG rows above fail for their
  // dimensions and not for a malformed header.
  auto header = readArtworkHeader(pngHeader(640, 480));
  ASSERT_TRUE(header);
  EXPECT_STREQ(header->format, "png");
  EXPECT_EQ(std::make_pair(header->width, header->height), std::make_pair(640, 480));
}

TEST_F(MusicControllerTest, EmbeddedArtworkNeedsNoLookup) {
  auto path = std::filesystem::temp_directory_path() / "vornek_music_cover.bmp";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the poll reads it.
  std::ofstream(path, std::ios::binary) << bmp(64, 64);
  SimPlayerHost::Player p = playing("a");
  p.state.artUrl = "file://" + path.string();
  host.setPlayer(PlayerRole::desktop, p);
  json track = controller->pollPlayer("apple-music", true)["track"];
  ASSERT_TRUE(track.contains("artworkBase64"));
  EXPECT_EQ(track["artworkUrl"],
            "data:image/jpeg;base64," + track["artworkBase64"].get<std::string>());
  // Gives a wrongly queued lookup the chance to run; without this the empty `fetched` would prove
  // nothing.
  queue->runDue();
  EXPECT_TRUE(fetched.empty());
  std::filesystem::remove(path);
}

// An MP3 file that is only an ID3v2.3 tag holding one front cover (APIC), written by hand.
std::string id3WithCover(const std::string& picture) {
  // Text encoding 0, the MIME type with its end byte, picture type 3 for the front cover and an
  // empty description: 13 bytes, then the picture.
  std::string frame = std::string("\0image/bmp\0\x03\0", 13) + picture;
  std::string out = "APIC";
  // In version 2.3 a frame's size is a plain 32-bit number, highest byte first, and leaves out the
  // frame's own 10-byte header.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(frame.size() >> shift);
  out += std::string(2, '\0') + frame;
  std::string header("ID3\x03\0\0", 6);
  // The tag size uses only seven bits of each byte. With a 32 x 32 BMP the tag body is 3149 bytes,
  // or 24 * 128 + 77, written as 00 00 18 4D.
  for (int shift = 21; shift >= 0; shift -= 7)
    header += static_cast<char>((out.size() >> shift) & 0x7f);
  return header + out;
}

TEST_F(MusicControllerTest, ArtworkFollowsTheTrackAndIsReadFromTheTrackFile) {
  // mpv numbers tracks by playlist position: the next album's first track is "/0" again.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vornek_music_art_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cover.bmp", std::ios::binary) << bmp(64, 64);
  std::ofstream(dir / "tagged song.mp3", std::ios::binary) << id3WithCover(bmp(32, 32));
  std::ofstream(dir / "plain.mp3", std::ios::binary) << std::string(256, '\xff');
  struct Case {
    const char* title;
    std::string artUrl;
    std::string url;
    bool hasArt;
  } cases[] = {
      {"With a cover file", "file://" + (dir / "cover.bmp").string(), "", true},
      {"Without a cover", "", "", false},
      {"Cover in the file", "", "file://" + (dir / "tagged%20song.mp3").string(), true},
      {"No cover in the file", "", "file://" + (dir / "plain.mp3").string(), false},
      {"Missing file", "", "file://" + (dir / "gone.mp3").string(), false},
  };
  // All rows use track id "/0", so the id alone cannot tell them apart. Rows without a cover
  // follow rows with one, where a cover kept from the previous track would show up. The address
  // with %20 must be decoded to find the file with a space in its name.
  for (const auto& c : cases) {
    SimPlayerHost::Player p = playing("/0");
    p.state.title = c.title;
    p.state.artUrl = c.artUrl;
    p.state.url = c.url;
    host.setPlayer(PlayerRole::desktop, p);
    json track = controller->pollPlayer("apple-music", true)["track"];
    EXPECT_EQ(track.contains("artworkBase64"), c.hasArt) << c.title;
    EXPECT_EQ(track["artworkUrl"].is_string(), c.hasArt) << c.title << " " << track.dump();
  }
  std::filesystem::remove_all(dir);
}

// The first result matches exactly but its picture is not on https, and the second is by another
// artist, so the third wins although artist and title match only in part.
TEST_F(MusicControllerTest, LookupScoresResultsOncePerTrack) {
  host.setPlayer(PlayerRole::desktop, playing("a"));
  responses.push_back({"https://search.test/search?term=Artist%20Song&media=music&entity=song",
                       {true, 200, R"j({"results": [
      {"artworkUrl100": "http://insecure/100x100bb.jpg", "artistName": "Artist", "trackName": "Song"},
      {"artworkUrl100": "https://img.test/other/100x100bb.jpg", "artistName": "Someone"},
      {"artworkUrl100": "https://img.test/best/100x100bb.jpg", "artistName": "The Artist",
       "trackName": "Song (Live)"}]})j"}});
  // The search gives a 100x100 address; the controller asks for the 400x400 picture instead, so
  // only that address is scripted.
  responses.push_back({"https://img.test/best/400x400bb.jpg", {true, 200, bmp(40, 40)}});
  json first = controller->pollPlayer("apple-music", true);
  EXPECT_TRUE(first["track"]["artworkUrl"].is_null());
  controller->pollPlayer("apple-music", true);  // while the lookup is pending
  // The first poll queued the lookup; the second found it pending for the same track and must not
  // queue another.
  ASSERT_EQ(queue->pendingCount(), 1u);
  queue->runDue();
  loop.runPending();
  EXPECT_EQ(fetched.size(), 2u) << "one search, one download";
  EXPECT_EQ(artworkReady, 1);
  json after = controller->pollPlayer("apple-music", true)["track"];
  EXPECT_EQ(after["artworkUrl"], "https://img.test/best/400x400bb.jpg");
  EXPECT_TRUE(after.contains("artworkBase64"));
  queue->runDue();
  EXPECT_EQ(fetched.size(), 2u) << "never looked up again";
}

// A cover address supplied by the player is shown on the first poll, while the picture data is
// added once the download has run.
TEST_F(MusicControllerTest, SpotifyAddressShownAtOnceAndLateResultsDropped) {
  SimPlayerHost::Player p = playing("s1");
  p.state.artUrl = "https://i.scdn.test/cover";
  host.setPlayer(PlayerRole::spotify, p);
  responses.push_back({"https://i.scdn.test/cover", {true, 200, bmp(30, 30)}});
  json track = controller->pollPlayer("spotify", false)["track"];
  EXPECT_EQ(track["artworkUrl"], "https://i.scdn.test/cover");
  EXPECT_FALSE(track.contains("artworkBase64"));
  // The track changes before the download runs: its result is dropped.
  host.edit(PlayerRole::spotify, [](SimPlayerHost::Player& s) { s.state.trackId = "s2"; });
  // This poll makes s2 the current track and queues its lookup behind the one for s1. Both then
  // run, and only the later one may store its picture and call back.
  controller->pollPlayer("spotify", false);
  queue->runDue();
  loop.runPending();
  EXPECT_EQ(artworkReady, 1) << "only the current track's lookup announces itself";
  EXPECT_TRUE(controller->pollPlayer("spotify", false)["track"].contains("artworkBase64"));
}

}  // namespace
}  // namespace vornek
