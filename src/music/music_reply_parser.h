#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vornek {

// A player's status reply, parsed. The track members that come from the reply alone are
// filled; artwork and lyrics are the controller's to add.
struct ParsedMusicReply {
  std::string playerState;  // "playing", "paused" or "stopped"
  std::optional<int> volume;
  std::optional<nlohmann::json> track;    // a track object, or nothing in the short form
  std::optional<std::string> artworkUrl;  // the player's own address (begins with "http")
};

// Parses a status reply that is neither empty nor "NOT_RUNNING" (the caller handles those).
// Never throws; every text in the result is valid UTF-8.
ParsedMusicReply parseMusicReply(const std::string& reply, const std::string& source);

// The status dictionary forms shared by the poll and the parser.
nlohmann::json musicStatusNotRunning(const std::string& source);
nlohmann::json musicStatusRefused(const std::string& source, bool report);
nlohmann::json musicStatusScriptError(const std::string& source, const std::string& reason);
nlohmann::json musicStatusRunning(const std::string& source, const ParsedMusicReply& reply);

}  // namespace vornek
