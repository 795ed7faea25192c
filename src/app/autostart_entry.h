#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vornek {

// "Start at login": an XDG autostart entry, $XDG_CONFIG_HOME/autostart/vornek-eq.desktop, that
// starts the program with --background (the equaliser runs, the window stays hidden). The file
// on disk is the setting: a user who deletes it has switched the option off.
class AutostartEntry {
 public:
  explicit AutostartEntry(std::filesystem::path path);
  static std::optional<std::filesystem::path> defaultPath();

  bool isEnabled() const;
  // Writes the entry for the program at `executable`; false when the file cannot be written.
  bool enable(const std::string& executable) const;
  // True when no entry is left.
  bool disable() const;

  // The entry's text; the Exec value quoted as the desktop entry rules require.
  static std::string desktopEntry(const std::string& executable);

 private:
  std::filesystem::path filePath;
};

}  // namespace vornek
