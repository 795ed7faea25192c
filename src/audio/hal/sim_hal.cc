#include "audio/hal/sim_hal.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "platform/serial_queue.h"

namespace vornek {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

float SimHal::Signal::sample(double t, int channel) const {
  switch (kind) {
    case Kind::silence:
      return 0.0f;
    case Kind::tone:
      return float(amplitude * std::sin(kTwoPi * frequency * t));
    case Kind::music: {
      // Four chords of three partials over a bass note, each struck every 0.75 s with a decay,
      // the right channel a little behind: busy enough to move every meter and spectrum band.
      static constexpr double kRoots[4] = {220.0, 174.61, 261.63, 196.0};
      const double bar = 0.75;
      const int64_t index = int64_t(std::floor(t / bar));
      const double local = t - double(index) * bar;
      const double root = kRoots[((index % 4) + 4) % 4];
      const double env = std::exp(-2.5 * local);
      const double shift = channel == 0 ? 0.0 : 0.0007;
      const double tt = t - shift;
      double v = 0.5 * std::sin(kTwoPi * root * 0.5 * tt) +
                 env * (std::sin(kTwoPi * root * tt) + 0.6 * std::sin(kTwoPi * root * 1.25 * tt) +
                        0.45 * std::sin(kTwoPi * root * 1.5 * tt) +
                        0.2 * std::sin(kTwoPi * root * 4.0 * tt));
      return float(amplitude * v / 2.75);
    }
  }
  return 0.0f;
}

// The newest `capacity` frames one output device played, mixed from every contributor (its
// own callbacks, an aggregate it clocks, the processes playing on it) by absolute frame.
struct SimHal::RecordingRing {
  RecordingRing(double rate, int64_t start, uint64_t cap)
      : sampleRate(rate), startNs(start), capacity(cap), left(cap, 0.0f), right(cap, 0.0f) {}

  // Real-time: fixed storage, one short lock.
  void add(uint64_t frame, const float* l, const float* r, size_t n) {
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t end = frame + n;
    if (end > clearedUpTo) {
      uint64_t from = std::max(clearedUpTo, end > capacity ? end - capacity : 0);
      for (uint64_t f = from; f < end; ++f) {
        left[f % capacity] = 0.0f;
        right[f % capacity] = 0.0f;
      }
      clearedUpTo = end;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint64_t f = frame + i;
      if (f + capacity < clearedUpTo) continue;  // older than what is kept
      left[f % capacity] += l[i];
      right[f % capacity] += r[i];
    }
  }

  const double sampleRate;  // effective rate of the device clock
  const int64_t startNs;    // simulated time of frame 0
  const uint64_t capacity;
  std::mutex lock;
  std::vector<float> left, right;  // guarded by lock
  uint64_t clearedUpTo = 0;        // guarded by lock
};

// A device or an aggregate: something with its own clock, buffers, callbacks and I/O thread.
struct SimHal::Clocked {
  enum class Kind { device, aggregate, tapAggregate };

  struct Voice {
    Signal signal;
    bool toOutput = false;
    uint8_t tapMask = 0;
  };

  struct Proc {
    IOProcID id;
    IOBlock block;
    bool started = false;
  };

  Clocked(AudioObjectID objectID, Kind k, double effectiveRate, uint32_t blockFrames, int64_t start)
      : id(objectID), kind(k), rate(effectiveRate), frames(blockFrames), startNs(start) {}

  ~Clocked() {
    {
      std::lock_guard<std::mutex> guard(handMutex);
      quit = true;
    }
    handCv.notify_all();
    if (thread.joinable()) thread.join();
  }

  void layoutBuffers(const std::vector<uint32_t>& inputs, const std::vector<uint32_t>& outputs) {
    auto build = [this](const std::vector<uint32_t>& layout, std::vector<float>& store,
                        std::vector<AudioBuffer>& bufs) {
      size_t total = 0;
      for (uint32_t ch : layout) total += size_t(ch) * frames;
      store.assign(total, 0.0f);
      bufs.clear();
      size_t offset = 0;
      for (uint32_t ch : layout) {
        bufs.push_back(
            AudioBuffer{ch, uint32_t(ch * frames * sizeof(float)), store.data() + offset});
        offset += size_t(ch) * frames;
      }
    };
    build(inputs, inStore, inBufs);
    build(outputs, outStore, outBufs);
    mixL.assign(frames, 0.0f);
    mixR.assign(frames, 0.0f);
  }

  int64_t dueNs(uint64_t block) const {
    return startNs + int64_t(std::llround(double(block) * frames * 1e9 / rate));
  }

  // Constant after construction.
  const AudioObjectID id;
  const Kind kind;
  const double rate;
  const uint32_t frames;
  const int64_t startNs;
  std::shared_ptr<RecordingRing> recording;  // where its output is heard, or none
  int64_t recordingOffset = 0;               // its frame 0 in the recording
  std::vector<AudioObjectID> tapIDs;         // aggregates: one input buffer per tap
  Signal inputSignal;                        // devices: what the input hears

  // Owned by the advancing thread.
  uint64_t blocksDone = 0;

  // Touched only by whichever thread runs the block (never two at once).
  std::vector<float> inStore, outStore, mixL, mixR;
  std::vector<AudioBuffer> inBufs, outBufs;
  std::array<Voice, kMaxProcesses> voices{};
  int voiceCount = 0;

  std::mutex callbackMutex;  // held while callbacks run, so stop and destroy wait for them
  std::vector<Proc> procs;   // guarded by callbackMutex
  std::atomic<int> startedProcs{0};

  std::mutex handMutex;  // guards the hand-off below and `thread`
  std::condition_variable handCv;
  std::thread thread;
  uint64_t firstPending = 0;
  uint64_t pending = 0;
  bool quit = false;
};

struct SimHal::DeviceRec {
  DeviceConfig config;
  AudioObjectID id = 0;
  std::vector<AudioObjectID> streamIDs;
  std::shared_ptr<Clocked> clocked;
  std::shared_ptr<RecordingRing> recording;
};

struct SimHal::TapRec {
  AudioObjectID id = 0;
  TapDescription description;
  double sampleRate = 48000;
};

struct SimHal::AggregateRec {
  AudioObjectID id = 0;
  AggregateDescription description;
  AudioObjectID clockDevice = kAudioObjectUnknown;
  double nominalRate = 48000;
  std::vector<uint32_t> outputChannels;
  std::vector<uint32_t> inputChannels;
  std::shared_ptr<Clocked> clocked;
};

struct SimHal::ProcessRec {
  ProcessConfig config;
  AudioObjectID objectID = 0;
};

struct SimHal::ListenerRec {
  ListenerID id;
  SystemProperty property;
  std::weak_ptr<SerialQueue> queue;
  std::function<void()> block;
};

struct SimHal::TimerRec {
  std::weak_ptr<SerialQueue> queue;
  std::function<void()> task;
};

struct SimHal::FailureRec {
  Op op;
  OSStatus status;
  std::optional<AudioObjectID> object;
  int remaining;
};

SimHal::SimHal() : SimHal(Options{}) {}
SimHal::SimHal(Options opts) : options(opts) {}

SimHal::~SimHal() {
  stopFreeRunning();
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
  ++calls[op];
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->op != op) continue;
    if (it->object && *it->object != object) continue;
    OSStatus status = it->status;
    if (it->remaining > 0 && --it->remaining == 0) failures.erase(it);
    return status;
  }
  return std::nullopt;
}

SimHal::DeviceRec* SimHal::findDevice(AudioObjectID id) {
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second.get();
}

const SimHal::DeviceRec* SimHal::findDevice(AudioObjectID id) const {
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second.get();
}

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

bool SimHal::captures(const TapRec& tap, const ProcessRec& process) const {
  const auto& d = tap.description;
  bool listed =
      std::find(d.processes.begin(), d.processes.end(), process.objectID) != d.processes.end() ||
      (!process.config.bundleID.empty() && std::find(d.bundleIDs.begin(), d.bundleIDs.end(),
                                                     process.config.bundleID) != d.bundleIDs.end());
  return d.exclusive ? !listed : listed;
}

bool SimHal::mutedOnNormalPath(const ProcessRec& process) const {
  for (const auto& [id, tap] : taps) {
    if (tap->description.muteBehavior != TapMuteBehavior::unmuted && captures(*tap, process)) {
      return true;
    }
  }
  return false;
}

AudioObjectID SimHal::processTarget(const ProcessRec& process) const {
  if (!process.config.outputUID.empty()) {
    for (const auto& [id, d] : devices) {
      if (d->config.uid == process.config.outputUID) return id;
    }
    return kAudioObjectUnknown;
  }
  return defaultOutput;
}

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
        if (it != taps.end() && captures(*it->second, *p)) v.tapMask |= uint8_t(1u << j);
      }
    }
    if (v.toOutput || v.tapMask) c.voices[size_t(c.voiceCount++)] = v;
  }
}

void SimHal::chooseDefaults(std::vector<std::function<void()>>& posts) {
  auto hasOutputs = [](const DeviceRec& d) {
    return std::any_of(d.config.outputChannels.begin(), d.config.outputChannels.end(),
                       [](uint32_t c) { return c > 0; });
  };
  auto hasInputs = [](const DeviceRec& d) {
    return std::any_of(d.config.inputChannels.begin(), d.config.inputChannels.end(),
                       [](uint32_t c) { return c > 0; });
  };
  if (!findDevice(defaultOutput) && !findAggregate(defaultOutput)) {
    AudioObjectID next = kAudioObjectUnknown;
    for (const auto& [id, d] : devices) {
      if (hasOutputs(*d)) {
        next = id;
        break;
      }
    }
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
  std::sort(ids.begin(), ids.end());
  return {kNoErr, std::move(ids)};
}

HalResult<AudioObjectID> SimHal::processObjectForPID(pid_t pid) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::processObjectForPID, kAudioObjectSystemObject)) return {*f};
  auto it = processes.find(pid);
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
  if (findAggregate(device)) return {kNoErr, {}};
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<uint32_t> SimHal::streamLatency(AudioObjectID stream) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::streamLatency, stream)) return {*f};
  for (const auto& [id, d] : devices) {
    for (size_t i = 0; i < d->streamIDs.size(); ++i) {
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
  if (description.uuid.empty()) return {kAudioHardwareIllegalOperationError};
  for (const auto& [id, t] : taps) {
    if (t->description.uuid == description.uuid) return {kAudioHardwareIllegalOperationError};
  }
  auto tap = std::make_unique<TapRec>();
  tap->id = nextObjectID++;
  tap->description = description;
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
  return taps.erase(tap) ? kNoErr : kAudioHardwareBadObjectError;
}

HalResult<StreamFormat> SimHal::tapFormat(AudioObjectID tap) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::tapFormat, tap)) return {*f};
  auto it = taps.find(tap);
  if (it == taps.end()) return {kAudioHardwareBadObjectError};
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
    if (tapIDs.size() > size_t(kMaxTapsPerAggregate)) return {kAudioHardwareIllegalOperationError};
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
      agg->outputChannels = clock->config.outputChannels;
      const Clocked& dc = *clock->clocked;
      agg->clocked =
          std::make_shared<Clocked>(agg->id, Clocked::Kind::aggregate, dc.rate, dc.frames, nowNs);
      agg->clocked->recording = clock->recording;
      agg->clocked->recordingOffset =
          int64_t(std::llround(double(nowNs - dc.startNs) * dc.rate / 1e9));
    } else {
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
    doomed = std::move(it->second);
    aggregates.erase(it);
    posts = listenerPosts(SystemProperty::devices);
    chooseDefaults(posts);
  }
  {
    // Its callbacks must never run again, even if the advancing thread still holds the clock.
    std::lock_guard<std::mutex> guard(doomed->clocked->callbackMutex);
    doomed->clocked->procs.clear();
    doomed->clocked->startedProcs = 0;
  }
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
  std::lock_guard<std::mutex> guard(clocked->callbackMutex);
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
  ListenerID id = nextHandle++;
  listeners.push_back(ListenerRec{id, property, queue, std::move(block)});
  return {kNoErr, id};
}

OSStatus SimHal::removeSystemListener(SystemProperty property, ListenerID listener) {
  std::lock_guard<std::mutex> guard(mutex);
  if (auto f = failure(Op::removeSystemListener, kAudioObjectSystemObject)) return *f;
  auto it = std::find_if(listeners.begin(), listeners.end(), [&](const ListenerRec& l) {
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

void SimHal::setMicrophoneAuthorization(MicAuthorization state) {
  std::lock_guard<std::mutex> guard(mutex);
  micState = state;
}

void SimHal::answerMicrophoneRequests(bool granted) {
  std::vector<std::function<void(bool)>> answered;
  {
    std::lock_guard<std::mutex> guard(mutex);
    micState = granted ? MicAuthorization::authorized : MicAuthorization::denied;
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
  int64_t due = nowNs + std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  timers.emplace(due, TimerRec{queue, std::move(task)});
}

// ---------------------------------------------------------------------------------------------
// Simulation controls

AudioObjectID SimHal::addDevice(DeviceConfig config) {
  std::vector<std::function<void()>> posts;
  AudioObjectID id;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto d = std::make_unique<DeviceRec>();
    d->id = id = nextObjectID++;
    if (config.bufferFrameSize == 0) config.bufferFrameSize = 512;
    if (!(config.nominalRate > 0)) config.nominalRate = 48000;
    for (size_t i = 0; i < config.outputStreamLatencies.size(); ++i) {
      d->streamIDs.push_back(nextObjectID++);
    }
    const double rate = config.nominalRate * (1.0 + config.clockDriftPpm * 1e-6);
    d->clocked =
        std::make_shared<Clocked>(id, Clocked::Kind::device, rate, config.bufferFrameSize, nowNs);
    d->clocked->inputSignal = config.inputSignal;
    d->clocked->layoutBuffers(config.inputChannels, config.outputChannels);
    if (std::any_of(config.outputChannels.begin(), config.outputChannels.end(),
                    [](uint32_t c) { return c > 0; })) {
      auto cap = uint64_t(std::max(1.0, options.recordSeconds * rate));
      d->recording = std::make_shared<RecordingRing>(rate, nowNs, cap);
      d->clocked->recording = d->recording;
    }
    d->config = std::move(config);
    devices.emplace(id, std::move(d));
    posts = listenerPosts(SystemProperty::devices);
    chooseDefaults(posts);
  }
  for (auto& p : posts) p();
  return id;
}

void SimHal::removeDevice(const std::string& uid) {
  std::vector<std::function<void()>> posts;
  std::unique_ptr<DeviceRec> doomed;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      if (it->second->config.uid == uid) {
        doomed = std::move(it->second);
        devices.erase(it);
        break;
      }
    }
    if (!doomed) return;
    posts = listenerPosts(SystemProperty::devices);
    chooseDefaults(posts);
  }
  {
    std::lock_guard<std::mutex> guard(doomed->clocked->callbackMutex);
    doomed->clocked->procs.clear();
    doomed->clocked->startedProcs = 0;
  }
  doomed.reset();
  for (auto& p : posts) p();
}

bool SimHal::setDefaultOutput(const std::string& uid) {
  auto id = deviceID(uid);
  return id && setDefaultOutputDevice(*id) == kNoErr;
}

bool SimHal::setDefaultInput(const std::string& uid) {
  std::lock_guard<std::mutex> guard(mutex);
  for (const auto& [id, d] : devices) {
    if (d->config.uid == uid) {
      defaultInput = id;
      return true;
    }
  }
  return false;
}

std::optional<AudioObjectID> SimHal::deviceID(const std::string& uid) const {
  std::lock_guard<std::mutex> guard(mutex);
  for (const auto& [id, d] : devices) {
    if (d->config.uid == uid) return id;
  }
  for (const auto& [id, a] : aggregates) {
    if (a->description.uid == uid) return id;
  }
  return std::nullopt;
}

AudioObjectID SimHal::addProcess(ProcessConfig config) {
  std::lock_guard<std::mutex> guard(mutex);
  auto p = std::make_unique<ProcessRec>();
  p->objectID = nextObjectID++;
  p->config = std::move(config);
  AudioObjectID id = p->objectID;
  processes[p->config.pid] = std::move(p);
  return id;
}

void SimHal::removeProcess(pid_t pid) {
  std::lock_guard<std::mutex> guard(mutex);
  processes.erase(pid);
}

void SimHal::injectFailure(Op op, OSStatus status, std::optional<AudioObjectID> object, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> guard(mutex);
  failures.push_back(FailureRec{op, status, object, times});
}

void SimHal::clearFailures() {
  std::lock_guard<std::mutex> guard(mutex);
  failures.clear();
}

// ---------------------------------------------------------------------------------------------
// Clocks and I/O threads

void SimHal::ensureThread(Clocked& c) {
  std::lock_guard<std::mutex> guard(c.handMutex);
  if (c.thread.joinable()) return;
  c.thread = std::thread(&SimHal::ioThreadMain, &c, this);
}

void SimHal::ioThreadMain(Clocked* c, SimHal* hal) {
  char name[16];
  std::snprintf(name, sizeof name, "sim-io %u", unsigned(c->id % 100000));
  pthread_setname_np(pthread_self(), name);
  std::unique_lock<std::mutex> lock(c->handMutex);
  for (;;) {
    c->handCv.wait(lock, [c] { return c->quit || c->pending > 0; });
    if (c->quit) return;
    const uint64_t count = c->pending;
    lock.unlock();
    for (uint64_t k = 0; k < count; ++k) hal->runBlock(*c, true);
    lock.lock();
    c->pending = 0;
    c->handCv.notify_all();
  }
}

// Real-time: everything below writes preallocated storage; the locks are short and never held
// together.
void SimHal::runBlock(Clocked& c, bool withCallbacks) {
  const uint64_t block = c.firstPending++;
  const uint64_t frame0 = block * c.frames;
  const double t0 = double(c.startNs) / 1e9 + double(frame0) / c.rate;
  const double dt = 1.0 / c.rate;
  {
    std::lock_guard<std::mutex> guard(mutex);
    snapshotFor(c);
  }

  // Inputs: a device hears its input signal, an aggregate hears its taps.
  for (size_t b = 0; b < c.inBufs.size(); ++b) {
    AudioBuffer& buf = c.inBufs[b];
    const uint32_t ch = buf.numberChannels;
    for (uint32_t i = 0; i < c.frames; ++i) {
      const double t = t0 + i * dt;
      for (uint32_t k = 0; k < ch; ++k) {
        float v = 0.0f;
        if (c.kind == Clocked::Kind::device) {
          v = c.inputSignal.sample(t, int(k));
        } else {
          for (int p = 0; p < c.voiceCount; ++p) {
            if (c.voices[size_t(p)].tapMask & (1u << b))
              v += c.voices[size_t(p)].signal.sample(t, int(k));
          }
        }
        buf.data[size_t(i) * ch + k] = v;
      }
    }
  }

  std::fill(c.mixL.begin(), c.mixL.end(), 0.0f);
  std::fill(c.mixR.begin(), c.mixR.end(), 0.0f);
  if (c.kind == Clocked::Kind::device) {
    for (int p = 0; p < c.voiceCount; ++p) {
      const Clocked::Voice& v = c.voices[size_t(p)];
      if (!v.toOutput) continue;
      for (uint32_t i = 0; i < c.frames; ++i) {
        const double t = t0 + i * dt;
        c.mixL[i] += v.signal.sample(t, 0);
        c.mixR[i] += v.signal.sample(t, 1);
      }
    }
  }

  if (withCallbacks) {
    std::lock_guard<std::mutex> guard(c.callbackMutex);
    AudioBufferList in{uint32_t(c.inBufs.size()), c.inBufs.data()};
    for (auto& proc : c.procs) {
      if (!proc.started) continue;
      AudioBufferList out{uint32_t(c.outBufs.size()), c.outBufs.data()};
      proc.block(in, out);
      // What the device plays: the first two channels, a mono device on both sides.
      const AudioBuffer* first = nullptr;
      const AudioBuffer* second = nullptr;
      for (const auto& b : c.outBufs) {
        if (b.numberChannels == 0) continue;
        if (!first) {
          first = &b;
        } else if (!second) {
          second = &b;
        }
      }
      if (!first) continue;
      const uint32_t ch = first->numberChannels;
      for (uint32_t i = 0; i < c.frames; ++i) {
        const float l = first->data[size_t(i) * ch];
        const float r = ch >= 2 ? first->data[size_t(i) * ch + 1]
                                : (second ? second->data[size_t(i) * second->numberChannels] : l);
        c.mixL[i] += l;
        c.mixR[i] += r;
      }
    }
  }

  if (c.recording) {
    c.recording->add(uint64_t(c.recordingOffset) + frame0, c.mixL.data(), c.mixR.data(), c.frames);
  }
}

void SimHal::advance(std::chrono::nanoseconds duration) {
  int64_t target;
  {
    std::lock_guard<std::mutex> guard(mutex);
    target = nowNs + duration.count();
  }
  advanceTo(target, false);
}

double SimHal::nowSeconds() const {
  std::lock_guard<std::mutex> guard(mutex);
  return double(nowNs) / 1e9;
}

void SimHal::advanceTo(int64_t targetNs, bool concurrent) {
  std::lock_guard<std::mutex> advancing(advanceMutex);
  auto allClocks = [this] {
    std::vector<std::shared_ptr<Clocked>> all;
    for (const auto& [id, d] : devices) all.push_back(d->clocked);
    for (const auto& [id, a] : aggregates) all.push_back(a->clocked);
    return all;
  };

  if (concurrent) {
    // Every clock runs all its due blocks at once on its own thread; then the due tasks run.
    std::vector<std::pair<std::shared_ptr<Clocked>, uint64_t>> work;
    {
      std::lock_guard<std::mutex> guard(mutex);
      for (auto& c : allClocks()) {
        uint64_t n = 0;
        while (c->dueNs(c->blocksDone + n) <= targetNs) ++n;
        if (n) work.emplace_back(c, n);
      }
    }
    std::vector<std::pair<std::shared_ptr<Clocked>, uint64_t>> handed;
    for (auto& [c, n] : work) {
      if (c->startedProcs.load() > 0) {
        ensureThread(*c);
        {
          std::lock_guard<std::mutex> guard(c->handMutex);
          c->firstPending = c->blocksDone;
          c->pending = n;
        }
        c->handCv.notify_all();
        handed.emplace_back(c, n);
      } else {
        c->firstPending = c->blocksDone;
        for (uint64_t k = 0; k < n; ++k) runBlock(*c, false);
      }
    }
    // Not a structured binding: clang before 16 cannot capture one in the lambda.
    for (const auto& entry : handed) {
      Clocked& c = *entry.first;
      std::unique_lock<std::mutex> lock(c.handMutex);
      c.handCv.wait(lock, [&] { return c.pending == 0 || c.quit; });
    }
    for (auto& [c, n] : work) c->blocksDone += n;
  }

  for (;;) {
    std::unique_lock<std::mutex> lock(mutex);
    std::shared_ptr<Clocked> next;
    int64_t nextDue = std::numeric_limits<int64_t>::max();
    if (!concurrent) {
      for (auto& c : allClocks()) {
        int64_t due = c->dueNs(c->blocksDone);
        if (due < nextDue) {
          nextDue = due;
          next = c;
        }
      }
    }
    const bool timerFirst = !timers.empty() && timers.begin()->first < nextDue;
    const int64_t due = timerFirst ? timers.begin()->first : nextDue;
    if (due > targetNs) {
      nowNs = std::max(nowNs, targetNs);
      return;
    }
    nowNs = std::max(nowNs, due);
    if (timerFirst) {
      TimerRec timer = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      lock.unlock();
      // Running it to completion before the clock moves on keeps delays scheduled by the task
      // measured from its due time.
      if (auto q = timer.queue.lock()) q->sync(timer.task);
      continue;
    }
    lock.unlock();
    next->firstPending = next->blocksDone;
    if (next->startedProcs.load() > 0) {
      ensureThread(*next);
      std::unique_lock<std::mutex> hand(next->handMutex);
      next->pending = 1;
      next->handCv.notify_all();
      next->handCv.wait(hand, [&] { return next->pending == 0 || next->quit; });
    } else {
      runBlock(*next, false);
    }
    ++next->blocksDone;
  }
}

void SimHal::startFreeRunning() {
  if (freeRunning.exchange(true)) return;
  freeRunner = std::thread([this] {
    pthread_setname_np(pthread_self(), "sim-clock");
    const auto wall0 = std::chrono::steady_clock::now();
    int64_t sim0;
    {
      std::lock_guard<std::mutex> guard(mutex);
      sim0 = nowNs;
    }
    while (freeRunning.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - wall0);
      advanceTo(sim0 + elapsed.count(), true);
    }
  });
}

void SimHal::stopFreeRunning() {
  if (!freeRunning.exchange(false)) return;
  if (freeRunner.joinable()) freeRunner.join();
}

// ---------------------------------------------------------------------------------------------
// Observation

SimHal::Recording SimHal::played(const std::string& uid, double fromSec, double toSec) const {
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
  auto frameAt = [&](double sec) {
    double f = (sec - double(ring->startNs) / 1e9) * ring->sampleRate;
    return f <= 0 ? uint64_t(0) : uint64_t(std::llround(f));
  };
  uint64_t from = frameAt(fromSec);
  uint64_t to = std::min(frameAt(toSec), ring->clearedUpTo);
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

void SimHal::populateDemo() {
  DeviceConfig speakers;
  speakers.uid = "sim.builtin.speakers";
  speakers.name = "Built-in Speakers";
  speakers.transport = kTransportBuiltIn;
  speakers.latencyFrames = 400;
  speakers.safetyOffsetFrames = 100;
  addDevice(speakers);

  DeviceConfig headphones;
  headphones.uid = "sim.usb.headphones";
  headphones.name = "USB Headphones";
  headphones.transport = kTransportUSB;
  headphones.nominalRate = 44100;
  headphones.bufferFrameSize = 256;
  headphones.clockDriftPpm = 40;
  addDevice(headphones);

  DeviceConfig tv;
  tv.uid = "sim.airplay.tv";
  tv.name = "Living Room TV";
  tv.transport = kTransportAirPlay;
  tv.nominalRate = 44100;
  tv.latencyFrames = 77175;  // 1.75 s, as AirPlay receivers buffer
  tv.aggregatable = false;
  tv.clockDriftPpm = -60;
  addDevice(tv);

  DeviceConfig mic;
  mic.uid = "sim.builtin.mic";
  mic.name = "Built-in Microphone";
  mic.transport = kTransportBuiltIn;
  mic.outputChannels = {};
  mic.outputStreamLatencies = {};
  mic.inputChannels = {1};
  addDevice(mic);

  addProcess(ProcessConfig{4101, "org.example.player", Signal{Signal::Kind::music, 0, 0.5}, ""});
  addProcess(ProcessConfig{4102, "org.example.chime", Signal{Signal::Kind::tone, 880, 0.03}, ""});
}

}  // namespace vornek
