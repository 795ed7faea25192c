/*
 * Runs one window capture at a time and turns its frames into JPEGs for the shared latest-frame
 * slot. Requests are posted to the capture queue, where starting stops the old capture, picks a
 * window and hands the source callbacks tagged with a generation number. Frames go from those
 * callbacks to the encode queue, and a result is stored only if its generation is still current.
 * Status fields are changed under stateLock, and events are raised after it is released, so a
 * handler may call status().
 */
#include "video/capture_controller.h"

#include <thread>

#include "video/video_text.h"

namespace vornek::video {

std::shared_ptr<CaptureController> CaptureController::create(std::shared_ptr<WindowSource> source,
                                                             std::shared_ptr<LatestFrame> frames,
                                                             Events events) {
  // The constructor is private, which rules out make_shared; shared ownership is required because
  // queued work relies on weak_from_this().
  return std::shared_ptr<CaptureController>(
      new CaptureController(std::move(source), std::move(frames), std::move(events)));
}

CaptureController::CaptureController(std::shared_ptr<WindowSource> src,
                                     std::shared_ptr<LatestFrame> latest, Events ev)
    : encodeQueue(std::make_unique<SerialQueue>("com.zentrolabs.eq.video.encode")),
      captureQueue(std::make_unique<SerialQueue>("com.zentrolabs.eq.video.capture")),
      source(std::move(src)),
      frames(std::move(latest)),
      events(std::move(ev)) {}

CaptureController::~CaptureController() {
  // The capture's callbacks hold us weakly; stop it before the fields go.
  std::unique_ptr<CaptureStream> running;
  {
    std::lock_guard<std::mutex> g(stateLock);
    running = std::move(stream);
  }
  if (running) running->stop();
  running.reset();
  // A task that held the last reference runs this on one of our own queues, which cannot join
  // itself: that queue is handed to a thread of its own to wind down.
  for (auto* q : {&encodeQueue, &captureQueue}) {
    // Moving the pointer out leaves the member null, so the field destruction that follows has
    // nothing to join for that queue.
    if ((*q)->isCurrent()) std::thread([doomed = std::move(*q)] {}).detach();
  }
}

template <typename F>
void CaptureController::onCaptureQueue(F f) {
  // Queued work doesn't keep the controller alive: if it is gone by then, `f` is dropped unrun,
  // and so is a `then` passed to refreshWindows().
  captureQueue->post([weak = weak_from_this(), f = std::move(f)] {
    if (auto self = weak.lock()) f(*self);
  });
}

void CaptureController::refreshWindows(std::function<void(std::vector<WindowOption>)> then) {
  onCaptureQueue([then = std::move(then)](CaptureController& self) {
    std::vector<WindowOption> list;
    if (auto windows = self.source->shareableWindows()) {
      list = listCapturableWindows(*windows);
      std::lock_guard<std::mutex> g(self.stateLock);
      self.availableWindows = list;
      self.captureError.reset();
    } else {
      // On failure the previous window list stays in the status, while `then` receives an empty
      // list.
      std::lock_guard<std::mutex> g(self.stateLock);
      self.captureError = std::string(kCaptureUnavailableMessage);
    }
    self.events.changed();
    if (then) then(std::move(list));
  });
}

void CaptureController::cycleWindow() {
  onCaptureQueue([](CaptureController& self) { self.cycleInternal(); });
}

void CaptureController::start(std::optional<uint32_t> windowId) {
  onCaptureQueue([windowId](CaptureController& self) { self.startInternal(windowId); });
}

void CaptureController::stop() {
  onCaptureQueue([](CaptureController& self) {
    self.stopInternal();
    self.events.changed();
  });
}

void CaptureController::chooseAnew() {
  onCaptureQueue([](CaptureController& self) {
    self.stopInternal();
    self.source->forgetChoice();
    self.startInternal(std::nullopt);
  });
}

void CaptureController::stopAndWait() {
  // Captures plain `this`, so the caller must hold a reference until this returns. Unlike stop(),
  // it raises no changed event.
  captureQueue->sync([this] { stopInternal(); });
}

void CaptureController::preferWindow(uint32_t windowId) {
  // The id isn't checked here; it is matched against the windows when a start without an id next
  // runs.
  std::lock_guard<std::mutex> g(stateLock);
  activeWindowId = windowId;
}

void CaptureController::clearError() {
  std::lock_guard<std::mutex> g(stateLock);
  captureError.reset();
}

CaptureController::Status CaptureController::status() const {
  std::lock_guard<std::mutex> g(stateLock);
  return {activeWindowId, activeWindowTitle, availableWindows, isCapturing, captureError};
}

void CaptureController::drain() {
  // The capture queue goes first because a start it runs can bring in frames that then land on the
  // encode queue.
  captureQueue->sync([] {});
  encodeQueue->sync([] {});
}

void CaptureController::stopInternal() {
  std::unique_ptr<CaptureStream> old;
  {
    std::lock_guard<std::mutex> g(stateLock);
    old = std::move(stream);
    isCapturing = false;
    // Clearing and bumping share one lock section with no gap for an encode in progress: it either
    // stores its frame before this and is wiped, or sees the new generation and discards it.
    frames->clear();
    ++generation;
  }
  // Stopped outside the lock, so a callback arriving on another thread meanwhile can still take
  // it.
  if (old) old->stop();
}

void CaptureController::fail(std::string_view message) {
  {
    std::lock_guard<std::mutex> g(stateLock);
    isCapturing = false;
    captureError = std::string(message);
  }
  events.changed();
}

void CaptureController::startInternal(std::optional<uint32_t> windowId) {
  // The old capture ends before anything can fail, so each early return below leaves none running.
  stopInternal();
  auto windows = source->shareableWindows();
  if (!windows) return fail(kCaptureUnavailableMessage);
  auto list = listCapturableWindows(*windows);
  std::optional<uint32_t> idToUse;
  {
    std::lock_guard<std::mutex> g(stateLock);
    availableWindows = list;
    idToUse = windowId ? windowId : activeWindowId;
  }
  auto window = pickCaptureWindow(idToUse, list, *windows);
  if (!window) return fail(kNoWindowMessage);
  auto size = captureSize(window->width, window->height);
  uint64_t current;
  {
    std::lock_guard<std::mutex> g(stateLock);
    // A second bump after the one in stopInternal(): from generation 4, the stop makes 5 and the
    // new capture gets 6. A frame that encodeFrame() tagged with 5 in between is thus dropped.
    current = ++generation;
  }
  // The callbacks hold a weak reference, since a strong one kept by the stream would form a cycle
  // with the controller that owns it.
  std::weak_ptr<CaptureController> weak = weak_from_this();
  WindowSource::Callbacks callbacks;
  callbacks.onFrame = [weak, current](Frame frame) {
    if (auto self = weak.lock()) self->acceptFrame(current, std::move(frame));
  };
  // Stop and window-change reports are posted to the capture queue, unlike frames. One that
  // arrives during startCapture() therefore waits until this task has stored the stream, which
  // both handlers require.
  callbacks.onStopped = [weak, current](const std::string& description) {
    if (auto self = weak.lock()) {
      self->onCaptureQueue([current, description](CaptureController& me) {
        me.stoppedBySystem(current, description);
      });
    }
  };
  std::string appLabel = repairUtf8(window->appName.value_or("Window"));
  callbacks.onWindowChange = [weak, current, number = window->number, appLabel] {
    if (auto self = weak.lock()) {
      self->onCaptureQueue([current, number, appLabel](CaptureController& me) {
        me.windowChanged(current, number, appLabel);
      });
    }
  };
  auto started = source->startCapture(window->number, {size.width, size.height, 24}, callbacks);
  if (!started) return fail(kCaptureUnavailableMessage);
  std::string label = appLabel;
  // Prefers the title the source reports now, then the listed one; if both are missing or blank,
  // the label is just the application name.
  std::string title = trimWhitespace(
      repairUtf8(source->currentTitle(window->number).value_or(window->title.value_or(""))));
  if (!title.empty()) label += " — " + title;
  {
    std::lock_guard<std::mutex> g(stateLock);
    stream = std::move(started);
    isCapturing = true;
    activeWindowId = window->number;
    activeWindowTitle = firstCharacters(label, 90);
    captureError.reset();
  }
  events.started();
  events.changed();
}

void CaptureController::cycleInternal() {
  auto windows = source->shareableWindows();
  if (!windows) return startInternal(std::nullopt);
  auto list = listCapturableWindows(*windows);
  if (list.empty()) return startInternal(std::nullopt);
  std::optional<uint32_t> active;
  {
    std::lock_guard<std::mutex> g(stateLock);
    availableWindows = list;
    active = activeWindowId;
  }
  // `active` may name a window that has since closed or be empty, so the choice of the next one is
  // made from the fresh list.
  startInternal(nextWindowForCycle(active, list));
}

void CaptureController::stoppedBySystem(uint64_t stoppedGeneration,
                                        const std::string& description) {
  std::unique_ptr<CaptureStream> ended;
  {
    std::lock_guard<std::mutex> g(stateLock);
    // A late report from generation 6 must not end a capture that started as 8, so a mismatch
    // leaves the state alone. The stream check covers a generation that has no capture.
    if (stoppedGeneration == generation && stream) {
      ended = std::move(stream);
      isCapturing = false;
      ++generation;
      captureError = captureStoppedMessage(repairUtf8(description));
    }
  }
  if (ended) ended->stop();
  events.changed();
}

void CaptureController::windowChanged(uint64_t changedGeneration, uint32_t number,
                                      const std::string& appLabel) {
  // The portal learns the window's title and size only once the user has chosen it: the list
  // and the label show them from now on.
  auto windows = source->shareableWindows();
  std::string title = trimWhitespace(repairUtf8(source->currentTitle(number).value_or("")));
  {
    std::lock_guard<std::mutex> g(stateLock);
    // The source was queried before taking the lock, and a stale answer is discarded here. The
    // generation isn't bumped, because the same capture goes on and its frames remain valid.
    if (changedGeneration != generation || !stream) return;
    if (windows) availableWindows = listCapturableWindows(*windows);
    activeWindowTitle = firstCharacters(title.empty() ? appLabel : appLabel + " — " + title, 90);
  }
  events.changed();
}

void CaptureController::encodeFrame(Frame frame) {
  uint64_t current;
  {
    std::lock_guard<std::mutex> g(stateLock);
    // Tagging with the present generation lets a frame in even when no capture is running; a stop
    // before it is stored still discards it.
    current = generation;
  }
  acceptFrame(current, std::move(frame));
}

void CaptureController::acceptFrame(uint64_t frameGeneration, Frame frame) {
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (frameGeneration != generation || isEncodingFrame) return;  // fresher frames follow
    // Claimed under the same lock as the check, so two threads can't both pass and at most one
    // frame is waiting or being encoded.
    isEncodingFrame = true;
  }
  encodeQueue->post([weak = weak_from_this(), frameGeneration, frame = std::move(frame)] {
    auto self = weak.lock();
    if (!self) return;
    // Encoding runs without stateLock, so status() and stops aren't held up by it; the generation
    // must therefore be checked again afterwards.
    auto jpeg = self->encoder.encode(frame);
    LatestFrame::Encoded encoded;
    if (jpeg) encoded = LatestFrame::make(std::move(*jpeg));
    {
      std::lock_guard<std::mutex> g(self->stateLock);
      // A capture stopped meanwhile keeps no frame of its own.
      if (encoded && frameGeneration == self->generation) {
        self->frames->set(encoded);
      } else {
        // Emptying `encoded` also suppresses the event below, so listeners don't hear of a frame
        // that wasn't stored.
        encoded = {};
      }
      // Reset even when encoding failed or the frame was stale; otherwise no later frame would be
      // accepted.
      self->isEncodingFrame = false;
    }
    if (encoded) self->events.encoded(encoded);
  });
}

}  // namespace vornek::video
