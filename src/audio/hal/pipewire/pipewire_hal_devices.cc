// PipeWireHal's view of the graph as devices: IDs and lookups, the system object (defaults,
// device list, processes), device properties and the system listeners. The connection and
// registry are in pipewire_hal.cc, taps, aggregates and streams in pipewire_hal_routes.cc.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio/hal/pipewire/pipewire_hal_internal.h"

namespace vornek {

using namespace pw_internal;

// ---------------------------------------------------------------------------------------------
// IDs and lookups.

bool PipeWireHal::Impl::isOurs(const Node& node) const {
  // The test is on the name prefix alone, so the tap sinks and filters of other running instances,
  // or of dead ones, count as ours too.
  return startsWith(get(node.props, PW_KEY_NODE_NAME), kOwnPrefix);
}

// Gatekeeper for every lookup and list of devices here. A node stays hidden until its info has
// arrived, because the properties read from it are not complete before that. Only Audio/Sink is an
// output; the other three classes, Audio/Duplex among them, are handled as inputs.
bool PipeWireHal::Impl::isDevice(const Node& node) const {
  if (!node.infoSeen || isOurs(node)) return false;
  return node.mediaClass == "Audio/Sink" || node.mediaClass == "Audio/Source" ||
         node.mediaClass == "Audio/Source/Virtual" || node.mediaClass == "Audio/Duplex";
}

// An ID stands for a node.name, not for the server's node, so it is resolved afresh on each call:
// ID to key, key to name, name to a node present now. Null when the node has gone. The pointer is
// borrowed from `nodes`; do not keep it past the loop's lock or across a wait for the server.
PipeWireHal::Impl::Node* PipeWireHal::Impl::deviceNode(AudioObjectID id) {
  auto name = objectIds.keyOf(id, "node:");
  if (!name) return nullptr;
  Node* node = nodeByName(*name);
  return node && isDevice(*node) ? node : nullptr;
}

PipeWireHal::Impl::Node* PipeWireHal::Impl::nodeByName(const std::string& name) {
  // An unset default or the clock sink of a tap-only aggregate arrives here as an empty name,
  // which must not match a node that has no name.
  if (name.empty()) return nullptr;
  for (auto& [id, node] : nodes) {
    if (get(node->props, PW_KEY_NODE_NAME) == name) return node.get();
  }
  return nullptr;
}

PipeWireHal::Impl::Tap* PipeWireHal::Impl::findTap(AudioObjectID id) {
  auto it = taps.find(id);
  return it == taps.end() ? nullptr : it->second.get();
}

PipeWireHal::Impl::Tap* PipeWireHal::Impl::findTapByUUID(const std::string& uuid) {
  for (auto& [id, tap] : taps) {
    if (tap->description.uuid == uuid) return tap.get();
  }
  return nullptr;
}

PipeWireHal::Impl::Aggregate* PipeWireHal::Impl::findAggregate(AudioObjectID id) {
  auto it = aggregates.find(id);
  return it == aggregates.end() ? nullptr : it->second.get();
}

PipeWireHal::Impl::Proc* PipeWireHal::Impl::findProc(AudioObjectID device, IOProcID proc) {
  auto it = procs.find(proc);
  // A proc ID is good only together with the device it was created on; with another device it
  // counts as unknown.
  if (it == procs.end() || it->second->device != device) return nullptr;
  return it->second.get();
}

static bool isSinkClass(const std::string& mediaClass) { return mediaClass == "Audio/Sink"; }

std::vector<PipeWireHal::Impl::Port*> PipeWireHal::Impl::portsOf(uint32_t node,
                                                                 pw_direction direction,
                                                                 bool monitor) {
  std::vector<Port*> out;
  for (auto& [id, port] : ports) {
    // The monitor flag keeps a sink's monitor ports apart from its other ports, so that a link is
    // never made to the wrong kind.
    if (port->node == node && port->direction == direction && port->monitor == monitor) {
      out.push_back(port.get());
    }
  }
  return out;
}

// Channel names in order, from the position property or else from the ports. Both list forms are
// read: "[ FL, FR ]" and "FL,FR" each become words between spaces and give FL and FR.
std::vector<std::string> PipeWireHal::Impl::positionsOf(const Node& node) const {
  std::vector<std::string> out;
  std::string text = get(node.props, SPA_KEY_AUDIO_POSITION);
  for (char& c : text) {
    if (c == ',' || c == '[' || c == ']' || c == '"') c = ' ';
  }
  size_t start = 0;
  while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
    size_t end = text.find(' ', start);
    out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    // After the last word `end` is npos; the next find_first_not_of from there returns npos as
    // well, which ends the loop.
    start = end;
  }
  if (out.empty()) {
    // Ports tell the channels when the properties do not.
    const bool sink = isSinkClass(node.mediaClass);
    for (auto& [id, port] : ports) {
      if (port->node == node.id && !port->monitor &&
          port->direction == (sink ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT)) {
        // An unnamed port still takes a place in the list, since channelsOf counts the entries.
        out.push_back(port->channel.empty() ? "MONO" : port->channel);
      }
    }
  }
  return out;
}

// Never 0: the property wins, then the number of positions, then stereo. strtoul turns a missing
// or non-numeric value into 0, which means "not told" here. With no audio.channels and the
// positions "FL,FR,LFE" the answer is 3.
uint32_t PipeWireHal::Impl::channelsOf(const Node& node) const {
  uint32_t channels =
      uint32_t(std::strtoul(get(node.props, PW_KEY_AUDIO_CHANNELS).c_str(), nullptr, 10));
  if (channels > 0) return channels;
  size_t positions = positionsOf(node).size();
  return positions > 0 ? uint32_t(positions) : 2;
}

uint32_t PipeWireHal::Impl::rateOf(const Node& node) const {
  uint32_t rate = uint32_t(std::strtoul(get(node.props, PW_KEY_AUDIO_RATE).c_str(), nullptr, 10));
  return rate > 0 ? rate : clockRate;
}

// ---------------------------------------------------------------------------------------------
// System object.

HalResult<AudioObjectID> PipeWireHal::defaultOutputDevice() {
  // Held until the return: the node pointers used below point into `nodes`, which server events
  // change under the loop's lock.
  PwLocked lock(apiMutex, impl->loop);
  if (!impl->ensureReady()) return {kAudioHardwareNotRunningError, 0};
  Impl::Node* node = impl->nodeByName(impl->defaultSink);
  // The default can name a node that has gone, is not fully known yet or is one of ours; each of
  // these is reported as no usable default rather than handed out as a device.
  if (!node || !impl->isDevice(*node) || !isSinkClass(node->mediaClass)) {
    return {kAudioHardwareBadDeviceError, 0};
  }
  // The "node:" prefix must be the one deviceNode asks for, or the ID would not resolve later.
  return {kNoErr, impl->idFor("node:" + impl->defaultSink)};
}

OSStatus PipeWireHal::setDefaultOutputDevice(AudioObjectID device) {
  PwLocked lock(apiMutex, impl->loop);
  if (!impl->ensureReady()) return kAudioHardwareNotRunningError;
  Impl::Node* node = impl->deviceNode(device);
  if (!node || !isSinkClass(node->mediaClass)) return kAudioHardwareBadDeviceError;
  // The choice is stored in the "default" metadata; without that object there is nowhere to write
  // it.
  if (!impl->metadata) return kAudioHardwareIllegalOperationError;
  // A copy, because the round trip below lets go of the loop's lock and the node may be removed
  // meanwhile.
  const std::string name = get(node->props, PW_KEY_NODE_NAME);
  const std::string value = "{ \"name\": \"" + name + "\" }";
  // What the desktop's sound settings write: the session manager keeps it across restarts and
  // derives default.audio.sink from it.
  pw_metadata_set_property(impl->metadata, PW_ID_CORE, "default.configured.audio.sink",
                           "Spa:String:JSON", value.c_str());
  // On failure our own idea of the default stays as it was and no listener is told.
  if (!impl->roundTrip()) return kAudioHardwareNotRunningError;
  // The session manager's change follows; answer the engine's next read without waiting.
  if (impl->defaultSink != name) {
    impl->defaultSink = name;
    impl->notify(SystemProperty::defaultOutputDevice);
  }
  return kNoErr;
}

HalResult<AudioObjectID> PipeWireHal::defaultInputDevice() {
  PwLocked lock(apiMutex, impl->loop);
  if (!impl->ensureReady()) return {kAudioHardwareNotRunningError, 0};
  Impl::Node* node = impl->nodeByName(impl->defaultSource);
  // A default source that names a sink is refused, so callers never get an output as their input.
  if (!node || !impl->isDevice(*node) || isSinkClass(node->mediaClass)) {
    return {kAudioHardwareBadDeviceError, 0};
  }
  return {kNoErr, impl->idFor("node:" + impl->defaultSource)};
}

HalResult<std::vector<AudioObjectID>> PipeWireHal::deviceList() {
  PwLocked lock(apiMutex, impl->loop);
  if (!impl->ensureReady()) return {kAudioHardwareNotRunningError, {}};
  std::vector<const Impl::Node*> listed;
  for (auto& [id, node] : impl->nodes) {
    if (impl->isDevice(*node)) listed.push_back(node.get());
  }
  // Outputs first, then inputs, each in the server's order.
  std::stable_sort(listed.begin(), listed.end(), [](const Impl::Node* a, const Impl::Node* b) {
    // Class decides first and serial second: sinks with serials 40 and 35 and a source with serial
    // 30 come out as 35, 40, 30.
    bool sa = isSinkClass(a->mediaClass), sb = isSinkClass(b->mediaClass);
    if (sa != sb) return sa;
    return a->serial < b->serial;
  });
  std::vector<AudioObjectID> out;
  for (const Impl::Node* node : listed) {
    out.push_back(impl->idFor("node:" + get(node->props, PW_KEY_NODE_NAME)));
  }
  return {kNoErr, out};
}

HalResult<AudioObjectID> PipeWireHal::processObjectForPID(pid_t pid) {
  PwLocked lock(apiMutex, impl->loop);
  if (pid <= 0) return {kAudioHardwareBadObjectError, 0};
  // Our own process is answered before the connection is checked, so this works with no server and
  // without a stream of ours.
  if (pid == getpid()) return {kNoErr, impl->idFor("pid:" + std::to_string(pid))};
  if (!impl->ensureReady()) return {kAudioHardwareNotRunningError, 0};
  const std::string text = std::to_string(pid);
  for (auto& [id, node] : impl->nodes) {
    if (node->mediaClass == "Stream/Output/Audio" &&
        get(node->props, PW_KEY_APP_PROCESS_ID) == text) {
      return {kNoErr, impl->idFor("pid:" + text)};
    }
  }
  // A process without a playback stream is not an error: the status is good and the object is 0,
  // so callers must check both.
  return {kNoErr, 0};
}

// ---------------------------------------------------------------------------------------------
// Device properties.

HalResult<std::string> PipeWireHal::deviceUID(AudioObjectID device) {
  PwLocked lock(apiMutex, impl->loop);
  // Aggregates are looked up first because their filter is not a device node. Like the other
  // property reads below, this one does not call ensureReady and answers from what is known now.
  if (auto* a = impl->findAggregate(device)) return {kNoErr, a->description.uid};
  if (auto* n = impl->deviceNode(device)) return {kNoErr, get(n->props, PW_KEY_NODE_NAME)};
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<std::string> PipeWireHal::deviceName(AudioObjectID device) {
  PwLocked lock(apiMutex, impl->loop);
  if (auto* a = impl->findAggregate(device)) return {kNoErr, a->description.name};
  if (auto* n = impl->deviceNode(device)) {
    std::string description = get(n->props, PW_KEY_NODE_DESCRIPTION);
    if (description.empty()) description = get(n->props, PW_KEY_NODE_NICK);
    if (description.empty()) description = get(n->props, PW_KEY_NODE_NAME);
    return {kNoErr, description};
  }
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<uint32_t> PipeWireHal::transportType(AudioObjectID device) {
  PwLocked lock(apiMutex, impl->loop);
  if (impl->findAggregate(device)) return {kNoErr, kTransportAggregate};
  if (auto* n = impl->deviceNode(device)) {
    // A copy, so that adding the card's properties leaves the node's own set untouched. A missing
    // device.id reads as 0, and then nothing is merged.
    Properties merged = n->props;
    uint32_t card = uint32_t(std::strtoul(get(n->props, PW_KEY_DEVICE_ID).c_str(), nullptr, 10));
    if (auto it = impl->cards.find(card); card != 0 && it != impl->cards.end()) {
      for (auto& [k, v] : it->second->props) merged.emplace(k, v);  // the node's own values win
    }
    return {kNoErr, classifyTransport(merged)};
  }
  return {kAudioHardwareBadObjectError, 0};
}

HalResult<double> PipeWireHal::nominalSampleRate(AudioObjectID device) {
  PwLocked lock(apiMutex, impl->loop);
  if (auto* a = impl->findAggregate(device)) {
    // An aggregate runs at the rate of its tap. If the tap was destroyed first, the aggregate
    // still exists but has no rate to report.
    Impl::Tap* tap = impl->findTap(a->tap);
    return tap ? HalResult<double>{kNoErr, double(tap->rate)}
               : HalResult<double>{kAudioHardwareBadDeviceError, 0};
  }
  if (auto* n = impl->deviceNode(device)) return {kNoErr, double(impl->rateOf(*n))};
  return {kAudioHardwareBadObjectError, 0};
}

HalResult<std::vector<uint32_t>> PipeWireHal::streamConfiguration(AudioObjectID device,
                                                                  Scope scope) {
  PwLocked lock(apiMutex, impl->loop);
  if (auto* a = impl->findAggregate(device)) {
    // The input side is the stereo tap, whatever the output has; the output side follows the clock
    // sink, so a six-channel sink gives {6}. If that sink is missing, or there is none, the list
    // is empty and the status still good.
    if (scope == Scope::input) return {kNoErr, {2}};
    Impl::Node* clock = impl->nodeByName(a->clockSink);
    if (scope == Scope::output && clock) return {kNoErr, {impl->channelsOf(*clock)}};
    return {kNoErr, {}};
  }
  Impl::Node* n = impl->deviceNode(device);
  if (!n) return {kAudioHardwareBadObjectError, {}};
  const bool sink = isSinkClass(n->mediaClass);
  // Global needs its own test: for a source it passes the first one, being neither output nor
  // sink.
  if ((scope == Scope::output) != sink || scope == Scope::global) return {kNoErr, {}};
  return {kNoErr, {impl->channelsOf(*n)}};
}

HalResult<uint32_t> PipeWireHal::deviceLatency(AudioObjectID device, Scope scope) {
  PwLocked lock(apiMutex, impl->loop);
  Impl::Node* n = nullptr;
  if (auto* a = impl->findAggregate(device)) {
    // The filter runs in the output's cycle: it adds no buffering of its own.
    if (!impl->nodeByName(a->clockSink) && !a->clockSink.empty()) {
      return {kAudioHardwareBadObjectError, 0};
    }
    return {kNoErr, 0};
  }
  n = impl->deviceNode(device);
  if (!n) return {kAudioHardwareBadObjectError, 0};
  if ((scope == Scope::output) != isSinkClass(n->mediaClass)) return {kNoErr, 0};
  // A network receiver buffers on its side; PipeWire's RAOP sink says how much.
  uint32_t ms = uint32_t(std::strtoul(get(n->props, "raop.latency.ms").c_str(), nullptr, 10));
  // Milliseconds to frames: 1500 ms at 44100 Hz is 66150. The product is taken in 64 bits, as
  // 90000 ms at 48000 Hz would already overflow 32. Without the property the result is 0.
  return {kNoErr, uint32_t(uint64_t(ms) * impl->rateOf(*n) / 1000)};
}

HalResult<uint32_t> PipeWireHal::safetyOffset(AudioObjectID device, Scope) {
  PwLocked lock(apiMutex, impl->loop);
  if (impl->findAggregate(device) || impl->deviceNode(device)) return {kNoErr, 0};
  return {kAudioHardwareBadObjectError, 0};
}

HalResult<uint32_t> PipeWireHal::bufferFrameSize(AudioObjectID device, Scope) {
  PwLocked lock(apiMutex, impl->loop);
  if (impl->findAggregate(device) || impl->deviceNode(device)) {
    // One quantum serves the whole graph, so every device and scope gets the same value.
    return {kNoErr, impl->clockQuantum};
  }
  return {kAudioHardwareBadObjectError, 0};
}

HalResult<std::vector<AudioObjectID>> PipeWireHal::streams(AudioObjectID device, Scope scope) {
  PwLocked lock(apiMutex, impl->loop);
  // Only tells whether the scope has a stream at all; the numbers put in it are not returned. A
  // device has at most one stream per scope, however many channels it carries.
  std::vector<uint32_t> config;
  if (auto* a = impl->findAggregate(device)) {
    if (scope == Scope::input) config = {2};
    if (scope == Scope::output && !a->clockSink.empty()) config = {2};
  } else if (Impl::Node* n = impl->deviceNode(device)) {
    const bool sink = isSinkClass(n->mediaClass);
    if ((scope == Scope::output && sink) || (scope == Scope::input && !sink)) config = {1};
  } else {
    return {kAudioHardwareBadObjectError, {}};
  }
  if (config.empty()) return {kNoErr, {}};
  // The key is built from the device's own key, so asking again names the same stream. An
  // aggregate without a key falls back on its ID: 57 gives "stream:aggregate:57:in".
  std::string base =
      impl->objectIds.keyOf(device).value_or("aggregate:" + std::to_string(device));
  return {kNoErr, {impl->idFor("stream:" + base + (scope == Scope::input ? ":in" : ":out"))}};
}

HalResult<uint32_t> PipeWireHal::streamLatency(AudioObjectID stream) {
  PwLocked lock(apiMutex, impl->loop);
  // Checks only that the ID was given out for a stream, not that its device is still there. All
  // latency is reported by deviceLatency, so nothing is counted twice.
  if (!impl->objectIds.keyOf(stream, "stream:")) {
    return {kAudioHardwareBadObjectError, 0};
  }
  return {kNoErr, 0};
}

// ---------------------------------------------------------------------------------------------
// Listeners and the microphone.

HalResult<ListenerID> PipeWireHal::addSystemListener(SystemProperty prop,
                                                     std::shared_ptr<SerialQueue> queue,
                                                     std::function<void()> block) {
  PwLocked lock(apiMutex, impl->loop);
  if (!queue || !block) return {kAudioHardwareIllegalOperationError, 0};
  const ListenerID id = impl->nextHandle++;
  impl->listeners.add(id, prop, queue, std::move(block));
  return {kNoErr, id};
}

OSStatus PipeWireHal::removeSystemListener(SystemProperty prop, ListenerID listener) {
  PwLocked lock(apiMutex, impl->loop);
  return impl->listeners.remove(prop, listener) ? kNoErr : kAudioHardwareBadObjectError;
}

void PipeWireHal::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
  // Called on the caller's own thread before this returns, with neither lock held, so the
  // completion may call back into the backend.
  if (completion) completion(true);
}

}  // namespace vornek
