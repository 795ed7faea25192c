// Real clients against the server on loopback: ffmpeg reads the stream and the single frame,
// curl fetches byte ranges, ffprobe plays an MP4 through the file route (seeking to its index at
// the end by ranges).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "testing/shell_command.h"
#include "video/sim_window_source.h"
#include "video/video_stream_server.h"

namespace vornek {
namespace {

using namespace std::chrono_literals;

// The name goes into the shell line unquoted, so pass plain tool names only.
bool onPath(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

const auto run = testkit::runShell;

class VideoClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("ffmpeg") || !onPath("ffprobe") || !onPath("curl")) {
      GTEST_SKIP() << "needs ffmpeg and curl";
    }
    // The process id keeps test programs running side by side out of each other's folder.
    folder = std::filesystem::temp_directory_path() /
             ("vornek-video-clients-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    source->setWindows(video::SimWindowSource::demoWindows());
    VideoStreamServer::Options o;
    o.advertise = false;
    server = VideoStreamServer::create(loop, source, o);
    server->start();
    // start() only queues the work, and the port stays 0 until the listener is ready; the base
    // address can be built only after that.
    ASSERT_TRUE(loop.runUntil([&] { return server->boundPortForTesting() != 0; }));
    base = "http://127.0.0.1:" + std::to_string(server->boundPortForTesting());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped, when no server was made.
    if (server) server->stop();
    std::filesystem::remove_all(folder);
  }
  std::string url(const std::string& path) { return base + path + "?t=" + server->accessToken(); }

  // Declared first and so destroyed last: the server refers to this loop.
  PumpableMainLoop loop;
  std::shared_ptr<video::SimWindowSource> source =
      std::make_shared<video::SimWindowSource>(/*automaticFrames=*/true);
  std::shared_ptr<VideoStreamServer> server;
  std::filesystem::path folder;
  std::string base;
};

TEST_F(VideoClientsTest, FfmpegDecodesTheStreamAndTheSingleFrame) {
  server->setSource("window");  // the top-ranked demo window, 1600x900, captured at 1280x720
  // Capturing and encoding run in the background, and /frame.jpg has no picture to send before the
  // first encoded frame.
  ASSERT_TRUE(loop.runUntil([&] { return server->latestFrame() != nullptr; }));
  auto [probe, probeStatus] =
      run("timeout 20 ffprobe -v error -select_streams v -show_entries "
          "stream=codec_name,width,height -of csv=p=0 '" +
          url("/live.mjpg") + "'");
  EXPECT_EQ(probeStatus, 0);
  EXPECT_EQ(probe, "mjpeg,1280,720\n");
  // Twelve frames decoded from the live stream (half a second at 24 fps).
  auto [count, countStatus] = run("timeout 20 ffmpeg -v error -i '" + url("/live.mjpg") +
                                  "' -frames:v 12 -f framemd5 - | grep -c '^0,'");
  EXPECT_EQ(countStatus, 0);
  // framemd5 prints one line per frame that begins with the stream index, and its header lines
  // begin with #, so grep counts frames alone.
  EXPECT_EQ(count, "12\n");
  auto [frame, frameStatus] =
      run("timeout 20 ffprobe -v error -show_entries "
          "stream=codec_name,width,height -of csv=p=0 '" +
          url("/frame.jpg") + "'");
  EXPECT_EQ(frameStatus, 0);
  EXPECT_EQ(frame, "mjpeg,1280,720\n");
}

TEST_F(VideoClientsTest, CurlRangesMatchTheFileByteForByte) {
  auto file = folder / "noise.webm";
  // Random bytes make a shifted or repeated range show up in the comparison. The content is not
  // real WebM; the server goes by the extension.
  ASSERT_EQ(run("head -c 1000000 /dev/urandom > '" + file.string() + "'").second, 0);
  server->setManualFile(file);
  server->drainForTesting();
  const std::string f = file.string(), part = (folder / "part").string(),
                    expect = (folder / "expect").string();
  // Each range is paired with the same cut made by dd, where bs=1 makes skip and count byte
  // numbers. Range ends are inclusive, so 0-99 is 100 bytes; in a file of 1000000 bytes, 999900-
  // is the last 100 and -1000 starts at 999000.
  struct Case {
    std::string range;   // curl -r
    std::string ddArgs;  // the same bytes cut from the file
  } cases[] = {
      {"0-99", "skip=0 count=100"},
      {"999900-", "skip=999900 count=100"},
      {"-1000", "skip=999000 count=1000"},
      {"500000-799999", "skip=500000 count=300000"},
  };
  for (const auto& c : cases) {
    // With -f curl fails on an HTTP error, and && then ends the chain before a part left by an
    // earlier case is compared. cmp also fails when the lengths differ, as they would if the range
    // were ignored.
    std::string cmd = "curl -sf -r " + c.range + " '" + url("/file") + "' -o '" + part +
                      "' && dd if='" + f + "' of='" + expect + "' bs=1 " + c.ddArgs +
                      " status=none && cmp '" + part + "' '" + expect + "'";
    EXPECT_EQ(run(cmd).second, 0) << c.range;
  }
  EXPECT_EQ(
      run("curl -sf '" + url("/file") + "' -o '" + part + "' && cmp '" + part + "' '" + f + "'")
          .second,
      0);
}

TEST_F(VideoClientsTest, FfprobeReadsAnMp4ThroughTheFileRoute) {
  auto file = folder / "clip.mp4";
  // No faststart: the index sits at the end, so the player must seek there with a range.
  ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=24 -pix_fmt "
                "yuv420p -c:v mpeg4 '" +
                file.string() + "'")
                .second,
            0);
  server->setManualFile(file);
  server->drainForTesting();
  auto [out, status] =
      run("timeout 20 ffprobe -v error -show_entries "
          "stream=codec_name,width,height,nb_frames -of csv=p=0 '" +
          url("/file") + "'");
  EXPECT_EQ(status, 0);
  // Two seconds at 24 frames per second make 48 frames.
  EXPECT_EQ(out, "mpeg4,320,240,48\n");
  // Decoding reads the frames themselves through the route, where the probe above could take its
  // count from the index.
  auto [frames, decodeStatus] =
      run("timeout 20 ffmpeg -v error -i '" + url("/file") + "' -f framemd5 - | grep -c '^0,'");
  EXPECT_EQ(decodeStatus, 0);
  EXPECT_EQ(frames, "48\n");
}

}  // namespace
}  // namespace vornek
