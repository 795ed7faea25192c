// Video sharing: JPEG encoding of one captured frame, the X11 backend's scaling, the Wayland
// backend's crop, conversion and scaling, and the time from a frame handed to the server until
// its last byte has reached every stream client on loopback (1 and 4 clients, frames paced at 24
// per second).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "platform/main_loop.h"
#include "video/frame_convert.h"
#include "video/jpeg_encoder.h"
#include "video/sim_window_source.h"
#include "video/video_stream_server.h"
#include "video/x11_window_source.h"

namespace vornek::video {
namespace {

// A frame with the texture of a real picture: smooth areas plus fine detail and some noise,
// which compresses like a video frame (about 10 to 20 times), unlike a flat test pattern.
Frame picture(int w, int h) {
  Frame f = SimWindowSource::testFrame(w, h, 7);
  std::mt19937 rng(1);
  for (size_t i = 0; i < f.bgra.size(); ++i) {
    if (i % 4 == 3) continue;
    int v = f.bgra[i] + static_cast<int>(rng() % 24) - 12 + ((i / 4 / 3) % 7 == 0 ? 40 : 0);
    f.bgra[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
  return f;
}

void BM_JpegEncode1280x720(benchmark::State& state) {
  Frame f = picture(1280, 720);
  JpegEncoder encoder;
  size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encoder.encode(f);
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JpegEncode1280x720)->Unit(benchmark::kMillisecond);

void BM_ScaleBgra1920x1080To1280x720(benchmark::State& state) {
  Frame source = picture(1920, 1080);
  Frame out;
  out.width = 1280;
  out.height = 720;
  out.stride = 1280 * 4;
  for (auto _ : state) {
    scaleBgra(source.bgra.data(), 1920, 1080, source.stride, out);
    benchmark::DoNotOptimize(out.bgra.data());
  }
}
BENCHMARK(BM_ScaleBgra1920x1080To1280x720)->Unit(benchmark::kMillisecond);

// The Wayland backend's work per frame: a 1600x900 window inside the monitor-size buffer the
// portal sends (RGBx, so the channel swap is included), cropped and scaled to 1280x720.
void BM_ConvertPortalBuffer1920x1080CropTo1280x720(benchmark::State& state) {
  Frame source = picture(1920, 1080);
  VideoBuffer buffer{source.bgra.data(), source.bgra.size(),          1920, 1080, source.stride,
                     PixelLayout::RGBx,  CropRect{160, 90, 1600, 900}};
  for (auto _ : state) {
    auto frame = convertVideoBuffer(buffer, 1280, 720);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ConvertPortalBuffer1920x1080CropTo1280x720)->Unit(benchmark::kMillisecond);

// A stream client on its own thread counting complete parts.
struct StreamReader {
  int fd = -1;
  std::atomic<int> parts{0};
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;

  void start(uint16_t port, const std::string& token) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET /live.mjpg?t=" + token + " HTTP/1.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    thread = std::thread([this] { run(); });
  }
  void run() {
    std::string buffer;
    std::vector<char> chunk(1 << 20);
    size_t at = 0;
    for (;;) {
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      buffer.append(chunk.data(), static_cast<size_t>(n));
      for (;;) {
        size_t part = buffer.find("--vornekframe\r\n", at);
        if (part == std::string::npos) break;
        size_t len = buffer.find("Content-Length: ", part);
        size_t end = buffer.find("\r\n\r\n", part);
        if (len == std::string::npos || end == std::string::npos) break;
        size_t bytes = std::stoul(buffer.substr(len + 16, 12));
        if (buffer.size() < end + 4 + bytes + 2) break;
        at = end + 4 + bytes + 2;
        {
          std::lock_guard<std::mutex> g(m);
          ++parts;
        }
        cv.notify_all();
      }
      if (at > (8u << 20)) {
        buffer.erase(0, at);
        at = 0;
      }
    }
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return parts.load() >= n; });
  }
  void stop() {
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
};

void BM_CaptureToLastByte(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  PumpableMainLoop loop;
  auto source = std::make_shared<SimWindowSource>(false);
  VideoStreamServer::Options options;
  options.advertise = false;
  auto server = VideoStreamServer::create(loop, source, options);
  server->start();
  loop.runUntil([&] { return server->boundPortForTesting() != 0; });
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < clients; ++i) {
    readers.push_back(std::make_unique<StreamReader>());
    readers.back()->start(server->boundPortForTesting(), server->accessToken());
  }
  while (server->streamClientCountForTesting() < static_cast<size_t>(clients)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Frame frame = picture(1280, 720);
  const auto interval = std::chrono::microseconds(1'000'000 / 24);
  auto next = std::chrono::steady_clock::now();
  int sent = 0;
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += interval;
    Frame copy = frame;
    auto t0 = std::chrono::steady_clock::now();
    server->encodeFrame(std::move(copy));
    ++sent;
    for (auto& r : readers) r->waitFor(sent);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  for (auto& r : readers) r->stop();
  server->stop();
}
BENCHMARK(BM_CaptureToLastByte)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornek::video

BENCHMARK_MAIN();
