/*
 * Drives a real VideoStreamServer over local sockets and checks its routing, token check, frame
 * stream, file ranges, limits against idle or stalled clients, capture control and status reports.
 * The fixture builds the server on a simulated window source and a main loop that the test pumps
 * itself, so status callbacks arrive only while a test runs that loop. Server calls return before
 * their work is done. A test therefore drains the queues, pumps the loop or waits for a condition
 * before it checks a result. Tests that need short timeouts pass their own limits to
 * startServer(); the others run with the defaults.
 */
#include "video/video_stream_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "testing/video_test_support.h"
#include "video/http_request.h"
#include "video/sim_window_source.h"

namespace vornek {
namespace {

using namespace std::chrono_literals;
using namespace video::testing;
using video::SimWindowSource;
using Status = VideoStreamServer::Status;

// The application name fills both appName and appInstance, so a test cannot tell from this helper
// which of the two the server reads.
video::ShareableWindow window(uint32_t n, const std::string& title, const std::string& app,
                              double w = 1280, double h = 720) {
  video::ShareableWindow s;
  s.number = n;
  s.title = title;
  s.appName = app;
  s.appInstance = app;
  s.width = w;
  s.height = h;
  return s;
}

// A frame that compresses badly, so a few of them fill a socket's buffers.
video::Frame noiseFrame(int w, int h, uint32_t seed) {
  // Rows are tightly packed at four bytes a pixel. The cast comes first so that the product is
  // computed in size_t, not int.
  video::Frame f{w, h, w * 4, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::mt19937_64 rng(seed);
  // Fills eight bytes per draw; with an odd pixel count the last four bytes stay zero. The same
  // seed gives the same frame, so tests pass a new seed for each picture.
  for (size_t i = 0; i + 8 <= f.bgra.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(f.bgra.data() + i, &v, 8);
  }
  return f;
}

// Holds one server per test with everything it uses. The status callback captures the fixture
// itself, which is why TearDown() stops and releases the server before the members go away.
class VideoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // Tests within one process reuse the name, since TearDown() removes the folder.
    folder = std::filesystem::temp_directory_path() /
             ("vornek-video-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    // stop() waits until the capture has ended and the connections are cancelled, so it comes
    // before the folder is deleted. The pointer is null when a test never started a server.
    if (server) server->stop();
    server.reset();
    std::filesystem::remove_all(folder);
  }

  // Brings up a listening server and records its port and token. The callback has to be set before
  // start(), and start() returns before the port is bound, hence the wait for a port other than 0.
  void startServer(VideoStreamServer::Limits limits = {}) {
    VideoStreamServer::Options o;
    o.advertise = false;
    // A fixed address makes the host in the status predictable on every machine; the capture test
    // compares against it.
    o.localAddress = [] { return std::optional<std::string>("192.0.2.7"); };
    o.limits = limits;
    server = VideoStreamServer::create(loop, source, o);
    server->setOnStatusChange([this](const Status& s) { statuses.push_back(s); });
    server->start();
    ASSERT_TRUE(loop.runUntil([&] { return server->boundPortForTesting() != 0; }));
    port = server->boundPortForTesting();
    token = server->accessToken();
  }

  std::string get(const std::string& target, const std::string& extra = "",
                  const std::string& method = "GET") {
    // The last CR LF ends the head, so each header line passed in extra must bring its own CR LF.
    return request(port, method + " " + target + " HTTP/1.1\r\nHost: tv\r\n" + extra + "\r\n");
  }
  // Appends the token as the first query parameter, so the path must not contain a query already.
  std::string withToken(const std::string& path) { return path + "?t=" + token; }

  // Draining after each frame matters twice: the JPEG is ready when this returns, and the next
  // call is not dropped for arriving while this frame is still being encoded.
  void encode(const video::Frame& f) {
    server->encodeFrame(f);
    server->drainForTesting();
  }

  std::filesystem::path writeFile(const std::string& name, size_t bytes) {
    auto p = folder / name;
    std::ofstream out(p, std::ios::binary);
    // The i / 251 term shifts the pattern so that it does not simply repeat every 256 bytes: byte
    // 0 is 0, but byte 256 is 1792 + 1 = 1793, stored as 1. A range served from a wrong offset
    // then shows up in the comparison.
    for (size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 7 + i / 251));
    return p;
  }

  // The status delivered last, after the server's queues and the main loop settle.
  Status settledStatus() {
    // The order matters: the queues must finish first, because their work posts the status
    // callbacks that runPending() then delivers. A default Status comes back if none has been
    // delivered yet.
    server->drainForTesting();
    loop.runPending();
    return statuses.empty() ? Status{} : statuses.back();
  }

  PumpableMainLoop loop;
  // Shared with the server, so a test can change windows, push frames or inject failures while the
  // server captures from it.
  std::shared_ptr<SimWindowSource> source = std::make_shared<SimWindowSource>(false);
  std::shared_ptr<VideoStreamServer> server;
  // Filled by the callback on the main loop, which the test thread pumps, so it needs no lock.
  std::vector<Status> statuses;
  std::filesystem::path folder;
  uint16_t port = 0;
  std::string token;
};

TEST_F(VideoServerTest, RoutesAndFixedAnswers) {
  startServer();
  // Differs from the real token in one character and keeps its length. The replacement depends on
  // the character found there, so the result can never equal the token.
  const std::string wrongToken = std::string(token).replace(5, 1, token[5] == 'a' ? "b" : "a");
  // The rows fix the order of the checks: method, then token, then path. DELETE on an unknown path
  // without a token is 405, GET on it is 403, and only with the token is it 404. Methods match in
  // any case but paths do not, empty query pairs are skipped, and the first t parameter counts.
  // 204 means the request was accepted while no frame exists yet.
  struct Case {
    std::string method, target, status;
  } cases[] = {
      {"POST", withToken("/live.mjpg"), "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE", "/nowhere", "HTTP/1.1 405 Method Not Allowed"},
      {"GET", "/frame.jpg", "HTTP/1.1 403 Forbidden"},
      {"GET", "/frame.jpg?t=", "HTTP/1.1 403 Forbidden"},
      {"GET", "/frame.jpg?t=" + wrongToken, "HTTP/1.1 403 Forbidden"},
      {"GET", "/frame.jpg?t=%" + token.substr(1), "HTTP/1.1 403 Forbidden"},
      {"GET", "/nowhere", "HTTP/1.1 403 Forbidden"},
      {"GET", withToken("/nowhere"), "HTTP/1.1 404 Not Found"},
      {"GET", withToken("/Frame.jpg"), "HTTP/1.1 404 Not Found"},
      {"GET", withToken("/file"), "HTTP/1.1 404 Not Found"},  // no file chosen
      {"get", withToken("/frame.jpg"), "HTTP/1.1 204 No Content"},
      {"GET", "/frame.jpg?&&t=" + token + "&t=" + wrongToken, "HTTP/1.1 204 No Content"},
  };
  for (const auto& c : cases) {
    auto answer = get(c.target, "", c.method);
    EXPECT_EQ(statusLine(answer), c.status) << c.method << " " << c.target;
  }
  // HEAD on the stream: its head alone, then the connection closes.
  EXPECT_EQ(get(withToken("/live.mjpg"), "", "HEAD"), video::responses::kStreamHead);
  // The whole answer is compared, including the Allow header. The path does not exist, yet the
  // method is refused first.
  EXPECT_EQ(get(withToken("/x"), "", "PUT"),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

TEST_F(VideoServerTest, SingleFrameCarriesTheLatestJpegAndHeadHasNoBody) {
  startServer();
  encode(SimWindowSource::testFrame(640, 360, 1));
  auto jpeg = server->latestFrame();
  ASSERT_TRUE(jpeg);
  // FF D8 is the marker that starts every JPEG.
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  auto answer = get(withToken("/frame.jpg"));
  // Adding 4 keeps the blank line that ends the head, which the expected text includes.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4), video::frameResponseHead(jpeg->size()));
  EXPECT_EQ(bodyOf(answer), *jpeg);
  // HEAD announces the same length as GET but sends no body bytes.
  auto head = get(withToken("/frame.jpg"), "", "HEAD");
  EXPECT_EQ(head, video::frameResponseHead(jpeg->size()));
}

TEST_F(VideoServerTest, HeadOfExactly16384BytesIsAnsweredOneMoreIsDropped) {
  startServer();
  // The limit counts the request line with its CR LF and the header text, but not the CR LF CR LF
  // that ends the head. The padding is computed from the token's actual length, so the sum is
  // exact.
  std::string line = "GET " + withToken("/frame.jpg") + " HTTP/1.1\r\n";
  std::string filler = "X-Pad: ";
  // Head bytes before CR LF CR LF: line + filler + padding = 16384 exactly.
  std::string pad(16384 - line.size() - filler.size(), 'p');
  int fd = connectTo(port);
  ASSERT_TRUE(sendAll(fd, line + filler + pad));
  // Lets the server take in the full 16384 bytes before the terminator arrives, so it must keep
  // waiting at exactly the limit.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sendAll(fd, "\r\n\r\n"));
  EXPECT_EQ(statusLine(readToEnd(fd, 3s)), "HTTP/1.1 204 No Content");
  ::close(fd);

  fd = connectTo(port);
  // These bytes contain no end of head, so the size alone closes the connection, without any
  // answer.
  sendAll(fd, std::string(20000, 'a'));
  bool closed = false;
  EXPECT_EQ(readToEnd(fd, 3s, &closed), "");
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST_F(VideoServerTest, StreamSendsTheLatestFrameAtOnceAndAdmitsFourClients) {
  startServer();
  encode(SimWindowSource::testFrame(320, 180, 1));
  const std::string req = "GET " + withToken("/live.mjpg") + " HTTP/1.1\r\n\r\n";
  std::vector<int> fds;
  // Each client waits for its first part before the next one connects, so all four are surely
  // admitted before the fifth tries. The part arrives although no new frame is made, because a new
  // client gets the latest one.
  for (int i = 0; i < 4; ++i) {
    int fd = connectTo(port);
    sendAll(fd, req);
    std::string got;
    EXPECT_TRUE(readUntil(
        fd, got, [](const std::string& b) { return countParts(b) >= 1; }, 3s));
    EXPECT_EQ(got.substr(0, video::responses::kStreamHead.size()), video::responses::kStreamHead);
    fds.push_back(fd);
  }
  EXPECT_EQ(statusLine(request(port, req)), "HTTP/1.1 503 Service Unavailable");
  ::close(fds.back());
  fds.pop_back();
  // The server notices the closed socket only some time later. Without this wait the replacement
  // client could still be counted as a fifth and get 503.
  ASSERT_TRUE(loop.runUntil([&] { return server->streamClientCountForTesting() == 3; }));
  int fd = connectTo(port);
  sendAll(fd, req);
  std::string got;
  EXPECT_TRUE(readUntil(
      fd, got, [](const std::string& b) { return countParts(b) >= 1; }, 3s));
  fds.push_back(fd);

  // Every client gets the next frame; stopping the capture leaves them connected, without parts.
  encode(SimWindowSource::testFrame(320, 180, 2));
  // Each buffer starts empty, so the part it finds was read after the client's first one.
  for (int c : fds) {
    std::string more;
    EXPECT_TRUE(readUntil(
        c, more, [](const std::string& b) { return countParts(b) >= 1; }, 3s));
  }
  // Stopping also discards the latest frame, even one fed in directly through encodeFrame(), so a
  // single-frame request goes back to 204.
  server->stopCapture();
  server->drainForTesting();
  EXPECT_EQ(statusLine(get(withToken("/frame.jpg"))), "HTTP/1.1 204 No Content");
  EXPECT_EQ(server->streamClientCountForTesting(), 4u);
  for (int c : fds) ::close(c);
}

TEST_F(VideoServerTest, AStalledStreamClientNeitherHoldsBackOthersNorStaysForever) {
  VideoStreamServer::Limits limits;
  limits.sendStallTimeout = 1500ms;
  startServer(limits);
  const std::string req = "GET " + withToken("/live.mjpg") + " HTTP/1.1\r\n\r\n";
  // This client sends its request and then never reads, so the server's sends to it back up.
  int stalled = connectTo(port, 4096);
  sendAll(stalled, req);
  int reader = connectTo(port);
  sendAll(reader, req);
  // Both clients must be registered before the first frame, or the reader could miss it and the
  // loop below would lose step.
  ASSERT_TRUE(loop.runUntil([&] { return server->streamClientCountForTesting() == 2; }));
  std::string got;
  const int frames = 24;
  for (int i = 0; i < frames; ++i) {
    encode(noiseFrame(1280, 720, static_cast<uint32_t>(i)));
    // The reading client receives each frame before the next is made, whatever the other does.
    ASSERT_TRUE(readUntil(
        reader, got, [](const std::string& b) { return countParts(b) >= 1; }, 5s))
        << "frame " << i;
    // Keeps what follows the first part, so the next pass has to find a further part.
    dropFirstPart(got);
  }
  // The stalled one is dropped once its sends have made no progress for the stall time.
  ASSERT_TRUE(loop.runUntil([&] { return server->streamClientCountForTesting() == 1; }, 6s));
  ::close(stalled);
  ::close(reader);
}

TEST_F(VideoServerTest, FileRangesOverTheWire) {
  startServer();
  // The upper-case extension checks that the content type is chosen without regard to case.
  auto path = writeFile("clip.M4V", 1000);
  server->setManualFile(path);
  std::string all;
  {
    std::ifstream in(path, std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Ranges are traced on 1000 bytes: a suffix of 100 starts at 1000 - 100 = 900, and a start of
  // 2000 is pulled back to the last byte, 999, instead of being refused. Header name and unit
  // match in any case. An unknown unit is ignored and the whole file is sent with 200.
  struct Case {
    std::string range;
    std::string status;
    std::string contentRange;
    size_t first, length;
  } cases[] = {
      {"", "HTTP/1.1 200 OK", "", 0, 1000},
      {"Range: bytes=-100\r\n", "HTTP/1.1 206 Partial Content", "bytes 900-999/1000", 900, 100},
      {"rAnGe: BYTES=0-9\r\n", "HTTP/1.1 206 Partial Content", "bytes 0-9/1000", 0, 10},
      {"Range: bytes=2000-\r\n", "HTTP/1.1 206 Partial Content", "bytes 999-999/1000", 999, 1},
      {"Range: items=0-9\r\n", "HTTP/1.1 200 OK", "", 0, 1000},
  };
  for (const auto& c : cases) {
    auto answer = get(withToken("/file"), c.range);
    EXPECT_EQ(statusLine(answer), c.status) << c.range;
    EXPECT_NE(answer.find("Content-Type: video/mp4\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Content-Range: ") != std::string::npos, !c.contentRange.empty());
    if (!c.contentRange.empty()) {
      EXPECT_NE(answer.find("Content-Range: " + c.contentRange + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(bodyOf(answer), all.substr(c.first, c.length)) << c.range;
    auto head = get(withToken("/file"), c.range, "HEAD");
    // For each range, HEAD must give exactly the head that GET gave.
    EXPECT_EQ(head, answer.substr(0, answer.find("\r\n\r\n") + 4)) << c.range;
  }
}

TEST_F(VideoServerTest, LargeEmptyAndIrregularFiles) {
  startServer();
  // Several 256 KiB pieces, then the connection closes.
  auto big = writeFile("big.mkv", 3 * 262144 + 17);
  server->setManualFile(big);
  auto answer = get(withToken("/file"));
  EXPECT_NE(answer.find("Content-Type: video/x-matroska"), std::string::npos);
  EXPECT_EQ(bodyOf(answer).size(), 3u * 262144 + 17);

  // An empty file is a normal 200 with length 0, not an error.
  server->setManualFile(writeFile("empty.mp4", 0));
  EXPECT_EQ(get(withToken("/file")),
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");

  // Only regular files are served: a folder or a FIFO (which would block a plain open) is 404.
  server->setManualFile(folder);
  EXPECT_EQ(statusLine(get(withToken("/file"))), "HTTP/1.1 404 Not Found");
  auto fifo = folder / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  server->setManualFile(fifo);
  EXPECT_EQ(statusLine(get(withToken("/file"))), "HTTP/1.1 404 Not Found");
  // The path is accepted when set; that the file is missing shows only when it is requested.
  server->setManualFile(folder / "gone.mp4");
  EXPECT_EQ(statusLine(get(withToken("/file"))), "HTTP/1.1 404 Not Found");
}

// Descriptors this process holds open on `path`.
size_t openDescriptorsOf(const std::filesystem::path& path) {
  // The server runs inside the test process, so its open files appear here too. Each entry is a
  // link to the opened file, so the path must be spelled as the kernel reports it. An entry that
  // vanishes during the walk reads as an empty path and does not count.
  size_t n = 0;
  std::error_code e;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", e)) {
    std::error_code ignored;
    n += std::filesystem::read_symlink(entry.path(), ignored) == path;
  }
  return n;
}

TEST_F(VideoServerTest, LongRangesArriveWholeAndClientsLeavingMidBodyCostNothing) {
  startServer();
  // Longer than one client's share of a turn on the HTTP queue, from odd offsets.
  const size_t size = 10u << 20;
  auto path = writeFile("long.mp4", size);
  server->setManualFile(path);
  std::string all(size, '\0');
  // The temporary stream closes at the end of this statement, so the test's own descriptor is not
  // counted by openDescriptorsOf() later.
  std::ifstream(path, std::ios::binary).read(all.data(), static_cast<std::streamsize>(size));
  // Both ends of a range are included, so 1-9437185 is 9437185 bytes long, one more than 9 MiB.
  struct Case {
    std::string range;
    size_t first, length;
  } cases[] = {
      {"", 0, size},
      {"Range: bytes=12345-\r\n", 12345, size - 12345},
      {"Range: bytes=1-9437185\r\n", 1, 9437185},
  };
  for (const auto& c : cases) {
    auto body = bodyOf(get(withToken("/file"), c.range));
    EXPECT_EQ(body.size(), c.length) << c.range;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
    EXPECT_TRUE(body == all.substr(c.first, c.length)) << c.range;
  }

  // Clients that go away mid-body: reset at once, or after a half close (the server's next write
  // then fails with EPIPE, which raises SIGPIPE unless the writer prevents it).
  const std::string req = "GET " + withToken("/file") + " HTTP/1.1\r\n\r\n";
  for (bool halfCloseFirst : {false, true, false, true}) {
    int fd = connectTo(port, 4096);
    ASSERT_GE(fd, 0);
    sendAll(fd, req);
    // Reading more than 1000 bytes first makes sure the body is under way when the client leaves.
    std::string got;
    readUntil(
        fd, got, [](const std::string& b) { return b.size() > 1000; }, 5s);
    if (halfCloseFirst) {
      ::shutdown(fd, SHUT_WR);
      // Gives the server time to see the end of the client's input before the socket closes fully.
      std::this_thread::sleep_for(100ms);
    } else {
      // Lingering for zero seconds makes close() send a reset instead of an orderly end.
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
  }
  // A correct answer here shows that the process and its HTTP queue survived the clients that
  // left.
  EXPECT_EQ(bodyOf(get(withToken("/file"), "Range: bytes=-10\r\n")), all.substr(size - 10));
  // Every client closed its file.
  EXPECT_TRUE(loop.runUntil([&] { return openDescriptorsOf(path) == 0; }));
}

TEST_F(VideoServerTest, FileClientsThatStopReadingAreDroppedSlowOnesAreNot) {
  VideoStreamServer::Limits limits;
  limits.sendStallTimeout = 600ms;
  startServer(limits);
  const size_t size = 24u << 20;
  server->setManualFile(writeFile("long.mp4", size));
  const std::string req = "GET " + withToken("/file") + " HTTP/1.1\r\n\r\n";

  int stalled = connectTo(port, 4096);
  sendAll(stalled, req);
  // A slow reader: a small piece now and then, slower than the server could send, but always
  // some progress within the stall time.
  const size_t slowSize = 1u << 20;
  auto slowServer = writeFile("slow.mp4", slowSize);
  // Longer than the 600 ms stall time, so the server has given up before the client starts to
  // read.
  std::this_thread::sleep_for(1500ms);  // the stalled client's sends stop making progress
  bool closed = false;
  // Yields only what was already on its way when the connection was dropped, which is far less
  // than 24 MiB.
  std::string partial = readToEnd(stalled, 5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(partial.size(), size);  // cut short
  ::close(stalled);

  server->setManualFile(slowServer);
  int slow = connectTo(port, 4096);
  sendAll(slow, req);
  std::string got;
  bool slowClosed = false;
  auto until = std::chrono::steady_clock::now() + 20s;
  // Each pass asks for a little over 64 KiB more and then rests 20 ms, well within the stall time.
  // The deadline only keeps a broken server from hanging the test.
  while (!slowClosed && std::chrono::steady_clock::now() < until) {
    // n takes the size before the read starts; got grows during the call, so comparing with its
    // current size would never succeed.
    readUntil(
        slow, got, [n = got.size()](const std::string& b) { return b.size() > n + 65536; }, 1s,
        &slowClosed, 16384);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(bodyOf(got).size(), slowSize);
  ::close(slow);
}

TEST_F(VideoServerTest, HalfAHeadAndIdleConnectionsAreBounded) {
  VideoStreamServer::Limits limits;
  limits.requestHeadTimeout = 400ms;
  limits.maxRequestConnections = 32;
  startServer(limits);
  // A stream client is not a request connection: it survives the flood.
  int stream = connectTo(port);
  sendAll(stream, "GET " + withToken("/live.mjpg") + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(loop.runUntil([&] { return server->streamClientCountForTesting() == 1; }));

  // An unfinished head occupies one of the 32 request slots, which leaves at most 31 for the idle
  // connections below.
  int half = connectTo(port);
  sendAll(half, "GET /frame.jpg?t=");
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(connectTo(port));
  // Beyond the cap, connections are closed at once.
  int closedAtOnce = 0;
  for (int fd : idle) {
    // A connection that is still held has nothing to read and times out after 100 ms. A closed one
    // becomes readable at once, and recv() returns 0 or an error.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char b;
      if (::recv(fd, &b, 1, 0) <= 0) ++closedAtOnce;
    }
  }
  // With at most 31 slots free, at least 64 - 31 = 33 must be closed. It is a lower bound because
  // the polling can outlast the 400 ms head time, after which held connections close as well.
  EXPECT_GE(closedAtOnce, 64 - 31);
  // After the head time every one of them is gone, without a byte of answer.
  bool closed = false;
  EXPECT_EQ(readToEnd(half, 3s, &closed), "");
  EXPECT_TRUE(closed);
  for (int fd : idle) {
    bool c = false;
    EXPECT_EQ(readToEnd(fd, 3s, &c), "");
    EXPECT_TRUE(c);
    ::close(fd);
  }
  ::close(half);
  // The slots are free again, so a normal request gets through, and the stream client is still
  // connected.
  EXPECT_EQ(statusLine(get(withToken("/frame.jpg"))), "HTTP/1.1 204 No Content");
  EXPECT_EQ(server->streamClientCountForTesting(), 1u);
  ::close(stream);
}

// --- Capture and status ---

TEST_F(VideoServerTest, CaptureStartsReportsAndEndsWhenTheWindowCloses) {
  source->setWindows({window(7, "Cats - YouTube", "firefox"), window(8, "Notes", "Gedit")});
  startServer();
  // No window id is given, so the server chooses one itself; here it takes window 7.
  server->setSource("window");
  auto s = settledStatus();
  EXPECT_TRUE(s.isCapturing);
  EXPECT_EQ(s.mode, "window");
  EXPECT_EQ(s.activeWindowId, 7u);
  // The reported title joins application name and window title with a dash.
  EXPECT_EQ(s.activeWindowTitle, "firefox — Cats - YouTube");
  EXPECT_EQ(s.availableWindows.size(), 2u);
  EXPECT_EQ(s.host, "192.0.2.7");
  EXPECT_EQ(s.token, token);
  EXPECT_FALSE(s.error);

  EXPECT_EQ(source->pushFrame(), 1);
  server->drainForTesting();
  ASSERT_TRUE(server->latestFrame());

  // Closing the window ends the capture from outside: the status carries the reason, and the mode
  // falls to "none" although "window" was requested, since there is neither a capture nor a file.
  source->closeWindow(7);
  s = settledStatus();
  EXPECT_FALSE(s.isCapturing);
  EXPECT_EQ(s.error, "Window capture stopped (the window was closed).");
  EXPECT_EQ(s.mode, "none");
}

TEST_F(VideoServerTest, CycleWrapsAndFailuresCarryTheirMessages) {
  source->setWindows({window(1, "a video", "Gimp"), window(2, "b", "Gimp")});
  startServer();
  // With no capture running, cycling starts at the first window; from the last it wraps, giving 1,
  // 2, 1.
  server->cycleWindow();
  EXPECT_EQ(settledStatus().activeWindowId, 1u);
  server->cycleWindow();
  EXPECT_EQ(settledStatus().activeWindowId, 2u);
  server->cycleWindow();
  EXPECT_EQ(settledStatus().activeWindowId, 1u);

  // The running window is gone and the only one left is not offered for sharing, so cycling ends
  // the capture with an error.
  source->setWindows({window(3, "Files", "nautilus")});
  server->cycleWindow();
  auto s = settledStatus();
  EXPECT_FALSE(s.isCapturing);
  EXPECT_EQ(s.error, std::string(video::kNoWindowMessage));

  source->setWindows({window(4, "c", "Gimp")});
  source->failNextStart();
  server->startCapture();
  s = settledStatus();
  EXPECT_FALSE(s.isCapturing);
  EXPECT_EQ(s.error, std::string(video::kCaptureUnavailableMessage));

  source->failListing(true);
  // Starts non-empty, so finding it empty afterwards proves that the completion ran and delivered
  // an empty list.
  std::vector<VideoStreamServer::WindowOption> listed = {{9, "x", "y", 1, 1}};
  // The completion runs when settledStatus() pumps the loop, while the list it refers to is still
  // in scope.
  server->refreshWindows([&](std::vector<VideoStreamServer::WindowOption> l) { listed = l; });
  settledStatus();
  EXPECT_TRUE(listed.empty());
  EXPECT_EQ(statuses.back().error, std::string(video::kCaptureUnavailableMessage));
}

TEST_F(VideoServerTest, OverlappingStartsLeaveExactlyOneCaptureAndStopEndsIt) {
  source->setWindows({window(1, "a", "Gimp"), window(2, "b", "Gimp")});
  startServer();
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. It shifts the
    // pattern per thread: thread 0 cycles at i = 0, 3, 6 and 9 and starts window 1 or 2 otherwise.
    // In all, 40 calls compete.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if ((i + t) % 3 == 0)
          server->cycleWindow();
        else
          server->startCapture(static_cast<uint32_t>(1 + (i % 2)));
      }
    });
  }
  // All callers must have posted their work before the drain, or a late start could follow the
  // count.
  for (auto& c : callers) c.join();
  server->drainForTesting();
  EXPECT_EQ(source->runningCaptures(), 1);
  server->stopCapture();
  server->drainForTesting();
  EXPECT_EQ(source->runningCaptures(), 0);
}

TEST_F(VideoServerTest, ModeAndFileVersions) {
  source->setWindows({window(1, "a", "Gimp")});
  startServer();
  auto music = writeFile("song.webm", 10);
  auto mine = writeFile("mine.mp4", 10);
  EXPECT_EQ(settledStatus().mode, "none");
  EXPECT_EQ(settledStatus().fileVersion, 1);

  server->cycleWindow();  // from "auto", a successful capture makes the preference "window"
  EXPECT_EQ(settledStatus().mode, "window");
  server->setAutoMusicFile(music.string());
  EXPECT_EQ(settledStatus().mode, "window");  // the preference is "window" and a capture runs
  EXPECT_EQ(settledStatus().fileVersion, 2);
  server->setSource("auto");  // a file exists: the capture stops, the file shows
  auto s = settledStatus();
  EXPECT_EQ(s.mode, "file");
  EXPECT_FALSE(s.isCapturing);
  EXPECT_EQ(s.fileName, "song.webm");

  server->setAutoMusicFile(music.string());  // unchanged: no new version
  // Of these two calls only the second changes anything, so the version goes from 2 to 3.
  server->setAutoMusicFile(std::string());   // gone
  EXPECT_EQ(settledStatus().fileVersion, 3);
  // Unlike the automatic file, setting a manual file counts each time, even for the same path: 3
  // becomes 4, then 5.
  server->setManualFile(mine);
  server->setManualFile(mine);
  EXPECT_EQ(settledStatus().fileVersion, 5);
  server->setAutoMusicFile(music.string());  // a manual file is set: no new version
  s = settledStatus();
  EXPECT_EQ(s.fileVersion, 5);
  EXPECT_EQ(s.fileName, "mine.mp4");
  // The automatic file set while the manual one was in force was remembered and shows again now.
  server->setManualFile(std::nullopt);
  EXPECT_EQ(settledStatus().fileName, "song.webm");
  server->setAutoMusicFile(folder.string());  // not a regular file
  EXPECT_EQ(settledStatus().fileName, std::nullopt);
  // File names are bytes on Linux; the status carries valid UTF-8.
  server->setManualFile(writeFile("bad\xff name.mp4", 1));
  // The byte FF cannot occur in UTF-8, so it is replaced by the three bytes of U+FFFD, the
  // replacement character.
  EXPECT_EQ(settledStatus().fileName, "bad\xEF\xBF\xBD name.mp4");
}

}  // namespace
}  // namespace vornek
