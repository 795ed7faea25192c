#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornek {

// The two players the controller talks to: the desktop's music player and Spotify.
enum class PlayerRole { desktop, spotify };

// The role behind a card's source: "spotify", or the desktop player for anything else.
PlayerRole roleForSource(const std::string& source);

// A failure as the player reported it, in words a user can read.
struct HostError {
  std::string message;
  bool refused = false;  // the user does not let the program control this player
};

// What a player exposes, in MPRIS terms (times in microseconds, volume 0-1).
struct PlayerSnapshot {
  std::string playbackStatus = "Stopped";  // "Playing", "Paused" or "Stopped"
  std::optional<double> volume;
  std::string trackId;
  std::string title;
  std::vector<std::string> artists;
  std::string album;
  std::optional<int64_t> lengthUs;
  std::optional<int64_t> positionUs;
  std::string artUrl;  // mpris:artUrl
  std::string url;     // xesam:url
  std::string lyrics;  // xesam:asText
};

// The player host adapter: the running-player query, the permission query and the primitive
// player operations. The controller maps what they return to the status (player_status.h).
//
// Thread safety: implementations are called from the controller's poll queue and its volume
// queue at the same time. Every call returns within a short time-out (about 2 s), so a player
// that never answers cannot hold a queue, and with it a fade, for long.
class PlayerHost {
 public:
  enum class Transport { playPause, pause, play, next, previous };
  struct Read {
    std::optional<PlayerSnapshot> snapshot;  // none and no error: the player does not run
    std::optional<HostError> error;
  };

  virtual ~PlayerHost() = default;
  virtual bool isRunning(PlayerRole role) = 0;
  // False when the user does not let the program control the player; `mayAsk`: the user may
  // be asked now.
  virtual bool mayControl(PlayerRole role, bool mayAsk) = 0;
  virtual Read read(PlayerRole role) = 0;
  virtual std::optional<HostError> transport(PlayerRole role, Transport op) = 0;
  // `current` is the state read just before, for hosts that can only seek relatively.
  virtual std::optional<HostError> setPosition(PlayerRole role, double seconds,
                                               const PlayerSnapshot& current) = 0;
  virtual std::optional<HostError> setVolume(PlayerRole role, double fraction) = 0;

  // A player as the user knows it: its address on the host and its own name ("mpv").
  struct PlayerInfo {
    std::string id;
    std::string name;
  };
  // The players that may play the desktop role, for the user to choose from.
  virtual std::vector<PlayerInfo> players() { return {}; }
  // The player that plays the role now.
  virtual std::optional<PlayerInfo> playerFor(PlayerRole) { return std::nullopt; }
  // The process behind the player, whose sound streams are the player's own.
  virtual std::optional<uint32_t> processIdFor(PlayerRole) { return std::nullopt; }
  // A command went to the player of this role: the role stays on it while it runs, so a
  // player paused from the program is still the one shown and controlled.
  virtual void noteControlled(PlayerRole) {}
};

// The cover of the player's track from local files: the picture file its artwork address
// names, else the picture stored in the track's own file. Empty when there is none.
std::string localArtwork(const PlayerSnapshot& player);

// A file:// address as a local path (percent-decoded), or nothing.
std::optional<std::string> pathFromFileUrl(const std::string& url);

}  // namespace vornek
