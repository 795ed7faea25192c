/*
 * Simulates the system's audio hardware layer in memory: devices, process taps, aggregate devices,
 * I/O callbacks, listeners and microphone permission are records guarded by one mutex. Property,
 * tap, aggregate, I/O and listener calls pass through failure() first, which counts them and can
 * answer with an injected error before any record changes. I/O calls look up a device's clock
 * under the main mutex, release it, and then edit the callback list under the clock's own
 * callbackMutex. snapshotFor() condenses processes and taps into the voices one clock has to
 * carry. Listener posts and permission answers are gathered under the mutex but run after it is
 * released.
 */
#include "audio/hal/sim_hal.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "audio/hal/sim_hal_internal.h"
#include "platform/serial_queue.h"

namespace vornek {

SimHal::SimHal() : SimHal(Options{}) {}
SimHal::SimHal(Options opts) : options(opts) {}

SimHal::~SimHal() {
  stopFreeRunning();
  // Declared outside the inner block so that they outlive the guard: the records swapped into them
  // are destroyed when the destructor ends, with the mutex already free.
  std::map<AudioObjectID, std::unique_ptr<AggregateRec>> doomedAggregates;
  std::map<AudioObjectID, std::unique_ptr<DeviceRec>> doomedDevices;
  {
    std::lock_guard<std::mutex> guard(mutex);
    doomedAggregates.swap(aggregates);
    doomedDevices.swap(devices);
  }
  // Threads are joined here, outside the lock they may be waiting for.
}

// ---------------------------------------------------------------------------------------------
// Helpers (caller holds mutex)

std::optional<OSStatus> SimHal::failure(Op op, AudioObjectID object) {
  // The call is counted before a rule is looked for, so callCount() includes the calls that were
  // made to fail.
  ++calls[op];
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->op != op) continue;
    if (it->object && *it->object != object) continue;
    OSStatus status = it->status;
    // A positive count is used up by matching calls: with remaining at 2, two calls fail and the
    // second removes the rule. A rule whose count starts at zero or below is not counted down and
    // stays in force. The status was copied beforehand because erasing the rule invalidates the
    // iterator.
    if (it->remaining > 0 && --it->remaining == 0) failures.erase(it);
    return status;
  }
  return std::nullopt;
}

// Returns null for an unknown id. The pointer is borrowed from the map, so it must not be used
// once the mutex is released, when another thread could remove the device.
SimHal::DeviceRec* SimHal::findDevice(AudioObjectID id) {
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second.get();
}

const SimHal::DeviceRec* SimHal::findDevice(AudioObjectID id) const {
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second.get();
}

// Gives the I/O calls a shared reference to the clock, which keeps it alive after the mutex is
// released even if the device is destroyed meanwhile. The caller must pass an empty pointer, since
// an unknown id is recognised by the pointer still being null at the end.
OSStatus SimHal::clockOf(Op op, AudioObjectID device, std::shared_ptr<Clocked>& clocked) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(op, device)) return *f;
  if (auto* d = findDevice(device)) clocked = d->clocked;
  if (auto* a = findAggregate(device)) clocked = a->clocked;
  return clocked ? kNoErr : kAudioHardwareBadObjectError;
}

SimHal::AggregateRec* SimHal::findAggregate(AudioObjectID id) {
  auto it = aggregates.find(id);
  return it == aggregates.end() ? nullptr : it->second.get();
}

SimHal::Clocked* SimHal::findClocked(AudioObjectID id) {
  if (auto* d = findDevice(id)) return d->clocked.get();
  if (auto* a = findAggregate(id)) return a->clocked.get();
  return nullptr;
}

// Returns the posts instead of making them, so that the caller can run them after unlocking. Each
// closure holds its own copy of the block and a weak reference to the queue: a listener removed in
// between is still posted to, while a queue that has gone away is skipped.
std::vector<std::function<void()>> SimHal::listenerPosts(SystemProperty property) {
  std::vector<std::function<void()>> posts;
  for (const auto& l : listeners) {
    if (l.property != property) continue;
    posts.push_back([queue = l.queue, block = l.block] {
      if (auto q = queue.lock()) q->post(block);
    });
  }
  return posts;
}

// A process is listed by object id or by bundle id, and an empty bundle id matches nothing. An
// exclusive tap inverts the answer: with both lists empty it captures every process, while an
// ordinary tap with empty lists captures none.
bool SimHal::captures(const TapRec& tap, const ProcessRec& process) const {
  const auto& d = tap.description;
  bool listed =
      std::find(d.processes.begin(), d.processes.end(), process.objectID) != d.processes.end() ||
      (!process.config.bundleID.empty() && std::find(d.bundleIDs.begin(), d.bundleIDs.end(),
                                                     process.config.bundleID) != d.bundleIDs.end());
  return d.exclusive ? !listed : listed;
}

// One capturing tap with a mute behaviour other than unmuted is enough to silence the process on
// its device. Whether an aggregate uses that tap plays no part.
bool SimHal::mutedOnNormalPath(const ProcessRec& process) const {
  for (const auto& [id, tap] : taps) {
    if (tap->description.muteBehavior != TapMuteBehavior::unmuted && captures(*tap, process)) {
      return true;
    }
  }
  return false;
}

// A process without an output UID follows the default output. One that names a missing device gets
// the unknown object and is heard nowhere; it does not fall back to the default.
AudioObjectID SimHal::processTarget(const ProcessRec& process) const {
  if (!process.config.outputUID.empty()) {
    for (const auto& [id, d] : devices) {
      if (d->config.uid == process.config.outputUID) return id;
    }
    return kAudioObjectUnknown;
  }
  return defaultOutput;
}

// Rebuilds the voice list of one clock; the caller holds the mutex. A device clock takes the
// processes that play to it and are not muted by a tap, an aggregate clock those that its taps
// capture. Processes that contribute nothing take no slot, so the kMaxProcesses limit applies to
// the voices kept, not to the processes looked at.
void SimHal::snapshotFor(Clocked& c) {
  c.voiceCount = 0;
  for (const auto& [pid, p] : processes) {
    if (c.voiceCount == kMaxProcesses) break;
    Clocked::Voice v;
    v.signal = p->config.signal;
    if (c.kind == Clocked::Kind::device) {
      v.toOutput = processTarget(*p) == c.id && !mutedOnNormalPath(*p);
    } else {
      for (size_t j = 0; j < c.tapIDs.size() && j < size_t(kMaxTapsPerAggregate); ++j) {
        auto it = taps.find(c.tapIDs[j]);
        // Bit j stands for position j in tapIDs: a process captured by the first and third tap
        // gets 1 + 4 = 5. A destroyed tap leaves its bit clear and the others keep their
        // positions, so tapIDs must not be compacted.
        if (it != taps.end() && captures(*it->second, *p)) v.tapMask |= uint8_t(1u << j);
      }
    }
    if (v.toOutput || v.tapMask) c.voices[size_t(c.voiceCount++)] = v;
  }
}

// Replaces defaults whose object no longer exists, so it has to run after the removal. A default
// that is still present is left alone, even if a better candidate exists. Posts are appended to
// the caller's list, to be run once the mutex is released.
void SimHal::chooseDefaults(std::vector<std::function<void()>>& posts) {
  auto hasOutputs = [](const DeviceRec& d) {
    return std::any_of(d.config.outputChannels.begin(), d.config.outputChannels.end(),
                       [](uint32_t c) { return c > 0; });
  };
  auto hasInputs = [](const DeviceRec& d) {
    return std::any_of(d.config.inputChannels.begin(), d.config.inputChannels.end(),
                       [](uint32_t c) { return c > 0; });
  };
  // An aggregate may remain the default output, but the replacement is picked from plain devices
  // only: the lowest id with at least one output channel, as the map is ordered by id.
  if (!findDevice(defaultOutput) && !findAggregate(defaultOutput)) {
    AudioObjectID next = kAudioObjectUnknown;
    for (const auto& [id, d] : devices) {
      if (hasOutputs(*d)) {
        next = id;
        break;
      }
    }
    // With no output device left and the default already unknown, nothing has changed and
    // listeners are not told.
    if (next != defaultOutput) {
      defaultOutput = next;
      auto more = listenerPosts(SystemProperty::defaultOutputDevice);
      posts.insert(posts.end(), more.begin(), more.end());
    }
  }
  if (!findDevice(defaultInput)) {
    defaultInput = kAudioObjectUnknown;
    for (const auto& [id, d] : devices) {
      if (hasInputs(*d)) {
        defaultInput = id;
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// System object

HalResult<AudioObjectID> SimHal::defaultOutputDevice() {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::defaultOutputDevice, kAudioObjectSystemObject)) return {*f};
  return {kNoErr, defaultOutput};
}

OSStatus SimHal::setDefaultOutputDevice(AudioObjectID device) {
  std::vector<std::function<void()>> posts;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (auto f = failure(Op::setDefaultOutputDevice, device)) return *f;
    const DeviceRec* d = findDevice(device);
    const AggregateRec* a = findAggregate(device);
    // Anything that is not an output device, as the sound server answers.
    if (!d && !a) return kAudioHardwareBadDeviceError;
    const auto& outs = d ? d->config.outputChannels : a->outputChannels;
    if (std::none_of(outs.begin(), outs.end(), [](uint32_t c) { return c > 0; })) {
      return kAudioHardwareBadDeviceError;
    }
    // Choosing the current default again succeeds without notifying anyone.
    if (defaultOutput != device) {
      defaultOutput = device;
      posts = listenerPosts(SystemProperty::defaultOutputDevice);
    }
  }
  for (auto& p : posts) p();
  return kNoErr;
}

HalResult<AudioObjectID> SimHal::defaultInputDevice() {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::defaultInputDevice, kAudioObjectSystemObject)) return {*f};
  return {kNoErr, defaultInput};
}

HalResult<std::vector<AudioObjectID>> SimHal::deviceList() {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::deviceList, kAudioObjectSystemObject)) return {*f, {}};
  std::vector<AudioObjectID> ids;
  for (const auto& [id, d] : devices) ids.push_back(id);
  for (const auto& [id, a] : aggregates) ids.push_back(id);
  // Each map is ordered in itself, but the two id ranges can interleave: devices 2 and 9 with
  // aggregate 5 must come out as 2, 5, 9.
  std::sort(ids.begin(), ids.end());
  return {kNoErr, std::move(ids)};
}

HalResult<AudioObjectID> SimHal::processObjectForPID(pid_t pid) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::processObjectForPID, kAudioObjectSystemObject)) return {*f};
  auto it = processes.find(pid);
  // A pid without a process record is not an error: the call succeeds with the unknown object, so
  // callers have to check the value as well as the status.
  return {kNoErr, it == processes.end() ? kAudioObjectUnknown : it->second->objectID};
}

// ---------------------------------------------------------------------------------------------
// Device properties

HalResult<std::string> SimHal::deviceUID(AudioObjectID device) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::deviceUID, device)) return {*f, {}};
  if (auto* d = findDevice(device)) return {kNoErr, d->config.uid};
  if (auto* a = findAggregate(device)) return {kNoErr, a->description.uid};
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<std::string> SimHal::deviceName(AudioObjectID device) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::deviceName, device)) return {*f, {}};
  if (auto* d = findDevice(device)) return {kNoErr, d->config.name};
  if (auto* a = findAggregate(device)) return {kNoErr, a->description.name};
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<uint32_t> SimHal::transportType(AudioObjectID device) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::transportType, device)) return {*f};
  if (auto* d = findDevice(device)) return {kNoErr, d->config.transport};
  if (findAggregate(device)) return {kNoErr, kTransportAggregate};
  return {kAudioHardwareBadObjectError};
}

HalResult<double> SimHal::nominalSampleRate(AudioObjectID device) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::nominalSampleRate, device)) return {*f};
  if (auto* d = findDevice(device)) return {kNoErr, d->config.nominalRate};
  if (auto* a = findAggregate(device)) return {kNoErr, a->nominalRate};
  return {kAudioHardwareBadObjectError};
}

HalResult<std::vector<uint32_t>> SimHal::streamConfiguration(AudioObjectID device, Scope scope) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::streamConfiguration, device)) return {*f, {}};
  // Refused before the lookup, so a global query on an unknown device reports the unknown
  // property, not the bad object.
  if (scope == Scope::global) return {kAudioHardwareUnknownPropertyError, {}};
  const bool out = scope == Scope::output;
  if (auto* d = findDevice(device)) {
    return {kNoErr, out ? d->config.outputChannels : d->config.inputChannels};
  }
  if (auto* a = findAggregate(device)) {
    return {kNoErr, out ? a->outputChannels : a->inputChannels};
  }
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<uint32_t> SimHal::deviceLatency(AudioObjectID device, Scope) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::deviceLatency, device)) return {*f};
  if (auto* d = findDevice(device)) return {kNoErr, d->config.latencyFrames};
  if (findAggregate(device)) return {kNoErr, 0};
  return {kAudioHardwareBadObjectError};
}

HalResult<uint32_t> SimHal::safetyOffset(AudioObjectID device, Scope) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::safetyOffset, device)) return {*f};
  if (auto* d = findDevice(device)) return {kNoErr, d->config.safetyOffsetFrames};
  if (findAggregate(device)) return {kNoErr, 0};
  return {kAudioHardwareBadObjectError};
}

HalResult<uint32_t> SimHal::bufferFrameSize(AudioObjectID device, Scope) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::bufferFrameSize, device)) return {*f};
  if (auto* d = findDevice(device)) return {kNoErr, d->config.bufferFrameSize};
  // An aggregate has no buffer setting of its own. Its clock holds the size taken at creation,
  // from the clock device or, without one, from the tap options.
  if (auto* a = findAggregate(device)) return {kNoErr, a->clocked->frames};
  return {kAudioHardwareBadObjectError};
}

HalResult<std::vector<AudioObjectID>> SimHal::streams(AudioObjectID device, Scope scope) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::streams, device)) return {*f, {}};
  if (auto* d = findDevice(device)) {
    if (scope == Scope::output) return {kNoErr, d->streamIDs};
    return {kNoErr, {}};
  }
  // Input scope on a device and any scope on an aggregate give success with an empty list; the
  // error is kept for ids that do not exist.
  if (findAggregate(device)) return {kNoErr, {}};
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<uint32_t> SimHal::streamLatency(AudioObjectID stream) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::streamLatency, stream)) return {*f};
  for (const auto& [id, d] : devices) {
    for (size_t i = 0; i < d->streamIDs.size(); ++i) {
      // The two lists run in parallel: the stream at position i has the latency at position i, so
      // a device needs at least as many latencies as stream ids.
      if (d->streamIDs[i] == stream) return {kNoErr, d->config.outputStreamLatencies[i]};
    }
  }
  return {kAudioHardwareBadStreamError};
}

// ---------------------------------------------------------------------------------------------
// Taps

HalResult<AudioObjectID> SimHal::createProcessTap(const TapDescription& description) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::createProcessTap, kAudioObjectSystemObject)) return {*f};
  // The uuid is how createAggregateDevice() finds a tap, so it must be present and unique among
  // the live taps.
  if (description.uuid.empty()) return {kAudioHardwareIllegalOperationError};
  for (const auto& [id, t] : taps) {
    if (t->description.uuid == description.uuid) return {kAudioHardwareIllegalOperationError};
  }
  auto tap = std::make_unique<TapRec>();
  tap->id = nextObjectID++;
  tap->description = description;
  // A positive rate in the options wins. Otherwise the tap takes the nominal rate of the default
  // output device, or 48000 when there is none or when the default is an aggregate, which
  // findDevice() does not see.
  double rate = options.tapSampleRate;
  if (rate <= 0) {
    const DeviceRec* d = findDevice(defaultOutput);
    rate = d ? d->config.nominalRate : 48000;
  }
  tap->sampleRate = rate;
  AudioObjectID id = tap->id;
  taps.emplace(id, std::move(tap));
  return {kNoErr, id};
}

OSStatus SimHal::destroyProcessTap(AudioObjectID tap) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::destroyProcessTap, tap)) return *f;
  // Aggregates that list the tap keep its id. snapshotFor() looks each id up again and passes over
  // those that are gone.
  return taps.erase(tap) ? kNoErr : kAudioHardwareBadObjectError;
}

HalResult<StreamFormat> SimHal::tapFormat(AudioObjectID tap) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::tapFormat, tap)) return {*f};
  auto it = taps.find(tap);
  if (it == taps.end()) return {kAudioHardwareBadObjectError};
  // Two channels whatever the tapped processes play, matching the two-channel input buffer that an
  // aggregate gives each tap.
  return {kNoErr, StreamFormat{it->second->sampleRate, 2}};
}

OSStatus SimHal::setTapDescription(AudioObjectID tap, const TapDescription& description) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::setTapDescription, tap)) return *f;
  auto it = taps.find(tap);
  if (it == taps.end()) return kAudioHardwareBadObjectError;
  std::string uuid = it->second->description.uuid;  // the identity of a tap never changes
  it->second->description = description;
  it->second->description.uuid = uuid;
  return kNoErr;
}

// ---------------------------------------------------------------------------------------------
// Aggregates

HalResult<AudioObjectID> SimHal::createAggregateDevice(const AggregateDescription& description) {
  std::vector<std::function<void()>> posts;
  AudioObjectID id = kAudioObjectUnknown;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (auto f = failure(Op::createAggregateDevice, kAudioObjectSystemObject)) return {*f};
    if (description.uid.empty()) return {kAudioHardwareIllegalOperationError};
    // The uid must be new among devices and aggregates alike, because deviceUID() reports both
    // kinds and a clash would make them indistinguishable.
    for (const auto& [did, d] : devices) {
      if (d->config.uid == description.uid) return {kAudioHardwareIllegalOperationError};
    }
    for (const auto& [aid, a] : aggregates) {
      if (a->description.uid == description.uid) return {kAudioHardwareIllegalOperationError};
    }
    auto uidToDevice = [this](const std::string& uid) -> DeviceRec* {
      for (auto& [did, d] : devices) {
        if (d->config.uid == uid) return d.get();
      }
      return nullptr;
    };
    for (const auto& member : description.subdevices) {
      DeviceRec* d = uidToDevice(member.uid);
      if (!d) return {kAudioHardwareBadDeviceError};
      if (!d->config.aggregatable) return {kAudioHardwareIllegalOperationError};
    }
    std::vector<AudioObjectID> tapIDs;
    for (const auto& member : description.taps) {
      auto it = std::find_if(taps.begin(), taps.end(), [&](const auto& entry) {
        return entry.second->description.uuid == member.uid;
      });
      if (it == taps.end()) return {kAudioHardwareBadObjectError};
      tapIDs.push_back(it->first);
    }
    // Each tap needs its own bit in a voice's tapMask, which limits how many one aggregate can
    // hold. A tap named twice counts twice.
    if (tapIDs.size() > size_t(kMaxTapsPerAggregate)) return {kAudioHardwareIllegalOperationError};
    // The clock is the device named for it, else the first subdevice. With neither, the aggregate
    // can still run from its taps, but without taps as well there is nothing to drive it and the
    // request is refused.
    DeviceRec* clock = nullptr;
    if (!description.clockDeviceUID.empty()) {
      clock = uidToDevice(description.clockDeviceUID);
      if (!clock) return {kAudioHardwareBadDeviceError};
    } else if (!description.subdevices.empty()) {
      clock = uidToDevice(description.subdevices.front().uid);
    }
    if (!clock && tapIDs.empty()) return {kAudioHardwareIllegalOperationError};

    auto agg = std::make_unique<AggregateRec>();
    agg->id = nextObjectID++;
    agg->description = description;
    agg->inputChannels.assign(tapIDs.size(), 2);
    if (clock) {
      agg->clockDevice = clock->id;
      agg->nominalRate = clock->config.nominalRate;
      // Outputs come from the clock device alone; further subdevices are checked but add no
      // channels.
      agg->outputChannels = clock->config.outputChannels;
      const Clocked& dc = *clock->clocked;
      agg->clocked =
          std::make_shared<Clocked>(agg->id, Clocked::Kind::aggregate, dc.rate, dc.frames, nowNs);
      // The aggregate writes to the same recording as its clock device, yet its own clock starts
      // now. The offset is the number of device frames already elapsed: 0.5 s after the device
      // started, at 48000 Hz, it is 24000.
      agg->clocked->recording = clock->recording;
      agg->clocked->recordingOffset =
          int64_t(std::llround(double(nowNs - dc.startNs) * dc.rate / 1e9));
    } else {
      // Without a clock device the first tap sets the rate. The list cannot be empty here, since
      // that case was refused above.
      agg->nominalRate = taps[tapIDs.front()]->sampleRate;
      agg->clocked = std::make_shared<Clocked>(agg->id, Clocked::Kind::tapAggregate,
                                               agg->nominalRate, options.tapBufferFrames, nowNs);
    }
    agg->clocked->tapIDs = tapIDs;
    agg->clocked->layoutBuffers(agg->inputChannels, agg->outputChannels);
    id = agg->id;
    aggregates.emplace(id, std::move(agg));
    posts = listenerPosts(SystemProperty::devices);
  }
  for (auto& p : posts) p();
  return {kNoErr, id};
}

OSStatus SimHal::destroyAggregateDevice(AudioObjectID device) {
  std::vector<std::function<void()>> posts;
  std::unique_ptr<AggregateRec> doomed;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (auto f = failure(Op::destroyAggregateDevice, device)) return *f;
    auto it = aggregates.find(device);
    if (it == aggregates.end()) return kAudioHardwareBadObjectError;
    // The record is taken out of the map under the mutex but destroyed after it, because its
    // thread is joined on destruction and may be waiting for that same mutex.
    doomed = std::move(it->second);
    aggregates.erase(it);
    posts = listenerPosts(SystemProperty::devices);
    // Must follow the erase: the aggregate may have been the default output, and chooseDefaults()
    // replaces a default only once it can no longer be found.
    chooseDefaults(posts);
  }
  silence(*doomed->clocked);
  doomed.reset();
  for (auto& p : posts) p();
  return kNoErr;
}

// ---------------------------------------------------------------------------------------------
// I/O callbacks

HalResult<IOProcID> SimHal::createIOProc(AudioObjectID device, IOBlock block) {
  std::shared_ptr<Clocked> clocked;
  IOProcID id = 0;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (auto f = failure(Op::createIOProc, device)) return {*f};
    if (!block) return {kAudioHardwareIllegalOperationError};
    if (auto* d = findDevice(device)) clocked = d->clocked;
    if (auto* a = findAggregate(device)) clocked = a->clocked;
    if (!clocked) return {kAudioHardwareBadObjectError};
    id = nextHandle++;
  }
  // The main mutex has been released by now. The two locks are taken one after the other, not
  // nested, so a callback that holds this one and calls into the hal cannot deadlock with a
  // registration.
  std::lock_guard<std::mutex> guard(clocked->callbackMutex);
  // A new callback is registered but not started; startDevice() has to be called with its id
  // before it counts as running.
  clocked->procs.push_back(Clocked::Proc{id, std::move(block), false});
  return {kNoErr, id};
}

OSStatus SimHal::startDevice(AudioObjectID device, IOProcID proc) {
  std::shared_ptr<Clocked> clocked;
  if (OSStatus status = clockOf(Op::startDevice, device, clocked)) return status;
  ensureThread(*clocked);
  std::lock_guard<std::mutex> guard(clocked->callbackMutex);
  for (auto& p : clocked->procs) {
    if (p.id != proc) continue;
    // startedProcs counts callbacks, not calls: starting twice adds one, and a single stop takes
    // it back to where it was.
    if (!p.started) ++clocked->startedProcs;
    p.started = true;
    return kNoErr;
  }
  return kAudioHardwareBadObjectError;  // no such registration
}

OSStatus SimHal::stopDevice(AudioObjectID device, IOProcID proc) {
  std::shared_ptr<Clocked> clocked;
  if (OSStatus status = clockOf(Op::stopDevice, device, clocked)) return status;
  std::lock_guard<std::mutex> guard(clocked->callbackMutex);  // waits for a running callback
  for (auto& p : clocked->procs) {
    if (p.id != proc) continue;
    if (p.started) --clocked->startedProcs;
    p.started = false;
    return kNoErr;
  }
  return kAudioHardwareBadObjectError;  // no such registration
}

// Also accepts a callback that is still started, and then lowers the count itself so that
// startedProcs stays true to the list. The order of the two locals matters: they are destroyed in
// reverse, so the guard unlocks before the released block goes.
OSStatus SimHal::destroyIOProc(AudioObjectID device, IOProcID proc) {
  std::shared_ptr<Clocked> clocked;
  if (OSStatus status = clockOf(Op::destroyIOProc, device, clocked)) return status;
  IOBlock released;  // destroyed after the lock, in case it owns something heavy
  std::lock_guard<std::mutex> guard(clocked->callbackMutex);
  for (auto it = clocked->procs.begin(); it != clocked->procs.end(); ++it) {
    if (it->id != proc) continue;
    if (it->started) --clocked->startedProcs;
    released = std::move(it->block);
    clocked->procs.erase(it);
    return kNoErr;
  }
  return kAudioHardwareBadObjectError;  // no such registration
}

// ---------------------------------------------------------------------------------------------
// Listeners, authorisation, scheduling

HalResult<ListenerID> SimHal::addSystemListener(SystemProperty property,
                                                std::shared_ptr<SerialQueue> queue,
                                                std::function<void()> block) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::addSystemListener, kAudioObjectSystemObject)) return {*f};
  if (!queue || !block) return {kAudioHardwareIllegalOperationError};
  // Listener ids and I/O callback ids come from the same counter, so no listener shares a number
  // with a callback.
  ListenerID id = nextHandle++;
  listeners.push_back(ListenerRec{id, property, queue, std::move(block)});
  return {kNoErr, id};
}

OSStatus SimHal::removeSystemListener(SystemProperty property, ListenerID listener) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::removeSystemListener, kAudioObjectSystemObject)) return *f;
  auto it = std::find_if(listeners.begin(), listeners.end(), [&](const ListenerRec& l) {
    // The id alone is not enough: the property must be the one the listener was registered for, or
    // the call fails and the listener stays.
    return l.id == listener && l.property == property;
  });
  if (it == listeners.end()) return kAudioHardwareBadObjectError;
  listeners.erase(it);
  return kNoErr;
}

MicAuthorization SimHal::microphoneAuthorization() {
  std::lock_guard<std::mutex> guard(mutex);
  return micState;
}

// While permission is undetermined the completion is stored until answerMicrophoneRequests() runs.
// Otherwise it is called at once on the caller's thread, after unlocking, because the mutex is not
// recursive and the completion may call back in.
void SimHal::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
  if (!completion) return;
  MicAuthorization state;
  {
    std::lock_guard<std::mutex> guard(mutex);
    state = micState;
    if (state == MicAuthorization::notDetermined) {
      micRequests.push_back(std::move(completion));
      return;
    }
  }
  completion(state == MicAuthorization::authorized);
}

// Changes the state only. Requests already waiting are not answered by this, even when the new
// state is a final one.
void SimHal::setMicrophoneAuthorization(MicAuthorization state) {
  std::lock_guard<std::mutex> guard(mutex);
  micState = state;
}

void SimHal::answerMicrophoneRequests(bool granted) {
  std::vector<std::function<void(bool)>> answered;
  {
    std::lock_guard<std::mutex> guard(mutex);
    micState = granted ? MicAuthorization::authorized : MicAuthorization::denied;
    // Swapping empties the list under the lock, so each stored completion is answered once, and a
    // request made from inside a completion sees the new state.
    answered.swap(micRequests);
  }
  for (auto& c : answered) c(granted);
}

size_t SimHal::pendingMicrophoneRequests() const {
  std::lock_guard<std::mutex> guard(mutex);
  return micRequests.size();
}

void SimHal::scheduleAfter(const std::shared_ptr<SerialQueue>& queue,
                           std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard<std::mutex> guard(mutex);
  // The due time is counted in nanoseconds from nowNs: a delay of 20 ms adds 20,000,000. The task
  // is only filed here, not run, even when the delay is zero.
  int64_t due = nowNs + std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  timers.emplace(due, TimerRec{queue, std::move(task)});
}

// ---------------------------------------------------------------------------------------------
// Observation

SimHal::Recording SimHal::played(const std::string& uid, double fromSec, double toSec) const {
  // The shared pointer keeps the recording readable after the main mutex is released, even if the
  // device is removed while it is being copied.
  std::shared_ptr<RecordingRing> ring;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& [id, d] : devices) {
      if (d->config.uid == uid) ring = d->recording;
    }
  }
  Recording out;
  if (!ring) return out;
  out.sampleRate = ring->sampleRate;
  std::lock_guard<std::mutex> guard(ring->lock);
  // Turns seconds into a frame number counted from the start of the recording: with a start at 1 s
  // and 48000 Hz, 1.5 s becomes frame 24000. Times before the start become frame 0.
  auto frameAt = [&](double sec) {
    double f = (sec - double(ring->startNs) / 1e9) * ring->sampleRate;
    return f <= 0 ? uint64_t(0) : uint64_t(std::llround(f));
  };
  uint64_t from = frameAt(fromSec);
  uint64_t to = std::min(frameAt(toSec), ring->clearedUpTo);
  // The ring keeps the last `capacity` frames. With a capacity of 1000 and 1500 frames cleared,
  // the oldest left is 500, so a request from frame 200 starts at 500. The result is then shorter
  // than asked for, without padding, and empty if the range lies wholly outside.
  uint64_t oldest = ring->clearedUpTo > ring->capacity ? ring->clearedUpTo - ring->capacity : 0;
  from = std::max(from, oldest);
  for (uint64_t f = from; f < to; ++f) {
    out.left.push_back(ring->left[f % ring->capacity]);
    out.right.push_back(ring->right[f % ring->capacity]);
  }
  return out;
}

size_t SimHal::liveTapCount() const {
  std::lock_guard<std::mutex> guard(mutex);
  return taps.size();
}

size_t SimHal::liveAggregateCount() const {
  std::lock_guard<std::mutex> guard(mutex);
  return aggregates.size();
}

size_t SimHal::liveIOProcCount() const {
  // The clocks are collected first so that each callbackMutex is taken with the main mutex free,
  // as in createIOProc().
  std::vector<std::shared_ptr<Clocked>> all;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& [id, d] : devices) all.push_back(d->clocked);
    for (const auto& [id, a] : aggregates) all.push_back(a->clocked);
  }
  size_t n = 0;
  for (auto& c : all) {
    std::lock_guard<std::mutex> guard(c->callbackMutex);
    n += c->procs.size();
  }
  return n;
}

size_t SimHal::startedIOProcCount() const {
  std::lock_guard<std::mutex> guard(mutex);
  size_t n = 0;
  // The counter is read atomically, so this needs no callbackMutex, unlike the size of the
  // callback list in liveIOProcCount().
  for (const auto& [id, d] : devices) n += size_t(d->clocked->startedProcs.load());
  for (const auto& [id, a] : aggregates) n += size_t(a->clocked->startedProcs.load());
  return n;
}

size_t SimHal::listenerCount() const {
  std::lock_guard<std::mutex> guard(mutex);
  return listeners.size();
}

std::optional<TapDescription> SimHal::tapDescription(AudioObjectID tap) const {
  std::lock_guard<std::mutex> guard(mutex);
  auto it = taps.find(tap);
  if (it == taps.end()) return std::nullopt;
  return it->second->description;
}

std::vector<AggregateDescription> SimHal::liveAggregates() const {
  std::lock_guard<std::mutex> guard(mutex);
  std::vector<AggregateDescription> out;
  for (const auto& [id, a] : aggregates) out.push_back(a->description);
  return out;
}

size_t SimHal::callCount(Op op) const {
  std::lock_guard<std::mutex> guard(mutex);
  auto it = calls.find(op);
  return it == calls.end() ? 0 : it->second;
}

}  // namespace vornek
