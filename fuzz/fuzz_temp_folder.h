#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A private folder under the temporary directory for targets whose input is a file; removed
// with everything in it when the target exits.
struct FuzzTempFolder {
  std::filesystem::path path;
  explicit FuzzTempFolder(const std::string& name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("vornek-fuzz-" + name + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~FuzzTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
