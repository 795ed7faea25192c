#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "audio/hal/pulse/instance_tag.h"
#include "audio/hal/pulse/pulse_hal_internal.h"
#include "audio/hal/pulse/tap_guard.h"

namespace vornek {

using namespace pulse_internal;

// ---------------------------------------------------------------------------------------------
// Taps.

HalResult<AudioObjectID> PulseHal::createProcessTap(const TapDescription& description) {
  Locked lock(apiMutex, *mainloop);
  if (!ensureReady()) return {kAudioHardwareNotRunningError, 0};
  // An unmuted tap would have to hear streams on their normal path: not what a null sink does.
  if (description.muteBehavior == TapMuteBehavior::unmuted) {
    return {kAudioHardwareUnsupportedOperationError, 0};
  }
  uint32_t rate = 48000;
  if (Device* out = findDeviceByName(defaultSinkName, true); out && out->rate > 0) {
    rate = out->rate;  // no resampling on the way to the usual output
  }
  std::random_device random;
  char nonce[17];
  snprintf(nonce, sizeof nonce, "%08x%08x", random(), random());
  std::string sinkName = std::string(kTapSinkPrefix) + nonce;
  std::string args = "sink_name=" + sinkName +
                     " format=float32le channels=2 rate=" + std::to_string(rate) +
                     " channel_map=front-left,front-right norewinds=1 sink_properties='"
                     "device.description=\"" +
                     std::string(kTapDescription) + "\" " + kOwnerProperty + "=\"" +
                     quoteFree(instanceTag) + "\"'";
  struct Load {
    PacedMainloop* mainloop;
    uint32_t index = PA_INVALID_INDEX;
  } load{mainloop.get()};
  bool ok = runOperation(pa_context_load_module(
      context, "module-null-sink", args.c_str(),
      [](pa_context*, uint32_t index, void* userdata) {
        auto* l = static_cast<Load*>(userdata);
        l->index = index;
        l->mainloop->signal();
      },
      &load));
  if (!ok || load.index == PA_INVALID_INDEX) return {kAudioHardwareIllegalOperationError, 0};
  // The guard is up before any stream can be moved onto the tap.
  if (!guard && !options.guardProgram.empty()) {
    guard = TapGuard::start(options.guardProgram, instanceTag, options.server);
  }

  auto tap = std::make_unique<Tap>();
  tap->hal = this;
  tap->id = objectIds.fresh();
  tap->description = description;
  tap->generation = generation;
  tap->moduleIndex = load.index;
  tap->sinkName = sinkName;
  tap->rate = rate;
  for (AudioObjectID process : description.processes) {
    if (auto pid = objectIds.keyOf(process, "pid:")) {
      tap->excludedPids.insert(pid_t(std::stol(*pid)));
    }
  }
  // The sink arrives through the subscription.
  if (!waitUntil([&] { return findDeviceByName(sinkName, true) != nullptr || !context; },
                 options.operationTimeout)) {
    if (context) runOperation(pa_context_unload_module(context, load.index, nullptr, nullptr));
    return {kAudioHardwareNotReadyError, 0};
  }
  tap->sinkIndex = findDeviceByName(sinkName, true)->index;
  // The monitor follows the sink volume (cubic): pin it at 100 % so the tap hears what the
  // applications play, bit for bit.
  pa_cvolume volume;
  pa_cvolume_set(&volume, 2, PA_VOLUME_NORM);
  runOperation(
      pa_context_set_sink_volume_by_name(context, sinkName.c_str(), &volume, nullptr, nullptr));
  runOperation(pa_context_set_sink_mute_by_name(context, sinkName.c_str(), 0, nullptr, nullptr));

  tap->engageEvent = api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* e, void* userdata) {
        a->defer_enable(e, 0);
        auto* t = static_cast<Tap*>(userdata);
        if (t->readers > 0 && !t->engaged) t->hal->engageTap(*t);
      },
      tap.get());
  api->defer_enable(tap->engageEvent, 0);
  AudioObjectID id = tap->id;
  Tap& ref = *tap;
  taps[id] = std::move(tap);
  if (description.muteBehavior == TapMuteBehavior::muted) engageTap(ref);
  return {kNoErr, id};
}

OSStatus PulseHal::destroyProcessTap(AudioObjectID id) {
  Locked lock(apiMutex, *mainloop);
  Tap* tap = findTap(id);
  if (!tap) return kAudioHardwareBadObjectError;
  // Readers first: nothing may record a sink that is about to go.
  for (auto& [aid, aggregate] : aggregates) {
    if (aggregate->tap != id) continue;
    for (auto& [pid, proc] : procs) {
      if (proc->device == aid) stopProc(*proc);
    }
  }
  releaseTap(*tap, true);
  OSStatus status = kNoErr;
  if (context && tap->generation == generation && tap->moduleIndex != PA_INVALID_INDEX) {
    SuccessWait wait{mainloop.get()};
    if (!runOperation(
            pa_context_unload_module(context, tap->moduleIndex, &SuccessWait::on, &wait)) ||
        !wait.success) {
      status = kAudioHardwareUnspecifiedError;
    }
  }
  if (tap->engageEvent) api->defer_free(tap->engageEvent);
  taps.erase(id);
  return status;
}

HalResult<StreamFormat> PulseHal::tapFormat(AudioObjectID id) {
  Locked lock(apiMutex, *mainloop);
  Tap* tap = findTap(id);
  if (!tap) return {kAudioHardwareBadObjectError, {}};
  return {kNoErr, {double(tap->rate), 2}};
}

OSStatus PulseHal::setTapDescription(AudioObjectID id, const TapDescription& description) {
  Locked lock(apiMutex, *mainloop);
  Tap* tap = findTap(id);
  if (!tap) return kAudioHardwareBadObjectError;
  tap->description.processes = description.processes;
  tap->description.bundleIDs = description.bundleIDs;
  tap->excludedPids.clear();
  for (AudioObjectID process : description.processes) {
    if (auto pid = objectIds.keyOf(process, "pid:")) {
      tap->excludedPids.insert(pid_t(std::stol(*pid)));
    }
  }
  return kNoErr;
}

bool PulseHal::tapExcludes(const Tap& tap, const pa_sink_input_info& info) {
  // Streams of modules (loopbacks, combine and remap sinks) are device plumbing, not
  // applications; moving them could close a loop through the tap.
  if (info.client == PA_INVALID_INDEX) return true;
  if (context && info.client == pa_context_get_index(context)) return true;
  const pa_proplist* props = info.proplist;
  if (!property(props, kStreamMarker).empty()) return true;
  if (property(props, PA_PROP_APPLICATION_NAME) == options.applicationName) return true;
  std::string pidText = property(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (!pidText.empty()) {
    pid_t pid = pid_t(std::atol(pidText.c_str()));
    if (pid == getpid() || tap.excludedPids.count(pid)) return true;
  }
  // Peers leave event sounds (bells, notifications) on their normal path.
  if (property(props, PA_PROP_MEDIA_ROLE) == "event") return true;
  for (const std::string& bundle : tap.description.bundleIDs) {
    if (bundle == property(props, PA_PROP_APPLICATION_ID) ||
        bundle == property(props, PA_PROP_APPLICATION_PROCESS_BINARY)) {
      return true;
    }
  }
  return false;
}

void PulseHal::moveOntoTap(Tap& tap, const pa_sink_input_info& info) {
  if (info.sink == tap.sinkIndex || tap.refused.count(info.index) || tapExcludes(tap, info)) {
    return;
  }
  for (auto& [id, d] : devices) {
    // Another instance's tap: leave its streams alone rather than chain taps.
    if (d->isSink && d->index == info.sink && d->isTapSink) return;
  }
  // Uncorked first: the server handles our requests in order, so the tap's readers are
  // running again before the stream's first sound reaches the tap.
  wakeTap(tap);
  Pending* p = Pending::make(this);
  AudioObjectID tapID = tap.id;
  uint32_t input = info.index;
  p->done = [this, tapID, input](int success) {
    Tap* t = findTap(tapID);
    if (!t) return;
    t->movesInFlight--;
    if (success && t->engaged) t->streams.insert(input);
    // "Don't move" streams answer with an error: they stay untapped and are not asked again.
    if (!success) t->refused.insert(input);
    checkQuiet(*t);
  };
  pa_operation* op = pa_context_move_sink_input_by_index(context, info.index, tap.sinkIndex,
                                                         &Pending::onSuccess, p);
  if (op) {
    tap.movesInFlight++;
    pa_operation_unref(op);
  } else {
    pendings.erase(p);
    delete p;
  }
}

void PulseHal::engageTap(Tap& tap) {
  if (!context || tap.generation != generation) return;
  tap.engaged = true;
  Pending* p = Pending::make(this);
  AudioObjectID tapID = tap.id;
  p->each = [this, tapID](const pa_sink_input_info* info) {
    trackSinkInput(*info);
    Tap* t = findTap(tapID);
    if (t && t->engaged) moveOntoTap(*t, *info);
  };
  p->done = [this, tapID](int) {
    if (Tap* t = findTap(tapID)) checkQuiet(*t);
  };
  pa_operation* op = pa_context_get_sink_input_info_list(context, &Pending::onSinkInput, p);
  if (op) {
    pa_operation_unref(op);
  } else {
    pendings.erase(p);
    delete p;
  }
}

void PulseHal::considerNewSinkInput(uint32_t index) {
  Tap* target = nullptr;
  for (auto& [id, tap] : taps) {
    if (tap->engaged) target = tap.get();  // the newest engaged tap
  }
  if (!target || !context) return;
  Pending* p = Pending::make(this);
  AudioObjectID tapID = target->id;
  p->each = [this, tapID](const pa_sink_input_info* info) {
    trackSinkInput(*info);
    Tap* t = findTap(tapID);
    if (t && t->engaged) moveOntoTap(*t, *info);
  };
  // The new stream woke every tap; one that does not end up there lets them fall quiet again.
  p->done = [this](int) {
    for (auto& [id, tap] : taps) checkQuiet(*tap);
  };
  pa_operation* op = pa_context_get_sink_input_info(context, index, &Pending::onSinkInput, p);
  if (op) {
    pa_operation_unref(op);
  } else {
    pendings.erase(p);
    delete p;
  }
}

void PulseHal::sinkInputChanged(uint32_t index, int kind) {
  if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
    // module-stream-restore puts an application's next stream straight onto the tap it was
    // moved to, where it plays once its buffer fills: uncork before even asking where it is.
    wakeAllTaps();
    considerNewSinkInput(index);
    return;
  }
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    for (auto& [id, tap] : taps) {
      if (tap->streams.erase(index)) checkQuiet(*tap);
    }
    return;
  }
  // A change may be a mixer moving a stream onto or off a tap; it is also every volume or
  // cork change, so ask only while there is a tap to keep count for.
  if (taps.empty() || !context) return;
  Pending* p = Pending::make(this);
  p->each = [this](const pa_sink_input_info* info) { trackSinkInput(*info); };
  if (auto* op = pa_context_get_sink_input_info(context, index, &Pending::onSinkInput, p)) {
    pa_operation_unref(op);
  } else {
    pendings.erase(p);
    delete p;
  }
}

void PulseHal::trackSinkInput(const pa_sink_input_info& info) {
  for (auto& [id, tap] : taps) {
    if (info.sink == tap->sinkIndex && tap->generation == generation && tap->engaged) {
      if (tap->streams.insert(info.index).second) wakeTap(*tap);
    } else if (tap->streams.erase(info.index)) {
      checkQuiet(*tap);
    }
  }
}

void PulseHal::checkQuiet(Tap& tap) {
  if (tap.quietTimer || !tap.engaged || !tap.streams.empty() || tap.movesInFlight > 0 || !context) {
    return;
  }
  bool awake = false;
  for (auto& [id, p] : procs) {
    if (p->tap == tap.id && p->started && !p->failed && !p->corked) awake = true;
  }
  if (!awake) return;
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, pa_usec_t(kQuietGrace.count()) * PA_USEC_PER_MSEC);
  tap.quietTimer = api->time_new(
      api, &when,
      [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* userdata) {
        auto* t = static_cast<Tap*>(userdata);
        a->time_free(e);
        t->quietTimer = nullptr;
        t->hal->quietenTap(*t);
      },
      &tap);
}

void PulseHal::quietenTap(Tap& tap) {
  if (!tap.engaged || !tap.streams.empty() || tap.movesInFlight > 0 || !context) return;
  for (auto& [id, proc] : procs) {
    Proc& p = *proc;
    if (p.tap != tap.id || !p.started || p.failed || p.corked || !p.record) continue;
    // One block of silence, as long as the analysis ring, so that meters and the spectrum settle
    // at silence instead of freezing on the last sound. Its output is not queued: the grace
    // period already played the filters' tails, and 85 ms more would sit in the playback
    // buffer as latency after the wake. Same thread and buffers as the I/O callbacks.
    std::fill(p.inData.begin(), p.inData.end(), 0.f);
    p.inBuffer.dataByteSize = uint32_t(kMaxBlockFrames * sizeof(float) * p.inChannels);
    if (p.kind == Proc::Kind::duplex) {
      p.outBuffer.dataByteSize = uint32_t(kMaxBlockFrames * sizeof(float) * p.outChannels);
      p.block(p.inList, p.outList);
    } else {
      p.block(p.inList, p.emptyList);
    }
    if (auto* op = pa_stream_cork(p.record, 1, nullptr, nullptr)) pa_operation_unref(op);
    p.corked = true;
  }
}

void PulseHal::wakeTap(Tap& tap) {
  if (tap.quietTimer) {
    api->time_free(tap.quietTimer);
    tap.quietTimer = nullptr;
  }
  bool woke = false;
  for (auto& [id, proc] : procs) {
    Proc& p = *proc;
    if (p.tap != tap.id || !p.corked) continue;
    p.corked = false;
    if (!context || p.failed) continue;
    woke = true;
    if (auto* op = pa_stream_cork(p.record, 0, nullptr, nullptr)) pa_operation_unref(op);
    // The playback fill rests elsewhere after a pause: put it back on target before steering.
    if (p.drift) p.drift->restart();
    p.dropFrames = 0;
    p.padFrames = 0;
  }
  // With its monitor corked the idle null sink may have fallen back to 2-second blocks, and
  // keeps the one it is in: the first sound would reach us late, in a burst the drift check
  // then skips. Suspending and resuming restarts its timer at our latency, as at the start.
  if (woke) {
    for (int suspend : {1, 0}) {
      if (auto* op =
              pa_context_suspend_sink_by_index(context, tap.sinkIndex, suspend, nullptr, nullptr)) {
        pa_operation_unref(op);
      }
    }
  }
}

void PulseHal::wakeAllTaps() {
  for (auto& [id, tap] : taps) {
    if (tap->engaged) wakeTap(*tap);
  }
}

void PulseHal::releaseTap(Tap& tap, bool wait) {
  tap.engaged = false;
  tap.refused.clear();
  tap.streams.clear();
  wakeTap(tap);  // a reader that outlives the release must not stay corked
  if (!context || tap.generation != generation || !cacheReady) return;
  moveAllOff(tap.sinkIndex, wait && !mainloop->inThread());
}

void PulseHal::moveAllOff(uint32_t sinkIndex, bool wait) {
  // Back to the default sink by an explicit move: that also clears what module-stream-restore
  // remembered of the move onto the tap, so the application's next stream follows the default
  // again. Unloading the null sink alone would strand that memory on a sink name that is gone.
  std::string target = restoreSinkName();
  if (target.empty()) return;  // no other sink: unloading the tap lets the server rescue them
  if (!wait) {
    Pending* p = Pending::make(this);
    p->each = [this, sinkIndex, target](const pa_sink_input_info* info) {
      if (info->sink != sinkIndex || !context) return;
      if (auto* op = pa_context_move_sink_input_by_name(context, info->index, target.c_str(),
                                                        nullptr, nullptr)) {
        pa_operation_unref(op);
      }
    };
    if (auto* op = pa_context_get_sink_input_info_list(context, &Pending::onSinkInput, p)) {
      pa_operation_unref(op);
    } else {
      pendings.erase(p);
      delete p;
    }
    return;
  }
  struct Collect {
    PacedMainloop* mainloop;
    uint32_t sink;
    std::vector<uint32_t> inputs;
  } collect{mainloop.get(), sinkIndex, {}};
  runOperation(pa_context_get_sink_input_info_list(
      context,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* c = static_cast<Collect*>(userdata);
        if (eol == 0 && info && info->sink == c->sink) c->inputs.push_back(info->index);
        if (eol != 0) c->mainloop->signal();
      },
      &collect));
  for (uint32_t input : collect.inputs) {
    if (!context) break;
    runOperation(
        pa_context_move_sink_input_by_name(context, input, target.c_str(), nullptr, nullptr));
  }
}

bool PulseHal::reclaimTapsOf(const std::string& owner) {
  Locked lock(apiMutex, *mainloop);
  if (!ensureReady()) return false;
  cleanupStaleTaps(owner);
  return context != nullptr;
}

pid_t PulseHal::guardProcess() {
  Locked lock(apiMutex, *mainloop);
  return guard ? guard->pid() : -1;
}

void PulseHal::cleanupStaleTaps(const std::string& deadOwner) {
  std::vector<std::pair<uint32_t, uint32_t>> stale;  // sink index, module
  for (auto& [id, d] : devices) {
    if (!d->isSink || !d->isTapSink) continue;
    bool ours = false;
    for (auto& [tid, tap] : taps) ours = ours || tap->sinkName == d->name;
    if (ours) continue;
    // A tap of another machine's client, or of a live instance, is not ours to remove; one
    // without an owner tag is.
    const std::string& owner = d->tapOwner;
    const bool isStale = (!deadOwner.empty() && owner == deadOwner) || !isInstanceTag(owner) ||
                         instanceTagGone(owner);
    if (isStale) stale.emplace_back(d->index, d->ownerModule);
  }
  for (auto [sinkIndex, module] : stale) {
    if (!context) return;
    moveAllOff(sinkIndex, true);
    if (module != PA_INVALID_INDEX) {
      runOperation(pa_context_unload_module(context, module, nullptr, nullptr));
    }
  }
}

std::string PulseHal::tapSinkName(AudioObjectID id) {
  Locked lock(apiMutex, *mainloop);
  Tap* tap = findTap(id);
  return tap ? tap->sinkName : "";
}

bool PulseHal::tapEngaged(AudioObjectID id) {
  Locked lock(apiMutex, *mainloop);
  Tap* tap = findTap(id);
  return tap && tap->engaged;
}

bool PulseHal::tapQuiet(AudioObjectID id) {
  Locked lock(apiMutex, *mainloop);
  bool corked = false, awake = false;
  for (auto& [pid, p] : procs) {
    if (p->tap != id || !p->started) continue;
    (p->corked ? corked : awake) = true;
  }
  return corked && !awake;
}

}  // namespace vornek
