/*
 * Keeps a list of pretend windows and feeds painted frames to the captures started on them.
 * startCapture registers a Capture in `captures` and returns a SimStream that shares it; frames
 * then reach its callbacks through deliverFrame, from the capture's own thread or from pushFrame.
 * Stopping the stream, closing the window and destroying the source all go through Capture::end.
 * Where both locks are needed, `lock` is taken before the capture's `deliver`, and callbacks run
 * with `lock` released.
 */
#include "video/sim_window_source.h"

#include <algorithm>
#include <chrono>

namespace vornek::video {

struct SimWindowSource::Capture {
  uint32_t number = 0;
  WindowSource::CaptureConfig config;
  WindowSource::Callbacks callbacks;
  // Serialises delivery against stop(): after stop() returns no callback runs.
  std::mutex deliver;
  bool stopped = false;  // guarded by deliver
  uint64_t frameIndex = 0;
  std::thread thread;
  std::mutex wakeLock;
  std::condition_variable wake;
  bool quit = false;  // guarded by wakeLock

  void deliverFrame() {
    // Held through onFrame, so end() waits for a frame in progress before it marks the capture
    // stopped.
    std::lock_guard<std::mutex> g(deliver);
    if (stopped) return;
    callbacks.onFrame(testFrame(config.width, config.height, frameIndex++));
  }
  void end(const std::string* why) {
    {
      // Set under wakeLock so the change cannot fall between the thread's check of `quit` and its
      // sleep, which would lose the wake-up.
      std::lock_guard<std::mutex> g(wakeLock);
      quit = true;
    }
    wake.notify_all();
    // Joined before `deliver` is taken: the thread may be waiting for that mutex in deliverFrame.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    std::lock_guard<std::mutex> g(deliver);
    // Only the first end() gets past here, so onStopped runs at most once; a null `why` is a plain
    // stop and reports nothing.
    if (stopped) return;
    stopped = true;
    if (why && callbacks.onStopped) callbacks.onStopped(*why);
  }
};

namespace {

class SimStream : public CaptureStream {
 public:
  explicit SimStream(std::shared_ptr<SimWindowSource::Capture> capture)
      : capture(std::move(capture)) {}
  ~SimStream() override { stop(); }
  void stop() override { capture->end(nullptr); }

 private:
  // Shared with the source, so a stream may outlive it: the source's destructor ends the capture,
  // and a later stop() finds it stopped.
  std::shared_ptr<SimWindowSource::Capture> capture;
};

}  // namespace

SimWindowSource::SimWindowSource(bool automaticFrames) : automatic(automaticFrames) {}

SimWindowSource::~SimWindowSource() {
  std::vector<std::shared_ptr<Capture>> running;
  {
    std::lock_guard<std::mutex> g(lock);
    running.swap(captures);
  }
  for (auto& c : running) c->end(nullptr);
}

std::vector<ShareableWindow> SimWindowSource::demoWindows() {
  auto w = [](uint32_t n, const char* title, const char* app, double width, double height) {
    ShareableWindow s;
    s.number = n;
    s.title = title;
    s.appName = app;
    s.appInstance = app;
    s.width = width;
    s.height = height;
    return s;
  };
  return {w(0x1400003, "Concert for the Demo - YouTube — Mozilla Firefox", "firefox", 1600, 900),
          w(0x1600007, "holiday.mkv - VLC media player", "vlc", 1280, 720),
          w(0x1800002, "Terminal", "XTerm", 800, 500)};
}

// Captures already running on a window missing from the new list go on; closeWindow is what ends
// them.
void SimWindowSource::setWindows(std::vector<ShareableWindow> list) {
  std::lock_guard<std::mutex> g(lock);
  windows = std::move(list);
}

void SimWindowSource::failListing(bool fail) {
  std::lock_guard<std::mutex> g(lock);
  listingFails = fail;
}

void SimWindowSource::failNextStart() {
  std::lock_guard<std::mutex> g(lock);
  startFails = true;
}

void SimWindowSource::closeWindow(uint32_t number) {
  std::vector<std::shared_ptr<Capture>> ended;
  {
    // The window and its captures go under one lock, so a startCapture for this number either is
    // in the list by now or finds no window.
    std::lock_guard<std::mutex> g(lock);
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [&](const ShareableWindow& w) { return w.number == number; }),
                  windows.end());
    for (auto it = captures.begin(); it != captures.end();) {
      if ((*it)->number == number) {
        ended.push_back(*it);
        it = captures.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::string why = "the window was closed";
  for (auto& c : ended) c->end(&why);
}

int SimWindowSource::pushFrame() {
  std::vector<std::shared_ptr<Capture>> running;
  {
    std::lock_guard<std::mutex> g(lock);
    // Drop captures that were stopped through their stream.
    captures.erase(std::remove_if(captures.begin(), captures.end(),
                                  [](const std::shared_ptr<Capture>& c) {
                                    std::lock_guard<std::mutex> d(c->deliver);
                                    return c->stopped;
                                  }),
                   captures.end());
    running = captures;
  }
  for (auto& c : running) c->deliverFrame();
  return static_cast<int>(running.size());
}

int SimWindowSource::runningCaptures() const {
  std::lock_guard<std::mutex> g(lock);
  // Captures stopped through their stream stay in the list until pushFrame prunes it, so they are
  // skipped here.
  return static_cast<int>(std::count_if(captures.begin(), captures.end(), [](const auto& c) {
    std::lock_guard<std::mutex> d(c->deliver);
    return !c->stopped;
  }));
}

int SimWindowSource::startCount() const {
  std::lock_guard<std::mutex> g(lock);
  return starts;
}

std::optional<std::vector<ShareableWindow>> SimWindowSource::shareableWindows() {
  std::lock_guard<std::mutex> g(lock);
  if (listingFails) return std::nullopt;
  return windows;
}

std::unique_ptr<CaptureStream> SimWindowSource::startCapture(uint32_t number, CaptureConfig config,
                                                             Callbacks callbacks) {
  auto capture = std::make_shared<Capture>();
  {
    std::lock_guard<std::mutex> g(lock);
    // Counts attempts, refused ones included.
    ++starts;
    // A refusal here uses up failNextStart(), while failListing() holds until it is switched off.
    if (startFails || listingFails) {
      startFails = false;
      return nullptr;
    }
    bool exists = std::any_of(windows.begin(), windows.end(),
                              [&](const ShareableWindow& w) { return w.number == number; });
    if (!exists || config.width <= 0 || config.height <= 0) return nullptr;
    capture->number = number;
    capture->config = config;
    capture->callbacks = std::move(callbacks);
    captures.push_back(capture);
  }
  if (automatic) {
    Capture* c = capture.get();
    capture->thread = std::thread([c] {
      // At 24 frames per second this is 41666 microseconds; a rate of 0 or less counts as 1.
      auto interval =
          std::chrono::microseconds(1'000'000 / std::max(1, c->config.maxFramesPerSecond));
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        // Deadlines add up from the start time, so the time spent painting does not slow the rate.
        next += interval;
        {
          std::unique_lock<std::mutex> g(c->wakeLock);
          if (c->wake.wait_until(g, next, [c] { return c->quit; })) return;
        }
        c->deliverFrame();
      }
    });
  }
  return std::make_unique<SimStream>(capture);
}

std::optional<std::string> SimWindowSource::currentTitle(uint32_t number) {
  std::lock_guard<std::mutex> g(lock);
  for (const auto& w : windows) {
    if (w.number == number) return w.title;
  }
  return std::nullopt;
}

Frame SimWindowSource::testFrame(int width, int height, uint64_t index) {
  Frame f;
  f.width = width;
  f.height = height;
  f.stride = width * 4;
  f.bgra.resize(static_cast<size_t>(f.stride) * height);
  // The bar moves 8 pixels a frame and wraps: at width 1280, frame 3 puts it at 24 and frame 160
  // back at 0. It is 80 pixels wide there and is cut off at the right edge.
  int bar = width > 0 ? static_cast<int>((index * 8) % static_cast<uint64_t>(width)) : 0;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = f.bgra.data() + static_cast<size_t>(y) * f.stride;
    for (int x = 0; x < width; ++x) {
      bool inBar = x >= bar && x < bar + width / 16;
      // Bytes are blue, green, red, alpha. Red runs from 128 to 191 and repeats every 64 frames.
      row[4 * x + 0] = inBar ? 255 : static_cast<uint8_t>(x * 255 / std::max(1, width));
      row[4 * x + 1] = inBar ? 255 : static_cast<uint8_t>(y * 255 / std::max(1, height));
      row[4 * x + 2] = inBar ? 255 : static_cast<uint8_t>(128 + (index & 63));
      row[4 * x + 3] = 255;
    }
  }
  return f;
}

}  // namespace vornek::video
