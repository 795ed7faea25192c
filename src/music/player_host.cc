#include "music/player_host.h"

#include <fstream>

#include "music/embedded_artwork.h"

namespace vornek {

namespace {

// A file named as artwork is read only up to this size: a cover is rarely above 1 MiB.
constexpr std::streamsize kMaxArtworkFileBytes = 8 << 20;

std::string readFileCapped(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string data(static_cast<size_t>(kMaxArtworkFileBytes) + 1, '\0');
  in.read(data.data(), kMaxArtworkFileBytes + 1);
  std::streamsize got = in.gcount();
  if (got > kMaxArtworkFileBytes) return "";  // too large to be a cover: treated as none
  data.resize(static_cast<size_t>(got));
  return data;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PlayerRole roleForSource(const std::string& source) {
  return source == "spotify" ? PlayerRole::spotify : PlayerRole::desktop;
}

std::optional<std::string> pathFromFileUrl(const std::string& url) {
  const std::string prefix = "file://";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  std::string rest = url.substr(prefix.size());
  // "file://localhost/..." and "file:///..." both name local files.
  if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
        hexValue(rest[i + 2]) >= 0) {
      char c = static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      if (c == '\0') return std::nullopt;
      path.push_back(c);
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      break;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

std::string localArtwork(const PlayerSnapshot& p) {
  if (auto path = pathFromFileUrl(p.artUrl)) return readFileCapped(*path);
  // No picture file named: the cover stored in the track's own file, if it is local.
  if (p.artUrl.empty()) {
    if (auto track = pathFromFileUrl(p.url)) {
      return embeddedArtwork(*track, static_cast<size_t>(kMaxArtworkFileBytes));
    }
  }
  return "";
}

}  // namespace vornek
