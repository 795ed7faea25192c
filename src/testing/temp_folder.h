#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vornek::testkit {

// A fresh private folder (mode 0700, so it may stand in for XDG_RUNTIME_DIR) under the
// temporary directory, named "vornek-<name>-XXXXXX"; removed with everything in it when this
// goes. Throws when none can be made, which fails a test's set-up and ends a fuzz target.
class TempFolder {
 public:
  explicit TempFolder(std::string_view name = "test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path / relative;
  }
  // Writes `bytes` to `relative`, making the folders on the way; returns the file's path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

  const std::filesystem::path path;
};

// The whole of a file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& file);

}  // namespace vornek::testkit
