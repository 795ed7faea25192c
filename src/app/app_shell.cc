/*
 * Supplies a shell with the constant rows of its menu bar and with the main window's content size
 * for a given work area, both without touching a toolkit or any changing state.
 */
#include "app/app_shell.h"

#include <algorithm>

namespace vornek {

std::span<const MenuItem> mainMenuItems() {
  // The span returned below only points at these rows, so they need static storage. Rows of one
  // menu stay next to each other.
  static constexpr MenuItem kItems[] = {
      {"_File", "Close Window", "<Control>w", MenuCommand::closeWindow},
      {"_File", nullptr, "", MenuCommand::quit},
      {"_File", "Quit", "<Control>q", MenuCommand::quit},
      {"_View", "Full Screen", "F11", MenuCommand::toggleFullscreen},
      {"_Sound", "Sound Output Settings\u2026", "", MenuCommand::soundOutputSettings},
      {"_Sound", "Sound Input Settings\u2026", "", MenuCommand::soundInputSettings},
      {"_Sound", "Restart Audio Capture", "", MenuCommand::restartTap},
      {"_Sound", nullptr, "", MenuCommand::forgetPairedTvs},
      {"_Sound", "Forget Paired TVs", "", MenuCommand::forgetPairedTvs},
      {"_Help", "Check for Updates\u2026", "", MenuCommand::checkForUpdates},
      {"_Help", "About VORNEK EQ", "F1", MenuCommand::about},
  };
  return kItems;
}

ContentSize mainWindowContentSize(int workAreaWidth, int workAreaHeight) {
  // Integer arithmetic in hundredths avoids 0.88 * 1000 landing just below an integer.
  int w = static_cast<int>(static_cast<long long>(workAreaWidth) * 88 / 100);
  int h = static_cast<int>(static_cast<long long>(workAreaHeight) * 88 / 100);
  // Clamping comes last: a work area 640 high gives 563, which is then raised to 580.
  return {std::clamp(w, 760, 1260), std::clamp(h, 580, 840)};
}

}  // namespace vornek
