#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "video/window_source.h"

namespace vornek::video {

// A desktop in memory: windows the test or --demo sets up, and captures that paint a moving
// test picture. Frames come from the capture's own thread at the configured rate
// (`automaticFrames`), or only when the test calls pushFrame(), which delivers on the caller's
// thread.
//
// Faults: failListing() makes shareableWindows() answer nothing; failNextStart() makes the next
// startCapture() fail; closeWindow() removes a window and ends its capture as the desktop would.
//
// Thread safety: every method may be called from any thread.
class SimWindowSource : public WindowSource {
 public:
  explicit SimWindowSource(bool automaticFrames = true);
  ~SimWindowSource() override;

  // A few windows of the kind a desktop shows while a video plays.
  static std::vector<ShareableWindow> demoWindows();

  void setWindows(std::vector<ShareableWindow> windows);
  void failListing(bool fail);
  void failNextStart();
  void closeWindow(uint32_t number);
  // Delivers one frame to every running capture; returns how many received it.
  int pushFrame();
  int runningCaptures() const;
  int startCount() const;

  std::optional<std::vector<ShareableWindow>> shareableWindows() override;
  std::unique_ptr<CaptureStream> startCapture(uint32_t number, CaptureConfig config,
                                              Callbacks callbacks) override;
  std::optional<std::string> currentTitle(uint32_t number) override;

  // The test picture for frame `index`: a gradient with a bar that moves one step per frame.
  static Frame testFrame(int width, int height, uint64_t index);

  struct Capture;

 private:
  const bool automatic;
  mutable std::mutex lock;
  std::vector<ShareableWindow> windows;            // guarded by lock
  bool listingFails = false;                       // guarded by lock
  bool startFails = false;                         // guarded by lock
  int starts = 0;                                  // guarded by lock
  std::vector<std::shared_ptr<Capture>> captures;  // guarded by lock
};

}  // namespace vornek::video
