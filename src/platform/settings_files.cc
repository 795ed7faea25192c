/*
 * Resolves per-user base folders from the environment, and replaces, reads or renames files by
 * path. The functions share no state, and file errors come back as false or an empty optional.
 * Callers pick the path and the size limit.
 */
#include "platform/settings_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace vornek {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> xdgHome(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  // An empty value fails this test too, as its first character is the terminator.
  if (value && value[0] == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / fallbackUnderHome;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> xdgConfigHome() { return xdgHome("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> xdgDataHome() { return xdgHome("XDG_DATA_HOME", ".local/share"); }

bool writeFileAtomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // The error is not checked here: without the folder, the open below fails and reports it.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // The process id keeps two processes from writing one temporary file; saves of the same path
  // within a process share the name and must not overlap.
  const std::string tmp = path.string() + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  // On disk before the rename makes it the file, or a crash could leave it empty.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> readSmallFile(const fs::path& path, size_t maxBytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // The extra byte reveals an oversized file: with maxBytes 10, an 11-byte file reads 11 and is
  // refused, a 10-byte one passes.
  text.resize(maxBytes + 1);
  in.read(text.data(), std::streamsize(text.size()));
  const auto got = size_t(in.gcount());
  if (got > maxBytes || in.bad()) return std::nullopt;
  text.resize(got);
  return text;
}

std::optional<fs::path> keepAside(const fs::path& path) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::error_code ec;
  fs::path target = path.string() + ".damaged-" + stamp;
  // The stamp resolves to one second, so a second copy within it gets "-2".
  for (int n = 2; fs::exists(target, ec) && n < 100; ++n) {
    target = path.string() + ".damaged-" + stamp + "-" + std::to_string(n);
  }
  fs::rename(path, target, ec);
  if (ec) return std::nullopt;
  return target;
}

}  // namespace vornek
