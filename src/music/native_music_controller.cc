/*
 * Carries out commands for two player roles, reports what they play and finds cover pictures.
 * fetchStatus and sendCommand do not wait for a player; they answer later on the main loop.
 * Status, transport and fades run on the command queue, so the fade, skip and permission fields
 * have no lock, while volume and artwork use queues of their own and share state under volumeLock
 * and artLock. A play, pause, skip or seek raises fadeGeneration and skipGeneration, and delayed
 * tasks compare the number they started with to see whether they have been overtaken.
 */
#include "music/native_music_controller.h"

#include <algorithm>
#include <cmath>

#include "music/artwork_image.h"
#include "music/music_text.h"
#include "music/player_status.h"

namespace vornek {

namespace {

using json = nlohmann::json;
namespace mt = music_text;

size_t roleIndex(PlayerRole role) { return role == PlayerRole::spotify ? 1 : 0; }

bool isPlaying(const PlayerSnapshot& p) { return p.playbackStatus == "Playing"; }

// The result is never empty, because onPlayer uses an empty string for success. Repairing comes
// before cutting, as cutToCharacters expects valid UTF-8.
std::string errorText(const HostError& e) {
  std::string text = mt::cutToCharacters(mt::trim(mt::validUtf8(e.message)), 200);
  return text.empty() ? std::string("Player error") : text;
}

// Only absolute http(s) addresses with a host and no white space or control characters.
bool isFetchableUrl(const std::string& url) {
  size_t hostStart;
  if (url.rfind("https://", 0) == 0) {
    hostStart = 8;
  } else if (url.rfind("http://", 0) == 0) {
    hostStart = 7;
  } else {
    return false;
  }
  if (url.size() <= hostStart || url[hostStart] == '/') return false;
  return std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

std::string urlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, unsigned so that c >> 4 stays within 0 to 15: a space becomes %20, the bytes
  // C3 A9 become %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool mutuallyContain(const std::string& a, const std::string& b) {
  return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

}  // namespace

// Three queues, so a slow picture download or volume change does not hold up a pause or a status
// request.
NativeMusicController::Queues NativeMusicController::serialQueues() {
  return {std::make_shared<SerialMusicQueue>("com.zentrolabs.eq.music"),
          std::make_shared<SerialMusicQueue>("com.zentrolabs.eq.music.volume"),
          std::make_shared<SerialMusicQueue>("com.zentrolabs.eq.music.artwork")};
}

std::shared_ptr<NativeMusicController> NativeMusicController::create(PlayerHost& host,
                                                                     MainLoop& mainLoop,
                                                                     const UptimeClock& clock,
                                                                     Queues queues, HttpFetch fetch,
                                                                     Options options) {
  // A shared_ptr has to own the object before work is queued: otherwise weak_from_this gives an
  // empty pointer and the queued tasks return at once.
  return std::shared_ptr<NativeMusicController>(new NativeMusicController(
      host, mainLoop, clock, std::move(queues), std::move(fetch), std::move(options)));
}

NativeMusicController::NativeMusicController(PlayerHost& h, MainLoop& loop, const UptimeClock& c,
                                             Queues q, HttpFetch f, Options o)
    : host(h),
      mainLoop(loop),
      clock(c),
      queues(std::move(q)),
      fetch(std::move(f)),
      options(std::move(o)) {}

NativeMusicController::~NativeMusicController() {
  // A quit during a fade must not leave the player turned down.
  if (options.streamFader) options.streamFader->release();
}

void NativeMusicController::setOnArtworkReady(std::function<void()> callback) {
  std::lock_guard lock(callbackLock);
  onArtworkReady = std::move(callback);
}

// Tasks call this last with their locked pointer. If the owner let go meanwhile, that pointer is
// the last one, and moving it into a posted task makes the destructor run on the main loop instead
// of on a queue.
void NativeMusicController::releaseOnMain(std::shared_ptr<NativeMusicController>& self) {
  if (self.use_count() == 1) mainLoop.post([keep = std::move(self)] {});
  self.reset();
}

void NativeMusicController::answer(const Completion& completion, json status) {
  if (!completion) return;
  std::weak_ptr<NativeMusicController> weak = weak_from_this();
  mainLoop.post([weak, completion, status = std::move(status)] {
    if (weak.expired()) return;
    completion(status);
  });
}

void NativeMusicController::rampStreams(double to, double seconds, uint64_t generation,
                                        std::function<void()> then) {
  // The ramp starts at the current streamGain, so one that interrupts another continues without a
  // jump. The first step runs at once: 10 steps mean one now and nine posted.
  const int steps = std::max(1, static_cast<int>(std::lround(seconds / kFadeStep)));
  rampStep(1, steps, streamGain, to, generation, std::move(then));
}

void NativeMusicController::rampStep(int k, int steps, double from, double to, uint64_t generation,
                                     std::function<void()> then) {
  // A newer command owns the streams now. This ramp stops where it is, and `then` does not run.
  if (fadeGeneration != generation) return;
  // The gain moves along a cubic curve, as sound servers map their volume sliders: a straight
  // amplitude ramp sounds abrupt at its quiet end.
  const double cubeFrom = std::cbrt(from), cubeTo = std::cbrt(to);
  // Halfway from 1 to 0, c is 0.5 and the gain 0.125. The last step has k equal to steps and so
  // lands on the target.
  const double c = cubeFrom + (cubeTo - cubeFrom) * k / steps;
  streamGain = c * c * c;
  options.streamFader->setGain(streamGain);
  if (k >= steps) {
    if (then) then();
    return;
  }
  // Each step is a task of its own, so a second press can come in between and take over.
  std::weak_ptr<NativeMusicController> weak = weak_from_this();
  queues.queue->postAfter(kFadeStep, [weak, k, steps, from, to, generation, then] {
    auto self = weak.lock();
    if (!self) return;
    self->rampStep(k + 1, steps, from, to, generation, then);
    self->releaseOnMain(self);
  });
}

void NativeMusicController::restoreStreams(double seconds, uint64_t generation) {
  // streamsHeld is set only after a successful capture, so past this line there is a fader. It
  // stays set when a ramp is cut short, which lets the next command take the streams on from the
  // gain they have.
  if (!streamsHeld) return;
  auto release = [this] {
    options.streamFader->release();
    streamsHeld = false;
    streamGain = 1;
  };
  if (seconds <= 0) {
    release();
    return;
  }
  rampStreams(1, seconds, generation, release);
}

json NativeMusicController::commandAnswer(const std::string& source, const std::string& error,
                                          const char* verb) {
  json status = resolveStatus(source);
  if (error.empty()) return status;
  std::string name = status.value("playerName", std::string());
  if (name.empty()) name = "The player";
  // Depends on the wording of the host's error text, as the volume branch of sendCommand does.
  const bool silent = error.find("did not answer") != std::string::npos;
  status["commandError"] =
      silent ? name + " did not answer in time." : name + " refused to " + verb + ": " + error;
  return status;
}

std::string NativeMusicController::onPlayer(
    PlayerRole role, const std::function<std::optional<HostError>(const PlayerSnapshot&)>& op) {
  // op gets the snapshot read just before it, which setPosition takes. If there is no player to
  // read, op is not called and the result is empty, as for success; the status that follows shows
  // the player's absence.
  PlayerHost::Read read = host.read(role);
  if (read.error) return errorText(*read.error);
  if (!read.snapshot) return "";
  std::optional<HostError> error = op(*read.snapshot);
  return error ? errorText(*error) : "";
}

// ---------------------------------------------------------------------------------------------
// Status

void NativeMusicController::fetchStatus(const std::string& source, Completion completion) {
  std::weak_ptr<NativeMusicController> weak = weak_from_this();
  queues.queue->post([weak, source, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    self->answer(completion, self->resolveStatus(source));
    self->releaseOnMain(self);
  });
}

json NativeMusicController::resolveStatus(const std::string& source) {
  // "spotify" is Spotify's card: it shows Spotify or says it is not running, never another
  // player. The desktop card shows Spotify only when no other player has anything to show.
  if (source == "spotify") return pollPlayer(source, false);
  json requested = pollPlayer(source, true);
  auto state = [](const json& s) { return s.value("playerState", std::string()); };
  auto hasTrack = [](const json& s) { return s.contains("track") && s["track"].is_object(); };
  // A desktop player paused with its track stays on the card while Spotify plays: it may be
  // the one the user just paused here.
  if (hasTrack(requested) && state(requested) != "stopped") return requested;
  json other = pollPlayer("spotify", false);
  // The card's list of players stays whichever player it shows.
  other["players"] = requested.value("players", json::array());
  // From here the requested player has no track or is stopped. Playing beats paused, paused with a
  // track beats paused without, and the requested player wins a tie. With the desktop player
  // stopped and Spotify paused on a track, Spotify is shown; if neither plays nor is paused, the
  // requested status stands.
  if (state(requested) == "playing") return requested;
  if (state(other) == "playing") return other;
  if (state(requested) == "paused" && hasTrack(requested)) return requested;
  if (state(other) == "paused" && hasTrack(other)) return other;
  if (state(requested) == "paused") return requested;
  if (state(other) == "paused") return other;
  return requested;
}

json NativeMusicController::pollPlayer(const std::string& source, bool mayAsk) {
  const PlayerRole role = roleForSource(source);
  json status = pollRole(source, role, mayAsk);
  // Who plays: the player's own name for the card, and the players to choose from.
  if (role == PlayerRole::desktop) {
    json list = json::array();
    for (const auto& p : host.players()) {
      list.push_back({{"id", mt::validUtf8(p.id)}, {"name", mt::validUtf8(p.name)}});
    }
    status["players"] = std::move(list);
  }
  if (status.value("appRunning", false)) {
    // The player can vanish between the status and this question; the status then carries no name
    // from here.
    if (auto p = host.playerFor(role)) {
      status["playerId"] = mt::validUtf8(p->id);
      status["playerName"] = mt::validUtf8(p->name);
    }
  } else if (role == PlayerRole::spotify) {
    status["playerName"] = "Spotify";
  }
  return status;
}

json NativeMusicController::pollRole(const std::string& source, PlayerRole role, bool mayAsk) {
  if (!host.isRunning(role)) return musicStatusNotRunning(source);
  if (!checkControlPermission(role, mayAsk)) return musicStatusRefused(source, mayAsk);

  PlayerHost::Read read = host.read(role);
  // checkControlPermission remembers a grant for good, so a refusal that comes later is noticed
  // only here.
  if (read.error && read.error->refused) return musicStatusRefused(source, true);
  if (!read.snapshot) {
    // Gone between the two questions, or running but unreadable.
    if (!host.isRunning(role)) return musicStatusNotRunning(source);
    return musicStatusPlayerError(
        source, read.error ? errorText(*read.error) : "Script says the player is not running");
  }

  const PlayerSnapshot& player = *read.snapshot;
  PlayerStatus parsed = playerStatusOf(player, source);
  json status = musicStatusRunning(source, parsed);

  if (parsed.track) {
    // The '\x1f' between the parts of the id keeps their borders: name "ab" with artist "c"
    // differs from name "a" with artist "bc".
    json& track = status["track"];
    // The artwork and lyrics caches are keyed by the track. mpv's track id is the playlist
    // position ("/0"): the first track of the next album has the first one's id, and kept its
    // cover. What the track is tells them apart.
    const std::string id =
        track["id"].get<std::string>() + '\x1f' + track["name"].get<std::string>() + '\x1f' +
        track["artist"].get<std::string>() + '\x1f' + track["album"].get<std::string>();
    ArtworkResult art =
        resolveArtwork(player, id, source, parsed.artworkUrl, track["name"].get<std::string>(),
                       track["artist"].get<std::string>(), track["album"].get<std::string>());
    track["artworkUrl"] = art.artworkUrl ? json(*art.artworkUrl) : json(nullptr);
    if (art.artworkBase64) track["artworkBase64"] = *art.artworkBase64;

    if (source == "apple-music") {
      std::optional<std::string> lyrics;
      // A track without lyrics is cached as an empty optional, so `cached` has to say separately
      // whether the track was looked at. Otherwise each status request would prepare its lyrics
      // again.
      bool cached = false;
      {
        std::lock_guard lock(artLock);
        if (cachedLyricsTrackId == id) {
          cached = true;
          lyrics = cachedEmbeddedLyrics;
        }
      }
      if (!cached) {
        lyrics = fetchEmbeddedLyrics(player);
        std::lock_guard lock(artLock);
        cachedLyricsTrackId = id;
        cachedEmbeddedLyrics = lyrics;
      }
      if (lyrics && !lyrics->empty()) track["embeddedLyrics"] = *lyrics;
    }
  }
  return status;
}

bool NativeMusicController::checkControlPermission(PlayerRole role, bool mayAsk) {
  // A grant is kept. Until there is one, `ask` is true at most once per kAskAgainAfter seconds and
  // never for Spotify; in between the host is still queried without asking, so a grant given
  // elsewhere is picked up.
  const size_t r = roleIndex(role);
  if (controlGranted[r]) return true;
  bool ask = false;
  if (mayAsk && role != PlayerRole::spotify) {
    const double now = clock.nowSeconds();
    if (!lastControlAsk[r] || now - *lastControlAsk[r] > kAskAgainAfter) {
      lastControlAsk[r] = now;
      ask = true;
    }
  }
  const bool granted = host.mayControl(role, ask);
  if (granted) controlGranted[r] = true;
  return granted;
}

// ---------------------------------------------------------------------------------------------
// Commands

void NativeMusicController::sendCommand(const std::string& command, const std::string& source,
                                        double value, Completion completion) {
  std::weak_ptr<NativeMusicController> weak = weak_from_this();
  if (command == "volume") {
    // NaN and infinities give 0, since converting them to int is undefined; 42.6 gives 43 and 150
    // gives 100.
    int v =
        std::isfinite(value) ? static_cast<int>(std::clamp<double>(std::round(value), 0, 100)) : 0;
    json ack = {{"connected", true}, {"source", source}, {"volume", v}};
    bool startWorker = false;
    {
      // The newest value replaces any not yet sent, so dragging a slider sends only what the
      // player can keep up with. Storing it here, not on the volume queue, is what lets a
      // running worker see it.
      std::lock_guard lock(volumeLock);
      pendingVolume = std::make_pair(source, v);
      // Set under the lock that guards pendingVolume, and drainVolume clears it under that lock
      // only when no value is waiting. So a value stored here is either seen by the running worker
      // or starts a new one.
      if (!volumeBusy) volumeBusy = startWorker = true;
    }
    // A running worker will send the value, so this request is answered at once and hears of no
    // error.
    if (!startWorker) {
      answer(completion, std::move(ack));
      return;
    }
    queues.volumeQueue->post([weak, completion, ack = std::move(ack)] {
      auto self = weak.lock();
      if (!self) return;
      const std::string error = self->drainVolume();
      json reply = ack;
      if (!error.empty()) {
        auto player = self->host.playerFor(roleForSource(reply["source"].get<std::string>()));
        std::string name = player && !player->name.empty() ? mt::validUtf8(player->name)
                                                           : std::string("The player");
        reply["commandError"] = error.find("did not answer") != std::string::npos
                                    ? name + " did not answer in time."
                                    : name + " refused to change its volume: " + error;
      }
      self->answer(completion, reply);
      self->releaseOnMain(self);
    });
    return;
  }
  queues.queue->post([weak, command, source, value, completion] {
    auto self = weak.lock();
    if (!self) return;
    if (command == "playpause" || command == "pause" || command == "stop") {
      self->handlePlayPause(command, source, completion);
    } else {
      self->handleOther(command, source, value, completion);
    }
    self->releaseOnMain(self);
  });
}

std::string NativeMusicController::drainVolume() {
  std::string lastError;
  while (true) {
    std::pair<std::string, int> request;
    {
      // The lock covers only taking the value, not the call to the player, so sendCommand does not
      // wait for it. If 30, 50 and 80 arrive while 20 is being sent, the player gets 20 and then
      // 80.
      std::lock_guard lock(volumeLock);
      if (!pendingVolume) {
        volumeBusy = false;
        return lastError;
      }
      request = *pendingVolume;
      pendingVolume.reset();
    }
    const PlayerRole role = roleForSource(request.first);
    const double fraction = std::clamp(request.second, 0, 100) / 100.0;
    // A later success clears an earlier error, as only the last value matters.
    lastError =
        onPlayer(role, [&](const PlayerSnapshot&) { return host.setVolume(role, fraction); });
  }
}

bool NativeMusicController::probeIsPlaying(PlayerRole role) {
  if (!host.isRunning(role)) return false;
  if (!checkControlPermission(role, false)) return false;
  PlayerHost::Read read = host.read(role);
  return !read.error && read.snapshot && isPlaying(*read.snapshot);
}

void NativeMusicController::handlePlayPause(const std::string& command, const std::string& source,
                                            const Completion& completion) {
  // Calls off the second check that skip may have scheduled, which could otherwise start a player
  // the user has just paused.
  ++skipGeneration;
  // Stops a running ramp and a delayed pause, as both compare their own number with this one.
  const uint64_t generation = ++fadeGeneration;
  // isFadingOut covers the ramp and the short wait after it, until the pause is sent. "pause" or
  // "stop" in that time goes on below and starts a new fade from the gain reached.
  if (command == "playpause" && isFadingOut) {
    // A second press during the fade-out: the player never paused, so only its sound returns.
    isFadingOut = false;
    restoreStreams(kFadeInCancelled, generation);
    answer(completion, resolveStatus(source));
    return;
  }
  const PlayerRole requested = roleForSource(source);
  std::optional<PlayerRole> playing;
  if (probeIsPlaying(requested)) {
    playing = requested;
  } else if (requested == PlayerRole::desktop && probeIsPlaying(PlayerRole::spotify)) {
    // The desktop card shows Spotify when it is all that plays (resolveStatus).
    playing = PlayerRole::spotify;
  }
  const auto& fader = options.streamFader;
  if (!playing) {
    isFadingOut = false;
    // Streams may still be held from a pause a moment ago. The task that would release them is
    // outdated by the new generation, so they are released here.
    restoreStreams(0, generation);
    std::string error;
    if (command == "playpause" && host.isRunning(requested)) {
      host.noteControlled(requested);
      // Resume from silence: the player's streams are turned down before it plays, then up.
      auto pid = fader ? host.processIdFor(requested) : std::nullopt;
      // The gain goes to 0 before the play command, or the first moment of sound would come at
      // full volume. If no streams can be captured, streamsHeld stays false and the restoreStreams
      // below does nothing.
      if (pid && fader->capture(*pid)) {
        streamsHeld = true;
        streamGain = 0;
        fader->setGain(0);
      }
      error = onPlayer(requested, [&](const PlayerSnapshot&) {
        return host.transport(requested, PlayerHost::Transport::playPause);
      });
      restoreStreams(error.empty() ? kFadeInAfterResume : 0, generation);
    }
    answer(completion, commandAnswer(source, error, "play"));
    return;
  }
  host.noteControlled(*playing);
  auto pid = fader ? host.processIdFor(*playing) : std::nullopt;
  if (!pid || !fader->capture(*pid)) {
    // Without the player's own streams there is nothing to fade that is only the player's.
    isFadingOut = false;
    const PlayerRole role = *playing;
    // A pause and not a toggle, so a player that paused on its own meanwhile is not started.
    std::string error = onPlayer(role, [&](const PlayerSnapshot&) {
      return host.transport(role, PlayerHost::Transport::pause);
    });
    answer(completion, commandAnswer(source, error, "pause"));
    return;
  }
  streamsHeld = true;
  isFadingOut = true;
  std::weak_ptr<NativeMusicController> weak = weak_from_this();
  // A chain of delayed tasks: fade to 0, wait kExtraWaitBeforePause, pause and answer, wait
  // kDelayBeforeFadeIn, release the streams. The queue stays free during the waits, and a newer
  // command ends the chain by changing the generation. The answer goes out before the streams are
  // released.
  rampStreams(0, kFadeOutBeforePause, generation,
              [weak, generation, role = *playing, source, completion] {
                auto self = weak.lock();
                if (!self) return;
                self->queues.queue->postAfter(
                    kExtraWaitBeforePause, [weak, generation, role, source, completion] {
                      auto me = weak.lock();
                      if (!me || me->fadeGeneration != generation) return;
                      // Cleared before the pause is sent: from here a new "playpause" is no longer
                      // a cancelled fade.
                      me->isFadingOut = false;
                      // "stop" pauses too: a stopped player forgets its place in the track.
                      std::string error = me->onPlayer(role, [&](const PlayerSnapshot&) {
                        return me->host.transport(role, PlayerHost::Transport::pause);
                      });
                      // After an error the player may still be playing, so its sound is faded back
                      // in.
                      if (!error.empty()) me->restoreStreams(kFadeInCancelled, generation);
                      me->answer(completion, me->commandAnswer(source, error, "pause"));
                      // The player's own volume comes back once it is silent: a pause takes a
                      // moment to reach the sound server, and sound still buffered must not play at
                      // full volume.
                      me->queues.queue->postAfter(kDelayBeforeFadeIn, [weak, generation] {
                        auto again = weak.lock();
                        if (!again) return;
                        // A resume pressed during the wait has its own ramp up from silence;
                        // releasing the streams here would jump it to full volume.
                        if (again->fadeGeneration == generation)
                          again->restoreStreams(0, generation);
                        again->releaseOnMain(again);
                      });
                      me->releaseOnMain(me);
                    });
                self->releaseOnMain(self);
              });
}

void NativeMusicController::handleOther(const std::string& command, const std::string& source,
                                        double value, const Completion& completion) {
  // A skip or seek during a fade-out cancels the pause: the player goes on playing and its sound
  // comes back. A command name not tested for below does just this and returns the status.
  const uint64_t generation = ++fadeGeneration;
  isFadingOut = false;
  restoreStreams(kFadeInQuick, generation);
  ++skipGeneration;
  const PlayerRole role = roleForSource(source);
  host.noteControlled(role);
  std::string error;
  const char* verb = "skip";
  if (command == "next") {
    error = skip(role, Skip::next);
  } else if (command == "previous") {
    const double now = clock.nowSeconds();
    // The first press goes to the start of the track; another within kPreviousTrackWithin seconds
    // goes to the track before. Each press restarts the time, so quick presses keep going back.
    bool quick = lastBackClickTime && now - *lastBackClickTime < kPreviousTrackWithin;
    lastBackClickTime = now;
    error = skip(role, quick ? Skip::previous : Skip::back);
  } else if (command == "seek") {
    verb = "seek";
    const double seconds = value > 0 ? value : 0;  // also catches NaN
    error =
        onPlayer(role, [&](const PlayerSnapshot& p) { return host.setPosition(role, seconds, p); });
  }
  answer(completion, commandAnswer(source, error, verb));
}

std::string NativeMusicController::skip(PlayerRole role, Skip which) {
  bool wasPlaying = false;
  const std::string error = onPlayer(role, [&](const PlayerSnapshot& p) {
    std::optional<HostError> failed;
    switch (which) {
      case Skip::next:
        failed = host.transport(role, PlayerHost::Transport::next);
        break;
      case Skip::previous:
        failed = host.transport(role, PlayerHost::Transport::previous);
        break;
      case Skip::back:
        failed = host.setPosition(role, 0, p);
        break;
    }
    wasPlaying = !failed && isPlaying(p);
    return failed;
  });
  // Gives the player time to change tracks before its state is read again, here and for the status
  // handleOther returns.
  queues.queue->wait(kWaitAfterSkip);
  if (!wasPlaying || role != PlayerRole::desktop) return error;
  // handleOther raised the number before calling, so it stands for this skip; a later command
  // changes it and the delayed check does nothing.
  const uint64_t generation = skipGeneration;
  if (restartStuckPlayback()) {
    queues.queue->wait(kWaitAfterRetry);
    return error;
  }
  std::weak_ptr<NativeMusicController> weak = weak_from_this();
  // The first check restarted nothing, but the player may stall a little later, so it is looked at
  // once more without holding up the answer.
  queues.queue->postAfter(kSecondCheckAfter, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    if (self->skipGeneration == generation) self->restartStuckPlayback();
    self->releaseOnMain(self);
  });
  return error;
}

bool NativeMusicController::restartStuckPlayback() {
  PlayerHost::Read read = host.read(PlayerRole::desktop);
  // Stuck means not playing and still near the start of the track; a pause further in is left
  // alone. An unknown position counts as 0, and microseconds become seconds: 1500000 gives 1.5.
  if (read.error || !read.snapshot || isPlaying(*read.snapshot)) return false;
  const auto& position = read.snapshot->positionUs;
  if ((position ? static_cast<double>(*position) / 1e6 : 0) >= kStuckBelowPosition) return false;
  host.transport(PlayerRole::desktop, PlayerHost::Transport::play);  // a refusal changes nothing
  return true;
}

// ---------------------------------------------------------------------------------------------
// Artwork and lyrics

NativeMusicController::ArtworkResult NativeMusicController::resolveArtwork(
    const PlayerSnapshot& player, const std::string& trackId, const std::string& source,
    const std::optional<std::string>& playerUrl, const std::string& name, const std::string& artist,
    const std::string& album) {
  bool valid = false, pending = false;
  std::optional<std::string> base64, cachedUrl;
  {
    std::lock_guard lock(artLock);
    // `valid` means the cache belongs to this track. `pending` means its lookup has been started
    // or is not needed, and it stays true after a failed lookup.
    valid = cachedArtTrackId == trackId;
    pending = artworkLookupTrackId == trackId;
    if (valid) {
      base64 = cachedArtBase64;
      cachedUrl = cachedArtUrl;
    }
  }
  std::optional<std::string> httpPlayerUrl;
  if (playerUrl && playerUrl->rfind("http", 0) == 0) httpPlayerUrl = playerUrl;
  if (valid) {
    if (!base64 && !pending) startLookup(playerUrl, name, artist, album, trackId);
  } else {
    // Done without the lock, because reading and encoding the picture takes time. For Spotify the
    // picture comes from the lookup alone.
    if (source != "spotify") base64 = fetchMusicArtwork(player);
    {
      std::lock_guard lock(artLock);
      cachedArtTrackId = trackId;
      cachedArtBase64 = base64;
      cachedArtUrl = httpPlayerUrl;
      // With a picture in hand the track is marked as looked up; without one the mark is cleared
      // so that startLookup below goes ahead.
      artworkLookupTrackId = base64 ? trackId : "";
    }
    if (!base64) startLookup(playerUrl, name, artist, album, trackId);
  }
  ArtworkResult result;
  // A cached web address comes first, then whatever address the player gave, which may be a local
  // file, and last the picture itself as a data address. On the first request for a track only the
  // last two can apply.
  if (valid && cachedUrl && cachedUrl->rfind("http", 0) == 0) {
    result.artworkUrl = cachedUrl;
  } else if (playerUrl) {
    result.artworkUrl = playerUrl;
  } else if (base64) {
    result.artworkUrl = std::string("data:image/jpeg;base64,").append(*base64);
  }
  result.artworkBase64 = base64;
  return result;
}

void NativeMusicController::startLookup(const std::optional<std::string>& playerUrl,
                                        const std::string& name, const std::string& artist,
                                        const std::string& album, const std::string& trackId) {
  {
    std::lock_guard lock(artLock);
    // Test and mark happen under one lock, so two requests cannot both start a lookup. The mark
    // stays after a failure, which keeps each status request from fetching again while the track
    // lasts.
    if (artworkLookupTrackId == trackId) return;
    artworkLookupTrackId = trackId;
  }
  std::weak_ptr<NativeMusicController> weak = weak_from_this();
  queues.artworkQueue->post([weak, playerUrl, name, artist, album, trackId] {
    auto self = weak.lock();
    if (!self) return;
    self->lookupArtwork(playerUrl, name, artist, album, trackId);
    self->releaseOnMain(self);
  });
}

void NativeMusicController::lookupArtwork(const std::optional<std::string>& playerUrl,
                                          const std::string& name, const std::string& artist,
                                          const std::string& album, const std::string& trackId) {
  std::optional<std::string> address;
  // The search is used only when the player gives no address. One that cannot be fetched, such as
  // a local file, ends the lookup at the test below.
  if (playerUrl && !playerUrl->empty()) {
    address = playerUrl;
  } else {
    address = searchArtworkUrl(name, artist, album);
  }
  if (!address || !isFetchableUrl(*address) || !fetch) return;
  std::optional<std::string> base64;
  HttpResponse response = fetch(*address, 4.0);
  if (response.ok && response.status >= 200 && response.status <= 299 &&
      response.body.size() > 64) {
    if (auto jpeg = makeArtworkJpeg(response.body)) base64 = mt::base64(*jpeg);
  }
  {
    std::lock_guard lock(artLock);
    if (cachedArtTrackId != trackId) return;  // the track changed meanwhile
    // The address is kept even if the download or conversion failed, so resolveArtwork can still
    // hand it out. A missing picture does not overwrite one already cached.
    cachedArtUrl = address;
    if (base64) cachedArtBase64 = base64;
  }
  std::weak_ptr<NativeMusicController> weak = weak_from_this();
  // The callback is copied under the lock and called after it is released, so it may call
  // setOnArtworkReady itself.
  mainLoop.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> callback;
    {
      std::lock_guard lock(self->callbackLock);
      callback = self->onArtworkReady;
    }
    if (callback) callback();
  });
}

std::optional<std::string> NativeMusicController::searchArtworkUrl(const std::string& name,
                                                                   const std::string& artist,
                                                                   const std::string& album) {
  if (options.artworkSearchBase.empty() || !fetch) return std::nullopt;
  auto term = [](const std::string& a, const std::string& b) {
    std::string t = a;
    if (!b.empty()) t.append(t.empty() ? "" : " ").append(b);
    return mt::trim(t);
  };
  // The song is tried first, and the album only if that gave no usable picture.
  const std::pair<std::string, const char*> queries[] = {{term(artist, name), "song"},
                                                         {term(artist, album), "album"}};
  const std::string lArtist = mt::lower(artist), lAlbum = mt::lower(album), lName = mt::lower(name);
  for (const auto& [words, entity] : queries) {
    if (words.empty()) continue;
    std::string url = options.artworkSearchBase + "/search?term=" + urlEncode(words) +
                      "&media=music&entity=" + entity + "&limit=5";
    HttpResponse response = fetch(url, 3.5);
    if (!response.ok || response.status < 200 || response.status > 299) continue;
    // With exceptions off, a malformed answer parses to a discarded value, which is_object turns
    // away.
    json doc = json::parse(response.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("results") || !doc["results"].is_array()) continue;
    std::optional<std::string> best;
    int bestScore = -1;
    for (const auto& r : doc["results"]) {
      if (!r.is_object()) continue;
      auto text = [&r](const char* key) {
        auto it = r.find(key);
        return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string art = text("artworkUrl100");
      if (art.rfind("https://", 0) != 0) continue;
      // Artist counts 4, album and track 3 each: the right artist with the right album gets 7 and
      // beats album and track under another artist, 6.
      int score = 0;
      if (!lArtist.empty() && mutuallyContain(mt::lower(text("artistName")), lArtist)) score += 4;
      if (!lAlbum.empty() && mutuallyContain(mt::lower(text("collectionName")), lAlbum)) score += 3;
      if (!lName.empty() && mutuallyContain(mt::lower(text("trackName")), lName)) score += 3;
      // bestScore starts at -1, so even a result scoring 0 can be taken; on a tie the earlier
      // result stays.
      if (score > bestScore) {
        bestScore = score;
        best = art;
      }
    }
    if (best) {
      std::string out;
      const std::string from = "100x100bb", to = "400x400bb";
      size_t pos = 0;
      // Asks for the larger picture by replacing each size mark, so 100x100bb.jpg becomes
      // 400x400bb.jpg. An address without the mark comes out unchanged.
      while (true) {
        size_t at = best->find(from, pos);
        if (at == std::string::npos) break;
        out.append(*best, pos, at - pos).append(to);
        pos = at + from.size();
      }
      out.append(*best, pos);
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> NativeMusicController::fetchMusicArtwork(const PlayerSnapshot& player) {
  const std::string picture = localArtwork(player);
  // Same lower limit as in lookupArtwork. An empty return makes resolveArtwork start a lookup.
  if (picture.size() <= 64) return std::nullopt;
  auto jpeg = makeArtworkJpeg(picture);
  if (!jpeg) return std::nullopt;
  return mt::base64(*jpeg);
}

std::optional<std::string> NativeMusicController::fetchEmbeddedLyrics(
    const PlayerSnapshot& player) {
  // Trimmed before the cut so that leading white space does not use up the limit. Lyrics of white
  // space alone count as none.
  std::string text = mt::trim(mt::validUtf8(player.lyrics));
  if (text.empty()) return std::nullopt;
  return mt::cutToCharacters(text, kMaxLyricsCharacters);
}

}  // namespace vornek
