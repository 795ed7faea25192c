// The delegate's TV companion side: wiring the server, the pairing approval, the routing of TV
// commands, the TV state document and the local mute while a TV plays the audio.

#include <algorithm>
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
using BandConfig = EQDspProcessor::BandConfig;
using MasterFiltersConfig = EQDspProcessor::MasterFiltersConfig;

namespace {

std::string boolText(bool v) { return v ? "true" : "false"; }

// A finite number member; NaN cannot come from JSON, but huge or computed values must not
// reach the processor or an integer conversion.
std::optional<double> finiteNumber(const json& p, std::string_view key) {
  auto v = fields::number(p, key);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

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
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  tv->setOnRemoteCommand([weak](const TVCompanionServer::RemoteCommand& command) {
    if (auto self = weak.lock()) self->handleRemoteCommand(command.type, command.payload);
  });
  tv->setOnPcmClientCountChange([weak](int) {
    if (auto self = weak.lock()) self->updateLocalMute();
  });
  tv->setOnClientCountChange([weak](int count) {
    if (auto self = weak.lock()) self->tvClientCountChanged(count);
  });
  tv->setOnPairRequest([weak](const std::string& name, const std::string& code,
                              TVCompanionServer::PairDecision decide) {
    auto self = weak.lock();
    if (!self) return decide(false);
    self->approvePairing(name, code, std::move(decide));
  });
  tv->attachDsp(dsp);
  tv->start();
}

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
  alert.accessory = Alert::CodeAccessory{code, "Pairing code " + spacedCharacters(code)};
  shell.presentAlert(alert, [reply = std::move(reply)](int button) { reply(button == 0); });
}

// ---------------------------------------------------------------------------------------------
// Counts and mute

void VornekAppDelegate::tvClientCountChanged(int64_t count) {
  const int64_t previous = lastTVClientCount;
  lastTVClientCount = count;
  if (webReady) pushCompanionStatus(count);
  if (count <= 0) return;
  resumeTelemetryTimer();
  tvHostName = net::computerNameForServices();
  if (count > previous && tapEngine()->status().inputSource == "mic") {
    // A TV that joins expects the computer's sound, not its microphone.
    tapEngine()->selectInputSource("system", std::nullopt);
    lastMsgSummary = "tv:connected->system";
  }
  lastSentArtTrackId.clear();
  publishTVState(true);
  if (!options.musicController) return;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  options.musicController->fetchStatus(currentMusicSource, [weak](const json& s) {
    if (auto self = weak.lock()) self->handleBackgroundMusicResult(s);
  });
}

void VornekAppDelegate::updateLocalMute() {
  const int pcmClients = options.tvCompanion ? options.tvCompanion->pcmClientCount() : 0;
  const CoreAudioTapEngine::Status status = tapEngine()->status();
  tapEngine()->setLocalOutputMuted(pcmClients >= 1 && !status.isAirPlay &&
                                   status.inputSource == "system");
}

// ---------------------------------------------------------------------------------------------
// State document

json VornekAppDelegate::tvStateDocument(bool forceArtwork) {
  const CoreAudioTapEngine::Status status = tapEngine()->status();
  json inputs = json::array();
  for (const auto& i : status.availableInputs) inputs.push_back({{"uid", i.uid}, {"name", i.name}});
  json bands = json::array();
  for (const auto& b : currentBands) bands.push_back(bandJson(b));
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
              {"bypassed", currentBypassed},
              {"mono", currentMono},
              {"volume", currentVolume},
              {"tiltDb", currentTiltDb},
              {"bands", std::move(bands)},
              {"masterFilters", masterFiltersJson(currentMasterFilters)}};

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
  if (!options.tvCompanion) return;
  options.tvCompanion->pushState(tvStateDocument(forceArtwork));
}

// ---------------------------------------------------------------------------------------------
// Commands

const VornekAppDelegate::TvHandler* VornekAppDelegate::findTvHandler(std::string_view type) {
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
  return it == kTable.end() ? nullptr : &it->second;
}

void VornekAppDelegate::handleRemoteCommand(const std::string& type, const json& payload) {
  if (!payload.is_object()) return;
  if (const TvHandler* handler = findTvHandler(type)) {
    (this->**handler)(payload);
    return;
  }
  handleVideoRemoteCommand(type, payload);
}

void VornekAppDelegate::syncAndPublish(std::optional<std::optional<std::string>> presetId) {
  sendRemoteEqSync(presetId);
  publishTVState(false);
}

std::optional<size_t> VornekAppDelegate::bandIndex(const json& p) const {
  auto index = finiteNumber(p, "index");
  if (!index) return std::nullopt;
  // Compared as a double first: only a value known to be in range is converted.
  const double whole = std::trunc(*index);
  if (whole < 0 || whole >= static_cast<double>(currentBands.size())) return std::nullopt;
  return static_cast<size_t>(whole);
}

void VornekAppDelegate::tvSetBypassed(const json& p) {
  auto value = fields::boolean(p, "bypassed");
  if (!value) return;
  currentBypassed = *value;
  dsp->setBypassed(*value);
  lastMsgSummary = "tv:setBypassed(" + boolText(*value) + ")";
  syncAndPublish(std::nullopt);
}

void VornekAppDelegate::tvSetBand(const json& p) {
  auto index = bandIndex(p);
  auto gain = finiteNumber(p, "gain");
  if (!index || !gain) return;
  currentBands[*index].gain = std::clamp(*gain, -12.0, 12.0);
  dsp->setBands(currentBands);
  lastMsgSummary = "tv:setBand(" + std::to_string(*index) + "," + summaryNumber(*gain) + ")";
  syncAndPublish(std::optional<std::string>());
}

void VornekAppDelegate::tvSetBandType(const json& p) {
  auto index = bandIndex(p);
  auto name = fields::string(p, "filterType");
  if (!index || !name) return;
  auto type = EQDspProcessor::filterTypeFromRaw(*name);
  if (!type) return;
  currentBands[*index].type = *type;
  dsp->setBands(currentBands);
  lastMsgSummary = "tv:setBandType(" + std::to_string(*index) + "," + *name + ")";
  syncAndPublish(std::nullopt);
}

void VornekAppDelegate::tvUpdateMasterFilters(const json& p) {
  const json* filters = fields::object(p, "filters");
  if (!filters) return;
  MasterFiltersConfig next = currentMasterFilters;
  next.hpfEnabled = fields::boolean(*filters, "hpfEnabled").value_or(next.hpfEnabled);
  if (auto f = finiteNumber(*filters, "hpfFreq")) next.hpfFreq = std::clamp(*f, 20.0, 240.0);
  next.lpfEnabled = fields::boolean(*filters, "lpfEnabled").value_or(next.lpfEnabled);
  if (auto f = finiteNumber(*filters, "lpfFreq")) next.lpfFreq = std::clamp(*f, 3000.0, 20000.0);
  // Absent or anything but 24 is the gentle slope, not the current one.
  auto slope = fields::number(*filters, "slopeDb");
  next.slopeDb = (slope && *slope == 24.0) ? 24 : 12;
  currentMasterFilters = next;
  dsp->setMasterFilters(next);
  lastMsgSummary = "tv:updateMasterFilters";
  syncAndPublish(std::nullopt);
}

void VornekAppDelegate::tvResetFilters(const json&) {
  currentMasterFilters = MasterFiltersConfig{};
  for (auto& band : currentBands) band.type = EQDspProcessor::FilterType::peaking;
  dsp->setBands(currentBands);
  dsp->setMasterFilters(currentMasterFilters);
  lastMsgSummary = "tv:resetFilters";
  syncAndPublish(std::nullopt);
}

void VornekAppDelegate::tvSetTilt(const json& p) {
  auto value = finiteNumber(p, "tiltDb");
  if (!value) return;
  currentTiltDb = std::clamp(*value, -6.0, 6.0);
  dsp->setTiltDb(currentTiltDb);
  lastMsgSummary = "tv:setTilt(" + summaryNumber(currentTiltDb) + ")";
  syncAndPublish(std::optional<std::string>());
}

void VornekAppDelegate::tvApplyPreset(const json& p) {
  auto it = p.find("gains");
  if (it == p.end() || !it->is_array() || it->size() != currentBands.size()) return;
  std::vector<double> gains;
  for (const auto& g : *it) {
    if (!g.is_number() || !std::isfinite(g.get<double>())) return;
    gains.push_back(std::clamp(g.get<double>(), -12.0, 12.0));
  }
  auto tilt = fields::number(p, "tiltDb");
  if (tilt && !std::isfinite(*tilt)) return;
  for (size_t i = 0; i < gains.size(); ++i) currentBands[i].gain = gains[i];
  if (tilt) {
    currentTiltDb = std::clamp(*tilt, -6.0, 6.0);
    dsp->setTiltDb(currentTiltDb);
  }
  dsp->setBands(currentBands);
  auto presetId = fields::string(p, "presetId");
  lastMsgSummary = "tv:applyPreset(" + presetId.value_or("custom") + ")";
  syncAndPublish(presetId);
}

void VornekAppDelegate::tvSetVolume(const json& p) {
  auto value = finiteNumber(p, "volume");
  if (!value) return;
  currentVolume = std::clamp(*value, 0.0, 1.0);
  dsp->setVolume(currentVolume);
  lastMsgSummary = "tv:setVolume(" + summaryNumber(currentVolume) + ")";
  publishTVState(false);
}

void VornekAppDelegate::tvSetOutputMode(const json& p) {
  auto mono = fields::boolean(p, "mono");
  if (!mono) return;
  currentMono = *mono;
  dsp->setMono(*mono);
  lastMsgSummary = std::string("tv:setOutputMode(") + (*mono ? "mono" : "stereo") + ")";
  publishTVState(false);
}

void VornekAppDelegate::tvSelectInputSource(const json& p) {
  auto source = fields::string(p, "source");
  if (!source) return;
  // The engine's status callback publishes the new state.
  tapEngine()->selectInputSource(*source, fields::string(p, "uid"));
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
  const std::string source = fields::string(p, "source").value_or(currentMusicSource);
  // Seeks and volume changes carry their amount; a TV that sends none gets 0 as before.
  const double value = finiteNumber(p, "value").value_or(0);
  if (!options.musicController) return;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  options.musicController->sendCommand(*action, source, value, [weak](const json& status) {
    auto self = weak.lock();
    if (!self) return;
    self->storeMusicStatus(status);
    self->publishTVState(false);
  });
}

}  // namespace vornek
