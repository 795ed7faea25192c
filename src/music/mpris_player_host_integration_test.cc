// The MPRIS host and the controller against a real player: mpv with its MPRIS plugin on a
// private session bus, playing a tagged tone made with sox to a null audio output.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "music/mpris_player_host.h"
#include "music/native_music_controller.h"
#include "platform/main_loop.h"
#include "testing/private_session_bus.h"

// Handed to posix_spawnp so that a spawned mpv inherits the test's environment, including the
// session bus address.
extern char** environ;

namespace vornek {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The fixture skips its tests when this file does not exist.
constexpr char kMprisPlugin[] = "/usr/lib/mpv-mpris/mpris.so";

using testkit::onPath;

// Starts a program found on PATH and returns its pid, or -1 when it could not be started. The argv
// entries point into args, so args must live until posix_spawnp returns. The caller owns the
// process and ends it with stop().
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Kills the process and reaps it, so no zombie remains. Resetting pid to -1 makes a second call do
// nothing, which matters when a test stops mpv itself and TearDown does so again. SIGCONT wakes a
// player that a test froze with SIGSTOP.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGCONT);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// A player of our own on the bus: Identity "Spotify" under Spotify's bus name, playing one
// track, refusing every command with an MPRIS error.
class RefusingPlayer {
 public:
  // Runs the player on its own thread with its own main context and its own bus connection, so it
  // answers while the test thread waits and appears on the bus as a separate client. The
  // constructor returns before the name is owned, so a test has to poll until the player appears.
  explicit RefusingPlayer(const std::string& busName) {
    context = g_main_context_new();
    thread = std::thread([this, busName] {
      g_main_context_push_thread_default(context);
      GError* error = nullptr;
      connection = g_dbus_connection_new_for_address_sync(
          getenv("DBUS_SESSION_BUS_ADDRESS"),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (connection) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &RefusingPlayer::method, &RefusingPlayer::property, nullptr, {}};
        // The interfaces array ends with null. Both interfaces are registered at the same path,
        // and this happens before the name is requested, so a client that sees the name finds the
        // objects in place.
        for (int i = 0; node->interfaces[i]; ++i) {
          g_dbus_connection_register_object(connection, "/org/mpris/MediaPlayer2",
                                            node->interfaces[i], &vtable, nullptr, nullptr,
                                            nullptr);
        }
        g_dbus_node_info_unref(node);
        g_bus_own_name_on_connection(connection, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     nullptr, nullptr, nullptr, nullptr);
      } else {
        g_error_free(error);
      }
      while (!quit) g_main_context_iteration(context, true);
      // The connection is closed on the thread that used it. Closing it makes the bus release the
      // name, so the player has left the bus once the destructor's join returns.
      if (connection) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
      }
      g_main_context_pop_thread_default(context);
    });
  }
  // quit is set before the wake-up: the loop blocks inside an iteration, and once woken it must
  // see the flag or it would block again. The context is released only after the join, as the
  // thread uses it until its end.
  ~RefusingPlayer() {
    quit = true;
    g_main_context_wakeup(context);
    thread.join();
    g_main_context_unref(context);
  }

 private:
  // GDBus answers Get and GetAll for these properties by calling property(). Volume is declared
  // read-only, so GDBus itself turns down a Set.
  static constexpr char kIntrospection[] =
      "<node><interface name='org.mpris.MediaPlayer2'><property name='Identity' type='s' "
      "access='read'/></interface><interface name='org.mpris.MediaPlayer2.Player'>"
      "<method name='PlayPause'/><method name='Pause'/><method name='Play'/>"
      "<method name='Next'/><method name='Previous'/><method name='Seek'><arg type='x' "
      "direction='in'/></method><method name='SetPosition'><arg type='o' direction='in'/>"
      "<arg type='x' direction='in'/></method><property name='PlaybackStatus' type='s' "
      "access='read'/><property name='Metadata' type='a{sv}' access='read'/><property "
      "name='Volume' type='d' access='read'/><property name='Position' type='x' "
      "access='read'/></interface></node>";

  // Every method gets the same refusal. The client sees it as a remote error with GDBus's prefix,
  // which errorFrom strips, leaving "Not allowed here" for the message the test checks.
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.mpris.MediaPlayer2.Player.Error.NotSupported", "Not allowed here");
  }

  // Metadata is the one declared property without a branch of its own, so it is built at the end.
  // The track id is a plain string, not an object path. Times are in microseconds: position 3 s,
  // length 200 s.
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
    std::string p = name;
    if (p == "Identity") return g_variant_new_string("Spotify");
    if (p == "PlaybackStatus") return g_variant_new_string("Playing");
    if (p == "Volume") return g_variant_new_double(0.5);
    if (p == "Position") return g_variant_new_int64(3'000'000);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_string("spotify:track:1"));
    g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string("Refrain"));
    const char* artists[] = {"Refusers", nullptr};
    g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, -1));
    g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(200'000'000));
    return g_variant_builder_end(&b);
  }

  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;  // the player thread's
  std::atomic<bool> quit{false};
  std::thread thread;
};

class MprisIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp early, but TearDown still runs, so TearDown has to cope with a null
    // controller, host and bus, a pid of -1 and an empty dir.
    if (!onPath("mpv") || !fs::exists(kMprisPlugin) || !onPath("sox") || !onPath("ffmpeg") ||
        !onPath("dbus-daemon")) {
      GTEST_SKIP() << "needs mpv, its MPRIS plugin (mpv-mpris), sox, ffmpeg and dbus-daemon";
    }
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir = fs::temp_directory_path() / ("vornek-mpris-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The bus has to be up before mpv is spawned and before the host's first call, because both
    // look for the session bus at that moment.
    bus = std::make_unique<testkit::PrivateSessionBus>(dir);
    ASSERT_TRUE(bus->started());

    track = (dir / "tone.ogg").string();
    // The tags and the 30 s length are the values that the status test expects back through mpv.
    std::string make =
        "sox -n -r 44100 -c 2 --comment 'TITLE=Test Tone' --add-comment "
        "'ARTIST=Vornek Lab' --add-comment 'ALBUM=Calibration' " +
        track + " synth 30 sine 440 vol 0.1 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // The player offers a cover it finds beside the track as a file address.
    std::string cover = "ffmpeg -v error -f lavfi -i testsrc=size=640x640 -frames:v 1 -y " +
                        (dir / "cover.jpg").string();
    ASSERT_EQ(std::system(cover.c_str()), 0);
    // --no-config keeps the user's own settings out, --ao=null needs no sound device, and looping
    // keeps the 30 s tone from ending during a slow test. The volume of 70 is checked later.
    mpv = spawn({"mpv", "--no-config", std::string("--script=") + kMprisPlugin, "--ao=null",
                 "--no-video", "--really-quiet", "--loop-file=inf", "--volume=70", track});
    ASSERT_GT(mpv, 0);

    // The host calls this on whichever thread makes the choice, while pin() writes from the test
    // thread, hence the lock.
    host = std::make_unique<MprisPlayerHost>([this]() -> std::optional<std::string> {
      std::lock_guard lock(pinLock);
      return pinned;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // mpv needs time to load its plugin and claim a name. Each isRunning call lists the bus anew,
    // so polling is enough to notice it.
    while (!host->isRunning(PlayerRole::desktop) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(host->isRunning(PlayerRole::desktop)) << "mpv never appeared on the bus";
    controller = NativeMusicController::create(*host, loop, UptimeClock::system(),
                                               NativeMusicController::serialQueues(), nullptr, {});
  }

  void TearDown() override {
    // A poll still running on the controller's queue holds it; it hands the last reference to
    // the loop, so pump until it is gone before the loop and the host it uses go.
    std::weak_ptr<NativeMusicController> gone = controller;
    controller.reset();
    EXPECT_TRUE(loop.runUntil([&] { return gone.expired(); }, std::chrono::seconds(30)));
    stop(mpv);
    host.reset();
    bus.reset();
    // The bus removes its socket as it ends, perhaps while the folder is being removed.
    std::error_code ignored;
    // dir is still empty after a skipped SetUp, and then there is nothing to remove. The
    // error_code overload keeps a failed removal from throwing.
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }

  // Turns the callback interface into a blocking call by pumping the loop until the answer
  // arrives. After 30 s without one the test is marked failed and a null json is returned. The
  // default source shows the desktop player, here mpv.
  json status(const std::string& source = "apple-music") {
    std::optional<json> result;
    controller->fetchStatus(source, [&](const json& s) { result = s; });
    EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
    return result.value_or(json());
  }

  // Works like status(), but returns the state reported after the command. The value is in seconds
  // for seek and in percent for volume, and is left at 0 for commands that take none.
  json command(const std::string& name, double value = 0,
               const std::string& source = "apple-music") {
    std::optional<json> result;
    controller->sendCommand(name, source, value, [&](const json& s) { result = s; });
    EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
    return result.value_or(json());
  }

  // Asks up to 40 times with 100 ms pauses, so about 4 s plus the time of the calls. The last
  // status is returned even if pred was not met, so callers must check what they waited for.
  template <typename F>
  json statusUntil(F pred) {
    json s;
    for (int i = 0; i < 40; ++i) {
      s = status();
      if (pred(s)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }

  // The title goes between single quotes in a shell command, so it must not contain one.
  std::string makeTrack(const std::string& name, const std::string& title, double hz) {
    std::string path = (dir / name).string();
    std::string make = "sox -n -r 44100 -c 2 --comment 'TITLE=" + title +
                       "' --add-comment 'ARTIST=Vornek Lab' " + path + " synth 30 sine " +
                       std::to_string(hz) + " vol 0.1 2>/dev/null";
    EXPECT_EQ(std::system(make.c_str()), 0);
    return path;
  }

  void pin(std::optional<std::string> busName) {
    std::lock_guard lock(pinLock);
    pinned = std::move(busName);
  }

  std::mutex pinLock;
  std::optional<std::string> pinned;  // guarded by pinLock
  fs::path dir;
  std::unique_ptr<testkit::PrivateSessionBus> bus;
  // -1 means that no process is running, which stop() accepts.
  pid_t mpv = -1;
  std::string track;
  PumpableMainLoop loop;
  std::unique_ptr<MprisPlayerHost> host;
  std::shared_ptr<NativeMusicController> controller;
};

TEST_F(MprisIntegrationTest, StatusTransportAndPlayerGone) {
  // mpv can be on the bus before it has loaded the file, so the test waits until both the length
  // and the artist have arrived.
  json s = statusUntil([](const json& s) {
    return s["track"].is_object() && s["track"]["duration"].get<double>() > 0 &&
           s["track"]["artist"] != "";
  });
  ASSERT_TRUE(s["track"].is_object()) << s.dump();
  EXPECT_EQ(s["source"], "apple-music");
  EXPECT_EQ(s["playerState"], "playing");
  EXPECT_EQ(s["volume"], 70);
  EXPECT_EQ(s["track"]["name"], "Test Tone");
  EXPECT_EQ(s["track"]["artist"], "Vornek Lab");
  EXPECT_EQ(s["track"]["album"], "Calibration");
  EXPECT_NEAR(s["track"]["duration"].get<double>(), 30.0, 0.5);
  EXPECT_GE(s["track"]["position"].get<double>(), 0.0);
  ASSERT_TRUE(s["track"].contains("artworkBase64")) << "the cover beside the track";
  EXPECT_EQ(s["track"]["artworkUrl"],
            "data:image/jpeg;base64," + s["track"]["artworkBase64"].get<std::string>());

  EXPECT_EQ(s["playerName"], "mpv");
  EXPECT_EQ(s["players"].size(), 1u) << s.dump();

  json paused = command("playpause");
  EXPECT_EQ(paused["playerState"], "paused") << paused.dump();

  // Seek while paused, then play again.
  json seeked = command("seek", 12.5);
  // Playback is paused, so the position stands still and a tolerance of 0.6 s is enough.
  EXPECT_NEAR(seeked["track"]["position"].get<double>(), 12.5, 0.6) << seeked.dump();
  EXPECT_EQ(command("playpause")["playerState"], "playing");

  command("volume", 40);
  // The host sends 40 percent as the fraction 0.4. The new value may show up only in a later
  // status, hence the polling.
  EXPECT_EQ(statusUntil([](const json& s) { return s["volume"] == 40; })["volume"], 40);

  // "previous" after a long gap goes back to the start of the track.
  command("previous");
  EXPECT_LT(status()["track"]["position"].get<double>(), 3.0);

  // The bus drops the name when the process dies, so the host's next listing finds no desktop
  // player.
  stop(mpv);
  json gone = statusUntil([](const json& s) { return s["appRunning"] == false; });
  EXPECT_EQ(gone["appRunning"], false);
  EXPECT_TRUE(gone["track"].is_null());
}

TEST_F(MprisIntegrationTest, TwoPlayersTheChosenOrLastControlledOneKeepsTheCard) {
  statusUntil([](const json& s) { return s["playerState"] == "playing"; });
  const std::string firstId = status()["playerId"];
  pid_t second = spawn({"mpv", "--no-config", std::string("--script=") + kMprisPlugin, "--ao=null",
                        "--no-video", "--really-quiet", "--loop-file=inf",
                        makeTrack("second.ogg", "Second Tone", 660)});
  ASSERT_GT(second, 0);
  json both = statusUntil([](const json& s) { return s["players"].size() == 2; });
  ASSERT_EQ(both["players"].size(), 2u) << both.dump();
  std::string secondId;
  for (const auto& p : both["players"]) {
    // Both players give the same name, so only their ids, the bus names, tell them apart.
    EXPECT_EQ(p["name"], "mpv");
    if (p["id"] != firstId) secondId = p["id"];
  }
  ASSERT_FALSE(secondId.empty());

  // Chosen: the card follows the choice.
  pin(secondId);
  json chosen = statusUntil(
      [](const json& s) { return s["track"].is_object() && s["track"]["name"] == "Second Tone"; });
  EXPECT_EQ(chosen["playerId"], secondId) << chosen.dump();

  // Not chosen: the player paused from the card stays on it while the other plays, and the
  // same button resumes it.
  pin(std::nullopt);
  // Without a pin either player may be the one chosen, so the test takes whichever answered the
  // command and follows that id.
  json paused = command("playpause");
  const std::string controlled = paused["playerId"];
  EXPECT_EQ(paused["playerState"], "paused") << paused.dump();
  // Four checks 600 ms apart cover about 2.4 s, during which the other player is playing. By
  // status alone that one would rank first; the last-controlled flag, compared before it, keeps
  // the paused player on the card.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    json s = status();
    EXPECT_EQ(s["playerId"], controlled) << s.dump();
    EXPECT_EQ(s["playerState"], "paused");
  }
  json resumed = command("playpause");
  EXPECT_EQ(resumed["playerId"], controlled);
  EXPECT_EQ(resumed["playerState"], "playing") << resumed.dump();
  // The fixture knows only the first mpv, so this one has to be stopped here.
  stop(second);
}

TEST_F(MprisIntegrationTest, SpotifysCardShowsSpotifyAloneAndARefusalIsReported) {
  statusUntil([](const json& s) { return s["playerState"] == "playing"; });
  // mpv plays; Spotify does not run: its card says so rather than showing mpv.
  json absent = status("spotify");
  EXPECT_EQ(absent["source"], "spotify");
  EXPECT_EQ(absent["appRunning"], false) << absent.dump();
  EXPECT_EQ(absent["playerName"], "Spotify");
  // The host leaves a role without a player alone, so the command reaches nobody; the next check
  // confirms that it did not go to mpv instead.
  EXPECT_EQ(command("playpause", 0, "spotify")["appRunning"], false);
  EXPECT_EQ(status()["playerState"], "playing") << "mpv was not paused";

  {
    // The inner scope ends this player's time on the bus before TearDown stops the bus itself.
    RefusingPlayer spotify(MprisPlayerHost::kSpotifyBusName);
    // Starts as an empty object because value() throws on a null json, and the loop condition
    // reads it before the first status.
    json s = json::object();
    for (int i = 0; i < 40 && s.value("appRunning", false) != true; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s = status("spotify");
    }
    ASSERT_TRUE(s["track"].is_object()) << s.dump();
    EXPECT_EQ(s["track"]["name"], "Refrain");
    EXPECT_EQ(s["playerName"], "Spotify");
    json refused = command("playpause", 0, "spotify");
    EXPECT_EQ(refused["playerState"], "playing");
    // The end of the text comes from errorFrom: the method name, then the player's own words. That
    // it says Pause shows that playpause became a plain Pause for a playing player.
    EXPECT_EQ(refused["commandError"], "Spotify refused to pause: Pause: Not allowed here")
        << refused.dump();
    json skipped = command("next", 0, "spotify");
    EXPECT_TRUE(skipped.contains("commandError")) << skipped.dump();
    // The desktop card lists only the desktop's players.
    EXPECT_EQ(status()["players"].size(), 1u);
  }
}

TEST_F(MprisIntegrationTest, HungPlayerDoesNotHoldTheFade) {
  statusUntil([](const json& s) { return s["playerState"] == "playing"; });
  // The bus still lists a stopped process, so the host chooses it and its calls run into the
  // time-out.
  kill(mpv, SIGSTOP);  // keeps its bus name, never answers
  auto start = std::chrono::steady_clock::now();
  json s = command("pause");
  auto took = std::chrono::steady_clock::now() - start;
  // One 2 s time-out marks the player unresponsive; the calls after it fail at once.
  EXPECT_LT(took, std::chrono::seconds(8));
  loop.runPending();
  EXPECT_EQ(s["permissionError"], "script-error") << s.dump();
}

}  // namespace
}  // namespace vornek
