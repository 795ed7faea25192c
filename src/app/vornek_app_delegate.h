#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_shell.h"
#include "app/autoeq_search.h"
#include "app/build_info.h"
#include "app/eq_settings.h"
#include "app/preset_store.h"
#include "app/telemetry_push_gate.h"
#include "app/update_checker.h"
#include "audio/core_audio_tap_engine.h"
#include "dsp/eq_dsp_processor.h"
#include "platform/main_loop.h"
#include "platform/user_defaults.h"
#include "video/video_stream_server.h"

namespace vornek {

class NativeMusicController;
class TVCompanionServer;

// The application delegate: owns every component for the life of the process, runs the launch
// sequence, the 60 Hz telemetry tick, the wake handler and the shutdown sequence, and is both
// ends of the page bridge (handleScriptMessage in, the page pushes out).
//
// It is plain C++: the desktop is reached only through AppShell (GtkShell in the program,
// HeadlessShell in tests), so the whole bridge is tested without a display.
//
// Threading: main thread only, every method and field. Components call back on the main loop
// through callbacks that hold the delegate weakly and do nothing once it is gone.
class VornekAppDelegate : public std::enable_shared_from_this<VornekAppDelegate> {
 public:
  using EngineFactory =
      std::function<std::shared_ptr<CoreAudioTapEngine>(std::shared_ptr<EQDspProcessor>)>;

  struct Options {
    BuildInfo build = BuildInfo::current();
    std::string updateServerBase;  // "https://" + update host
    std::string downloadHost;
    // The now-playing controller; without one the music messages go unanswered.
    std::shared_ptr<NativeMusicController> musicController;
    // Where the EQ is kept between runs, the user's presets and the autostart entry; without
    // them nothing is saved (tests, a home-less environment).
    std::optional<std::filesystem::path> eqSettingsPath;
    std::optional<std::filesystem::path> presetFolder;
    std::optional<std::filesystem::path> autostartPath;
    // Where the AutoEQ index and results are kept for offline use; without it nothing is.
    std::optional<std::filesystem::path> autoEqCacheFolder;
    std::string executablePath;  // what "Start at login" starts
    // The video sharing server; without one the video messages go unanswered.
    std::shared_ptr<VideoStreamServer> videoServer;
    // The TV companion server; without one there are no TVs.
    std::shared_ptr<TVCompanionServer> tvCompanion;
  };

  // Construction starts nothing: no audio, no timer, no window.
  static std::shared_ptr<VornekAppDelegate> create(MainLoop& mainLoop, AppShell& shell,
                                                   UserDefaults& defaults,
                                                   EngineFactory engineFactory, Options options);
  ~VornekAppDelegate();

  // --- Application events ---
  void applicationDidFinishLaunching();
  // Returns once the engine has shut down: the audio system, the shell and the defaults store
  // may be destroyed as soon as it returns.
  void applicationWillTerminate();
  void windowFullscreenChanged(bool isFullscreen);
  // Whether the page can be seen: false while the window is minimised, unmapped or fully
  // covered. Telemetry is not pushed to a page that cannot be seen.
  void windowVisibilityChanged(bool isVisible);
  // The user closed the main window: hides it when the equaliser is to keep running in the
  // background (with a one-time notice saying how to quit), else quits.
  void mainWindowCloseRequested();

  // --- Web host events ---
  // The body of a message posted to "vornekNative". Anything malformed is ignored silently.
  void handleScriptMessage(const nlohmann::json& body);
  // A navigation began: the page that comes gets nothing until it posts "pageReady".
  void pageLoadStarted();
  void pageLoadFinished();
  void navigationFailed(const std::string& description);
  void provisionalNavigationFailed(const std::string& description);
  void webContentTerminated();

  // --- Menu actions (they write no lastMsgSummary) ---
  // An item of the menu bar (mainMenuItems()).
  void runMenuCommand(MenuCommand command);
  void checkForUpdatesAction();
  void openAirPlayMenuAction();
  void restartTapMenuAction();
  void openPrivacySettingsAction();
  void forgetPairedTVsAction();
  // Status icon menu.
  void showWindowAction();
  void toggleBypassAction();

  // --- Telemetry ---
  void telemetryTick();

  // --- TV companion (main thread; the server's callbacks land here) ---
  // A command from a paired TV. Unknown types and payloads of the wrong shape do nothing.
  void handleRemoteCommand(const std::string& type, const nlohmann::json& payload);
  // The authorised TV count changed.
  void tvClientCountChanged(int64_t count);
  // Asks the user whether the TV may pair; reply(true) only for "Allow".
  void approvePairing(const std::string& deviceName, const std::string& code,
                      std::function<void(bool)> reply);
  // The state document for the TVs (without "type"); may update lastSentArtTrackId.
  nlohmann::json tvStateDocument(bool forceArtwork);
  // Mutes the local output while a TV plays the audio and neither AirPlay nor the microphone is
  // involved.
  void updateLocalMute();
  void publishTVState(bool forceArtwork);

  // --- Pushes to the page (each only while webReady; before then a notice, settings result or
  // music answer waits in heldPushes and the rest is covered by the state sent at "pageReady") ---
  void callPageFunction(std::string_view name, const nlohmann::json& payload);
  void pushTapStatus(const CoreAudioTapEngine::Status& status);
  void pushCompanionStatus(int64_t count);
  void pushFullscreenState(bool isFullscreen);
  void pushVideoStatus(const VideoStreamServer::Status& status);
  // presetId absent: no "presetId" member; present: a string or JSON null.
  void sendRemoteEqSync(std::optional<std::optional<std::string>> presetId = std::nullopt);

  void startUpdateCheck();

  // --- Settings that last (vornek_app_delegate_settings.cc, the EQ in _eq.cc) ---
  // The mirror as a settings document.
  EqSettings eqSettings() const;
  // Writes the EQ when it differs from what was last written; at quit and from the tick once a
  // change has rested (see saveEqSettingsIfSettled).
  void saveEqSettingsNow();
  // {"bands", "tiltDb", "masterFilters", "bypassed", "mono", "volume", "presetId"}: the page's
  // whole EQ, pushed at load and whenever the native side changed it (preset, import, device).
  nlohmann::json eqStateJson() const;
  void pushEqState();
  // {"presets": [{"id", "name", "builtIn"}], "devicePresets": {uid: id}, "outputDevice": {...},
  //  "keepRunningInBackground", "startAtLogin", "statusIcon"}.
  nlohmann::json presetsJson() const;
  void pushPresets();
  // The page's answer to a settings message: {"op", "ok", "message"} plus "text" for exports.
  void pushSettingsResult(std::string_view op, bool ok, const std::string& message,
                          const nlohmann::json& extra = nlohmann::json::object());
  static constexpr int kSettingsCheckTicks = 30;  // 0.5 s: a change is saved 0.5 to 1 s later
  // The page draws its spectrum and meters 30 times a second at most: every other tick is enough.
  static constexpr int kPagePushEvery = 2;

  // The engine, created from `dsp` on first use and kept.
  const std::shared_ptr<CoreAudioTapEngine>& tapEngine();

  // --- State, in declared order. Main thread; public so tests and the shell read it; only the
  // delegate writes it. ---
  std::shared_ptr<EQDspProcessor> dsp;
  bool telemetryTimerRunning = false;
  // The 60 Hz tick is stopped for want of a consumer; only the 0.5 s idle check runs.
  bool telemetryIdle = false;
  // The page posted "pageReady" after installing its handlers (and no navigation since).
  bool webReady = false;
  // The current load finished (the retry after a failed one is then not needed).
  bool pageLoaded = false;
  // Pushes that found no handler in the page, as the page reported them ("pushLost").
  int64_t lostPushes = 0;
  static constexpr size_t kMaxHeldPushes = 16;
  std::vector<std::pair<std::string, nlohmann::json>> heldPushes;
  int64_t diagTickCount = 0;
  std::string lastMsgSummary = "none";
  // The EQ as last applied, reported to the page and TVs; never read back from the processor.
  // Changed only through applyEqEdit; its outputDeviceUID is unused (see lastOutputDeviceUID).
  EqSettings eqModel = EqSettings::defaults();
  std::string currentMusicSource = "apple-music";
  nlohmann::json latestMusicStatus = nlohmann::json::object();
  std::string lastSentArtTrackId;
  int64_t lastTVClientCount = 0;
  // The output the engine last reported; a change applies the preset tied to the new device.
  std::string lastOutputDeviceUID;
  // Which telemetry ticks reach the page: none while it is hidden or its meters rest.
  TelemetryPushGate telemetryGate{kPagePushEvery};

  // Stores an edit in the EQ model and hands the parts it wrote to the processor (and the
  // bypass to the status icon). Returns false, having changed nothing, when the model refused it.
  bool applyEqEdit(const eq::Edit& edit);
  // The video status object for the page, and the same object as the TV state's "video"
  // member; isDrmTrack comes from latestMusicStatus.
  nlohmann::json videoStatusDictionary(const VideoStreamServer::Status& status) const;
  // The TV state's "video" member from the server's current status; null without a server.
  nlohmann::json videoStateForTv() const;
  // The TV commands that drive the video server ("setVideoSource", "cycleVideoWindow",
  // "refreshVideoWindows", "stopVideoCapture"). Returns false for any other type. A required
  // member missing or of the wrong type does nothing; the server's status callback publishes.
  bool handleVideoRemoteCommand(std::string_view type, const nlohmann::json& payload);

  // The tap status object of an engine status.
  static nlohmann::json tapStatusJson(const CoreAudioTapEngine::Status& status);

 private:
  VornekAppDelegate(MainLoop& mainLoop, AppShell& shell, UserDefaults& defaults,
                    EngineFactory engineFactory, Options options);

  // Slots that later components fill; each is called at its place in the sequences.
  void wireMusicController();
  void wireTvCompanion();
  void wireAndStartVideoServer();
  void stopVideoServer();
  void stopTvCompanion();
  void restartTvListeners();
  void sendTelemetryToTvs(const EQDspProcessor::TelemetrySnapshot& snapshot);
  // Every 75th tick while a TV is connected, so TVs see track changes while the page is idle.
  void refreshMusicForTvs();
  void pushVideoStatusForSync();
  // The TV state's "video" member, when there is a video server.
  void addVideoToTvState(nlohmann::json& document) const {
    if (options.videoServer) document["video"] = videoStateForTv();
  }

  void startTelemetryTimer();
  void scheduleNextTick();
  // Whether anyone uses the tick's work: the window can be seen, a TV is connected, or the
  // diagnostics line is switched on. Without one the tick stops (see scheduleIdleCheck).
  bool tickHasConsumer() const;
  // While the tick is stopped: every 0.5 s, saves a settled EQ change (the EQ can change with
  // the window hidden: a device's preset, a remote command) and restarts the tick once a
  // consumer has appeared that nothing announced (the diagnostics switch).
  void scheduleIdleCheck();
  // Restarts a stopped tick at once (the window shown, a TV joined).
  void resumeTelemetryTimer();
  void writeDiagnosticsLine(const CoreAudioTapEngine::Status& status);
  void presentUpdateOutcome(const UpdateOutcome& outcome);
  void openPrivacySettings();
  // Starts the desktop's sound settings; when none is installed the page (or, before it has
  // loaded, an alert) says what to install.
  void openSoundSettings(SoundSettingsPage page);

  // Settings, presets, import and export, background mode.
  void restoreEqSettings();
  void saveEqSettingsIfSettled();
  void applyPreset(const Preset& preset);
  void followOutputDevice(const CoreAudioTapEngine::Status& status);
  void importParametricEqText(const std::string& text, const std::optional<std::string>& name);
  void setBypassedFrom(bool bypassed);
  void onSavePreset(const nlohmann::json& m);
  void onRenamePreset(const nlohmann::json& m);
  void onDeletePreset(const nlohmann::json& m);
  void onApplyPreset(const nlohmann::json& m);
  void onSetDevicePreset(const nlohmann::json& m);
  void onImportParametricEq(const nlohmann::json& m);
  void onSearchAutoEq(const nlohmann::json& m);
  void onImportAutoEq(const nlohmann::json& m);
  AutoEqSearch& autoEq();
  void onExportParametricEq(const nlohmann::json& m);
  void onGetPresets(const nlohmann::json& m);
  void onSetAppSettings(const nlohmann::json& m);

  // Message handlers.
  using Handler = void (VornekAppDelegate::*)(const nlohmann::json&);
  static const Handler* findHandler(std::string_view type);
  void onUpdateBands(const nlohmann::json& m);
  void onSetTilt(const nlohmann::json& m);
  void onUpdateMasterFilters(const nlohmann::json& m);
  void onSetBypassed(const nlohmann::json& m);
  void onSetOutputMode(const nlohmann::json& m);
  void onSetVolume(const nlohmann::json& m);
  void onSetVuBallistics(const nlohmann::json& m);
  void onRestartTap(const nlohmann::json& m);
  void onGetTapStatus(const nlohmann::json& m);
  void onSelectOutputDevice(const nlohmann::json& m);
  void onSelectInputSource(const nlohmann::json& m);
  void onConfigureMic(const nlohmann::json& m);
  void onSetDualOutput(const nlohmann::json& m);
  void onOpenAirPlayPicker(const nlohmann::json& m);
  void onOpenPrivacySettings(const nlohmann::json& m);
  void onOpenScreenRecordingSettings(const nlohmann::json& m);
  void onToggleFullscreen(const nlohmann::json& m);
  void onOpenExternalUrl(const nlohmann::json& m);
  void onJsError(const nlohmann::json& m);
  void onPageReady(const nlohmann::json& m);
  void onPushLost(const nlohmann::json& m);
  void onSetMetersShown(const nlohmann::json& m);
  void onCheckForUpdates(const nlohmann::json& m);
  void onMusicStatus(const nlohmann::json& m);
  void onMusicAction(const nlohmann::json& m);
  void onGetVideoStatus(const nlohmann::json& m);
  void onRefreshVideoWindows(const nlohmann::json& m);
  void onSetVideoSource(const nlohmann::json& m);
  void onCycleVideoWindow(const nlohmann::json& m);
  void onStopVideoCapture(const nlohmann::json& m);
  void onChooseVideoWindow(const nlohmann::json& m);
  void onPickVideoFile(const nlohmann::json& m);
  void onClearVideoFile(const nlohmann::json& m);

  // TV commands.
  using TvHandler = void (VornekAppDelegate::*)(const nlohmann::json&);
  static const TvHandler* findTvHandler(std::string_view type);
  void tvSetBypassed(const nlohmann::json& p);
  void tvSetBand(const nlohmann::json& p);
  void tvSetBandType(const nlohmann::json& p);
  void tvUpdateMasterFilters(const nlohmann::json& p);
  void tvResetFilters(const nlohmann::json& p);
  void tvSetTilt(const nlohmann::json& p);
  void tvApplyPreset(const nlohmann::json& p);
  void tvSetVolume(const nlohmann::json& p);
  void tvSetOutputMode(const nlohmann::json& p);
  void tvSelectInputSource(const nlohmann::json& p);
  void tvSetVuBallistics(const nlohmann::json& p);
  void tvMusicAction(const nlohmann::json& p);
  // After a TV changed the EQ: the page follows, then the TVs.
  void syncAndPublish(std::optional<std::optional<std::string>> presetId);

  // Now-playing status results. A page result answers the page request with reqId; a
  // background result (artwork ready, TV refresh) follows the status's own source.
  void storeMusicStatus(const nlohmann::json& status);
  void handlePageMusicResult(const nlohmann::json& status, int64_t reqId);
  void handleBackgroundMusicResult(const nlohmann::json& status);
  // The video server follows the playing track's local file.
  void updateAutomaticVideoFile();

  MainLoop& mainLoop;
  AppShell& shell;
  UserDefaults& defaults;
  const EngineFactory engineFactory;
  const Options options;
  std::shared_ptr<CoreAudioTapEngine> engine;  // see tapEngine()
  std::string tvHostName;  // the computer's name for the TV state, read at wiring and on joins
  std::unique_ptr<UpdateChecker> updateChecker;  // created with the first check
  std::unique_ptr<AutoEqSearch> autoEqSearch;    // created with the first search
  // Telemetry timer: ticks are due at timerOrigin + n/60 s; a stale token stops the chain.
  std::shared_ptr<int> timerToken;
  std::chrono::steady_clock::time_point timerOrigin;
  int64_t ticksScheduled = 0;
  PresetStore presets;
  std::optional<EqSettings> savedEqSettings;      // what the file holds, as far as we know
  std::optional<EqSettings> candidateEqSettings;  // a change seen at the last check
};

}  // namespace vornek
