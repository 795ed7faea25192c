#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornek {

// The release identity the page, the About box and the update check show.
struct BuildInfo {
  std::string version;  // marketing version, "1.2.6" when the build gives none
  std::string build;    // build number as text, "47" when the build gives none
  std::string commit;   // filtered source commit, may be empty

  // Values from the build settings (VORNEK_VERSION, VORNEK_BUILD_NUMBER, VORNEK_COMMIT).
  static const BuildInfo& current();
  // Applies the defaults and the commit filter to raw values.
  static BuildInfo from(std::string_view version, std::string_view build, std::string_view commit);

  // The build text read as a decimal integer; `fallback` when it is empty or not one.
  int64_t buildNumber(int64_t fallback = 0) const;
};

// Keeps only ASCII letters, digits and "+", then the first 16 characters: a describe-style
// "abc123-dirty" becomes "abc123dirty" and a full hash is cut to a short one.
std::string filterCommit(std::string_view raw);

// The script injected at document start of the page: window.__VORNEK_NATIVE__ with the build
// identity and send(), plus listeners that report uncaught errors and rejections as "jsError".
// The values are inserted as JSON string literals, so no version text can break the script.
// `demo` adds demo: true, which the page shows as a badge (simulated devices, test signal).
std::string startupScript(const BuildInfo& info, bool demo = false);

}  // namespace vornek
