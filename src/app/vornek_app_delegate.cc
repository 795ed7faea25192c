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

namespace vornek {

using nlohmann::json;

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

}  // namespace vornek
