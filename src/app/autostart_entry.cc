/*
 * Turns start at login on or off by writing or removing one desktop entry file. Nothing is cached,
 * so the state is read from disk on each call.
 */
#include "app/autostart_entry.h"

#include "platform/settings_files.h"

namespace vornek {

namespace fs = std::filesystem;

AutostartEntry::AutostartEntry(fs::path path) : filePath(std::move(path)) {}

std::optional<fs::path> AutostartEntry::defaultPath() {
  auto base = xdgConfigHome();
  if (!base) return std::nullopt;
  return *base / "autostart" / "vornek-eq.desktop";
}

bool AutostartEntry::isEnabled() const {
  // With an error code, a failed lookup reads as false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(filePath, ec);
}

std::string AutostartEntry::desktopEntry(const std::string& executable) {
  // Inside a quoted Exec argument ", `, $ and \ are escaped with a backslash; the desktop file
  // reader then unescapes backslashes once more, so each backslash is written twice.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$') {
      // This literal is two backslashes in the file, so $ is written as \\$.
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      // A single % would start a field code in Exec.
      quoted += "%%";
    } else if (c == '\n' || c == '\r') {
      // A line break would end the Exec line early.
      continue;
    } else {
      quoted += c;
    }
  }
  quoted += "\"";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=VORNEK EQ\n"
         "Comment=System-wide equaliser, started in the background at login\n"
         "Exec=" +
         quoted +
         " --background\n"
         "Icon=audio-speakers\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartEntry::enable(const std::string& executable) const {
  return writeFileAtomically(filePath, desktopEntry(executable));
}

bool AutostartEntry::disable() const {
  std::error_code ec;
  fs::remove(filePath, ec);
  // Judged by what is on disk, so removing an entry that is already gone succeeds.
  return !isEnabled();
}

}  // namespace vornek
