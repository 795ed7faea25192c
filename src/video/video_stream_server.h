#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "video/jpeg_encoder.h"
#include "video/window_selection.h"
#include "video/window_source.h"

namespace vornek {

namespace net {
class Connection;
class Listener;
}  // namespace net

// Shares one desktop window (a Motion-JPEG stream and single frames) or one local media file
// (byte ranges) with TVs on the local network, over a token-guarded HTTP server advertised as
// "_vornek-eq-video._tcp".
//
// Queues and locks:
// - httpQueue ("com.zentrolabs.eq.video.http"): the listener, every connection, the client
//   tables, file sending. The tables are touched nowhere else and need no lock.
// - encodeQueue ("com.zentrolabs.eq.video.encode"): JPEG encoding, one frame at a time.
// - captureQueue ("com.zentrolabs.eq.video.capture"): listing, starting, cycling and stopping
//   captures, strictly one after another, so overlapping requests can never leave a capture
//   running that nothing refers to.
// - stateLock guards every field marked so; it is held only for copies and stores.
// - onStatusChange and refreshWindows' completion run on the main loop, holding the server
//   weakly.
//
// Every public method may be called from any thread and returns at once, except stop(), which
// waits until the capture has stopped and every connection is cancelled.
class VideoStreamServer : public std::enable_shared_from_this<VideoStreamServer> {
 public:
  using WindowOption = video::WindowOption;

  struct Status {
    std::string host;  // IPv4 address to show to TVs, "127.0.0.1" when none is found
    uint16_t port = 0;
    std::string mode;  // "window", "file" or "none"
    std::optional<std::string> fileName;
    int64_t fileVersion = 1;
    std::optional<uint32_t> activeWindowId;
    std::optional<std::string> activeWindowTitle;
    std::vector<WindowOption> availableWindows;
    bool isCapturing = false;
    // The desktop, not the program, lists the windows (Wayland's portal): the page offers its
    // dialog instead of a list.
    bool desktopChoosesWindow = false;
    std::optional<std::string> error;
    std::string token;
  };

  // Protection against clients that hold resources without making progress. The defaults let
  // a slow TV on a good network through untouched: a 256 KiB piece in 30 s is 70 kbit/s.
  struct Limits {
    // A connection that has not sent a complete request head by then is closed.
    std::chrono::milliseconds requestHeadTimeout{10'000};
    // Connections not (yet) streaming; one more is closed at once.
    size_t maxRequestConnections = 32;
    // A connection with unfinished sends none of which completes for this long is closed: a
    // file client or a stream client that stopped reading.
    std::chrono::milliseconds sendStallTimeout{30'000};
  };

  struct Options {
    Limits limits;
    // Advertise through DNS-SD (off in tests that need no Avahi).
    bool advertise = true;
    // The address for the status; the system's by default.
    std::function<std::optional<std::string>()> localAddress;
  };

  static std::shared_ptr<VideoStreamServer> create(MainLoop& mainLoop,
                                                   std::shared_ptr<video::WindowSource> source,
                                                   Options options);
  ~VideoStreamServer();
  VideoStreamServer(const VideoStreamServer&) = delete;
  VideoStreamServer& operator=(const VideoStreamServer&) = delete;

  // Set once before start(); called on the main loop.
  void setOnStatusChange(std::function<void(const Status&)> callback);

  void start();
  void stop();

  // --- Capture (run in order on captureQueue) ---
  void refreshWindows(std::function<void(std::vector<WindowOption>)> completion = nullptr);
  void cycleWindow();
  void startCapture(std::optional<uint32_t> windowId = std::nullopt);
  void stopCapture();
  void setSource(const std::string& source, std::optional<uint32_t> windowId = std::nullopt);
  // Lets the user choose another window in the desktop's dialog and shares it (where the desktop
  // chooses windows; elsewhere the same as startCapture()).
  void chooseWindow();

  // --- Files ---
  void setManualFile(std::optional<std::filesystem::path> file);
  void setAutoMusicFile(std::optional<std::string> path);

  // --- Status ---
  Status currentStatus() const;
  // Empty when the secure random source gave nothing; the server then never listens.
  const std::string& accessToken() const { return token; }
  uint16_t boundPortForTesting() const;

  // A captured frame for the encoder (frames of the running capture arrive here too). Dropped
  // while the previous frame is still being encoded.
  void encodeFrame(video::Frame frame);
  // The most recent JPEG, or nothing.
  std::shared_ptr<const std::string> latestFrame() const;
  // Waits until the capture, encode and HTTP queues have run what was posted before.
  void drainForTesting();
  // Open stream clients (runs on httpQueue).
  size_t streamClientCountForTesting();

  struct Client;

 private:
  VideoStreamServer(MainLoop& mainLoop, std::shared_ptr<video::WindowSource> source,
                    Options options);

  // Status.
  void notifyStatus();

  // Capture, on captureQueue.
  void stopCaptureInternal();
  void startCaptureInternal(std::optional<uint32_t> windowId);
  void cycleWindowInternal();
  void captureStoppedBySystem(uint64_t generation, const std::string& description);
  void captureWindowChanged(uint64_t generation, uint32_t number, const std::string& appLabel);
  void acceptFrame(uint64_t generation, video::Frame frame);

  // HTTP, on httpQueue.
  void startListening();
  void accept(std::shared_ptr<net::Connection> connection);
  void connectionStateChanged(uint64_t id, int state);
  void readRequestHead(uint64_t id);
  void handleRequest(uint64_t id, const std::string& head);
  void sendAndClose(uint64_t id, std::shared_ptr<const std::vector<uint8_t>> bytes);
  void sendTracked(uint64_t id, std::shared_ptr<const std::vector<uint8_t>> bytes,
                   std::function<void(bool error)> then);
  void armStallWatchdog(uint64_t id);
  void serveFrame(uint64_t id, bool headOnly);
  void serveStream(uint64_t id, bool headOnly);
  void serveFile(uint64_t id, bool headOnly, std::optional<std::string> range);
  void sendFileChunk(uint64_t id);
  void watchStreamClient(uint64_t id);
  void broadcastFrame(std::shared_ptr<const std::string> jpeg);
  void removeClient(uint64_t id);
  void closeClient(uint64_t id);
  size_t requestConnectionCount() const;

  // Constant after construction. The queues are declared first so they outlive everything
  // bound to them.
  std::unique_ptr<SerialQueue> httpQueue;
  std::unique_ptr<SerialQueue> encodeQueue;
  std::unique_ptr<SerialQueue> captureQueue;
  MainLoop& mainLoop;
  const std::shared_ptr<video::WindowSource> source;
  const Options options;
  const std::string token;

  std::function<void(const Status&)> onStatusChange;  // set before start(); read on main loop

  mutable std::mutex stateLock;
  uint16_t boundPort = 0;                                 // guarded by stateLock
  std::optional<std::filesystem::path> manualFileURL;     // guarded by stateLock
  std::optional<std::filesystem::path> autoMusicFileURL;  // guarded by stateLock
  int64_t fileVersionCounter = 1;                         // guarded by stateLock
  std::string preferredSource = "auto";                   // guarded by stateLock
  std::optional<uint32_t> activeWindowId;                 // guarded by stateLock
  std::optional<std::string> activeWindowTitle;           // guarded by stateLock
  std::vector<WindowOption> availableWindows;             // guarded by stateLock
  std::optional<std::string> captureError;                // guarded by stateLock
  std::unique_ptr<video::CaptureStream> scStream;         // guarded by stateLock
  // Bumped at every start and stop: frames and stop reports of an older capture are ignored.
  uint64_t captureGeneration = 0;                 // guarded by stateLock
  bool isCapturingFlag = false;                   // guarded by stateLock
  bool isEncodingFrame = false;                   // guarded by stateLock
  std::shared_ptr<const std::string> latestJpeg;  // guarded by stateLock

  video::JpegEncoder encoder;  // encodeQueue only

  // httpQueue only.
  std::shared_ptr<net::Listener> listener;
  std::unordered_map<uint64_t, std::shared_ptr<Client>> clients;
};

}  // namespace vornek
