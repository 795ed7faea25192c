// CPU per shared window stream: the program's video server shares one window to one stream
// client on loopback for a number of seconds and reports the process's CPU time (every thread:
// capture, conversion, scaling, JPEG, sending) per second of streaming and the frames received.
//
//   window_share_cpu x11 [SECONDS]            the first listed window of $DISPLAY
//   window_share_cpu portal TOKEN [SECONDS]   the window the token restores, on the session bus
//                                             (scripts/start-gnome-portal DIR TOKEN)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/main_loop.h"
#include "testing/video_test_support.h"
#include "video/portal_window_source.h"
#include "video/video_stream_server.h"
#include "video/x11_window_source.h"

using namespace vornek;
using namespace std::chrono_literals;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_share_cpu x11|portal [TOKEN] [SECONDS]\n");
    return 2;
  }
  std::string kind = argv[1];
  std::shared_ptr<video::WindowSource> source;
  int seconds = 10;
  if (kind == "portal") {
    if (argc < 3) return 2;
    video::PortalWindowSource::Options o;
    o.restoreToken = argv[2];
    if (argc > 3) seconds = std::atoi(argv[3]);
    source = std::make_shared<video::PortalWindowSource>(o);
  } else {
    if (argc > 2) seconds = std::atoi(argv[2]);
    source = std::make_shared<video::X11WindowSource>();
  }
  PumpableMainLoop loop;
  VideoStreamServer::Options options;
  options.advertise = false;
  auto server = VideoStreamServer::create(loop, source, options);
  server->start();
  if (!loop.runUntil([&] { return server->boundPortForTesting() != 0; })) return 1;
  server->setSource("window");
  if (!loop.runUntil([&] { return server->latestFrame() != nullptr; }, 15s)) {
    std::fprintf(stderr, "no frame: %s\n", server->currentStatus().error.value_or("").c_str());
    return 1;
  }
  int fd = video::testing::connectTo(server->boundPortForTesting());
  video::testing::sendAll(fd, "GET /live.mjpg?t=" + server->accessToken() + " HTTP/1.1\r\n\r\n");
  std::string buffer;
  int parts = 0;
  double cpuStart = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    video::testing::readUntil(
        fd, buffer, [](const std::string& b) { return video::testing::countParts(b) > 0; }, 200ms);
    while (video::testing::countParts(buffer) > 0) {
      video::testing::dropFirstPart(buffer);
      ++parts;
    }
    loop.runUntil([] { return false; }, 1ms);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpuSeconds() - cpuStart;
  auto status = server->currentStatus();
  double width = 0, height = 0;
  if (auto windows = source->shareableWindows()) {
    for (const auto& w : *windows) {
      if (status.activeWindowId == w.number) width = w.width, height = w.height;
    }
  }
  std::printf(
      "%s: %.1f%% of one core (%.3f s CPU in %.1f s), %.1f frames/s received, %s, %.0fx%.0f\n",
      kind.c_str(), 100.0 * cpu / wall, cpu, wall, parts / wall,
      status.activeWindowTitle.value_or("").c_str(), width, height);
  ::close(fd);
  server->stop();
  return 0;
}
