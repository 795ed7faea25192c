#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_shell.h"
#include "app/build_info.h"
#include "app/web_host.h"

namespace vornek {

class VornekAppDelegate;

// The desktop shell on GTK 3: one window holding a menu bar (mainMenuItems()) and the web view,
// the focused web view seeing each key before any accelerator, GTK message dialogs for alerts, the
// desktop's URL handler, the sound settings program, and logind's PrepareForSleep(false) on the
// system bus as the wake notification.
//
// Threading: main thread only. Create after gtk_init, then hand it the delegate.
class GtkShell : public AppShell {
 public:
  // `demo`: the audio devices are simulated; the page says so.
  GtkShell(std::filesystem::path webRoot, BuildInfo build, bool demo = false);
  ~GtkShell() override;

  void setDelegate(std::weak_ptr<VornekAppDelegate> delegate);
  // Before the launch sequence: create the window without showing it (--background).
  void setStartHidden(bool hidden) { startHidden = hidden; }
  // Before the launch sequence: let a WebDriver session drive the page (--automation).
  void setAutomationAllowed(bool allowed) { automation = allowed; }
  // Runs the GTK main loop until terminate().
  void run();
  // Brings the window to the front, as another start of the program asks.
  void present();

  void buildMenuBar() override;
  void createMainWindow() override;
  void loadStartUrl() override;
  void evaluateScript(const std::string& script) override;
  bool isFullscreen() const override { return fullscreen; }
  void toggleFullscreen() override;
  void presentAlert(const Alert& alert, std::function<void(int)> done) override;
  void pickVideoFile(std::function<void(std::optional<std::string>)> done) override;
  void openUrl(const std::string& url) override;
  bool openSoundSettings(SoundSettingsPage page) override;
  void watchForWake(std::function<void()> onWake) override;
  void terminate() override;
  void showAbout() override;
  void setMainWindowVisible(bool visible) override;
  bool hasStatusIcon() const override { return statusIcon != nullptr; }
  void showBypassState(bool bypassed) override;
  void chooseEqFile(bool forSaving, const std::string& suggestedName,
                    std::function<void(std::optional<std::string>)> done) override;

 private:
  // Calls fn on the delegate when it still exists.
  void withDelegate(const std::function<void(VornekAppDelegate&)>& fn);
  GtkWidget* addMenuItem(GtkWidget* menu, const char* title, const char* accelerator,
                         std::function<void()> action);
  bool windowCanHostSheet() const;
  // A StatusNotifierItem with Show, Bypass and Quit, when built with libayatana-appindicator.
  void createStatusIcon();

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onKeyPress(GtkWidget* window, GdkEventKey* event, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean onMapChange(GtkWidget*, GdkEvent* event, gpointer self);
  static gboolean onVisibilityNotify(GtkWidget*, GdkEventVisibility* event, gpointer self);
  // Tells the delegate when the window becomes visible or stops being visible.
  void updateVisibility();
  static void onSystemBus(GObject*, GAsyncResult* result, gpointer self);
  static void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer self);

  const std::filesystem::path webRoot;
  const BuildInfo build;
  const bool demo;
  std::weak_ptr<VornekAppDelegate> delegate;
  GtkAccelGroup* accelGroup = nullptr;
  GtkWidget* menuBar = nullptr;
  GtkWidget* window = nullptr;
  std::unique_ptr<WebHost> web;
  bool fullscreen = false;
  bool startHidden = false;
  bool automation = false;
  void* statusIcon = nullptr;  // AppIndicator*, kept out of this header
  GtkWidget* statusMenu = nullptr;
  GtkWidget* bypassItem = nullptr;
  bool settingBypassItem = false;  // the item follows the EQ without echoing back
  // What decides whether the page can be seen; see updateVisibility().
  bool mapped = false;
  bool iconified = false;
  bool obscured = false;
  bool reportedVisible = true;  // the delegate assumes a visible page until told otherwise
  int openDialogs = 0;
  bool running = false;
  bool quitRequested = false;
  std::function<void()> wakeHandler;
  GCancellable* busCancellable = nullptr;
  GDBusConnection* systemBus = nullptr;
  guint sleepSubscription = 0;
};

}  // namespace vornek
