#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornek::video {

// A desktop window the platform offers for capture, before our own filtering and ranking.
struct ShareableWindow {
  uint32_t number = 0;                 // the platform's window id
  std::optional<std::string> title;    // valid UTF-8, untrimmed; none when the window has none
  std::optional<std::string> appName;  // owning application (X11: the WM_CLASS class)
  std::string appInstance;             // X11: the WM_CLASS instance; matched as an alias
  double width = 0;
  double height = 0;
  bool onScreen = true;
  // 0 for an ordinary application window; anything else (docks, desktops, menus, tooltips,
  // notifications, override-redirect windows) is never listed.
  int layer = 0;
  bool ownProcess = false;  // one of this program's own windows
};

// One captured frame: 32-bit pixels in B, G, R, A byte order, rows `stride` bytes apart.
struct Frame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bgra;
};

// A running capture of one window. Stopping is synchronous: once stop() returns no callback of
// the capture runs any more. Destroying a capture stops it.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual void stop() = 0;
};

// The desktop's window list and single-window capture: X11 (X11WindowSource) on X11 sessions,
// the ScreenCast portal with PipeWire (PortalWindowSource) on Wayland, SimWindowSource in tests
// and --demo; the server sees only this interface.
//
// Thread safety: the server calls shareableWindows() and startCapture() from one capture-control
// queue, one call at a time. Callbacks of a capture run on the backend's own thread.
class WindowSource {
 public:
  struct CaptureConfig {
    int width = 0;  // frames are delivered scaled to exactly this size
    int height = 0;
    int maxFramesPerSecond = 24;
  };
  struct Callbacks {
    std::function<void(Frame)> onFrame;
    // The capture ended by itself (window closed or unmapped, display gone); the text says why
    // in a few words. Not called after stop().
    std::function<void(const std::string& description)> onStopped;
    // The captured window's title or size became known or changed (the portal learns them only
    // after the user chose); shareableWindows() and currentTitle() tell the new ones. May be
    // unset. Not called after stop().
    std::function<void()> onWindowChange;
  };

  virtual ~WindowSource() = default;
  // The windows in stacking order, or nothing when the desktop cannot be asked.
  virtual std::optional<std::vector<ShareableWindow>> shareableWindows() = 0;
  // Starts capturing window `number`; nothing when it cannot (the window vanished, no
  // compositing extension).
  virtual std::unique_ptr<CaptureStream> startCapture(uint32_t number, CaptureConfig config,
                                                      Callbacks callbacks) = 0;
  // The window's current title (for the capture label), or nothing.
  virtual std::optional<std::string> currentTitle(uint32_t number) = 0;

  // True where the desktop, not the program, lists the windows and the user picks one in the
  // desktop's own dialog (the portal): shareableWindows() then lists only the window chosen.
  virtual bool desktopChoosesWindow() const { return false; }
  // Forgets the window chosen before, so the next capture asks the desktop's dialog again.
  virtual void forgetChoice() {}
};

}  // namespace vornek::video
