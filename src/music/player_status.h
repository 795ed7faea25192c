#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "music/player_host.h"

namespace vornek {

// What the page and the TVs are told about a running player. The track members that come from
// the player's state alone are filled; artwork and lyrics are the controller's to add.
struct PlayerStatus {
  std::string playerState;  // "playing", "paused" or "stopped"
  std::optional<int> volume;
  std::optional<nlohmann::json> track;    // none while stopped or with nothing to show
  std::optional<std::string> artworkUrl;  // the player's own address (begins with "http")
};

// `source` is the card that asked ("spotify", or the desktop player's "apple-music"): it names
// the role and is the prefix of a made-up track id. Never throws; every text is valid UTF-8.
PlayerStatus playerStatusOf(const PlayerSnapshot& player, const std::string& source);

// The status documents the poll answers with.
nlohmann::json musicStatusNotRunning(const std::string& source);
nlohmann::json musicStatusRefused(const std::string& source, bool report);
// The player runs but could not be read; `reason` is shown to the user.
nlohmann::json musicStatusPlayerError(const std::string& source, const std::string& reason);
nlohmann::json musicStatusRunning(const std::string& source, const PlayerStatus& status);

}  // namespace vornek
