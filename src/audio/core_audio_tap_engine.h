#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device_catalogue.h"
#include "audio/engine_start_plan.h"
#include "audio/hal/audio_hal.h"
#include "audio/stereo_audio_ring_buffer.h"
#include "dsp/eq_dsp_processor.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "platform/user_defaults.h"

namespace vornek {

// Captures everything the computer plays through a process tap (which silences the tapped
// applications on their normal path), runs every block through the shared EQDspProcessor and
// plays the result on the system output, following it as it changes. Routes:
// - "aggregate": tap and output joined in one device, one callback (ordinary outputs);
// - "split-bridge" / "airplay-bridge": a tap-only aggregate writes the processed sound into the
//   ring buffer and a callback on the output reads it at the output's own clock;
// - "dual-output": the bridge plus a delayed copy on the built-in speaker;
// - "mic-input" / "mic-monitor": a microphone instead of the tap, optionally played back.
//
// Threading contract:
// - Lifecycle work, listeners, delayed restarts and retries run on `queue`
//   ("com.zentrolabs.eq.coreaudio"). Public operations return at once and post there, except
//   status() and setLocalOutputMuted(), which run on the caller's thread, and
//   selectInputSource(), which also updates its locked fields and publishes before returning.
// - onStatusChange runs on the main loop given at creation, with a fresh Status after every
//   state change.
// - I/O callbacks run on the devices' real-time threads. They allocate nothing and take no
//   lock of the engine's: what they need of the settings (mute, mic gain and monitor, the
//   second output's delay and volume) is republished as atomics by every change under
//   `paramLock`; what a route fixes when it starts (rates, ratios) its callbacks hold.
//   Everything they touch is preallocated.
// - `paramLock` guards the user's settings, the cached device lists and everything the status
//   shows, so that status() is a consistent snapshot from any thread; no audio thread waits
//   for it while status() copies the lists. It is never held across a call into the adapter
//   or the processor.
// - The adapter, the main loop and the defaults store must outlive the engine.
class CoreAudioTapEngine : public std::enable_shared_from_this<CoreAudioTapEngine> {
 public:
  using OutputOption = DeviceCatalogue::OutputOption;
  using InputOption = DeviceCatalogue::InputOption;

  struct Status {
    bool running = false;
    std::string inputSource;
    std::string inputDeviceName;
    std::string inputDeviceUID;
    bool micMonitor = false;
    double micGain = 0;
    std::string outputDeviceName;
    std::string outputDeviceUID;
    bool isAirPlay = false;
    std::string engineMode;
    double sampleRate = 0;
    bool dualOutputEnabled = false;
    bool dualOutputActive = false;
    std::string dualOutputName;
    double dualSyncMs = 0;
    double dualLocalVolume = 0;
    double autoLatencyMs = 0;
    uint64_t underruns = 0;  // the audio system's output underruns since it started
    std::vector<OutputOption> availableOutputs;
    std::vector<InputOption> availableInputs;
    std::optional<std::string> error;
  };

  using StatusCallback = std::function<void(const Status&)>;

  // Who the program is, for excluding its own sound from the tap.
  struct Identity {
    pid_t pid;
    std::string bundleID;
  };
  static Identity ownIdentity();

  static constexpr const char* kQueueLabel = "com.zentrolabs.eq.coreaudio";
  static constexpr int64_t kRingCapacity = 262144;
  static constexpr size_t kMaxCallbackFrames = 8192;

  // Preference keys.
  static constexpr const char* kInputSourceKey = "vornek.eq.inputSource";
  static constexpr const char* kSelectedInputUIDKey = "vornek.eq.selectedInputUID";
  static constexpr const char* kMicMonitorKey = "vornek.eq.micMonitor";
  static constexpr const char* kMicGainKey = "vornek.eq.micGain";

  // Reads the preferences; starts nothing.
  static std::shared_ptr<CoreAudioTapEngine> create(std::shared_ptr<EQDspProcessor> dsp,
                                                    AudioHal& hal, MainLoop& mainLoop,
                                                    UserDefaults& defaults,
                                                    Identity identity = ownIdentity());
  ~CoreAudioTapEngine();
  CoreAudioTapEngine(const CoreAudioTapEngine&) = delete;
  CoreAudioTapEngine& operator=(const CoreAudioTapEngine&) = delete;

  void setOnStatusChange(StatusCallback callback);

  void start();
  void restart();
  void stop();
  // Stops the route, removes the device listeners and returns once the engine will make no
  // further call into the adapter: requests and delayed work that arrive later do nothing. For
  // quitting, before the adapter is destroyed; the engine takes no requests afterwards. The
  // status callback still receives the final, stopped status on the main loop.
  void shutdown();
  Status status() const;
  // status().running without the copy: for the 60-per-second telemetry tick.
  bool running() const;
  void selectInputSource(const std::string& source, std::optional<std::string> micUID);
  void setMicOptions(std::optional<bool> monitor, std::optional<double> gain);
  void configureDualOutput(std::optional<bool> enabled, bool clearOverride,
                           std::optional<double> delayMs, std::optional<double> localVolume);
  void selectOutput(const std::string& uid);
  void setLocalOutputMuted(bool muted);
  bool isLocalOutputMuted() const;

  // Returns once every task already posted to the engine queue has run; for an orderly
  // shutdown and for tests.
  void waitUntilIdle();
  // The engine queue, for tests that must hold it while they issue requests.
  const std::shared_ptr<SerialQueue>& engineQueue() const { return queue; }

  // The stereo view of a buffer list that every callback uses; exposed for the benchmark.
  struct StereoView {
    float* left;
    float* right;
    ptrdiff_t stride;
    size_t frames;
  };
  static std::optional<StereoView> stereoView(const AudioBufferList& list);

  // The aggregate route's callback body; exposed so the benchmark can measure it alone.
  void aggregateCallback(const AudioBufferList& input, AudioBufferList& output);

 private:
  CoreAudioTapEngine(std::shared_ptr<EQDspProcessor> dsp, AudioHal& hal, MainLoop& mainLoop,
                     UserDefaults& defaults, Identity identity);

  class IOProcRegistration;
  struct TapRoute;
  struct MicRoute;

  // The engine behind `weak` while it may still use the adapter; nothing once shut down.
  static std::shared_ptr<CoreAudioTapEngine> usable(const std::weak_ptr<CoreAudioTapEngine>& weak);

  // Engine queue.
  void publishStatus();
  void closeRoutes();
  void teardown();
  void destroyTap();
  // The aggregate device of the tap route, which the device lists leave out; or unknown.
  AudioObjectID ownAggregate() const;
  void installDeviceListeners();
  void removeDeviceListeners();
  void restartNow();
  // Tears down what runs, reads a snapshot of the devices, plans the start from it and applies
  // the plan; the status is published once, when the start has ended one way or the other.
  void startSequence(bool refreshLists);
  void refreshLists();
  StartSnapshot readStartSnapshot(uint64_t& generation);
  // What a start leaves for the status: committed under one lock when the start ends.
  struct StartOutcome {
    bool running = false;
    std::optional<std::string> error;
    std::optional<OutputDeviceInfo> output;  // the output the start played or meant to play on
    std::optional<double> sampleRate;        // the route's rate, where it read one
    std::string mode;
    bool dualActive = false;
  };
  void applyStart(const StartPlan& plan, uint64_t generation);
  void commitStart(const StartOutcome& outcome);
  bool startAggregateRoute(const OutputDeviceInfo& output, const std::string& tapUUID,
                           StartOutcome& outcome);
  bool startTapOnlyBridge(const std::string& tapUUID, const StartPlan& plan, StartOutcome& outcome);
  void startMicRoute();
  void micRouteAuthorised();
  void exclusionRetry(int attemptsLeft, AudioObjectID expectedTap);
  void setError(std::optional<std::string> error);
  void setRunning(bool running);
  template <typename F>
  void later(std::chrono::milliseconds delay, F&& task);
  uint64_t bumpLifecycle();
  void publishRealtimeLocked();  // caller holds paramLock

  // Real-time.
  void tapCallback(const AudioBufferList& input);
  void primaryOutputCallback(AudioBufferList& output, double ratio, bool isAirPlay);
  void secondaryOutputCallback(AudioBufferList& output, double ratio, double tapRate);
  void micCallback(const AudioBufferList& input);
  void monitorCallback(AudioBufferList& output, double ratio);
  void applyLocalMuteRamp(const StereoView& view, size_t frames);
  static void zeroBuffers(AudioBufferList& list);

  // Constant after construction.
  const std::shared_ptr<EQDspProcessor> dsp;
  AudioHal& hal;
  MainLoop& mainLoop;
  UserDefaults& defaults;
  const Identity identity;
  std::shared_ptr<SerialQueue> queue;
  DeviceCatalogue catalogue;

  std::atomic<bool> shutDown{false};  // set once by shutdown(); read on any thread

  // Engine queue only.
  AudioObjectID tapID = kAudioObjectUnknown;
  TapDescription tapDescription;
  // The routes; each unregisters its callbacks and devices from the adapter when destroyed.
  std::unique_ptr<TapRoute> tapRoute;
  std::unique_ptr<IOProcRegistration> secondOutputRoute;  // the dual output's built-in speaker
  std::unique_ptr<MicRoute> micRoute;
  int airPlayRetryCount = 0;
  bool deviceListenersInstalled = false;
  std::optional<ListenerID> defaultOutListenerBlock;
  std::optional<ListenerID> devicesListListenerBlock;

  // Audio threads only (one route at a time); preallocated.
  StereoAudioRingBuffer ringBuffer{kRingCapacity};
  std::array<float, kMaxCallbackFrames> scratchL{}, scratchR{}, micInL{}, micInR{};
  std::atomic<float> localOutputGain{1.0f};

  mutable std::mutex paramLock;  // guards everything below
  bool dualOutputEnabled = false;
  bool dualOutputActive = false;
  std::string dualOutputName;  // empty until a built-in speaker is found
  std::optional<double> dualSyncOverrideMs;
  double autoLatencyMs = 0;
  float dualLocalVolume = 1.0f;
  bool localOutputMuted = false;
  std::string inputSource = "system";
  std::string selectedInputUID;
  std::string currentInputName = "Laptop Microphone";
  std::string currentInputUID;
  bool micMonitorEnabled = false;
  float micGainValue = 2.8f;
  std::vector<OutputOption> cachedOutputs;
  std::vector<InputOption> cachedInputs;
  bool isRunning = false;
  std::string currentOutputName;  // empty while there is no output
  std::string currentOutputUID;
  bool currentIsAirPlay = false;
  std::string currentEngineMode = "aggregate";
  double currentSampleRate = 48000;
  std::optional<std::string> lastError;
  uint64_t switchGeneration = 0;
  // Counts user-level lifecycle requests (start, stop, restarts, switches). Delayed restarts,
  // AirPlay retries and permission answers carry the value they were scheduled under and do
  // nothing once it moved on, so a stop is never undone by a retry that was already pending
  // and two retry chains never run side by side.
  uint64_t lifecycleGeneration = 0;

  // Copies of the locked fields for the audio threads and the telemetry tick, stored by
  // publishRealtimeLocked() and setRunning() under paramLock; read without a lock. Relaxed: each
  // value stands alone, and one block on a stale mute or delay is inaudible.
  std::atomic<bool> rtMuted{false};
  std::atomic<float> rtMicGain{2.8f};
  std::atomic<bool> rtMicMonitor{false};
  // Set when the microphone's monitor output is started: its first callback restarts the ring's
  // reader at the target fill, whatever the microphone wrote while the output was starting.
  std::atomic<bool> rtMonitorStarting{false};
  std::atomic<double> rtDualDelayMs{0};
  std::atomic<float> rtDualVolume{1.0f};
  std::atomic<bool> runningFlag{false};

  std::mutex callbackLock;
  StatusCallback onStatusChange;  // guarded by callbackLock
};

}  // namespace vornek
