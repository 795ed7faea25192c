#include "audio/hal/pulse_hal.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>

#include "audio/hal/drift_controller.h"
#include "audio/hal/tap_guard.h"
#include "platform/serial_queue.h"

namespace vornek {

namespace {

constexpr const char* kOwnerProperty = "com.zentrolabs.eq.owner";
constexpr const char* kStreamMarker = "com.zentrolabs.eq.stream";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string property(const pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? value : "";
}

std::map<std::string, std::string> properties(const pa_proplist* list) {
  std::map<std::string, std::string> out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    if (const char* value = pa_proplist_gets(list, key)) out[key] = value;
  }
  return out;
}

uint32_t framesFor(double ms, uint32_t rate) { return uint32_t(std::lround(ms * rate / 1000.0)); }

std::string hostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// A zombie is dead for our purpose: its parent has not reaped it yet (or never will, in a
// container whose first process does not reap orphans).
bool processAlive(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Tags of the PulseHal instances alive in this process: a tap sink whose owner is this process
// but no live instance was left behind by an instance that was never destroyed properly.
std::mutex liveTagsMutex;
std::set<std::string> liveTags;  // guarded by liveTagsMutex

// Module arguments quote values with single quotes; keep them out of what we insert.
std::string quoteFree(std::string text) {
  std::replace(text.begin(), text.end(), '\'', ' ');
  std::replace(text.begin(), text.end(), '"', ' ');
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records. All of them are guarded by the main loop's lock.

struct PulseHal::Device {
  AudioObjectID id = 0;
  bool isSink = true;
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  uint32_t rate = 0;
  pa_channel_map channelMap{};
  uint32_t transport = kTransportUnknown;
  bool network = false;
  bool isMonitor = false;  // sources only
  bool isTapSink = false;  // one of ours, or one left behind by an earlier run
  std::string tapOwner;    // "host:pid:tag" of the run that made the tap
  uint32_t ownerModule = PA_INVALID_INDEX;
  uint64_t configuredLatencyUs = 0;
  pa_volume_t volume = PA_VOLUME_NORM;
  bool muted = false;
};

struct PulseHal::Tap {
  PulseHal* hal = nullptr;
  AudioObjectID id = 0;
  TapDescription description;
  std::set<pid_t> excludedPids;
  uint64_t generation = 0;  // the connection the null sink lives on
  uint32_t moduleIndex = PA_INVALID_INDEX;
  std::string sinkName;
  uint32_t sinkIndex = PA_INVALID_INDEX;
  uint32_t rate = 48000;
  int readers = 0;             // started callbacks that have seen the monitor's first data
  bool engaged = false;        // other applications' streams are moved onto the tap
  std::set<uint32_t> refused;  // sink inputs that would not move ("don't move" streams)
  pa_defer_event* engageEvent = nullptr;  // lets the audio callback ask for the engagement

  std::set<uint32_t> streams;  // sink inputs of applications on the tap's sink
  int movesInFlight = 0;       // moves onto the tap not answered yet: not empty until they are
  pa_time_event* quietTimer = nullptr;  // runs while the tap is empty, before it goes quiet
};

struct PulseHal::Aggregate {
  AudioObjectID id = 0;
  AggregateDescription description;
  AudioObjectID tap = 0;
  std::string clockSink;  // empty for a tap-only aggregate
};

struct PulseHal::Proc {
  enum class Kind { duplex, recordOnly, playbackOnly };

  PulseHal* hal = nullptr;
  IOProcID id = 0;
  AudioObjectID device = 0;
  IOBlock block;
  Kind kind = Kind::recordOnly;
  AudioObjectID tap = 0;  // the tap a duplex or tap-only callback reads
  std::string source;     // record stream source
  std::string sink;       // playback stream sink
  uint32_t rate = 48000;
  uint32_t inChannels = 0, outChannels = 0;
  pa_channel_map inMap{}, outMap{};

  // Preallocated so that the audio callbacks never allocate.
  std::vector<float> inData, outData;
  AudioBuffer inBuffer, outBuffer;
  AudioBufferList inList, outList, emptyList;

  pa_stream* record = nullptr;
  pa_stream* playback = nullptr;
  bool started = false;
  bool failed = false;   // a stream died (server gone, sink removed)
  bool counted = false;  // counted in the tap's readers
  bool corked = false;   // the tap went quiet: the record stream is corked

  // Drift absorption of a duplex callback.
  pa_time_event* driftTimer = nullptr;
  std::optional<DriftController> drift;
  uint32_t currentRate = 0;
  uint32_t dropFrames = 0;  // queued audio still to be skipped rather than played
  uint32_t padFrames = 0;   // silence to queue before the next block
};

struct PulseHal::Wait {
  PulseHal* hal;
  bool expired;
};

struct PulseHal::Listener {
  ListenerID id = 0;
  SystemProperty property = SystemProperty::devices;
  std::weak_ptr<SerialQueue> queue;
  std::shared_ptr<std::function<void()>> block;
};

// Completion of a request issued from the PulseAudio thread, whose answer nobody waits for.
struct PulseHal::Pending {
  PulseHal* hal = nullptr;
  std::function<void(int success)> done;
  std::function<void(const pa_sink_input_info* info)> each;  // for sink-input lists

  static Pending* make(PulseHal* hal) {
    auto* p = new Pending;
    p->hal = hal;
    hal->pendings.insert(p);
    return p;
  }
  static void onSuccess(pa_context*, int success, void* userdata) {
    auto* p = static_cast<Pending*>(userdata);
    p->hal->pendings.erase(p);
    if (p->done) p->done(success);
    pa_threaded_mainloop_signal(p->hal->mainloop, 0);
    delete p;
  }
  static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* p = static_cast<Pending*>(userdata);
    if (eol == 0 && info) {
      if (p->each) p->each(info);
      return;
    }
    p->hal->pendings.erase(p);
    if (p->done) p->done(eol > 0);
    delete p;
  }
};

// ---------------------------------------------------------------------------------------------
// Mapping rules.

uint32_t PulseHal::classifyTransport(const DeviceTraits& t) {
  auto get = [&](const char* key) {
    auto it = t.properties.find(key);
    return it == t.properties.end() ? std::string() : it->second;
  };
  const std::string api = get("device.api");
  const std::string bus = get("device.bus");
  const std::string formFactor = get("device.form_factor");
  std::string lowerName = t.name;
  std::transform(lowerName.begin(), lowerName.end(), lowerName.begin(), ::tolower);

  // AirPlay: PulseAudio's RAOP sinks (driver, "raop_" names) and PipeWire's (raop.* keys).
  bool raopKey = std::any_of(t.properties.begin(), t.properties.end(),
                             [](const auto& kv) { return startsWith(kv.first, "raop."); });
  if (api == "raop" || raopKey || startsWith(t.name, "raop_") ||
      t.driver.find("raop") != std::string::npos) {
    return kTransportAirPlay;
  }
  if (t.driver.find("module-combine-sink") != std::string::npos) return kTransportAggregate;
  if (api == "bluez" || api == "bluez5" || bus == "bluetooth") return kTransportBluetooth;
  if (formFactor == "internal") return kTransportBuiltIn;
  if (bus == "usb") return kTransportUSB;
  if (t.activePortType == PA_DEVICE_PORT_TYPE_HDMI || lowerName.find("hdmi") != std::string::npos) {
    return kTransportHDMI;
  }
  // Devices that only route sound between applications and other devices.
  static const char* const kVirtualDrivers[] = {"module-null-sink",
                                                "module-null-source",
                                                "module-loopback",
                                                "module-remap-sink",
                                                "module-remap-source",
                                                "module-virtual-sink",
                                                "module-virtual-source",
                                                "module-ladspa-sink",
                                                "module-echo-cancel",
                                                "module-pipe-sink",
                                                "module-pipe-source",
                                                "module-sine-source",
                                                "module-virtual-surround-sink"};
  for (const char* driver : kVirtualDrivers) {
    if (t.driver.find(driver) != std::string::npos) return kTransportVirtual;
  }
  if (get("factory.name").find("null-audio-sink") != std::string::npos ||
      get("node.virtual") == "true" || get("device.class") == "filter") {
    return kTransportVirtual;
  }
  if (t.hardware &&
      (bus == "pci" || bus == "platform" || t.activePortType == PA_DEVICE_PORT_TYPE_SPEAKER ||
       t.activePortType == PA_DEVICE_PORT_TYPE_HEADPHONES ||
       t.activePortType == PA_DEVICE_PORT_TYPE_MIC)) {
    return kTransportBuiltIn;  // on-board sound
  }
  return kTransportUnknown;
}

uint32_t PulseHal::driftCorrectedRate(uint32_t baseRate, double fillFrames, double targetFrames) {
  return DriftController::correctedRate(baseRate, fillFrames, targetFrames);
}

// ---------------------------------------------------------------------------------------------
// Construction and the connection.

PulseHal::PulseHal() : PulseHal(Options{}) {}

PulseHal::PulseHal(Options opts) : options(std::move(opts)) {
  std::random_device random;
  char nonce[17];
  snprintf(nonce, sizeof nonce, "%08x%08x", random(), random());
  instanceTag = hostName() + ":" + std::to_string(getpid()) + ":" + nonce;
  {
    std::lock_guard<std::mutex> guard(liveTagsMutex);
    liveTags.insert(instanceTag);
  }

  mainloop = pa_threaded_mainloop_new();
  api = pa_threaded_mainloop_get_api(mainloop);
  pa_threaded_mainloop_set_name(mainloop, "vornek-pulse");
  // The audio callbacks run on this thread: ask for real-time scheduling where the system
  // allows it (root, rtprio limits); a plain thread works too, with less headroom under load.
  // Queued before the thread starts: the loop's API is not thread-safe, and once the loop runs
  // it could fire and free the event while it is still being set up here.
  pa_threaded_mainloop_once_unlocked(
      mainloop,
      [](pa_threaded_mainloop*, void*) {
        sched_param param{};
        param.sched_priority = 5;
        pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
      },
      nullptr);
  pa_threaded_mainloop_start(mainloop);

  pa_threaded_mainloop_lock(mainloop);
  ensureReady();
  pa_threaded_mainloop_unlock(mainloop);
}

PulseHal::~PulseHal() {
  pa_threaded_mainloop_lock(mainloop);
  stopping = true;
  for (auto& [id, proc] : procs) stopProc(*proc);
  for (auto& [id, tap] : taps) {
    releaseTap(*tap, true);
    if (context && tap->generation == generation && tap->moduleIndex != PA_INVALID_INDEX) {
      runOperation(pa_context_unload_module(context, tap->moduleIndex, nullptr, nullptr));
    }
    if (tap->engageEvent) api->defer_free(tap->engageEvent);
  }
  taps.clear();
  if (reconnectTimer) {
    api->time_free(reconnectTimer);
    reconnectTimer = nullptr;
  }
  dropContext();
  pa_threaded_mainloop_unlock(mainloop);
  pa_threaded_mainloop_stop(mainloop);
  procs.clear();
  pa_threaded_mainloop_free(mainloop);
  guard.reset();  // the taps are gone: "bye"
  std::lock_guard<std::mutex> guard(liveTagsMutex);
  liveTags.erase(instanceTag);
}

bool PulseHal::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  if (pa_threaded_mainloop_in_thread(mainloop)) return false;  // would wait for itself
  Wait wait{this, false};
  timeval deadline;
  pa_gettimeofday(&deadline);
  pa_timeval_add(&deadline, pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* timer = api->time_new(
      api, &deadline,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* w = static_cast<Wait*>(userdata);
        w->expired = true;
        pa_threaded_mainloop_signal(w->hal->mainloop, 0);
      },
      &wait);
  while (!done() && !wait.expired) pa_threaded_mainloop_wait(mainloop);
  api->time_free(timer);
  return done();
}

bool PulseHal::runOperation(pa_operation* op) {
  if (!op) return false;
  // Wake the waiter when the operation ends, whether or not it has a reply callback that
  // signals: without this an operation issued with no callback (a move, a volume) was only
  // noticed at the next unrelated signal, or after the full timeout.
  pa_operation_set_state_callback(
      op,
      [](pa_operation*, void* userdata) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
      },
      mainloop);
  bool finished = waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                            options.operationTimeout);
  if (!finished) pa_operation_cancel(op);
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

namespace {
struct SuccessWait {
  pa_threaded_mainloop* mainloop;
  int success = 0;
  static void on(pa_context*, int success, void* userdata) {
    auto* w = static_cast<SuccessWait*>(userdata);
    w->success = success;
    pa_threaded_mainloop_signal(w->mainloop, 0);
  }
};
}  // namespace

bool PulseHal::ensureReady() {
  auto ready = [this] {
    return context && pa_context_get_state(context) == PA_CONTEXT_READY && cacheReady;
  };
  if (pa_threaded_mainloop_in_thread(mainloop)) return ready();
  if (!context && !stopping) {
    if (reconnectTimer) {
      api->time_free(reconnectTimer);
      reconnectTimer = nullptr;
    }
    startConnect();
  }
  waitUntil([&] { return ready() || !context; }, options.operationTimeout);
  if (!ready()) return false;
  if (cleanedGeneration != generation) {
    cleanedGeneration = generation;
    cleanupStaleTaps();
  }
  return ready();
}

void PulseHal::startConnect() {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options.applicationName.c_str());
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, options.applicationID.c_str());
  pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, options.iconName.c_str());
  context = pa_context_new_with_proplist(api, options.applicationName.c_str(), props);
  pa_proplist_free(props);
  if (!context) return;
  cacheReady = false;
  pa_context_set_state_callback(context, &PulseHal::onContextState, this);
  const char* server = options.server.empty() ? nullptr : options.server.c_str();
  // Never autospawn: a server we start would not be the user's session server.
  if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    dropContext();
    scheduleReconnect();
  }
}

void PulseHal::dropContext() {
  for (Pending* p : pendings) delete p;  // their requests die with the context
  pendings.clear();
  if (context) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
  bool hadDevices = cacheReady;
  cacheReady = false;
  devices.clear();
  defaultSinkName.clear();
  defaultSourceName.clear();
  // Streams of the old connection are dead; the engine tears them down after the listeners.
  for (auto& [id, proc] : procs) {
    if (proc->started) proc->failed = true;
  }
  for (auto& [id, tap] : taps) {
    tap->engaged = false;
    tap->readers = 0;
  }
  for (auto& [id, proc] : procs) proc->counted = false;
  if (hadDevices && !stopping) {
    notifyListeners(SystemProperty::devices);
    notifyListeners(SystemProperty::defaultOutputDevice);
  }
  pa_threaded_mainloop_signal(mainloop, 0);
}

void PulseHal::scheduleReconnect() {
  if (reconnectTimer || stopping) return;
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, pa_usec_t(options.reconnectInterval.count()) * PA_USEC_PER_MSEC);
  reconnectTimer = api->time_new(
      api, &when,
      [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* userdata) {
        auto* hal = static_cast<PulseHal*>(userdata);
        a->time_free(e);
        hal->reconnectTimer = nullptr;
        if (!hal->context && !hal->stopping) hal->startConnect();
      },
      this);
}

void PulseHal::onContextState(pa_context* c, void* userdata) {
  auto* hal = static_cast<PulseHal*>(userdata);
  if (c != hal->context) return;
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
      hal->generation++;
      hal->cacheReady = false;
      pa_context_set_subscribe_callback(
          c,
          [](pa_context* ctx, pa_subscription_event_type_t t, uint32_t index, void* ud) {
            PulseHal::onSubscription(ctx, int(t), index, ud);
          },
          hal);
      auto mask =
          pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                 PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT);
      if (auto* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
      hal->pendingCacheReplies = 3;
      hal->requestServerInfo(true);
      hal->requestSink(PA_INVALID_INDEX);
      hal->requestSource(PA_INVALID_INDEX);
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      hal->dropContext();
      hal->scheduleReconnect();
      break;
    default:
      break;
  }
  pa_threaded_mainloop_signal(hal->mainloop, 0);
}

void PulseHal::cacheReplyArrived() {
  if (pendingCacheReplies > 0 && --pendingCacheReplies == 0) {
    cacheReady = true;
    if (generation > 1) {
      // The server came back: the engine restarts on these as after any device change.
      notifyListeners(SystemProperty::devices);
      notifyListeners(SystemProperty::defaultOutputDevice);
    }
  }
  pa_threaded_mainloop_signal(mainloop, 0);
}

void PulseHal::onSubscription(pa_context*, int type, uint32_t index, void* userdata) {
  auto* hal = static_cast<PulseHal*>(userdata);
  int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  bool isSink = facility == PA_SUBSCRIPTION_EVENT_SINK;
  // Never wait in here: ask and handle the answer in its own callback.
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER:
      hal->requestServerInfo(false);
      break;
    case PA_SUBSCRIPTION_EVENT_SINK:
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        for (auto it = hal->devices.begin(); it != hal->devices.end(); ++it) {
          Device& d = *it->second;
          if (d.isSink != isSink || d.index != index) continue;
          bool listed = !d.isMonitor && !d.isTapSink;
          hal->devices.erase(it);
          if (listed) hal->notifyListeners(SystemProperty::devices);
          break;
        }
      } else if (isSink) {
        hal->requestSink(index);
      } else {
        hal->requestSource(index);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      hal->sinkInputChanged(index, kind);
      break;
    default:
      break;
  }
}

void PulseHal::requestServerInfo(bool initial) {
  static constexpr auto store = [](pa_context* c, const pa_server_info* info, PulseHal* hal) {
    if (info) {
      std::string sink = info->default_sink_name ? info->default_sink_name : "";
      if (startsWith(sink, kTapSinkPrefix)) {
        // A tap must never become the default output: our own output would feed it.
        std::string previous = hal->defaultSinkName;
        if (previous.empty() || startsWith(previous, kTapSinkPrefix)) {
          previous = hal->restoreSinkName();
        }
        if (!previous.empty()) {
          if (auto* op = pa_context_set_default_sink(c, previous.c_str(), nullptr, nullptr)) {
            pa_operation_unref(op);
          }
        }
        sink = previous;
      }
      bool changed = sink != hal->defaultSinkName;
      hal->defaultSinkName = sink;
      hal->defaultSourceName = info->default_source_name ? info->default_source_name : "";
      if (changed && hal->cacheReady) {
        hal->notifyListeners(SystemProperty::defaultOutputDevice);
      }
    }
  };
  pa_operation* op = initial ? pa_context_get_server_info(
                                   context,
                                   [](pa_context* c, const pa_server_info* info, void* userdata) {
                                     auto* hal = static_cast<PulseHal*>(userdata);
                                     store(c, info, hal);
                                     hal->cacheReplyArrived();
                                   },
                                   this)
                             : pa_context_get_server_info(
                                   context,
                                   [](pa_context* c, const pa_server_info* info, void* userdata) {
                                     auto* hal = static_cast<PulseHal*>(userdata);
                                     store(c, info, hal);
                                     pa_threaded_mainloop_signal(hal->mainloop, 0);
                                   },
                                   this);
  if (op) pa_operation_unref(op);
}

void PulseHal::requestSink(uint32_t index) {
  static constexpr auto store = [](pa_context* c, const pa_sink_info* info, PulseHal* hal) {
    const std::string name = info->name ? info->name : "";
    AudioObjectID id = hal->idFor("sink:" + name);
    auto& slot = hal->devices[id];
    bool isNew = !slot;
    if (!slot) slot = std::make_unique<Device>();
    Device& d = *slot;
    d.id = id;
    d.isSink = true;
    d.index = info->index;
    d.name = name;
    d.description = info->description ? info->description : name;
    d.rate = info->sample_spec.rate;
    d.channelMap = info->channel_map;
    d.network = info->flags & PA_SINK_NETWORK;
    d.isTapSink = startsWith(name, kTapSinkPrefix);
    d.tapOwner = property(info->proplist, kOwnerProperty);
    d.ownerModule = info->owner_module;
    d.configuredLatencyUs = info->configured_latency ? info->configured_latency : info->latency;
    d.volume = pa_cvolume_max(&info->volume);
    d.muted = info->mute;
    DeviceTraits traits{true,
                        name,
                        info->driver ? info->driver : "",
                        bool(info->flags & PA_SINK_HARDWARE),
                        d.network,
                        properties(info->proplist),
                        info->active_port ? info->active_port->type : 0u};
    d.transport = classifyTransport(traits);
    // The monitor is taken after the sink volume: keep our taps at 100 %, unmuted, whatever
    // a mixer does to them.
    if (d.isTapSink && (d.volume != PA_VOLUME_NORM || d.muted)) {
      for (auto& [tid, tap] : hal->taps) {
        if (tap->sinkName != name) continue;
        pa_cvolume volume;
        pa_cvolume_set(&volume, info->channel_map.channels, PA_VOLUME_NORM);
        if (auto* op =
                pa_context_set_sink_volume_by_index(c, info->index, &volume, nullptr, nullptr)) {
          pa_operation_unref(op);
        }
        if (auto* op = pa_context_set_sink_mute_by_index(c, info->index, 0, nullptr, nullptr)) {
          pa_operation_unref(op);
        }
      }
    }
    if (isNew && hal->cacheReady && !d.isTapSink) {
      hal->notifyListeners(SystemProperty::devices);
    }
  };
  // The whole list completes the cache; a single sink (after an event) only updates it.
  pa_operation* op =
      index == PA_INVALID_INDEX
          ? pa_context_get_sink_info_list(
                context,
                [](pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
                  auto* hal = static_cast<PulseHal*>(userdata);
                  if (eol == 0 && info) store(c, info, hal);
                  if (eol != 0) hal->cacheReplyArrived();
                },
                this)
          : pa_context_get_sink_info_by_index(
                context, index,
                [](pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
                  auto* hal = static_cast<PulseHal*>(userdata);
                  if (eol == 0 && info) store(c, info, hal);
                  pa_threaded_mainloop_signal(hal->mainloop, 0);
                },
                this);
  if (op) pa_operation_unref(op);
}

void PulseHal::requestSource(uint32_t index) {
  static constexpr auto store = [](const pa_source_info* info, PulseHal* hal) {
    const std::string name = info->name ? info->name : "";
    AudioObjectID id = hal->idFor("source:" + name);
    auto& slot = hal->devices[id];
    bool isNew = !slot;
    if (!slot) slot = std::make_unique<Device>();
    Device& d = *slot;
    d.id = id;
    d.isSink = false;
    d.index = info->index;
    d.name = name;
    d.description = info->description ? info->description : name;
    d.rate = info->sample_spec.rate;
    d.channelMap = info->channel_map;
    d.network = info->flags & PA_SOURCE_NETWORK;
    d.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    d.ownerModule = info->owner_module;
    d.configuredLatencyUs = info->configured_latency ? info->configured_latency : info->latency;
    DeviceTraits traits{false,
                        name,
                        info->driver ? info->driver : "",
                        bool(info->flags & PA_SOURCE_HARDWARE),
                        d.network,
                        properties(info->proplist),
                        info->active_port ? info->active_port->type : 0u};
    d.transport = classifyTransport(traits);
    if (isNew && hal->cacheReady && !d.isMonitor) hal->notifyListeners(SystemProperty::devices);
  };
  pa_operation* op =
      index == PA_INVALID_INDEX
          ? pa_context_get_source_info_list(
                context,
                [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                  auto* hal = static_cast<PulseHal*>(userdata);
                  if (eol == 0 && info) store(info, hal);
                  if (eol != 0) hal->cacheReplyArrived();
                },
                this)
          : pa_context_get_source_info_by_index(
                context, index,
                [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                  auto* hal = static_cast<PulseHal*>(userdata);
                  if (eol == 0 && info) store(info, hal);
                  pa_threaded_mainloop_signal(hal->mainloop, 0);
                },
                this);
  if (op) pa_operation_unref(op);
}

void PulseHal::notifyListeners(SystemProperty prop) {
  for (const Listener& l : listeners) {
    if (l.property != prop) continue;
    if (auto queue = l.queue.lock()) {
      queue->post([block = l.block] { (*block)(); });
    }
  }
}

// ---------------------------------------------------------------------------------------------
// IDs and lookups.

AudioObjectID PulseHal::idFor(const std::string& key) {
  auto it = ids.find(key);
  if (it != ids.end()) return it->second;
  AudioObjectID id = nextID++;
  ids[key] = id;
  keysByID[id] = key;
  return id;
}

PulseHal::Device* PulseHal::findDevice(AudioObjectID id) {
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second.get();
}

PulseHal::Device* PulseHal::findDeviceByName(const std::string& name, bool isSink) {
  auto it = ids.find((isSink ? "sink:" : "source:") + name);
  return it == ids.end() ? nullptr : findDevice(it->second);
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
  for (auto& [id, tap] : taps) {
    if (tap->description.uuid == uuid) return tap.get();
  }
  return nullptr;
}

PulseHal::Proc* PulseHal::findProc(AudioObjectID device, IOProcID proc) {
  auto it = procs.find(proc);
  if (it == procs.end() || it->second->device != device) return nullptr;
  return it->second.get();
}

std::string PulseHal::restoreSinkName() {
  if (!defaultSinkName.empty() && !startsWith(defaultSinkName, kTapSinkPrefix) &&
      findDeviceByName(defaultSinkName, true)) {
    return defaultSinkName;
  }
  for (auto& [id, d] : devices) {
    if (d->isSink && !d->isTapSink) return d->name;
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// System object.

namespace {
// Every public operation: the instance's own mutex first, so that operations from different
// threads never interleave while one of them waits for the server (which releases the main
// loop's lock), then the main loop's lock. The PulseAudio thread takes only the latter.
class Locked {
 public:
  Locked(std::mutex& api, pa_threaded_mainloop* m) : apiGuard(api), mainloop(m) {
    pa_threaded_mainloop_lock(m);
  }
  ~Locked() { pa_threaded_mainloop_unlock(mainloop); }

 private:
  std::lock_guard<std::mutex> apiGuard;
  pa_threaded_mainloop* mainloop;
};
}  // namespace

HalResult<AudioObjectID> PulseHal::defaultOutputDevice() {
  Locked lock(apiMutex, mainloop);
  if (!ensureReady()) return {kAudioHardwareNotRunningError, 0};
  Device* d = findDeviceByName(defaultSinkName, true);
  if (!d || d->isTapSink) return {kAudioHardwareBadDeviceError, 0};
  return {kNoErr, d->id};
}

OSStatus PulseHal::setDefaultOutputDevice(AudioObjectID device) {
  Locked lock(apiMutex, mainloop);
  if (!ensureReady()) return kAudioHardwareNotRunningError;
  Device* d = findDevice(device);
  if (!d || !d->isSink || d->isTapSink) return kAudioHardwareBadDeviceError;
  std::string name = d->name;
  SuccessWait wait{mainloop};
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
  Locked lock(apiMutex, mainloop);
  if (!ensureReady()) return {kAudioHardwareNotRunningError, 0};
  Device* d = findDeviceByName(defaultSourceName, false);
  if (!d || d->isMonitor) return {kAudioHardwareBadDeviceError, 0};
  return {kNoErr, d->id};
}

HalResult<std::vector<AudioObjectID>> PulseHal::deviceList() {
  Locked lock(apiMutex, mainloop);
  if (!ensureReady()) return {kAudioHardwareNotRunningError, {}};
  // Sinks first, then sources, each in the server's order.
  std::vector<const Device*> listed;
  for (auto& [id, d] : devices) {
    if (!d->isMonitor && !d->isTapSink) listed.push_back(d.get());
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Device* a, const Device* b) {
    if (a->isSink != b->isSink) return a->isSink;
    return a->index < b->index;
  });
  std::vector<AudioObjectID> out;
  for (const Device* d : listed) out.push_back(d->id);
  return {kNoErr, out};
}

namespace {
struct SinkInputSnapshot {
  uint32_t index;
  uint32_t sink;
  uint32_t client;
  pid_t pid;
};
}  // namespace

HalResult<AudioObjectID> PulseHal::processObjectForPID(pid_t pid) {
  Locked lock(apiMutex, mainloop);
  if (pid <= 0) return {kAudioHardwareBadObjectError, 0};
  // Our own process always has an object: its streams are recognised by client and pid.
  if (pid == getpid()) return {kNoErr, idFor("pid:" + std::to_string(pid))};
  if (!ensureReady()) return {kAudioHardwareNotRunningError, 0};
  struct Search {
    pa_threaded_mainloop* mainloop;
    pid_t pid;
    bool found = false;
  } search{mainloop, pid};
  bool ok = runOperation(pa_context_get_sink_input_info_list(
      context,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* s = static_cast<Search*>(userdata);
        if (eol == 0 && info &&
            property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) == std::to_string(s->pid)) {
          s->found = true;
        }
        if (eol != 0) pa_threaded_mainloop_signal(s->mainloop, 0);
      },
      &search));
  if (!ok) return {kAudioHardwareNotRunningError, 0};
  // Like the hardware layer: no object while the process has produced no sound.
  return {kNoErr, search.found ? idFor("pid:" + std::to_string(pid)) : 0};
}

// ---------------------------------------------------------------------------------------------
// Device properties.

HalResult<std::string> PulseHal::deviceUID(AudioObjectID device) {
  Locked lock(apiMutex, mainloop);
  if (Aggregate* a = findAggregate(device)) return {kNoErr, a->description.uid};
  if (Device* d = findDevice(device)) return {kNoErr, d->name};
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<std::string> PulseHal::deviceName(AudioObjectID device) {
  Locked lock(apiMutex, mainloop);
  if (Aggregate* a = findAggregate(device)) return {kNoErr, a->description.name};
  if (Device* d = findDevice(device)) return {kNoErr, d->description};
  return {kAudioHardwareBadObjectError, {}};
}

HalResult<uint32_t> PulseHal::transportType(AudioObjectID device) {
  Locked lock(apiMutex, mainloop);
  if (findAggregate(device)) return {kNoErr, kTransportAggregate};
  if (Device* d = findDevice(device)) return {kNoErr, d->transport};
  return {kAudioHardwareBadObjectError, 0};
}

HalResult<double> PulseHal::nominalSampleRate(AudioObjectID device) {
  Locked lock(apiMutex, mainloop);
  if (Aggregate* a = findAggregate(device)) {
    // The callback sees the tap's rate on both sides; the output stream is resampled.
    Tap* tap = findTap(a->tap);
    return tap ? HalResult<double>{kNoErr, double(tap->rate)}
               : HalResult<double>{kAudioHardwareBadDeviceError, 0};
  }
  if (Device* d = findDevice(device)) return {kNoErr, double(d->rate)};
  return {kAudioHardwareBadObjectError, 0};
}

HalResult<std::vector<uint32_t>> PulseHal::streamConfiguration(AudioObjectID device, Scope scope) {
  Locked lock(apiMutex, mainloop);
  if (Aggregate* a = findAggregate(device)) {
    if (scope == Scope::input) return {kNoErr, {2}};
    Device* clock = a->clockSink.empty() ? nullptr : findDeviceByName(a->clockSink, true);
    if (scope == Scope::output && clock) return {kNoErr, {uint32_t(clock->channelMap.channels)}};
    return {kNoErr, {}};
  }
  Device* d = findDevice(device);
  if (!d) return {kAudioHardwareBadObjectError, {}};
  bool matches = (scope == Scope::output && d->isSink) || (scope == Scope::input && !d->isSink);
  if (!matches) return {kNoErr, {}};
  return {kNoErr, {uint32_t(d->channelMap.channels)}};
}

HalResult<uint32_t> PulseHal::deviceLatency(AudioObjectID device, Scope scope) {
  Locked lock(apiMutex, mainloop);
  Device* d = nullptr;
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
    return {kNoErr, uint32_t(d->configuredLatencyUs * d->rate / PA_USEC_PER_SEC)};
  }
  double ms = d->isSink ? options.playbackTargetMs : options.recordFragmentMs;
  return {kNoErr, framesFor(ms, d->rate)};
}

HalResult<uint32_t> PulseHal::safetyOffset(AudioObjectID device, Scope) {
  Locked lock(apiMutex, mainloop);
  if (findAggregate(device) || findDevice(device)) return {kNoErr, 0};
  return {kAudioHardwareBadObjectError, 0};
}

HalResult<uint32_t> PulseHal::bufferFrameSize(AudioObjectID device, Scope) {
  Locked lock(apiMutex, mainloop);
  uint32_t rate = 0;
  if (Aggregate* a = findAggregate(device)) {
    if (Tap* tap = findTap(a->tap)) rate = tap->rate;
  } else if (Device* d = findDevice(device)) {
    rate = d->rate;
  }
  if (rate == 0) return {kAudioHardwareBadObjectError, 0};
  return {kNoErr, framesFor(options.recordFragmentMs, rate)};
}

HalResult<std::vector<AudioObjectID>> PulseHal::streams(AudioObjectID device, Scope scope) {
  Locked lock(apiMutex, mainloop);
  auto key = keysByID.find(device);
  bool known = findAggregate(device) || findDevice(device);
  if (!known) return {kAudioHardwareBadObjectError, {}};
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
  std::string base = key != keysByID.end() ? key->second : "aggregate:" + std::to_string(device);
  return {kNoErr, {idFor("stream:" + base + (scope == Scope::input ? ":in" : ":out"))}};
}

HalResult<uint32_t> PulseHal::streamLatency(AudioObjectID stream) {
  Locked lock(apiMutex, mainloop);
  auto key = keysByID.find(stream);
  if (key == keysByID.end() || !startsWith(key->second, "stream:")) {
    return {kAudioHardwareBadObjectError, 0};
  }
  // The server reports one latency per sink or source; it is in deviceLatency.
  return {kNoErr, 0};
}

// ---------------------------------------------------------------------------------------------
// Taps.

HalResult<AudioObjectID> PulseHal::createProcessTap(const TapDescription& description) {
  Locked lock(apiMutex, mainloop);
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
    pa_threaded_mainloop* mainloop;
    uint32_t index = PA_INVALID_INDEX;
  } load{mainloop};
  bool ok = runOperation(pa_context_load_module(
      context, "module-null-sink", args.c_str(),
      [](pa_context*, uint32_t index, void* userdata) {
        auto* l = static_cast<Load*>(userdata);
        l->index = index;
        pa_threaded_mainloop_signal(l->mainloop, 0);
      },
      &load));
  if (!ok || load.index == PA_INVALID_INDEX) return {kAudioHardwareIllegalOperationError, 0};
  // The guard is up before any stream can be moved onto the tap.
  if (!guard && !options.guardProgram.empty()) {
    guard = TapGuard::start(options.guardProgram, instanceTag, options.server);
  }

  auto tap = std::make_unique<Tap>();
  tap->hal = this;
  tap->id = nextID++;
  tap->description = description;
  tap->generation = generation;
  tap->moduleIndex = load.index;
  tap->sinkName = sinkName;
  tap->rate = rate;
  for (AudioObjectID process : description.processes) {
    auto key = keysByID.find(process);
    if (key != keysByID.end() && startsWith(key->second, "pid:")) {
      tap->excludedPids.insert(pid_t(std::stol(key->second.substr(4))));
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
  Locked lock(apiMutex, mainloop);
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
    SuccessWait wait{mainloop};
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
  Locked lock(apiMutex, mainloop);
  Tap* tap = findTap(id);
  if (!tap) return {kAudioHardwareBadObjectError, {}};
  return {kNoErr, {double(tap->rate), 2}};
}

OSStatus PulseHal::setTapDescription(AudioObjectID id, const TapDescription& description) {
  Locked lock(apiMutex, mainloop);
  Tap* tap = findTap(id);
  if (!tap) return kAudioHardwareBadObjectError;
  tap->description.processes = description.processes;
  tap->description.bundleIDs = description.bundleIDs;
  tap->excludedPids.clear();
  for (AudioObjectID process : description.processes) {
    auto key = keysByID.find(process);
    if (key != keysByID.end() && startsWith(key->second, "pid:")) {
      tap->excludedPids.insert(pid_t(std::stol(key->second.substr(4))));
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
  moveAllOff(tap.sinkIndex, wait && !pa_threaded_mainloop_in_thread(mainloop));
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
    pa_threaded_mainloop* mainloop;
    uint32_t sink;
    std::vector<uint32_t> inputs;
  } collect{mainloop, sinkIndex, {}};
  runOperation(pa_context_get_sink_input_info_list(
      context,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* c = static_cast<Collect*>(userdata);
        if (eol == 0 && info && info->sink == c->sink) c->inputs.push_back(info->index);
        if (eol != 0) pa_threaded_mainloop_signal(c->mainloop, 0);
      },
      &collect));
  for (uint32_t input : collect.inputs) {
    if (!context) break;
    runOperation(
        pa_context_move_sink_input_by_name(context, input, target.c_str(), nullptr, nullptr));
  }
}

bool PulseHal::reclaimTapsOf(const std::string& owner) {
  Locked lock(apiMutex, mainloop);
  if (!ensureReady()) return false;
  cleanupStaleTaps(owner);
  return context != nullptr;
}

pid_t PulseHal::guardProcess() {
  Locked lock(apiMutex, mainloop);
  return guard ? guard->pid() : -1;
}

void PulseHal::cleanupStaleTaps(const std::string& deadOwner) {
  std::string host = hostName();
  std::vector<std::pair<uint32_t, uint32_t>> stale;  // sink index, module
  for (auto& [id, d] : devices) {
    if (!d->isSink || !d->isTapSink) continue;
    bool ours = false;
    for (auto& [tid, tap] : taps) ours = ours || tap->sinkName == d->name;
    if (ours) continue;
    // Owner "host:pid:nonce". A tap of another machine's client, or of a live instance, is
    // not ours to remove.
    std::string owner = d->tapOwner;
    size_t first = owner.find(':'), last = owner.rfind(':');
    bool isStale = true;
    if (!deadOwner.empty() && owner == deadOwner) {
      isStale = true;
    } else if (first != std::string::npos && last > first) {
      std::string ownerHost = owner.substr(0, first);
      pid_t pid = pid_t(std::atol(owner.substr(first + 1, last - first - 1).c_str()));
      if (ownerHost != host) {
        isStale = false;
      } else if (pid == getpid()) {
        std::lock_guard<std::mutex> guard(liveTagsMutex);
        isStale = liveTags.count(owner) == 0;
      } else {
        isStale = !processAlive(pid);
      }
    }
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
  Locked lock(apiMutex, mainloop);
  Tap* tap = findTap(id);
  return tap ? tap->sinkName : "";
}

bool PulseHal::tapEngaged(AudioObjectID id) {
  Locked lock(apiMutex, mainloop);
  Tap* tap = findTap(id);
  return tap && tap->engaged;
}

bool PulseHal::tapQuiet(AudioObjectID id) {
  Locked lock(apiMutex, mainloop);
  bool corked = false, awake = false;
  for (auto& [pid, p] : procs) {
    if (p->tap != id || !p->started) continue;
    (p->corked ? corked : awake) = true;
  }
  return corked && !awake;
}

bool PulseHal::connected() {
  Locked lock(apiMutex, mainloop);
  return context && pa_context_get_state(context) == PA_CONTEXT_READY && cacheReady;
}

// ---------------------------------------------------------------------------------------------
// Aggregates.

HalResult<AudioObjectID> PulseHal::createAggregateDevice(const AggregateDescription& desc) {
  Locked lock(apiMutex, mainloop);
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
  aggregate->id = nextID++;
  aggregate->description = desc;
  aggregate->tap = tap->id;
  aggregate->clockSink = clock;
  AudioObjectID id = aggregate->id;
  aggregates[id] = std::move(aggregate);
  return {kNoErr, id};
}

OSStatus PulseHal::destroyAggregateDevice(AudioObjectID device) {
  Locked lock(apiMutex, mainloop);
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
  Locked lock(apiMutex, mainloop);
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
  proc->inData.assign(size_t(kMaxBlockFrames) * std::max(proc->inChannels, 1u), 0.f);
  proc->outData.assign(size_t(kMaxBlockFrames) * std::max(proc->outChannels, 1u), 0.f);
  proc->inBuffer = {proc->inChannels, 0, proc->inData.data()};
  proc->outBuffer = {proc->outChannels, 0, proc->outData.data()};
  proc->inList = {proc->inChannels ? 1u : 0u, &proc->inBuffer};
  proc->outList = {proc->outChannels ? 1u : 0u, &proc->outBuffer};
  proc->emptyList = {0, nullptr};
  proc->id = nextHandle++;
  IOProcID id = proc->id;
  procs[id] = std::move(proc);
  return {kNoErr, id};
}

OSStatus PulseHal::startDevice(AudioObjectID device, IOProcID procID) {
  Locked lock(apiMutex, mainloop);
  Proc* proc = findProc(device, procID);
  if (!proc) return kAudioHardwareBadObjectError;
  if (proc->started && !proc->failed) return kNoErr;
  if (proc->started) stopProc(*proc);  // a dead route restarts from scratch
  if (!ensureReady()) return kAudioHardwareNotRunningError;
  return startProc(*proc);
}

OSStatus PulseHal::stopDevice(AudioObjectID device, IOProcID procID) {
  Locked lock(apiMutex, mainloop);
  Proc* proc = findProc(device, procID);
  if (!proc) return kAudioHardwareBadObjectError;
  stopProc(*proc);
  return kNoErr;
}

OSStatus PulseHal::destroyIOProc(AudioObjectID device, IOProcID procID) {
  Locked lock(apiMutex, mainloop);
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
  pa_threaded_mainloop_signal(p.hal->mainloop, 0);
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
    attr.prebuf = uint32_t(-1);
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
          // Refilled from scratch: measure the new resting fill and correct it again. A quiet
          // route's stream runs dry on purpose, which is no underrun.
          auto* proc = static_cast<Proc*>(userdata);
          if (proc->drift) proc->drift->restart();
          if (!proc->corked) proc->hal->underruns.fetch_add(1, std::memory_order_relaxed);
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
        auto* op = pa_stream_update_timing_info(
            proc->playback,
            [](pa_stream* s, int success, void* ud) {
              auto* pr = static_cast<Proc*>(ud);
              if (success && pr->playback == s) pr->hal->correctDrift(*pr);
            },
            proc);
        if (op) pa_operation_unref(op);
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

// ---------------------------------------------------------------------------------------------
// Listeners and the microphone.

HalResult<ListenerID> PulseHal::addSystemListener(SystemProperty prop,
                                                  std::shared_ptr<SerialQueue> queue,
                                                  std::function<void()> block) {
  Locked lock(apiMutex, mainloop);
  if (!queue || !block) return {kAudioHardwareIllegalOperationError, 0};
  Listener l;
  l.id = nextHandle++;
  l.property = prop;
  l.queue = queue;
  l.block = std::make_shared<std::function<void()>>(std::move(block));
  listeners.push_back(std::move(l));
  return {kNoErr, listeners.back().id};
}

OSStatus PulseHal::removeSystemListener(SystemProperty prop, ListenerID listener) {
  Locked lock(apiMutex, mainloop);
  auto it = std::find_if(listeners.begin(), listeners.end(),
                         [&](const Listener& l) { return l.id == listener && l.property == prop; });
  if (it == listeners.end()) return kAudioHardwareBadObjectError;
  listeners.erase(it);
  return kNoErr;
}

void PulseHal::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
  if (completion) completion(true);
}

}  // namespace vornek
