// The page's video messages and the TV's video member through the delegate, on a simulated
// desktop and a real loopback server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/vornek_app_delegate.h"
#include "testing/app_harness.h"
#include "testing/page_pushes.h"
#include "video/sim_window_source.h"

namespace vornek {
namespace {

using nlohmann::json;

// Each test starts from a launched delegate whose video server is already listening. The simulated
// source, the server and the shell stay reachable, so a test sends a message in and reads the
// pushed status out.
class VideoBridgeTest : public ::testing::Test, protected testkit::AppHarness {
 protected:
  VideoBridgeTest() {
    source->setWindows(video::SimWindowSource::demoWindows());
    VideoStreamServer::Options serverOptions;
    serverOptions.advertise = false;
    // A fixed address lets the first test compare the status's host exactly, whatever network the
    // machine has.
    serverOptions.localAddress = [] { return std::optional<std::string>("192.0.2.7"); };
    server = VideoStreamServer::create(loop, source, serverOptions);
    VornekAppDelegate::Options options = baseOptions();
    options.videoServer = server;
    makeDelegate(std::move(options));
    delegate->applicationDidFinishLaunching();
    // The port stays 0 until the server is listening, so without this wait a test could read a
    // status with no usable port.
    EXPECT_TRUE(loop.runUntil([&] { return server->currentStatus().port != 0; }));
    settle();
  }
  // Termination comes first, then the wait for the tap engine, because the engine is reached
  // through the delegate and can't be waited for after the reset.
  ~VideoBridgeTest() override {
    delegate->applicationWillTerminate();
    delegate->tapEngine()->waitUntilIdle();
    delegate.reset();
  }

  // The server is drained before the loop runs, so whatever that work posts to the loop is also
  // handled before a test looks at the result.
  void settle() {
    server->drainForTesting();
    loop.runPending();
  }
  void send(const std::string& text) {
    delegate->handleScriptMessage(json::parse(text));
    settle();
  }
  // Parses the pushes anew from all scripts the shell has received, so back() is the newest status
  // and the size counts pushes since the fixture was built.
  std::vector<json> videoPushes() const {
    return testkit::pushesTo(shell.scripts, "__vornekNativeVideoStatus");
  }

  // Initialised with the members, so it exists when the constructor body fills it and hands it to
  // the server.
  std::shared_ptr<video::SimWindowSource> source = std::make_shared<video::SimWindowSource>(false);
  std::shared_ptr<VideoStreamServer> server;
};

// A request sent before pageReady must leave no push behind, and pageReady itself must then cause
// exactly one.
TEST_F(VideoBridgeTest, NoPushBeforeThePageIsReadyThenTheCurrentStatus) {
  send(R"({"type": "getVideoStatus"})");
  EXPECT_TRUE(videoPushes().empty());
  // Sent without settle(), so the push has to be made before this call returns.
  delegate->handleScriptMessage({{"type", "pageReady"}});
  auto pushes = videoPushes();
  ASSERT_EQ(pushes.size(), 1u);
  const json& s = pushes[0];
  // The eight keys are the ones checked below. Optional ones are left out rather than sent as
  // null, so a stray key fails here.
  EXPECT_EQ(s.size(), 8u) << s.dump();  // no window, file or error yet
  EXPECT_EQ(s["host"], "192.0.2.7");
  EXPECT_EQ(s["port"], server->currentStatus().port);
  EXPECT_EQ(s["mode"], "none");
  EXPECT_EQ(s["fileVersion"], 1);
  EXPECT_EQ(s["isCapturing"], false);
  EXPECT_EQ(s["isDrmTrack"], false);
  EXPECT_EQ(s["token"], server->accessToken());
  EXPECT_TRUE(s["availableWindows"].is_array());
}

TEST_F(VideoBridgeTest, SourceCycleAndStopMessages) {
  delegate->handleScriptMessage({{"type", "pageReady"}});
  // 23068679 is 0x1600007 in decimal, since JSON has no hex numbers; the id checked below is the
  // same window.
  send(R"({"type": "setVideoSource", "source": "window", "windowId": 23068679})");
  EXPECT_EQ(delegate->lastMsgSummary, "setVideoSource(window)");
  json s = videoPushes().back();
  EXPECT_EQ(s["mode"], "window");
  EXPECT_EQ(s["activeWindowId"], 0x1600007);
  EXPECT_EQ(s["activeWindowTitle"], "vlc — holiday.mkv - VLC media player");
  ASSERT_EQ(s["availableWindows"].size(), 3u);
  EXPECT_EQ(s["availableWindows"][0],
            json({{"id", 0x1400003},
                  {"title", "Concert for the Demo - YouTube — Mozilla Firefox"},
                  {"appName", "firefox"},
                  {"width", 1600},
                  {"height", 900}}));

  send(R"({"type": "cycleVideoWindow"})");
  EXPECT_EQ(delegate->lastMsgSummary, "cycleVideoWindow");
  // Cycling goes on from the window shared last, 0x1600007, to 0x1800002.
  EXPECT_EQ(videoPushes().back()["activeWindowId"], 0x1800002);

  send(R"({"type": "stopVideoCapture"})");
  EXPECT_EQ(delegate->lastMsgSummary, "stopVideoCapture");
  EXPECT_EQ(videoPushes().back()["isCapturing"], false);
  // The program lists these windows itself; asking for the desktop's choice shares the best.
  EXPECT_FALSE(videoPushes().back().contains("desktopChoosesWindow"));
  send(R"({"type": "chooseVideoWindow"})");
  EXPECT_EQ(delegate->lastMsgSummary, "chooseVideoWindow");
  EXPECT_EQ(videoPushes().back()["isCapturing"], true);
  send(R"({"type": "stopVideoCapture"})");

  // No source means "auto"; a window id that is not a whole 32-bit number is no window id.
  send(R"({"type": "setVideoSource", "windowId": 2.5})");
  // The 2.5 must be ignored, not cut down to 2, and the missing source shows up in the summary as
  // "auto".
  EXPECT_EQ(delegate->lastMsgSummary, "setVideoSource(auto)");
  EXPECT_EQ(videoPushes().back()["activeWindowId"], 0x1800002);
}

TEST_F(VideoBridgeTest, FileChooserAndClear) {
  delegate->handleScriptMessage({{"type", "pageReady"}});
  auto file = std::filesystem::temp_directory_path() / "vornek-bridge-clip.mkv";
  std::ofstream(file) << "x";
  // A marker value: neither opening the chooser nor cancelling it may overwrite the summary.
  delegate->lastMsgSummary = "before";
  send(R"({"type": "pickVideoFile"})");
  EXPECT_EQ(shell.events.back(), "pickVideoFile");
  shell.answerFilePicker(std::nullopt);  // cancelled
  settle();
  EXPECT_EQ(delegate->lastMsgSummary, "before");

  send(R"({"type": "pickVideoFile"})");
  shell.answerFilePicker(file.string());
  settle();
  EXPECT_EQ(delegate->lastMsgSummary, "pickVideoFile(vornek-bridge-clip.mkv)");
  json s = videoPushes().back();
  EXPECT_EQ(s["mode"], "file");
  EXPECT_EQ(s["fileName"], "vornek-bridge-clip.mkv");
  // A fresh server reports version 1, so 2 means that the chosen file counted once and the
  // cancelled attempt not at all.
  EXPECT_EQ(s["fileVersion"], 2);

  send(R"({"type": "clearVideoFile"})");
  EXPECT_EQ(delegate->lastMsgSummary, "clearVideoFile");
  EXPECT_FALSE(videoPushes().back().contains("fileName"));
  std::filesystem::remove(file);
}

TEST_F(VideoBridgeTest, TvMemberAndTvCommands) {
  delegate->latestMusicStatus = {{"track", {{"videoIsDrm", true}}}};
  EXPECT_EQ(delegate->videoStateForTv()["isDrmTrack"], true);
  // Only a JSON true counts as DRM; the number 1 must not be taken for it.
  delegate->latestMusicStatus = {{"track", {{"videoIsDrm", 1}}}};
  EXPECT_EQ(delegate->videoStateForTv()["isDrmTrack"], false);

  // A command that is not a video one returns false, which tells the caller it was not handled
  // here.
  EXPECT_FALSE(delegate->handleVideoRemoteCommand("setTilt", json::object()));
  EXPECT_TRUE(delegate->handleVideoRemoteCommand("cycleVideoWindow", json::object()));
  settle();
  EXPECT_EQ(delegate->lastMsgSummary, "tv:cycleVideoWindow");
  EXPECT_EQ(delegate->videoStateForTv()["mode"], "window");
  // No file has been chosen in this test, so the command is accepted yet nothing is captured.
  EXPECT_TRUE(delegate->handleVideoRemoteCommand("setVideoSource", {{"source", "file"}}));
  settle();
  EXPECT_EQ(delegate->lastMsgSummary, "tv:setVideoSource(file)");
  EXPECT_EQ(delegate->videoStateForTv()["isCapturing"], false);
  EXPECT_TRUE(delegate->handleVideoRemoteCommand("refreshVideoWindows", json::object()));
  EXPECT_TRUE(delegate->handleVideoRemoteCommand("stopVideoCapture", json::object()));
  // Read with no settle() in between, so the summary must be in place when the command returns.
  EXPECT_EQ(delegate->lastMsgSummary, "tv:stopVideoCapture");
}

}  // namespace
}  // namespace vornek
