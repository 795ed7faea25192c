#include "app/eq_settings.h"

#include <algorithm>
#include <cmath>

#include "app/bridge_fields.h"
#include "app/page_pushes.h"
#include "platform/settings_files.h"
#include "app/vornek_app_delegate.h"
#include "platform/json_input.h"

namespace vornek {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {
constexpr int kVersion = 1;
constexpr size_t kMaxFileBytes = 256 * 1024;

}  // namespace

EqSettings EqSettings::defaults() {
  EqSettings s;
  s.bands.assign(EQDspProcessor::defaultBands().begin(), EQDspProcessor::defaultBands().end());
  return s;
}

json EqSettings::toJson() const {
  json b = json::array();
  for (const auto& band : bands) b.push_back(bandJson(band));
  return {{"version", kVersion},
          {"bands", std::move(b)},
          {"tiltDb", tiltDb},
          {"masterFilters", masterFiltersJson(masterFilters)},
          {"bypassed", bypassed},
          {"mono", mono},
          {"volume", volume},
          {"presetId", presetId ? json(*presetId) : json(nullptr)},
          {"outputDeviceUID", outputDeviceUID}};
}

std::optional<EqSettings> EqSettings::fromJson(const json& d) {
  if (!d.is_object()) return std::nullopt;
  auto version = d.find("version");
  if (version == d.end() || !version->is_number_integer() || *version != kVersion) {
    return std::nullopt;
  }
  auto bands = d.find("bands");
  if (bands == d.end() || !bands->is_array() || bands->empty() || bands->size() > 64) {
    return std::nullopt;
  }
  EqSettings s;
  for (const auto& element : *bands) {
    auto band = element.is_object() ? parseBandDictionary(element) : std::nullopt;
    if (!band) return std::nullopt;
    s.bands.push_back(*band);
  }
  auto isNumber = [&](const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_number() && std::isfinite(it->get<double>());
  };
  auto isBool = [&](const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_boolean();
  };
  const json* filters = fields::object(d, "masterFilters");
  if (!isNumber("tiltDb") || !isNumber("volume") || !isBool("bypassed") || !isBool("mono") ||
      !filters) {
    return std::nullopt;
  }
  s.tiltDb = std::clamp(d["tiltDb"].get<double>(), -6.0, 6.0);
  s.volume = std::clamp(d["volume"].get<double>(), 0.0, 1.0);
  s.bypassed = d["bypassed"].get<bool>();
  s.mono = d["mono"].get<bool>();
  s.masterFilters = parseMasterFilters(*filters);
  if (!std::isfinite(s.masterFilters.hpfFreq) || !std::isfinite(s.masterFilters.lpfFreq)) {
    return std::nullopt;
  }
  s.presetId = fields::string(d, "presetId");
  s.outputDeviceUID = fields::string(d, "outputDeviceUID").value_or("");
  return s;
}

EqSettingsFile::EqSettingsFile(fs::path path) : filePath(std::move(path)) {}

std::optional<fs::path> EqSettingsFile::defaultPath() {
  auto base = xdgConfigHome();
  if (!base) return std::nullopt;
  return *base / "vornek-eq" / "eq-settings.json";
}

EqSettingsFile::Loaded EqSettingsFile::load() const {
  Loaded out;
  std::error_code ec;
  if (!fs::exists(filePath, ec)) return out;
  auto text = readSmallFile(filePath, kMaxFileBytes);
  if (!text) {
    out.problem = "unreadable or larger than 256 KiB";
  } else {
    JsonInput parsed = JsonInput::parse(*text);
    if (!parsed.ok()) {
      out.problem = "not valid JSON";
    } else if (auto settings = EqSettings::fromJson(parsed.value)) {
      out.settings = std::move(settings);
      return out;
    } else {
      out.problem = "not an EQ settings document";
    }
  }
  out.keptAside = keepAside(filePath);
  return out;
}

bool EqSettingsFile::save(const EqSettings& settings) const {
  return writeFileAtomically(filePath, settings.toJson().dump(2) + "\n");
}

}  // namespace vornek
