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
#include "video/capture_controller.h"
#include "video/http_client.h"
#include "video/latest_frame.h"
#include "video/window_selection.h"
#include "video/window_source.h"

namespace vornek {

namespace net {
class Connection;
class Listener;
}  // namespace net

// Shares one desktop window (a Motion-JPEG stream and single frames) or one local media file
// (byte ranges) with TVs on the local network, over a token-guarded HTTP server advertised as
// "_vornek-eq-video._tcp". It coordinates the pieces: the capture controller (with its JPEG
// encoder), the latest frame they share, the listener, and one client object per connection
// (video/http_client.h), routed by the request head.
//
// Queues and locks:
// - httpQueue ("com.zentrolabs.eq.video.http"): the listener, every connection and the client
//   table. The table is touched nowhere else and needs no lock.
// - the capture controller's queues (video/capture_controller.h).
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

  // Protection against clients that hold resources without making progress.
  using Limits = video::ClientLimits;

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

 private:
  VideoStreamServer(MainLoop& mainLoop, Options options);

  void notifyStatus();
  std::optional<std::filesystem::path> chosenFile() const;

  // httpQueue.
  void startListening();
  void accept(std::shared_ptr<net::Connection> connection);
  void route(const std::shared_ptr<video::HttpClient>& client, const std::string& head);
  void serveFrame(video::HttpClient& client, bool headOnly);
  void serveStream(const std::shared_ptr<video::HttpClient>& client, bool headOnly);
  void serveFile(const std::shared_ptr<video::HttpClient>& client, bool headOnly,
                 std::optional<std::string> range);
  void broadcastFrame(const video::LatestFrame::Encoded& frame);
  void closeAllClients();

  // Constant after construction. The queue is declared first so it outlives everything bound to
  // it.
  std::unique_ptr<SerialQueue> httpQueue;
  MainLoop& mainLoop;
  const Options options;
  const std::string token;
  const std::shared_ptr<video::LatestFrame> frames;
  std::shared_ptr<video::CaptureController> capture;    // set in create()
  std::shared_ptr<const video::ClientHost> clientHost;  // set in create()

  std::function<void(const Status&)> onStatusChange;  // set before start(); read on main loop

  mutable std::mutex stateLock;
  uint16_t boundPort = 0;                                 // guarded by stateLock
  std::optional<std::filesystem::path> manualFileURL;     // guarded by stateLock
  std::optional<std::filesystem::path> autoMusicFileURL;  // guarded by stateLock
  int64_t fileVersionCounter = 1;                         // guarded by stateLock
  std::string preferredSource = "auto";                   // guarded by stateLock

  // httpQueue only.
  std::shared_ptr<net::Listener> listener;
  std::unordered_map<uint64_t, std::shared_ptr<video::HttpClient>> clients;
};

}  // namespace vornek
