#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/eq_dsp_processor.h"

namespace vornek {

// An EQ curve with a name: the built-in ones, and the user's, kept one readable JSON document
// per preset in $XDG_DATA_HOME/vornek-eq/presets/. A user preset's id is "user:" followed by
// its file name without ".json"; the file name is made from the name with nothing but a-z, 0-9
// and '-' in it, so no name can reach outside the folder.
struct Preset {
  std::string id;
  std::string name;
  bool builtIn = false;
  std::vector<EQDspProcessor::BandConfig> bands;  // eight
  double tiltDb = 0;
  EQDspProcessor::MasterFiltersConfig masterFilters;
  // Set for presets imported from a parametric EQ file: applying them sets the volume too.
  std::optional<double> preampDb;

  nlohmann::json toJson() const;  // the file's document (no id)
  static std::optional<Preset> fromJson(const nlohmann::json& document);
};

// Threading: main thread only (the folder is read again on each call; it holds a few files).
class PresetStore {
 public:
  // Without a folder only the built-in presets exist and saving fails with a message.
  explicit PresetStore(std::optional<std::filesystem::path> folder);
  static std::optional<std::filesystem::path> defaultFolder();

  // The built-in presets: gains at the default band frequencies and Qs, and a tilt.
  static const std::vector<Preset>& builtIns();

  // Built-ins first, then the user's presets by name. Files that are not presets are left out.
  std::vector<Preset> list() const;
  std::optional<Preset> find(std::string_view id) const;

  struct Outcome {
    bool ok = false;
    std::string message;  // what to tell the user, success or not
    std::string id;       // the preset concerned, when ok
  };
  // A new user preset named `name` holding `content`'s curve.
  Outcome save(std::string_view name, const Preset& content);
  Outcome rename(std::string_view id, std::string_view newName);
  Outcome remove(std::string_view id);

  // "My HD 600 (Harman)" -> "my-hd-600-harman"; "preset" when nothing is left.
  static std::string fileStemFor(std::string_view name);
  // A name as it is stored: surrounding spaces trimmed; nothing when empty, longer than 80
  // bytes, not UTF-8 or holding control characters.
  static std::optional<std::string> cleanName(std::string_view name);

 private:
  std::optional<std::filesystem::path> pathForId(std::string_view id) const;
  std::optional<Preset> read(const std::filesystem::path& file) const;
  bool nameTaken(std::string_view name, std::string_view exceptId) const;
  std::string freeStem(std::string_view name) const;

  const std::optional<std::filesystem::path> folder;
};

}  // namespace vornek
