/*
 * Builds the engine's sound routes on the engine queue. A system start tears down the old route,
 * takes a snapshot of settings and devices, has planStart choose a route, and applies the plan by
 * creating the tap and then either an aggregate or a ring-buffer bridge. Its result is gathered in
 * a StartOutcome and becomes visible in one commitStart. The microphone start takes its own path
 * through the permission check and publishes its state itself. Work that finishes later, such as a
 * retry or a permission answer, compares lifecycleGeneration before it acts.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>

#include "audio/core_audio_tap_engine.h"
#include "audio/core_audio_tap_engine_routes.h"
#include "platform/secure_random.h"

namespace vornek {

namespace {

using namespace std::chrono_literals;

constexpr const char* kAggregateName = "VORNEK EQ Engine";
constexpr const char* kBridgeName = "VORNEK EQ Tap Bridge";
constexpr const char* kAggregateUIDPrefix = "com.zentrolabs.eq.aggregate.";
constexpr const char* kBridgeUIDPrefix = "com.zentrolabs.eq.taponly.";

std::string newUUIDString() {
  uint8_t b[16];
  if (!secureRandomBytes(b, sizeof b)) {
    // Uniqueness within this process is all a device UID needs; fall back to the clock.
    static std::atomic<uint64_t> counter{0};
    uint64_t t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    // The counter keeps two calls within the same clock tick apart.
    uint64_t c = ++counter;
    std::memcpy(b, &t, 8);
    std::memcpy(b + 8, &c, 8);
  }
  return uuidV4Text(b);
}

// NaN, infinity, zero and negative values all give the fallback. The bridge divides by the result,
// so a bad rate must not get through.
double positiveOr(double value, double fallback) {
  return std::isfinite(value) && value > 0 ? value : fallback;
}

// The fallback is returned unchecked, so callers that pass a device's reported rate wrap this in
// positiveOr.
double readRate(AudioHal& hal, AudioObjectID device, double fallback) {
  auto r = hal.nominalSampleRate(device);
  return r.ok() && std::isfinite(r.value) && r.value > 0 ? r.value : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The system tap's start: snapshot, plan, apply, one commit

void CoreAudioTapEngine::startSequence(bool refresh) {
  // The order matters: the routes are taken down before the tap that their aggregate reads from,
  // and the snapshot is read after both are gone.
  setRunning(false);
  teardown();
  destroyTap();
  if (refresh) refreshLists();
  uint64_t generation;
  const StartSnapshot snapshot = readStartSnapshot(generation);
  const StartPlan plan = planStart(snapshot);
  if (plan.route == StartPlan::Route::microphone) {
    setError(std::nullopt);
    // The microphone route bypasses applyStart and commitStart; it sets its own errors and running
    // state.
    startMicRoute();
    return;
  }
  applyStart(plan, generation);
}

// The settings and the generation are read under one lock, so they belong together. The device
// queries come after it is released, and fields that do not apply stay empty for planStart.
StartSnapshot CoreAudioTapEngine::readStartSnapshot(uint64_t& generation) {
  StartSnapshot s;
  {
    std::lock_guard<std::mutex> guard(paramLock);
    s.micSource = inputSource == "mic";
    s.dualEnabled = dualOutputEnabled;
    generation = lifecycleGeneration;
  }
  if (s.micSource) return s;
  s.primary = catalogue.currentOutputDevice();
  if (!s.primary) return s;
  const OutputDeviceInfo& primary = *s.primary;
  if (s.dualEnabled) {
    s.builtIn = catalogue.findBuiltInOutput(ownAggregate());
    // The system output itself is no second output: its latency is not needed.
    if (s.builtIn && s.builtIn->id == primary.id) s.builtIn.reset();
  }
  // Latency matters when a second output must be lined up with the primary or when the primary is
  // AirPlay; otherwise the query is skipped.
  if (s.builtIn || primary.isAirPlay) {
    s.primaryLatencyMs =
        catalogue.outputLatencyMs(primary.id, primary.isAirPlay, primary.sampleRate);
  }
  if (s.builtIn) {
    s.builtInLatencyMs = catalogue.outputLatencyMs(s.builtIn->id, false, s.builtIn->sampleRate);
  }
  s.ownProcess = catalogue.processObjectForPID(identity.pid);
  s.bundleID = identity.bundleID;
  return s;
}

void CoreAudioTapEngine::applyStart(const StartPlan& plan, uint64_t generation) {
  StartOutcome outcome;
  if (plan.route == StartPlan::Route::noOutput) {
    outcome.error = kNoOutputError;
    commitStart(outcome);
    return;
  }
  outcome.output = plan.primary;
  outcome.sampleRate = plan.primary.sampleRate;
  // A first value only: startAggregateRoute replaces it with the aggregate's rate, and
  // startTapOnlyBridge with the tap's.
  dsp->setSampleRate(plan.primary.sampleRate);
  {
    // The second output's callback reads the delay from its first block on.
    std::lock_guard<std::mutex> guard(paramLock);
    autoLatencyMs = plan.autoLatencyMs;
    if (plan.secondary) dualOutputName = plan.secondary->name;
    publishRealtimeLocked();
  }

  // The description is kept in a member because exclusionRetry later edits it and hands it to the
  // adapter again.
  tapDescription = plan.tap;
  tapDescription.uuid = newUUIDString();
  auto tap = hal.createProcessTap(tapDescription);
  if (!tap.ok() || tap.value == kAudioObjectUnknown) {
    // A success without a tap reads status 0.
    StartFailure failure = tapRefused(tap.status, airPlayRetryCount);
    airPlayRetryCount = failure.airPlayRetries;
    outcome.error = std::move(failure.error);
    commitStart(outcome);
    return;
  }
  tapID = tap.value;
  const std::string tapUUID = tapDescription.uuid;

  bool started = false;
  if (plan.route == StartPlan::Route::aggregate) {
    started = startAggregateRoute(plan.primary, tapUUID, outcome);
    if (!started) {
      // Removes what the failed aggregate attempt left in tapRoute. The tap itself stays, and the
      // bridge reuses it under the same UUID.
      teardown();
      started = startTapOnlyBridge(tapUUID, plan, outcome);
    }
  } else {
    started = startTapOnlyBridge(tapUUID, plan, outcome);
  }
  if (!started) {
    teardown();
    destroyTap();
    // The failure is worked out from the plan and the retry count alone; the adapter's status from
    // the failed route is not passed on.
    StartFailure failure = routeFailed(plan, airPlayRetryCount);
    airPlayRetryCount = failure.airPlayRetries;
    outcome.error = std::move(failure.error);
    outcome.dualActive = false;
    commitStart(outcome);
    if (failure.retryLater) {
      later(1100ms, [generation](CoreAudioTapEngine& engine) {
        {
          // The guard's scope must end before startSequence, which locks paramLock again in
          // readStartSnapshot; std::mutex is not recursive, so holding it would deadlock.
          std::lock_guard<std::mutex> guard(engine.paramLock);
          // A changed generation means a stop or another start came in since the snapshot, and
          // this retry no longer applies.
          if (engine.lifecycleGeneration != generation) return;
        }
        engine.startSequence(true);
      });
    }
    return;
  }
  // Success clears the count, so a later AirPlay failure gets its full number of attempts again.
  airPlayRetryCount = 0;
  outcome.running = true;
  commitStart(outcome);
  if (plan.excludeOwnProcessLater) exclusionRetry(3, tapID);
}

// All fields change under one lock, so a status reader cannot see the new device with the old
// running state. Fields the outcome leaves unset keep their earlier values. Publishing comes after
// the lock is released.
void CoreAudioTapEngine::commitStart(const StartOutcome& outcome) {
  {
    std::lock_guard<std::mutex> guard(paramLock);
    if (outcome.output) {
      currentOutputName = outcome.output->name;
      currentOutputUID = outcome.output->uid;
      currentIsAirPlay = outcome.output->isAirPlay;
    }
    if (outcome.sampleRate) currentSampleRate = *outcome.sampleRate;
    // A failed start leaves the mode of the last successful one in place.
    if (outcome.running) currentEngineMode = outcome.mode;
    dualOutputActive = outcome.dualActive;
    lastError = outcome.error;
    isRunning = outcome.running;
    runningFlag.store(outcome.running, std::memory_order_release);
  }
  publishStatus();
}

// Looks for the program's own process object and sets it as the tap's process list once found.
// Called with 3, it looks up to four times, at 0, 300, 600 and 900 ms, and then stops without
// reporting an error.
void CoreAudioTapEngine::exclusionRetry(int attemptsLeft, AudioObjectID expectedTap) {
  // A restart in the meantime has replaced or removed the tap this retry was meant for.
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

// Returns false without undoing anything: whatever was built is already owned by tapRoute, and
// applyStart calls teardown before it tries the bridge.
bool CoreAudioTapEngine::startAggregateRoute(const OutputDeviceInfo& output,
                                             const std::string& tapUUID, StartOutcome& outcome) {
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
  // Ownership passes here, before any later step can fail, so an early return cannot leak the
  // aggregate.
  tapRoute = std::make_unique<TapRoute>(hal, aggregate);

  auto rate = hal.nominalSampleRate(aggregate);
  if (rate.ok() && std::isfinite(rate.value) && rate.value > 0) {
    outcome.sampleRate = rate.value;
    dsp->setSampleRate(rate.value);
  }

  // The callbacks hold the engine by plain pointer: teardown stops and destroys every callback
  // before the engine goes away, and a weak reference resolved on the audio thread could end
  // up running the engine's destructor there.
  auto proc = hal.createIOProc(aggregate, [this](const AudioBufferList& in, AudioBufferList& out) {
    aggregateCallback(in, out);
  });
  if (!proc.ok()) return false;
  // Registered before the start, so a callback whose start fails is still destroyed with the
  // route.
  tapRoute->tapProc.emplace(hal, aggregate, proc.value);
  if (tapRoute->tapProc->start() != kNoErr) return false;

  outcome.dualActive = false;
  outcome.mode = "aggregate";
  return true;
}

// Captures through an aggregate that holds just the tap and plays through separate callbacks on
// the outputs, joined by ringBuffer. It needs a tap in tapID. On failure it returns false and
// leaves the cleanup to applyStart.
bool CoreAudioTapEngine::startTapOnlyBridge(const std::string& tapUUID, const StartPlan& plan,
                                            StartOutcome& outcome) {
  const OutputDeviceInfo& primary = plan.primary;
  // Done before any callback of this route exists, so nothing reads or writes the ring during the
  // reset.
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
  // The tap's own format comes first, then the aggregate's rate, then the primary's; if none is
  // usable the next line settles on 48000.
  if (auto format = hal.tapFormat(tapID);
      format.ok() && std::isfinite(format.value.sampleRate) && format.value.sampleRate > 0) {
    tapRate = format.value.sampleRate;
  } else {
    tapRate = readRate(hal, aggregate, primary.sampleRate);
  }
  tapRate = positiveOr(tapRate, 48000);
  const double outputRate = positiveOr(readRate(hal, primary.id, primary.sampleRate), 44100);
  // Tap frames consumed per output frame: a 44100 Hz tap on a 48000 Hz output gives 0.91875.
  const double primaryRatio = tapRate / outputRate;
  outcome.sampleRate = outputRate;
  // Processing happens before the ring, so it runs at the tap's rate while the status reports the
  // output's.
  dsp->setSampleRate(tapRate);

  auto tapProc = hal.createIOProc(
      aggregate, [this](const AudioBufferList& in, AudioBufferList&) { tapCallback(in); });
  if (!tapProc.ok()) return false;
  tapRoute->tapProc.emplace(hal, aggregate, tapProc.value);

  const bool primaryIsAirPlay = primary.isAirPlay;
  auto outProc = hal.createIOProc(primary.id, [this, primaryRatio, primaryIsAirPlay](
                                                  const AudioBufferList&, AudioBufferList& out) {
    primaryOutputCallback(out, primaryRatio, primaryIsAirPlay);
  });
  if (!outProc.ok()) return false;
  tapRoute->output.emplace(hal, primary.id, outProc.value);

  if (const auto& secondary = plan.secondary) {
    const double secondaryRate =
        positiveOr(readRate(hal, secondary->id, secondary->sampleRate), 44100);
    const double secondaryRatio = tapRate / secondaryRate;
    auto secProc = hal.createIOProc(
        secondary->id,
        [this, secondaryRatio, tapRate](const AudioBufferList&, AudioBufferList& out) {
          secondaryOutputCallback(out, secondaryRatio, tapRate);
        });
    // A second output that cannot be opened is left out and the bridge goes on with the primary
    // alone.
    if (secProc.ok()) {
      secondOutputRoute = std::make_unique<IOProcRegistration>(hal, secondary->id, secProc.value);
    }
  }

  if (tapRoute->tapProc->start() != kNoErr) return false;
  if (tapRoute->output->start() != kNoErr) {
    tapRoute->tapProc->stop();
    return false;
  }

  bool dual = false;
  if (secondOutputRoute) {
    if (secondOutputRoute->start() == kNoErr) {
      dual = true;
    } else {
      // This also clears the registration's flag, so the destructor run by reset() does not
      // destroy the callback a second time.
      secondOutputRoute->destroyUnstarted();
      secondOutputRoute.reset();
    }
  }
  outcome.dualActive = dual;
  outcome.mode = dual ? "dual-output" : (primaryIsAirPlay ? "airplay-bridge" : "split-bridge");
  return true;
}

// ---------------------------------------------------------------------------------------------
// The microphone's start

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
        // Taken before the request, so the answer can be matched to the start that asked for it.
        generation = lifecycleGeneration;
      }
      hal.requestMicrophoneAccess([weak = weak_from_this(), generation](bool granted) {
        auto self = usable(weak);
        if (!self) return;
        // The answer is carried over to the engine queue, where routes live. The task holds a weak
        // reference, so it does not keep the engine alive while it waits.
        self->queue->post([weak, generation, granted] {
          auto engine = usable(weak);
          if (!engine) return;
          {
            std::lock_guard<std::mutex> guard(engine->paramLock);
            if (engine->inputSource != "mic" || engine->lifecycleGeneration != generation) {
              return;
            }
          }
          if (granted) {
            // Runs the permission check again instead of assuming its result, so a state other
            // than authorized is still reported.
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

void CoreAudioTapEngine::micRouteAuthorised() {
  std::string selected;
  bool monitor;
  {
    std::lock_guard<std::mutex> guard(paramLock);
    selected = selectedInputUID;
    monitor = micMonitorEnabled;
  }

  std::vector<MicInput> inputs;
  for (auto& option : catalogue.listInputs(ownAggregate(), selected)) {
    auto id = catalogue.deviceIDForUID(option.uid);
    if (!id || !catalogue.hasChannels(*id, Scope::input)) continue;
    auto tran = hal.transportType(*id);
    // A transport that cannot be read counts as not virtual.
    inputs.push_back(MicInput{std::move(option), tran.ok() && tran.value == kTransportVirtual});
  }
  std::optional<AudioObjectID> device;
  if (auto chosen = chooseMicrophone(inputs, selected)) {
    device = catalogue.deviceIDForUID(inputs[*chosen].option.uid);
  }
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
  }
  // Neither the microphone's nor the monitor's callback exists yet, so the ring is idle here.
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
  if (monitor && output) {
    double outRate = output->sampleRate > 0 ? output->sampleRate : 48000;
    // Microphone frames per output frame, as in the bridge: 48000 over 44100 is about 1.088.
    const double ratio = micRate / outRate;
    auto mon =
        hal.createIOProc(output->id, [this, ratio](const AudioBufferList&, AudioBufferList& out) {
          monitorCallback(out, ratio);
        });
    if (mon.ok()) {
      micRoute->monitor.emplace(hal, output->id, mon.value);
      // Set before the start so that the monitor's first block sees it. The microphone has been
      // running since its own start, and the flag makes the reader begin afresh.
      rtMonitorStarting.store(true, std::memory_order_release);
      if (micRoute->monitor->start() == kNoErr) {
        mode = "mic-monitor";
      } else {
        micRoute->monitor->destroyUnstarted();
        // A failed monitor costs the playback alone: the microphone keeps running and the mode
        // stays "mic-input".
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
}  // namespace vornek
