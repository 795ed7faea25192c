#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "audio/hal/pulse/pulse_hal_internal.h"

namespace vornek {

using namespace pulse_internal;

// ---------------------------------------------------------------------------------------------
// Aggregates.

HalResult<AudioObjectID> PulseHal::createAggregateDevice(const AggregateDescription& desc) {
  Locked lock(apiMutex, *mainloop);
  if (!ensureReady()) return {kAudioHardwareNotRunningError, 0};
  // One tap, and at most the clock device as output: the shapes the routes use.
  if (desc.taps.size() != 1 || desc.subdevices.size() > 1) {
    return {kAudioHardwareUnsupportedOperationError, 0};
  }
  Tap* tap = findTapByUUID(desc.taps[0].uid);
  if (!tap || tap->generation != generation) return {kAudioHardwareBadDeviceError, 0};
  std::string clock = desc.clockDeviceUID.empty() && !desc.subdevices.empty()
                          ? desc.subdevices[0].uid
                          : desc.clockDeviceUID;
  if (!clock.empty()) {
    Device* out = findDeviceByName(clock, true);
    if (!out || out->isTapSink) return {kAudioHardwareBadDeviceError, 0};
  }
  auto aggregate = std::make_unique<Aggregate>();
  aggregate->id = objectIds.fresh();
  aggregate->description = desc;
  aggregate->tap = tap->id;
  aggregate->clockSink = clock;
  AudioObjectID id = aggregate->id;
  aggregates[id] = std::move(aggregate);
  return {kNoErr, id};
}

OSStatus PulseHal::destroyAggregateDevice(AudioObjectID device) {
  Locked lock(apiMutex, *mainloop);
  if (!findAggregate(device)) return kAudioHardwareBadObjectError;
  for (auto it = procs.begin(); it != procs.end();) {
    if (it->second->device == device) {
      stopProc(*it->second);
      it = procs.erase(it);
    } else {
      ++it;
    }
  }
  aggregates.erase(device);
  return kNoErr;
}

// ---------------------------------------------------------------------------------------------
// I/O callbacks.

HalResult<IOProcID> PulseHal::createIOProc(AudioObjectID device, IOBlock block) {
  Locked lock(apiMutex, *mainloop);
  if (!block) return {kAudioHardwareIllegalOperationError, 0};
  auto proc = std::make_unique<Proc>();
  proc->hal = this;
  proc->device = device;
  proc->block = std::move(block);
  if (Aggregate* a = findAggregate(device)) {
    Tap* tap = findTap(a->tap);
    if (!tap) return {kAudioHardwareBadDeviceError, 0};
    proc->tap = tap->id;
    proc->source = tap->sinkName + ".monitor";
    proc->rate = tap->rate;
    proc->inChannels = 2;
    pa_channel_map_init_stereo(&proc->inMap);
    if (!a->clockSink.empty()) {
      Device* out = findDeviceByName(a->clockSink, true);
      if (!out) return {kAudioHardwareBadDeviceError, 0};
      proc->kind = Proc::Kind::duplex;
      proc->sink = out->name;
      proc->outChannels = out->channelMap.channels;
      proc->outMap = out->channelMap;
    }
  } else if (Device* d = findDevice(device)) {
    if (d->isSink) {
      if (d->isTapSink) return {kAudioHardwareBadDeviceError, 0};
      proc->kind = Proc::Kind::playbackOnly;
      proc->sink = d->name;
      proc->outChannels = d->channelMap.channels;
      proc->outMap = d->channelMap;
    } else {
      proc->source = d->name;
      proc->inChannels = d->channelMap.channels;
      proc->inMap = d->channelMap;
    }
    proc->rate = d->rate;
  } else {
    return {kAudioHardwareBadObjectError, 0};
  }
  proc->allocate(proc->inChannels, proc->outChannels, kMaxBlockFrames);
  proc->id = nextHandle++;
  IOProcID id = proc->id;
  procs[id] = std::move(proc);
  return {kNoErr, id};
}

OSStatus PulseHal::startDevice(AudioObjectID device, IOProcID procID) {
  Locked lock(apiMutex, *mainloop);
  Proc* proc = findProc(device, procID);
  if (!proc) return kAudioHardwareBadObjectError;
  if (proc->started && !proc->failed) return kNoErr;
  if (proc->started) stopProc(*proc);  // a dead route restarts from scratch
  if (!ensureReady()) return kAudioHardwareNotRunningError;
  return startProc(*proc);
}

OSStatus PulseHal::stopDevice(AudioObjectID device, IOProcID procID) {
  Locked lock(apiMutex, *mainloop);
  Proc* proc = findProc(device, procID);
  if (!proc) return kAudioHardwareBadObjectError;
  stopProc(*proc);
  return kNoErr;
}

OSStatus PulseHal::destroyIOProc(AudioObjectID device, IOProcID procID) {
  Locked lock(apiMutex, *mainloop);
  Proc* proc = findProc(device, procID);
  if (!proc) return kAudioHardwareBadObjectError;
  stopProc(*proc);
  procs.erase(procID);
  return kNoErr;
}

namespace {

pa_proplist* streamProperties(const PulseHal::Options& options, const char* mediaName) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, mediaName);
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options.applicationName.c_str());
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, options.applicationID.c_str());
  pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, options.iconName.c_str());
  pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_ID, std::to_string(getpid()).c_str());
  pa_proplist_sets(props, kStreamMarker, "1");
  return props;
}

}  // namespace

// Real-time: runs on the PulseAudio thread for each recorded fragment. It copies into the
// preallocated buffers, calls the block and hands the result to libpulse, whose write takes a
// block from its shared-memory pool; nothing here allocates or waits.
void PulseHal::onRecordRead(pa_stream* stream, size_t, void* userdata) {
  auto& p = *static_cast<Proc*>(userdata);
  const size_t inFrameBytes = sizeof(float) * p.inChannels;
  const size_t outFrameBytes = sizeof(float) * p.outChannels;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (p.failed) {  // the output side is gone: nothing to play, and no reason to tap
      pa_stream_drop(stream);
      continue;
    }
    size_t frames = bytes / inFrameBytes;
    const auto* in = static_cast<const float*>(data);
    while (frames > 0) {
      size_t n = std::min<size_t>(frames, kMaxBlockFrames);
      if (in) {
        std::memcpy(p.inData.data(), in, n * inFrameBytes);
        in += n * p.inChannels;
      } else {
        std::memset(p.inData.data(), 0, n * inFrameBytes);  // a hole: the server lost data
      }
      p.inBuffer.dataByteSize = uint32_t(n * inFrameBytes);
      if (p.kind == Proc::Kind::duplex) {
        // Silence the drift check asked for, to bring a short fill up to its target: queued
        // once, ahead of this block, from the output buffer before it is filled.
        while (p.padFrames > 0) {
          const uint32_t pad = std::min<uint32_t>(p.padFrames, kMaxBlockFrames);
          std::memset(p.outData.data(), 0, pad * outFrameBytes);
          pa_stream_write(p.playback, p.outData.data(), pad * outFrameBytes, nullptr, 0,
                          PA_SEEK_RELATIVE);
          p.padFrames -= pad;
        }
        p.outBuffer.dataByteSize = uint32_t(n * outFrameBytes);
        p.block(p.inList, p.outList);
        // A backlog found by the drift check is skipped a block at a time: processed (so the
        // filters stay continuous with the input) but not queued.
        if (p.dropFrames > 0) {
          p.dropFrames = n >= p.dropFrames ? 0 : p.dropFrames - uint32_t(n);
        } else {
          pa_stream_write(p.playback, p.outData.data(), n * outFrameBytes, nullptr, 0,
                          PA_SEEK_RELATIVE);
        }
      } else {
        p.block(p.inList, p.emptyList);
      }
      frames -= n;
    }
    // The tap is being read: its applications may now be moved onto it without losing their
    // first sound (a fresh null sink stays silent for about two seconds).
    if (data && p.tap != 0 && !p.counted) {
      if (Tap* tap = p.hal->findTap(p.tap)) {
        p.counted = true;
        tap->readers++;
        if (!tap->engaged && tap->engageEvent) p.hal->api->defer_enable(tap->engageEvent, 1);
      }
    }
    pa_stream_drop(stream);
  }
}

// Real-time: runs on the PulseAudio thread when an output asks for data; fills the request
// from the block in preallocated chunks.
void PulseHal::onPlaybackWrite(pa_stream* stream, size_t bytes, void* userdata) {
  auto& p = *static_cast<Proc*>(userdata);
  const size_t frameBytes = sizeof(float) * p.outChannels;
  size_t frames = bytes / frameBytes;
  while (frames > 0) {
    size_t n = std::min<size_t>(frames, kMaxBlockFrames);
    p.outBuffer.dataByteSize = uint32_t(n * frameBytes);
    p.block(p.emptyList, p.outList);
    pa_stream_write(stream, p.outData.data(), n * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    frames -= n;
  }
}

void PulseHal::onStreamState(pa_stream* stream, void* userdata) {
  auto& p = *static_cast<Proc*>(userdata);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    // The server is gone, or the device ("Entity killed" for a "don't move" stream whose sink
    // was removed). The route is dead: hand the applications back to a real sink at once
    // rather than leave them silent on the tap until the engine restarts.
    if (p.started && !p.failed) {
      p.failed = true;
      if (p.counted) {
        p.counted = false;
        if (Tap* tap = p.hal->findTap(p.tap);
            tap && --tap->readers == 0 && tap->engaged &&
            tap->description.muteBehavior == TapMuteBehavior::mutedWhenTapped) {
          p.hal->releaseTap(*tap, false);
        }
      }
    }
  }
  p.hal->mainloop->signal();
}

OSStatus PulseHal::startProc(Proc& p) {
  p.failed = false;
  p.counted = false;
  p.corked = false;
  if (p.tap) {
    Tap* tap = findTap(p.tap);
    if (!tap || tap->generation != generation) return kAudioHardwareBadDeviceError;
  }
  if (!p.sink.empty() && !findDeviceByName(p.sink, true)) return kAudioHardwareBadDeviceError;
  if (p.tap == 0 && !p.source.empty() && !findDeviceByName(p.source, false)) {
    return kAudioHardwareBadDeviceError;
  }
  const uint32_t fragment = framesFor(options.recordFragmentMs, p.rate);
  const uint32_t target = framesFor(options.playbackTargetMs, p.rate);

  if (p.kind != Proc::Kind::recordOnly) {
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, p.rate, uint8_t(p.outChannels)};
    pa_proplist* props = streamProperties(options, "VORNEK EQ output");
    p.playback =
        pa_stream_new_with_proplist(context, "VORNEK EQ output", &sampleSpec, &p.outMap, props);
    pa_proplist_free(props);
    if (!p.playback) return kAudioHardwareBadStreamError;
    pa_stream_set_state_callback(p.playback, &PulseHal::onStreamState, &p);
    const uint32_t frameBytes = sizeof(float) * p.outChannels;
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    // A playback-only stream reads a ring fed on another clock: give it room for both jitters.
    attr.tlength = (p.kind == Proc::Kind::duplex ? target : 2 * target) * frameBytes;
    attr.fragsize = uint32_t(-1);
    // A duplex stream that ran dry starts again once it holds its target fill, which puts it
    // back where the drift controller keeps it without a new measurement.
    attr.prebuf = p.kind == Proc::Kind::duplex
                      ? framesFor(options.playbackFillMs, p.rate) * frameBytes
                      : uint32_t(-1);
    attr.minreq = p.kind == Proc::Kind::duplex ? uint32_t(-1) : fragment * frameBytes;
    auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_UNMUTED);
    if (p.kind == Proc::Kind::duplex) {
      flags = pa_stream_flags_t(flags | PA_STREAM_VARIABLE_RATE);
    } else {
      pa_stream_set_write_callback(p.playback, &PulseHal::onPlaybackWrite, &p);
    }
    // By name, never the default sink: a default that is (or becomes) a tap would feed itself.
    if (pa_stream_connect_playback(p.playback, p.sink.c_str(), &attr, flags, nullptr, nullptr) <
        0) {
      stopProc(p);
      return kAudioHardwareBadDeviceError;
    }
    waitUntil([&] { return !p.playback || pa_stream_get_state(p.playback) != PA_STREAM_CREATING; },
              options.operationTimeout);
    if (!p.playback || pa_stream_get_state(p.playback) != PA_STREAM_READY) {
      stopProc(p);
      return kAudioHardwareNotRunningError;
    }
  }

  if (p.kind != Proc::Kind::playbackOnly) {
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, p.rate, uint8_t(p.inChannels)};
    pa_proplist* props = streamProperties(options, "VORNEK EQ capture");
    p.record =
        pa_stream_new_with_proplist(context, "VORNEK EQ capture", &sampleSpec, &p.inMap, props);
    pa_proplist_free(props);
    if (!p.record) {
      stopProc(p);
      return kAudioHardwareBadStreamError;
    }
    pa_stream_set_state_callback(p.record, &PulseHal::onStreamState, &p);
    pa_stream_set_read_callback(p.record, &PulseHal::onRecordRead, &p);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = fragment * uint32_t(sizeof(float)) * p.inChannels;
    attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(p.record, p.source.c_str(), &attr, flags) < 0) {
      stopProc(p);
      return kAudioHardwareBadDeviceError;
    }
    p.started = true;  // the first fragments may arrive while we wait below
    waitUntil([&] { return !p.record || pa_stream_get_state(p.record) != PA_STREAM_CREATING; },
              options.operationTimeout);
    if (!p.record || pa_stream_get_state(p.record) != PA_STREAM_READY) {
      stopProc(p);
      return kAudioHardwareNotRunningError;
    }
    // An idle null sink renders in 2-second blocks and keeps the block it is in when a
    // low-latency stream arrives, so a fresh tap would deliver nothing for up to two seconds.
    // Suspending and resuming our own sink restarts its timer at the latency just asked for.
    if (Tap* tap = findTap(p.tap)) {
      for (int suspend : {1, 0}) {
        if (auto* op = pa_context_suspend_sink_by_index(context, tap->sinkIndex, suspend, nullptr,
                                                        nullptr)) {
          pa_operation_unref(op);
        }
      }
    }
  }
  p.started = true;

  if (p.kind == Proc::Kind::duplex) {
    p.drift.emplace(p.rate, double(framesFor(options.playbackFillMs, p.rate)));
    p.currentRate = p.rate;
    p.dropFrames = 0;
    p.padFrames = 0;
    pa_stream_set_underflow_callback(
        p.playback,
        [](pa_stream*, void* userdata) {
          // The stream waits for its prebuffer (the first target fill) before it plays again;
          // a raised target adds its silence now, while nothing plays. Measuring and
          // correcting afresh here made things worse: a reading taken while the refill was
          // still arriving asked for a drop that ran the stream dry again. A quiet route's
          // stream runs dry on purpose, which is no underrun.
          auto* proc = static_cast<Proc*>(userdata);
          if (proc->corked) return;
          proc->hal->underruns.fetch_add(1, std::memory_order_relaxed);
          if (proc->drift) proc->padFrames += proc->drift->underrun().padFrames;
        },
        &p);
    scheduleDriftCheck(p);
  }
  // A route started on an engaged tap that holds nothing goes quiet like the others.
  if (Tap* tap = findTap(p.tap)) checkQuiet(*tap);
  return kNoErr;
}

void PulseHal::scheduleDriftCheck(Proc& p) {
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, 500 * PA_USEC_PER_MSEC);
  p.driftTimer = api->time_new(
      api, &when,
      [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* userdata) {
        auto* proc = static_cast<Proc*>(userdata);
        a->time_free(e);
        proc->driftTimer = nullptr;
        if (!proc->started || proc->failed || !proc->playback) return;
        // A quiet route's playback stream has run dry: nothing to learn or steer.
        if (proc->corked) {
          proc->hal->scheduleDriftCheck(*proc);
          return;
        }
        if (proc->timingQuery) {  // the last one is still unanswered
          proc->hal->scheduleDriftCheck(*proc);
          return;
        }
        proc->timingQuery = pa_stream_update_timing_info(
            proc->playback,
            [](pa_stream* s, int success, void* ud) {
              auto* pr = static_cast<Proc*>(ud);
              if (pr->timingQuery) {
                pa_operation_unref(pr->timingQuery);
                pr->timingQuery = nullptr;
              }
              if (success && pr->playback == s) pr->hal->correctDrift(*pr);
            },
            proc);
        proc->hal->scheduleDriftCheck(*proc);
      },
      &p);
}

void PulseHal::correctDrift(Proc& p) {
  const pa_timing_info* timing = pa_stream_get_timing_info(p.playback);
  if (!timing || timing->write_index_corrupt || timing->read_index_corrupt) return;
  double fill = double(timing->write_index - timing->read_index) /
                (sizeof(float) * std::max(p.outChannels, 1u));
  if (!p.drift) return;
  // What an earlier correction still has to skip or add is part of the reading: without this,
  // a reading taken while a start-up backlog was being skipped asked for the same skip again.
  fill += double(p.padFrames) - double(p.dropFrames);
  const DriftController::Step step = p.drift->update(fill);
  if (step.dropFrames > 0) p.dropFrames = step.dropFrames;
  if (step.padFrames > 0) p.padFrames = step.padFrames;
  if (step.rate != p.currentRate) {
    p.currentRate = step.rate;
    if (auto* op = pa_stream_update_sample_rate(p.playback, step.rate, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }
}

void PulseHal::stopProc(Proc& p) {
  if (p.driftTimer) {
    api->time_free(p.driftTimer);
    p.driftTimer = nullptr;
  }
  if (p.timingQuery) {
    pa_operation_cancel(p.timingQuery);
    pa_operation_unref(p.timingQuery);
    p.timingQuery = nullptr;
  }
  for (pa_stream** slot : {&p.record, &p.playback}) {
    pa_stream* s = *slot;
    if (!s) continue;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_set_underflow_callback(s, nullptr, nullptr);
    pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(s);
    pa_stream_unref(s);
    *slot = nullptr;
  }
  bool wasStarted = p.started;
  p.started = false;
  p.failed = false;
  p.corked = false;
  if (p.counted) {
    p.counted = false;
    Tap* tap = findTap(p.tap);
    if (tap && --tap->readers == 0 && tap->engaged && wasStarted &&
        tap->description.muteBehavior == TapMuteBehavior::mutedWhenTapped) {
      releaseTap(*tap, true);
    }
  }
}

}  // namespace vornek
