// The Wayland backend against a real desktop: a headless GNOME Shell with PipeWire and the GNOME
// portal (scripts/start-gnome-portal), started once for all cases, sharing a foot terminal whose
// content changes. The terminal's window is approved in the permission store beforehand, so no
// dialog waits for a user. Skipped where those packages are missing.

#include "video/portal_window_source.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "testing/shell_command.h"
#include "video/video_stream_server.h"
#include "video/window_selection.h"

namespace vornek {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApprovedToken = "6f1c2b8e-4d3a-4e5f-9a7b-1c2d3e4f5a6b";

const auto run = testkit::runShell;

// The desktop, for the whole test program.
struct Desktop {
  std::filesystem::path dir;
  std::string bus;       // its session bus, with the portal
  std::string emptyBus;  // a bus without any portal
  std::string skipReason;
};
Desktop* desktop = nullptr;

class PortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop = new Desktop;
    const char* source = std::getenv("VORNEK_SOURCE_DIR");
    if (!source) {
      desktop->skipReason = "VORNEK_SOURCE_DIR is not set";
      return;
    }
    if (run("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null").second != 0) {
      desktop->skipReason = "needs ffmpeg";
      return;
    }
    char pattern[] = "/tmp/vornek-portal.XXXXXX";
    if (!::mkdtemp(pattern)) {
      desktop->skipReason = "no temporary folder";
      return;
    }
    desktop->dir = pattern;
    auto [out, status] = run(std::string(source) + "/scripts/start-gnome-portal '" +
                             desktop->dir.string() + "' " + kApprovedToken + " 2>&1");
    if (status != 0) {
      desktop->skipReason = out;
      return;
    }
    auto at = out.find("VORNEK_PORTAL_BUS='");
    if (at == std::string::npos) {
      desktop->skipReason = "no bus address: " + out;
      return;
    }
    at += 19;
    desktop->bus = out.substr(at, out.find('\'', at) - at);
    // The portal tells apps apart by their /proc entries, which it cannot open for another
    // user's process: as root the test becomes the desktop's user, before any thread starts.
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam("vornek-portal");
      if (!user || ::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
          ::setuid(user->pw_uid) != 0) {
        desktop->skipReason = "cannot become the desktop's user";
        return;
      }
      // A process that changed its user is not dumpable: its /proc entries would stay root's.
      ::prctl(PR_SET_DUMPABLE, 1);
    }
  }

  static void TearDownTestSuite() {
    if (!desktop->dir.empty()) {
      std::ifstream pids(desktop->dir / "pids");
      // Last started, first stopped: the clients before the compositor and the buses.
      std::vector<pid_t> all;
      for (pid_t pid; pids >> pid;) all.push_back(pid);
      for (auto it = all.rbegin(); it != all.rend(); ++it) ::kill(*it, SIGTERM);
      std::this_thread::sleep_for(200ms);
      for (pid_t pid : all) ::kill(pid, SIGKILL);
      std::error_code ignored;
      std::filesystem::remove_all(desktop->dir, ignored);
    }
    delete desktop;
    desktop = nullptr;
  }

  void SetUp() override {
    if (!desktop->skipReason.empty()) GTEST_SKIP() << desktop->skipReason;
  }

  void TearDown() override {
    if (server) server->stop();
  }

  void startServer(std::shared_ptr<video::WindowSource> source) {
    VideoStreamServer::Options o;
    o.advertise = false;
    server = VideoStreamServer::create(loop, std::move(source), o);
    server->start();
    ASSERT_TRUE(loop.runUntil([&] { return server->boundPortForTesting() != 0; }));
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server->boundPortForTesting()) + path +
           "?t=" + server->accessToken();
  }

  std::shared_ptr<video::PortalWindowSource> makeSource(std::string token, std::string bus) {
    video::PortalWindowSource::Options o;
    o.restoreToken = std::move(token);
    o.busAddress = std::move(bus);
    o.onRestoreToken = [this](const std::string& t) {
      std::lock_guard<std::mutex> g(tokenLock);
      storedTokens.push_back(t);
    };
    return std::make_shared<video::PortalWindowSource>(o);
  }

  std::string lastStoredToken() {
    std::lock_guard<std::mutex> g(tokenLock);
    return storedTokens.empty() ? "" : storedTokens.back();
  }

  size_t storedTokenCount() {
    std::lock_guard<std::mutex> g(tokenLock);
    return storedTokens.size();
  }

  PumpableMainLoop loop;
  std::shared_ptr<VideoStreamServer> server;
  std::mutex tokenLock;
  std::vector<std::string> storedTokens;  // guarded by tokenLock
};

TEST_F(PortalTest, SharesTheChosenWindowAndSharesItAgainWithoutAsking) {
  auto source = makeSource(kApprovedToken, desktop->bus);
  startServer(source);
  server->setSource("window");
  // A dialog would hold the first frame back for good.
  ASSERT_TRUE(loop.runUntil([&] { return server->latestFrame() != nullptr; }, 10s))
      << server->currentStatus().error.value_or("no error");
  auto status = server->currentStatus();
  EXPECT_TRUE(status.isCapturing);
  EXPECT_TRUE(status.desktopChoosesWindow);
  EXPECT_FALSE(lastStoredToken().empty()) << "the token the desktop answers with is kept";
  // The title GNOME keeps with the token reaches the label.
  EXPECT_TRUE(loop.runUntil([&] {
    return server->currentStatus().activeWindowTitle.value_or("").find("vornek-portal-test") !=
           std::string::npos;
  })) << server->currentStatus().activeWindowTitle.value_or("(none)");

  // The stream has the window's proportions, not the monitor's 1280x720.
  auto windows = source->shareableWindows();
  ASSERT_TRUE(windows && windows->size() == 1);
  auto expected = video::captureSize((*windows)[0].width, (*windows)[0].height);
  EXPECT_LT((*windows)[0].width, 1280);
  // The page's list shows the window's title and size once they are known.
  EXPECT_TRUE(loop.runUntil([&] {
    auto listed = server->currentStatus().availableWindows;
    return listed.size() == 1 && listed[0].title == "vornek-portal-test" &&
           listed[0].width == video::roundedDimension((*windows)[0].width);
  }));
  auto [probe, probeStatus] =
      run("timeout 20 ffprobe -v error -select_streams v -show_entries "
          "stream=codec_name,width,height -of csv=p=0 '" +
          url("/live.mjpg") + "'");
  EXPECT_EQ(probeStatus, 0);
  EXPECT_EQ(probe, "mjpeg," + std::to_string(expected.width) + "," +
                       std::to_string(expected.height) + "\n");
  // The clock in the terminal moves: 24 frames (one second) are not all alike.
  auto [sums, sumStatus] = run("timeout 20 ffmpeg -v error -i '" + url("/live.mjpg") +
                               "' -frames:v 24 -f framemd5 - | grep '^0,' | awk '{print $NF}'");
  EXPECT_EQ(sumStatus, 0);
  std::istringstream lines(sums);
  std::set<std::string> distinct;
  int frames = 0;
  for (std::string line; std::getline(lines, line); ++frames) distinct.insert(line);
  EXPECT_EQ(frames, 24);
  EXPECT_GE(distinct.size(), 3u);
  auto [frame, frameStatus] =
      run("timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
          url("/frame.jpg") + "'");
  EXPECT_EQ(frameStatus, 0);
  EXPECT_EQ(frame, "mjpeg\n");

  // Stopped, then shared again: the stored token restores the window without a dialog.
  server->stopCapture();
  ASSERT_TRUE(loop.runUntil([&] { return !server->currentStatus().isCapturing; }));
  size_t tokensBefore = storedTokenCount();
  server->setSource("window");
  ASSERT_TRUE(loop.runUntil([&] { return server->latestFrame() != nullptr; }, 10s))
      << server->currentStatus().error.value_or("no error");
  EXPECT_GT(storedTokenCount(), tokensBefore) << "the restored session's token is kept again";

  // A TV naming some other window number, or cycling, still gets the window chosen.
  server->setSource("window", 4242);
  EXPECT_TRUE(loop.runUntil(
      [&] {
        auto s = server->currentStatus();
        return s.isCapturing && s.activeWindowId == (*windows)[0].number &&
               server->latestFrame() != nullptr;
      },
      10s));

  // PipeWire goes away (the desktop's last act in this program: the stack is not used after).
  std::ifstream pids(desktop->dir / "pids");
  std::vector<pid_t> all;
  for (pid_t pid; pids >> pid;) all.push_back(pid);
  ASSERT_GE(all.size(), 3u);
  ::kill(all[2], SIGKILL);  // after the two buses
  ASSERT_TRUE(loop.runUntil([&] { return server->currentStatus().error.has_value(); }, 10s));
  auto ended = server->currentStatus();
  EXPECT_FALSE(ended.isCapturing);
  // Which is seen first depends on the desktop: its session closing or our connection breaking.
  EXPECT_TRUE(
      *ended.error == video::captureStoppedMessage(video::PortalWindowSource::kPipeWireLost) ||
      *ended.error == video::captureStoppedMessage(video::PortalWindowSource::kSessionClosed))
      << *ended.error;
}

}  // namespace
}  // namespace vornek
