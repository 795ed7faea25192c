#include "app/vornek_app_delegate.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <unordered_map>

#include "app/bridge_fields.h"
#include "app/diagnostics.h"
#include "app/page_pushes.h"
#include "app/url_policy.h"
#include "music/native_music_controller.h"
#include "video/video_text.h"

namespace vornek {

using nlohmann::json;
using BandConfig = EQDspProcessor::BandConfig;
using MasterFiltersConfig = EQDspProcessor::MasterFiltersConfig;

namespace {

constexpr std::chrono::nanoseconds kTickInterval{16'666'667};  // 1/60 s

std::string boolText(bool v) { return v ? "true" : "false"; }

std::string optionalBoolText(const std::optional<bool>& v) { return v ? boolText(*v) : "-"; }

// The integer part of a delay for the dual-output summary.
std::string integerPartText(double v) {
  if (!std::isfinite(v)) return summaryNumber(v);
  double whole = std::trunc(v);
  if (whole >= -9.2e18 && whole <= 9.2e18) return std::to_string(static_cast<int64_t>(whole));
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", whole);  // exact for any integral double
  return buf;
}

}  // namespace

std::optional<BandConfig> parseBandDictionary(const json& band) {
  auto frequency = fields::number(band, "frequency");
  auto gain = fields::number(band, "gain");
  auto q = fields::number(band, "q");
  if (!frequency || !gain || !q) return std::nullopt;
  if (!std::isfinite(*frequency) || !std::isfinite(*gain) || !std::isfinite(*q)) {
    return std::nullopt;
  }
  BandConfig out;
  out.frequency = std::clamp(*frequency, 10.0, 22000.0);
  out.gain = std::clamp(*gain, -12.0, 12.0);
  out.q = std::clamp(*q, 0.1, 18.0);
  out.type = EQDspProcessor::FilterType::peaking;
  if (auto type = fields::string(band, "type")) {
    if (auto parsed = EQDspProcessor::filterTypeFromRaw(*type)) out.type = *parsed;
  }
  return out;
}

MasterFiltersConfig parseMasterFilters(const json& filters) {
  MasterFiltersConfig out;
  out.hpfEnabled = fields::boolean(filters, "hpfEnabled").value_or(false);
  out.hpfFreq = fields::number(filters, "hpfFreq").value_or(40.0);
  out.lpfEnabled = fields::boolean(filters, "lpfEnabled").value_or(false);
  out.lpfFreq = fields::number(filters, "lpfFreq").value_or(14000.0);
  auto slope = fields::number(filters, "slopeDb");
  out.slopeDb = (slope && *slope == 24.0) ? 24 : 12;
  return out;
}

std::shared_ptr<VornekAppDelegate> VornekAppDelegate::create(MainLoop& mainLoop, AppShell& shell,
                                                             UserDefaults& defaults,
                                                             EngineFactory engineFactory,
                                                             Options options) {
  return std::shared_ptr<VornekAppDelegate>(new VornekAppDelegate(
      mainLoop, shell, defaults, std::move(engineFactory), std::move(options)));
}

VornekAppDelegate::VornekAppDelegate(MainLoop& loop, AppShell& appShell, UserDefaults& store,
                                     EngineFactory factory, Options opts)
    : dsp(std::make_shared<EQDspProcessor>()),
      currentBands(EQDspProcessor::defaultBands().begin(), EQDspProcessor::defaultBands().end()),
      mainLoop(loop),
      shell(appShell),
      defaults(store),
      engineFactory(std::move(factory)),
      options(std::move(opts)),
      presets(options.presetFolder) {}

VornekAppDelegate::~VornekAppDelegate() = default;

const std::shared_ptr<CoreAudioTapEngine>& VornekAppDelegate::tapEngine() {
  if (!engine) engine = engineFactory(dsp);
  return engine;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void VornekAppDelegate::applicationDidFinishLaunching() {
  // Before anything can hear or show the EQ: the processor starts with what the user left.
  restoreEqSettings();
  shell.buildMenuBar();
  shell.createMainWindow();

  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  tapEngine()->setOnStatusChange([weak](const CoreAudioTapEngine::Status& status) {
    auto self = weak.lock();
    if (!self) return;
    self->updateLocalMute();
    self->followOutputDevice(status);
    self->pushTapStatus(status);
    self->publishTVState(false);
  });

  wireMusicController();
  wireTvCompanion();
  wireAndStartVideoServer();
  tapEngine()->start();
  startTelemetryTimer();
  publishTVState(false);

  shell.watchForWake([weak, loop = &mainLoop] {
    loop->post([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->tapEngine()->restart();
      self->restartTvListeners();
    });
  });
}

void VornekAppDelegate::applicationWillTerminate() {
  saveEqSettingsNow();
  timerToken.reset();
  telemetryTimerRunning = false;
  stopVideoServer();
  stopTvCompanion();
  // Waits: the program destroys the audio system right after this returns, so the engine must
  // have closed everything and be done with it by then.
  tapEngine()->shutdown();
}

void VornekAppDelegate::windowFullscreenChanged(bool isFullscreen) {
  pushFullscreenState(isFullscreen);
}

void VornekAppDelegate::windowVisibilityChanged(bool isVisible) {
  telemetryGate.setPageVisible(isVisible);
  if (isVisible) resumeTelemetryTimer();
}

void VornekAppDelegate::startTelemetryTimer() {
  timerToken = std::make_shared<int>(0);
  telemetryTimerRunning = true;
  telemetryIdle = false;
  timerOrigin = mainLoop.now();
  ticksScheduled = 0;
  scheduleNextTick();
}

bool VornekAppDelegate::tickHasConsumer() const {
  return telemetryGate.wanted() || lastTVClientCount > 0 || defaults.flag(diagnostics::kSwitchKey);
}

void VornekAppDelegate::resumeTelemetryTimer() {
  if (telemetryTimerRunning && telemetryIdle) startTelemetryTimer();
}

void VornekAppDelegate::scheduleIdleCheck() {
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  std::weak_ptr<int> token = timerToken;
  constexpr auto kIdleCheck =
      std::chrono::duration_cast<std::chrono::milliseconds>(kTickInterval * kSettingsCheckTicks);
  mainLoop.postAfter(kIdleCheck, [weak, token] {
    auto self = weak.lock();
    if (!self || token.expired()) return;
    self->saveEqSettingsIfSettled();
    if (self->tickHasConsumer()) {
      self->startTelemetryTimer();
    } else {
      self->scheduleIdleCheck();
    }
  });
}

void VornekAppDelegate::scheduleNextTick() {
  using namespace std::chrono;
  auto now = mainLoop.now();
  auto due = timerOrigin + kTickInterval * (ticksScheduled + 1);
  if (due + kTickInterval < now) {
    // The main thread was held up (a modal dialog, a slow page): skip the missed ticks rather
    // than firing them back to back.
    timerOrigin = now;
    ticksScheduled = 0;
    due = now + kTickInterval;
  }
  ++ticksScheduled;
  auto delay = duration_cast<milliseconds>(due - now + microseconds(999));
  if (delay.count() < 0) delay = milliseconds(0);
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  std::weak_ptr<int> token = timerToken;
  mainLoop.postAfter(delay, [weak, token] {
    auto self = weak.lock();
    if (!self || token.expired()) return;
    // With the window hidden or closed, no TV and no diagnostics, the snapshot (a copy of the
    // analysis ring and an FFT, 60 times a second) goes nowhere: with sound playing it cost as
    // much again as the audio path itself.
    if (!self->tickHasConsumer()) {
      self->telemetryIdle = true;
      self->scheduleIdleCheck();
      return;
    }
    self->scheduleNextTick();
    self->telemetryTick();
  });
}

void VornekAppDelegate::telemetryTick() {
  // Sixty times a second: the running flag alone, not a copy of the status and its device lists.
  EQDspProcessor::TelemetrySnapshot snapshot = dsp->telemetrySnapshot(tapEngine()->running());
  if (webReady && telemetryGate.shouldPush(snapshot)) {
    callPageFunction("__vornekNativeTelemetry", telemetryJson(snapshot));
  }
  sendTelemetryToTvs(snapshot);
  ++diagTickCount;
  if (diagTickCount % 75 == 0) refreshMusicForTvs();
  if (diagTickCount % 60 == 0) writeDiagnosticsLine(tapEngine()->status());
  if (diagTickCount % kSettingsCheckTicks == 0) saveEqSettingsIfSettled();
}

void VornekAppDelegate::writeDiagnosticsLine(const CoreAudioTapEngine::Status& status) {
  if (!defaults.flag(diagnostics::kSwitchKey)) return;
  // Built whole rather than member by member: assigning the optional error into a
  // default-constructed one trips GCC 12's -Wmaybe-uninitialized under -fsanitize=thread.
  const diagnostics::LineInput in{std::time(nullptr),       status.running,   status.engineMode,
                                  status.outputDeviceName,  status.isAirPlay, lastMsgSummary,
                                  dsp->diagnosticSummary(), status.error,     status.underruns};
  if (auto dir = diagnostics::folder()) {
    diagnostics::writeAtomically(*dir / diagnostics::kFileName, diagnostics::line(in));
  }
}

// ---------------------------------------------------------------------------------------------
// Web host events

void VornekAppDelegate::pageLoadStarted() {
  // A new document has none of the old one's handlers: nothing reaches it until it says so.
  webReady = false;
  pageLoaded = false;
}

void VornekAppDelegate::pageLoadFinished() {
  // The load event alone does not mean the page can take a push: WebKitGTK reported it at
  // about 870 ms while the page's modules installed their handlers at about 1100 ms, and the
  // state sent in between was lost. The state goes out when the page posts "pageReady".
  pageLoaded = true;
}

void VornekAppDelegate::onPageReady(const json&) {
  webReady = true;
  telemetryGate.pageReloaded();
  resumeTelemetryTimer();
  // The whole state, so nothing dropped before the handshake is missed; the page keeps its
  // controls disabled until the EQ state and the presets have arrived.
  pushEqState();
  pushPresets();
  pushTapStatus(tapEngine()->status());
  pushVideoStatusForSync();
  pushFullscreenState(shell.isFullscreen());
  pushCompanionStatus(lastTVClientCount);
  if (!latestMusicStatus.empty()) callPageFunction("__vornekNativeMusicReply", latestMusicStatus);
  std::vector<std::pair<std::string, json>> held;
  held.swap(heldPushes);
  for (const auto& [name, payload] : held) callPageFunction(name, payload);
}

// The page on a tab without meters: the snapshots it would get are drawn nowhere (60 script
// evaluations a second in the web process for nothing).
void VornekAppDelegate::onSetMetersShown(const json& m) {
  const auto shown = m.find("shown");
  if (shown == m.end() || !shown->is_boolean()) return;
  telemetryGate.setMetersShown(shown->get<bool>());
  if (shown->get<bool>()) resumeTelemetryTimer();
}

void VornekAppDelegate::onPushLost(const json& m) {
  // The page had no handler for a push: a page fault, kept where the diagnostics line and the
  // end-to-end tests see it.
  std::string name = truncateCharacters(fields::string(m, "name").value_or("?"), 60);
  ++lostPushes;
  lastMsgSummary = "pushLost:" + name;
  std::fprintf(stderr, "vornek-eq: the page had no handler for %s\n", name.c_str());
}

void VornekAppDelegate::navigationFailed(const std::string& description) {
  lastMsgSummary = "navFail:" + description;
}

void VornekAppDelegate::provisionalNavigationFailed(const std::string& description) {
  lastMsgSummary = "provFail:" + description;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  mainLoop.postAfter(std::chrono::milliseconds(600), [weak] {
    auto self = weak.lock();
    if (self && !self->pageLoaded) self->shell.loadStartUrl();
  });
}

void VornekAppDelegate::webContentTerminated() {
  webReady = false;
  pageLoaded = false;
  lastMsgSummary = "webContentTerminated->reload";
  shell.loadStartUrl();
}

// ---------------------------------------------------------------------------------------------
// Pushes

void VornekAppDelegate::callPageFunction(std::string_view name, const json& payload) {
  if (!webReady) {
    // State pushes are superseded by the full state sent at "pageReady"; answers and notices
    // are one-off, so they wait for it (a few at most: the page asks for little before then).
    static constexpr std::string_view kHeld[] = {
        "__vornekNativeNotice", "__vornekNativeSettingsResult", "__vornekNativeMusicReply"};
    if (std::find(std::begin(kHeld), std::end(kHeld), name) != std::end(kHeld) &&
        heldPushes.size() < kMaxHeldPushes) {
      heldPushes.emplace_back(std::string(name), payload);
    }
    return;
  }
  if (auto script = pageFunctionScript(name, payload)) shell.evaluateScript(*script);
}

json VornekAppDelegate::tapStatusJson(const CoreAudioTapEngine::Status& s) {
  json outputs = json::array();
  for (const auto& o : s.availableOutputs) {
    outputs.push_back({{"uid", o.uid},
                       {"name", o.name},
                       {"isAirPlay", o.isAirPlay},
                       {"isDefault", o.isDefault},
                       {"sampleRate", o.sampleRate}});
  }
  json inputs = json::array();
  for (const auto& i : s.availableInputs) {
    inputs.push_back({{"uid", i.uid},
                      {"name", i.name},
                      {"isDefault", i.isDefault},
                      {"sampleRate", i.sampleRate}});
  }
  json out = {{"running", s.running},
              {"inputSource", s.inputSource},
              {"inputDeviceName", s.inputDeviceName},
              {"inputDeviceUID", s.inputDeviceUID},
              {"micMonitor", s.micMonitor},
              {"micGain", s.micGain},
              {"outputDeviceName", s.outputDeviceName},
              {"outputDeviceUID", s.outputDeviceUID},
              {"isAirPlay", s.isAirPlay},
              {"engineMode", s.engineMode},
              {"sampleRate", s.sampleRate},
              {"dualOutputEnabled", s.dualOutputEnabled},
              {"dualOutputActive", s.dualOutputActive},
              {"dualOutputName", s.dualOutputName},
              {"dualSyncMs", s.dualSyncMs},
              {"dualLocalVolume", s.dualLocalVolume},
              {"autoLatencyMs", s.autoLatencyMs},
              {"availableOutputs", std::move(outputs)},
              {"availableInputs", std::move(inputs)}};
  if (s.error) out["error"] = *s.error;
  return out;
}

void VornekAppDelegate::pushTapStatus(const CoreAudioTapEngine::Status& status) {
  callPageFunction("__vornekNativeTapStatus", tapStatusJson(status));
}

void VornekAppDelegate::pushCompanionStatus(int64_t count) {
  callPageFunction("__vornekNativeCompanionStatus", companionJson(count));
}

void VornekAppDelegate::pushFullscreenState(bool isFullscreen) {
  if (!webReady) return;
  shell.evaluateScript(fullscreenScript(isFullscreen));
}

json VornekAppDelegate::eqSyncJson(std::optional<std::optional<std::string>> presetId) const {
  json gains = json::array();
  json types = json::array();
  for (const auto& b : currentBands) {
    gains.push_back(b.gain);
    types.push_back(std::string(EQDspProcessor::rawValue(b.type)));
  }
  json out = {{"gains", std::move(gains)},
              {"bandTypes", std::move(types)},
              {"masterFilters", masterFiltersJson(currentMasterFilters)},
              {"tiltDb", currentTiltDb},
              {"bypassed", currentBypassed}};
  if (presetId) out["presetId"] = *presetId ? json(**presetId) : json(nullptr);
  return out;
}

void VornekAppDelegate::sendRemoteEqSync(std::optional<std::optional<std::string>> presetId) {
  callPageFunction("__vornekNativeRemoteEqSync", eqSyncJson(presetId));
}

// ---------------------------------------------------------------------------------------------
// Menu actions

void VornekAppDelegate::runMenuCommand(MenuCommand command) {
  switch (command) {
    case MenuCommand::closeWindow:
      mainWindowCloseRequested();
      return;
    case MenuCommand::quit:
      shell.terminate();
      return;
    case MenuCommand::toggleFullscreen:
      shell.toggleFullscreen();
      return;
    case MenuCommand::soundOutputSettings:
      openAirPlayMenuAction();
      return;
    case MenuCommand::soundInputSettings:
      openPrivacySettingsAction();
      return;
    case MenuCommand::restartTap:
      restartTapMenuAction();
      return;
    case MenuCommand::forgetPairedTvs:
      forgetPairedTVsAction();
      return;
    case MenuCommand::checkForUpdates:
      checkForUpdatesAction();
      return;
    case MenuCommand::about:
      shell.showAbout();
      return;
  }
}

void VornekAppDelegate::checkForUpdatesAction() { startUpdateCheck(); }
void VornekAppDelegate::openAirPlayMenuAction() { openSoundSettings(SoundSettingsPage::output); }
void VornekAppDelegate::restartTapMenuAction() { tapEngine()->restart(); }
void VornekAppDelegate::openPrivacySettingsAction() { openPrivacySettings(); }

void VornekAppDelegate::openPrivacySettings() {
  // Linux desktops have no microphone or audio-capture privacy panes: capture is gated by the
  // sound server, not per application. What stops a capture or silences a microphone here (no
  // server, a muted or missing source, streams pinned elsewhere) is mended in the sound
  // settings: the inputs for the microphone, the applications' streams for system audio.
  openSoundSettings(tapEngine()->status().inputSource == "mic" ? SoundSettingsPage::input
                                                               : SoundSettingsPage::streams);
}

void VornekAppDelegate::openSoundSettings(SoundSettingsPage page) {
  if (shell.openSoundSettings(page)) return;
  if (webReady) {
    callPageFunction("__vornekNativeNotice", {{"kind", "soundSettingsMissing"},
                                              {"title", kSoundSettingsMissingTitle},
                                              {"message", kSoundSettingsMissingText}});
    return;
  }
  shell.presentAlert(Alert{Alert::Style::warning,
                           std::string(kSoundSettingsMissingTitle),
                           std::string(kSoundSettingsMissingText),
                           {"OK"}},
                     nullptr);
}

// ---------------------------------------------------------------------------------------------
// Update check

void VornekAppDelegate::startUpdateCheck() {
  if (!updateChecker) {
    updateChecker = std::make_unique<UpdateChecker>(mainLoop, options.updateServerBase,
                                                    options.downloadHost, options.build);
  }
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  updateChecker->startUpdateCheck([weak](UpdateOutcome outcome) {
    if (auto self = weak.lock()) self->presentUpdateOutcome(outcome);
  });
}

void VornekAppDelegate::presentUpdateOutcome(const UpdateOutcome& outcome) {
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  shell.presentAlert(outcome.alert, [weak, url = outcome.downloadUrl](int button) {
    auto self = weak.lock();
    if (!self || button != 0 || !url) return;
    // The address comes from the network: only web addresses go to the desktop.
    if (mayOpenExternally(*url, /*allowMailto=*/false)) self->shell.openUrl(*url);
  });
}

// ---------------------------------------------------------------------------------------------
// Page messages

const VornekAppDelegate::Handler* VornekAppDelegate::findHandler(std::string_view type) {
  static const std::unordered_map<std::string_view, Handler> kTable = {
      {"updateBands", &VornekAppDelegate::onUpdateBands},
      {"setTilt", &VornekAppDelegate::onSetTilt},
      {"updateMasterFilters", &VornekAppDelegate::onUpdateMasterFilters},
      {"setBypassed", &VornekAppDelegate::onSetBypassed},
      {"setOutputMode", &VornekAppDelegate::onSetOutputMode},
      {"setVolume", &VornekAppDelegate::onSetVolume},
      {"setVuBallistics", &VornekAppDelegate::onSetVuBallistics},
      {"restartTap", &VornekAppDelegate::onRestartTap},
      {"getTapStatus", &VornekAppDelegate::onGetTapStatus},
      {"selectOutputDevice", &VornekAppDelegate::onSelectOutputDevice},
      {"selectInputSource", &VornekAppDelegate::onSelectInputSource},
      {"configureMic", &VornekAppDelegate::onConfigureMic},
      {"openAirPlayPicker", &VornekAppDelegate::onOpenAirPlayPicker},
      {"setDualOutput", &VornekAppDelegate::onSetDualOutput},
      {"openPrivacySettings", &VornekAppDelegate::onOpenPrivacySettings},
      {"toggleFullscreen", &VornekAppDelegate::onToggleFullscreen},
      {"jsError", &VornekAppDelegate::onJsError},
      {"pageReady", &VornekAppDelegate::onPageReady},
      {"pushLost", &VornekAppDelegate::onPushLost},
      {"setMetersShown", &VornekAppDelegate::onSetMetersShown},
      {"openScreenRecordingSettings", &VornekAppDelegate::onOpenScreenRecordingSettings},
      {"openExternalUrl", &VornekAppDelegate::onOpenExternalUrl},
      {"checkForUpdates", &VornekAppDelegate::onCheckForUpdates},
      {"musicStatus", &VornekAppDelegate::onMusicStatus},
      {"musicAction", &VornekAppDelegate::onMusicAction},
      // Presets, import and export, and the desktop settings.
      {"savePreset", &VornekAppDelegate::onSavePreset},
      {"renamePreset", &VornekAppDelegate::onRenamePreset},
      {"deletePreset", &VornekAppDelegate::onDeletePreset},
      {"applyPreset", &VornekAppDelegate::onApplyPreset},
      {"setDevicePreset", &VornekAppDelegate::onSetDevicePreset},
      {"importParametricEq", &VornekAppDelegate::onImportParametricEq},
      {"searchAutoEq", &VornekAppDelegate::onSearchAutoEq},
      {"importAutoEq", &VornekAppDelegate::onImportAutoEq},
      {"exportParametricEq", &VornekAppDelegate::onExportParametricEq},
      {"getPresets", &VornekAppDelegate::onGetPresets},
      {"setAppSettings", &VornekAppDelegate::onSetAppSettings},
      {"getVideoStatus", &VornekAppDelegate::onGetVideoStatus},
      {"refreshVideoWindows", &VornekAppDelegate::onRefreshVideoWindows},
      {"setVideoSource", &VornekAppDelegate::onSetVideoSource},
      {"cycleVideoWindow", &VornekAppDelegate::onCycleVideoWindow},
      {"stopVideoCapture", &VornekAppDelegate::onStopVideoCapture},
      {"chooseVideoWindow", &VornekAppDelegate::onChooseVideoWindow},
      {"pickVideoFile", &VornekAppDelegate::onPickVideoFile},
      {"clearVideoFile", &VornekAppDelegate::onClearVideoFile},
  };
  auto it = kTable.find(type);
  return it == kTable.end() ? nullptr : &it->second;
}

void VornekAppDelegate::handleScriptMessage(const json& body) {
  if (!body.is_object()) return;
  auto type = fields::string(body, "type");
  if (!type) return;
  const Handler* handler = findHandler(*type);
  if (!handler) return;
  (this->**handler)(body);
}

void VornekAppDelegate::onUpdateBands(const json& m) {
  auto it = m.find("bands");
  if (it == m.end() || !it->is_array()) return;
  for (const auto& element : *it) {
    if (!element.is_object()) return;
  }
  std::vector<BandConfig> accepted;
  for (const auto& element : *it) {
    if (auto band = parseBandDictionary(element)) accepted.push_back(*band);
  }
  if (accepted.empty()) return;
  currentBands = accepted;
  currentPresetId.reset();
  dsp->setBands(accepted);
  publishTVState(false);
  lastMsgSummary = "updateBands(" + std::to_string(accepted.size()) + ")";
}

void VornekAppDelegate::onSetTilt(const json& m) {
  auto value = fields::number(m, "tiltDb");
  if (!value) return;
  currentTiltDb = *value;
  currentPresetId.reset();
  dsp->setTiltDb(std::clamp(*value, -6.0, 6.0));
  publishTVState(false);
  lastMsgSummary = "setTilt(" + summaryNumber(*value) + ")";
}

void VornekAppDelegate::onUpdateMasterFilters(const json& m) {
  const json* filters = fields::object(m, "filters");
  if (!filters) return;
  currentMasterFilters = parseMasterFilters(*filters);
  currentPresetId.reset();
  dsp->setMasterFilters(currentMasterFilters);
  publishTVState(false);
  lastMsgSummary = "updateMasterFilters";
}

void VornekAppDelegate::onSetBypassed(const json& m) {
  auto value = fields::boolean(m, "bypassed");
  if (!value) return;
  currentBypassed = *value;
  dsp->setBypassed(*value);
  shell.showBypassState(*value);
  publishTVState(false);
  lastMsgSummary = "setBypassed(" + boolText(*value) + ")";
}

void VornekAppDelegate::onSetOutputMode(const json& m) {
  auto mode = fields::string(m, "mode");
  if (!mode) return;
  currentMono = *mode == "mono";
  dsp->setMono(currentMono);
  publishTVState(false);
  lastMsgSummary = "setOutputMode(" + *mode + ")";
}

void VornekAppDelegate::onSetVolume(const json& m) {
  auto value = fields::number(m, "volume");
  if (!value) return;
  currentVolume = *value;
  dsp->setVolume(std::clamp(*value, 0.0, 1.0));
  publishTVState(false);
  lastMsgSummary = "setVolume(" + summaryNumber(*value) + ")";
}

void VornekAppDelegate::onSetVuBallistics(const json& m) {
  auto mode = fields::string(m, "mode");
  if (!mode) return;
  dsp->setVuBallistics(*mode);
}

void VornekAppDelegate::onRestartTap(const json&) { tapEngine()->restart(); }

void VornekAppDelegate::onGetTapStatus(const json&) {
  if (webReady) pushTapStatus(tapEngine()->status());
}

void VornekAppDelegate::onSelectOutputDevice(const json& m) {
  auto uid = fields::string(m, "uid");
  if (!uid) return;
  tapEngine()->selectOutput(*uid);
}

void VornekAppDelegate::onSelectInputSource(const json& m) {
  auto source = fields::string(m, "source");
  if (!source) return;
  tapEngine()->selectInputSource(*source, fields::string(m, "uid"));
  lastMsgSummary = "selectInputSource(" + *source + ")";
}

void VornekAppDelegate::onConfigureMic(const json& m) {
  auto monitor = fields::boolean(m, "monitor");
  auto gain = fields::number(m, "gain");
  tapEngine()->setMicOptions(monitor, gain);
  std::string gainText = "-";
  if (gain) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", *gain);
    gainText = buf;
  }
  lastMsgSummary = "configureMic(mon=" + optionalBoolText(monitor) + ",gain=" + gainText + ")";
}

void VornekAppDelegate::onSetDualOutput(const json& m) {
  auto enabled = fields::boolean(m, "enabled");
  auto syncMs = fields::number(m, "syncMs");
  bool resetAutoSync = fields::boolean(m, "resetAutoSync").value_or(false);
  auto localVolume = fields::number(m, "localVolume");
  // The engine runs this on its own queue and holds itself weakly there.
  tapEngine()->configureDualOutput(enabled, resetAutoSync, syncMs, localVolume);
  std::string syncText = syncMs ? integerPartText(*syncMs) : (resetAutoSync ? "auto" : "-");
  lastMsgSummary = "setDualOutput(" + optionalBoolText(enabled) + ",sync=" + syncText + ")";
}

void VornekAppDelegate::onOpenAirPlayPicker(const json&) {
  openSoundSettings(SoundSettingsPage::output);
}

void VornekAppDelegate::onOpenPrivacySettings(const json&) { openPrivacySettings(); }

void VornekAppDelegate::onOpenScreenRecordingSettings(const json&) {
  // No screen-recording privacy pane exists on Linux desktops; window capture needs no grant.
}

void VornekAppDelegate::onToggleFullscreen(const json&) { shell.toggleFullscreen(); }

void VornekAppDelegate::onOpenExternalUrl(const json& m) {
  auto url = fields::string(m, "url");
  if (!url || !mayOpenExternally(*url, /*allowMailto=*/true)) return;
  shell.openUrl(*url);
}

void VornekAppDelegate::onJsError(const json& m) {
  auto message = fields::string(m, "message");
  if (!message) return;
  lastMsgSummary = "jsError:" + truncateCharacters(*message, 120);
}

void VornekAppDelegate::onCheckForUpdates(const json&) { startUpdateCheck(); }

// ---------------------------------------------------------------------------------------------
// Now playing

void VornekAppDelegate::wireMusicController() {
  const auto& music = options.musicController;
  if (!music) return;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  music->setOnArtworkReady([weak] {
    auto self = weak.lock();
    if (!self || !self->options.musicController) return;
    self->options.musicController->fetchStatus(self->currentMusicSource, [weak](const json& s) {
      if (auto me = weak.lock()) me->handleBackgroundMusicResult(s);
    });
  });
}

void VornekAppDelegate::refreshMusicForTvs() {
  // lastTVClientCount is the TV server's last reported count; the TV wiring keeps it current.
  if (lastTVClientCount <= 0 || !options.musicController) return;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  options.musicController->fetchStatus(currentMusicSource, [weak](const json& s) {
    if (auto self = weak.lock()) self->handleBackgroundMusicResult(s);
  });
}

void VornekAppDelegate::onMusicStatus(const json& m) {
  const int64_t reqId = fields::integer(m, "reqId").value_or(0);
  currentMusicSource = fields::string(m, "source").value_or("apple-music");
  if (!options.musicController) return;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  options.musicController->fetchStatus(currentMusicSource, [weak, reqId](const json& s) {
    if (auto self = weak.lock()) self->handlePageMusicResult(s, reqId);
  });
}

void VornekAppDelegate::onMusicAction(const json& m) {
  const int64_t reqId = fields::integer(m, "reqId").value_or(0);
  const std::string action = fields::string(m, "action").value_or("playpause");
  currentMusicSource = fields::string(m, "source").value_or("apple-music");
  const double value = fields::number(m, "value").value_or(0);
  if (!options.musicController) return;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  if (action == "choosePlayer") {
    // The player the card follows, by its bus name; "" lets the card follow what plays.
    defaults.setString("vornek.music.player", fields::string(m, "player").value_or(""));
    options.musicController->fetchStatus(currentMusicSource, [weak, reqId](const json& s) {
      if (auto self = weak.lock()) self->handlePageMusicResult(s, reqId);
    });
    return;
  }
  options.musicController->sendCommand(action, currentMusicSource, value,
                                       [weak, reqId](const json& s) {
                                         if (auto self = weak.lock()) {
                                           self->handlePageMusicResult(s, reqId);
                                         }
                                       });
}

void VornekAppDelegate::storeMusicStatus(const json& status) {
  latestMusicStatus = status.is_object() ? status : json::object();
  updateAutomaticVideoFile();
}

void VornekAppDelegate::handlePageMusicResult(const json& status, int64_t reqId) {
  storeMusicStatus(status);
  if (webReady) {
    json reply = latestMusicStatus;
    reply["_reqId"] = reqId;
    callPageFunction("__vornekNativeMusicReply", reply);
  }
  if (lastTVClientCount > 0) publishTVState(false);
}

void VornekAppDelegate::handleBackgroundMusicResult(const json& status) {
  storeMusicStatus(status);
  if (auto source = fields::string(latestMusicStatus, "source"); source && !source->empty()) {
    currentMusicSource = *source;
  }
  publishTVState(false);
}

// ---------------------------------------------------------------------------------------------
// Video

namespace {

// "windowId" read as an unsigned 32-bit window number: whole, finite and in range, else absent.
std::optional<uint32_t> windowIdField(const json& m) {
  auto v = fields::number(m, "windowId");
  if (!v || !std::isfinite(*v) || *v < 0 || *v > 4294967295.0 || std::trunc(*v) != *v) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*v);
}

}  // namespace

json VornekAppDelegate::videoStatusDictionary(const VideoStreamServer::Status& s) const {
  json windows = json::array();
  for (const auto& w : s.availableWindows) {
    windows.push_back({{"id", w.id},
                       {"title", w.title},
                       {"appName", w.appName},
                       {"width", w.width},
                       {"height", w.height}});
  }
  bool isDrm = false;
  if (const json* track = fields::object(latestMusicStatus, "track")) {
    auto it = track->find("videoIsDrm");
    isDrm = it != track->end() && it->is_boolean() && it->get<bool>();
  }
  json out = {{"host", s.host},
              {"port", s.port},
              {"mode", s.mode},
              {"fileVersion", s.fileVersion},
              {"isCapturing", s.isCapturing},
              {"isDrmTrack", isDrm},
              {"availableWindows", std::move(windows)},
              {"token", s.token}};
  if (s.fileName) out["fileName"] = *s.fileName;
  if (s.activeWindowId) out["activeWindowId"] = *s.activeWindowId;
  if (s.activeWindowTitle) out["activeWindowTitle"] = *s.activeWindowTitle;
  if (s.error) out["error"] = *s.error;
  // Only where the desktop lists the windows (Wayland's portal): the page then offers the
  // desktop's dialog; on X11 the document stays as it was.
  if (s.desktopChoosesWindow) out["desktopChoosesWindow"] = true;
  return out;
}

json VornekAppDelegate::videoStateForTv() const {
  const auto& server = options.videoServer;
  return server ? videoStatusDictionary(server->currentStatus()) : json(nullptr);
}

void VornekAppDelegate::pushVideoStatus(const VideoStreamServer::Status& status) {
  if (!webReady) return;
  callPageFunction("__vornekNativeVideoStatus", videoStatusDictionary(status));
}

void VornekAppDelegate::pushVideoStatusForSync() {
  if (options.videoServer) pushVideoStatus(options.videoServer->currentStatus());
}

void VornekAppDelegate::wireAndStartVideoServer() {
  const auto& server = options.videoServer;
  if (!server) return;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  server->setOnStatusChange([weak](const VideoStreamServer::Status& status) {
    auto self = weak.lock();
    if (!self) return;
    self->pushVideoStatus(status);
    self->publishTVState(false);
  });
  server->start();
}

void VornekAppDelegate::stopVideoServer() {
  if (options.videoServer) options.videoServer->stop();
}

void VornekAppDelegate::updateAutomaticVideoFile() {
  if (!options.videoServer) return;
  std::optional<std::string> path;
  if (const json* track = fields::object(latestMusicStatus, "track")) {
    if (auto p = fields::string(*track, "localVideoPath"); p && !p->empty()) path = *p;
  }
  options.videoServer->setAutoMusicFile(path);
}

// The server's operations return at once and run on its capture queue, holding it weakly;
// their results come back through its status callback.

void VornekAppDelegate::onGetVideoStatus(const json&) { pushVideoStatusForSync(); }

void VornekAppDelegate::onRefreshVideoWindows(const json&) {
  if (options.videoServer) options.videoServer->refreshWindows();
}

void VornekAppDelegate::onSetVideoSource(const json& m) {
  const std::string source = fields::string(m, "source").value_or("auto");
  if (options.videoServer) options.videoServer->setSource(source, windowIdField(m));
  lastMsgSummary = "setVideoSource(" + source + ")";
}

void VornekAppDelegate::onCycleVideoWindow(const json&) {
  if (options.videoServer) options.videoServer->cycleWindow();
  lastMsgSummary = "cycleVideoWindow";
}

// Where the desktop lists the windows (Wayland's portal), its own dialog asks the user.
void VornekAppDelegate::onChooseVideoWindow(const json&) {
  if (options.videoServer) options.videoServer->chooseWindow();
  lastMsgSummary = "chooseVideoWindow";
}

void VornekAppDelegate::onStopVideoCapture(const json&) {
  if (options.videoServer) options.videoServer->stopCapture();
  lastMsgSummary = "stopVideoCapture";
}

void VornekAppDelegate::onPickVideoFile(const json&) {
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  shell.pickVideoFile([weak](std::optional<std::string> path) {
    auto self = weak.lock();
    if (!self || !path || path->empty()) return;
    std::filesystem::path file(*path);
    if (self->options.videoServer) self->options.videoServer->setManualFile(file);
    self->lastMsgSummary = "pickVideoFile(" + video::repairUtf8(file.filename().string()) + ")";
  });
}

void VornekAppDelegate::onClearVideoFile(const json&) {
  if (options.videoServer) options.videoServer->setManualFile(std::nullopt);
  lastMsgSummary = "clearVideoFile";
}

bool VornekAppDelegate::handleVideoRemoteCommand(std::string_view type, const json& payload) {
  const auto& server = options.videoServer;
  if (type == "setVideoSource") {
    const std::string source = fields::string(payload, "source").value_or("auto");
    if (server) server->setSource(source, windowIdField(payload));
    lastMsgSummary = "tv:setVideoSource(" + source + ")";
  } else if (type == "cycleVideoWindow") {
    if (server) server->cycleWindow();
    lastMsgSummary = "tv:cycleVideoWindow";
  } else if (type == "refreshVideoWindows") {
    if (server) server->refreshWindows();
    lastMsgSummary = "tv:refreshVideoWindows";
  } else if (type == "stopVideoCapture") {
    if (server) server->stopCapture();
    lastMsgSummary = "tv:stopVideoCapture";
  } else {
    return false;
  }
  return true;
}

}  // namespace vornek
