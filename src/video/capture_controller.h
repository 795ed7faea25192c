#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_queue.h"
#include "video/jpeg_encoder.h"
#include "video/latest_frame.h"
#include "video/window_selection.h"
#include "video/window_source.h"

namespace vornek::video {

// The window capture's lifecycle (listing, starting, cycling, stopping) and its JPEG encoding,
// for the video server.
//
// Queues and locks:
// - captureQueue ("com.zentrolabs.eq.video.capture"): listing, starting, cycling and stopping,
//   strictly one after another, so overlapping requests can never leave a capture running that
//   nothing refers to.
// - encodeQueue ("com.zentrolabs.eq.video.encode"): JPEG encoding, one frame at a time.
// - stateLock guards every field marked so; it is held only for copies and stores (and the
//   latest frame's store, whose lock is taken inside it).
// - The events run on captureQueue (changed, started) or encodeQueue (encoded), with no lock
//   held.
//
// Every public method may be called from any thread and returns at once, except stopAndWait()
// and drain().
class CaptureController : public std::enable_shared_from_this<CaptureController> {
 public:
  struct Events {
    std::function<void()> changed;  // the status below changed
    std::function<void()> started;  // a capture started: the window is what the user wants shared
    std::function<void(const LatestFrame::Encoded&)> encoded;  // a new latest frame
  };

  struct Status {
    std::optional<uint32_t> activeWindowId;
    std::optional<std::string> activeWindowTitle;
    std::vector<WindowOption> availableWindows;
    bool isCapturing = false;
    std::optional<std::string> error;
  };

  static std::shared_ptr<CaptureController> create(std::shared_ptr<WindowSource> source,
                                                   std::shared_ptr<LatestFrame> frames,
                                                   Events events);
  ~CaptureController();
  CaptureController(const CaptureController&) = delete;
  CaptureController& operator=(const CaptureController&) = delete;

  // Then hands the list to `then`, on captureQueue.
  void refreshWindows(std::function<void(std::vector<WindowOption>)> then);
  void cycleWindow();
  void start(std::optional<uint32_t> windowId);
  void stop();
  // Forgets the desktop's choice first (see WindowSource::forgetChoice).
  void chooseAnew();
  void stopAndWait();

  // The window a later start() without an id takes.
  void preferWindow(uint32_t windowId);
  void clearError();
  Status status() const;
  const WindowSource& windowSource() const { return *source; }

  // Dropped while the previous frame is still being encoded.
  void encodeFrame(Frame frame);
  // Waits until the capture and encode queues have run what was posted before.
  void drain();

 private:
  CaptureController(std::shared_ptr<WindowSource> source, std::shared_ptr<LatestFrame> frames,
                    Events events);

  // captureQueue.
  void stopInternal();
  void startInternal(std::optional<uint32_t> windowId);
  void cycleInternal();
  void fail(std::string_view message);
  void stoppedBySystem(uint64_t generation, const std::string& description);
  void windowChanged(uint64_t generation, uint32_t number, const std::string& appLabel);
  void acceptFrame(uint64_t generation, Frame frame);
  template <typename F>
  void onCaptureQueue(F f);

  // Constant after construction; the queues are declared first so they outlive everything bound
  // to them.
  std::unique_ptr<SerialQueue> encodeQueue;
  std::unique_ptr<SerialQueue> captureQueue;
  const std::shared_ptr<WindowSource> source;
  const std::shared_ptr<LatestFrame> frames;
  const Events events;

  mutable std::mutex stateLock;
  std::optional<uint32_t> activeWindowId;        // guarded by stateLock
  std::optional<std::string> activeWindowTitle;  // guarded by stateLock
  std::vector<WindowOption> availableWindows;    // guarded by stateLock
  std::optional<std::string> captureError;       // guarded by stateLock
  std::unique_ptr<CaptureStream> stream;         // guarded by stateLock
  // Bumped at every start and stop: frames and stop reports of an older capture are ignored.
  uint64_t generation = 0;       // guarded by stateLock
  bool isCapturing = false;      // guarded by stateLock
  bool isEncodingFrame = false;  // guarded by stateLock

  JpegEncoder encoder;  // encodeQueue only
};

}  // namespace vornek::video
