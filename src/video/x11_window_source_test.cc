/*
 * Tests window listing and capture against a private Xvfb display with openbox as its window
 * manager, plus the scaler on a plain buffer without any display. The suite setup starts both
 * servers once and leaves the display name in static state; when that name is empty, each fixture
 * test is skipped. A test opens xterms with its own class names, polls the source until they are
 * listed, then captures by window number. Frames arrive through callbacks into a mutex-guarded
 * collector, which the test polls with a timeout.
 */
#include "video/x11_window_source.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace vornek::video {
namespace {

using namespace std::chrono_literals;

// The shell's `command -v` exits with 0 only when it finds the tool, so the exit status is the
// whole answer.
bool onPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Returns -1 when the start fails, a value that end() ignores. Taking `args` by value gives
// writable strings, and argv and envp point straight into them, so neither vector may change
// before the spawn call.
pid_t spawn(std::vector<std::string> args, const std::string& display) {
  // The UTF-8 locale matters for xterm, whose title argument contains non-ASCII characters in the
  // listing test.
  std::vector<std::string> env = {"DISPLAY=" + display, "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end(pid_t pid) {
  // kill() gives 0 and negative ids a wider meaning: -1 would signal every process we may signal.
  // The guard keeps a failed or unused pid away from it. The waitpid() below blocks until the
  // child is gone and reaps it.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A private X server with a window manager, so the test owns everything it sees.
class X11CaptureTest : public ::testing::Test {
 protected:
  // Every early return leaves `display` empty, which SetUp() turns into a skip. Xvfb picks a free
  // display number itself and writes it to the pipe once it is ready, so the read doubles as the
  // wait for startup.
  static void SetUpTestSuite() {
    if (!onPath("Xvfb") || !onPath("openbox") || !onPath("xterm")) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    pid_t pid;
    std::vector<std::string> args = {"Xvfb", "-displayfd",  fd,          "-screen",
                                     "0",    "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) return;
    ::close(fds[1]);
    // Stored before the read, so that teardown also ends a server that never reported its number.
    xvfb = pid;
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n <= 0) return;
    std::string number(buf);
    while (!number.empty() && number.back() == '\n') number.pop_back();
    // Xvfb ends the number with a newline; "99\n" becomes ":99".
    display = ":" + number;
    wm = spawn({"openbox", "--sm-disable"}, display);
    // Gives openbox time to take over the display before a test opens its first window.
    std::this_thread::sleep_for(500ms);
  }
  static void TearDownTestSuite() {
    // The window manager is a client of the server, so it is ended first.
    end(wm);
    end(xvfb);
  }
  void SetUp() override {
    if (display.empty()) GTEST_SKIP() << "needs Xvfb, openbox and xterm";
  }
  void TearDown() override {
    for (pid_t p : terms) end(p);
  }

  pid_t term(const std::string& cls, const std::string& title, const std::string& colour) {
    pid_t p = spawn({"xterm", "-class", cls, "-T", title, "-bg", colour, "-geometry", "100x30+0+0",
                     "-xrm", "XTerm*utf8Title: true"},
                    display);
    terms.push_back(p);
    return p;
  }

  // An xterm needs time to appear, so the list is read up to 100 times, 100 ms apart, about ten
  // seconds in all. A list that cannot be read counts as one more failed try.
  std::optional<ShareableWindow> waitFor(X11WindowSource& source, const std::string& cls) {
    for (int i = 0; i < 100; ++i) {
      if (auto list = source.shareableWindows()) {
        for (const auto& w : *list) {
          if (w.appName == cls && w.onScreen) return w;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  static inline std::string display;
  static inline pid_t xvfb = -1, wm = -1;
  std::vector<pid_t> terms;
};

// Callbacks write here from the capture's thread while the test reads, hence the lock. They hold
// `this`, so the object must outlive the capture.
struct Frames {
  std::mutex m;
  int count = 0;
  Frame last;
  std::string stopped;
  std::atomic<bool> stoppedSeen{false};
  WindowSource::Callbacks callbacks() {
    return {[this](Frame f) {
              std::lock_guard<std::mutex> g(m);
              ++count;
              last = std::move(f);
            },
            [this](const std::string& why) {
              std::lock_guard<std::mutex> g(m);
              // Written before the flag is set, so a test that has seen stoppedSeen can read the
              // text without the lock.
              stopped = why;
              stoppedSeen = true;
            },
            nullptr};
  }
  int frames() {
    std::lock_guard<std::mutex> g(m);
    return count;
  }
  // Colour of the frame's centre, as R, G, B.
  std::array<int, 3> centre() {
    std::lock_guard<std::mutex> g(m);
    // Needs at least one delivered frame. For 640x360 this is row 180, byte 1280 within the row;
    // the bytes lie as B, G, R, A and are returned in reverse.
    const uint8_t* p = last.bgra.data() + (last.height / 2) * last.stride + (last.width / 2) * 4;
    return {p[2], p[1], p[0]};
  }
};

// The condition is tested before the clock, so it gets one more try after the last sleep.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(X11CaptureTest, ListsRealWindowsWithTitlesAndClasses) {
  term("VornekProbeA", "Probe Ünï ✓ video", "red");
  X11WindowSource source(display);
  auto w = waitFor(source, "VornekProbeA");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Probe Ünï ✓ video");
  // The -class option changes only the class half of WM_CLASS; the instance half still comes from
  // the program's name.
  EXPECT_EQ(w->appInstance, "xterm");
  EXPECT_EQ(w->layer, 0);
  EXPECT_FALSE(w->ownProcess);
  EXPECT_GT(w->width, 280);
  EXPECT_EQ(source.currentTitle(w->number), "Probe Ünï ✓ video");
}

TEST_F(X11CaptureTest, CapturesACoveredWindowFollowsResizeAndEndsWhenClosed) {
  pid_t target = term("VornekProbeRed", "red one", "red");
  X11WindowSource source(display);
  auto red = waitFor(source, "VornekProbeRed");
  ASSERT_TRUE(red);
  term("VornekProbeBlue", "blue one", "blue");  // same place, on top
  ASSERT_TRUE(waitFor(source, "VornekProbeBlue"));

  // Declared before the stream, so it is destroyed after it.
  Frames frames;
  auto stream = source.startCapture(red->number, {640, 360, 24}, frames.callbacks());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(waitUntil([&] { return frames.frames() >= 3; }));
  auto c = frames.centre();
  EXPECT_GT(c[0], 200);  // red, although the blue window covers it
  EXPECT_LT(c[2], 60);

  // Resize: the pixmap is named again and frames keep coming at the configured size.
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_TRUE(d);
  XResizeWindow(d, red->number, 900, 500);
  // Waits until the server has processed the resize, so the frames counted from here on come after
  // it.
  XSync(d, False);
  int before = frames.frames();
  ASSERT_TRUE(waitUntil([&] { return frames.frames() >= before + 10; }));
  {
    std::lock_guard<std::mutex> g(frames.m);
    EXPECT_EQ(frames.last.width, 640);
    EXPECT_EQ(frames.last.height, 360);
  }
  EXPECT_GT(frames.centre()[0], 200);
  XCloseDisplay(d);

  // At most 24 frames a second.
  before = frames.frames();
  std::this_thread::sleep_for(1s);
  // Two frames above the rate allow for a sleep that runs long and for where the second begins.
  EXPECT_LE(frames.frames() - before, 26);

  end(target);
  ASSERT_TRUE(waitUntil([&] { return frames.stoppedSeen.load(); }));
  EXPECT_EQ(frames.stopped, "the window was closed");
  stream->stop();
}

TEST_F(X11CaptureTest, StartOnAMissingWindowFailsQuietly) {
  X11WindowSource source(display);
  Frames frames;
  // The test relies on this id belonging to no window.
  EXPECT_FALSE(source.startCapture(0x7fffff0, {320, 180, 24}, frames.callbacks()));
  EXPECT_EQ(source.currentTitle(0x7fffff0), std::nullopt);
}

TEST(ScaleBgra, HalvesAndKeepsFlatColours) {
  // Sixteen pixels of four bytes, so a source row is 16 bytes. Alpha goes in as 0 and must come
  // out as 255, while the flat colour may move by one through rounding.
  std::vector<uint8_t> src(4 * 4 * 4);
  for (size_t i = 0; i < src.size(); i += 4) {
    src[i] = 10;
    src[i + 1] = 20;
    src[i + 2] = 30;
    src[i + 3] = 0;
  }
  Frame out;
  out.width = 2;
  out.height = 2;
  out.stride = 8;
  scaleBgra(src.data(), 4, 4, 16, out);
  for (size_t i = 0; i < out.bgra.size(); i += 4) {
    EXPECT_NEAR(out.bgra[i], 10, 1);
    EXPECT_NEAR(out.bgra[i + 2], 30, 1);
    EXPECT_EQ(out.bgra[i + 3], 255);
  }
}

}  // namespace
}  // namespace vornek::video
