#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "music/player_host.h"

namespace vornek {

// Scripted players for unit tests and the demo mode: each role has any state, permission
// answer and failure, and the host keeps a log of every operation it was asked for.
//
// Thread safety: every method may be called from any thread.
class SimPlayerHost : public PlayerHost {
 public:
  struct Player {
    bool running = false;
    bool refusesControl = false;            // what mayControl answers, negated
    std::optional<HostError> readError;     // every read fails with it
    std::optional<HostError> commandError;  // every command fails with it
    PlayerSnapshot state;
    // Tracks that next/previous step through; empty: skips only reset the position.
    std::vector<PlayerSnapshot> playlist;
    size_t playlistIndex = 0;
    std::string name = "Sim Player";  // what the player calls itself
    std::optional<uint32_t> processId;
  };

  // Replaces a player's whole state.
  void setPlayer(PlayerRole role, Player player);
  // Edits a player's state under the host's lock.
  template <typename F>
  void edit(PlayerRole role, F&& f) {
    std::lock_guard lock(mutex);
    f(roles[index(role)]);
  }
  Player player(PlayerRole role) const;
  // Operations in order, e.g. "desktop:pause", "spotify:volume 40", "desktop:position 12.50".
  std::vector<std::string> log() const;
  void clearLog();
  // Permission queries that were allowed to ask the user, per role.
  int askCount(PlayerRole role) const;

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

  // A desktop player playing a demo track, for --demo.
  static Player demoPlayer();

 private:
  static size_t index(PlayerRole role) { return role == PlayerRole::spotify ? 1 : 0; }
  std::optional<HostError> command(PlayerRole role, const std::string& entry);

  mutable std::mutex mutex;
  Player roles[2];               // guarded by mutex
  std::vector<std::string> ops;  // guarded by mutex
  int asks[2] = {0, 0};          // guarded by mutex
};

}  // namespace vornek
