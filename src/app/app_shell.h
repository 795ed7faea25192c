#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/alert.h"
#include "app/sound_settings.h"

namespace vornek {

// What a menu item does; the delegate carries it out (VornekAppDelegate::runMenuCommand).
enum class MenuCommand {
  closeWindow,
  quit,
  toggleFullscreen,
  soundOutputSettings,
  soundInputSettings,
  restartTap,
  forgetPairedTvs,
  checkForUpdates,
  about,
};

// One entry of the main window's menu bar, as a Linux desktop program has it (File, View,
// Sound, Help; Ctrl+Q quits, F11 is full screen, F1 opens About). `accelerator` is in GTK's
// notation ("<Control>q", "F11") or empty; a null `label` is a separator. GtkShell builds the
// bar from this table and HeadlessShell keeps it, so tests see the same items.
//
// No accelerator may be a key that text editing uses (Ctrl+A/C/V/X/Z/Y, Ctrl+Shift+Z,
// Ctrl+arrows, Home, End...): the page's text fields must get those.
struct MenuItem {
  const char* menu;
  const char* label;
  const char* accelerator;
  MenuCommand command;
};
std::span<const MenuItem> mainMenuItems();

// The desktop side of the application as the delegate drives it: window, menu bar, web view,
// alerts, URL opening and the wake notification. GtkShell is the real backend (GTK 3 and
// WebKitGTK); HeadlessShell records everything for tests. Events flow back by direct calls of
// the delegate's handlers (page messages, page loaded, full screen changed, menu actions).
//
// Threading: main thread only.
class AppShell {
 public:
  virtual ~AppShell() = default;

  // Launch step 1: the menu bar with its accelerators.
  virtual void buildMenuBar() = 0;
  // Launch step 2: the main window with the web view inside; starts loading the start URL.
  virtual void createMainWindow() = 0;

  // Loads "vornek-eq://app/index.html" again (retries and reloads after a crash).
  virtual void loadStartUrl() = 0;
  // Evaluates a script in the page; no result is awaited and page errors are ignored.
  virtual void evaluateScript(const std::string& script) = 0;

  virtual bool isFullscreen() const = 0;
  virtual void toggleFullscreen() = 0;

  // Shows the alert attached to the main window when it is visible and shows no other alert,
  // else as a standalone modal dialog. `done` receives the index of the chosen button, or -1
  // when the alert was dismissed otherwise.
  virtual void presentAlert(const Alert& alert, std::function<void(int button)> done) = 0;

  // A chooser for one video file, attached to the main window. `done` receives the chosen
  // file's path, or nothing when the user cancelled.
  virtual void pickVideoFile(std::function<void(std::optional<std::string> path)> done) = 0;

  // The desktop's default handler for a URL the caller has already vetted.
  virtual void openUrl(const std::string& url) = 0;
  // Starts the desktop's sound settings on the given page (outputs, network receivers among
  // them, are chosen there). False when no sound settings program is installed.
  virtual bool openSoundSettings(SoundSettingsPage page) = 0;

  // Calls onWake on the main thread each time the computer has woken from sleep. Without a
  // source of such notifications it never calls.
  virtual void watchForWake(std::function<void()> onWake) = 0;

  // Asks the application to quit; the shutdown sequence runs before the process exits.
  virtual void terminate() = 0;

  // The About window (menu Help > About).
  virtual void showAbout() {}

  // --- Background mode (defaults do nothing, for shells without a desktop) ---
  // Hides the main window while the equaliser keeps running, or shows and raises it.
  virtual void setMainWindowVisible(bool /*visible*/) {}
  // Whether a status icon was put up (a StatusNotifierItem where the desktop offers a host).
  virtual bool hasStatusIcon() const { return false; }
  // Keeps the status icon's Bypass item in step with the EQ.
  virtual void showBypassState(bool /*bypassed*/) {}
  // A file chooser for parametric EQ text files: an existing file to import, or where to save
  // an export (with `suggestedName`). `done` gets the chosen path, or nothing when cancelled.
  virtual void chooseEqFile(bool /*forSaving*/, const std::string& /*suggestedName*/,
                            std::function<void(std::optional<std::string>)> done) {
    if (done) done(std::nullopt);
  }
};

// The main window's content size for a monitor work area (1440 by 900 without a monitor):
// 88 % of each side, rounded down, clamped to [760, 1260] by [580, 840].
struct ContentSize {
  int width;
  int height;
  bool operator==(const ContentSize&) const = default;
};
ContentSize mainWindowContentSize(int workAreaWidth, int workAreaHeight);
inline constexpr ContentSize kNoMonitorWorkArea{1440, 900};
inline constexpr ContentSize kMinimumWindowSize{640, 520};

}  // namespace vornek
