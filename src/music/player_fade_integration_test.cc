// A pause from the program fades the player's own stream on a real sound server, and nothing
// else: mpv (with its MPRIS plugin, on a private session bus) plays a 440 Hz tone beside another
// program's 1 kHz tone on the same output, whose monitor is recorded while the card pauses mpv.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "music/mpris_player_host.h"
#include "music/native_music_controller.h"
#include "platform/main_loop.h"
#include "testing/private_session_bus.h"
#include "testing/pulse_test_support.h"

extern char** environ;

namespace vornek {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace pt = pulsetest;

constexpr char kMprisPlugin[] = "/usr/lib/mpv-mpris/mpris.so";
constexpr double kRate = 48000;
constexpr double kWindow = 0.05;

using testkit::onPath;

// Level of `frequency` in one 50 ms window of the left channel, in dBFS (Hann-weighted DFT bin).
double windowDb(const std::vector<float>& interleaved, size_t window, double frequency) {
  const size_t n = static_cast<size_t>(kWindow * kRate);
  double re = 0, im = 0, weights = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t at = (window * n + i) * 2;
    if (at >= interleaved.size()) break;
    double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
    double phase = 2 * M_PI * frequency * i / kRate;
    re += w * interleaved[at] * std::cos(phase);
    im += w * interleaved[at] * std::sin(phase);
    weights += w;
  }
  double amplitude = 2 * std::hypot(re, im) / std::max(weights, 1.0);
  return 20 * std::log10(std::max(amplitude, 1e-9));
}

// The volume of the process's sink input in percent of its own full volume, or -1.
int streamPercent(pid_t pid) {
  auto list = json::parse(pt::shell("pactl -f json list sink-inputs 2>/dev/null"), nullptr, false);
  if (!list.is_array()) return -1;
  for (const auto& in : list) {
    if (!in.contains("properties") ||
        in["properties"].value("application.process.id", "") != std::to_string(pid)) {
      continue;
    }
    for (const auto& [channel, v] : in["volume"].items()) {
      return static_cast<int>(std::lround(v.value("value", 0) * 100.0 / 65536));
    }
  }
  return -1;
}

class PlayerFadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pt::serverAnswers() || !onPath("mpv") || !fs::exists(kMprisPlugin) || !onPath("sox") ||
        !onPath("dbus-daemon") || !onPath("parec")) {
      GTEST_SKIP() << "needs the private sound server (PULSE_SERVER), mpv with mpv-mpris, sox, "
                      "parec and dbus-daemon";
    }
    dir = fs::temp_directory_path() / ("vornek-fade-" + std::to_string(getpid()));
    fs::create_directories(dir);
    bus = std::make_unique<testkit::PrivateSessionBus>(dir);
    ASSERT_TRUE(bus->started());

    const std::string track = (dir / "tone.wav").string();
    ASSERT_EQ(
        std::system(("sox -n -r 48000 -c 2 " + track + " synth 60 sine 440 vol 0.25").c_str()), 0);
    const std::string args[] = {
        "mpv",          "--no-config", std::string("--script=") + kMprisPlugin,
        "--ao=pulse",   "--no-video",  "--really-quiet",
        "--volume=100", track};
    std::vector<char*> argv;
    for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&mpv, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    other = std::make_unique<pt::Background>(pt::toneCommand("other player", 1000, 0.25));

    host = std::make_unique<MprisPlayerHost>();
    NativeMusicController::Options options;
    options.streamFader = makePulseStreamFader();
    controller =
        NativeMusicController::create(*host, loop, UptimeClock::system(),
                                      NativeMusicController::serialQueues(), nullptr, options);
    ASSERT_TRUE(pt::waitFor([&] { return streamPercent(mpv) == 100; }, std::chrono::seconds(15)))
        << "mpv never played to the sound server";
    ASSERT_TRUE(pt::waitFor([&] { return status()["playerState"] == "playing"; },
                            std::chrono::seconds(15)));
    pt::settle(pt::defaultSink());
  }

  void TearDown() override {
    std::weak_ptr<NativeMusicController> gone = controller;
    controller.reset();
    EXPECT_TRUE(loop.runUntil([&] { return gone.expired(); }, std::chrono::seconds(30)));
    if (mpv > 0) {
      kill(mpv, SIGKILL);
      waitpid(mpv, nullptr, 0);
    }
    other.reset();
    host.reset();
    bus.reset();
    // The bus removes its socket as it ends, perhaps while the folder is being removed.
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }

  json status() {
    std::optional<json> result;
    controller->fetchStatus("apple-music", [&](const json& s) { result = s; });
    loop.runUntil([&] { return result.has_value(); }, std::chrono::seconds(30));
    return result.value_or(json());
  }

  json command(const std::string& name) {
    std::optional<json> result;
    controller->sendCommand(name, "apple-music", 0, [&](const json& s) { result = s; });
    loop.runUntil([&] { return result.has_value(); }, std::chrono::seconds(30));
    return result.value_or(json());
  }

  fs::path dir;
  std::unique_ptr<testkit::PrivateSessionBus> bus;
  pid_t mpv = -1;
  std::unique_ptr<pt::Background> other;
  PumpableMainLoop loop;
  std::unique_ptr<MprisPlayerHost> host;
  std::shared_ptr<NativeMusicController> controller;
};

TEST_F(PlayerFadeTest, PauseRampsThePlayersStreamAndLeavesOtherSoundAlone) {
  std::vector<float> take;
  // parec takes a moment to start, more on a loaded machine: the command waits a second.
  std::thread recorder([&] { take = pt::record(pt::defaultSink() + ".monitor", 3.0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  json paused = command("playpause");
  recorder.join();
  EXPECT_EQ(paused["playerState"], "paused") << paused.dump();

  const size_t windows = take.size() / 2 / static_cast<size_t>(kWindow * kRate);
  ASSERT_GE(windows, 40u);
  std::vector<double> player, bystander;
  for (size_t w = 0; w < windows; ++w) {
    player.push_back(windowDb(take, w, 440));
    bystander.push_back(windowDb(take, w, 1000));
  }
  std::string trace;
  for (size_t w = 0; w < windows; ++w) {
    char line[64];
    std::snprintf(line, sizeof line, "%.2fs %.1f/%.1f  ", w * kWindow, player[w], bystander[w]);
    trace += line;
  }
  // The player's tone: full at first (0.25 of full scale, -12 dBFS), then a ramp over more than
  // a few windows, then silence.
  const double start = *std::max_element(player.begin(), player.end());
  EXPECT_NEAR(start, -12, 1.5) << trace;
  size_t firstDown = windows, silent = windows;
  for (size_t w = 0; w < windows; ++w) {
    if (firstDown == windows && player[w] < start - 1.5) firstDown = w;
    if (silent == windows && player[w] < start - 50) silent = w;
  }
  ASSERT_GT(firstDown, 0u) << "the take began after the fade: " << trace;
  // The other program's tone does not dip (the output fade took it to silence for 0.9 s). A
  // window or two lost to a late fragment on a loaded machine is not a dip.
  int dipped = 0;
  for (size_t w = firstDown; w < std::min(windows, firstDown + 20); ++w) {
    if (std::fabs(bystander[w] - (-12)) > 1.5) ++dipped;
  }
  EXPECT_LE(dipped, 2) << trace;
  ASSERT_LT(silent, windows) << "the player never went silent: " << trace;
  EXPECT_GE((silent - firstDown) * kWindow, 0.3) << "a ramp, not a cut: " << trace;
  EXPECT_LE((silent - firstDown) * kWindow, 0.9) << trace;

  // Paused, the player is at its own volume again; resumed, it is heard again.
  EXPECT_TRUE(pt::waitFor([&] { return streamPercent(mpv) == 100; }, std::chrono::seconds(3)))
      << streamPercent(mpv);
  EXPECT_EQ(command("playpause")["playerState"], "playing");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<float> after = pt::record(pt::defaultSink() + ".monitor", 0.5);
  EXPECT_NEAR(windowDb(after, 5, 440), -12, 1.5);
  EXPECT_EQ(streamPercent(mpv), 100);
}

}  // namespace
}  // namespace vornek
