#pragma once

#include <string>

namespace vornek {

// The player scripts, kept as data. Each carries its text, as a scripting host would run it,
// and the intent a host without that scripting language executes instead (the MPRIS host).
// Either way the answer is the same reply string.
struct MusicScript {
  enum class Kind {
    status,         // the status reply (NOT_RUNNING / short form / thirteen fields)
    volume,         // set the player's own volume; no reply
    playPause,      // simple command "playpause"
    pause,          // simple command "pause"
    setPosition,    // simple command "set player position to"
    isPlaying,      // "1" or "0"
    skip,           // "1" when the player was playing before the skip, else "0"
    playbackCheck,  // "ok" or "retried"
    artwork,        // raw bytes of the current track's artwork, or ""
    lyrics,         // the current track's lyrics, or ""
  };
  enum class Skip { next, previous, back };

  Kind kind = Kind::status;
  std::string app;      // "Music" or "Spotify"
  int volume = 0;       // volume: 0-100
  double position = 0;  // setPosition: seconds, never negative
  Skip skip = Skip::next;
  std::string text;
};

namespace music_scripts {

inline constexpr char kMusicApp[] = "Music";
inline constexpr char kSpotifyApp[] = "Spotify";
inline constexpr char kSeparator = '\x1f';

// "Spotify" for the source "spotify", "Music" for anything else.
std::string appForSource(const std::string& source);

MusicScript status(const std::string& app);
MusicScript volume(const std::string& app, int value);
MusicScript playPause(const std::string& app);
MusicScript pause(const std::string& app);
// Negative positions are raised to 0; the text carries two decimals in the C locale.
MusicScript setPosition(const std::string& app, double seconds);
MusicScript isPlaying(const std::string& app);
MusicScript skip(const std::string& app, MusicScript::Skip which);
MusicScript playbackCheck();
MusicScript artwork();
MusicScript lyrics();

}  // namespace music_scripts
}  // namespace vornek
