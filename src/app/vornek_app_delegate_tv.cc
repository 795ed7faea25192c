// The delegate's TV companion side: wiring the server, the pairing approval, the routing of TV
// commands (the EQ ones in _eq.cc), the TV state document and the local mute while a TV plays the audio.

#include <cmath>
#include <unordered_map>

#include "app/bridge_fields.h"
#include "app/page_pushes.h"
#include "app/vornek_app_delegate.h"
#include "companion/tv_companion_server.h"
#include "music/native_music_controller.h"
#include "net/computer_name.h"

namespace vornek {

using nlohmann::json;

namespace {

// A finite number member; NaN cannot come from JSON, but huge or computed values must not
// reach the processor or an integer conversion.
std::optional<double> finiteNumber(const json& p, std::string_view key) {
  auto v = fields::number(p, key);
  // An infinite value comes back as absent, so one fallback in the caller covers both cases, as
  // value_or(0) does in tvMusicAction.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Puts one space between neighbouring characters: "4821" becomes "4 8 2 1". The test for an empty
// result keeps a space from leading the string, and an empty code stays empty. It steps by byte,
// so it suits codes made of single-byte characters.
std::string spacedCharacters(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wiring

void VornekAppDelegate::wireTvCompanion() {
  const auto& tv = options.tvCompanion;
  if (!tv) return;
  tvHostName = net::computerNameForServices();
  // The server stores these callbacks, so they hold the delegate weakly and do not keep it alive.
  // weak_from_this() gives an empty pointer unless a shared_ptr already owns the delegate, so this
  // cannot run from the constructor: no lock would ever succeed.
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  tv->setOnRemoteCommand([weak](const TVCompanionServer::RemoteCommand& command) {
    if (auto self = weak.lock()) self->handleRemoteCommand(command.type, command.payload);
  });
  // The count passed in is ignored, because updateLocalMute reads the current count and the
  // engine's status itself.
  tv->setOnPcmClientCountChange([weak](int) {
    if (auto self = weak.lock()) self->updateLocalMute();
  });
  tv->setOnClientCountChange([weak](int count) {
    if (auto self = weak.lock()) self->tvClientCountChanged(count);
  });
  tv->setOnPairRequest([weak](const std::string& name, const std::string& code,
                              TVCompanionServer::PairDecision decide) {
    auto self = weak.lock();
    // The request still needs an answer when the delegate is gone, so it is refused rather than
    // left open.
    if (!self) return decide(false);
    self->approvePairing(name, code, std::move(decide));
  });
  // The callbacks and the processor are in place before start(), so the first client to connect
  // finds them there.
  tv->attachDsp(dsp);
  tv->start();
}

// The TV server is optional. Without one, this and the small forwarding methods below do nothing.
void VornekAppDelegate::stopTvCompanion() {
  if (options.tvCompanion) options.tvCompanion->stop();
}

void VornekAppDelegate::restartTvListeners() {
  if (options.tvCompanion) options.tvCompanion->restartListeners();
}

void VornekAppDelegate::sendTelemetryToTvs(const EQDspProcessor::TelemetrySnapshot& snapshot) {
  if (options.tvCompanion) options.tvCompanion->sendTelemetry(snapshot);
}

void VornekAppDelegate::forgetPairedTVsAction() {
  if (options.tvCompanion) options.tvCompanion->forgetPairedTVs();
}

// Shows the alert and leaves the answer to reply, which runs when the user picks a button. The
// pairing request stays undecided until then.
void VornekAppDelegate::approvePairing(const std::string& deviceName, const std::string& code,
                                       std::function<void(bool)> reply) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = "Allow \u201c" + deviceName + "\u201d to connect?";
  alert.informativeText =
      "Allow only if your TV shows this code.\n\nA paired TV can play this computer's audio, "
      "control VORNEK EQ and show video you share.";
  alert.buttons = {"Allow", "Deny"};
  // Return must never approve a TV: the user has to look at the code and choose.
  alert.defaultButton = -1;
  // The second string spells the code out: "4821" gives "Pairing code 4 8 2 1".
  alert.accessory = Alert::CodeAccessory{code, "Pairing code " + spacedCharacters(code)};
  // The index follows the order of alert.buttons: 0 is "Allow", and any other value refuses.
  // Reordering the buttons means changing this test too.
  shell.presentAlert(alert, [reply = std::move(reply)](int button) { reply(button == 0); });
}

// ---------------------------------------------------------------------------------------------
// Counts and mute

void VornekAppDelegate::tvClientCountChanged(int64_t count) {
  // The old count has to be read before it is overwritten, since the comparison below uses it to
  // tell a join (2 to 3) from a leave (3 to 2).
  const int64_t previous = lastTVClientCount;
  lastTVClientCount = count;
  // Sent before the early return, so the page also hears that the last TV has gone.
  if (webReady) pushCompanionStatus(count);
  if (count <= 0) return;
  resumeTelemetryTimer();
  tvHostName = net::computerNameForServices();
  // Only a rising count changes the input. If the user picks the microphone while TVs are
  // connected, it stays selected when one of them leaves.
  if (count > previous && tapEngine()->status().inputSource == "mic") {
    // A TV that joins expects the computer's sound, not its microphone.
    tapEngine()->selectInputSource("system", std::nullopt);
    lastMsgSummary = "tv:connected->system";
  }
  // Clearing the id matters when the stored music status has no artwork at this moment. The forced
  // document then carries none, and a later one that has it still counts as new, even if the other
  // TVs got that track's artwork before.
  lastSentArtTrackId.clear();
  publishTVState(true);
  if (!options.musicController) return;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  // The document above uses the music status already stored, so the TV has something to show at
  // once; this fetch then asks for a current one.
  options.musicController->fetchStatus(currentMusicSource, [weak](const json& s) {
    if (auto self = weak.lock()) self->handleBackgroundMusicResult(s);
  });
}

// Works the mute out afresh and sets it either way, so the same call also lifts it. It needs a TV
// taking PCM, no AirPlay output and system sound as the input. One PCM client with "mic" selected
// leaves the local output on, and so does having no TV server.
void VornekAppDelegate::updateLocalMute() {
  const int pcmClients = options.tvCompanion ? options.tvCompanion->pcmClientCount() : 0;
  const CoreAudioTapEngine::Status status = tapEngine()->status();
  tapEngine()->setLocalOutputMuted(pcmClients >= 1 && !status.isAirPlay &&
                                   status.inputSource == "system");
}

// ---------------------------------------------------------------------------------------------
// State document

json VornekAppDelegate::tvStateDocument(bool forceArtwork) {
  // One snapshot of the engine's status feeds all its fields below, so they agree with each other.
  const CoreAudioTapEngine::Status status = tapEngine()->status();
  json inputs = json::array();
  for (const auto& i : status.availableInputs) inputs.push_back({{"uid", i.uid}, {"name", i.name}});
  json bands = json::array();
  for (const auto& b : eqModel.bands) bands.push_back(bandJson(b));
  // Also decides tvAudioMuted: the microphone with monitoring off reports true, and every other
  // case follows isAirPlay. A monitored microphone without AirPlay therefore gives false.
  const bool mic = status.inputSource == "mic";
  json doc = {{"hostName", tvHostName.empty() ? net::computerNameForServices() : tvHostName},
              {"version", options.build.version},
              {"build", options.build.buildNumber(49)},
              {"pcmAudioAvailable", true},
              {"running", status.running},
              {"inputSource", status.inputSource},
              {"inputUID", status.inputDeviceUID},
              {"inputName", mic ? status.inputDeviceName : std::string("System Audio")},
              {"tvAudioMuted", (mic && !status.micMonitor) ? true : status.isAirPlay},
              {"availableInputs", std::move(inputs)},
              {"outputName", status.outputDeviceName},
              {"isAirPlay", status.isAirPlay},
              {"bypassed", eqModel.bypassed},
              {"mono", eqModel.mono},
              {"volume", eqModel.volume},
              {"tiltDb", eqModel.tiltDb},
              {"bands", std::move(bands)},
              {"masterFilters", masterFiltersJson(eqModel.masterFilters)}};

  // Keys the music status lacks are left out of the document rather than sent as null.
  if (auto state = fields::string(latestMusicStatus, "playerState")) doc["playerState"] = *state;
  if (auto error = fields::string(latestMusicStatus, "permissionError")) {
    doc["musicPermissionError"] = *error;
  }
  if (const json* track = fields::object(latestMusicStatus, "track")) {
    json out = json::object();
    for (const char* key : {"id", "name", "artist", "album", "artworkUrl"}) {
      if (auto v = fields::string(*track, key)) out[key] = *v;
    }
    for (const char* key : {"position", "duration"}) {
      auto it = track->find(key);
      // The JSON number is copied as it is, so an integer stays an integer.
      if (it != track->end() && it->is_number()) out[key] = *it;
    }
    if (auto lyrics = fields::string(*track, "embeddedLyrics"); lyrics && !lyrics->empty()) {
      out["embeddedLyrics"] = *lyrics;
    }
    const std::string id = fields::string(*track, "id").value_or("");
    if (auto art = fields::string(*track, "artworkBase64")) {
      // The artwork goes to the TVs once per track, and again whenever a TV joins. Without an
      // id there is no telling whether it was sent, so only a join sends it.
      if (forceArtwork || (!id.empty() && id != lastSentArtTrackId)) {
        out["artworkBase64"] = *art;
        // Building the document has this side effect: the artwork now counts as sent. A document
        // built and then thrown away would cost the TVs that track's artwork until a forced
        // publish or a change of track.
        if (!id.empty()) lastSentArtTrackId = id;
      }
    }
    auto source = fields::string(latestMusicStatus, "source");
    out["source"] = source ? *source : currentMusicSource;
    doc["track"] = std::move(out);
  }
  addVideoToTvState(doc);
  return doc;
}

void VornekAppDelegate::publishTVState(bool forceArtwork) {
  // Checked before the document is built, so artwork is not marked as sent when there is no server
  // to send it.
  if (!options.tvCompanion) return;
  options.tvCompanion->pushState(tvStateDocument(forceArtwork));
}

// ---------------------------------------------------------------------------------------------
// Commands

const VornekAppDelegate::TvHandler* VornekAppDelegate::findTvHandler(std::string_view type) {
  // Built once, on the first call. The string_view keys point at string literals, which live as
  // long as the program. A key added from a temporary string would dangle.
  static const std::unordered_map<std::string_view, TvHandler> kTable = {
      {"setBypassed", &VornekAppDelegate::tvSetBypassed},
      {"setBand", &VornekAppDelegate::tvSetBand},
      {"setBandType", &VornekAppDelegate::tvSetBandType},
      {"updateMasterFilters", &VornekAppDelegate::tvUpdateMasterFilters},
      {"resetFilters", &VornekAppDelegate::tvResetFilters},
      {"setTilt", &VornekAppDelegate::tvSetTilt},
      {"applyPreset", &VornekAppDelegate::tvApplyPreset},
      {"setVolume", &VornekAppDelegate::tvSetVolume},
      {"setOutputMode", &VornekAppDelegate::tvSetOutputMode},
      {"selectInputSource", &VornekAppDelegate::tvSelectInputSource},
      {"setVuBallistics", &VornekAppDelegate::tvSetVuBallistics},
      {"musicAction", &VornekAppDelegate::tvMusicAction},
  };
  auto it = kTable.find(type);
  // The pointer stays valid because the static table is not changed after it is built.
  return it == kTable.end() ? nullptr : &it->second;
}

void VornekAppDelegate::handleRemoteCommand(const std::string& type, const json& payload) {
  // The handlers rely on this check and read their fields without testing for an object again.
  if (!payload.is_object()) return;
  if (const TvHandler* handler = findTvHandler(type)) {
    (this->**handler)(payload);
    return;
  }
  // Types missing from the table are tried as video commands. One unknown there as well changes
  // nothing.
  handleVideoRemoteCommand(type, payload);
}

void VornekAppDelegate::tvSelectInputSource(const json& p) {
  auto source = fields::string(p, "source");
  if (!source) return;
  // The engine's status callback publishes the new state.
  tapEngine()->selectInputSource(*source, fields::string(p, "uid"));
  // The "tv:" prefix tells a TV's command from the page's own message in the summary.
  lastMsgSummary = "tv:selectInputSource(" + *source + ")";
}

void VornekAppDelegate::tvSetVuBallistics(const json& p) {
  auto mode = fields::string(p, "mode");
  if (!mode) return;
  dsp->setVuBallistics(*mode);
  lastMsgSummary = "tv:setVuBallistics(" + *mode + ")";
}

void VornekAppDelegate::tvMusicAction(const json& p) {
  auto action = fields::string(p, "action");
  if (!action) return;
  // A TV that names no source acts on the one currently in use.
  const std::string source = fields::string(p, "source").value_or(currentMusicSource);
  // Seeks and volume changes carry their amount; a TV that sends none gets 0 as before.
  const double value = finiteNumber(p, "value").value_or(0);
  if (!options.musicController) return;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  options.musicController->sendCommand(*action, source, value, [weak](const json& status) {
    auto self = weak.lock();
    if (!self) return;
    // Stored before publishing, because the document is built from the delegate's stored music
    // status and not from this argument. Passing false keeps artwork already sent for the track
    // from going out again.
    self->storeMusicStatus(status);
    self->publishTVState(false);
  });
}

}  // namespace vornek
