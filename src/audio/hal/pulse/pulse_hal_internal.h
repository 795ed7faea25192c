#pragma once

// Declarations shared by the files of the PulseAudio backend, and by nothing else.

#include <pulse/pulseaudio.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/hal/pulse/drift_controller.h"
#include "audio/hal/pulse/paced_mainloop.h"
#include "audio/hal/pulse/pulse_hal.h"

namespace vornek {

namespace pulse_internal {

constexpr const char* kOwnerProperty = "com.zentrolabs.eq.owner";
constexpr const char* kStreamMarker = "com.zentrolabs.eq.stream";

bool startsWith(const std::string& text, const std::string& prefix);
std::string property(const pa_proplist* list, const char* key);
std::map<std::string, std::string> properties(const pa_proplist* list);
uint32_t framesFor(double ms, uint32_t rate);
std::string quoteFree(std::string text);

struct SuccessWait {
  PacedMainloop* mainloop;
  int success = 0;
  static void on(pa_context*, int success, void* userdata) {
    auto* w = static_cast<SuccessWait*>(userdata);
    w->success = success;
    w->mainloop->signal();
  }
};

// Every public operation: the instance's own mutex first, so that operations from different
// threads never interleave while one of them waits for the server (which releases the main
// loop's lock), then the main loop's lock. The PulseAudio thread takes only the latter.
class Locked {
 public:
  Locked(std::mutex& api, PacedMainloop& m) : apiGuard(api), mainloop(m) { m.lock(); }
  ~Locked() { mainloop.unlock(); }

 private:
  std::lock_guard<std::mutex> apiGuard;
  PacedMainloop& mainloop;
};

}  // namespace pulse_internal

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

struct PulseHal::Proc : IOBlockBuffers {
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

  pa_stream* record = nullptr;
  pa_stream* playback = nullptr;
  bool started = false;
  bool failed = false;   // a stream died (server gone, sink removed)
  bool counted = false;  // counted in the tap's readers
  bool corked = false;   // the tap went quiet: the record stream is corked

  // Drift absorption of a duplex callback.
  pa_time_event* driftTimer = nullptr;
  pa_operation* timingQuery = nullptr;  // cancelled when the route stops: it points at us
  std::optional<DriftController> drift;
  uint32_t currentRate = 0;
  uint32_t dropFrames = 0;  // queued audio still to be skipped rather than played
  uint32_t padFrames = 0;   // silence to queue before the next block
};

struct PulseHal::Wait {
  PulseHal* hal;
  bool expired;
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
    p->hal->mainloop->signal();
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

}  // namespace vornek
