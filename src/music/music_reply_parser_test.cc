/*
 * Feeds hand-built replies to the parser and checks the resulting state, volume and track; the
 * last two tests cover the text helpers and the script texts. Several tests loop over a table
 * whose "why" text is printed when a case fails. Only LocalVideoRules touches the disk, since the
 * parser looks up a path it is given and the other replies leave that field empty or out.
 */
#include "music/music_reply_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "music/music_scripts.h"
#include "music/music_text.h"

namespace vornek {
namespace {

using json = nlohmann::json;

// A separator is added only once out has text, so the first field must not be empty: its separator
// would be dropped and the later fields would each move down one position. The calls here start
// with "RUNNING".
std::string reply(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += music_scripts::kSeparator;
    out += f;
  }
  return out;
}

TEST(MusicReplyParser, StateAndShortForm) {
  struct Case {
    std::string reply;
    std::string state;
    std::optional<int> volume;
    const char* why;
  } cases[] = {
      {"RUNNING", "stopped", std::nullopt, "one field"},
      {reply({"RUNNING", "stopped", "35"}), "stopped", 35, "short form keeps the volume"},
      {reply({"RUNNING", "PLAYING", ""}), "playing", std::nullopt, "case-insensitive state"},
      {reply({"RUNNING", "kPSp", "x"}), "stopped", std::nullopt, "unknown state, bad volume"},
      {reply({"RUNNING", "paused", "-5"}), "paused", 0, "negative volume clamped"},
  };
  // None of these replies reaches the eight fields of the full form, so no track is expected and
  // the volume comes from index 2.
  for (const auto& c : cases) {
    ParsedMusicReply r = parseMusicReply(c.reply, "apple-music");
    EXPECT_EQ(r.playerState, c.state) << c.why;
    EXPECT_EQ(r.volume, c.volume) << c.why;
    EXPECT_FALSE(r.track) << c.why;
  }
}

TEST(MusicReplyParser, FullFormFields) {
  // Thirteen fields. The padding around the ID and the name is trimmed, 140 is clamped to 100, and
  // "12,5" is rejected as a whole, so the position is 0 and not 12.
  ParsedMusicReply r =
      parseMusicReply(reply({"RUNNING", "playing", " ID1 ", " Song\n", "Artist", "Album", "215.5",
                             "12,5", "140", "https://img/x.jpg", "none", "", ""}),
                      "spotify");
  ASSERT_TRUE(r.track);
  const json& t = *r.track;
  EXPECT_EQ(t["id"], "ID1");
  EXPECT_EQ(t["name"], "Song");
  EXPECT_EQ(t["duration"], 215.5);
  EXPECT_EQ(t["position"], 0.0) << "a decimal comma is not a number";
  EXPECT_EQ(r.volume, 100);
  EXPECT_EQ(r.artworkUrl, "https://img/x.jpg");
  EXPECT_EQ(t["isVideo"], false);
  EXPECT_FALSE(t.contains("localVideoPath"));

  // Eight fields are the smallest full form and end just before the volume at index 8, hence no
  // volume. The empty ID is replaced by one made of source, name and artist.
  ParsedMusicReply noId =
      parseMusicReply(reply({"RUNNING", "paused", "", "Song", "Artist", "", "x", "1"}), "spotify");
  EXPECT_EQ((*noId.track)["id"], "spotify:Song|Artist");
  EXPECT_EQ(noId.volume, std::nullopt);
  EXPECT_EQ((*noId.track)["duration"], 0.0);
}

TEST(MusicReplyParser, StreamTitles) {
  struct Case {
    std::string name, artist, album, stream;
    std::string wantName, wantArtist, wantAlbum;
    const char* why;
  } cases[] = {
      {"Radio X", "", "", "A - B - C", "B - C", "A", "Radio X", "three parts, station as album"},
      {"Radio X", "", "", "Just a title", "Just a title", "", "Radio X", "no separator"},
      {"", "Band", "", "Live", "Live", "Band", "", "artist known: empty name filled"},
      {"Own", "Band", "", "Live", "Own", "Band", "", "artist known, name kept"},
      {"B", "", "", "A - B", "B", "A", "", "station name equal to new name: no album"},
  };
  // In the first case "A - B - C" splits into three parts: "A" becomes the artist, the rest is
  // joined again to "B - C", and the station name moves to the empty album. In the last case the
  // new name "B" equals the station name, so the album stays empty.
  for (const auto& c : cases) {
    ParsedMusicReply r = parseMusicReply(reply({"RUNNING", "playing", "id", c.name, c.artist,
                                                c.album, "0", "0", "50", "", "none", "", c.stream}),
                                         "apple-music");
    const json& t = *r.track;
    EXPECT_EQ(t["name"], c.wantName) << c.why;
    EXPECT_EQ(t["artist"], c.wantArtist) << c.why;
    EXPECT_EQ(t["album"], c.wantAlbum) << c.why;
  }
}

TEST(MusicReplyParser, LocalVideoRules) {
  auto dir = std::filesystem::temp_directory_path() / "vornek_music_parser_test";
  std::filesystem::create_directories(dir);
  std::string movie = (dir / "clip.MKV").string();
  std::string song = (dir / "song.mp3").string();
  // Both files must exist before the cases run, because the parser treats a path as local only
  // when it finds a regular file there; gone.mkv is never created.
  std::ofstream(movie) << "x";
  std::ofstream(song) << "x";
  struct Case {
    std::string kind, path;
    bool isVideo, drm, local;
    const char* why;
  } cases[] = {
      {"none", movie, true, false, true, "extension in capitals makes a local video"},
      {"none", (dir / "gone.mkv").string(), false, false, false, "no file, kind not video"},
      {"music video", (dir / "gone.mkv").string(), true, true, false, "video kind, no file: DRM"},
      {"Music Video", song, true, false, true, "video kind with a file of any extension"},
      {"missing value", song, false, false, false, "missing value is no kind"},
  };
  for (const auto& c : cases) {
    ParsedMusicReply r = parseMusicReply(
        reply({"RUNNING", "playing", "id", "n", "a", "", "0", "0", "50", "", c.kind, c.path, ""}),
        "apple-music");
    const json& t = *r.track;
    EXPECT_EQ(t["isVideo"], c.isVideo) << c.why;
    EXPECT_EQ(t["videoIsDrm"], c.drm) << c.why;
    EXPECT_EQ(t.contains("localVideoPath"), c.local) << c.why;
  }
  std::filesystem::remove_all(dir);
}

TEST(MusicReplyParser, HostileBytesGiveValidJson) {
  // Broken UTF-8 fills several text fields, while the numeric ones hold "1e400", "nan" and a
  // volume beyond the 64-bit range.
  std::string bad = reply({"RUNNING", "playing", "\xff\xfe", "\xc3", "\xed\xa0\x80", "ok", "1e400",
                           "nan", "99999999999999999999", "http\x01", "\x80", "", "\xf4\x90"});
  ParsedMusicReply r = parseMusicReply(bad, "apple-music");
  json status = musicStatusRunning("apple-music", r);
  // dump() throws on invalid UTF-8 by default, so passing here shows that the bad bytes were
  // replaced before they reached the status.
  EXPECT_NO_THROW(status.dump());
  EXPECT_EQ((*r.track)["duration"], 0.0);
  EXPECT_EQ((*r.track)["position"], 0.0);
  // A volume too large to parse gives no value; it is not clamped to 100.
  EXPECT_EQ(r.volume, std::nullopt);
}

TEST(MusicText, CutsOnCharacterBoundaries) {
  // The limit counts characters, not bytes: the first two characters here take three bytes, and
  // the four-byte symbol on the next line counts as one.
  EXPECT_EQ(music_text::cutToCharacters("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(music_text::cutToCharacters("\xf0\x9f\x8e\xb5x", 1), "\xf0\x9f\x8e\xb5");
  // C0 AF is an overlong sequence, which UTF-8 forbids; each of its two bytes becomes its own
  // U+FFFD.
  EXPECT_EQ(music_text::validUtf8("a\xc0\xaf"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(music_text::base64("abcd"), "YWJjZA==");
}

TEST(MusicScripts, TextsByteForByte) {
  using music_scripts::setPosition;
  EXPECT_EQ(music_scripts::volume("Music", 40).text,
            "if application \"Music\" is running then\n  tell application \"Music\" to set "
            "sound volume to 40\nend if");
  EXPECT_EQ(music_scripts::playPause("Spotify").text,
            "if application \"Spotify\" is running then tell application \"Spotify\" to "
            "playpause");
  EXPECT_EQ(music_scripts::pause("Music").text,
            "if application \"Music\" is running then tell application \"Music\" to pause");
  EXPECT_EQ(setPosition("Music", -3).text,
            "if application \"Music\" is running then tell application \"Music\" to set player "
            "position to 0.00");
  // Rounded to two decimals, not cut: 12.346 becomes 12.35.
  EXPECT_TRUE(setPosition("Music", 12.346).text.ends_with(" to 12.35"));
  EXPECT_EQ(music_scripts::isPlaying("Spotify").text,
            "if application \"Spotify\" is not running then return \"0\"\ntell application "
            "\"Spotify\"\n  if player state is playing then return \"1\"\n  return \"0\"\nend "
            "tell");
  EXPECT_EQ(music_scripts::skip("Music", MusicScript::Skip::back).text,
            "if application \"Music\" is not running then return \"0\"\ntell application "
            "\"Music\"\n  set wasPlaying to (player state is playing)\n  back track\n  if "
            "wasPlaying then return \"1\"\n  return \"0\"\nend tell");
  EXPECT_EQ(music_scripts::playbackCheck().text,
            "if application \"Music\" is not running then return \"ok\"\ntell application "
            "\"Music\"\n  if player state is playing then return \"ok\"\n  set pos to 0\n  try\n "
            "   set pos to player position\n  end try\n  if pos < 1.5 then\n    try\n      "
            "play\n    end try\n    return \"retried\"\n  end if\n  return \"ok\"\nend tell");
  // Character id 31 is the 0x1f of kSeparator. If the two differed, the parser would see one
  // single field and report "stopped". The rfind from position 0 makes this a prefix test.
  EXPECT_EQ(music_scripts::status("Music").text.rfind("set sep to character id 31", 0), 0u);
  EXPECT_EQ(music_scripts::status("Spotify").text.rfind("set sep to character id 31", 0), 0u);
}

}  // namespace
}  // namespace vornek
