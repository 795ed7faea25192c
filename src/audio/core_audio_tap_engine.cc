#include "audio/core_audio_tap_engine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/core_audio_tap_engine_routes.h"

namespace vornek {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBundleIdentifier = "com.zentrolabs.eq";

}  // namespace

CoreAudioTapEngine::Identity CoreAudioTapEngine::ownIdentity() {
  return Identity{::getpid(), kBundleIdentifier};
}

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
  if (auto source = defaults.string(kInputSourceKey); source == "mic" || source == "system") {
    inputSource = *source;
  }
  if (auto uid = defaults.string(kSelectedInputUIDKey)) selectedInputUID = *uid;
  if (auto monitor = defaults.boolean(kMicMonitorKey)) micMonitorEnabled = *monitor;
  if (auto gain = defaults.number(kMicGainKey);
      gain && std::isfinite(*gain) && *gain >= 0.2 && *gain <= 10) {
    micGainValue = float(*gain);
  }
  publishRealtimeLocked();
}

CoreAudioTapEngine::~CoreAudioTapEngine() {
  if (queue->isCurrent()) {
    // The last reference went away inside one of our own queued tasks: the queue's thread ends
    // by itself once this task has returned.
    closeRoutes();
  } else {
    queue->sync([this] { closeRoutes(); });
  }
}

std::shared_ptr<CoreAudioTapEngine> CoreAudioTapEngine::usable(
    const std::weak_ptr<CoreAudioTapEngine>& weak) {
  auto self = weak.lock();
  if (!self || self->shutDown.load(std::memory_order_acquire)) return nullptr;
  return self;
}

void CoreAudioTapEngine::closeRoutes() {
  setRunning(false);
  teardown();
  destroyTap();
  removeDeviceListeners();
}

void CoreAudioTapEngine::setOnStatusChange(StatusCallback callback) {
  std::lock_guard<std::mutex> guard(callbackLock);
  onStatusChange = std::move(callback);
}

// ---------------------------------------------------------------------------------------------
// Public operations

void CoreAudioTapEngine::start() {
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
  auto close = [this] {
    closeRoutes();
    publishStatus();
  };
  queue->sync(close);
}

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
  s.dualSyncMs = std::clamp(dualSyncOverrideMs.value_or(autoLatencyMs), 0.0, kMaxDualDelayMs);
  s.dualLocalVolume = dualLocalVolume;
  s.autoLatencyMs = autoLatencyMs;
  s.availableOutputs = cachedOutputs;
  s.availableInputs = cachedInputs;
  s.error = lastError;
  s.underruns = hal.outputUnderruns();
  return s;
}

void CoreAudioTapEngine::selectInputSource(const std::string& source,
                                           std::optional<std::string> micUID) {
  const std::string normalised = source == "mic" ? "mic" : "system";
  uint64_t generation;
  std::string uid;
  {
    std::lock_guard<std::mutex> guard(paramLock);
    generation = ++switchGeneration;
    inputSource = normalised;
    if (micUID) selectedInputUID = *micUID;
    uid = selectedInputUID;
    ++lifecycleGeneration;
  }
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
    self->startSequence(false);
    self->refreshLists();
    self->publishStatus();
  });
}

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
      if (gain && !std::isnan(*gain)) self->micGainValue = float(std::clamp(*gain, 0.2, 10.0));
      monitorNow = self->micMonitorEnabled;
      gainNow = self->micGainValue;
      self->publishRealtimeLocked();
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
    auto id = self->catalogue.deviceIDForUID(uid);
    if (!id || self->hal.setDefaultOutputDevice(*id) != kNoErr) {
      self->publishStatus();
      return;
    }
    const uint64_t generation = self->bumpLifecycle();
    self->later(250ms, [generation](CoreAudioTapEngine& engine) {
      {
        std::lock_guard<std::mutex> guard(engine.paramLock);
        if (engine.lifecycleGeneration != generation) return;
      }
      engine.restartNow();
    });
  });
}

void CoreAudioTapEngine::setLocalOutputMuted(bool muted) {
  std::lock_guard<std::mutex> guard(paramLock);
  localOutputMuted = muted;
  publishRealtimeLocked();
}

bool CoreAudioTapEngine::running() const { return runningFlag.load(std::memory_order_acquire); }

void CoreAudioTapEngine::publishRealtimeLocked() {
  rtMuted.store(localOutputMuted, std::memory_order_relaxed);
  rtMicGain.store(micGainValue, std::memory_order_relaxed);
  rtMicMonitor.store(micMonitorEnabled, std::memory_order_relaxed);
  rtDualDelayMs.store(std::clamp(dualSyncOverrideMs.value_or(autoLatencyMs), 0.0, kMaxDualDelayMs),
                      std::memory_order_relaxed);
  rtDualVolume.store(dualLocalVolume, std::memory_order_relaxed);
}

bool CoreAudioTapEngine::isLocalOutputMuted() const {
  std::lock_guard<std::mutex> guard(paramLock);
  return localOutputMuted;
}

void CoreAudioTapEngine::waitUntilIdle() {
  if (!queue->isCurrent()) queue->sync([] {});
}

// ---------------------------------------------------------------------------------------------
// Engine queue

uint64_t CoreAudioTapEngine::bumpLifecycle() {
  std::lock_guard<std::mutex> guard(paramLock);
  return ++lifecycleGeneration;
}

void CoreAudioTapEngine::publishStatus() {
  Status s = status();
  mainLoop.post([weak = weak_from_this(), s = std::move(s)] {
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

void CoreAudioTapEngine::setRunning(bool running) {
  std::lock_guard<std::mutex> guard(paramLock);
  isRunning = running;
  runningFlag.store(running, std::memory_order_release);
}

void CoreAudioTapEngine::teardown() {
  micRoute.reset();
  secondOutputRoute.reset();
  tapRoute.reset();
  std::lock_guard<std::mutex> guard(paramLock);
  dualOutputActive = false;
}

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
    self->later(300ms, [](CoreAudioTapEngine& engine) {
      engine.refreshLists();
      engine.publishStatus();
    });
  };
  if (!defaultOutListenerBlock) {
    auto r = hal.addSystemListener(SystemProperty::defaultOutputDevice, queue, onDefaultOutput);
    if (r.ok()) {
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
}  // namespace vornek
