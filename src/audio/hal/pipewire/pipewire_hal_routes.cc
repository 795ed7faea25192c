/*
 * Builds audio routes on the PipeWire graph. A tap is a virtual stereo sink, an aggregate is a
 * record pairing one tap with an optional output sink, and a started proc is a filter (tap routes)
 * or a stream (plain devices) that runs the caller's block on the data thread. For a tap route the
 * calls go in order: create the tap, the aggregate over it, the proc, then start it. Streams of
 * other applications are steered to an engaged tap through metadata entries and handed back by
 * removing them. Control code works on Impl's maps under the locks, while the data thread sees its
 * Proc and the atomic `active` flag.
 */
#include <spa/debug/types.h>
#include <spa/param/audio/raw-types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include "audio/hal/pipewire/pipewire_hal_internal.h"
#include "audio/hal/pulse/tap_guard.h"

namespace vornek {

using namespace pw_internal;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  return text;
}

// Two random 32-bit values as eight hex digits each: 16 characters, plus the terminating zero that
// makes the buffer 17.
std::string nonce() {
  std::random_device random;
  char text[17];
  snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

// The name and process id set here are also what tapExcludes compares, so nodes carrying them are
// kept off a tap.
void setApplication(pw_properties* props, const PipeWireHal::Options& options) {
  pw_properties_set(props, PW_KEY_APP_NAME, options.applicationName.c_str());
  pw_properties_set(props, PW_KEY_APP_ID, options.applicationID.c_str());
  pw_properties_set(props, PW_KEY_APP_ICON_NAME, options.iconName.c_str());
  pw_properties_setf(props, PW_KEY_APP_PROCESS_ID, "%d", int(getpid()));
}

// The listener's data is a raw Tap pointer, so the Tap must keep its address while the hook is
// attached. It does, because moving its unique_ptr into the map leaves the object in place.
const pw_proxy_events kTapProxyEvents = [] {
  pw_proxy_events e{};
  e.version = PW_VERSION_PROXY_EVENTS;
  e.bound = [](void* data, uint32_t id) {
    static_cast<PipeWireHal::Impl::Tap*>(data)->boundId = id;
  };
  return e;
}();

const pw_proxy_events kLinkProxyEvents = [] {
  pw_proxy_events e{};
  e.version = PW_VERSION_PROXY_EVENTS;
  e.bound = [](void* data, uint32_t id) {
    auto* link = static_cast<PipeWireHal::Impl::Link*>(data);
    link->boundId = id;
    // Wakes the thread that linkPorts has waiting, which then looks at boundId and failed again.
    // The false means the loop does not wait for that thread to acknowledge.
    pw_thread_loop_signal(link->loop, false);
  };
  e.error = [](void* data, int, int, const char*) {
    auto* link = static_cast<PipeWireHal::Impl::Link*>(data);
    link->failed = true;
    pw_thread_loop_signal(link->loop, false);
  };
  return e;
}();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Taps.

HalResult<AudioObjectID> PipeWireHal::createProcessTap(const TapDescription& description) {
  PwLocked lock(apiMutex, impl->loop);
  if (!impl->ensureReady()) return {kAudioHardwareNotRunningError, 0};
  // An unmuted tap would hear streams on their normal path: not what a sink of ours does.
  if (description.muteBehavior == TapMuteBehavior::unmuted) {
    return {kAudioHardwareUnsupportedOperationError, 0};
  }
  auto tap = std::make_unique<Impl::Tap>();
  tap->description = description;
  // Ties the tap to the current connection. After a reconnect the numbers differ, and engageTap,
  // considerStream, startProc and createAggregateDevice then all pass over or refuse this tap.
  tap->generation = impl->generation;
  // Taps are found again by node name, so the random part keeps two of them from being taken for
  // each other.
  tap->nodeName = std::string(kTapNodePrefix) + nonce();
  tap->rate = impl->clockRate;  // the graph's rate: nothing resamples on the way through
  pw_properties* props = pw_properties_new(
      PW_KEY_FACTORY_NAME, "support.null-audio-sink", PW_KEY_NODE_NAME, tap->nodeName.c_str(),
      PW_KEY_NODE_DESCRIPTION, kTapDescription, PW_KEY_MEDIA_CLASS, "Audio/Sink",
      PW_KEY_AUDIO_CHANNELS, "2", SPA_KEY_AUDIO_POSITION, "FL,FR", PW_KEY_NODE_VIRTUAL, "true",
      // Never the default output, and never the graph's driver while a real device is linked.
      PW_KEY_PRIORITY_SESSION, "0", PW_KEY_PRIORITY_DRIVER, "1",
      // What the applications play reaches the monitor bit for bit, whatever its volume says.
      "monitor.channel-volumes", "false", kOwnerKey, instanceTag.c_str(), nullptr);
  pw_properties_setf(props, PW_KEY_AUDIO_RATE, "%u", tap->rate);
  // Returns before the server has answered; a refusal or the finished node shows up later, which
  // is why the wait below is needed. The properties are sent with the request and can be freed
  // right after it.
  tap->proxy = static_cast<pw_proxy*>(pw_core_create_object(
      impl->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  pw_properties_free(props);
  if (!tap->proxy) return {kAudioHardwareIllegalOperationError, 0};
  pw_proxy_add_listener(tap->proxy, &tap->proxyListener, &kTapProxyEvents, tap.get());
  // The session manager gives the sink its ports (monitor ones included) once it sees it.
  const std::string name = tap->nodeName;
  // Two monitor ports are awaited, one for FL and one for FR, because startFilter links from them.
  // The condition also holds when the connection goes away, so that the wait ends early instead of
  // running to the timeout.
  bool ready = impl->waitUntil(
      [&] {
        Impl::Node* node = impl->nodeByName(name);
        return !impl->core || impl->lost ||
               (node && node->infoSeen &&
                impl->portsOf(node->id, PW_DIRECTION_OUTPUT, true).size() >= 2);
      },
      options.operationTimeout);
  // A finished wait may only mean a lost connection, so the node is looked up once more.
  if (!ready || !impl->nodeByName(name)) {
    // The hook lives inside the Tap, which is freed on return, so it is unhooked first.
    spa_hook_remove(&tap->proxyListener);
    pw_proxy_destroy(tap->proxy);
    return {kAudioHardwareNotReadyError, 0};
  }
  // The guard is up before any stream is sent to the tap.
  if (!guard && !options.guardProgram.empty()) {
    guard = TapGuard::start(options.guardProgram, instanceTag, options.remote, kGuardArgument);
  }
  tap->id = impl->objectIds.fresh();
  // Process objects are turned into pids once, here, so that tapExcludes only has to look a number
  // up. Objects with no "pid:" key are skipped.
  for (AudioObjectID process : description.processes) {
    if (auto pid = impl->objectIds.keyOf(process, "pid:")) {
      tap->excludedPids.insert(pid_t(std::stol(*pid)));
    }
  }
  AudioObjectID id = tap->id;
  // Still valid after the move below: the map takes over the same heap object, while `tap` itself
  // becomes null.
  Impl::Tap& ref = *tap;
  impl->taps[id] = std::move(tap);
  // A muted tap takes the streams at once, read or not. A mutedWhenTapped one waits until
  // startFilter has its first reader linked.
  if (description.muteBehavior == TapMuteBehavior::muted) impl->engageTap(ref);
  return {kNoErr, id};
}

OSStatus PipeWireHal::destroyProcessTap(AudioObjectID id) {
  PwLocked lock(apiMutex, impl->loop);
  Impl::Tap* tap = impl->findTap(id);
  if (!tap) return kAudioHardwareBadObjectError;
  // Readers first: nothing may read a sink that is about to go.
  for (auto& [pid, proc] : impl->procs) {
    if (proc->tap == id) impl->stopProc(*proc);
  }
  // The streams are handed back while the sink still exists. If stopping the last reader has
  // already released the tap, `moved` is empty and nothing more is sent.
  impl->releaseTap(*tap);
  if (tap->proxy) {
    spa_hook_remove(&tap->proxyListener);
    pw_proxy_destroy(tap->proxy);  // ours: the server destroys the sink with its proxy
    tap->proxy = nullptr;
  }
  // Gives the server the chance to carry out the requests above before the call returns. The
  // result is not used: the tap is forgotten either way.
  impl->roundTrip();
  impl->taps.erase(id);
  return kNoErr;
}

HalResult<StreamFormat> PipeWireHal::tapFormat(AudioObjectID id) {
  PwLocked lock(apiMutex, impl->loop);
  Impl::Tap* tap = impl->findTap(id);
  if (!tap) return {kAudioHardwareBadObjectError, {}};
  // Two channels to match the FL,FR sink, at the rate the graph had when the tap was created.
  return {kNoErr, {double(tap->rate), 2}};
}

OSStatus PipeWireHal::setTapDescription(AudioObjectID id, const TapDescription& description) {
  PwLocked lock(apiMutex, impl->loop);
  Impl::Tap* tap = impl->findTap(id);
  if (!tap) return kAudioHardwareBadObjectError;
  // Only the exclusion lists are taken over; the mute behaviour, like the rest of the description,
  // stays as it was at creation. The lists are consulted when considerStream next looks at a
  // stream.
  tap->description.processes = description.processes;
  tap->description.bundleIDs = description.bundleIDs;
  tap->excludedPids.clear();
  for (AudioObjectID process : description.processes) {
    if (auto pid = impl->objectIds.keyOf(process, "pid:")) {
      tap->excludedPids.insert(pid_t(std::stol(*pid)));
    }
  }
  return kNoErr;
}

// True leaves the stream on its normal path, and one matching rule is enough. A stream that passes
// every test is an application's, and may be moved.
bool PipeWireHal::Impl::tapExcludes(const Tap& tap, const Node& stream) const {
  const Properties& p = stream.props;
  if (isOurs(stream)) return true;
  // Streams of the server's own modules (loopbacks, combine sinks) are device plumbing, not
  // applications; sending them to the tap could close a loop through it.
  if (get(p, PW_KEY_CLIENT_ID).empty()) return true;
  // Such a stream has asked not to be moved to another target. The streams made by startStream
  // carry this property too.
  if (get(p, PW_KEY_NODE_DONT_RECONNECT) == "true") return true;
  const std::string role = lower(get(p, PW_KEY_MEDIA_ROLE));
  // Peers leave event sounds (bells, notifications) on their normal path; pipewire-pulse
  // names PulseAudio's "event" role "Notification".
  if (role == "event" || role == "notification") return true;
  const std::string pidText = get(p, PW_KEY_APP_PROCESS_ID);
  if (!pidText.empty()) {
    pid_t pid = pid_t(std::atol(pidText.c_str()));
    if (pid == getpid() || tap.excludedPids.count(pid)) return true;
  }
  // Catches other processes of the same application, whose pid differs from ours.
  if (get(p, PW_KEY_APP_NAME) == options.applicationName) return true;
  // An entry may name either the application id or the program's binary, and must match it
  // exactly, case included.
  for (const std::string& bundle : tap.description.bundleIDs) {
    if (bundle == get(p, PW_KEY_APP_ID) || bundle == get(p, PW_KEY_APP_PROCESS_BINARY)) {
      return true;
    }
  }
  // Another instance's tap holds it: leave it there rather than chain taps.
  if (auto it = targets.find(stream.id); it != targets.end()) {
    // The tag was written by considerStream. One equal to our own does not exclude the stream, so
    // this instance can move it again after a release.
    auto owner = it->second.find(kOwnerKey);
    if (owner != it->second.end() && owner->second != hal.instanceTag) return true;
  }
  return false;
}

// Moves one stream to the engaged tap, if there is one and the stream qualifies. Until infoSeen is
// set the stream is left alone, since the exclusion rules depend on its properties. Calling it
// again for a stream already in `moved` does nothing.
void PipeWireHal::Impl::considerStream(Node& stream) {
  if (!metadata || stream.mediaClass != "Stream/Output/Audio" || !stream.infoSeen) return;
  Tap* target = nullptr;
  for (auto& [id, tap] : taps) {
    // No break: with several engaged taps, the last one in id order wins.
    if (tap->engaged && tap->generation == generation) target = tap.get();  // the newest
  }
  if (!target || target->moved.count(stream.id) || tapExcludes(*target, stream)) return;
  Node* sink = nodeByName(target->nodeName);
  if (!sink) return;
  // As pavucontrol and wpctl move a stream: the session manager relinks it to the target.
  pw_metadata_set_property(metadata, stream.id, kOwnerKey, "Spa:String", hal.instanceTag.c_str());
  // The same sink is named twice, by global id here and by serial below. The server may give a
  // freed global id to another object, whereas a serial is not used again.
  pw_metadata_set_property(metadata, stream.id, "target.node", "Spa:Id",
                           std::to_string(sink->id).c_str());
  pw_metadata_set_property(metadata, stream.id, "target.object", "Spa:Id",
                           std::to_string(sink->serial).c_str());
  // Kept so that releaseTap clears exactly the entries written here, and not a target the user set
  // on some other stream.
  target->moved.insert(stream.id);
}

void PipeWireHal::Impl::engageTap(Tap& tap) {
  if (!core || lost || tap.generation != generation) return;
  // Set before the loop, because considerStream picks its target among the engaged taps only.
  tap.engaged = true;
  for (auto& [id, node] : nodes) considerStream(*node);
}

void PipeWireHal::Impl::releaseTap(Tap& tap) {
  // Cleared first, so that from here on considerStream no longer chooses this tap.
  tap.engaged = false;
  // With the connection gone or replaced, the remembered ids belong to a graph that no longer
  // applies and might name other nodes in the new one. They are dropped without touching any
  // metadata.
  if (!core || lost || tap.generation != generation) {
    tap.moved.clear();
    return;
  }
  // Removing the entries hands each stream back to the default output, which it then follows.
  for (uint32_t stream : tap.moved) {
    // Streams that have ended in the meantime are skipped.
    if (nodes.count(stream)) clearTarget(stream);
  }
  tap.moved.clear();
}

bool PipeWireHal::reclaimTargetsOf(const std::string& owner) {
  PwLocked lock(apiMutex, impl->loop);
  if (!impl->ensureReady()) return false;
  impl->cleanupStale(owner);
  // The cleanup counts as done only if the connection outlasted it.
  return impl->core && !impl->lost;
}

std::string PipeWireHal::tapNodeName(AudioObjectID id) {
  PwLocked lock(apiMutex, impl->loop);
  Impl::Tap* tap = impl->findTap(id);
  return tap ? tap->nodeName : "";
}

bool PipeWireHal::tapEngaged(AudioObjectID id) {
  PwLocked lock(apiMutex, impl->loop);
  Impl::Tap* tap = impl->findTap(id);
  return tap && tap->engaged;
}

pid_t PipeWireHal::guardProcess() {
  PwLocked lock(apiMutex, impl->loop);
  return guard ? guard->pid() : -1;
}

std::optional<int> PipeWireHal::runGuardIfAsked(int argc, char** argv) {
  return TapGuard::runIfAsked(argc, argv, kGuardArgument,
                              [](const std::string& owner, const std::string& remote) {
                                // A separate hal with its own connection to the given remote does
                                // the work, since the targets to clear belong to another owner.
                                // The callback yields 0 on success and 1 otherwise.
                                Options options;
                                options.remote = remote;
                                PipeWireHal hal(options);
                                return hal.reclaimTargetsOf(owner) ? 0 : 1;
                              });
}

// ---------------------------------------------------------------------------------------------
// Aggregates.

HalResult<AudioObjectID> PipeWireHal::createAggregateDevice(const AggregateDescription& desc) {
  // Nothing is created in the graph here: the aggregate is a record that createIOProc reads, and
  // nodes and links appear only in startDevice.
  PwLocked lock(apiMutex, impl->loop);
  if (!impl->ensureReady()) return {kAudioHardwareNotRunningError, 0};
  if (desc.taps.size() != 1 || desc.subdevices.size() > 1) {
    return {kAudioHardwareUnsupportedOperationError, 0};
  }
  Impl::Tap* tap = impl->findTapByUUID(desc.taps[0].uid);
  if (!tap || tap->generation != impl->generation) return {kAudioHardwareBadDeviceError, 0};
  // An explicit clock device wins, otherwise the single subdevice serves. With an empty
  // clockDeviceUID and a subdevice "alsa_output.x", clock becomes "alsa_output.x"; with neither it
  // stays empty and the aggregate only records.
  std::string clock = desc.clockDeviceUID.empty() && !desc.subdevices.empty()
                          ? desc.subdevices[0].uid
                          : desc.clockDeviceUID;
  if (!clock.empty()) {
    Impl::Node* out = impl->nodeByName(clock);
    // It has to be a sink, because a duplex route also plays its output there.
    if (!out || !impl->isDevice(*out) || out->mediaClass != "Audio/Sink") {
      return {kAudioHardwareBadDeviceError, 0};
    }
  }
  auto aggregate = std::make_unique<Impl::Aggregate>();
  aggregate->id = impl->objectIds.fresh();
  aggregate->description = desc;
  aggregate->tap = tap->id;
  aggregate->clockSink = clock;
  AudioObjectID id = aggregate->id;
  impl->aggregates[id] = std::move(aggregate);
  return {kNoErr, id};
}

OSStatus PipeWireHal::destroyAggregateDevice(AudioObjectID device) {
  PwLocked lock(apiMutex, impl->loop);
  if (!impl->findAggregate(device)) return kAudioHardwareBadObjectError;
  for (auto it = impl->procs.begin(); it != impl->procs.end();) {
    if (it->second->device == device) {
      impl->stopProc(*it->second);
      // erase returns the next entry, so only the other branch advances the iterator. The tap
      // underneath is left alone and can be used by another aggregate.
      it = impl->procs.erase(it);
    } else {
      ++it;
    }
  }
  impl->aggregates.erase(device);
  return kNoErr;
}

// ---------------------------------------------------------------------------------------------
// I/O callbacks.

HalResult<IOProcID> PipeWireHal::createIOProc(AudioObjectID device, IOBlock block) {
  // Settles the route's kind, channels and rate and allocates its buffers, but connects nothing;
  // that is left to startDevice. An aggregate gives recordOnly or duplex, a plain sink
  // playbackOnly, and another device node capture.
  PwLocked lock(apiMutex, impl->loop);
  if (!block) return {kAudioHardwareIllegalOperationError, 0};
  auto proc = std::make_unique<Impl::Proc>();
  proc->impl = impl.get();
  proc->device = device;
  proc->block = std::move(block);
  if (Impl::Aggregate* a = impl->findAggregate(device)) {
    Impl::Tap* tap = impl->findTap(a->tap);
    if (!tap) return {kAudioHardwareBadDeviceError, 0};
    proc->tap = tap->id;
    proc->rate = tap->rate;
    // Must agree with the two channels and positions that createProcessTap gives the sink.
    proc->inChannels = 2;
    proc->inPositions = {"FL", "FR"};
    proc->kind = Impl::Proc::Kind::recordOnly;
    if (!a->clockSink.empty()) {
      Impl::Node* out = impl->nodeByName(a->clockSink);
      if (!out) return {kAudioHardwareBadDeviceError, 0};
      proc->kind = Impl::Proc::Kind::duplex;
      proc->node = a->clockSink;
      // The output follows the sink's own layout, read once here: a six-channel sink gives a block
      // with two input channels and six output channels.
      proc->outPositions = impl->positionsOf(*out);
      proc->outChannels = uint32_t(proc->outPositions.size());
    }
  } else if (Impl::Node* n = impl->deviceNode(device)) {
    proc->node = get(n->props, PW_KEY_NODE_NAME);
    proc->rate = impl->rateOf(*n);
    if (n->mediaClass == "Audio/Sink") {
      proc->kind = Impl::Proc::Kind::playbackOnly;
      proc->outPositions = impl->positionsOf(*n);
      proc->outChannels = uint32_t(proc->outPositions.size());
    } else {
      proc->kind = Impl::Proc::Kind::capture;
      proc->inPositions = impl->positionsOf(*n);
      proc->inChannels = uint32_t(proc->inPositions.size());
    }
  } else {
    return {kAudioHardwareBadObjectError, 0};
  }
  // Done now because the data thread must not allocate. Its callbacks split longer cycles, so
  // kMaxBlockFrames frames per channel are enough.
  proc->allocate(proc->inChannels, proc->outChannels, kMaxBlockFrames);
  // Sized in advance, as startFilter stores its port handles by index.
  proc->inPorts.assign(proc->inChannels, nullptr);
  proc->outPorts.assign(proc->outChannels, nullptr);
  // Handles start at 1, which leaves 0 for the failed results above.
  proc->id = impl->nextHandle++;
  IOProcID id = proc->id;
  impl->procs[id] = std::move(proc);
  return {kNoErr, id};
}

OSStatus PipeWireHal::startDevice(AudioObjectID device, IOProcID procID) {
  PwLocked lock(apiMutex, impl->loop);
  Impl::Proc* proc = impl->findProc(device, procID);
  if (!proc) return kAudioHardwareBadObjectError;
  // Starting a running route again is harmless and reports success.
  if (proc->started && !proc->failed) return kNoErr;
  if (proc->started) impl->stopProc(*proc);  // a dead route restarts from scratch
  if (!impl->ensureReady()) return kAudioHardwareNotRunningError;
  return impl->startProc(*proc);
}

OSStatus PipeWireHal::stopDevice(AudioObjectID device, IOProcID procID) {
  PwLocked lock(apiMutex, impl->loop);
  Impl::Proc* proc = impl->findProc(device, procID);
  if (!proc) return kAudioHardwareBadObjectError;
  impl->stopProc(*proc);
  return kNoErr;
}

OSStatus PipeWireHal::destroyIOProc(AudioObjectID device, IOProcID procID) {
  PwLocked lock(apiMutex, impl->loop);
  Impl::Proc* proc = impl->findProc(device, procID);
  if (!proc) return kAudioHardwareBadObjectError;
  // Must come before the erase: the data thread holds a raw pointer to the Proc until its filter
  // or stream is destroyed.
  impl->stopProc(*proc);
  impl->procs.erase(procID);
  return kNoErr;
}

namespace {

using Proc = PipeWireHal::Impl::Proc;

// Real-time: the filter's cycle on the data thread. Each port is a mono float buffer of the
// cycle's length; the block sees them interleaved, in preallocated buffers, a chunk of at most
// kMaxBlockFrames at a time. Nothing here allocates, locks or logs.
void onFilterProcess(void* data, spa_io_position* position) {
  auto& p = *static_cast<Proc*>(data);
  // The cycle's length in frames comes from the graph's clock and may change from one cycle to the
  // next.
  const uint32_t frames = position ? uint32_t(position->clock.duration) : 0;
  if (frames == 0) return;
  float* in[SPA_AUDIO_MAX_CHANNELS] = {};
  float* out[SPA_AUDIO_MAX_CHANNELS] = {};
  const uint32_t inChannels = std::min<uint32_t>(p.inChannels, SPA_AUDIO_MAX_CHANNELS);
  const uint32_t outChannels = std::min<uint32_t>(p.outChannels, SPA_AUDIO_MAX_CHANNELS);
  for (uint32_t c = 0; c < inChannels; ++c) {
    // A port with no buffer in this cycle yields null. Inputs then read as silence below, and
    // outputs are skipped.
    in[c] = static_cast<float*>(pw_filter_get_dsp_buffer(p.inPorts[c], frames));
  }
  for (uint32_t c = 0; c < outChannels; ++c) {
    out[c] = static_cast<float*>(pw_filter_get_dsp_buffer(p.outPorts[c], frames));
  }
  // Read once, so a whole cycle either runs the block or plays silence. The acquire pairs with the
  // release stores made when a route starts or stops.
  const bool active = p.active.load(std::memory_order_acquire);
  for (uint32_t done = 0; done < frames;) {
    // A cycle of kMaxBlockFrames + 100 frames makes two passes, the second with n = 100 and `done`
    // pointing past the first chunk.
    const uint32_t n = std::min(frames - done, PipeWireHal::kMaxBlockFrames);
    if (active) {
      for (uint32_t c = 0; c < inChannels; ++c) {
        float* dst = p.inData.data() + c;
        const float* src = in[c] ? in[c] + done : nullptr;
        // Interleaves one channel: sample i goes to slot i * inChannels + c. With two channels,
        // sample 3 of the second one (c = 1) lands in slot 7.
        for (uint32_t i = 0; i < n; ++i) dst[i * inChannels] = src ? src[i] : 0.f;
      }
      // The byte size tells the block how long the chunk is: 1024 stereo frames are 1024 * 2 * 4 =
      // 8192 bytes.
      p.inBuffer.dataByteSize = uint32_t(n * inChannels * sizeof(float));
      if (outChannels > 0) {
        p.outBuffer.dataByteSize = uint32_t(n * outChannels * sizeof(float));
        p.block(p.inList, p.outList);
      } else {
        p.block(p.inList, p.emptyList);
      }
    }
    for (uint32_t c = 0; c < outChannels; ++c) {
      if (!out[c]) continue;
      if (!active) {
        // A stopped route still has to write its output, or the sink would play whatever the
        // buffer held before.
        std::memset(out[c] + done, 0, n * sizeof(float));
        continue;
      }
      const float* src = p.outData.data() + c;
      float* dst = out[c] + done;
      for (uint32_t i = 0; i < n; ++i) dst[i] = src[i * outChannels];
    }
    done += n;
  }
}

// Real-time: a playback stream's buffer to fill, or a capture stream's to read.
void onStreamProcess(void* data) {
  auto& p = *static_cast<Proc*>(data);
  // Null means no buffer is free, and the cycle is skipped. A buffer taken here is queued back at
  // the end on every path, even if unused, or the stream would run out of them.
  pw_buffer* b = pw_stream_dequeue_buffer(p.stream);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  const bool active = p.active.load(std::memory_order_acquire);
  if (p.kind == Proc::Kind::playbackOnly) {
    const uint32_t stride = uint32_t(sizeof(float)) * p.outChannels;
    // As many whole frames as the buffer holds, or none without memory or channels. In stereo the
    // stride is 8, so 32768 bytes hold 4096 frames; a request for 1024 below then limits it to
    // 1024. A request of 0 sets no limit.
    uint32_t frames = d.data && stride ? d.maxsize / stride : 0;
    if (b->requested > 0) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    auto* dst = static_cast<float*>(d.data);
    for (uint32_t done = 0; done < frames;) {
      const uint32_t n = std::min(frames - done, PipeWireHal::kMaxBlockFrames);
      p.outBuffer.dataByteSize = n * stride;
      if (active) {
        p.block(p.emptyList, p.outList);
        std::memcpy(dst + size_t(done) * p.outChannels, p.outData.data(), n * stride);
      } else {
        std::memset(dst + size_t(done) * p.outChannels, 0, n * stride);
      }
      done += n;
    }
    // The chunk tells the graph which part of the buffer is valid: 1024 stereo frames give a size
    // of 8192.
    d.chunk->offset = 0;
    d.chunk->stride = int32_t(stride);
    d.chunk->size = frames * stride;
  } else if (active && d.data && d.chunk) {
    const uint32_t stride = uint32_t(sizeof(float)) * p.inChannels;
    // Offset and size are held within the mapped memory. With maxsize 8192, offset 4096 and size
    // 8192, only 4096 bytes are read.
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    const auto* src = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
    // A partial frame at the end is dropped by the division.
    const uint32_t frames = stride ? size / stride : 0;
    for (uint32_t done = 0; done < frames;) {
      const uint32_t n = std::min(frames - done, PipeWireHal::kMaxBlockFrames);
      std::memcpy(p.inData.data(), src + size_t(done) * p.inChannels, n * stride);
      p.inBuffer.dataByteSize = n * stride;
      p.block(p.inList, p.emptyList);
      done += n;
    }
  }
  pw_stream_queue_buffer(p.stream, b);
}

void onStateChanged(Proc& p, bool error) {
  // Only a route marked as started can fail, and only once. It is not taken down here: the block
  // is silenced and startDevice rebuilds the route when next called.
  if (error && p.started && !p.failed) {
    p.active.store(false, std::memory_order_release);
    p.failed = true;
  }
  // Signalled on every state change, not just errors, because startStream waits for the paused or
  // streaming state.
  pw_thread_loop_signal(p.impl->loop, false);
}

const pw_filter_events kFilterEvents = [] {
  pw_filter_events e{};
  e.version = PW_VERSION_FILTER_EVENTS;
  e.process = onFilterProcess;
  e.state_changed = [](void* data, pw_filter_state, pw_filter_state state, const char*) {
    onStateChanged(*static_cast<Proc*>(data),
                   state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED);
  };
  return e;
}();

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.process = onStreamProcess;
  e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
    onStateChanged(*static_cast<Proc*>(data),
                   state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED);
  };
  return e;
}();

// Maps a short name such as "FL" to its SPA channel number. A name SPA does not know becomes the
// unknown position instead of failing the stream.
uint32_t channelPosition(const std::string& name) {
  uint32_t type = spa_debug_type_find_type_short(spa_type_audio_channel, name.c_str());
  return type == SPA_ID_INVALID ? uint32_t(SPA_AUDIO_CHANNEL_UNKNOWN) : type;
}

}  // namespace

void PipeWireHal::Impl::tapWentIdle(const Node& tapNode) {
  const std::string name = get(tapNode.props, PW_KEY_NODE_NAME);
  for (auto& [tid, tap] : taps) {
    if (tap->nodeName != name) continue;
    for (auto& [pid, proc] : procs) {
      if (proc->tap != tap->id || !proc->started || !proc->filter) continue;
      // On the data thread, where the cycles run: never beside one. A stop waits for it (its
      // barrier is queued behind), so the route outlives the call.
      pw_loop_invoke(
          dataLoop,
          [](spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
            auto& p = *static_cast<Proc*>(data);
            // The call is queued without waiting, so the route may have been stopped before it
            // runs; its block must not be called then.
            if (!p.active.load(std::memory_order_acquire)) return 0;
            constexpr uint32_t kFrames = 4096;  // the analysis ring's length
            // The buffers hold kMaxBlockFrames frames, so kFrames must not exceed that. For the
            // two tap channels this clears 8192 samples, or 32768 bytes.
            std::fill(p.inData.begin(), p.inData.begin() + kFrames * p.inChannels, 0.f);
            p.inBuffer.dataByteSize = uint32_t(kFrames * sizeof(float) * p.inChannels);
            if (p.outChannels > 0) {
              p.outBuffer.dataByteSize = uint32_t(kFrames * sizeof(float) * p.outChannels);
              p.block(p.inList, p.outList);  // not played: the graph is not running
            } else {
              p.block(p.inList, p.emptyList);
            }
            return 0;
          },
          0, nullptr, 0, false, proc.get());
    }
  }
}

OSStatus PipeWireHal::Impl::startProc(Proc& p) {
  p.failed = false;
  p.counted = false;
  if (p.tap) {
    Tap* tap = findTap(p.tap);
    // The tap may have been destroyed, belong to an earlier connection, or have lost its sink from
    // the graph. In each case there is nothing to link to.
    if (!tap || tap->generation != generation || !nodeByName(tap->nodeName)) {
      return kAudioHardwareBadDeviceError;
    }
  }
  if (!p.node.empty() && !nodeByName(p.node)) return kAudioHardwareBadDeviceError;
  OSStatus status = p.tap ? startFilter(p) : startStream(p);
  if (status != kNoErr) {
    // startFilter and startStream return at the first error and leave behind what they had built.
    // stopProc copes with any such half-made state, so the cleanup is in one place.
    stopProc(p);
    return status;
  }
  return kNoErr;
}

OSStatus PipeWireHal::Impl::startFilter(Proc& p) {
  Tap* tap = findTap(p.tap);
  const std::string name = std::string(kOwnPrefix) + "filter." + std::to_string(p.id);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE, "DSP",
      PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, "VORNEK EQ",
      // Its links keep nothing awake: with no application playing the graph may suspend.
      PW_KEY_NODE_PASSIVE, "true", nullptr);
  setApplication(props, options);
  // The filter takes over `props`, which must not be freed here.
  p.filter = pw_filter_new(core, "VORNEK EQ", props);
  if (!p.filter) return kAudioHardwareBadStreamError;
  pw_filter_add_listener(p.filter, &p.listener, &kFilterEvents, &p);
  auto addPorts = [&](pw_direction direction, const std::vector<std::string>& positions,
                      std::vector<void*>& out) {
    for (size_t c = 0; c < positions.size(); ++c) {
      const std::string port =
          (direction == PW_DIRECTION_INPUT ? "input_" : "output_") + positions[c];
      pw_properties* pp =
          pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                            port.c_str(), PW_KEY_AUDIO_CHANNEL, positions[c].c_str(), nullptr);
      // What is returned is the port's handle, which onFilterProcess passes back to get the
      // buffer. The order of positions therefore fixes which interleaved channel each port
      // carries.
      out[c] = pw_filter_add_port(p.filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS,
                                  sizeof(uint32_t), pp, nullptr, 0);
    }
  };
  addPorts(PW_DIRECTION_INPUT, p.inPositions, p.inPorts);
  addPorts(PW_DIRECTION_OUTPUT, p.outPositions, p.outPorts);
  // Set before connecting, since cycles may start on the data thread as soon as the filter is
  // connected.
  p.active.store(true, std::memory_order_release);
  if (pw_filter_connect(p.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
    return kAudioHardwareBadStreamError;
  }
  // Set before the wait: onStateChanged ignores errors until then, and a filter that died would be
  // noticed only at the timeout.
  p.started = true;
  // The node's id, then its ports in the registry: links name both.
  uint32_t self = SPA_ID_INVALID;
  bool ready = waitUntil(
      [&] {
        // Failure ends the wait as well, so the flags are checked again after it.
        if (p.failed || !core || lost) return true;
        self = pw_filter_get_node_id(p.filter);
        return self != SPA_ID_INVALID &&
               portsOf(self, PW_DIRECTION_INPUT, false).size() >= p.inChannels &&
               portsOf(self, PW_DIRECTION_OUTPUT, false).size() >= p.outChannels;
      },
      options.operationTimeout);
  if (!ready || p.failed || self == SPA_ID_INVALID) return kAudioHardwareNotRunningError;
  // Nodes may come and go while waiting, so the sink is looked up afresh and not kept from before.
  Node* tapNode = nodeByName(tap->nodeName);
  if (!tapNode) return kAudioHardwareBadDeviceError;
  // The tap's monitor ports feed the filter's inputs; a duplex route then adds links from its
  // outputs to the real sink.
  if (!linkPorts(p, tapNode->id, portsOf(tapNode->id, PW_DIRECTION_OUTPUT, true), self,
                 portsOf(self, PW_DIRECTION_INPUT, false))) {
    return kAudioHardwareNotRunningError;
  }
  if (p.kind == Proc::Kind::duplex) {
    Node* sink = nodeByName(p.node);
    if (!sink || !linkPorts(p, self, portsOf(self, PW_DIRECTION_OUTPUT, false), sink->id,
                            portsOf(sink->id, PW_DIRECTION_INPUT, false))) {
      return kAudioHardwareNotRunningError;
    }
  }
  // The filter hears the tap from this cycle on: the applications may be sent to it.
  p.counted = true;
  // Balanced in stopProc through `counted`. The first reader engages a tap that is not yet
  // engaged; a second one only raises the count to 2.
  tap->readers++;
  if (!tap->engaged) engageTap(*tap);
  return kNoErr;
}

// Makes one link for each destination port and waits for the server to accept them. On failure the
// links made so far stay in the proc, where stopProc removes them.
bool PipeWireHal::Impl::linkPorts(Proc& p, uint32_t fromNode, const std::vector<Port*>& from,
                                  uint32_t toNode, const std::vector<Port*>& to) {
  // A duplex route calls this twice, so only the links added from here on are waited for and
  // checked.
  size_t first = p.links.size();
  for (size_t i = 0; i < to.size(); ++i) {
    // By channel; a mono side feeds (or is fed by) every channel of the other.
    const Port* source = nullptr;
    for (const Port* f : from) {
      if (f->channel == to[i]->channel) source = f;
    }
    if (!source && from.size() == 1) source = from[0];
    // With no matching channel the sources are shared out in turn: for the third destination (i =
    // 2) and two sources, 2 % 2 picks from[0].
    if (!source && !from.empty()) source = from[i % from.size()];
    if (!source) continue;
    // Without lingering, the links disappear together with this client's connection.
    pw_properties* props =
        pw_properties_new(PW_KEY_OBJECT_LINGER, "false", PW_KEY_LINK_PASSIVE, "true", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", fromNode);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", source->id);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", toNode);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", to[i]->id);
    auto link = std::make_unique<Link>();
    link->loop = loop;
    link->proxy = static_cast<pw_proxy*>(pw_core_create_object(
        core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (!link->proxy) return false;
    pw_proxy_add_listener(link->proxy, &link->listener, &kLinkProxyEvents, link.get());
    p.links.push_back(std::move(link));
  }
  // Missing ports on either side count as failure, since such a route would start and carry no
  // sound.
  if (p.links.size() == first) return false;
  return waitUntil(
             [&] {
               if (!core || lost) return true;
               for (size_t i = first; i < p.links.size(); ++i) {
                 if (p.links[i]->failed) return true;
                 if (p.links[i]->boundId == SPA_ID_INVALID) return false;
               }
               return true;
             },
             options.operationTimeout) &&
         std::none_of(p.links.begin() + long(first), p.links.end(),
                      [](const auto& l) { return l->failed || l->boundId == SPA_ID_INVALID; });
}

OSStatus PipeWireHal::Impl::startStream(Proc& p) {
  const bool playback = p.kind == Proc::Kind::playbackOnly;
  const std::string name =
      std::string(kOwnPrefix) + (playback ? "output." : "capture.") + std::to_string(p.id);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, playback ? "Playback" : "Capture",
      PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION,
      playback ? "VORNEK EQ output" : "VORNEK EQ capture", PW_KEY_TARGET_OBJECT, p.node.c_str(),
      // On this device or nowhere: a default that became our tap would feed itself.
      PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  setApplication(props, options);
  p.stream = pw_stream_new(core, playback ? "VORNEK EQ output" : "VORNEK EQ capture", props);
  if (!p.stream) return kAudioHardwareBadStreamError;
  pw_stream_add_listener(p.stream, &p.listener, &kStreamEvents, &p);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  // The stream is asked for interleaved float at this rate, which is the block's own layout.
  // PipeWire converts to and from the device's format, so onStreamProcess only copies.
  info.rate = p.rate;
  const std::vector<std::string>& positions = playback ? p.outPositions : p.inPositions;
  // info.position has room for SPA_AUDIO_MAX_CHANNELS entries, so the count is capped before the
  // loop fills it.
  info.channels = uint32_t(std::min<size_t>(positions.size(), SPA_AUDIO_MAX_CHANNELS));
  for (uint32_t c = 0; c < info.channels; ++c) info.position[c] = channelPosition(positions[c]);
  uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // The format description is built inside `buffer`, which must stay alive until pw_stream_connect
  // has returned.
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  p.active.store(true, std::memory_order_release);
  if (pw_stream_connect(p.stream, playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
                        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                        PW_STREAM_FLAG_RT_PROCESS),
                        params, 1) < 0) {
    return kAudioHardwareBadDeviceError;
  }
  p.started = true;
  bool ready = waitUntil(
      [&] {
        if (p.failed || !core || lost) return true;
        pw_stream_state state = pw_stream_get_state(p.stream, nullptr);
        // Paused is enough: the format is agreed and the stream is ready, even if the graph is not
        // yet running it.
        return state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING;
      },
      options.operationTimeout);
  if (!ready || p.failed) return kAudioHardwareNotRunningError;
  return kNoErr;
}

void PipeWireHal::Impl::barrier() {
  // An empty call on the data thread, waited for: a cycle that was running has ended.
  pw_loop_invoke(
      dataLoop, [](spa_loop*, bool, uint32_t, const void*, size_t, void*) { return 0; }, 0, nullptr,
      0, true, nullptr);
}

// Can be called in any state, also for a proc that never started or stopped halfway through
// starting. The order matters: the block is switched off, a running cycle is waited out, and only
// then are links and nodes destroyed.
void PipeWireHal::Impl::stopProc(Proc& p) {
  p.active.store(false, std::memory_order_release);
  // After this the block is no longer running, and later cycles find `active` false. Silence
  // queued by tapWentIdle has also been dealt with by then.
  if (p.filter || p.stream) barrier();
  for (auto& link : p.links) {
    // The hook is part of the Link freed below, so it is detached before its proxy is destroyed.
    spa_hook_remove(&link->listener);
    pw_proxy_destroy(link->proxy);
  }
  p.links.clear();
  if (p.filter) {
    // Detached first, so that the state change caused by the destruction does not reach
    // onStateChanged.
    spa_hook_remove(&p.listener);
    pw_filter_destroy(p.filter);
    p.filter = nullptr;
  }
  if (p.stream) {
    spa_hook_remove(&p.listener);
    pw_stream_destroy(p.stream);
    p.stream = nullptr;
  }
  bool wasStarted = p.started;
  p.started = false;
  p.failed = false;
  // Set only at the very end of startFilter, so a start that failed on the way does not take away
  // a reader it never added.
  if (p.counted) {
    p.counted = false;
    Tap* tap = findTap(p.tap);
    // When the last reader leaves, a mutedWhenTapped tap gives the streams back and they are heard
    // normally again. A muted tap keeps them until it is destroyed.
    if (tap && --tap->readers == 0 && tap->engaged && wasStarted &&
        tap->description.muteBehavior == TapMuteBehavior::mutedWhenTapped) {
      releaseTap(*tap);
    }
  }
}

}  // namespace vornek
