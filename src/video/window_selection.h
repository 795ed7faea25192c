#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "video/window_source.h"

namespace vornek::video {

// One capturable window as the page and the TV see it.
struct WindowOption {
  uint32_t id = 0;
  std::string title;  // at most 80 characters
  std::string appName;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const WindowOption&) const = default;
};

inline constexpr size_t kMaxListedWindows = 12;
inline constexpr int kOtherAppRank = 10;

// The texts a user reads in the capture error.
inline constexpr std::string_view kCaptureUnavailableMessage =
    "Window capture is not available — VORNEK EQ needs an X11 desktop session with the Composite "
    "extension (on Wayland, choose an \"on Xorg\" session at the login screen).";
inline constexpr std::string_view kNoWindowMessage =
    "No open video or browser window found on this computer. Open YouTube in Firefox or Chrome, "
    "or a video in VLC or mpv first.";
std::string captureStoppedMessage(std::string_view description);

// Position (from 1) of the application in the preferred player list, or nothing.
std::optional<int> preferredPlayerPosition(std::string_view appName, std::string_view instance);
bool isExcludedOwner(std::string_view appName, std::string_view instance);

// Filters, titles, ranks and orders the shareable windows; at most 12.
std::vector<WindowOption> listCapturableWindows(const std::vector<ShareableWindow>& windows);

// The window to capture: the requested one when it is listed and still shareable, else the
// first option; nothing when there is none.
std::optional<ShareableWindow> pickCaptureWindow(std::optional<uint32_t> requested,
                                                 const std::vector<WindowOption>& options,
                                                 const std::vector<ShareableWindow>& windows);

// The window after `active` in `options`, wrapping; the first when `active` is not listed.
// Nothing when the list is empty.
std::optional<uint32_t> nextWindowForCycle(std::optional<uint32_t> active,
                                           const std::vector<WindowOption>& options);

// Capture size for a window: proportions kept, at most 1280 x 720, at least 320 x 180, even.
struct CaptureSize {
  int width;
  int height;
  bool operator==(const CaptureSize&) const = default;
};
CaptureSize captureSize(double windowWidth, double windowHeight);

// Rounds halves away from zero, as window sizes are reported.
int64_t roundedDimension(double v);

}  // namespace vornek::video
