#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "music/player_host.h"

namespace vornek {

// The player host over MPRIS2 on the session D-Bus. The "spotify" player is the bus name
// org.mpris.MediaPlayer2.spotify; the desktop player is chosen among the other MPRIS players
// (chooseDesktopPlayer) on every call, so a player that starts or quits is seen at once.
// Linux has no permission system for this: permission is always granted.
//
// Every D-Bus call has a 2 s time-out. GDBus stays inside the implementation file.
//
// Thread safety: every method may be called from any thread (the GDBus connection is
// thread-safe; the table of when each player last played has its own lock).
class MprisPlayerHost : public PlayerHost {
 public:
  static constexpr int kCallTimeoutMs = 2000;
  static constexpr char kBusPrefix[] = "org.mpris.MediaPlayer2.";
  static constexpr char kSpotifyBusName[] = "org.mpris.MediaPlayer2.spotify";

  // `pinnedPlayer` returns the bus name (or its part after the MPRIS prefix) the user pinned,
  // if any; it is asked on every choice so a changed preference applies at once.
  explicit MprisPlayerHost(std::function<std::optional<std::string>()> pinnedPlayer = {});
  ~MprisPlayerHost() override;

  bool isRunning(PlayerRole role) override;
  bool mayControl(PlayerRole role, bool mayAsk) override;
  Read read(PlayerRole role) override;
  std::optional<HostError> transport(PlayerRole role, Transport op) override;
  std::optional<HostError> setPosition(PlayerRole role, double seconds,
                                       const PlayerSnapshot& current) override;
  std::optional<HostError> setVolume(PlayerRole role, double fraction) override;
  std::vector<PlayerInfo> players() override;
  std::optional<PlayerInfo> playerFor(PlayerRole role) override;
  std::optional<uint32_t> processIdFor(PlayerRole role) override;
  void noteControlled(PlayerRole role) override;

  // The bus name that plays the role now, or nothing.
  std::optional<std::string> busNameFor(PlayerRole role);

  struct Candidate {
    std::string busName;
    std::string playbackStatus;        // "Playing", "Paused", "Stopped" or "" when unreadable
    std::optional<double> lastPlayed;  // monotonic seconds it was last seen playing
    bool lastControlled = false;       // the player the last command went to
  };
  // The pinned player when it is present; else the one the last command went to (pausing a
  // player must not hand the card to another that plays); else one that plays, else the one
  // that played last,
  // else a paused one; real players before browser instances at each step; ties by name.
  // Spotify is never the desktop player.
  static std::optional<std::string> chooseDesktopPlayer(std::vector<Candidate> candidates,
                                                        const std::optional<std::string>& pinned);
  static bool isBrowserInstance(const std::string& busName);

  // A player's state from its properties as GetAll gives them: a serialized GVariant "a{sv}"
  // (the position is read apart). What players put on the bus is outside input.
  static PlayerSnapshot snapshotFromProperties(std::string_view serialized);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace vornek
