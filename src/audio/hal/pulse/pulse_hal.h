#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/hal/audio_hal.h"
#include "audio/hal/object_ids.h"
#include "audio/hal/system_listeners.h"

struct pa_mainloop_api;
struct pa_context;
struct pa_operation;
struct pa_stream;
struct pa_sink_input_info;
struct pa_time_event;

namespace vornek {

class PacedMainloop;
class TapGuard;

// The real audio backend on Linux: the PulseAudio client library on its threaded main loop.
// PipeWire serves the same API through pipewire-pulse, so this covers both sound servers.
//
// Mapping:
// - Devices are sinks (outputs) and sources (inputs); monitors and our own tap sinks are left
//   out. UID = the sink/source name, name = its description, nominal rate = its sample rate,
//   stream configuration = its channel count. Defaults = the server's default sink/source.
// - A process tap is a null sink described as "VORNEK EQ System Tap" whose monitor is
//   recorded. With the "muted when tapped" behaviour, every playback stream of another process
//   is moved onto it once a started callback reads the tap (after the monitor's first data, so
//   nothing is lost while a fresh null sink warms up) and moved back to the default sink when
//   the last reader stops or the tap is destroyed. Streams that refuse to move ("don't move"),
//   event sounds, streams owned by modules (loopbacks, combine sinks) and ours stay where they
//   are.
// - An aggregate of tap + output is one duplex callback driven by the tap's monitor: each block
//   recorded is handed to the callback with an output block, which is written at once to a
//   playback stream on the output sink (by name, never the default sink). The playback
//   stream's rate is nudged by its buffer fill to absorb drift between the two clocks. A
//   tap-only aggregate is a record-only callback; a sink's callback is a playback stream
//   driven by the server's write requests; a source's callback is a record stream.
// - A tap that holds no application stream for kQuietGrace goes quiet: its callbacks are
//   handed one block of silence (so meters and the spectrum settle rather than freeze on the last
//   sound), then their record streams are corked. Any new stream on the server uncorks them
//   before it can reach the tap. An idle tap otherwise delivers silence 200 times a second,
//   and processing it cost 3.6-4 % of a core with nothing playing. A duplex playback stream
//   stays uncorked and simply runs dry: corked, it let an idle null sink fall back to
//   2-second blocks, and the first 100 ms of the next sound were lost in the backlog.
// - Losing the server fails every stream quietly; both system listeners fire; the backend
//   reconnects in the background and fires them again when the server is back.
//
// Threading: in addition to the AudioHal contract, every I/O block runs on the one PulseAudio
// thread ("vornek-pulse"), which also delivers server events; blocks of different devices are
// therefore serialised, never concurrent. Operations wait for the server with a timeout and
// release the main loop's lock while they wait; `apiMutex`, which every public operation holds
// from start to end and the PulseAudio thread never takes, keeps another thread's operation
// from running in that gap. Operations may come from any thread; none calls another.
class PulseHal : public AudioHal {
 public:
  struct Options {
    std::string server;  // empty: libpulse's default (PULSE_SERVER, the runtime folder)
    std::string applicationName = "VORNEK EQ";
    std::string applicationID = "com.zentrolabs.eq";
    std::string iconName = "vornek-eq";
    std::chrono::milliseconds operationTimeout{3000};
    std::chrono::milliseconds reconnectInterval{1000};
    double recordFragmentMs = 5;   // block size recorded from a tap or source
    double playbackTargetMs = 20;  // latency asked of an output for duplex and playback streams
    // The fill a duplex route's playback stream is held at, whatever it came to rest at when
    // the route started: this fixes the latency the route adds.
    double playbackFillMs = 10;
    // The PulseAudio thread waits at least this long between two waits for the server, so the
    // messages of a low-latency route are handled a few at a time: see PacedMainloop. Not on
    // PipeWire's server.
    double wakeIntervalMs = 5;
    // An executable that runs TapGuard::runIfAsked (normally our own, "/proc/self/exe"): the
    // first tap starts it as a guard that gives the applications back if this process dies
    // with the tap up. Empty: no guard, and a killed run's taps wait for the next start.
    std::string guardProgram;
  };

  // Every own sink, stream and tap carries names and properties under this prefix.
  static constexpr const char* kOwnPrefix = "com.zentrolabs.eq.";
  static constexpr const char* kTapSinkPrefix = "com.zentrolabs.eq.tap.";
  static constexpr const char* kTapDescription = "VORNEK EQ System Tap";
  static constexpr uint32_t kMaxBlockFrames = 4096;  // longer recorded chunks are split
  // How long a tap stays awake with no application stream: a player moving to the next track
  // closes and reopens its stream within this, which then never waits for an uncork.
  static constexpr std::chrono::milliseconds kQuietGrace{500};

  PulseHal();
  explicit PulseHal(Options options);
  ~PulseHal() override;
  PulseHal(const PulseHal&) = delete;
  PulseHal& operator=(const PulseHal&) = delete;

  // --- AudioHal ---
  HalResult<AudioObjectID> defaultOutputDevice() override;
  OSStatus setDefaultOutputDevice(AudioObjectID device) override;
  HalResult<AudioObjectID> defaultInputDevice() override;
  HalResult<std::vector<AudioObjectID>> deviceList() override;
  HalResult<AudioObjectID> processObjectForPID(pid_t pid) override;
  HalResult<std::string> deviceUID(AudioObjectID device) override;
  HalResult<std::string> deviceName(AudioObjectID device) override;
  HalResult<uint32_t> transportType(AudioObjectID device) override;
  HalResult<double> nominalSampleRate(AudioObjectID device) override;
  HalResult<std::vector<uint32_t>> streamConfiguration(AudioObjectID device, Scope scope) override;
  HalResult<uint32_t> deviceLatency(AudioObjectID device, Scope scope) override;
  HalResult<uint32_t> safetyOffset(AudioObjectID device, Scope scope) override;
  HalResult<uint32_t> bufferFrameSize(AudioObjectID device, Scope scope) override;
  HalResult<std::vector<AudioObjectID>> streams(AudioObjectID device, Scope scope) override;
  HalResult<uint32_t> streamLatency(AudioObjectID stream) override;
  HalResult<AudioObjectID> createProcessTap(const TapDescription& description) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  HalResult<StreamFormat> tapFormat(AudioObjectID tap) override;
  OSStatus setTapDescription(AudioObjectID tap, const TapDescription& description) override;
  HalResult<AudioObjectID> createAggregateDevice(const AggregateDescription& description) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  HalResult<IOProcID> createIOProc(AudioObjectID device, IOBlock block) override;
  OSStatus startDevice(AudioObjectID device, IOProcID proc) override;
  OSStatus stopDevice(AudioObjectID device, IOProcID proc) override;
  OSStatus destroyIOProc(AudioObjectID device, IOProcID proc) override;
  HalResult<ListenerID> addSystemListener(SystemProperty property,
                                          std::shared_ptr<SerialQueue> queue,
                                          std::function<void()> block) override;
  OSStatus removeSystemListener(SystemProperty property, ListenerID listener) override;
  // Linux has no microphone permission: always authorised.
  MicAuthorization microphoneAuthorization() override { return MicAuthorization::authorized; }
  uint64_t outputUnderruns() override { return underruns.load(std::memory_order_relaxed); }
  void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;

  // --- Observation (tests, diagnostics) ---
  bool connected();
  // The null sink behind a tap, or empty.
  std::string tapSinkName(AudioObjectID tap);
  // True once the tap's streams are being moved onto it (a reader saw the first data).
  bool tapEngaged(AudioObjectID tap);
  // True while every started callback of the tap is corked because no application plays.
  bool tapQuiet(AudioObjectID tap);
  // Marks the tap sinks of this instance ("host:pid:nonce").
  const std::string& ownerTag() const { return instanceTag; }
  // The guard's process, or -1 while there is none.
  pid_t guardProcess();

  // Moves every stream off the tap sinks tagged `owner` and unloads them, whether or not their
  // owner still looks alive: what a guard does once its program is gone. False when the server
  // does not answer.
  bool reclaimTapsOf(const std::string& owner);

  // --- Mapping rules, pure so that they can be checked without a server ---
  struct DeviceTraits {
    bool isSink = true;
    std::string name;
    std::string driver;
    bool hardware = false;  // PA_SINK_HARDWARE / PA_SOURCE_HARDWARE
    bool network = false;   // PA_SINK_NETWORK / PA_SOURCE_NETWORK
    std::map<std::string, std::string> properties;
    uint32_t activePortType = 0;  // pa_device_port_type of the active port, 0 = unknown
  };
  static uint32_t classifyTransport(const DeviceTraits& traits);

  // DriftController::correctedRate, kept here for the mapping rules' tests.
  static uint32_t driftCorrectedRate(uint32_t baseRate, double fillFrames, double targetFrames);

 private:
  struct Device;
  struct Tap;
  struct Aggregate;
  struct Proc;
  struct Wait;
  struct Pending;

  // Connection (caller holds the main loop's lock).
  bool ensureReady();
  void startConnect();
  void dropContext();
  void scheduleReconnect();
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  bool runOperation(pa_operation* op);
  // Removes the tap sinks of dead owners, and those tagged `deadOwner` in any case.
  void cleanupStaleTaps(const std::string& deadOwner = "");
  void notifyListeners(SystemProperty property);

  // Server events (PulseAudio thread).
  static void onContextState(pa_context* c, void* userdata);
  static void onSubscription(pa_context* c, int type, uint32_t index, void* userdata);
  void cacheReplyArrived();
  void requestServerInfo(bool initial);
  void requestSink(uint32_t index);
  void requestSource(uint32_t index);
  void considerNewSinkInput(uint32_t index);
  void sinkInputChanged(uint32_t index, int kind);

  // Taps (caller holds the lock).
  Tap* findTap(AudioObjectID id);
  Tap* findTapByUUID(const std::string& uuid);
  bool tapExcludes(const Tap& tap, const pa_sink_input_info& info);
  void moveOntoTap(Tap& tap, const pa_sink_input_info& info);
  void engageTap(Tap& tap);
  // Moves everything off the tap's sink; waits for the server when `wait` (not on the
  // PulseAudio thread).
  void releaseTap(Tap& tap, bool wait);
  void moveAllOff(uint32_t sinkIndex, bool wait);
  std::string restoreSinkName();
  // Quiet taps (PulseAudio thread or caller holding the lock).
  void trackSinkInput(const pa_sink_input_info& info);
  void checkQuiet(Tap& tap);
  void quietenTap(Tap& tap);
  void wakeTap(Tap& tap);
  void wakeAllTaps();

  // Devices and IDs (caller holds the lock).
  Device* findDevice(AudioObjectID id);
  Device* findDeviceByName(const std::string& name, bool isSink);
  AudioObjectID idFor(const std::string& key) { return objectIds.idFor(key); }
  Aggregate* findAggregate(AudioObjectID id);
  Proc* findProc(AudioObjectID device, IOProcID proc);
  OSStatus startProc(Proc& proc);
  void stopProc(Proc& proc);
  void scheduleDriftCheck(Proc& proc);
  void correctDrift(Proc& proc);
  static void onRecordRead(pa_stream* stream, size_t bytes, void* userdata);
  static void onPlaybackWrite(pa_stream* stream, size_t bytes, void* userdata);
  static void onStreamState(pa_stream* stream, void* userdata);

  const Options options;
  std::mutex apiMutex;  // serialises the public operations; never taken by the PulseAudio thread
  std::atomic<uint64_t> underruns{0};       // duplex playback streams that ran dry while playing
  std::unique_ptr<PacedMainloop> mainloop;  // constant after construction
  pa_mainloop_api* api = nullptr;           // constant after construction

  // Everything below is guarded by the main loop's lock.
  pa_context* context = nullptr;
  std::set<Pending*> pendings;     // requests in flight whose answers nobody waits for
  uint64_t generation = 0;         // counts contexts that reached the ready state
  uint64_t cleanedGeneration = 0;  // the connection whose stale taps were cleaned up
  bool cacheReady = false;
  int pendingCacheReplies = 0;
  bool stopping = false;
  pa_time_event* reconnectTimer = nullptr;
  std::string instanceTag;          // "host:pid:nonce", marks our taps; constant after construction
  std::unique_ptr<TapGuard> guard;  // started with the first tap
  ObjectIds objectIds;
  uint64_t nextHandle = 1;
  std::map<AudioObjectID, std::unique_ptr<Device>> devices;
  std::string defaultSinkName, defaultSourceName;
  std::map<AudioObjectID, std::unique_ptr<Tap>> taps;
  std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates;
  std::map<IOProcID, std::unique_ptr<Proc>> procs;
  SystemListeners listeners;
};

}  // namespace vornek
