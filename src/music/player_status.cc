/*
 * Turns what a player reports into JSON status documents. playerStatusOf settles the state and
 * volume first, then the track, and returns early when there is no track to show.
 * musicStatusRunning lays that result over the common members from baseStatus; the other three
 * builders start from the same base and need no snapshot. Nothing is kept between calls, but the
 * video check looks at the disk. Outside text is repaired to UTF-8 on its way in, because
 * nlohmann's dump() throws on invalid bytes by default.
 */
#include "music/player_status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "music/music_text.h"

namespace vornek {

namespace {

using json = nlohmann::json;
namespace mt = music_text;

std::string stateText(const std::string& status) {
  if (status == "Playing") return "playing";
  if (status == "Paused") return "paused";
  return "stopped";
}

// Times are shown to the millisecond, rounded as their decimal text is.
double wholeMilliseconds(std::optional<int64_t> us) {
  if (!us) return 0;
  char buf[48];
  // 12345678 us prints as "12.346" and is read back as 12.346. The longest int64_t value has 13
  // digits before the point, so the buffer is ample.
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(*us) / 1e6);
  return mt::parseDecimal(buf).value_or(0);
}

bool isVideoFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return false;
  std::string ext = mt::lower(std::filesystem::path(path).extension().string());
  return ext == ".mp4" || ext == ".m4v" || ext == ".mov" || ext == ".mkv" || ext == ".webm";
}

json baseStatus(const std::string& source, bool running, const std::string& state) {
  return json{{"connected", true},     {"source", mt::validUtf8(source)},
              {"appRunning", running}, {"playerState", state},
              {"volume", nullptr},     {"track", nullptr}};
}

}  // namespace

PlayerStatus playerStatusOf(const PlayerSnapshot& p, const std::string& source) {
  PlayerStatus out;
  out.playerState = stateText(p.playbackStatus);
  // NaN would pass through clamp and give lround no meaningful result, so it counts as no volume.
  // 1.4 becomes 100 and -0.2 becomes 0.
  if (p.volume && std::isfinite(*p.volume)) {
    out.volume = static_cast<int>(std::lround(std::clamp(*p.volume, 0.0, 1.0) * 100));
  }
  if (out.playerState == "stopped") return out;

  std::string trackId = p.trackId;
  // MPRIS's marker for "no track" is not an identity.
  if (trackId.ends_with("/NoTrack")) trackId.clear();
  std::string artist;
  for (const auto& a : p.artists) {
    if (mt::trim(a).empty()) continue;
    if (!artist.empty()) artist += ", ";
    artist += a;
  }
  std::string name = p.title;
  std::string stream;
  std::string path;
  if (roleForSource(source) == PlayerRole::desktop) {
    if (auto local = pathFromFileUrl(p.url)) {
      path = mt::validUtf8(*local);
    } else if (!p.url.empty() && artist.empty()) {
      // A network stream without artist tags: its title is the stream title, which internet
      // radio fills with "Artist - Title".
      stream = name;
      // Emptying the name leaves the stream title as the one source of title and artist below.
      name.clear();
    }
    // This tests the untrimmed title, so one made of spaces still yields a track, with an empty
    // name.
    if (name.empty() && stream.empty()) return out;
  } else if (name.empty() && artist.empty()) {
    return out;
  }
  if (p.artUrl.rfind("http", 0) == 0) out.artworkUrl = mt::validUtf8(p.artUrl);

  auto text = [](const std::string& s) { return mt::trim(mt::validUtf8(s)); };
  std::string title = text(name);
  artist = text(artist);
  const std::string streamTitle = text(stream);
  if (!streamTitle.empty()) {
    title = streamTitle;
    // The first separator decides: "Band - Song - Live" gives artist "Band" and title "Song -
    // Live".
    if (size_t at = streamTitle.find(" - "); at != std::string::npos) {
      artist = mt::trim(streamTitle.substr(0, at));
      title = mt::trim(streamTitle.substr(at + 3));
    }
  }
  std::string id = text(trackId);
  // Built from cleaned text, so the same title and artist give the same id at the next poll, such
  // as "apple-music:Song|Artist".
  if (id.empty()) id = mt::validUtf8(source) + ":" + title + "|" + artist;

  const bool video = isVideoFile(path);
  json track = {{"id", id},
                {"name", title},
                {"artist", artist},
                {"album", text(p.album)},
                {"duration", wholeMilliseconds(p.lengthUs)},
                {"position", wholeMilliseconds(p.positionUs)},
                {"artworkUrl", nullptr},
                {"isVideo", video},
                // Only a local file can be played beside the TVs; nothing here is protected.
                {"videoIsDrm", false}};
  if (video) track["localVideoPath"] = path;
  out.track = std::move(track);
  return out;
}

json musicStatusNotRunning(const std::string& source) {
  return baseStatus(source, false, "stopped");
}

json musicStatusRefused(const std::string& source, bool report) {
  json s = baseStatus(source, true, "stopped");
  s["permissionError"] = report ? json("automation-denied") : json(nullptr);
  return s;
}

json musicStatusPlayerError(const std::string& source, const std::string& reason) {
  json s = baseStatus(source, true, "stopped");
  s["permissionError"] = "script-error";
  s["scriptError"] = mt::validUtf8(reason);
  return s;
}

// Unset members keep the nulls of the base. The artwork address is not copied here; the caller
// takes it from `status`.
json musicStatusRunning(const std::string& source, const PlayerStatus& status) {
  json s = baseStatus(source, true, status.playerState);
  if (status.volume) s["volume"] = *status.volume;
  if (status.track) s["track"] = *status.track;
  return s;
}

}  // namespace vornek
