/*
 * Builds the AppleScript text for each player command together with the values that went into it,
 * so a host can either run the text or act on the kind, app and value members. The builders share
 * make, and those that take a number or a skip direction store it in the result afterwards. Each
 * script checks that the app is running before addressing it, since a tell block could otherwise
 * launch the player. The status texts produce the replies that parseMusicReply splits, so their
 * separator and field order are a contract with it.
 */
#include "music/music_scripts.h"

#include <cstdio>

namespace vornek::music_scripts {

namespace {

// Leaves volume, position and skip at their defaults. The builders named after those members must
// set them afterwards, or a host that works from the members instead of the text would act on the
// default.
MusicScript make(MusicScript::Kind kind, const std::string& app, std::string text) {
  MusicScript s;
  s.kind = kind;
  s.app = app;
  s.text = std::move(text);
  return s;
}

// Stops inside the open quote after the app name, so a caller's text must begin with the closing
// quote: "Music" plus "\" to pause" completes the command.
std::string simpleCommandPrefix(const std::string& app) {
  return "if application \"" + app + "\" is running then tell application \"" + app;
}

// Both status scripts read every property inside its own try block, so a property the player
// cannot deliver leaves its default instead of failing the whole reply.
const char kMusicStatusText[] =
    "set sep to character id 31\n"
    "if application \"Music\" is not running then return \"NOT_RUNNING\"\n"
    "tell application \"Music\"\n"
    "  set pState to \"stopped\"\n"
    "  set vol to \"\"\n"
    "  try\n    set pState to (player state as text)\n  end try\n"
    "  try\n    set vol to ((sound volume as integer) as text)\n  end try\n"
    "  if pState is \"stopped\" then return \"RUNNING\" & sep & pState & sep & vol\n"
    "  set tId to \"\"\n  set tName to \"\"\n  set tArtist to \"\"\n  set tAlbum to \"\"\n"
    "  set tDur to \"0\"\n  set tPos to \"0\"\n  set tStream to \"\"\n  set tKind to \"none\"\n"
    "  set tPath to \"\"\n"
    "  try\n    set v to persistent ID of current track\n"
    "    if v is not missing value then set tId to v as text\n  end try\n"
    "  try\n    set v to name of current track\n"
    "    if v is not missing value then set tName to v as text\n  end try\n"
    "  try\n    set v to artist of current track\n"
    "    if v is not missing value then set tArtist to v as text\n  end try\n"
    "  try\n    set v to album of current track\n"
    "    if v is not missing value then set tAlbum to v as text\n  end try\n"
    "  try\n    set v to duration of current track\n"
    "    if v is not missing value then set tDur to v as text\n  end try\n"
    "  try\n    set v to player position\n"
    "    if v is not missing value then set tPos to v as text\n  end try\n"
    "  try\n    set v to current stream title\n"
    "    if v is not missing value then set tStream to v as text\n  end try\n"
    "  try\n    set v to (media kind of current track) as text\n"
    "    if v contains \"video\" then set tKind to v\n  end try\n"
    "  try\n    set tPath to POSIX path of (location of current track)\n  end try\n"
    "  if tName is \"\" and tStream is \"\" then return \"RUNNING\" & sep & pState & sep & vol\n"
    "  return \"RUNNING\" & sep & pState & sep & tId & sep & tName & sep & tArtist & sep & "
    "tAlbum & sep & tDur & sep & tPos & sep & vol & sep & \"\" & sep & tKind & sep & tPath & "
    "sep & tStream\n"
    "end tell";

// The parser reads both players' replies by the same positions, so the full form has thirteen
// fields here too: an empty artwork URL keeps its place, and the fixed "none" and two empty
// strings fill the kind, path and stream slots. The duration is divided by 1000.0 because Spotify
// gives milliseconds while the parser applies no unit of its own: 215500 is sent as 215.5. A
// stopped player, or a track with neither name nor artist, gets the three-field short form, with
// the volume at index 2 instead of index 8.
const char kSpotifyStatusText[] =
    "set sep to character id 31\n"
    "if application \"Spotify\" is not running then return \"NOT_RUNNING\"\n"
    "tell application \"Spotify\"\n"
    "  set pState to \"stopped\"\n"
    "  set vol to \"\"\n"
    "  try\n    set pState to (player state as text)\n  end try\n"
    "  try\n    set vol to ((sound volume as integer) as text)\n  end try\n"
    "  if pState is \"stopped\" then return \"RUNNING\" & sep & pState & sep & vol\n"
    "  set tId to \"\"\n  set tName to \"\"\n  set tArtist to \"\"\n  set tAlbum to \"\"\n"
    "  set tDur to \"0\"\n  set tPos to \"0\"\n  set tArt to \"\"\n"
    "  try\n    set tId to (id of current track) as text\n  end try\n"
    "  try\n    set tName to (name of current track) as text\n  end try\n"
    "  try\n    set tArtist to (artist of current track) as text\n  end try\n"
    "  try\n    set tAlbum to (album of current track) as text\n  end try\n"
    "  try\n    set tDur to ((duration of current track) / 1000.0) as text\n  end try\n"
    "  try\n    set tPos to (player position) as text\n  end try\n"
    "  try\n    set tArt to (artwork url of current track) as text\n  end try\n"
    "  if tName is \"\" and tArtist is \"\" then return \"RUNNING\" & sep & pState & sep & vol\n"
    "  return \"RUNNING\" & sep & pState & sep & tId & sep & tName & sep & tArtist & sep & "
    "tAlbum & sep & tDur & sep & tPos & sep & vol & sep & tArt & sep & \"none\" & sep & \"\" & "
    "sep & \"\"\n"
    "end tell";

}  // namespace

std::string appForSource(const std::string& source) {
  return source == "spotify" ? kSpotifyApp : kMusicApp;
}

// Any app other than "Spotify" gets the Music text, in which the app name is fixed rather than
// taken from the argument.
MusicScript status(const std::string& app) {
  return make(MusicScript::Kind::status, app,
              app == kSpotifyApp ? kSpotifyStatusText : kMusicStatusText);
}

// The value goes into the text and the volume member unchanged, so the caller must keep it within
// 0-100.
MusicScript volume(const std::string& app, int value) {
  MusicScript s = make(MusicScript::Kind::volume, app,
                       "if application \"" + app + "\" is running then\n  tell application \"" +
                           app + "\" to set sound volume to " + std::to_string(value) + "\nend if");
  s.volume = value;
  return s;
}

MusicScript playPause(const std::string& app) {
  return make(MusicScript::Kind::playPause, app, simpleCommandPrefix(app) + "\" to playpause");
}

MusicScript pause(const std::string& app) {
  return make(MusicScript::Kind::pause, app, simpleCommandPrefix(app) + "\" to pause");
}

MusicScript setPosition(const std::string& app, double seconds) {
  if (!(seconds > 0)) seconds = 0;  // also catches NaN
  char buf[64];
  // snprintf's %f follows LC_NUMERIC; the program never changes it from "C".
  std::snprintf(buf, sizeof buf, "%.2f", seconds);
  MusicScript s = make(MusicScript::Kind::setPosition, app,
                       simpleCommandPrefix(app) + "\" to set player position to " + buf);
  // The member keeps the full precision while the text is rounded: 12.346 is stored as it is but
  // written as 12.35.
  s.position = seconds;
  return s;
}

// "0" covers both a closed player and one that is open but not playing.
MusicScript isPlaying(const std::string& app) {
  return make(MusicScript::Kind::isPlaying, app,
              "if application \"" + app +
                  "\" is not running then return \"0\"\ntell application \"" + app +
                  "\"\n  if player state is playing then return \"1\"\n  return \"0\"\nend tell");
}

// The script stores the playing state before it sends the command, because the skip itself may
// change that state and the reply must describe the moment before it.
MusicScript skip(const std::string& app, MusicScript::Skip which) {
  const char* command = which == MusicScript::Skip::next       ? "next track"
                        : which == MusicScript::Skip::previous ? "previous track"
                                                               : "back track";
  MusicScript s =
      make(MusicScript::Kind::skip, app,
           "if application \"" + app + "\" is not running then return \"0\"\ntell application \"" +
               app + "\"\n  set wasPlaying to (player state is playing)\n  " + command +
               "\n  if wasPlaying then return \"1\"\n  return \"0\"\nend tell");
  s.skip = which;
  return s;
}

// Restarts a track that is not playing near its beginning. At position 0.4 the script sends play
// and returns "retried"; at 42 it returns "ok" and leaves the player alone, as it does when
// already playing. An unreadable position stays 0 and so counts as the beginning. The inner try
// swallows a failing play, so "retried" means an attempt, not a success.
MusicScript playbackCheck() {
  return make(MusicScript::Kind::playbackCheck, kMusicApp,
              "if application \"Music\" is not running then return \"ok\"\ntell application "
              "\"Music\"\n  if player state is playing then return \"ok\"\n  set pos to 0\n  "
              "try\n    set pos to player position\n  end try\n  if pos < 1.5 then\n    try\n  "
              "    play\n    end try\n    return \"retried\"\n  end if\n  return \"ok\"\nend tell");
}

// A closed player, a track without artwork and a failed read all give "", so the caller cannot
// tell them apart.
MusicScript artwork() {
  return make(MusicScript::Kind::artwork, kMusicApp,
              "if application \"Music\" is not running then return \"\"\n"
              "try\n  tell application \"Music\"\n"
              "    if (count of artworks of current track) < 1 then return \"\"\n"
              "    return raw data of artwork 1 of current track\n  end tell\n"
              "on error\n  return \"\"\nend try");
}

// A missing value is turned into "" before the conversion to text, so a track without lyrics does
// not come back as the words "missing value".
MusicScript lyrics() {
  return make(MusicScript::Kind::lyrics, kMusicApp,
              "if application \"Music\" is not running then return \"\"\n"
              "try\n  tell application \"Music\"\n"
              "    set t to lyrics of current track\n"
              "    if t is missing value then return \"\"\n"
              "    return t as text\n  end tell\n"
              "on error\n  return \"\"\nend try");
}

}  // namespace vornek::music_scripts
