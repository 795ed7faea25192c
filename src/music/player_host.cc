#include "music/player_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "music/embedded_artwork.h"
#include "music/music_text.h"

namespace vornek {

namespace {

// A file named as artwork is read only up to this size: a cover is rarely above 1 MiB.
constexpr std::streamsize kMaxArtworkFileBytes = 8 << 20;

std::string seconds(std::optional<int64_t> us) {
  if (!us) return "0";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(*us) / 1e6);
  return buf;
}

// A text inside a reply field must not contain the field separator.
std::string field(std::string text) {
  for (char& c : text) {
    if (c == music_scripts::kSeparator) c = ' ';
  }
  return text;
}

std::string stateText(const std::string& status) {
  if (status == "Playing") return "playing";
  if (status == "Paused") return "paused";
  return "stopped";
}

bool isPlaying(const PlayerSnapshot& s) { return s.playbackStatus == "Playing"; }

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

PlayerRole roleForApp(const std::string& app) {
  return app == music_scripts::kSpotifyApp ? PlayerRole::spotify : PlayerRole::desktop;
}

const char* bundleIdentifier(PlayerRole role) {
  return role == PlayerRole::spotify ? "com.spotify.client" : "com.apple.Music";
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

std::string statusReplyFor(const PlayerSnapshot& p, PlayerRole role) {
  const char sep = music_scripts::kSeparator;
  std::string state = stateText(p.playbackStatus);
  std::string volume;
  if (p.volume && std::isfinite(*p.volume)) {
    volume = std::to_string(std::lround(std::clamp(*p.volume, 0.0, 10.0) * 100));
  }
  std::string shortForm = std::string("RUNNING") + sep + state + sep + volume;
  if (state == "stopped") return shortForm;

  std::string trackId = p.trackId;
  // MPRIS's marker for "no track" is not an identity.
  if (trackId.size() >= 8 && trackId.compare(trackId.size() - 8, 8, "/NoTrack") == 0) {
    trackId.clear();
  }
  std::string artist;
  for (const auto& a : p.artists) {
    if (music_text::trim(a).empty()) continue;
    if (!artist.empty()) artist += ", ";
    artist += a;
  }
  std::string name = p.title;
  std::string stream;
  std::string path;
  if (role == PlayerRole::desktop) {
    if (auto local = pathFromFileUrl(p.url)) {
      path = *local;
    } else if (!p.url.empty() && artist.empty()) {
      // A network stream without artist tags: its title is the stream title ("Artist - Song"),
      // which the parser splits as it does for internet radio.
      stream = name;
      name.clear();
    }
    if (name.empty() && stream.empty()) return shortForm;
  } else if (name.empty() && artist.empty()) {
    return shortForm;
  }
  std::string art = p.artUrl.rfind("http", 0) == 0 ? p.artUrl : "";
  std::string fields[] = {"RUNNING",
                          state,
                          field(trackId),
                          field(name),
                          field(artist),
                          field(p.album),
                          seconds(p.lengthUs),
                          seconds(p.positionUs),
                          volume,
                          field(art),
                          "none",
                          field(path),
                          field(stream)};
  std::string reply;
  for (const auto& f : fields) {
    if (!reply.empty()) reply += sep;
    reply += f;
  }
  return reply;
}

ScriptOutcome runMusicScript(PlayerHost& host, const MusicScript& script) {
  using Kind = MusicScript::Kind;
  PlayerRole role = roleForApp(script.app);
  PlayerHost::Read read = host.read(role);
  if (read.error) return {std::nullopt, read.error};
  const bool running = read.snapshot.has_value();
  const PlayerSnapshot& p = running ? *read.snapshot : PlayerSnapshot{};
  auto done = [](std::optional<HostError> error, std::optional<std::string> result) {
    if (error) return ScriptOutcome{std::nullopt, error};
    return ScriptOutcome{std::move(result), std::nullopt};
  };

  switch (script.kind) {
    case Kind::status:
      return {running ? statusReplyFor(p, role) : "NOT_RUNNING", std::nullopt};
    case Kind::volume:
      if (!running) return {};
      return done(host.setVolume(role, std::clamp(script.volume, 0, 100) / 100.0), std::nullopt);
    case Kind::playPause:
      if (!running) return {};
      return done(host.transport(role, PlayerHost::Transport::playPause), std::nullopt);
    case Kind::pause:
      if (!running) return {};
      return done(host.transport(role, PlayerHost::Transport::pause), std::nullopt);
    case Kind::setPosition:
      if (!running) return {};
      return done(host.setPosition(role, script.position, p), std::nullopt);
    case Kind::isPlaying:
      return {running && isPlaying(p) ? "1" : "0", std::nullopt};
    case Kind::skip: {
      if (!running) return {"0", std::nullopt};
      std::optional<HostError> error;
      switch (script.skip) {
        case MusicScript::Skip::next:
          error = host.transport(role, PlayerHost::Transport::next);
          break;
        case MusicScript::Skip::previous:
          error = host.transport(role, PlayerHost::Transport::previous);
          break;
        case MusicScript::Skip::back:
          error = host.setPosition(role, 0, p);
          break;
      }
      return done(error, isPlaying(p) ? "1" : "0");
    }
    case Kind::playbackCheck: {
      if (!running || isPlaying(p)) return {"ok", std::nullopt};
      double pos = p.positionUs ? static_cast<double>(*p.positionUs) / 1e6 : 0;
      if (pos < 1.5) {
        host.transport(role, PlayerHost::Transport::play);  // a refusal is what "try" ignores
        return {"retried", std::nullopt};
      }
      return {"ok", std::nullopt};
    }
    case Kind::artwork: {
      if (!running) return {"", std::nullopt};
      if (auto path = pathFromFileUrl(p.artUrl)) return {readFileCapped(*path), std::nullopt};
      // No picture file named: the cover stored in the track's own file, if it is local.
      if (p.artUrl.empty()) {
        if (auto track = pathFromFileUrl(p.url)) {
          return {embeddedArtwork(*track, static_cast<size_t>(kMaxArtworkFileBytes)), std::nullopt};
        }
      }
      return {"", std::nullopt};
    }
    case Kind::lyrics:
      return {running ? p.lyrics : "", std::nullopt};
  }
  return {};
}

}  // namespace vornek
