#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dsp/eq_dsp_processor.h"

namespace vornek {

// The EQ as the user left it: what the delegate's mirror holds, plus the preset it came from
// and the output device it was heard on (so a device switch while the program was not running
// still applies that device's preset at the next start).
struct EqSettings {
  std::vector<EQDspProcessor::BandConfig> bands;
  double tiltDb = -0.5;
  EQDspProcessor::MasterFiltersConfig masterFilters;
  bool bypassed = false;
  bool mono = false;
  double volume = 0.72;
  std::optional<std::string> presetId;
  std::string outputDeviceUID;

  static EqSettings defaults();
  bool operator==(const EqSettings&) const = default;

  // One readable JSON document: {"version": 1, "bands": [band objects], "tiltDb", ...}.
  nlohmann::json toJson() const;
  // Nothing when a member is missing or of the wrong kind or a value is not finite; values are
  // brought into the ranges the bridge accepts, as a page message would be.
  static std::optional<EqSettings> fromJson(const nlohmann::json& document);
};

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
