// The defaults file. It is ours, but a person may edit it by hand and another instance may
// rewrite it, so its bytes are untrusted: reading must not crash, typed reads must agree with
// the document, and the first change must not lose what the file held (a JSON object keeps
// every member; anything else is kept byte for byte beside it as "<name>.corrupt").

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "platform/user_defaults.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr const char* kProbeKey = "vornek.fuzz.probe";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vornek::testkit::TempFolder folder("fuzz-defaults");
  const fs::path file = folder.path / "defaults.json";
  const fs::path corrupt = folder.path / "defaults.json.corrupt";
  std::error_code ec;
  fs::remove(corrupt, ec);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  const json expected = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  vornek::JsonFileUserDefaults defaults(file.string());

  if (expected.is_object()) {
    size_t checked = 0;
    for (const auto& [key, value] : expected.items()) {
      if (++checked > 32) break;
      auto read = defaults.value(key);
      FUZZ_CHECK(read && *read == value);
      FUZZ_CHECK(defaults.string(key).has_value() == value.is_string());
      FUZZ_CHECK(defaults.boolean(key).has_value() == value.is_boolean());
      FUZZ_CHECK(defaults.number(key).has_value() == value.is_number());
      (void)defaults.flag(key);
    }
  } else {
    FUZZ_CHECK(!defaults.value("vornek.eq.inputSource").has_value());
    FUZZ_CHECK(!defaults.flag("vornek.diagnostics"));
  }

  defaults.setValue(kProbeKey, 1);
  FUZZ_CHECK(defaults.lastWriteSucceeded());
  const json written = json::parse(readWhole(file), nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(written.is_object());
  if (expected.is_object()) {
    json merged = expected;
    merged[kProbeKey] = 1;
    FUZZ_CHECK(written == merged);
    FUZZ_CHECK(!fs::exists(corrupt));
  } else {
    FUZZ_CHECK(written == json({{kProbeKey, 1}}));
    FUZZ_CHECK(readWhole(corrupt) == bytes);
  }

  // A second store on the same file sees the change, and removing the probe restores the rest.
  vornek::JsonFileUserDefaults again(file.string());
  FUZZ_CHECK(again.number(kProbeKey) == 1.0);
  again.removeValue(kProbeKey);
  FUZZ_CHECK(!defaults.value(kProbeKey).has_value());
  return 0;
}
