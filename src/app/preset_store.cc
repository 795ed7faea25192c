/*
 * Keeps named EQ presets: a fixed built-in list, and the user's own as one JSON file each in a
 * single folder. The id ties the parts together: "user:" plus a file stem leads through pathForId
 * to a file, and any other id can only match a built-in. User presets are not cached, so each
 * lookup reads the disk again. Saving and renaming clean the name, check that it is free among all
 * presets, and only then pick a file stem and write. Without a folder the built-ins still work and
 * changes are refused.
 */
#include "app/preset_store.h"

#include <algorithm>
#include <cmath>

#include "app/bridge_fields.h"
#include "app/eq/eq_model.h"
#include "platform/json_input.h"
#include "platform/settings_files.h"

namespace vornek {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserPrefix = "user:";
constexpr size_t kMaxPresetBytes = 64 * 1024;
// Length at which fileStemFor stops adding characters. pathForId accepts four more, for the number
// freeStem may append: 48 characters plus "-999" still make a valid id.
constexpr size_t kMaxStem = 48;

// Takes type, frequency and Q from the default bands and replaces only the gains, so gains[i]
// belongs to default band i. Changing the default bands changes the sound of every built-in
// preset.
Preset builtIn(std::string id, std::string name, std::array<double, 8> gains, double tiltDb) {
  Preset p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.builtIn = true;
  p.bands.assign(EQDspProcessor::defaultBands().begin(), EQDspProcessor::defaultBands().end());
  for (size_t i = 0; i < 8; ++i) p.bands[i].gain = gains[i];
  p.tiltDb = tiltDb;
  return p;
}

// Folds ASCII letters only and leaves the bytes of UTF-8 letters as they are, so "É" and "é" count
// as different in name checks and sorting.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The top bits of the first byte give the length of a sequence, and each byte after it must begin
// with the bits 10. For C3 A9, 0xC3 >> 5 is 6, so the length is 2, and A9 passes as the second
// byte.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 0;
    // Length 0 means a byte that cannot start a sequence. The size test has to come before the
    // inner loop, which would otherwise read past the end when a sequence is cut short.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// The id and the builtIn flag are not written: read() derives the id from the file name. preampDb
// is left out when unset, which keeps "no preamp" apart from 0 dB.
json Preset::toJson() const {
  json b = json::array();
  for (const auto& band : bands) b.push_back(bandJson(band));
  json out = {{"name", name},
              {"bands", std::move(b)},
              {"tiltDb", tiltDb},
              {"masterFilters", masterFiltersJson(masterFilters)}};
  if (preampDb) out["preampDb"] = *preampDb;
  return out;
}

// One bad band, or a missing name or tilt, rejects the whole preset. Finite but out-of-range tilt
// and preamp values are pulled into range instead. The result has no id yet; read() adds it.
std::optional<Preset> Preset::fromJson(const json& d) {
  if (!d.is_object()) return std::nullopt;
  auto name = fields::string(d, "name");
  if (!name || !PresetStore::cleanName(*name)) return std::nullopt;
  auto bands = d.find("bands");
  if (bands == d.end() || !bands->is_array() || bands->size() != 8) return std::nullopt;
  Preset p;
  p.name = *PresetStore::cleanName(*name);
  for (const auto& element : *bands) {
    auto band = element.is_object() ? parseBandDictionary(element) : std::nullopt;
    if (!band) return std::nullopt;
    p.bands.push_back(*band);
  }
  auto tilt = fields::number(d, "tiltDb");
  if (!tilt || !std::isfinite(*tilt)) return std::nullopt;
  p.tiltDb = eq::kLimits.tilt.clamp(*tilt);
  if (const json* filters = fields::object(d, "masterFilters")) {
    p.masterFilters = parseMasterFilters(*filters);
    if (!std::isfinite(p.masterFilters.hpfFreq) || !std::isfinite(p.masterFilters.lpfFreq)) {
      return std::nullopt;
    }
  }
  if (auto preamp = fields::number(d, "preampDb")) {
    // Tested before clamping, since std::clamp would hand a NaN back unchanged. A finite -75
    // becomes -60 and 3 becomes 0.
    if (!std::isfinite(*preamp)) return std::nullopt;
    p.preampDb = std::clamp(*preamp, -60.0, 0.0);
  }
  return p;
}

PresetStore::PresetStore(std::optional<fs::path> presetFolder) : folder(std::move(presetFolder)) {}

std::optional<fs::path> PresetStore::defaultFolder() {
  auto base = xdgDataHome();
  if (!base) return std::nullopt;
  return *base / "vornek-eq" / "presets";
}

// Built at the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<Preset>& PresetStore::builtIns() {
  // The page lists the same curves under the same ids (web/js/eq-state.js).
  static const std::vector<Preset> kBuiltIns = {
      builtIn("vornek", "Vornek signature", {1.5, 3.5, 2, -1.5, -0.5, 2, 2.5, 1.5}, -0.5),
      builtIn("flat", "Flat", {0, 0, 0, 0, 0, 0, 0, 0}, 0),
      builtIn("bass", "Bass boost", {4, 5, 3, 0.5, 0, 0, 0, 0}, 0),
      builtIn("loudness", "Loudness", {4, 4.5, 2, 0, -1, 0, 2, 3.5}, 0),
      builtIn("vocal", "Vocal presence", {-1, -1.5, -1, -0.5, 1, 3, 3.5, 1}, 0),
      builtIn("treble", "Treble lift", {0, 0, 0, 0, 0, 1, 3, 4.5}, 0.5),
      builtIn("speech", "Speech clarity", {-6, -4, -2, -0.5, 1.5, 3, 2, 0}, 0),
      builtIn("night", "Late night", {-3, -2, -0.5, 0, 1, 1.5, 1, -1.5}, -1),
  };
  return kBuiltIns;
}

// A run of other characters becomes one dash, written only when a letter or digit follows, so a
// stem neither starts nor ends with one: " Bass & Treble!" gives "bass-treble". A name without
// ASCII letters or digits gives "preset". Different names can share a stem; freeStem tells them
// apart.
std::string PresetStore::fileStemFor(std::string_view name) {
  std::string stem;
  bool dash = false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !stem.empty()) stem += '-';
      dash = false;
      stem += c;
      if (stem.size() >= kMaxStem) break;
    } else {
      dash = true;
    }
  }
  return stem.empty() ? "preset" : stem;
}

std::optional<std::string> PresetStore::cleanName(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  // Runs after trimming, so a name of blanks alone is refused as empty. The size is in bytes: "é"
  // takes two of the 80.
  if (name.empty() || name.size() > 80 || !validUtf8(name)) return std::nullopt;
  // The loop variable must be unsigned. As a signed char, the bytes of a UTF-8 letter would be
  // negative, fall below 0x20 and be refused as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return std::string(name);
}

// Does not look at the disk; callers learn from read() whether the file is there. Built-in ids
// lack the prefix and get no path, which is what keeps rename and remove away from them.
std::optional<fs::path> PresetStore::pathForId(std::string_view id) const {
  if (!folder || !id.starts_with(kUserPrefix)) return std::nullopt;
  std::string_view stem = id.substr(kUserPrefix.size());
  // Only what fileStemFor makes: nothing else can name a file, let alone one elsewhere.
  if (stem.empty() || stem.size() > kMaxStem + 4) return std::nullopt;
  for (char c : stem) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  return *folder / (std::string(stem) + ".json");
}

std::optional<Preset> PresetStore::read(const fs::path& file) const {
  auto text = readSmallFile(file, kMaxPresetBytes);
  if (!text) return std::nullopt;
  JsonInput parsed = JsonInput::parse(*text);
  if (!parsed.ok()) return std::nullopt;
  auto preset = Preset::fromJson(parsed.value);
  // Taking the id from the file name means the file's content cannot claim another preset's id.
  if (preset) preset->id = std::string(kUserPrefix) + file.stem().string();
  return preset;
}

std::vector<Preset> PresetStore::list() const {
  std::vector<Preset> out = builtIns();
  if (!folder) return out;
  std::vector<Preset> user;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop just ends and
  // the built-ins are still returned.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != ".json") continue;
    auto path = pathForId(std::string(kUserPrefix) + file.stem().string());
    if (!path) continue;  // not a name we would have written
    if (auto preset = read(*path)) user.push_back(std::move(*preset));
    // Counts only presets that could be read, in whatever order the directory yields them, since
    // sorting comes later.
    if (user.size() >= 500) break;
  }
  std::sort(user.begin(), user.end(), [](const Preset& a, const Preset& b) {
    // Names equal apart from case fall back to the id, which is unique per file, so the order does
    // not depend on the directory.
    return lower(a.name) != lower(b.name) ? lower(a.name) < lower(b.name) : a.id < b.id;
  });
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

std::optional<Preset> PresetStore::find(std::string_view id) const {
  for (const auto& p : builtIns()) {
    if (p.id == id) return p;
  }
  auto path = pathForId(id);
  if (!path) return std::nullopt;
  return read(*path);
}

// Built-in names count as taken too. exceptId leaves out the preset being renamed, so changing
// "bass" to "Bass" is not blocked by itself.
bool PresetStore::nameTaken(std::string_view name, std::string_view exceptId) const {
  const std::string wanted = lower(name);
  for (const auto& p : list()) {
    if (p.id != exceptId && lower(p.name) == wanted) return true;
  }
  return false;
}

// Tries "bass", then "bass-2", "bass-3" and so on until no such file exists. It dereferences
// folder unchecked, so callers must have made sure there is one: save() tests it, and rename() has
// a path from pathForId.
std::string PresetStore::freeStem(std::string_view name) const {
  const std::string base = fileStemFor(name);
  std::error_code ec;
  std::string stem = base;
  for (int n = 2; fs::exists(*folder / (stem + ".json"), ec); ++n) {
    stem = base + "-" + std::to_string(n);
  }
  return stem;
}

PresetStore::Outcome PresetStore::save(std::string_view rawName, const Preset& content) {
  if (!folder)
    return {false, "Presets cannot be saved: there is no data folder (HOME is unset).", ""};
  auto name = cleanName(rawName);
  if (!name)
    return {false, "A preset name needs 1 to 80 characters and no control characters.", ""};
  if (nameTaken(*name, "")) return {false, "A preset named \"" + *name + "\" already exists.", ""};
  Preset p = content;
  p.name = *name;
  p.builtIn = false;
  const std::string stem = freeStem(*name);
  if (!writeFileAtomically(*folder / (stem + ".json"), p.toJson().dump(2) + "\n")) {
    return {false, "The preset could not be written to " + folder->string() + ".", ""};
  }
  return {true, "Saved preset \"" + *name + "\".", std::string(kUserPrefix) + stem};
}

PresetStore::Outcome PresetStore::rename(std::string_view id, std::string_view rawName) {
  auto path = pathForId(id);
  // Reading instead of only testing for the file also refuses one whose content is not a valid
  // preset.
  auto preset = path ? read(*path) : std::nullopt;
  if (!preset) return {false, "Only your own presets can be renamed.", ""};
  auto name = cleanName(rawName);
  if (!name)
    return {false, "A preset name needs 1 to 80 characters and no control characters.", ""};
  if (nameTaken(*name, id)) return {false, "A preset named \"" + *name + "\" already exists.", ""};
  const std::string oldName = preset->name;
  preset->name = *name;
  // The file name follows the name, so the folder stays readable; keep it when it already fits.
  std::string stem = path->stem().string();
  const std::string wanted = fileStemFor(*name);
  // With the stem "bass-2" and the new name "BASS", wanted is "bass" and the file is kept and
  // rewritten in place. Otherwise a new stem is chosen and the id changes with it, so callers must
  // go on with the returned id.
  if (stem != wanted && !(stem.starts_with(wanted + "-"))) stem = freeStem(*name);
  const fs::path target = *folder / (stem + ".json");
  // The new file is written before the old one is removed, so a failed write leaves the preset
  // under its old name.
  if (!writeFileAtomically(target, preset->toJson().dump(2) + "\n")) {
    return {false, "The preset could not be written to " + folder->string() + ".", ""};
  }
  std::error_code ec;
  // When the stem was kept, target is the file just written, and removing it would lose the
  // preset.
  if (target != *path) fs::remove(*path, ec);
  return {true, "Renamed \"" + oldName + "\" to \"" + *name + "\".",
          std::string(kUserPrefix) + stem};
}

PresetStore::Outcome PresetStore::remove(std::string_view id) {
  auto path = pathForId(id);
  auto preset = path ? read(*path) : std::nullopt;
  if (!preset) return {false, "Only your own presets can be deleted.", ""};
  std::error_code ec;
  // fs::remove returns false without setting an error when the file is already gone, so both
  // results are tested.
  if (!fs::remove(*path, ec) || ec) return {false, "The preset file could not be removed.", ""};
  return {true, "Deleted preset \"" + preset->name + "\".", std::string(id)};
}

}  // namespace vornek
