/*
 * Captures system audio or a microphone through the audio adapter, runs it through the equaliser
 * processor and plays it on one or two outputs. Public calls mostly post work to one serial queue,
 * where routes are built, torn down and retried. A single ordinary output uses one callback on an
 * aggregate device; AirPlay, a second output or microphone monitoring decouple capture from
 * playback with a ring buffer. Settings and status sit behind a parameter lock, and the audio
 * callbacks read atomic copies of them instead of locking. A lifecycle counter, raised by each new
 * request that affects the route, makes delayed work from earlier requests lapse.
 */
#include "audio/core_audio_tap_engine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/secure_random.h"

namespace vornek {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTapName = "VORNEK EQ System Tap";
constexpr const char* kAggregateName = "VORNEK EQ Engine";
constexpr const char* kBridgeName = "VORNEK EQ Tap Bridge";
// Each prefix is followed by a fresh UUID, so an aggregate built during a restart does not reuse
// the UID of the one before it.
constexpr const char* kAggregateUIDPrefix = "com.zentrolabs.eq.aggregate.";
constexpr const char* kBridgeUIDPrefix = "com.zentrolabs.eq.taponly.";
constexpr const char* kBundleIdentifier = "com.zentrolabs.eq";
// Upper bound in milliseconds for both the measured and the user-set delay of the second output.
constexpr double kMaxDualDelayMs = 2500;
// Share of the remaining distance to the target gain covered per frame. At 0.002 about 37 % of the
// distance is left after 500 frames, roughly 10 ms at 48 kHz.
constexpr float kMuteRampCoefficient = 0.002f;

// Compared with lowercased device names, so entries here must be lowercase or they never match. A
// hit drops the device from the microphone candidates.
const char* const kMicLoopbackFragments[] = {"blackhole", "soundflower", "loopback",
                                             "microsoft teams audio", "loomaudiodevice"};
// Also matched against lowercased names, but a hit here makes a device preferred when the selected
// one is not among the candidates.
const char* const kBuiltInMicFragments[] = {"macbook", "built-in", "internal"};

std::string newUUIDString() {
  uint8_t b[16];
  if (!secureRandomBytes(b, sizeof b)) {
    // Uniqueness within this process is all a device UID needs; fall back to the clock.
    static std::atomic<uint64_t> counter{0};
    // The clock fills the first eight bytes and the counter the last eight; the counter is there
    // for calls that read the same clock value.
    uint64_t t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t c = ++counter;
    std::memcpy(b, &t, 8);
    std::memcpy(b + 8, &c, 8);
  }
  return uuidV4Text(b);
}

// The status in words for an error text: the codes are four-character tags (1852797029 is
// "nope") that tell a reader nothing, and a backend's own negative numbers stay numbers.
std::string statusWords(OSStatus status) {
  switch (status) {
    case kAudioHardwareNotRunningError:
      return "the sound server is not running";
    case kAudioHardwareIllegalOperationError:
    case kAudioHardwareUnsupportedOperationError:
      return "the sound server refused the request";
    case kAudioHardwareBadObjectError:
    case kAudioHardwareBadDeviceError:
    case kAudioHardwareBadStreamError:
      return "the device is gone";
    case kAudioHardwareNotReadyError:
      return "the device is not ready";
    case kAudioDevicePermissionsError:
      return "the device is in use by another program";
    default:
      return "error " + std::to_string(status);
  }
}

// Also used when a tap exists but no route could be started on it. That caller has no adapter
// status and passes -1, which statusWords renders as "error -1".
std::string permissionMessage(OSStatus status) {
  return "The sound server refused to capture system audio (" + statusWords(status) +
         "). Check that PulseAudio or PipeWire (pipewire-pulse) is running and lets clients "
         "load modules, then click Retry.";
}

// Rejects NaN, infinity, zero and negative values, so the result can be used as a divisor as long
// as the fallback is positive.
double positiveOr(double value, double fallback) {
  return std::isfinite(value) && value > 0 ? value : fallback;
}

// The fallback is returned as given, even if it is zero itself; the bridge therefore wraps this
// call in positiveOr before dividing by the rate.
double readRate(AudioHal& hal, AudioObjectID device, double fallback) {
  auto r = hal.nominalSampleRate(device);
  return r.ok() && std::isfinite(r.value) && r.value > 0 ? r.value : fallback;
}

bool containsAnyOf(const std::string& lower, const char* const* fragments, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (lower.find(fragments[i]) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Routes. Each owns what it registered with the adapter and gives it back when destroyed, so
// every way out of a route (teardown, a failed start, the engine's end) unregisters it the same
// way. All of them live on the engine queue.

// One I/O callback on a device. The adapter's stop and destroy are synchronous, so once the
// destructor returns the callback, which holds the engine by plain pointer, never runs again.
class CoreAudioTapEngine::IOProcRegistration {
 public:
  // Takes over a callback that the adapter has already created. From here on the destructor stops
  // and destroys it, unless destroyUnstarted has done so first.
  IOProcRegistration(AudioHal& adapter, AudioObjectID deviceID, IOProcID procID)
      : hal(adapter), device(deviceID), proc(procID) {}
  ~IOProcRegistration() {
    if (!registered) return;
    hal.stopDevice(device, proc);
    hal.destroyIOProc(device, proc);
  }
  IOProcRegistration(const IOProcRegistration&) = delete;
  IOProcRegistration& operator=(const IOProcRegistration&) = delete;

  OSStatus start() { return hal.startDevice(device, proc); }
  // Stops the callback but keeps it registered, so the destructor still destroys it later.
  void stop() { hal.stopDevice(device, proc); }
  // A callback that failed to start is destroyed without a stop.
  void destroyUnstarted() {
    hal.destroyIOProc(device, proc);
    registered = false;
  }

 private:
  // Held by reference, so the adapter must outlive every registration.
  AudioHal& hal;
  const AudioObjectID device;
  const IOProcID proc;
  // Cleared once the callback has been given back, which keeps the destructor from destroying it a
  // second time.
  bool registered = true;
};

// The tap's aggregate device and its callback (the whole route in "aggregate" mode), plus for a
// bridge the callback on the output that plays the ring buffer.
struct CoreAudioTapEngine::TapRoute {
  // Takes over an aggregate that already exists. The callbacks are added afterwards, so a start
  // that fails halfway still releases the aggregate through this object.
  TapRoute(AudioHal& adapter, AudioObjectID aggregateID) : hal(adapter), aggregate(aggregateID) {}
  // The output's callback first, then the aggregate's, then the aggregate.
  ~TapRoute() {
    // The resets have to be explicit: members are destroyed only after the destructor body, so
    // without them the aggregate would go while its callback was still registered.
    output.reset();
    tapProc.reset();
    hal.destroyAggregateDevice(aggregate);
  }
  TapRoute(const TapRoute&) = delete;
  TapRoute& operator=(const TapRoute&) = delete;

  AudioHal& hal;
  const AudioObjectID aggregate;
  std::optional<IOProcRegistration> tapProc;
  std::optional<IOProcRegistration> output;
};

// The microphone's callback and, when monitored, the output's that plays it back.
struct CoreAudioTapEngine::MicRoute {
  MicRoute(AudioHal& hal, AudioObjectID device, IOProcID proc) { input.emplace(hal, device, proc); }
  // The microphone first, then its monitor.
  ~MicRoute() {
    // Left to the language, members would go in reverse order of declaration and the monitor would
    // be stopped before the microphone.
    input.reset();
    monitor.reset();
  }
  MicRoute(const MicRoute&) = delete;
  MicRoute& operator=(const MicRoute&) = delete;

  std::optional<IOProcRegistration> input;
  std::optional<IOProcRegistration> monitor;
};

// Runs a task on the engine queue after the delay. The closure holds only a weak reference, so a
// pending task neither keeps the engine alive nor runs after shutdown. It does not check the
// lifecycle counter; tasks that must lapse compare it themselves.
template <typename F>
void CoreAudioTapEngine::later(std::chrono::milliseconds delay, F&& task) {
  hal.scheduleAfter(queue, delay, [weak = weak_from_this(), task = std::forward<F>(task)] {
    if (auto self = usable(weak)) task(*self);
  });
}

CoreAudioTapEngine::Identity CoreAudioTapEngine::ownIdentity() {
  return Identity{::getpid(), kBundleIdentifier};
}

// The engine has to be owned by a shared_ptr, because its queued tasks and listeners reach it
// through weak_from_this.
std::shared_ptr<CoreAudioTapEngine> CoreAudioTapEngine::create(std::shared_ptr<EQDspProcessor> dsp,
                                                               AudioHal& hal, MainLoop& mainLoop,
                                                               UserDefaults& defaults,
                                                               Identity identity) {
  return std::shared_ptr<CoreAudioTapEngine>(
      new CoreAudioTapEngine(std::move(dsp), hal, mainLoop, defaults, std::move(identity)));
}

CoreAudioTapEngine::CoreAudioTapEngine(std::shared_ptr<EQDspProcessor> processor,
                                       AudioHal& audioHal, MainLoop& loop, UserDefaults& store,
                                       Identity who)
    : dsp(std::move(processor)),
      hal(audioHal),
      mainLoop(loop),
      defaults(store),
      identity(std::move(who)),
      queue(std::make_shared<SerialQueue>(kQueueLabel)),
      catalogue(audioHal) {
  // Stored settings are taken over only if they are usable. An unknown source or a gain outside
  // 0.2 to 10 leaves the member's initial value in place, whereas setMicOptions clamps such a
  // gain.
  if (auto source = defaults.string(kInputSourceKey); source == "mic" || source == "system") {
    inputSource = *source;
  }
  if (auto uid = defaults.string(kSelectedInputUIDKey)) selectedInputUID = *uid;
  if (auto monitor = defaults.boolean(kMicMonitorKey)) micMonitorEnabled = *monitor;
  if (auto gain = defaults.number(kMicGainKey);
      gain && std::isfinite(*gain) && *gain >= 0.2 && *gain <= 10) {
    micGainValue = float(*gain);
  }
  // Called without the parameter lock, since no other thread can know the object during
  // construction.
  publishRealtimeLocked();
}

CoreAudioTapEngine::~CoreAudioTapEngine() {
  if (queue->isCurrent()) {
    // The last reference went away inside one of our own queued tasks: the queue's thread ends
    // by itself once this task has returned.
    closeRoutes();
  } else {
    // Waits for tasks queued earlier. Those that resolve their weak reference find it expired and
    // do nothing, so closeRoutes is the last work done on the engine. Calling sync from the
    // queue's own thread would wait for itself, hence the branch above.
    queue->sync([this] { closeRoutes(); });
  }
}

// Gate for deferred work: yields a strong reference, or null once the engine is gone or shutdown
// has begun. The caller must keep the returned pointer for as long as it uses the engine.
std::shared_ptr<CoreAudioTapEngine> CoreAudioTapEngine::usable(
    const std::weak_ptr<CoreAudioTapEngine>& weak) {
  auto self = weak.lock();
  if (!self || self->shutDown.load(std::memory_order_acquire)) return nullptr;
  return self;
}

// Shared by shutdown and the destructor, so it may run twice; each step does nothing when its
// object is already gone. It must not post work or publish status, because in the destructor weak
// references to the engine have already expired.
void CoreAudioTapEngine::closeRoutes() {
  setRunning(false);
  teardown();
  destroyTap();
  removeDeviceListeners();
}

void CoreAudioTapEngine::setOnStatusChange(StatusCallback callback) {
  // A lock of its own, separate from the settings, guards the callback. publishStatus copies the
  // callback out before calling it, so a callback may replace itself without deadlock.
  std::lock_guard<std::mutex> guard(callbackLock);
  onStatusChange = std::move(callback);
}

// ---------------------------------------------------------------------------------------------
// Public operations

void CoreAudioTapEngine::start() {
  // Raised on the caller's thread, before the queue gets to the task, so that a delayed retry
  // already waiting sees a newer generation and lapses.
  bumpLifecycle();
  queue->post([weak = weak_from_this()] {
    auto self = usable(weak);
    if (!self) return;
    self->installDeviceListeners();
    self->startSequence(true);
  });
}

void CoreAudioTapEngine::restart() {
  bumpLifecycle();
  queue->post([weak = weak_from_this()] {
    if (auto self = usable(weak)) self->restartNow();
  });
}

// Releases the routes and the tap but leaves the device listeners installed, so the device lists
// keep being refreshed while stopped.
void CoreAudioTapEngine::stop() {
  bumpLifecycle();
  queue->post([weak = weak_from_this()] {
    auto self = usable(weak);
    if (!self) return;
    self->setRunning(false);
    self->teardown();
    self->destroyTap();
    self->publishStatus();
  });
}

void CoreAudioTapEngine::shutdown() {
  bumpLifecycle();
  // Set before the queue drains, so that a delayed task the adapter hands over meanwhile, or a
  // request posted meanwhile, finds the engine closed and leaves the adapter alone.
  shutDown.store(true, std::memory_order_release);
  // Capturing the plain pointer is sound here because sync does not return before the closure has
  // run.
  auto close = [this] {
    closeRoutes();
    publishStatus();
  };
  queue->sync(close);
}

// Copies the whole state under one lock, so the fields belong together. The caller must not hold
// the parameter lock, which is not recursive.
CoreAudioTapEngine::Status CoreAudioTapEngine::status() const {
  std::lock_guard<std::mutex> guard(paramLock);
  Status s;
  s.running = isRunning;
  s.inputSource = inputSource;
  s.inputDeviceName = currentInputName;
  s.inputDeviceUID = currentInputUID;
  s.micMonitor = micMonitorEnabled;
  s.micGain = micGainValue;
  s.outputDeviceName = currentOutputName;
  s.outputDeviceUID = currentOutputUID;
  s.isAirPlay = currentIsAirPlay;
  s.engineMode = currentEngineMode;
  s.sampleRate = currentSampleRate;
  s.dualOutputEnabled = dualOutputEnabled;
  s.dualOutputActive = dualOutputActive;
  s.dualOutputName = dualOutputName;
  // A user-set delay wins over the measured one. With an override of 300 and a measured 1980 the
  // status shows 300; without the override it shows 1980.
  s.dualSyncMs = std::clamp(dualSyncOverrideMs.value_or(autoLatencyMs), 0.0, kMaxDualDelayMs);
  s.dualLocalVolume = dualLocalVolume;
  s.autoLatencyMs = autoLatencyMs;
  s.availableOutputs = cachedOutputs;
  s.availableInputs = cachedInputs;
  s.error = lastError;
  s.underruns = hal.outputUnderruns();
  return s;
}

// Records the choice at once and switches the route later on the queue. Text other than "mic"
// counts as "system", and a missing microphone UID keeps the one chosen before.
void CoreAudioTapEngine::selectInputSource(const std::string& source,
                                           std::optional<std::string> micUID) {
  const std::string normalised = source == "mic" ? "mic" : "system";
  uint64_t generation;
  std::string uid;
  {
    std::lock_guard<std::mutex> guard(paramLock);
    // Lets quick switches collapse. If mic, system and mic are requested before the queue runs,
    // the first two tasks find a newer generation and return, and only the third rebuilds the
    // route.
    generation = ++switchGeneration;
    inputSource = normalised;
    if (micUID) selectedInputUID = *micUID;
    uid = selectedInputUID;
    // Raised here instead of through bumpLifecycle, which would take the same lock again and
    // deadlock.
    ++lifecycleGeneration;
  }
  // Reports the new choice straight away, while the old route may still be running.
  publishStatus();
  queue->post([weak = weak_from_this(), generation, normalised, uid] {
    auto self = usable(weak);
    if (!self) return;
    {
      std::lock_guard<std::mutex> guard(self->paramLock);
      if (self->switchGeneration != generation) return;
    }
    self->defaults.setString(kInputSourceKey, normalised);
    self->defaults.setString(kSelectedInputUIDKey, uid);
    // The lists are left out of the start and read after it, when the new aggregate exists and its
    // ID can be passed to the catalogue.
    self->startSequence(false);
    self->refreshLists();
    self->publishStatus();
  });
}

// An absent option stays as it is. Gain reaches the running callback through the atomics, while a
// changed monitor setting needs a rebuilt route, because the monitor is a callback registered on
// the output.
void CoreAudioTapEngine::setMicOptions(std::optional<bool> monitor, std::optional<double> gain) {
  queue->post([weak = weak_from_this(), monitor, gain] {
    auto self = usable(weak);
    if (!self) return;
    bool routeMustChange = false;
    bool monitorNow;
    double gainNow;
    bool runningOrFailed;
    {
      std::lock_guard<std::mutex> guard(self->paramLock);
      if (monitor && *monitor != self->micMonitorEnabled) {
        self->micMonitorEnabled = *monitor;
        routeMustChange = self->inputSource == "mic";
      }
      // NaN is filtered first because clamp would pass it through; infinity is clamped to 10.
      if (gain && !std::isnan(*gain)) self->micGainValue = float(std::clamp(*gain, 0.2, 10.0));
      monitorNow = self->micMonitorEnabled;
      gainNow = self->micGainValue;
      self->publishRealtimeLocked();
      // A failed start counts as well, so changing the option gives the route another try. An
      // engine that was stopped without an error stays stopped.
      runningOrFailed = self->isRunning || self->lastError.has_value();
    }
    self->defaults.setBool(kMicMonitorKey, monitorNow);
    self->defaults.setDouble(kMicGainKey, gainNow);
    if (routeMustChange && runningOrFailed) {
      self->bumpLifecycle();
      self->restartNow();
    } else {
      self->publishStatus();
    }
  });
}

// Only switching the second output on or off rebuilds the route; delay and volume take effect
// through the atomics. Nothing here is stored in the defaults, unlike the microphone options.
void CoreAudioTapEngine::configureDualOutput(std::optional<bool> enabled, bool clearOverride,
                                             std::optional<double> delayMs,
                                             std::optional<double> localVolume) {
  queue->post([weak = weak_from_this(), enabled, clearOverride, delayMs, localVolume] {
    auto self = usable(weak);
    if (!self) return;
    bool routeMustChange = false;
    bool runningOrFailed;
    {
      std::lock_guard<std::mutex> guard(self->paramLock);
      if (enabled && *enabled != self->dualOutputEnabled) {
        self->dualOutputEnabled = *enabled;
        routeMustChange = true;
      }
      // Clearing wins: a delay passed in the same call is ignored and the measured one applies
      // again.
      if (clearOverride) {
        self->dualSyncOverrideMs.reset();
      } else if (delayMs && !std::isnan(*delayMs)) {
        self->dualSyncOverrideMs = std::clamp(*delayMs, 0.0, kMaxDualDelayMs);
      }
      if (localVolume && !std::isnan(*localVolume)) {
        self->dualLocalVolume = float(std::clamp(*localVolume, 0.0, 1.0));
      }
      self->publishRealtimeLocked();
      runningOrFailed = self->isRunning || self->lastError.has_value();
    }
    if (routeMustChange && runningOrFailed) {
      self->bumpLifecycle();
      self->restartNow();
    } else {
      self->publishStatus();
    }
  });
}

void CoreAudioTapEngine::selectOutput(const std::string& uid) {
  queue->post([weak = weak_from_this(), uid] {
    auto self = usable(weak);
    if (!self) return;
    // An unknown UID or a refused change leaves the route untouched and only republishes the
    // status, so a listener sees the output that is really in use.
    auto id = self->catalogue.deviceIDForUID(uid);
    if (!id || self->hal.setDefaultOutputDevice(*id) != kNoErr) {
      self->publishStatus();
      return;
    }
    const uint64_t generation = self->bumpLifecycle();
    // The restart waits 250 ms after the default output was changed. Any start, stop or other
    // route request in that time raises the generation and makes this restart lapse.
    self->later(250ms, [generation](CoreAudioTapEngine& engine) {
      {
        std::lock_guard<std::mutex> guard(engine.paramLock);
        if (engine.lifecycleGeneration != generation) return;
      }
      engine.restartNow();
    });
  });
}

// Works without the queue: the audio callbacks pick up the flag in their next cycle. The setting
// belongs to the engine, not to a route, so it survives restarts.
void CoreAudioTapEngine::setLocalOutputMuted(bool muted) {
  std::lock_guard<std::mutex> guard(paramLock);
  localOutputMuted = muted;
  publishRealtimeLocked();
}

bool CoreAudioTapEngine::running() const { return runningFlag.load(std::memory_order_acquire); }

// Copies the settings used by the audio threads into atomics, since those threads must not wait
// for a lock. The caller holds the parameter lock, and whoever changes one of these settings has
// to call this afterwards. Relaxed order suffices because each value is used on its own.
void CoreAudioTapEngine::publishRealtimeLocked() {
  rtMuted.store(localOutputMuted, std::memory_order_relaxed);
  rtMicGain.store(micGainValue, std::memory_order_relaxed);
  rtMicMonitor.store(micMonitorEnabled, std::memory_order_relaxed);
  rtDualDelayMs.store(std::clamp(dualSyncOverrideMs.value_or(autoLatencyMs), 0.0, kMaxDualDelayMs),
                      std::memory_order_relaxed);
  rtDualVolume.store(dualLocalVolume, std::memory_order_relaxed);
  rtTapRate.store(activeTapSampleRate, std::memory_order_relaxed);
}

bool CoreAudioTapEngine::isLocalOutputMuted() const {
  std::lock_guard<std::mutex> guard(paramLock);
  return localOutputMuted;
}

void CoreAudioTapEngine::waitUntilIdle() {
  // An empty task comes back only after everything queued before it. On the queue's own thread
  // waiting would deadlock, so the call returns at once. Delayed tasks that are not yet queued are
  // not waited for.
  if (!queue->isCurrent()) queue->sync([] {});
}

// ---------------------------------------------------------------------------------------------
// Engine queue

uint64_t CoreAudioTapEngine::bumpLifecycle() {
  std::lock_guard<std::mutex> guard(paramLock);
  return ++lifecycleGeneration;
}

// The snapshot is taken at the time of the call and delivered later on the main loop, so a quick
// series of changes arrives as a series of states. Callers must not hold the parameter lock,
// because status takes it.
void CoreAudioTapEngine::publishStatus() {
  Status s = status();
  mainLoop.post([weak = weak_from_this(), s = std::move(s)] {
    // Locks the weak reference directly instead of using usable, so that the final status posted
    // by shutdown is still delivered.
    auto self = weak.lock();
    if (!self) return;
    StatusCallback callback;
    {
      std::lock_guard<std::mutex> guard(self->callbackLock);
      callback = self->onStatusChange;
    }
    if (callback) callback(s);
  });
}

void CoreAudioTapEngine::setError(std::optional<std::string> error) {
  std::lock_guard<std::mutex> guard(paramLock);
  lastError = std::move(error);
}

// Keeps the locked value and the atomic flag in step; the flag lets running() answer without the
// lock.
void CoreAudioTapEngine::setRunning(bool running) {
  std::lock_guard<std::mutex> guard(paramLock);
  isRunning = running;
  runningFlag.store(running, std::memory_order_release);
}

// Destroys the routes but not the tap, so startSequence can fall back from the aggregate to the
// bridge with the same tap. When the tap goes too, destroyTap follows, because the aggregate in
// the route refers to it.
void CoreAudioTapEngine::teardown() {
  micRoute.reset();
  secondOutputRoute.reset();
  tapRoute.reset();
  // Taken only after the routes are gone. Stopping a callback is synchronous, and holding the lock
  // meanwhile would block every status call.
  std::lock_guard<std::mutex> guard(paramLock);
  dualOutputActive = false;
}

// The catalogue gets this ID along with its device queries, so that it can tell the engine's own
// aggregate from real devices. Without a route it is the unknown object.
AudioObjectID CoreAudioTapEngine::ownAggregate() const {
  return tapRoute ? tapRoute->aggregate : kAudioObjectUnknown;
}

void CoreAudioTapEngine::destroyTap() {
  if (tapID == kAudioObjectUnknown) return;
  hal.destroyProcessTap(tapID);
  tapID = kAudioObjectUnknown;
}

void CoreAudioTapEngine::installDeviceListeners() {
  if (deviceListenersInstalled) return;
  auto onDefaultOutput = [weak = weak_from_this()] {
    auto self = usable(weak);
    if (!self) return;
    // Waits 450 ms and then looks at the state as it is by that time. An engine that is running or
    // has failed is rebuilt for the new output; a stopped one only republishes its status.
    self->later(450ms, [](CoreAudioTapEngine& engine) {
      bool runningOrFailed;
      {
        std::lock_guard<std::mutex> guard(engine.paramLock);
        runningOrFailed = engine.isRunning || engine.lastError.has_value();
      }
      if (runningOrFailed) {
        engine.bumpLifecycle();
        engine.restartNow();
      } else {
        engine.publishStatus();
      }
    });
  };
  auto onDeviceList = [weak = weak_from_this()] {
    auto self = usable(weak);
    if (!self) return;
    // A changed device list refreshes the lists but never touches the route.
    self->later(300ms, [](CoreAudioTapEngine& engine) {
      engine.refreshLists();
      engine.publishStatus();
    });
  };
  if (!defaultOutListenerBlock) {
    auto r = hal.addSystemListener(SystemProperty::defaultOutputDevice, queue, onDefaultOutput);
    if (r.ok()) {
      // The returned handle is kept because removeDeviceListeners needs it to unregister the
      // listener.
      defaultOutListenerBlock = r.value;
      deviceListenersInstalled = true;
    }
  }
  if (!devicesListListenerBlock) {
    auto r = hal.addSystemListener(SystemProperty::devices, queue, onDeviceList);
    if (r.ok()) {
      devicesListListenerBlock = r.value;
      deviceListenersInstalled = true;
    }
  }
}

void CoreAudioTapEngine::removeDeviceListeners() {
  if (defaultOutListenerBlock) {
    hal.removeSystemListener(SystemProperty::defaultOutputDevice, *defaultOutListenerBlock);
    defaultOutListenerBlock.reset();
  }
  if (devicesListListenerBlock) {
    hal.removeSystemListener(SystemProperty::devices, *devicesListListenerBlock);
    devicesListListenerBlock.reset();
  }
  deviceListenersInstalled = false;
}

void CoreAudioTapEngine::refreshLists() {
  std::string selected;
  {
    std::lock_guard<std::mutex> guard(paramLock);
    selected = selectedInputUID;
  }
  // The catalogue is asked outside the lock, which is held only for the two moves, so status calls
  // are not held up by device queries.
  auto outputs = catalogue.listOutputs(ownAggregate());
  auto inputs = catalogue.listInputs(ownAggregate(), selected);
  std::lock_guard<std::mutex> guard(paramLock);
  cachedOutputs = std::move(outputs);
  cachedInputs = std::move(inputs);
}

void CoreAudioTapEngine::restartNow() {
  teardown();
  destroyTap();
  startSequence(true);
}

// Builds the route for the current source from nothing and must run on the engine queue. Leftovers
// go first, then the microphone path takes over, or the output is looked up, the tap created and
// the aggregate or bridge started. Failures are reported through the error text and the published
// status, not a return value.
void CoreAudioTapEngine::startSequence(bool refresh) {
  setRunning(false);
  teardown();
  destroyTap();
  // Clearing the old error first means that an error present afterwards belongs to this attempt.
  setError(std::nullopt);
  if (refresh) refreshLists();

  bool micSource;
  bool dualEnabled;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(paramLock);
    micSource = inputSource == "mic";
    dualEnabled = dualOutputEnabled;
    // Remembered for the AirPlay retry below, which must lapse if another request comes in while
    // it waits.
    generation = lifecycleGeneration;
  }
  if (micSource) {
    startMicRoute();
    return;
  }

  auto primary = catalogue.currentOutputDevice();
  if (!primary) {
    setError("No active audio output device found.");
    publishStatus();
    return;
  }
  {
    std::lock_guard<std::mutex> guard(paramLock);
    currentOutputName = primary->name;
    currentOutputUID = primary->uid;
    currentIsAirPlay = primary->isAirPlay;
    currentSampleRate = primary->sampleRate;
  }
  // A first value only: both routes set the rate again once they know the one their audio really
  // has.
  dsp->setSampleRate(primary->sampleRate);

  std::optional<OutputDeviceInfo> secondary;
  if (dualEnabled) {
    auto builtIn = catalogue.findBuiltInOutput(ownAggregate());
    // When the built-in output is itself the primary there is no second device to play on, and the
    // start goes on as for a single output.
    if (builtIn && builtIn->id != primary->id) {
      secondary = builtIn;
      // The built-in output is held back by the difference so that both are heard together. With
      // 2000 ms on the primary and 20 ms built in, the delay is 1980 ms; a negative difference
      // becomes 0.
      const double measured =
          catalogue.outputLatencyMs(primary->id, primary->isAirPlay, primary->sampleRate) -
          catalogue.outputLatencyMs(builtIn->id, false, builtIn->sampleRate);
      std::lock_guard<std::mutex> guard(paramLock);
      autoLatencyMs = std::clamp(measured, 0.0, kMaxDualDelayMs);
      dualOutputName = builtIn->name;
      publishRealtimeLocked();
    }
  }
  if (!secondary) {
    const double measured = primary->isAirPlay
                                ? catalogue.outputLatencyMs(primary->id, true, primary->sampleRate)
                                : 0.0;
    std::lock_guard<std::mutex> guard(paramLock);
    dualOutputActive = false;
    autoLatencyMs = measured;
    publishRealtimeLocked();
  }

  // The engine's own process is kept out of the capture, since otherwise its output would be fed
  // back into the tap. If the process has no audio object yet, the list stays empty and
  // exclusionRetry fills it in later.
  std::vector<AudioObjectID> exclusion;
  if (auto own = catalogue.processObjectForPID(identity.pid)) exclusion.push_back(*own);

  tapDescription = TapDescription{};
  tapDescription.name = kTapName;
  tapDescription.uuid = newUUIDString();
  tapDescription.isPrivate = true;
  // The programs' own playback is silenced while the tap is read, so the unprocessed sound is not
  // heard beside the equalised one.
  tapDescription.muteBehavior = TapMuteBehavior::mutedWhenTapped;
  tapDescription.mixdown = true;
  tapDescription.stereo = true;
  tapDescription.exclusive = true;
  tapDescription.processes = exclusion;
  if (!identity.bundleID.empty()) tapDescription.bundleIDs = {identity.bundleID};
  auto tap = hal.createProcessTap(tapDescription);
  if (!tap.ok() || tap.value == kAudioObjectUnknown) {
    setError(permissionMessage(tap.status));  // a success without a tap reads OSStatus 0
    publishStatus();
    return;
  }
  tapID = tap.value;
  const std::string tapUUID = tapDescription.uuid;

  bool started;
  // One aggregate can carry both capture and playback only in the plain case. AirPlay or a second
  // output goes straight to the bridge.
  if (!primary->isAirPlay && !secondary) {
    airPlayRetryCount = 0;
    started = startAggregateRoute(*primary, tapUUID);
    if (!started) {
      // Removes what the failed aggregate left behind but keeps the tap, which the bridge then
      // uses under the same UUID.
      teardown();
      started = startTapOnlyBridge(tapUUID, *primary, std::nullopt);
    }
    if (!started) {
      setRunning(false);
      teardown();
      destroyTap();
      setError(permissionMessage(-1));
      publishStatus();
      return;
    }
  } else {
    started = startTapOnlyBridge(tapUUID, *primary, secondary);
    if (started) {
      airPlayRetryCount = 0;
    } else {
      setRunning(false);
      teardown();
      destroyTap();
      // The count survives between attempts. The first failure finds 0 and shows "attempt 1/4",
      // the fourth finds 3 and shows "4/4", and a fifth finds 4 and gives up in the branch below.
      if (primary->isAirPlay && airPlayRetryCount <= 3) {
        ++airPlayRetryCount;
        setError("Connecting AirPlay EQ stream to " + primary->name + " (attempt " +
                 std::to_string(airPlayRetryCount) + "/4)…");
        publishStatus();
        later(1100ms, [generation](CoreAudioTapEngine& engine) {
          {
            std::lock_guard<std::mutex> guard(engine.paramLock);
            if (engine.lifecycleGeneration != generation) return;
          }
          // Goes through the whole start again, so the retry uses whatever output is the default
          // by then and creates a new tap.
          engine.startSequence(true);
        });
      } else if (primary->isAirPlay) {
        airPlayRetryCount = 0;
        setError("Could not start AirPlay audio stream to " + primary->name +
                 ". Choose the receiver again in the sound settings or click Retry.");
        publishStatus();
      } else {
        airPlayRetryCount = 0;
        setError("Could not start Dual Output audio bridge.");
        publishStatus();
      }
      return;
    }
  }

  if (exclusion.empty()) exclusionRetry(3, tapID);
}

// Looks for the engine's own process object and adds it to the live tap. Starting with 3 gives up
// to four lookups: one at once and three more, each 300 ms after the last. A changed tap ID means
// the route was rebuilt, and the chain ends.
void CoreAudioTapEngine::exclusionRetry(int attemptsLeft, AudioObjectID expectedTap) {
  if (tapID == kAudioObjectUnknown || tapID != expectedTap) return;
  if (auto own = catalogue.processObjectForPID(identity.pid)) {
    tapDescription.processes = {*own};
    hal.setTapDescription(tapID, tapDescription);
    return;
  }
  if (attemptsLeft >= 1) {
    later(300ms, [attemptsLeft, expectedTap](CoreAudioTapEngine& engine) {
      engine.exclusionRetry(attemptsLeft - 1, expectedTap);
    });
  }
}

// Joins the output and the tap in one private aggregate, so a single callback gets the captured
// audio and fills the output buffers in the same cycle, with no ring buffer between. On false the
// caller has to run teardown, which releases whatever was created so far.
bool CoreAudioTapEngine::startAggregateRoute(const OutputDeviceInfo& output,
                                             const std::string& tapUUID) {
  AggregateDescription d;
  d.name = kAggregateName;
  d.uid = std::string(kAggregateUIDPrefix) + newUUIDString();
  d.clockDeviceUID = output.uid;
  d.mainSubdeviceUID = output.uid;
  d.isPrivate = true;
  d.stacked = false;
  d.tapAutoStart = true;
  d.subdevices = {AggregateMember{output.uid, false}};
  d.taps = {AggregateMember{tapUUID, true}};
  auto agg = hal.createAggregateDevice(d);
  if (!agg.ok() || agg.value == kAudioObjectUnknown) return false;
  const AudioObjectID aggregate = agg.value;
  // Stored before anything else can fail, so each later return leaves the aggregate to teardown.
  tapRoute = std::make_unique<TapRoute>(hal, aggregate);

  auto rate = hal.nominalSampleRate(aggregate);
  if (rate.ok() && std::isfinite(rate.value) && rate.value > 0) {
    {
      std::lock_guard<std::mutex> guard(paramLock);
      currentSampleRate = rate.value;
    }
    // The filters have to run at the rate the callback gets, which is that of the aggregate. If it
    // cannot be read, the output's rate set by startSequence stays.
    dsp->setSampleRate(rate.value);
  }

  // The callbacks hold the engine by plain pointer: teardown stops and destroys every callback
  // before the engine goes away, and a weak reference resolved on the audio thread could end
  // up running the engine's destructor there.
  auto proc = hal.createIOProc(aggregate, [this](const AudioBufferList& in, AudioBufferList& out) {
    aggregateCallback(in, out);
  });
  if (!proc.ok()) return false;
  tapRoute->tapProc.emplace(hal, aggregate, proc.value);
  if (tapRoute->tapProc->start() != kNoErr) return false;

  {
    std::lock_guard<std::mutex> guard(paramLock);
    dualOutputActive = false;
    currentEngineMode = "aggregate";
    isRunning = true;
    runningFlag.store(true, std::memory_order_release);
  }
  publishStatus();
  return true;
}

// Captures on an aggregate that holds only the tap and plays from separate callbacks on the real
// outputs, with the ring buffer between them. Each output gets its own rate ratio. On false the
// caller has to run teardown; a second output that fails does not make the bridge fail.
bool CoreAudioTapEngine::startTapOnlyBridge(const std::string& tapUUID,
                                            const OutputDeviceInfo& primary,
                                            const std::optional<OutputDeviceInfo>& secondary) {
  // Done before any callback exists, so no audio thread is using the buffer and nothing from an
  // earlier route is played.
  ringBuffer.reset();
  AggregateDescription d;
  d.name = kBridgeName;
  d.uid = std::string(kBridgeUIDPrefix) + newUUIDString();
  d.isPrivate = true;
  d.stacked = false;
  d.tapAutoStart = true;
  d.taps = {AggregateMember{tapUUID, true}};
  auto agg = hal.createAggregateDevice(d);
  if (!agg.ok() || agg.value == kAudioObjectUnknown) return false;
  const AudioObjectID aggregate = agg.value;
  tapRoute = std::make_unique<TapRoute>(hal, aggregate);

  double tapRate;
  // The tap's own format is the first choice, then the aggregate's rate, then the primary's, and
  // 48000 if none of them is usable.
  if (auto format = hal.tapFormat(tapID);
      format.ok() && std::isfinite(format.value.sampleRate) && format.value.sampleRate > 0) {
    tapRate = format.value.sampleRate;
  } else {
    tapRate = readRate(hal, aggregate, primary.sampleRate);
  }
  tapRate = positiveOr(tapRate, 48000);
  const double outputRate = positiveOr(readRate(hal, primary.id, primary.sampleRate), 44100);
  // Tap frames needed per output frame: 48000 captured and 44100 played gives about 1.088.
  const double primaryRatio = tapRate / outputRate;
  {
    std::lock_guard<std::mutex> guard(paramLock);
    currentSampleRate = outputRate;
    // The second output's callback needs this rate to turn its delay from milliseconds into
    // frames.
    activeTapSampleRate = tapRate;
    publishRealtimeLocked();
  }
  // The processor runs in the tap callback, before the ring buffer, so it works at the tap's rate
  // and not the output's.
  dsp->setSampleRate(tapRate);

  auto tapProc = hal.createIOProc(
      aggregate, [this](const AudioBufferList& in, AudioBufferList&) { tapCallback(in); });
  if (!tapProc.ok()) return false;
  tapRoute->tapProc.emplace(hal, aggregate, tapProc.value);

  // Copied because the callback outlives this call and the reference passed in.
  const bool primaryIsAirPlay = primary.isAirPlay;
  auto outProc = hal.createIOProc(primary.id, [this, primaryRatio, primaryIsAirPlay](
                                                  const AudioBufferList&, AudioBufferList& out) {
    primaryOutputCallback(out, primaryRatio, primaryIsAirPlay);
  });
  if (!outProc.ok()) return false;
  tapRoute->output.emplace(hal, primary.id, outProc.value);

  if (secondary) {
    const double secondaryRate =
        positiveOr(readRate(hal, secondary->id, secondary->sampleRate), 44100);
    const double secondaryRatio = tapRate / secondaryRate;
    auto secProc = hal.createIOProc(
        secondary->id, [this, secondaryRatio](const AudioBufferList&, AudioBufferList& out) {
          secondaryOutputCallback(out, secondaryRatio);
        });
    // Without this callback the bridge goes on with the primary output alone.
    if (secProc.ok()) {
      secondOutputRoute = std::make_unique<IOProcRegistration>(hal, secondary->id, secProc.value);
    }
  }

  // Capture starts before playback, so the ring buffer can begin to fill before an output reads
  // from it.
  if (tapRoute->tapProc->start() != kNoErr) return false;
  if (tapRoute->output->start() != kNoErr) {
    tapRoute->tapProc->stop();
    return false;
  }

  // Becomes true only once the second output has really started; the mode and the status report
  // that, not the setting.
  bool dual = false;
  if (secondOutputRoute) {
    if (secondOutputRoute->start() == kNoErr) {
      dual = true;
    } else {
      secondOutputRoute->destroyUnstarted();
      secondOutputRoute.reset();
    }
  }
  {
    std::lock_guard<std::mutex> guard(paramLock);
    dualOutputActive = dual;
    currentEngineMode =
        dual ? "dual-output" : (primaryIsAirPlay ? "airplay-bridge" : "split-bridge");
    isRunning = true;
    runningFlag.store(true, std::memory_order_release);
  }
  publishStatus();
  return true;
}

// Checks the permission before opening a microphone. An undecided permission ends this call, and
// the answer leads back here, where the permission is read again.
void CoreAudioTapEngine::startMicRoute() {
  setError(std::nullopt);
  switch (hal.microphoneAuthorization()) {
    case MicAuthorization::restricted:
    case MicAuthorization::denied:
      setError(
          "Microphone access is blocked. Allow it in the desktop's privacy settings (GNOME: "
          "Settings → Privacy → Microphone), then click Retry.");
      publishStatus();
      return;
    case MicAuthorization::notDetermined: {
      uint64_t generation;
      {
        std::lock_guard<std::mutex> guard(paramLock);
        generation = lifecycleGeneration;
      }
      hal.requestMicrophoneAccess([weak = weak_from_this(), generation](bool granted) {
        auto self = usable(weak);
        if (!self) return;
        // Routes live on the engine queue, so the answer is handed over to it. As this function is
        // itself running there, the "Requesting" text is published before the answer is handled.
        self->queue->post([weak, generation, granted] {
          auto engine = usable(weak);
          if (!engine) return;
          {
            std::lock_guard<std::mutex> guard(engine->paramLock);
            // The user may have switched the source or restarted in the meantime; an answer to an
            // older request must not open the microphone.
            if (engine->inputSource != "mic" || engine->lifecycleGeneration != generation) {
              return;
            }
          }
          if (granted) {
            engine->startMicRoute();
          } else {
            engine->setError(
                "Microphone access was denied. Allow it in the desktop's privacy settings "
                "(GNOME: Settings → Privacy → Microphone).");
            engine->publishStatus();
          }
        });
      });
      setError("Requesting microphone access…");
      publishStatus();
      return;
    }
    case MicAuthorization::authorized:
      micRouteAuthorised();
      return;
  }
}

// Picks a device, registers its callback and, if asked for, a monitor on the current output. The
// microphone is required and its failure is an error, while a missing output or a monitor that
// fails leaves capture running.
void CoreAudioTapEngine::micRouteAuthorised() {
  std::string selected;
  bool monitor;
  {
    std::lock_guard<std::mutex> guard(paramLock);
    selected = selectedInputUID;
    monitor = micMonitorEnabled;
  }

  struct Candidate {
    InputOption option;
    AudioObjectID id;
  };
  std::vector<Candidate> candidates;
  for (const auto& option : catalogue.listInputs(ownAggregate(), selected)) {
    auto id = catalogue.deviceIDForUID(option.uid);
    // Virtual devices and known loopback names are dropped along with devices without input
    // channels, as they may carry the computer's own sound, which a monitor would feed back.
    if (!id || !catalogue.hasChannels(*id, Scope::input)) continue;
    auto tran = hal.transportType(*id);
    if (tran.ok() && tran.value == kTransportVirtual) continue;
    const std::string lower = DeviceCatalogue::lowercase(option.name);
    if (containsAnyOf(lower, kMicLoopbackFragments, std::size(kMicLoopbackFragments))) continue;
    candidates.push_back(Candidate{option, *id});
  }

  // Order of preference: the selected UID, a name that looks built in, the system default, then
  // the first candidate. A selected device that was filtered out above is not used.
  const Candidate* chosen = nullptr;
  for (const auto& c : candidates) {
    if (!selected.empty() && c.option.uid == selected) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) {
    for (const auto& c : candidates) {
      if (containsAnyOf(DeviceCatalogue::lowercase(c.option.name), kBuiltInMicFragments,
                        std::size(kBuiltInMicFragments))) {
        chosen = &c;
        break;
      }
    }
  }
  if (!chosen) {
    for (const auto& c : candidates) {
      if (c.option.isDefault) {
        chosen = &c;
        break;
      }
    }
  }
  // The pointer refers into the candidate list, which must not change from here on.
  if (!chosen && !candidates.empty()) chosen = &candidates.front();
  std::optional<AudioObjectID> device;
  if (chosen) device = catalogue.deviceIDForUID(chosen->option.uid);
  if (!device) {
    setError(
        "No physical microphone or audio input device found. Monitors of outputs are not used.");
    publishStatus();
    return;
  }

  auto nameRead = hal.deviceName(*device);
  auto uidRead = hal.deviceUID(*device);
  const std::string name = nameRead.ok() ? nameRead.value : "Laptop Microphone";
  const std::string uid = uidRead.ok() ? uidRead.value : "";
  const double micRate = readRate(hal, *device, 48000);
  {
    std::lock_guard<std::mutex> guard(paramLock);
    currentInputName = name;
    currentInputUID = uid;
    currentSampleRate = micRate;
  }
  // The processor runs in the microphone callback, so the microphone's rate applies, not the
  // output's.
  dsp->setSampleRate(micRate);

  auto output = catalogue.currentOutputDevice();
  if (output) {
    std::lock_guard<std::mutex> guard(paramLock);
    currentOutputUID = output->uid;
    currentOutputName = output->name;
    currentIsAirPlay = output->isAirPlay;
  }
  {
    std::lock_guard<std::mutex> guard(paramLock);
    dualOutputActive = false;
    activeTapSampleRate = micRate;
    publishRealtimeLocked();
  }
  // No callback is registered at this point, so the buffer can be cleared without an audio thread
  // using it.
  ringBuffer.reset();

  auto proc = hal.createIOProc(
      *device, [this](const AudioBufferList& in, AudioBufferList&) { micCallback(in); });
  if (!proc.ok()) {
    setError("Could not open microphone " + name + " (" + statusWords(proc.status) + ").");
    publishStatus();
    return;
  }
  micRoute = std::make_unique<MicRoute>(hal, *device, proc.value);
  if (OSStatus s = micRoute->input->start(); s != kNoErr) {
    teardown();
    setError("Could not start microphone " + name + " (" + statusWords(s) + ").");
    publishStatus();
    return;
  }

  std::string mode = "mic-input";
  // The value of monitor was read at the start of this function; a later change comes through
  // setMicOptions, which rebuilds the route.
  if (monitor && output) {
    double outRate = output->sampleRate > 0 ? output->sampleRate : 48000;
    // Microphone frames per output frame: a 16000 Hz microphone on a 48000 Hz output gives one
    // third.
    const double ratio = micRate / outRate;
    auto mon =
        hal.createIOProc(output->id, [this, ratio](const AudioBufferList&, AudioBufferList& out) {
          monitorCallback(out, ratio);
        });
    if (mon.ok()) {
      micRoute->monitor.emplace(hal, output->id, mon.value);
      // Set before the start, because the first callback may run before start returns. That
      // callback then restarts the reader, as the microphone has been writing since before the
      // monitor began.
      rtMonitorStarting.store(true, std::memory_order_release);
      if (micRoute->monitor->start() == kNoErr) {
        mode = "mic-monitor";
      } else {
        // Only the monitor is given up; the mode stays "mic-input" and the microphone goes on
        // running.
        micRoute->monitor->destroyUnstarted();
        micRoute->monitor.reset();
      }
    }
  }
  {
    std::lock_guard<std::mutex> guard(paramLock);
    lastError.reset();
    currentEngineMode = mode;
    isRunning = true;
    runningFlag.store(true, std::memory_order_release);
  }
  publishStatus();
}

// ---------------------------------------------------------------------------------------------
// Audio threads

std::optional<CoreAudioTapEngine::StereoView> CoreAudioTapEngine::stereoView(
    const AudioBufferList& list) {
  // Takes the first two usable buffers and presents them as left and right with a common stride,
  // whether the channels are interleaved or separate. Empty buffers are skipped, and without a
  // usable one the result is empty and the callers produce nothing.
  const AudioBuffer* first = nullptr;
  const AudioBuffer* second = nullptr;
  for (uint32_t i = 0; i < list.numberBuffers && list.buffers; ++i) {
    const AudioBuffer& b = list.buffers[i];
    if (!b.data || b.dataByteSize == 0 || b.numberChannels == 0) continue;
    if (!first) {
      first = &b;
    } else {
      second = &b;
      break;
    }
  }
  if (!first) return std::nullopt;
  // Two separate buffers make a pair only when both are mono; a mono buffer followed by a
  // multichannel one would need two strides, so the mono one then feeds both sides.
  if (first->numberChannels == 1 && second && second->numberChannels == 1) {
    // The shorter buffer sets the length, so neither side is read past its end.
    const size_t frames = std::min(first->dataByteSize, second->dataByteSize) / sizeof(float);
    return StereoView{first->data, second->data, 1, frames};
  }
  const uint32_t ch = first->numberChannels;
  // Interleaved audio: 4096 bytes with two channels are 4096 / (4 * 2) = 512 frames at stride 2.
  // With more channels only the first two are used.
  const size_t frames = first->dataByteSize / (sizeof(float) * ch);
  if (frames == 0) return std::nullopt;
  // A mono buffer gives the same pointer for both sides, which the mute ramp checks for.
  return StereoView{first->data, ch >= 2 ? first->data + 1 : first->data, ptrdiff_t(ch), frames};
}

// Real-time: memset of the backend's buffers.
void CoreAudioTapEngine::zeroBuffers(AudioBufferList& list) {
  for (uint32_t i = 0; i < list.numberBuffers && list.buffers; ++i) {
    AudioBuffer& b = list.buffers[i];
    if (b.data && b.dataByteSize) std::memset(b.data, 0, b.dataByteSize);
  }
}

// Real-time: one atomic load, then arithmetic on the view.
void CoreAudioTapEngine::applyLocalMuteRamp(const StereoView& view, size_t frames) {
  const bool muted = rtMuted.load(std::memory_order_relaxed);
  float gain = localOutputGain.load(std::memory_order_relaxed);
  float target;
  // Muted heads for 0, and unmuted heads for 1 until the gain is back. Unmuted at full gain
  // returns at once and leaves the samples untouched.
  if (muted) {
    target = 0.0f;
  } else if (gain < 0.9999f) {
    target = 1.0f;
  } else {
    return;
  }
  // With a shared channel the gain must be applied once per frame; twice would square it.
  const bool sameChannel = view.left == view.right;
  for (size_t i = 0; i < frames; ++i) {
    // Each frame covers a fixed share of what is left, so the level glides and does not click.
    // From 1 towards 0 the gain is 0.998 after one frame and 0.996 after two.
    gain += (target - gain) * kMuteRampCoefficient;
    view.left[ptrdiff_t(i) * view.stride] *= gain;
    if (!sameChannel) view.right[ptrdiff_t(i) * view.stride] *= gain;
  }
  // The approach never quite arrives by itself, so the gain jumps to the target once closer than
  // 0.0001. Going from 1 to 0 takes about 4600 frames, some 96 ms at 48 kHz.
  if (std::fabs(gain - target) < 1e-4f) gain = target;
  // Kept between callbacks so that the next one goes on with the ramp where this one ended.
  localOutputGain.store(gain, std::memory_order_relaxed);
}

// Real-time: process() plus the mute ramp; nothing allocated, no lock.
void CoreAudioTapEngine::aggregateCallback(const AudioBufferList& input, AudioBufferList& output) {
  // Clearing first means that an early return, a short input or channels beyond the first two come
  // out as silence and not as old buffer contents.
  zeroBuffers(output);
  auto in = stereoView(input);
  auto out = stereoView(output);
  if (!in || !out) return;
  const size_t n = std::min(in->frames, out->frames);
  if (n > 0) {
    dsp->process(in->left, in->right, in->stride, out->left, out->right, out->stride, n);
  }
  applyLocalMuteRamp(*out, n);
}

// Real-time: process() into the preallocated scratch, then one ring write.
void CoreAudioTapEngine::tapCallback(const AudioBufferList& input) {
  auto in = stereoView(input);
  if (!in) return;
  // The scratch arrays limit one call; frames beyond kMaxCallbackFrames are dropped, not written
  // past the end.
  const size_t n = std::min(in->frames, kMaxCallbackFrames);
  dsp->process(in->left, in->right, in->stride, scratchL.data(), scratchR.data(), 1, n);
  ringBuffer.write(scratchL.data(), scratchR.data(), int64_t(n));
}

// Real-time: one ring read, then the mute ramp.
void CoreAudioTapEngine::primaryOutputCallback(AudioBufferList& output, double ratio,
                                               bool isAirPlay) {
  zeroBuffers(output);
  auto out = stereoView(output);
  if (!out) return;
  ringBuffer.read(out->left, out->right, out->stride, int64_t(out->frames), ratio);
  // The local mute is not applied to an AirPlay primary, so the receiver plays on while a built-in
  // second output goes silent.
  if (!isAirPlay) applyLocalMuteRamp(*out, out->frames);
}

// Real-time: atomic loads, one secondary ring read.
void CoreAudioTapEngine::secondaryOutputCallback(AudioBufferList& output, double ratio) {
  zeroBuffers(output);
  // The second output is cut at once, without a ramp, and the ring buffer is not read while muted.
  if (rtMuted.load(std::memory_order_relaxed)) return;
  const double delayMs = rtDualDelayMs.load(std::memory_order_relaxed);
  const float volume = rtDualVolume.load(std::memory_order_relaxed);
  const double tapRate = rtTapRate.load(std::memory_order_relaxed);
  auto out = stereoView(output);
  if (!out) return;
  // The delay is counted in tap frames, the unit of the ring buffer: 120 ms at 48000 Hz is 5760
  // frames.
  const auto delayFrames = uint64_t(std::max(0.0, delayMs * tapRate / 1000.0));
  ringBuffer.readSecondary(out->left, out->right, out->stride, int64_t(out->frames), delayFrames,
                           ratio, volume);
}

// Real-time: gain and clamp into preallocated buffers, process(), optionally one ring write.
void CoreAudioTapEngine::micCallback(const AudioBufferList& input) {
  auto in = stereoView(input);
  if (!in) return;
  const float gain = rtMicGain.load(std::memory_order_relaxed);
  const bool monitor = rtMicMonitor.load(std::memory_order_relaxed);
  const size_t n = std::min(in->frames, kMaxCallbackFrames);
  auto shape = [gain](float x) {
    const float y = x * gain;
    // Samples that are not finite become silence, so they do not reach the processor, and loud
    // ones are limited: 0.5 at gain 10 would be 5 and is held at 4.
    return std::isfinite(y) ? std::clamp(y, -4.0f, 4.0f) : 0.0f;
  };
  for (size_t i = 0; i < n; ++i) {
    micInL[i] = shape(in->left[ptrdiff_t(i) * in->stride]);
    micInR[i] = shape(in->right[ptrdiff_t(i) * in->stride]);
  }
  dsp->process(micInL.data(), micInR.data(), 1, scratchL.data(), scratchR.data(), 1, n);
  // Processing goes on without a monitor; only the write is left out, as nothing would read the
  // buffer.
  if (monitor) ringBuffer.write(scratchL.data(), scratchR.data(), int64_t(n));
}

// Real-time: one ring read.
void CoreAudioTapEngine::monitorCallback(AudioBufferList& output, double ratio) {
  zeroBuffers(output);
  auto out = stereoView(output);
  if (!out) return;
  // The exchange clears the flag as it reads it, so the reader is restarted once per monitor start
  // and not in every cycle.
  if (rtMonitorStarting.exchange(false, std::memory_order_acq_rel)) ringBuffer.restartReader();
  ringBuffer.read(out->left, out->right, out->stride, int64_t(out->frames), ratio);
}

}  // namespace vornek
