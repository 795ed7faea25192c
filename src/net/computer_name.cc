/*
 * Finds a name for this computer by trying the pretty name in /etc/machine-info, then the kernel's
 * host name, then a fixed placeholder. Each source yields nothing when it is missing or empty,
 * which lets the next one take over.
 */
#include "net/computer_name.h"

#include <unistd.h>

#include <climits>
#include <fstream>

namespace vornek::net {

namespace {

// The result points into the argument's storage and is valid only as long as that is.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Undoes the quoting systemd writes (it uses shell-style double quotes with backslashes).
std::string unquote(std::string_view v) {
  // Needs two characters, so a lone quote is kept as text.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Drops the backslash and keeps what follows: \" becomes ". A backslash at the very end
      // stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::optional<std::string> prettyHostNameFromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos || trim(l.substr(0, eq)) != "PRETTY_HOSTNAME") continue;
    std::string v = unquote(trim(l.substr(eq + 1)));
    found = std::string(trim(v));  // the last assignment wins, as in a shell
  }
  // Tested after the loop, so a later empty assignment cancels an earlier name.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> localizedComputerName() {
  if (auto pretty = prettyHostNameFromFile("/etc/machine-info")) return pretty;
  // The last byte is not offered to gethostname, so the text stays terminated even if cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return std::string(buf);
  return std::nullopt;
}

std::string computerNameForServices() {
  auto name = localizedComputerName();
  return name ? *name : std::string(kComputerNamePlaceholder);
}

}  // namespace vornek::net
