/*
 * Turns a request URI into a full response with status, headers and body, and separately picks the
 * folder to serve. serve() asks resolve() for a path; resolve() has decodedPath() unescape the
 * URI, joins the result to the root as text and checks it with contains(). serve() then follows
 * links on both sides, checks again, and only then opens the file. A failure at any of these steps
 * gives the same empty 404.
 */
#include "app/bundled_web_scheme_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace vornek {

namespace fs = std::filesystem;

namespace {

// lexically_normal() keeps a trailing slash, so "/srv/web/" would make contains() look for the
// separator one character too late and refuse the files below it. The loop stops at one character
// to leave "/" whole.
fs::path normalRoot(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// The character after the prefix must be a slash: root "/a/web" takes "/a/web/x" but not
// "/a/web-private/x". Root "/" already ends in its separator and so needs its own case.
bool contains(const std::string& root, const std::string& candidate) {
  if (root == "/") return !candidate.empty() && candidate[0] == '/';
  return candidate == root ||
         (candidate.size() > root.size() && candidate.compare(0, root.size(), root) == 0 &&
          candidate[root.size()] == '/');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a regular file whole; nothing for folders, FIFOs, devices, missing or unreadable files.
// The path is already free of links (links inside the root were followed by the caller), so one
// appearing now is refused. O_NONBLOCK keeps the open of a FIFO from waiting for a writer on
// the main thread; for a regular file it changes nothing.
std::optional<std::string> readRegularFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string body;
    // The size is only a hint for the allocation; the loop reads until end of file, so a file that
    // grows or shrinks meanwhile is returned as read.
    body.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before any byte came, so it is tried again. Other errors
        // leave result empty, and the part already read is dropped.
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        result = std::move(body);
        break;
      }
      body.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

BundledWebSchemeHandler::BundledWebSchemeHandler(fs::path webRoot)
    : root(normalRoot(std::move(webRoot))) {}

std::optional<std::string> BundledWebSchemeHandler::decodedPath(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  // Cut before decoding, so an escaped "%3F" stays part of the file name. Without either mark
  // find_first_of() gives npos and the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      if (i + 2 >= rest.size()) return std::nullopt;
      int hi = hexValue(rest[i + 1]);
      int lo = hexValue(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // One pass only: "%252e" becomes "%2e", not a dot.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL would cut the name short at the system call while the extension check saw more.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<fs::path> BundledWebSchemeHandler::resolve(std::string_view uri) const {
  auto path = decodedPath(uri);
  if (!path) return std::nullopt;
  std::string rel = *path;
  if (rel.empty() || rel == "/") rel = "/index.html";
  if (rel[0] == '/') rel.erase(0, 1);
  // Joined as text, so a leading second "/" stays below the root instead of replacing it.
  fs::path joined = fs::path(root.string() + "/" + rel).lexically_normal();
  if (!contains(root.string(), joined.string())) return std::nullopt;
  return joined;
}

BundledWebSchemeHandler::Response BundledWebSchemeHandler::serve(std::string_view uri) const {
  Response notFound;
  auto file = resolve(uri);
  if (!file) return notFound;
  std::error_code ec;
  // Both sides are made canonical. If the root itself is reached through a link, comparing the
  // real file with the root as given would refuse every file.
  fs::path realRoot = fs::canonical(root, ec);
  if (ec) return notFound;
  fs::path realFile = fs::canonical(*file, ec);
  if (ec || !contains(realRoot.string(), realFile.string())) return notFound;
  auto body = readRegularFile(realFile);
  if (!body) return notFound;
  Response ok;
  ok.status = 200;
  // The type follows the requested name, not the link's target, and the length is taken before the
  // body is moved out.
  ok.headers = {{"Content-Type", contentType(*file)},
                {"Content-Length", std::to_string(body->size())},
                {"Cache-Control", "no-cache"}};
  ok.body = std::move(*body);
  return ok;
}

std::string BundledWebSchemeHandler::contentType(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"json", "application/json"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

fs::path chooseWebRoot(const WebRootCandidates& c) {
  if (c.overrideRoot) return *c.overrideRoot;
  std::error_code ec;
  // With the error_code overload a folder that cannot be examined counts as having no index,
  // instead of throwing.
  auto hasIndex = [&](const fs::path& dir) { return fs::is_regular_file(dir / "index.html", ec); };
  fs::path installed = (c.executableDir / ".." / "share" / "vornek-eq" / "web").lexically_normal();
  if (hasIndex(installed)) return installed;
  if (c.sourceWebDir && hasIndex(*c.sourceWebDir)) return *c.sourceWebDir;
  return c.workingDir / "dist";
}

}  // namespace vornek
