#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "video/frame_convert.h"
#include "video/window_source.h"

namespace vornek::video {

// Window list and single-window capture on an X11 display (Xorg, or XWayland for X11 clients).
//
// Listing reads the window manager's _NET_CLIENT_LIST_STACKING (or _NET_CLIENT_LIST; without a
// window manager, the viewable top-level windows), titles from _NET_WM_NAME or WM_NAME, the
// owning application from WM_CLASS and _NET_WM_PID (to leave out our own windows). Only normal
// windows are listed: docks, desktops, menus, tooltips, notifications and override-redirect
// windows get a non-zero layer.
//
// Capture redirects the window into an off-screen pixmap with XComposite, so a covered window
// still shows its own pixels, reads it through MIT-SHM (plain XGetImage on a remote display),
// scales it to the configured size and delivers at most the configured frame rate. The pixmap
// is named again after each resize. An unmapped or destroyed window ends the capture through
// onStopped.
//
// Every capture owns its Display connection and thread; listing uses one more connection, only
// from the capture-control queue. X errors on our connections are trapped around our own calls
// (the process-wide handler is swapped in and restored, and errors of other connections, such
// as GTK's, are passed to the handler that was there), so a vanished window never aborts the
// program nor disturbs the toolkit's error handling.
class X11WindowSource : public WindowSource {
 public:
  // `displayName` empty: $DISPLAY.
  explicit X11WindowSource(std::string displayName = "");
  ~X11WindowSource() override;

  // Whether an X display can be opened at all (false on a Wayland session without XWayland).
  static bool available(const std::string& displayName = "");

  std::optional<std::vector<ShareableWindow>> shareableWindows() override;
  std::unique_ptr<CaptureStream> startCapture(uint32_t number, CaptureConfig config,
                                              Callbacks callbacks) override;
  std::optional<std::string> currentTitle(uint32_t number) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace vornek::video
