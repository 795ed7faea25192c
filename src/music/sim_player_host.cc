/*
 * Plays the part of two music players in memory, one per role, with every access under one mutex.
 * Queries answer straight from the stored Player, while transport(), setPosition() and setVolume()
 * first go through command(), which logs the request and returns the scripted error if there is
 * one. Only without an error is the state changed, so a later read() shows the effect of a
 * successful command.
 */
#include "music/sim_player_host.h"

#include <cstdio>

namespace vornek {

namespace {
const char* roleName(PlayerRole role) {
  return role == PlayerRole::spotify ? "spotify" : "desktop";
}
}  // namespace

void SimPlayerHost::setPlayer(PlayerRole role, Player p) {
  std::lock_guard lock(mutex);
  roles[index(role)] = std::move(p);
}

// Returns a copy, so later commands don't alter what the caller holds; changes go through
// setPlayer() or edit().
SimPlayerHost::Player SimPlayerHost::player(PlayerRole role) const {
  std::lock_guard lock(mutex);
  return roles[index(role)];
}

std::vector<std::string> SimPlayerHost::log() const {
  std::lock_guard lock(mutex);
  return ops;
}

void SimPlayerHost::clearLog() {
  std::lock_guard lock(mutex);
  ops.clear();
}

int SimPlayerHost::askCount(PlayerRole role) const {
  std::lock_guard lock(mutex);
  return asks[index(role)];
}

bool SimPlayerHost::isRunning(PlayerRole role) {
  std::lock_guard lock(mutex);
  return roles[index(role)].running;
}

// Lists the desktop role only; the other role is reached through playerFor().
std::vector<PlayerHost::PlayerInfo> SimPlayerHost::players() {
  std::lock_guard lock(mutex);
  const Player& p = roles[index(PlayerRole::desktop)];
  if (!p.running) return {};
  return {{"sim.desktop", p.name}};
}

std::optional<PlayerHost::PlayerInfo> SimPlayerHost::playerFor(PlayerRole role) {
  std::lock_guard lock(mutex);
  const Player& p = roles[index(role)];
  if (!p.running) return std::nullopt;
  return PlayerInfo{role == PlayerRole::spotify ? "sim.spotify" : "sim.desktop", p.name};
}

std::optional<uint32_t> SimPlayerHost::processIdFor(PlayerRole role) {
  std::lock_guard lock(mutex);
  const Player& p = roles[index(role)];
  return p.running ? p.processId : std::nullopt;
}

// The ask is counted whenever asking is allowed, whatever the answer and whether or not the player
// runs.
bool SimPlayerHost::mayControl(PlayerRole role, bool mayAsk) {
  std::lock_guard lock(mutex);
  if (mayAsk) ++asks[index(role)];
  return !roles[index(role)].refusesControl;
}

PlayerHost::Read SimPlayerHost::read(PlayerRole role) {
  std::lock_guard lock(mutex);
  const Player& p = roles[index(role)];
  // A stopped player gives an empty Read with neither state nor error, even if a read error is
  // scripted.
  if (!p.running) return {};
  if (p.readError) return {std::nullopt, p.readError};
  return {p.state, std::nullopt};
}

// Needs `mutex` held by the caller. The entry is logged before the error is looked up, so failed
// commands appear in the log too.
std::optional<HostError> SimPlayerHost::command(PlayerRole role, const std::string& entry) {
  ops.push_back(std::string(roleName(role)) + ":" + entry);
  return roles[index(role)].commandError;
}

std::optional<HostError> SimPlayerHost::transport(PlayerRole role, Transport op) {
  std::lock_guard lock(mutex);
  // Indexed by the enum's value, so the order must follow Transport.
  static const char* const kNames[] = {"playpause", "pause", "play", "next", "previous"};
  if (auto error = command(role, kNames[static_cast<int>(op)])) return error;
  Player& p = roles[index(role)];
  switch (op) {
    case Transport::playPause:
      // Any status other than "Playing" turns into "Playing", whereas pause below changes nothing
      // unless the player is playing.
      p.state.playbackStatus = p.state.playbackStatus == "Playing" ? "Paused" : "Playing";
      break;
    case Transport::pause:
      if (p.state.playbackStatus == "Playing") p.state.playbackStatus = "Paused";
      break;
    case Transport::play:
      p.state.playbackStatus = "Playing";
      break;
    case Transport::next:
    case Transport::previous: {
      if (!p.playlist.empty()) {
        size_t count = p.playlist.size();
        // Wraps at both ends. With 2 tracks, next from 1 gives 2 % 2 = 0 and previous from 0 gives
        // (0 + 2 - 1) % 2 = 1; adding `count` first keeps the unsigned index from going below
        // zero.
        p.playlistIndex = op == Transport::next ? (p.playlistIndex + 1) % count
                                                : (p.playlistIndex + count - 1) % count;
        // Status and volume belong to the player, not the track, so they are carried over the
        // snapshot that replaces the state.
        std::string status = p.state.playbackStatus;
        std::optional<double> volume = p.state.volume;
        p.state = p.playlist[p.playlistIndex];
        p.state.playbackStatus = status;
        p.state.volume = volume;
      }
      // Also overrides a position stored in the playlist entry, so a skip starts the track at its
      // beginning.
      p.state.positionUs = 0;
      break;
    }
  }
  return std::nullopt;
}

std::optional<HostError> SimPlayerHost::setPosition(PlayerRole role, double seconds,
                                                    const PlayerSnapshot&) {
  std::lock_guard lock(mutex);
  char buf[64];
  // The log has two decimals, but the state keeps the full value: 12.5 is logged as "position
  // 12.50" and stored as 12500000 µs.
  std::snprintf(buf, sizeof buf, "position %.2f", seconds);
  if (auto error = command(role, buf)) return error;
  roles[index(role)].state.positionUs = static_cast<int64_t>(seconds * 1e6);
  return std::nullopt;
}

std::optional<HostError> SimPlayerHost::setVolume(PlayerRole role, double fraction) {
  std::lock_guard lock(mutex);
  // Adding 0.5 rounds to the nearest percent; 0.29 * 100 falls just under 29 in floating point and
  // would otherwise be logged as 28. The state keeps the fraction unrounded.
  int percent = static_cast<int>(fraction * 100 + 0.5);
  if (auto error = command(role, "volume " + std::to_string(percent))) return error;
  roles[index(role)].state.volume = fraction;
  return std::nullopt;
}

SimPlayerHost::Player SimPlayerHost::demoPlayer() {
  Player p;
  p.running = true;
  PlayerSnapshot a;
  a.trackId = "/org/vornek/demo/1";
  a.title = "Test Tone in A";
  a.artists = {"VORNEK Demo"};
  a.album = "Calibration";
  a.lengthUs = 215'000'000;
  a.positionUs = 42'000'000;
  // Copied from the first track, so artist, album and position are shared and only the fields set
  // below differ.
  PlayerSnapshot b = a;
  b.trackId = "/org/vornek/demo/2";
  b.title = "Pink Noise";
  b.lengthUs = 180'000'000;
  p.playlist = {a, b};
  // Matches playlistIndex, which starts at 0, so the first next moves on to the second track.
  p.state = a;
  p.state.playbackStatus = "Playing";
  p.state.volume = 0.8;
  return p;
}

}  // namespace vornek
