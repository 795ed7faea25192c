#include "app/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vornek {
namespace diagnostics {

namespace fs = std::filesystem;

namespace {
// The file must hold exactly one line, but page errors (stack traces) and device names may carry
// line breaks or other control characters: those become spaces.
std::string oneLine(std::string text) {
  for (char& c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return text;
}
}  // namespace

std::string line(const LineInput& in) {
  std::tm tm{};
  gmtime_r(&in.now, &tm);
  char stamp[96];  // room for any int year the compiler can imagine
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out;
  out += "[";
  out += stamp;
  out += "] running=";
  out += in.running ? "true" : "false";
  out += " mode=";
  out += oneLine(in.engineMode);
  out += " out=";
  out += oneLine(in.outputDeviceName);
  out += " airplay=";
  out += in.isAirPlay ? "true" : "false";
  out += " lastMsg=";
  out += oneLine(in.lastMsgSummary);
  out += " ";
  out += oneLine(in.dspSummary);
  // Before the error, whose free text runs to the end of the line.
  out += " underruns=";
  out += std::to_string(in.underruns);
  out += " err=";
  out += in.error ? oneLine(*in.error) : std::string("none");
  out += "\n";
  return out;
}

namespace {

// A directory (not a link to one) owned by us that nobody else can write to.
bool isPrivateDir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

std::optional<fs::path> folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && isPrivateDir(runtime)) return fs::path(runtime);
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp && tmp[0] == '/') ? fs::path(tmp) : fs::path("/tmp");
  fs::path dir = base / ("vornek-eq-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Whether we just made it or found it, it must be ours and closed to others; a folder that
  // someone else created under our name is never used.
  if (!isPrivateDir(dir)) return std::nullopt;
  return dir;
}

bool writeAtomically(const fs::path& file, const std::string& text) {
  std::string tmpl = file.string() + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmpl.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

}  // namespace diagnostics
}  // namespace vornek
