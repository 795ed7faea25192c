/*
 * Splits a player script's reply into fields and builds the status objects from them.
 * parseMusicReply tells the two reply forms apart by field count alone: below eight it takes only
 * state and volume, from eight on it also builds a track. musicStatusRunning then lays that result
 * over the baseStatus object, whose null members stay for whatever the reply lacked. The field
 * positions read here must match the order in which the status scripts join them.
 */
#include "music/music_reply_parser.h"

#include <algorithm>
#include <filesystem>

#include "music/music_scripts.h"
#include "music/music_text.h"

namespace vornek {

namespace {

using json = nlohmann::json;
namespace mt = music_text;

// Substring match on lowered text, so "PLAYING" gives "playing"; a missing or unknown state falls
// back to "stopped".
std::string stateFrom(const std::vector<std::string>& fields) {
  if (fields.size() < 2) return "stopped";
  std::string s = mt::lower(fields[1]);
  if (s.find("play") != std::string::npos) return "playing";
  if (s.find("pause") != std::string::npos) return "paused";
  return "stopped";
}

// Clamps while the number is still a long long, so narrowing to int cannot change it: "140" gives
// 100, "-5" gives 0. Unreadable text gives no value rather than 0.
std::optional<int> volumeFrom(const std::string& field) {
  auto v = mt::parseInteger(mt::trim(field));
  if (!v) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(*v, 0, 100));
}

// The error_code overload turns a failed lookup into false instead of an exception.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool videoExtension(const std::string& path) {
  std::string ext = mt::lower(std::filesystem::path(path).extension().string());
  return ext == ".mp4" || ext == ".m4v" || ext == ".mov" || ext == ".mkv" || ext == ".webm";
}

json baseStatus(const std::string& source, bool running, const std::string& state) {
  return json{{"connected", true},     {"source", mt::validUtf8(source)},
              {"appRunning", running}, {"playerState", state},
              {"volume", nullptr},     {"track", nullptr}};
}

}  // namespace

ParsedMusicReply parseMusicReply(const std::string& reply, const std::string& source) {
  ParsedMusicReply out;
  // Invalid bytes are replaced before the split, so the fields used below are already valid UTF-8.
  std::vector<std::string> f =
      mt::split(mt::validUtf8(reply), std::string_view(&music_scripts::kSeparator, 1));
  const size_t n = f.size();
  out.playerState = stateFrom(f);
  if (n < 8) {
    // The short form's volume is the player's own 0-100 too; a value outside it is clamped
    // like the full form's rather than passed on.
    if (n > 2) out.volume = volumeFrom(f[2]);
    return out;
  }

  std::string id = mt::trim(f[2]);
  std::string name = mt::trim(f[3]);
  std::string artist = mt::trim(f[4]);
  std::string album = mt::trim(f[5]);
  // Kept because the stream title may overwrite name, while the station name can still serve as
  // the album.
  const std::string ownName = name;
  std::string stream = n >= 13 ? mt::trim(f[12]) : "";
  if (!stream.empty()) {
    if (!artist.empty()) {
      if (name.empty()) name = stream;
    } else {
      // Internet radio puts "Artist - Title" in the stream title and the station in the name.
      name = stream;
      std::vector<std::string> parts = mt::split(stream, " - ");
      if (parts.size() >= 2) {
        artist = mt::trim(parts[0]);
        std::string rest = parts[1];
        for (size_t i = 2; i < parts.size(); ++i) rest += " - " + parts[i];
        name = mt::trim(rest);
      }
      if (album.empty() && !ownName.empty() && ownName != name) album = ownName;
    }
  }
  // Built after the stream handling so it holds the final name and artist: source "apple-music"
  // with stream "A - B" and no artist gives "apple-music:B|A".
  if (id.empty()) id = source + ":" + name + "|" + artist;

  double duration = mt::parseDecimal(f[6]).value_or(0);
  double position = mt::parseDecimal(f[7]).value_or(0);
  if (n >= 9) out.volume = volumeFrom(f[8]);
  if (n >= 10 && f[9].rfind("http", 0) == 0) out.artworkUrl = f[9];

  std::string kind = n >= 11 ? mt::lower(mt::trim(f[10])) : "none";
  bool kindIsVideo = !kind.empty() && kind != "none" && kind != "missing value";
  std::string location = n >= 12 ? mt::trim(f[11]) : "";
  bool isVideo = kindIsVideo;
  bool local = false;
  // With kind "none", an existing .mkv still becomes a local video. With kind "music video" and no
  // file, isVideo stays true and videoIsDrm becomes true.
  if (!location.empty() && fileExists(location)) {
    local = kindIsVideo || videoExtension(location);
    isVideo = local;
  }

  json track = {
      {"id", mt::validUtf8(id)}, {"name", name},         {"artist", artist},
      {"album", album},          {"duration", duration}, {"position", position},
      {"artworkUrl", nullptr},   {"isVideo", isVideo},   {"videoIsDrm", isVideo && !local}};
  if (local) track["localVideoPath"] = location;
  out.track = std::move(track);
  return out;
}

json musicStatusNotRunning(const std::string& source) {
  return baseStatus(source, false, "stopped");
}

json musicStatusRefused(const std::string& source, bool report) {
  json s = baseStatus(source, true, "stopped");
  // With report false the key is still present, but null.
  s["permissionError"] = report ? json("automation-denied") : json(nullptr);
  return s;
}

json musicStatusScriptError(const std::string& source, const std::string& reason) {
  json s = baseStatus(source, true, "stopped");
  s["permissionError"] = "script-error";
  s["scriptError"] = mt::validUtf8(reason);
  return s;
}

json musicStatusRunning(const std::string& source, const ParsedMusicReply& reply) {
  json s = baseStatus(source, true, reply.playerState);
  if (reply.volume) s["volume"] = *reply.volume;
  if (reply.track) s["track"] = *reply.track;
  return s;
}

}  // namespace vornek
