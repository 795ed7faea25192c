// PulseHal's view of the server as devices: IDs and lookups, the system object (defaults,
// device list, processes), device properties and the system listeners. The connection and the
// server's cache are in pulse_hal.cc, taps and streams in pulse_hal_taps.cc and
// pulse_hal_streams.cc.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "audio/hal/pulse/pulse_hal_internal.h"

namespace vornek {

using namespace pulse_internal;

// ---------------------------------------------------------------------------------------------
// IDs and lookups.

PulseHal::Device* PulseHal::findDevice(AudioObjectID id) {
  // The map owns the device, so the pointer is good only while the main loop's lock is held. An
  // operation that waits for the server gives that lock up, and the entry may be gone afterwards.
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second.get();
}

PulseHal::Device* PulseHal::findDeviceByName(const std::string& name, bool isSink) {
  // The prefix keeps a sink and a source of the same name apart, as two keys with two IDs. Having
  // an ID is not enough: findDevice still decides whether a device is present under it.
  auto id = objectIds.find((isSink ? "sink:" : "source:") + name);
  return id ? findDevice(*id) : nullptr;
}

PulseHal::Aggregate* PulseHal::findAggregate(AudioObjectID id) {
  auto it = aggregates.find(id);
  return it == aggregates.end() ? nullptr : it->second.get();
}

PulseHal::Tap* PulseHal::findTap(AudioObjectID id) {
  auto it = taps.find(id);
  return it == taps.end() ? nullptr : it->second.get();
}

PulseHal::Tap* PulseHal::findTapByUUID(const std::string& uuid) {
  // Tap descriptions are matched one by one, in ID order, so if two taps carry the same UUID the
  // one with the lower ID is returned.
  for (auto& [id, tap] : taps) {
    if (tap->description.uuid == uuid) return tap.get();
  }
  return nullptr;
}

PulseHal::Proc* PulseHal::findProc(AudioObjectID device, IOProcID proc) {
  auto it = procs.find(proc);
  // A callback ID counts only together with its own device: a valid ID passed with another device
  // is treated like an unknown one.
  if (it == procs.end() || it->second->device != device) return nullptr;
  return it->second.get();
}

std::string PulseHal::restoreSinkName() {
  // The default is used only if it is a cached sink and not a tap sink; otherwise streams leaving
  // a tap could be sent to another tap, or to a sink that has gone.
  if (!defaultSinkName.empty() && !startsWith(defaultSinkName, kTapSinkPrefix) &&
      findDeviceByName(defaultSinkName, true)) {
    return defaultSinkName;
  }
  // The fallback is the first ordinary sink in ID order. With none at all the name is empty, which
  // callers have to expect.
  for (auto& [id, d] : devices) {
    if (d->isSink && !d->isTapSink) return d->name;
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// System object.

HalResult<AudioObjectID> PulseHal::defaultOutputDevice() {
  Locked lock(apiMutex, *mainloop);
  if (!ensureReady()) return {kAudioHardwareNotRunningError, 0};
  Device* d = findDeviceByName(defaultSinkName, true);
  // Tap sinks are kept in the cache although deviceList hides them, so a tap that has become the
  // server's default is reported as a bad device rather than exposed.
  if (!d || d->isTapSink) return {kAudioHardwareBadDeviceError, 0};
  return {kNoErr, d->id};
}

OSStatus PulseHal::setDefaultOutputDevice(AudioObjectID device) {
  Locked lock(apiMutex, *mainloop);
  if (!ensureReady()) return kAudioHardwareNotRunningError;
  Device* d = findDevice(device);
  if (!d || !d->isSink || d->isTapSink) return kAudioHardwareBadDeviceError;
  // Copied because runOperation releases the main loop's lock while it waits: a server event may
  // remove the device meanwhile, and d must not be used after the call.
  std::string name = d->name;
  SuccessWait wait{mainloop.get()};
  // There are two ways to fail: the operation does not complete, or it completes and the server
  // refuses the change. Both leave the cached default as it was.
  if (!runOperation(pa_context_set_default_sink(context, name.c_str(), &SuccessWait::on, &wait)) ||
      !wait.success) {
    return kAudioHardwareIllegalOperationError;
  }
  // The server's change event follows; answer the engine's next read without waiting for it.
  if (defaultSinkName != name) {
    defaultSinkName = name;
    notifyListeners(SystemProperty::defaultOutputDevice);
  }
  return kNoErr;
}

HalResult<AudioObjectID> PulseHal::defaultInputDevice() {
  Locked lock(apiMutex, *mainloop);
  if (!ensureReady()) return {kAudioHardwareNotRunningError, 0};
  Device* d = findDeviceByName(defaultSourceName, false);
  // PulseAudio can name a sink's monitor as the default source, for example when there is no
  // microphone; that does not count as an input device.
  if (!d || d->isMonitor) return {kAudioHardwareBadDeviceError, 0};
  return {kNoErr, d->id};
}

HalResult<std::vector<AudioObjectID>> PulseHal::deviceList() {
  Locked lock(apiMutex, *mainloop);
  if (!ensureReady()) return {kAudioHardwareNotRunningError, {}};
  // Sinks first, then sources, each in the server's order.
  std::vector<const Device*> listed;
  for (auto& [id, d] : devices) {
    if (!d->isMonitor && !d->isTapSink) listed.push_back(d.get());
  }
  // The map runs in ID order, so the server's order has to be restored. Sinks and sources are
  // numbered separately, hence direction is compared first: sink 3, source 1 and sink 0 come out
  // as sink 0, sink 3, source 1.
  std::stable_sort(listed.begin(), listed.end(), [](const Device* a, const Device* b) {
    if (a->isSink != b->isSink) return a->isSink;
    return a->index < b->index;
  });
  std::vector<AudioObjectID> out;
  for (const Device* d : listed) out.push_back(d->id);
  return {kNoErr, out};
}

HalResult<AudioObjectID> PulseHal::processObjectForPID(pid_t pid) {
  Locked lock(apiMutex, *mainloop);
  if (pid <= 0) return {kAudioHardwareBadObjectError, 0};
  // Our own process always has an object: its streams are recognised by client and pid.
  if (pid == getpid()) return {kNoErr, idFor("pid:" + std::to_string(pid))};
  if (!ensureReady()) return {kAudioHardwareNotRunningError, 0};
  // The callback is a plain function pointer and cannot capture, so the loop, the wanted pid and
  // the result travel through userdata. Search lives on this stack frame.
  struct Search {
    PacedMainloop* mainloop;
    pid_t pid;
    bool found = false;
  } search{mainloop.get(), pid};
  bool ok = runOperation(pa_context_get_sink_input_info_list(
      context,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* s = static_cast<Search*>(userdata);
        // The list callback runs once per stream with eol 0, then a last time with a nonzero eol
        // and no info, which ends the wait. The pid property is text, so the number is compared as
        // a string.
        if (eol == 0 && info &&
            property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) == std::to_string(s->pid)) {
          s->found = true;
        }
        if (eol != 0) s->mainloop->signal();
      },
      &search));
  if (!ok) return {kAudioHardwareNotRunningError, 0};
  // Like the hardware layer: no object while the process has produced no sound.
  return {kNoErr, search.found ? idFor("pid:" + std::to_string(pid)) : 0};
}

// ---------------------------------------------------------------------------------------------
// Device properties.

HalResult<std::string> PulseHal::deviceUID(AudioObjectID device) {
  Locked lock(apiMutex, *mainloop);
  // Aggregates are looked up before devices, here and in the other property reads. None of these
  // calls ensureReady: they answer from what is held in memory, without a round trip to the
  // server.
  if (Aggregate* a = findAggregate(device)) return {kNoErr, a->description.uid};
  if (Device* d = findDevice(device)) return {kNoErr, d->name};
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<std::string> PulseHal::deviceName(AudioObjectID device) {
  Locked lock(apiMutex, *mainloop);
  if (Aggregate* a = findAggregate(device)) return {kNoErr, a->description.name};
  if (Device* d = findDevice(device)) return {kNoErr, d->description};
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<uint32_t> PulseHal::transportType(AudioObjectID device) {
  Locked lock(apiMutex, *mainloop);
  if (findAggregate(device)) return {kNoErr, kTransportAggregate};
  if (Device* d = findDevice(device)) return {kNoErr, d->transport};
  return {kAudioHardwareBadObjectError, 0};
}

HalResult<double> PulseHal::nominalSampleRate(AudioObjectID device) {
  Locked lock(apiMutex, *mainloop);
  if (Aggregate* a = findAggregate(device)) {
    // The callback sees the tap's rate on both sides; the output stream is resampled.
    Tap* tap = findTap(a->tap);
    // An aggregate whose tap is gone gives a bad device error, which callers can tell from the bad
    // object error for an unknown ID.
    return tap ? HalResult<double>{kNoErr, double(tap->rate)}
               : HalResult<double>{kAudioHardwareBadDeviceError, 0};
  }
  if (Device* d = findDevice(device)) return {kNoErr, double(d->rate)};
  return {kAudioHardwareBadObjectError, 0};
}

HalResult<std::vector<uint32_t>> PulseHal::streamConfiguration(AudioObjectID device, Scope scope) {
  Locked lock(apiMutex, *mainloop);
  if (Aggregate* a = findAggregate(device)) {
    // The input side is the tap's stereo block. The output side has the clock sink's channel
    // count, such as 6 for a 5.1 sink, and is empty when there is no such sink.
    if (scope == Scope::input) return {kNoErr, {2}};
    Device* clock = a->clockSink.empty() ? nullptr : findDeviceByName(a->clockSink, true);
    if (scope == Scope::output && clock) return {kNoErr, {uint32_t(clock->channelMap.channels)}};
    return {kNoErr, {}};
  }
  Device* d = findDevice(device);
  if (!d) return {kAudioHardwareBadObjectError, {}};
  bool matches = (scope == Scope::output && d->isSink) || (scope == Scope::input && !d->isSink);
  // The wrong direction for a known device is an empty success, not an error.
  if (!matches) return {kNoErr, {}};
  return {kNoErr, {uint32_t(d->channelMap.channels)}};
}

HalResult<uint32_t> PulseHal::deviceLatency(AudioObjectID device, Scope scope) {
  Locked lock(apiMutex, *mainloop);
  Device* d = nullptr;
  // An aggregate answers with the latency of its clock sink, so the direction test below gives 0
  // for its input scope.
  if (Aggregate* a = findAggregate(device))
    d = findDeviceByName(a->clockSink, true);
  else
    d = findDevice(device);
  if (!d) return {kAudioHardwareBadObjectError, 0};
  if ((scope == Scope::output) != d->isSink) return {kNoErr, 0};
  // A network sink (AirPlay, tunnels) has a fixed latency of its own. A local device is
  // configured by the streams it serves; idle it reports a power-saving maximum (2 s for a
  // null sink) that nothing plays at, so report what our own stream asks for.
  if (d->network || d->transport == kTransportAirPlay) {
    // Microseconds become frames: 2,000,000 us at 48000 Hz is 96000 frames. Multiplying before
    // dividing keeps latencies below one second from being rounded away.
    return {kNoErr, uint32_t(d->configuredLatencyUs * d->rate / PA_USEC_PER_SEC)};
  }
  // With the default options at 48000 Hz, a sink's 20 ms is 960 frames and a source's 5 ms is 240.
  double ms = d->isSink ? options.playbackTargetMs : options.recordFragmentMs;
  return {kNoErr, framesFor(ms, d->rate)};
}

HalResult<uint32_t> PulseHal::safetyOffset(AudioObjectID device, Scope) {
  Locked lock(apiMutex, *mainloop);
  if (findAggregate(device) || findDevice(device)) return {kNoErr, 0};
  return {kAudioHardwareBadObjectError, 0};
}

HalResult<uint32_t> PulseHal::bufferFrameSize(AudioObjectID device, Scope) {
  Locked lock(apiMutex, *mainloop);
  uint32_t rate = 0;
  if (Aggregate* a = findAggregate(device)) {
    if (Tap* tap = findTap(a->tap)) rate = tap->rate;
  } else if (Device* d = findDevice(device)) {
    rate = d->rate;
  }
  // The rate is still 0 for an unknown ID and also for an aggregate whose tap is gone, so both end
  // here.
  if (rate == 0) return {kAudioHardwareBadObjectError, 0};
  return {kNoErr, framesFor(options.recordFragmentMs, rate)};
}

HalResult<std::vector<AudioObjectID>> PulseHal::streams(AudioObjectID device, Scope scope) {
  Locked lock(apiMutex, *mainloop);
  bool known = findAggregate(device) || findDevice(device);
  if (!known) return {kAudioHardwareBadObjectError, {}};
  // Only whether this list is empty matters below; its numbers are not returned. A device has one
  // stream, in its own direction.
  auto config = [&]() -> std::vector<uint32_t> {
    if (Aggregate* a = findAggregate(device)) {
      if (scope == Scope::input) return {2};
      return a->clockSink.empty() ? std::vector<uint32_t>{} : std::vector<uint32_t>{2};
    }
    Device* d = findDevice(device);
    bool matches = (scope == Scope::output && d->isSink) || (scope == Scope::input && !d->isSink);
    return matches ? std::vector<uint32_t>{1} : std::vector<uint32_t>{};
  }();
  if (config.empty()) return {kNoErr, {}};
  // An aggregate without a key of its own gets one built from its ID. The direction suffix keeps
  // its input and output streams apart; a sink's stream key looks like "stream:sink:NAME:out".
  std::string base = objectIds.keyOf(device).value_or("aggregate:" + std::to_string(device));
  return {kNoErr, {idFor("stream:" + base + (scope == Scope::input ? ":in" : ":out"))}};
}

HalResult<uint32_t> PulseHal::streamLatency(AudioObjectID stream) {
  Locked lock(apiMutex, *mainloop);
  if (!objectIds.keyOf(stream, "stream:")) {
    return {kAudioHardwareBadObjectError, 0};
  }
  // The server reports one latency per sink or source; it is in deviceLatency.
  return {kNoErr, 0};
}

// ---------------------------------------------------------------------------------------------
// Listeners and the microphone.

HalResult<ListenerID> PulseHal::addSystemListener(SystemProperty prop,
                                                  std::shared_ptr<SerialQueue> queue,
                                                  std::function<void()> block) {
  Locked lock(apiMutex, *mainloop);
  if (!queue || !block) return {kAudioHardwareIllegalOperationError, 0};
  // Handles start at 1, so the 0 returned with an error is never a listener's ID.
  const ListenerID id = nextHandle++;
  listeners.add(id, prop, queue, std::move(block));
  return {kNoErr, id};
}

OSStatus PulseHal::removeSystemListener(SystemProperty prop, ListenerID listener) {
  Locked lock(apiMutex, *mainloop);
  return listeners.remove(prop, listener) ? kNoErr : kAudioHardwareBadObjectError;
}

void PulseHal::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
  // The completion runs on the caller's thread before this returns, with no lock taken here, so it
  // may call back into the HAL.
  if (completion) completion(true);
}

}  // namespace vornek
