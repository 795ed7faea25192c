/*
 * Keeps one connection to a PipeWire server on a thread loop and mirrors what the registry reports
 * (nodes, ports, cards, metadata) in maps that the rest of the class reads. ensureReady connects
 * and waits until two sync rounds have filled the maps; from then on registry, node and metadata
 * events keep them current and pass device changes to the listeners. Callbacks run on the loop's
 * thread, so another thread must hold the loop's lock to touch this state or to wait for it. When
 * the connection breaks, the running routes are marked failed and a timer tears the old connection
 * down and tries a new one until it succeeds. Stream targets left by instances that are gone are
 * cleared once per connection.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "audio/hal/pipewire/pipewire_hal_internal.h"
#include "audio/hal/pulse/instance_tag.h"
#include "audio/hal/pulse/tap_guard.h"
#include "platform/serial_queue.h"

namespace vornek {

using namespace pw_internal;

namespace pw_internal {

// A text shorter than the prefix compares unequal, so no length check is needed; an empty prefix
// matches any text.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A missing key and an empty value look the same to the caller, which lets the rules below chain
// lookups without testing for presence.
std::string get(const Properties& props, const char* key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

// Copies the strings, so the result outlives the callback that lent the dict. Items without a
// value are skipped, so merging the result into older properties adds or overwrites keys but
// removes none.
Properties fromDict(const spa_dict* dict) {
  Properties out;
  if (!dict) return out;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value) out[item->key] = item->value;
  }
  return out;
}

// Finds the string after the "name" key by searching, without a JSON parser. In {"name":"abc"} the
// key is at 1, the colon at 7 and the quotes at 8 and 12, so substr(9, 3) gives abc. A null value
// or a missing part gives an empty string.
std::string jsonName(const char* value) {
  if (!value) return "";
  std::string text = value;
  size_t key = text.find("\"name\"");
  if (key == std::string::npos) return "";
  size_t open = text.find('"', text.find(':', key));
  if (open == std::string::npos) return "";
  size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return "";
  return text.substr(open + 1, close - open - 1);
}

}  // namespace pw_internal

// ---------------------------------------------------------------------------------------------
// Mapping rules.

uint32_t PipeWireHal::classifyTransport(const std::map<std::string, std::string>& p) {
  // The first matching rule wins, so the order carries meaning: the specific signs come before the
  // broad ones. An ALSA node on the pci bus with "hdmi" in its name is HDMI, although the last
  // ALSA rule would also match it, and an internal form factor on the usb bus is built-in, not
  // USB.
  const std::string api = get(p, "device.api");
  const std::string bus = get(p, "device.bus");
  // PipeWire spells it with a dash; pipewire-pulse renames PulseAudio's underscore to it.
  std::string formFactor = get(p, PW_KEY_DEVICE_FORM_FACTOR);
  if (formFactor.empty()) formFactor = get(p, "device.form_factor");
  const std::string factory = get(p, "factory.name");
  std::string name = get(p, "node.name");
  // Lower case, so that the raop_ and hdmi tests below match the node name however it is written.
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  const bool raopKey =
      std::any_of(p.begin(), p.end(), [](const auto& kv) { return startsWith(kv.first, "raop."); });
  if (api == "raop" || raopKey || startsWith(name, "raop_") ||
      factory.find("raop") != std::string::npos) {
    return kTransportAirPlay;
  }
  if (api == "bluez5" || api == "bluez" || bus == "bluetooth") return kTransportBluetooth;
  if (formFactor == "internal") return kTransportBuiltIn;
  if (bus == "usb") return kTransportUSB;
  if (name.find("hdmi") != std::string::npos ||
      get(p, "device.profile.name").find("hdmi") != std::string::npos) {
    return kTransportHDMI;
  }
  // Tested before the ALSA rule, so a node marked virtual is not taken for built-in hardware.
  if (factory.find("null-audio-sink") != std::string::npos || get(p, "node.virtual") == "true" ||
      get(p, "device.class") == "filter" ||
      startsWith(get(p, "media.class"), "Audio/Source/Virtual")) {
    return kTransportVirtual;
  }
  // An ALSA node that reports no bus counts as built-in too; an ALSA node on some other bus falls
  // through to unknown.
  if (api == "alsa" && (bus == "pci" || bus == "platform" || bus.empty())) return kTransportBuiltIn;
  return kTransportUnknown;
}

// ---------------------------------------------------------------------------------------------
// Construction and the connection.

PipeWireHal::PipeWireHal() : PipeWireHal(Options{}) {}

// The tag is registered before the first connection is made. ensureReady waits on the loop and so
// needs its lock; its result is not checked, so without a server the object is still constructed,
// after at most the operation timeout for the wait, and a later ensureReady can try again.
PipeWireHal::PipeWireHal(Options opts) : options(std::move(opts)) {
  instanceTag = registerInstanceTag();
  impl = std::make_unique<Impl>(*this, options);
  pw_thread_loop_lock(impl->loop);
  impl->ensureReady();
  pw_thread_loop_unlock(impl->loop);
}

// The order matters: Impl goes first because its destructor still releases the taps on the server,
// and the tag is retired last because other instances treat targets whose owner's tag is gone as
// stale.
PipeWireHal::~PipeWireHal() {
  impl.reset();
  guard.reset();  // the taps are gone: "bye"
  retireInstanceTag(instanceTag);
}

// The thread starts last, when the context and its data loop exist, so nothing runs on the loop
// while it is being set up. The data loop belongs to the context and is valid until the context is
// destroyed.
PipeWireHal::Impl::Impl(PipeWireHal& h, const Options& o) : hal(h), options(o) {
  pw_init(nullptr, nullptr);
  loop = pw_thread_loop_new("vornek-pipewire", nullptr);
  context = pw_context_new(pw_thread_loop_get_loop(loop),
                           pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(context));
  pw_thread_loop_start(loop);
}

PipeWireHal::Impl::~Impl() {
  pw_thread_loop_lock(loop);
  // From here ensureReady, connectionLost and the reconnect timer return early, so the teardown
  // below cannot bring the connection back while it waits for the server.
  stopping = true;
  for (auto& [id, proc] : procs) stopProc(*proc);
  for (auto& [id, tap] : taps) {
    releaseTap(*tap);
    if (tap->proxy) {
      // The hook goes before the proxy, since destroying a proxy emits events that would otherwise
      // reach the listener.
      spa_hook_remove(&tap->proxyListener);
      pw_proxy_destroy(tap->proxy);
      tap->proxy = nullptr;
    }
  }
  // The targets we removed and the tap sinks we destroyed reach the server before we leave.
  if (core && !lost && !taps.empty()) roundTrip();
  taps.clear();
  if (reconnectTimer) {
    pw_loop_destroy_source(pw_thread_loop_get_loop(loop), reconnectTimer);
    reconnectTimer = nullptr;
  }
  disconnect();
  // The lock must be released before the stop: stopping joins the loop's thread, which needs the
  // lock to finish its iteration.
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  // The routes are freed after the thread has ended, so no callback of the loop can still be using
  // one.
  procs.clear();
  pw_context_destroy(context);
  pw_thread_loop_destroy(loop);
}

// Call it with the loop's lock held. The wait gives the lock up, so the loop's thread can run
// callbacks; these change the state and signal, and the condition is tested again after each
// wake-up.
bool PipeWireHal::Impl::waitUntil(const std::function<bool()>& done,
                                  std::chrono::milliseconds timeout) {
  if (done()) return true;
  // On the loop's own thread a wait would block the very callbacks it waits for, so the answer
  // there is an immediate no.
  if (pw_thread_loop_in_thread(loop)) return false;
  timespec deadline;
  // The deadline is an absolute time, so wake-ups for other events do not prolong the wait. A
  // timeout of 300 ms is passed as 300,000,000 ns.
  pw_thread_loop_get_time(loop, &deadline, int64_t(timeout.count()) * SPA_NSEC_PER_MSEC);
  while (!done()) {
    if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) break;
  }
  // Tested once more, because the condition may have come true just as the deadline passed.
  return done();
}

namespace {

// pw_core_sync's macro compares the callbacks' unsigned version with (0 - 1); clang's
// -Wsign-compare flags that inside lambdas, where the header's system status does not reach.
int syncCore(pw_core* core) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  return pw_core_sync(core, PW_ID_CORE, 0);
#pragma GCC diagnostic pop
}

}  // namespace

// The server handles requests in order, so its "done" for this sync means that it has processed
// what was sent before. False after a timeout, on a lost connection, or on the loop's thread,
// where the sync is sent but not awaited.
bool PipeWireHal::Impl::roundTrip() {
  if (!core || lost) return false;
  int seq = syncCore(core);
  return waitUntil([&] { return !core || lost || lastDone == seq; }, options.operationTimeout) &&
         core && !lost;
}

namespace {

// Drives the initial fill of the cache and wakes waiters. The first matching "done" raises
// syncRounds to 1 and sends a second sync; the second raises it to 2 and sets cacheReady.
const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = [](void* data, uint32_t id, int seq) {
    auto* impl = static_cast<PipeWireHal::Impl*>(data);
    if (id != PW_ID_CORE) return;
    impl->lastDone = seq;
    if (seq == impl->initialSync) {
      // Two rounds: the first brings the globals, the second the information of the objects
      // bound while the first was answered.
      if (++impl->syncRounds < 2) {
        impl->initialSync = syncCore(impl->core);
      } else {
        // No longer a sequence number to wait for, so later round trips do not run this branch
        // again.
        impl->initialSync = -1;
        impl->cacheReady = true;
        // Back after losing the server: the engine re-reads the devices and restarts its routes.
        if (impl->generation > 1) {
          impl->notify(SystemProperty::devices);
          impl->notify(SystemProperty::defaultOutputDevice);
        }
      }
    }
    pw_thread_loop_signal(impl->loop, false);
  };
  e.error = [](void* data, uint32_t id, int, int res, const char*) {
    auto* impl = static_cast<PipeWireHal::Impl*>(data);
    // A broken pipe on the core means the connection is gone. Other errors concern single requests
    // and only wake the waiters.
    if (id == PW_ID_CORE && res == -EPIPE) impl->connectionLost();
    pw_thread_loop_signal(impl->loop, false);
  };
  return e;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = [](void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                const spa_dict* props) {
    static_cast<PipeWireHal::Impl*>(data)->globalAdded(id, permissions, type, version, props);
  };
  e.global_remove = [](void* data, uint32_t id) {
    static_cast<PipeWireHal::Impl*>(data)->globalRemoved(id);
  };
  return e;
}();

const pw_metadata_events kMetadataEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = [](void* data, uint32_t subject, const char* key, const char* type,
                  const char* value) {
    static_cast<PipeWireHal::Impl*>(data)->metadataProperty(subject, key, type, value);
    return 0;
  };
  return e;
}();

const pw_metadata_events kSettingsEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto* impl = static_cast<PipeWireHal::Impl*>(data);
    if (subject != PW_ID_CORE || !key || !value) return 0;
    // Text that is not a number parses as 0 and is ignored, as is a real 0, so the rate and
    // quantum keep their last usable values: "48000" is stored, "abc" changes nothing.
    uint32_t v = uint32_t(std::strtoul(value, nullptr, 10));
    if (v == 0) return 0;
    if (std::strcmp(key, "clock.rate") == 0) impl->clockRate = v;
    if (std::strcmp(key, "clock.quantum") == 0) impl->clockQuantum = v;
    return 0;
  };
  return e;
}();

const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = [](void* data, const pw_node_info* info) {
    // The Node stays at the same address while its map entry lives, and the hook is removed before
    // the entry is erased, so this pointer is valid whenever the event arrives.
    auto* node = static_cast<PipeWireHal::Impl::Node*>(data);
    node->impl->nodeInfo(*node, info);
  };
  return e;
}();

}  // namespace

// Expects no open connection. If the server cannot be reached, core stays null and the flags stay
// as they were: after a loss, lost remains true and the timer, not ensureReady, goes on trying.
void PipeWireHal::Impl::connect() {
  pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, options.applicationName.c_str(),
                                           PW_KEY_APP_ID, options.applicationID.c_str(),
                                           PW_KEY_APP_ICON_NAME, options.iconName.c_str(), nullptr);
  if (!options.remote.empty()) pw_properties_set(props, PW_KEY_REMOTE_NAME, options.remote.c_str());
  core = pw_context_connect(context, props, 0);
  if (!core) return;
  lost = false;
  cacheReady = false;
  syncRounds = 0;
  // Counts connections made: 1 is the first, and a higher number tells the "done" handler that
  // this is a reconnect.
  generation++;
  pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
  // Sent after the registry request, so its answer arrives after the globals that already exist.
  initialSync = syncCore(core);
}

// Bound objects go before the registry and the registry before the core, because disconnecting the
// core destroys the proxies still attached to it. Pointers are nulled and maps emptied, so a
// second call does nothing. The default device names are kept; after a reconnect the "done"
// handler announces the default output even if its name is unchanged.
void PipeWireHal::Impl::disconnect() {
  for (auto& [id, node] : nodes) {
    if (node->proxy) {
      spa_hook_remove(&node->objectListener);
      pw_proxy_destroy(node->proxy);
    }
  }
  nodes.clear();
  ports.clear();
  for (auto& [id, card] : cards) {
    if (card->proxy) {
      spa_hook_remove(&card->listener);
      pw_proxy_destroy(card->proxy);
    }
  }
  cards.clear();
  targets.clear();
  if (metadata) {
    spa_hook_remove(&metadataListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
    metadata = nullptr;
  }
  if (settings) {
    spa_hook_remove(&settingsListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(settings));
    settings = nullptr;
  }
  metadataId = SPA_ID_INVALID;
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
  }
  cacheReady = false;
  initialSync = -1;
}

// Call it with the loop's lock held. It opens a connection only if there is none and none was
// lost; after a loss the timer does that. On the loop's thread it cannot wait, so it returns false
// there until the cache is ready.
bool PipeWireHal::Impl::ensureReady() {
  if (stopping) return false;
  if (!core && !lost) connect();
  if (!core || lost) return false;
  if (!waitUntil([&] { return cacheReady || lost || !core; }, options.operationTimeout)) {
    return false;
  }
  if (cleanedGeneration != generation) {
    cleanedGeneration = generation;
    cleanupStale("");
  }
  return true;
}

// Handles a loss once. It runs inside an event of the core, so it only marks state and starts the
// timer; the proxies and the core are destroyed later, from the timer's callback.
void PipeWireHal::Impl::connectionLost() {
  if (lost || stopping) return;
  lost = true;
  // Every route dies with the connection; the engine restarts them once the server is back.
  for (auto& [id, proc] : procs) {
    if (proc->started) {
      proc->active.store(false, std::memory_order_release);
      proc->failed = true;
    }
  }
  // With no nodes known, the listeners have no device to lose and are not told.
  bool hadDevices = !nodes.empty();
  scheduleReconnect();
  if (hadDevices) {
    notify(SystemProperty::devices);
    notify(SystemProperty::defaultOutputDevice);
  }
}

// The timer source is made once and re-armed on later calls. It has no repeat interval, so it
// fires once per call, and a failed attempt calls this method again.
void PipeWireHal::Impl::scheduleReconnect() {
  pw_loop* l = pw_thread_loop_get_loop(loop);
  if (!reconnectTimer) {
    reconnectTimer = pw_loop_add_timer(
        l,
        [](void* data, uint64_t) {
          auto* impl = static_cast<Impl*>(data);
          if (impl->stopping) return;
          // Routes first: their filters and streams belong to the old connection. They stay
          // marked as started and failed, so that the engine's next start rebuilds them.
          for (auto& [id, proc] : impl->procs) {
            if (!proc->started) continue;
            impl->stopProc(*proc);
            proc->started = true;
            proc->failed = true;
          }
          impl->disconnect();
          impl->connect();
          if (!impl->core) impl->scheduleReconnect();
        },
        this);
  }
  timespec value{};
  // Splits milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns,
  // counted from now.
  value.tv_sec = options.reconnectInterval.count() / 1000;
  value.tv_nsec = long(options.reconnectInterval.count() % 1000) * 1000000L;
  pw_loop_update_timer(l, reconnectTimer, &value, nullptr, false);
}

void PipeWireHal::Impl::notify(SystemProperty prop) {
  listeners.notify(prop);
}

// ---------------------------------------------------------------------------------------------
// Registry.

void PipeWireHal::Impl::globalAdded(uint32_t id, uint32_t, const char* type, uint32_t,
                                    const spa_dict* dict) {
  Properties props = fromDict(dict);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    auto node = std::make_unique<Node>();
    node->impl = this;
    node->id = id;
    node->props = props;
    node->mediaClass = get(props, PW_KEY_MEDIA_CLASS);
    node->serial = std::strtoull(get(props, PW_KEY_OBJECT_SERIAL).c_str(), nullptr, 10);
    // Full properties (device bus, process id, "don't reconnect") come with the node's info.
    node->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node->proxy) {
      // Passing the raw pointer before the move below is sound, since moving the unique_ptr into
      // the map leaves the Node where it is.
      pw_proxy_add_object_listener(node->proxy, &node->objectListener, &kNodeEvents, node.get());
    }
    nodes[id] = std::move(node);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    auto port = std::make_unique<Port>();
    port->id = id;
    port->node = uint32_t(std::strtoul(get(props, PW_KEY_NODE_ID).c_str(), nullptr, 10));
    port->direction =
        get(props, PW_KEY_PORT_DIRECTION) == "out" ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT;
    port->name = get(props, PW_KEY_PORT_NAME);
    port->channel = get(props, PW_KEY_AUDIO_CHANNEL);
    port->monitor = get(props, PW_KEY_PORT_MONITOR) == "true";
    ports[id] = std::move(port);
    // A thread may be waiting in waitUntil for this port to appear.
    pw_thread_loop_signal(loop, false);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
    // Cards: their bus and form factor classify the nodes they carry.
    auto card = std::make_unique<Card>();
    card->impl = this;
    card->id = id;
    card->props = props;
    card->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, 0));
    static const pw_device_events kDeviceEvents = [] {
      pw_device_events e{};
      e.version = PW_VERSION_DEVICE_EVENTS;
      e.info = [](void* data, const pw_device_info* info) {
        auto* c = static_cast<Card*>(data);
        if (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) {
          // Merged key by key, so properties that came with the global but are not in this update
          // are kept.
          for (auto& [k, v] : fromDict(info->props)) c->props[k] = v;
        }
      };
      return e;
    }();
    if (card->proxy) {
      pw_proxy_add_object_listener(card->proxy, &card->listener, &kDeviceEvents, card.get());
    }
    cards[id] = std::move(card);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const std::string name = get(props, PW_KEY_METADATA_NAME);
    // The first metadata object of this name is used until the connection ends; binding a second
    // would overwrite the pointer and reuse a hook that is still linked.
    if (name == "default" && !metadata) {
      metadata = static_cast<pw_metadata*>(
          pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
      if (metadata) {
        metadataId = id;
        pw_metadata_add_listener(metadata, &metadataListener, &kMetadataEvents, this);
      }
    } else if (name == "settings" && !settings) {
      settings = static_cast<pw_metadata*>(
          pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
      if (settings) pw_metadata_add_listener(settings, &settingsListener, &kSettingsEvents, this);
    }
  }
}

// Runs for the first information and for each later change; the mask tells which parts of info to
// read. New properties are merged over those from the registry, and the media class is read again
// because they may change it.
void PipeWireHal::Impl::nodeInfo(Node& node, const pw_node_info* info) {
  if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
    for (auto& [k, v] : fromDict(info->props)) node.props[k] = v;
    node.mediaClass = get(node.props, PW_KEY_MEDIA_CLASS);
  }
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) {
    const bool wasRunning = node.state == PW_NODE_STATE_RUNNING;
    node.state = info->state;
    // Acts on the change from running to another state, not on each report of an idle node.
    if (wasRunning && node.state != PW_NODE_STATE_RUNNING && isOurs(node)) tapWentIdle(node);
  }
  bool first = !node.infoSeen;
  node.infoSeen = true;
  if (first) {
    // While the cache is still filling, a device is marked as announced without a notification,
    // since the listeners would otherwise be called once for each device that already exists.
    if (isDevice(node) && cacheReady) {
      node.announced = true;
      notify(SystemProperty::devices);
    } else if (isDevice(node)) {
      node.announced = true;
    }
    // A stream is considered at its first information, when its full properties are known, and not
    // again on later updates.
    if (node.mediaClass == "Stream/Output/Audio") considerStream(node);
  }
  pw_thread_loop_signal(loop, false);
}

void PipeWireHal::Impl::globalRemoved(uint32_t id) {
  if (auto it = nodes.find(id); it != nodes.end()) {
    bool announced = it->second->announced;
    if (it->second->proxy) {
      spa_hook_remove(&it->second->objectListener);
      pw_proxy_destroy(it->second->proxy);
    }
    // The server can give a removed object's id to a new one, so a stale entry here would make
    // another stream look already moved.
    for (auto& [tid, tap] : taps) tap->moved.erase(id);
    // A route whose device went is dead: its filter or stream would wait for it forever.
    const std::string name = get(it->second->props, PW_KEY_NODE_NAME);
    for (auto& [pid, proc] : procs) {
      bool usesNode = proc->node == name;
      if (Tap* tap = findTap(proc->tap)) usesNode = usesNode || tap->nodeName == name;
      if (proc->started && !proc->failed && usesNode) {
        proc->active.store(false, std::memory_order_release);
        proc->failed = true;
        // The route is dead: the applications go back to a real output at once rather than
        // stay silent on the tap until the engine restarts it.
        if (proc->counted) {
          proc->counted = false;
          Tap* tap = findTap(proc->tap);
          if (tap && --tap->readers == 0 && tap->engaged &&
              tap->description.muteBehavior == TapMuteBehavior::mutedWhenTapped) {
            releaseTap(*tap);
          }
        }
      }
    }
    // Erased after the loop but before the notification, so a listener that reads the devices no
    // longer finds this one.
    nodes.erase(it);
    if (announced && cacheReady) notify(SystemProperty::devices);
  } else if (ports.erase(id) == 0) {
    if (auto card = cards.find(id); card != cards.end()) {
      if (card->second->proxy) {
        spa_hook_remove(&card->second->listener);
        pw_proxy_destroy(card->second->proxy);
      }
      cards.erase(card);
    }
  }
  // Targets are keyed by the object's id, which may be reused, so they go with the object whatever
  // its kind.
  targets.erase(id);
  pw_thread_loop_signal(loop, false);
}

void PipeWireHal::Impl::metadataProperty(uint32_t subject, const char* key, const char* type,
                                         const char* value) {
  if (!key) {  // everything of the subject removed
    if (subject == PW_ID_CORE) {
      defaultSink.clear();
      defaultSource.clear();
    }
    targets.erase(subject);
    return;
  }
  if (subject == PW_ID_CORE) {
    if (std::strcmp(key, "default.audio.sink") == 0) {
      std::string name = jsonName(value);
      if (name != defaultSink) {
        // Stored before the notification, so that a listener asking for the default output sees
        // the new name. A repeated value stops at the comparison above and notifies nobody.
        defaultSink = name;
        if (cacheReady) notify(SystemProperty::defaultOutputDevice);
      }
    } else if (std::strcmp(key, "default.audio.source") == 0) {
      defaultSource = jsonName(value);
    }
    pw_thread_loop_signal(loop, false);
    return;
  }
  (void)type;
  // A value sets one key of the subject; a null value removes that key and leaves the others.
  if (value) {
    targets[subject][key] = value;
  } else if (auto it = targets.find(subject); it != targets.end()) {
    it->second.erase(key);
  }
}

// Setting a null value deletes the property on the server. The requests are only sent here, so a
// caller that needs them processed follows with roundTrip. The owner key goes last: if the
// connection breaks in between, the entry can still be recognised as ours and cleaned up later.
void PipeWireHal::Impl::clearTarget(uint32_t subject) {
  if (!metadata) return;
  for (const char* key : {"target.node", "target.object", kOwnerKey}) {
    pw_metadata_set_property(metadata, subject, key, nullptr, nullptr);
  }
  targets.erase(subject);
}

// Looks only at subjects that carry the owner key, so targets set by the user or other programs
// stay. deadOwner lets the caller name an owner to clear even if its tag is not yet reported gone.
void PipeWireHal::Impl::cleanupStale(const std::string& deadOwner) {
  std::vector<uint32_t> stale;
  for (auto& [subject, entries] : targets) {
    auto owner = entries.find(kOwnerKey);
    if (owner == entries.end()) continue;
    if (owner->second == deadOwner || instanceTagGone(owner->second)) stale.push_back(subject);
  }
  // Cleared in a second pass, because clearTarget erases from the map that the first loop walks.
  for (uint32_t subject : stale) clearTarget(subject);
  if (!stale.empty()) roundTrip();
}

// The answer holds for the moment of the call; the connection may change as soon as the lock is
// released.
bool PipeWireHal::connected() {
  PwLocked lock(apiMutex, impl->loop);
  return impl->core && !impl->lost && impl->cacheReady;
}

// Probes with a loop and connection of its own, so it needs no PipeWireHal, and blocks the calling
// thread for up to about the timeout. If the connection cannot be opened, it returns false without
// running the loop.
bool PipeWireHal::serverAnswers(const std::string& remote, std::chrono::milliseconds timeout,
                                bool requireAudio) {
  pw_init(nullptr, nullptr);
  pw_main_loop* mainLoop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(mainLoop), nullptr, 0);
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  if (!remote.empty()) pw_properties_set(props, PW_KEY_REMOTE_NAME, remote.c_str());
  pw_core* core = pw_context_connect(context, props, 0);
  bool answered = false;
  if (core) {
    struct State {
      pw_main_loop* loop;
      int seq;
      bool done = false;
      bool audio = false;
    } state{mainLoop, 0};
    spa_hook listener{};
    static const pw_core_events kEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = [](void* data, uint32_t id, int seq) {
        auto* s = static_cast<State*>(data);
        if (id == PW_ID_CORE && seq == s->seq) {
          s->done = true;
          pw_main_loop_quit(s->loop);
        }
      };
      // An error on the core ends the wait with done still false, so it counts as no answer.
      e.error = [](void* data, uint32_t id, int, int, const char*) {
        if (id == PW_ID_CORE) pw_main_loop_quit(static_cast<State*>(data)->loop);
      };
      return e;
    }();
    pw_core_add_listener(core, &listener, &kEvents, &state);
    // A PipeWire that serves video alone (beside a PulseAudio server) has no sink node.
    pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    spa_hook registryListener{};
    static const pw_registry_events kRegistryProbe = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = [](void* data, uint32_t, uint32_t, const char* type, uint32_t,
                    const spa_dict* props) {
        const char* mediaClass = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && mediaClass &&
            std::strcmp(mediaClass, "Audio/Sink") == 0) {
          static_cast<State*>(data)->audio = true;
        }
      };
      return e;
    }();
    if (registry) pw_registry_add_listener(registry, &registryListener, &kRegistryProbe, &state);
    // Sent after the registry request, so the existing nodes are reported before "done" and the
    // audio flag is settled by then. The number is stored before the loop runs, so the callback
    // compares against the right one.
    state.seq = syncCore(core);
    spa_source* timer = pw_loop_add_timer(
        pw_main_loop_get_loop(mainLoop),
        [](void* data, uint64_t) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); },
        mainLoop);
    timespec value{};
    value.tv_sec = timeout.count() / 1000;
    value.tv_nsec = long(timeout.count() % 1000) * 1000000L;
    pw_loop_update_timer(pw_main_loop_get_loop(mainLoop), timer, &value, nullptr, false);
    // Returns at the first of three events: the awaited "done", an error on the core, or the
    // timer.
    pw_main_loop_run(mainLoop);
    answered = state.done && (state.audio || !requireAudio);
    // The hooks and state live on this stack frame, so they are unlinked before the block ends;
    // the registry goes before its core, and the core before its context and loop.
    if (registry) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    spa_hook_remove(&listener);
    pw_core_disconnect(core);
  }
  pw_context_destroy(context);
  pw_main_loop_destroy(mainLoop);
  return answered;
}

}  // namespace vornek
