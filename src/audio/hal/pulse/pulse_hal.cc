/*
 * Keeps one connection to a PulseAudio server and a cache of its sinks and sources, which
 * classifyTransport sorts by kind of device. Once the context is ready, onContextState subscribes
 * to changes and asks for the server info, the sinks and the sources; the three replies complete
 * the cache, and later events refresh single entries. A lost connection goes through dropContext,
 * which empties the cache, and scheduleReconnect, which tries again after an interval. Callbacks
 * run on the main loop's thread with its lock held and must not wait; other threads take the same
 * lock, issue a request and sleep in waitUntil until a callback signals.
 */
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "audio/hal/pulse/instance_tag.h"
#include "audio/hal/pulse/pulse_hal_internal.h"
#include "audio/hal/pulse/tap_guard.h"
#include "platform/serial_queue.h"

namespace vornek {

using namespace pulse_internal;

namespace pulse_internal {

// A text shorter than the prefix is simply unequal: compare clips its range to the text's end, and
// position 0 is valid even for an empty string.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A null list, a missing key and a value that is not text all give "", so callers cannot tell them
// from a property set to an empty string.
std::string property(const pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? value : "";
}

std::map<std::string, std::string> properties(const pa_proplist* list) {
  std::map<std::string, std::string> out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    // Property lists may also hold binary values, for which pa_proplist_gets returns null; those
    // keys are left out.
    if (const char* value = pa_proplist_gets(list, key)) out[key] = value;
  }
  return out;
}

// Rounds to the nearest frame: 10 ms at 44,100 Hz is 441 frames, 2.5 ms is 110.25 and gives 110.
// The result is unsigned, so `ms` must not be negative.
uint32_t framesFor(double ms, uint32_t rate) { return uint32_t(std::lround(ms * rate / 1000.0)); }

// Module arguments quote values with single quotes; keep them out of what we insert.
std::string quoteFree(std::string text) {
  // Each quote becomes a space instead of vanishing, so the length stays the same and words stay
  // apart: "Bob's Mix" turns into "Bob s Mix".
  std::replace(text.begin(), text.end(), '\'', ' ');
  std::replace(text.begin(), text.end(), '"', ' ');
  return text;
}

}  // namespace pulse_internal

// ---------------------------------------------------------------------------------------------
// Mapping rules.

uint32_t PulseHal::classifyTransport(const DeviceTraits& t) {
  // The rules below are tried in order and the first match wins, so moving one changes results: a
  // USB device with "hdmi" in its name is USB because the bus is tested first, and a Bluetooth
  // device whose form factor is "internal" stays Bluetooth.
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
  // Searched as a substring, because the server may report the driver with more around the
  // module's name, such as "module-null-sink.c".
  for (const char* driver : kVirtualDrivers) {
    if (t.driver.find(driver) != std::string::npos) return kTransportVirtual;
  }
  if (get("factory.name").find("null-audio-sink") != std::string::npos ||
      get("node.virtual") == "true" || get("device.class") == "filter") {
    return kTransportVirtual;
  }
  // The port type alone is not enough: without the hardware flag, a sink with an active speaker
  // port falls through to unknown.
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
  instanceTag = registerInstanceTag();

  // The option is in milliseconds and may be fractional; it is scaled before rounding so that 2.5
  // ms becomes 2,500 µs and not 2,000 or 3,000.
  mainloop = std::make_unique<PacedMainloop>(
      "vornek-pulse", std::chrono::microseconds(std::lround(options.wakeIntervalMs * 1000)));
  api = mainloop->api();
  // The audio callbacks run on this thread: ask for real-time scheduling where the system
  // allows it (root, rtprio limits); a plain thread works too, with less headroom under load.
  mainloop->start([] {
    sched_param param{};
    // The result is not checked, since a refusal just leaves the thread with its ordinary
    // scheduling. SCHED_RESET_ON_FORK keeps threads and processes started from this one from
    // inheriting the real-time policy.
    param.sched_priority = 5;
    pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
  });

  // The result of ensureReady is ignored on purpose of construction: without a server the object
  // still exists, and a later ensureReady call tries again. The lock is taken exactly once, as the
  // loop's `wait` requires.
  mainloop->lock();
  ensureReady();
  mainloop->unlock();
}

PulseHal::~PulseHal() {
  mainloop->lock();
  // Set before anything is torn down: from here on dropContext notifies no listeners and
  // scheduleReconnect arms no timer. The loop's thread still runs, so the operations below can get
  // their replies.
  stopping = true;
  for (auto& [id, proc] : procs) stopProc(*proc);
  for (auto& [id, tap] : taps) {
    releaseTap(*tap, true);
    // A module index means something only on the connection that loaded the module. After a server
    // restart the same number may belong to another module, so a tap from an older generation is
    // not unloaded by index.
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
  mainloop->unlock();
  // Must be called after the unlock above. The loop's thread needs the lock to come back from its
  // poll and see the quit, so joining it with the lock held would hang.
  mainloop->stop();
  // Freed only after the thread has been joined, when no callback can run any more that might
  // still use them.
  procs.clear();
  mainloop.reset();
  guard.reset();  // the taps are gone: "bye"
  retireInstanceTag(instanceTag);
}

// Call with the loop's lock held once. `done` runs under the lock and is tested first, so a
// condition that already holds needs no timer and succeeds even on the loop's thread.
bool PulseHal::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  if (mainloop->inThread()) return false;  // would wait for itself
  Wait wait{this, false};
  timeval deadline;
  pa_gettimeofday(&deadline);
  pa_timeval_add(&deadline, pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC);
  // The loop's `wait` has no time limit of its own, so a timer event supplies it: at the deadline
  // it marks the wait as expired and signals, which ends the loop below.
  pa_time_event* timer = api->time_new(
      api, &deadline,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* w = static_cast<Wait*>(userdata);
        w->expired = true;
        w->hal->mainloop->signal();
      },
      &wait);
  while (!done() && !wait.expired) mainloop->wait();
  // The timer points at `wait` on this stack frame, so it has to go before the function returns.
  // Testing `done` once more lets a condition that came true together with the expiry count as
  // success.
  api->time_free(timer);
  return done();
}

// Takes over the caller's reference to `op`; null, meaning the request could not be issued, gives
// false. True says that the server replied, not that it agreed: a refusal is reported only to the
// operation's own callback. On the loop's thread nothing is waited for, so an operation still
// running is cancelled at once.
bool PulseHal::runOperation(pa_operation* op) {
  if (!op) return false;
  // Wake the waiter when the operation ends, whether or not it has a reply callback that
  // signals: without this an operation issued with no callback (a move, a volume) was only
  // noticed at the next unrelated signal, or after the full timeout.
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* userdata) { static_cast<PacedMainloop*>(userdata)->signal(); },
      mainloop.get());
  bool finished = waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                            options.operationTimeout);
  // Cancelling only keeps the reply callback from running later, when what it points to may be
  // gone. The server may still carry out the request.
  if (!finished) pa_operation_cancel(op);
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

bool PulseHal::ensureReady() {
  auto ready = [this] {
    return context && pa_context_get_state(context) == PA_CONTEXT_READY && cacheReady;
  };
  // The loop's thread cannot wait for replies it has to dispatch itself, so there this only
  // reports the present state.
  if (mainloop->inThread()) return ready();
  if (!context && !stopping) {
    // A caller needs the server now, so the connection is tried at once and the pending retry is
    // dropped.
    if (reconnectTimer) {
      api->time_free(reconnectTimer);
      reconnectTimer = nullptr;
    }
    startConnect();
  }
  // Also ends when the context disappears: a refused connection is reported right away instead of
  // after the full timeout.
  waitUntil([&] { return ready() || !context; }, options.operationTimeout);
  if (!ready()) return false;
  // Runs once for each connection, on the first call that finds it ready. The generation is
  // recorded before the cleanup, so a nested call would not start it again; readiness is tested
  // afresh afterwards because the connection can drop meanwhile.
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
  // Null lets libpulse find the server by its own rules, from the environment and the client
  // configuration.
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
    // The callbacks are removed before the disconnect, which itself changes the context's state
    // and would otherwise lead back through onContextState into this function.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
  // Remembered before the flag is cleared, so listeners hear of a loss only if the cache had been
  // complete. Retries that fail again and again stay silent.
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
  // Wakes threads in waitUntil, among them an ensureReady that gives up once `context` is null.
  mainloop->signal();
}

void PulseHal::scheduleReconnect() {
  // One timer at most is pending, so several failures in a row do not multiply the attempts.
  if (reconnectTimer || stopping) return;
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, pa_usec_t(options.reconnectInterval.count()) * PA_USEC_PER_MSEC);
  reconnectTimer = api->time_new(
      api, &when,
      [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* userdata) {
        auto* hal = static_cast<PulseHal*>(userdata);
        // The event is freed and its pointer cleared before connecting: if startConnect fails at
        // once, scheduleReconnect must find the pointer null to arm the next try.
        a->time_free(e);
        hal->reconnectTimer = nullptr;
        if (!hal->context && !hal->stopping) hal->startConnect();
      },
      this);
}

void PulseHal::onContextState(pa_context* c, void* userdata) {
  auto* hal = static_cast<PulseHal*>(userdata);
  // Ignores a context that has already been replaced or dropped, so its late news cannot disturb
  // the current one.
  if (c != hal->context) return;
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
      // Counts connections that became ready, the first being 1. Taps and the cleanup compare
      // against it to tell this connection from earlier ones.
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
      // Subscribing comes before the queries, so a change made while the lists are on their way
      // still arrives as an event. Giving up the reference does not cancel the operation.
      if (auto* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
      // One for each of the three requests below; each reports to cacheReplyArrived when its
      // answer is complete.
      hal->pendingCacheReplies = 3;
      hal->requestServerInfo(true);
      hal->requestSink(PA_INVALID_INDEX);
      hal->requestSource(PA_INVALID_INDEX);
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // This order matters: dropContext sets `context` to null, and the retry connects only if it
      // is still null.
      hal->dropContext();
      hal->scheduleReconnect();
      break;
    default:
      break;
  }
  hal->mainloop->signal();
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
  mainloop->signal();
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
      // A removed object can no longer be queried, so its entry is found by index. Sinks and
      // sources are numbered separately, sink 3 and source 3 being different devices, hence the
      // test of `isSink` as well.
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        for (auto it = hal->devices.begin(); it != hal->devices.end(); ++it) {
          Device& d = *it->second;
          if (d.isSink != isSink || d.index != index) continue;
          // Read before the erase, which destroys the device `d` refers to. Monitors and tap sinks
          // disappear without a notification.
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
  // Shared by both callbacks below. They are passed as C function pointers and can capture
  // nothing, so a static constant makes it reachable and `userdata` carries the object.
  static constexpr auto store = [](pa_context* c, const pa_server_info* info, PulseHal* hal) {
    if (info) {
      std::string sink = info->default_sink_name ? info->default_sink_name : "";
      if (startsWith(sink, kTapSinkPrefix)) {
        // A tap must never become the default output: our own output would feed it.
        std::string previous = hal->defaultSinkName;
        // The cached name is the last default that was not a tap. If it was "speakers" and the
        // server now reports a tap, "speakers" is set again and stays cached, so listeners see no
        // change. On a first connection the cache is empty and restoreSinkName supplies the name.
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
      // PipeWire's server starved a paced route's output (it ran dry dozens of times a
      // second while PulseAudio's did not), so the wake interval applies to PulseAudio alone.
      const bool pipeWire = info->server_name && strstr(info->server_name, "PipeWire");
      hal->mainloop->setMinimumWake(std::chrono::microseconds(
          pipeWire ? 0 : std::lround(hal->options.wakeIntervalMs * 1000)));
      bool changed = sink != hal->defaultSinkName;
      hal->defaultSinkName = sink;
      hal->defaultSourceName = info->default_source_name ? info->default_source_name : "";
      // While the cache is still filling nothing is announced here; after a reconnect
      // cacheReplyArrived does it once everything is known.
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
                                     hal->mainloop->signal();
                                   },
                                   this);
  if (op) pa_operation_unref(op);
}

void PulseHal::requestSink(uint32_t index) {
  static constexpr auto store = [](pa_context* c, const pa_sink_info* info, PulseHal* hal) {
    const std::string name = info->name ? info->name : "";
    // The id is looked up by name, not by the server's index, and the "sink:" prefix keeps a sink
    // apart from a source of the same name.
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
    // A configured latency of zero means none is reported, so the measured one stands in.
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
      // Only taps in this object's own list are corrected; a tap sink that belongs to another
      // instance is left alone. The correction causes another sink event, whose answer shows full
      // volume and no mute, so it does not repeat.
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
                  // `eol` is positive after the last entry and negative on an error. Both count as
                  // the reply, so a failed query cannot keep the cache incomplete.
                  if (eol != 0) hal->cacheReplyArrived();
                },
                this)
          : pa_context_get_sink_info_by_index(
                context, index,
                [](pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
                  auto* hal = static_cast<PulseHal*>(userdata);
                  if (eol == 0 && info) store(c, info, hal);
                  hal->mainloop->signal();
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
    // Monitors are cached like other sources, but neither their arrival nor their removal is
    // announced to listeners.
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
                  hal->mainloop->signal();
                },
                this);
  if (op) pa_operation_unref(op);
}

void PulseHal::notifyListeners(SystemProperty prop) {
  listeners.notify(prop);
}

bool PulseHal::connected() {
  // Only reports the state: unlike ensureReady, this does not start a connection or wait for one
  // to become ready.
  Locked lock(apiMutex, *mainloop);
  return context && pa_context_get_state(context) == PA_CONTEXT_READY && cacheReady;
}

}  // namespace vornek
