#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_shell.h"

namespace vornek {

// A complete AppShell without a display: it keeps a full-screen flag, records every script,
// alert, opened URL and page load, and answers alerts when the test chooses a button. Used by
// the bridge and lifecycle tests.
class HeadlessShell : public AppShell {
 public:
  void buildMenuBar() override {
    events.push_back("buildMenuBar");
    menuItems = mainMenuItems();
  }
  void createMainWindow() override {
    events.push_back("createMainWindow");
    windowExists = true;
    ++loads;
  }
  void loadStartUrl() override {
    events.push_back("loadStartUrl");
    ++loads;
  }
  void evaluateScript(const std::string& script) override { scripts.push_back(script); }
  bool isFullscreen() const override { return fullscreen; }
  void toggleFullscreen() override {
    fullscreen = !fullscreen;
    events.push_back(fullscreen ? "enterFullscreen" : "leaveFullscreen");
  }
  void presentAlert(const Alert& alert, std::function<void(int)> done) override {
    alerts.push_back(alert);
    pendingAlerts.emplace_back(alert, std::move(done));
  }
  void pickVideoFile(std::function<void(std::optional<std::string>)> done) override {
    events.push_back("pickVideoFile");
    pendingFilePicks.push_back(std::move(done));
  }
  void openUrl(const std::string& url) override { openedUrls.push_back(url); }
  bool openSoundSettings(SoundSettingsPage page) override {
    if (!soundSettingsInstalled) return false;
    const char* names[] = {"output", "input", "streams"};
    openedUrls.push_back(std::string("sound-settings:") + names[static_cast<int>(page)]);
    return true;
  }
  void watchForWake(std::function<void()> onWake) override {
    events.push_back("watchForWake");
    wake = std::move(onWake);
  }
  void terminate() override { events.push_back("terminate"); }
  void showAbout() override { events.push_back("showAbout"); }
  void setMainWindowVisible(bool visible) override {
    events.push_back(visible ? "showMainWindow" : "hideMainWindow");
    windowVisible = visible;
  }
  bool hasStatusIcon() const override { return statusIcon; }
  void showBypassState(bool bypassed) override { iconBypassed = bypassed; }
  // Answers with `nextChosenFile` (then clears it), or as a cancelled chooser.
  void chooseEqFile(bool forSaving, const std::string& suggestedName,
                    std::function<void(std::optional<std::string>)> done) override {
    fileChoosers.push_back((forSaving ? "save:" : "open:") + suggestedName);
    auto chosen = std::move(nextChosenFile);
    nextChosenFile.reset();
    if (done) done(chosen);
  }

  // Test controls.
  // The command of the menu item with this label, as the menu bar would run it; nothing when
  // the menu bar has no such item.
  std::optional<MenuCommand> menuCommand(std::string_view label) const {
    for (const auto& item : menuItems) {
      if (item.label && label == item.label) return item.command;
    }
    return std::nullopt;
  }
  void answerAlert(int button) {
    auto [alert, done] = std::move(pendingAlerts.front());
    pendingAlerts.pop_front();
    if (done) done(button);
  }
  // Answers the oldest open file chooser: a path, or nothing for Cancel.
  void answerFilePicker(std::optional<std::string> path) {
    auto done = std::move(pendingFilePicks.front());
    pendingFilePicks.pop_front();
    if (done) done(std::move(path));
  }
  void simulateWake() {
    if (wake) wake();
  }

  std::span<const MenuItem> menuItems;
  std::vector<std::string> events;
  std::vector<std::string> scripts;
  std::vector<Alert> alerts;
  std::deque<std::pair<Alert, std::function<void(int)>>> pendingAlerts;
  std::deque<std::function<void(std::optional<std::string>)>> pendingFilePicks;
  std::vector<std::string> openedUrls;
  std::function<void()> wake;
  std::vector<std::string> fileChoosers;
  std::optional<std::string> nextChosenFile;
  bool fullscreen = false;
  bool soundSettingsInstalled = true;
  bool windowExists = false;
  bool windowVisible = true;
  bool statusIcon = false;
  bool iconBypassed = false;
  int loads = 0;
};

}  // namespace vornek
