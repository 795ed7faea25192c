/*
 * Makes a uniquely named folder for a test, fills it with files and deletes the whole tree when
 * the owning object goes.
 */
#include "testing/temp_folder.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vornek::testkit {

namespace {

std::filesystem::path makeFolder(std::string_view name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("vornek-" + std::string(name) + "-XXXXXX"))
          .string();
  // mkdtemp replaces the X's inside the buffer it is given, so `pattern` must be writable and
  // afterwards holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

}  // namespace

TempFolder::TempFolder(std::string_view name) : path(makeFolder(name)) {}

TempFolder::~TempFolder() {
  // A test may have left a socket or a read-only file behind; removing is best effort.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::filesystem::path TempFolder::write(const std::filesystem::path& relative,
                                        std::string_view bytes) const {
  const std::filesystem::path file = path / relative;
  std::filesystem::create_directories(file.parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return file;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vornek::testkit
