/*
 * Checks the status documents by running edited copies of one snapshot through playerStatusOf and
 * musicStatusRunning. The main table lists just the differences from a base document, so a row
 * shows what its edit changes and the comparison still covers the whole document. A second table
 * uses real files in a temporary folder, because the video rule looks at the disk. The remaining
 * tests cover the documents made without a snapshot and the text helpers for UTF-8, cutting and
 * base64.
 */
#include "music/player_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

#include "music/music_text.h"

namespace vornek {
namespace {

using json = nlohmann::json;

// The starting point of both tables. Its values must agree with the `playing` document below, so
// change them together. The addresses stay empty, which makes this neither a stream nor a local
// file until a row sets `url`.
PlayerSnapshot playingTrack() {
  PlayerSnapshot s;
  s.playbackStatus = "Playing";
  s.volume = 0.5;
  s.trackId = "/org/mpris/MediaPlayer2/Track/7";
  s.title = "Song";
  s.artists = {"Artist"};
  s.album = "Album";
  s.lengthUs = 215'500'000;
  // Chosen to need rounding: 12.345678 s must come out as 12.346, not 12.345.
  s.positionUs = 12'345'678;
  return s;
}

// The status documents for these player states are the ones the page and the TVs were sent
// before the controller read snapshots directly (a separated reply string parsed back), as the
// first one changed by the row's `changes`; the player's own artwork address is compared under
// "_playerArt".
TEST(PlayerStatus, SameDocumentsForTheSamePlayerStates) {
  // Numbers are compared exactly, without a tolerance. 12.346 matches because playerStatusOf also
  // gets its times by parsing three-decimal text.
  const json playing = json::parse(R"({
      "appRunning": true, "connected": true, "playerState": "playing", "source": "apple-music",
      "volume": 50, "track": {"album": "Album", "artist": "Artist", "artworkUrl": null,
      "duration": 215.5, "id": "/org/mpris/MediaPlayer2/Track/7", "isVideo": false,
      "name": "Song", "position": 12.346, "videoIsDrm": false}})");
  // Members of `changes` replace those of `doc`; objects in both are changed member by member.
  std::function<json(json, const json&)> with = [&with](json doc, const json& changes) {
    // `doc` is a copy, so the base document stays intact from row to row. The lambda calls itself
    // through the reference it captures, which is why it is held in a named std::function.
    for (const auto& [key, value] : changes.items()) {
      // A null replaces a whole object: {"track":null} removes the track, while
      // {"track":{"id":"id"}} changes one member of it. doc[key] creates a missing key, which is
      // how "_playerArt" gets into the expected document.
      doc[key] = value.is_object() && doc[key].is_object() ? with(doc[key], value) : value;
    }
    return doc;
  };
  struct Case {
    const char* why;
    std::string source;
    // A plain function pointer, so the lambdas in the rows cannot capture anything.
    void (*edit)(PlayerSnapshot&);
    const char* changes;
  } cases[] = {
      {"playing, full track", "apple-music", [](PlayerSnapshot&) {}, R"({})"},
      {"stopped: state and volume only", "apple-music",
       [](PlayerSnapshot& s) {
         s.playbackStatus = "Stopped";
         s.volume = 0.35;
       },
       R"({"playerState":"stopped","track":null,"volume":35})"},
      {"unknown status reads as stopped", "spotify",
       [](PlayerSnapshot& s) { s.playbackStatus = "Buffering"; },
       R"({"playerState":"stopped","source":"spotify","track":null})"},
      {"paused, volume above 1 clamped, several artists", "apple-music",
       [](PlayerSnapshot& s) {
         s.playbackStatus = "Paused";
         s.volume = 1.4;
         // The blank entry must vanish along with its separator, giving "A, B" and not "A,  , B".
         s.artists = {"A", " ", "B"};
       },
       R"({"playerState":"paused","track":{"artist":"A, B"},"volume":100})"},
      {"negative volume, no times", "apple-music",
       [](PlayerSnapshot& s) {
         s.volume = -0.2;
         // Absent times are expected as 0.0, unlike an absent volume, which stays null.
         s.lengthUs.reset();
         s.positionUs.reset();
       },
       R"({"track":{"duration":0.0,"position":0.0},"volume":0})"},
      {"no volume", "apple-music", [](PlayerSnapshot& s) { s.volume.reset(); },
       R"({"volume":null})"},
      {"NoTrack marker: id from what plays", "apple-music",
       [](PlayerSnapshot& s) { s.trackId = "/org/mpris/MediaPlayer2/TrackList/NoTrack"; },
       R"({"track":{"id":"apple-music:Song|Artist"}})"},
      {"no id, other source", "radio", [](PlayerSnapshot& s) { s.trackId.clear(); },
       R"({"source":"radio","track":{"id":"radio:Song|Artist"}})"},
      {"stream title split into artist and title", "apple-music",
       [](PlayerSnapshot& s) {
         s.url = "https://radio.test/live";
         s.artists.clear();
         s.title = "Band - Song - Live";
         s.album.clear();
       },
       R"({"track":{"album":"","artist":"Band","name":"Song - Live"}})"},
      {"stream title without separator", "apple-music",
       [](PlayerSnapshot& s) {
         s.url = "https://radio.test/live";
         s.artists.clear();
         s.title = "Just a title";
         // With no track id and no artist, the made-up id ends in a bare bar: "apple-music:Just a
         // title|".
         s.trackId.clear();
       },
       R"({"track":{"artist":"","id":"apple-music:Just a title|","name":"Just a title"}})"},
      {"stream with artist tags keeps its title", "apple-music",
       [](PlayerSnapshot& s) {
         s.url = "https://radio.test/live";
         // The artist from playingTrack() is still set, and that alone keeps "A - B" from being
         // split.
         s.title = "A - B";
       },
       R"({"track":{"name":"A - B"}})"},
      {"desktop without title: state and volume only", "apple-music",
       [](PlayerSnapshot& s) { s.title.clear(); }, R"({"track":null})"},
      {"spotify without title but artist: a track", "spotify",
       [](PlayerSnapshot& s) {
         // The artist left over from playingTrack() is enough for a Spotify track; the desktop row
         // above loses its track for the same missing title.
         s.title.clear();
         s.url = "https://open.spotify.test/x";
         s.artUrl = "https://i.scdn.test/cover";
       },
       R"({"_playerArt":"https://i.scdn.test/cover","source":"spotify","track":{"name":""}})"},
      {"spotify with neither: state and volume only", "spotify",
       [](PlayerSnapshot& s) {
         s.title.clear();
         s.artists.clear();
       },
       R"({"source":"spotify","track":null})"},
      {"spotify stream title is not split", "spotify",
       [](PlayerSnapshot& s) {
         s.url = "https://x.test/";
         s.artists.clear();
         s.title = "A - B";
       },
       R"({"source":"spotify","track":{"artist":"","name":"A - B"}})"},
      {"blank title, stream", "apple-music",
       [](PlayerSnapshot& s) {
         s.url = "https://radio.test/live";
         s.artists.clear();
         // Two spaces are not an empty string, so the track survives the early return and is
         // trimmed to an empty name afterwards.
         s.title = "  ";
       },
       R"({"track":{"artist":"","name":""}})"},
      {"white space trimmed", "apple-music",
       [](PlayerSnapshot& s) {
         // Once trimmed, title, artist and album equal the base document again, so the row needs
         // to list just the id.
         s.title = " Song\n";
         s.artists = {" Artist "};
         s.album = "\tAlbum ";
         s.trackId = " id ";
       },
       R"({"track":{"id":"id"}})"},
      {"local artwork file is no player address", "apple-music",
       [](PlayerSnapshot& s) { s.artUrl = "file:///nonexistent/cover.jpg"; }, R"({})"},
      {"missing local track file is no video", "apple-music",
       [](PlayerSnapshot& s) { s.url = "file:///nonexistent/clip.mkv"; }, R"({})"},
      {"negative and huge times", "apple-music",
       [](PlayerSnapshot& s) {
         s.positionUs = -5'000'000;
         // At this size neighbouring doubles lie about 0.002 apart: the quotient is held as
         // 9223372036854.775390625 and prints as .775, although the exact value would round to
         // .776. The negative position passes through without a clamp.
         s.lengthUs = INT64_MAX;
       },
       R"({"track":{"duration":9223372036854.775,"position":-5.0}})"},
      {"hostile bytes become valid text", "apple-music",
       [](PlayerSnapshot& s) {
         // The samples are bytes that never occur in UTF-8, a lead byte without its continuation,
         // an encoded surrogate and the start of a code point above U+10FFFF. Each bad byte is
         // expected to become one U+FFFD, so the surrogate gives three.
         s.trackId = "\xff\xfe";
         s.title = "\xc3";
         s.artists = {"\xed\xa0\x80"};
         s.album = "\xf4\x90";
         s.artUrl = "http\x80";
       },
       R"({"_playerArt":"http\ufffd","track":{"album":"\ufffd\ufffd",)"
       R"("artist":"\ufffd\ufffd\ufffd","id":"\ufffd\ufffd","name":"\ufffd"}})"},
  };
  for (const auto& c : cases) {
    // A fresh snapshot per row keeps one edit from leaking into the next.
    PlayerSnapshot s = playingTrack();
    c.edit(s);
    PlayerStatus status = playerStatusOf(s, c.source);
    json got = musicStatusRunning(c.source, status);
    // musicStatusRunning leaves the address out, so it is added here to be compared with the rest.
    // A row without "_playerArt" thereby also checks that no address was set.
    if (status.artworkUrl) got["_playerArt"] = *status.artworkUrl;
    EXPECT_EQ(got, with(playing, json::parse(c.changes))) << c.why;
    EXPECT_NO_THROW(got.dump()) << c.why;
  }
}

TEST(PlayerStatus, LocalVideoRules) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vornek_player_status_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The content does not matter, since the rule looks at the name and at whether a regular file
  // exists. The temporary stream closes at the end of the statement, so the file is there before
  // the loop.
  std::ofstream(dir / "clip.MKV") << "x";
  std::ofstream(dir / "song.mp3") << "x";
  std::ofstream(dir / "a clip.webm") << "x";
  struct Case {
    std::string url;
    std::string source;
    std::optional<std::string> localPath;  // none: no video
    const char* why;
  } cases[] = {
      {"file://" + (dir / "clip.MKV").string(), "apple-music", (dir / "clip.MKV").string(),
       "extension in capitals"},
      {"file://" + (dir / "a%20clip.webm").string(), "apple-music", (dir / "a clip.webm").string(),
       "percent-encoded address"},
      {"file://" + (dir / "gone.mkv").string(), "apple-music", std::nullopt, "no file"},
      {"file://" + (dir / "song.mp3").string(), "apple-music", std::nullopt, "not a video"},
      {"file://" + (dir / "clip.MKV").string(), "spotify", std::nullopt, "Spotify plays no files"},
  };
  for (const auto& c : cases) {
    PlayerSnapshot s = playingTrack();
    s.url = c.url;
    // The dereference relies on the rows changing nothing but the address: title and "Playing"
    // stay, so a track exists for both sources.
    const json track = *playerStatusOf(s, c.source).track;
    EXPECT_EQ(track["isVideo"], c.localPath.has_value()) << c.why;
    EXPECT_EQ(track["videoIsDrm"], false) << c.why;
    if (c.localPath) {
      EXPECT_EQ(track["localVideoPath"], *c.localPath) << c.why;
    } else {
      // The member must be absent, not null, when there is no video.
      EXPECT_FALSE(track.contains("localVideoPath")) << c.why;
    }
  }
  // Reached even when a row fails, because EXPECT_* records the failure and carries on.
  std::filesystem::remove_all(dir);
}

TEST(PlayerStatus, FailureForms) {
  EXPECT_EQ(musicStatusNotRunning("spotify"),
            json::parse(R"({"connected":true,"source":"spotify","appRunning":false,)"
                        R"("playerState":"stopped","volume":null,"track":null})"));
  EXPECT_EQ(musicStatusRefused("spotify", true)["permissionError"], "automation-denied");
  EXPECT_TRUE(musicStatusRefused("spotify", false)["permissionError"].is_null());
  // The stray byte would make dump() throw if the reason were stored as it came.
  json error = musicStatusPlayerError("apple-music", "bad \xff");
  EXPECT_EQ(error["permissionError"], "script-error");
  EXPECT_EQ(error["appRunning"], true);
  EXPECT_NO_THROW(error.dump());
}

TEST(MusicText, CutsOnCharacterBoundaries) {
  // The limit counts characters, not bytes: two characters here take three bytes, and the single
  // one below takes four.
  EXPECT_EQ(music_text::cutToCharacters("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(music_text::cutToCharacters("\xf0\x9f\x8e\xb5x", 1), "\xf0\x9f\x8e\xb5");
  // An overlong form of "/" must not be decoded; its two bytes become two replacement characters
  // of three bytes each.
  EXPECT_EQ(music_text::validUtf8("a\xc0\xaf"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  // Four bytes leave one over after the first group of three, which covers the "==" padding.
  EXPECT_EQ(music_text::base64("abcd"), "YWJjZA==");
}

}  // namespace
}  // namespace vornek
