#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "music/music_task_queue.h"
#include "music/player_host.h"
#include "music/player_stream_fader.h"
#include "platform/main_loop.h"
#include "platform/uptime_clock.h"

namespace vornek {

// The now-playing controller: tells the program what the desktop's music player or Spotify is
// playing and controls it. It speaks to the players through a PlayerHost and maps what a
// player's state is (its snapshot) straight to the status the page and the TVs see
// (player_status.h).
//
// Pausing fades the player's own sound streams (Options::streamFader) and then pauses it; a
// resume plays and fades the streams back up. Nothing else the computer plays is touched: a
// player whose streams cannot be found is paused and resumed without a fade.
//
// Threading: fetchStatus and sendCommand may be called from any thread. Polls, transport
// commands and fade steps run on `queue`, volume commands on `volumeQueue`, online artwork
// lookups on `artworkQueue`. Completions and onArtworkReady always run on the main loop.
// Delayed work holds the controller weakly and does nothing once it is gone.
class NativeMusicController : public std::enable_shared_from_this<NativeMusicController> {
 public:
  using Completion = std::function<void(const nlohmann::json&)>;

  struct HttpResponse {
    bool ok = false;  // a response arrived (any status)
    long status = 0;
    std::string body;
  };
  // A blocking GET with an overall time-out; bodies are capped by the client (a few MiB).
  using HttpFetch = std::function<HttpResponse(const std::string& url, double timeoutSeconds)>;

  struct Queues {
    std::shared_ptr<MusicTaskQueue> queue;         // polls and transport commands
    std::shared_ptr<MusicTaskQueue> volumeQueue;   // volume commands
    std::shared_ptr<MusicTaskQueue> artworkQueue;  // online artwork lookups
  };
  static Queues serialQueues();

  struct Options {
    // Base of the online artwork search ("https://host"); empty switches the search off.
    std::string artworkSearchBase;
    // The players' own stream volumes; none: pauses and resumes are not faded.
    std::shared_ptr<PlayerStreamFader> streamFader;
  };

  static std::shared_ptr<NativeMusicController> create(PlayerHost& host, MainLoop& mainLoop,
                                                       const UptimeClock& clock, Queues queues,
                                                       HttpFetch fetch, Options options);

  ~NativeMusicController();

  // Set from the main thread, before or after work has started.
  void setOnArtworkReady(std::function<void()> callback);

  void fetchStatus(const std::string& source, Completion completion);
  void sendCommand(const std::string& command, const std::string& source, double value,
                   Completion completion);

  // --- Queue side, public for tests that run them on the test thread. ---
  nlohmann::json resolveStatus(const std::string& source);
  nlohmann::json pollPlayer(const std::string& source, bool mayAsk);
  nlohmann::json pollRole(const std::string& source, PlayerRole role, bool mayAsk);
  // Whether the user lets the program control the player; asks at most every kAskAgainAfter.
  bool checkControlPermission(PlayerRole role, bool mayAsk);

  struct ArtworkResult {
    std::optional<std::string> artworkUrl;
    std::optional<std::string> artworkBase64;
  };
  // `player` is the state just read, whose local files may hold the cover.
  ArtworkResult resolveArtwork(const PlayerSnapshot& player, const std::string& trackId,
                               const std::string& source,
                               const std::optional<std::string>& playerUrl, const std::string& name,
                               const std::string& artist, const std::string& album);
  std::optional<std::string> searchArtworkUrl(const std::string& name, const std::string& artist,
                                              const std::string& album);

  // Timing constants, in seconds.
  static constexpr double kFadeOutBeforePause = 0.65;
  static constexpr double kExtraWaitBeforePause = 0.04;
  static constexpr double kFadeInCancelled = 0.14;
  static constexpr double kFadeInQuick = 0.06;
  static constexpr double kDelayBeforeFadeIn = 0.16;
  static constexpr double kFadeInAfterPause = 0.08;
  static constexpr double kFadeInAfterResume = 0.3;
  // A fade moves the stream volume this often: 20 ms steps are below what the ear resolves
  // as steps, and each is one round trip to the sound server.
  static constexpr double kFadeStep = 0.02;
  static constexpr double kWaitAfterSkip = 0.25;
  static constexpr double kStuckBelowPosition = 1.5;
  static constexpr double kWaitAfterRetry = 0.3;
  static constexpr double kSecondCheckAfter = 1.35;
  static constexpr double kPreviousTrackWithin = 2.8;
  static constexpr double kAskAgainAfter = 10.0;
  static constexpr size_t kMaxLyricsCharacters = 24000;

 private:
  NativeMusicController(PlayerHost& host, MainLoop& mainLoop, const UptimeClock& clock,
                        Queues queues, HttpFetch fetch, Options options);

  void answer(const Completion& completion, nlohmann::json status);
  // Ramps the held streams from the present gain to `to` over `seconds`, then runs `then`;
  // stops when a newer command has taken over the fade (fadeGeneration moved on).
  void rampStreams(double to, double seconds, uint64_t generation, std::function<void()> then);
  void rampStep(int k, int steps, double from, double to, uint64_t generation,
                std::function<void()> then);
  // Brings held streams back to their own volume: at once, or over `seconds`.
  void restoreStreams(double seconds, uint64_t generation);
  // The status after a command, saying so when the player refused it or did not answer
  // (`error`: the failure in words, "" when it worked).
  nlohmann::json commandAnswer(const std::string& source, const std::string& error,
                               const char* verb);
  // Runs `op` on the player's state read just before. Returns why it failed, in at most 200
  // characters; "" when it worked or the player does not run.
  std::string onPlayer(PlayerRole role,
                       const std::function<std::optional<HostError>(const PlayerSnapshot&)>& op);
  void handlePlayPause(const std::string& command, const std::string& source,
                       const Completion& completion);
  void handleOther(const std::string& command, const std::string& source, double value,
                   const Completion& completion);
  bool probeIsPlaying(PlayerRole role);
  enum class Skip { next, previous, back };
  // Returns the failure in words, or "".
  std::string skip(PlayerRole role, Skip which);
  // Tells a desktop player stuck at a track's start after a skip to play; true when it did.
  bool restartStuckPlayback();
  // Sends the newest volume until none is waiting; the last one's failure text, or "".
  std::string drainVolume();
  std::optional<std::string> fetchMusicArtwork(const PlayerSnapshot& player);
  std::optional<std::string> fetchEmbeddedLyrics(const PlayerSnapshot& player);
  void startLookup(const std::optional<std::string>& playerUrl, const std::string& name,
                   const std::string& artist, const std::string& album, const std::string& trackId);
  void lookupArtwork(const std::optional<std::string>& playerUrl, const std::string& name,
                     const std::string& artist, const std::string& album,
                     const std::string& trackId);
  // Tasks hold the controller only while they run; the last holder lets go on the main loop
  // so the queues are never destroyed from their own threads.
  void releaseOnMain(std::shared_ptr<NativeMusicController>& self);

  PlayerHost& host;
  MainLoop& mainLoop;
  const UptimeClock& clock;
  const Queues queues;    // constant after construction
  const HttpFetch fetch;  // constant after construction
  const Options options;  // constant after construction

  std::mutex callbackLock;
  std::function<void()> onArtworkReady;  // guarded by callbackLock

  std::mutex volumeLock;
  bool volumeBusy = false;                                   // guarded by volumeLock
  std::optional<std::pair<std::string, int>> pendingVolume;  // guarded by volumeLock

  // On `queue` only.
  std::optional<double> lastBackClickTime;  // monotonic seconds
  uint64_t skipGeneration = 0;
  uint64_t fadeGeneration = 0;
  bool isFadingOut = false;
  bool streamsHeld = false;  // the fader holds a player's streams below their own volume
  double streamGain = 1;
  // Per role (desktop, Spotify): control once granted, and when the user was last asked
  // (monotonic seconds).
  bool controlGranted[2] = {false, false};
  std::optional<double> lastControlAsk[2];

  mutable std::mutex artLock;
  std::string cachedArtTrackId;                     // guarded by artLock
  std::optional<std::string> cachedArtBase64;       // guarded by artLock
  std::optional<std::string> cachedArtUrl;          // guarded by artLock
  std::string artworkLookupTrackId;                 // guarded by artLock
  std::string cachedLyricsTrackId;                  // guarded by artLock
  std::optional<std::string> cachedEmbeddedLyrics;  // guarded by artLock
};

}  // namespace vornek
