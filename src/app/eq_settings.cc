/*
 * Keeps the equaliser settings in one JSON file. Loading runs the text through a size-capped read,
 * a JSON parse and EqSettings::fromJson; whichever step fails names the problem, and the file is
 * then moved aside.
 */
#include "app/eq_settings.h"

#include "platform/settings_files.h"
#include "platform/json_input.h"

namespace vornek {

namespace fs = std::filesystem;

namespace {
constexpr size_t kMaxFileBytes = 256 * 1024;
}  // namespace

EqSettingsFile::EqSettingsFile(fs::path path) : filePath(std::move(path)) {}

std::optional<fs::path> EqSettingsFile::defaultPath() {
  auto base = xdgConfigHome();
  if (!base) return std::nullopt;
  return *base / "vornek-eq" / "eq-settings.json";
}

EqSettingsFile::Loaded EqSettingsFile::load() const {
  Loaded out;
  std::error_code ec;
  // The error_code overload does not throw; a missing file gives an empty result with no problem
  // set, unlike a damaged one.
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
      // Returning here skips keepAside, so a good file stays in place.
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
