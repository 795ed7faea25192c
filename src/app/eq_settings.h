#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/eq/eq_model.h"

namespace vornek {

// $XDG_CONFIG_HOME/vornek-eq/eq-settings.json.
class EqSettingsFile {
 public:
  explicit EqSettingsFile(std::filesystem::path path);
  static std::optional<std::filesystem::path> defaultPath();

  struct Loaded {
    std::optional<EqSettings> settings;  // nothing: no file, or a damaged one
    // Set when the file was damaged: where it now lies, and a line for the log.
    std::optional<std::filesystem::path> keptAside;
    std::string problem;
  };
  // A damaged file (unreadable, not JSON, not a settings document) is renamed aside so the next
  // save does not destroy what the user may want back.
  Loaded load() const;
  bool save(const EqSettings& settings) const;

  const std::filesystem::path& path() const { return filePath; }

 private:
  std::filesystem::path filePath;
};

}  // namespace vornek
