#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "video/window_source.h"

namespace vornek::video {

// Window sharing on Wayland through the desktop portal: org.freedesktop.portal.ScreenCast
// chooses the window with the user in the desktop's own dialog, and PipeWire delivers it as a
// video stream.
//
// Each capture runs one portal session on a private session-bus connection and a thread of its
// own: CreateSession, SelectSources (one window, persist_mode 2, the stored restore token),
// Start (the dialog, unless the token still names a window the desktop can find),
// OpenPipeWireRemote. Every new restore token is handed to onRestoreToken to be stored, so the
// next capture of the same window asks nothing. Stopping the capture closes the session, so the
// desktop's "sharing" indicator goes away with it.
//
// Frames: libpipewire-0.3 on a pw_thread_loop, BGRx and its relatives in shared memory. A
// window comes as a full-size buffer with a SPA_META_VideoCrop rectangle; the newest buffer is
// held and, as soon as the configured rate allows, cropped, converted and scaled to the window's
// proportions (video::captureSize of the visible rectangle, not the configured size, which is a
// guess made before the window was known). The portal sends a buffer only when the window
// changes, so the last frame is sent again meanwhile.
//
// Listing: the program cannot list windows here. shareableWindows() answers one entry, the
// window chosen (or to be chosen) on the desktop, numbered anew by forgetChoice(); so any window
// number a TV sends, and cycling, lead to that one window.
//
// Failures reach onStopped with the reason: the user cancelled the dialog, no portal on the
// bus, the desktop closed the session, PipeWire went away or the stream failed.
//
// Thread safety: every method may be called from any thread; onRestoreToken runs on a capture's
// thread.
class PortalWindowSource : public WindowSource {
 public:
  struct Options {
    // The token of the window shared last (kept in the defaults); empty for none.
    std::string restoreToken;
    // A new token from the desktop, to be kept for the next start.
    std::function<void(const std::string& token)> onRestoreToken;
    // D-Bus address of the session bus; empty: the session bus of the environment.
    std::string busAddress;
  };

  explicit PortalWindowSource(Options options);
  ~PortalWindowSource() override;
  PortalWindowSource(const PortalWindowSource&) = delete;
  PortalWindowSource& operator=(const PortalWindowSource&) = delete;

  // A Wayland session: XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set.
  static bool waylandSession();

  std::optional<std::vector<ShareableWindow>> shareableWindows() override;
  std::unique_ptr<CaptureStream> startCapture(uint32_t number, CaptureConfig config,
                                              Callbacks callbacks) override;
  std::optional<std::string> currentTitle(uint32_t number) override;
  bool desktopChoosesWindow() const override { return true; }
  void forgetChoice() override;

  // The reasons onStopped gives.
  static constexpr const char* kCancelled = "the window choice was cancelled on the desktop";
  static constexpr const char* kNoPortal =
      "the desktop offers no screen sharing portal; install xdg-desktop-portal and the portal "
      "of the desktop, such as xdg-desktop-portal-gnome or xdg-desktop-portal-kde";
  static constexpr const char* kSessionClosed = "the desktop ended the sharing";
  static constexpr const char* kPipeWireLost = "the connection to PipeWire was lost";

  struct Shared;

 private:
  std::shared_ptr<Shared> shared;
};

}  // namespace vornek::video
