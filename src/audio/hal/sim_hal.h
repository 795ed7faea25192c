#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/hal/audio_hal.h"

namespace vornek {

// A complete in-process audio system behind AudioHal, for tests and the demo: virtual devices
// with their properties, simulated processes whose sound plays on a device or is captured by a
// tap, taps that silence what they capture, aggregates that hand tap audio to their callback
// and play its output on their clock device, per-device clocks, microphone authorisation,
// failure injection, and a recording of everything each output device played.
//
// Time: a simulated clock. In the default (stepped) mode it moves only in advance(); every
// device block and every scheduled task due in the interval runs in time order, one at a time,
// so a test is deterministic. In free-running mode a thread advances the clock with the wall
// clock and the device threads run concurrently (the demo, and concurrency tests).
//
// Threads: each device or aggregate that has a started I/O callback runs it on its own thread
// ("sim-io <id>"); blocks of devices without callbacks are mixed on the advancing thread. The
// device threads allocate nothing: buffers, recordings and the per-block snapshot of the
// processes are preallocated.
//
// Thread safety: all AudioHal operations and all simulation controls may be called from any
// thread, except advance(), which must not be called from a device thread or from a queue
// that a scheduled task runs on, and must not run concurrently with free-running mode.
class SimHal : public AudioHal {
 public:
  // A deterministic test signal, a pure function of simulated time so that the normal path
  // and a tap hear the same sound.
  struct Signal {
    enum class Kind { silence, tone, music };
    Kind kind = Kind::tone;
    double frequency = 1000;  // Hz, for a tone
    double amplitude = 0.25;  // peak, per channel
    float sample(double timeSec, int channel) const;
  };

  struct DeviceConfig {
    std::string uid;
    std::string name;
    uint32_t transport = kTransportBuiltIn;
    double nominalRate = 48000;
    std::vector<uint32_t> outputChannels{2};  // channels of each output buffer
    std::vector<uint32_t> inputChannels{};    // channels of each input buffer
    uint32_t latencyFrames = 0;
    uint32_t safetyOffsetFrames = 0;
    uint32_t bufferFrameSize = 512;
    std::vector<uint32_t> outputStreamLatencies{0};  // one output stream per entry
    double clockDriftPpm = 0;  // the device clock runs this much fast (+) or slow (-)
    bool aggregatable = true;  // AirPlay receivers cannot join an aggregate
    Signal inputSignal{Signal::Kind::tone, 300, 0.1};  // what its input hears
  };

  struct ProcessConfig {
    pid_t pid = 0;
    std::string bundleID;
    Signal signal;
    std::string outputUID;  // empty: follows the system default output
  };

  // Every AudioHal operation, for failure injection.
  enum class Op {
    defaultOutputDevice,
    setDefaultOutputDevice,
    defaultInputDevice,
    deviceList,
    processObjectForPID,
    deviceUID,
    deviceName,
    transportType,
    nominalSampleRate,
    streamConfiguration,
    deviceLatency,
    safetyOffset,
    bufferFrameSize,
    streams,
    streamLatency,
    createProcessTap,
    destroyProcessTap,
    tapFormat,
    setTapDescription,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProc,
    startDevice,
    stopDevice,
    destroyIOProc,
    addSystemListener,
    removeSystemListener
  };

  // Stereo frames a device played between two simulated times.
  struct Recording {
    double sampleRate = 0;
    std::vector<float> left, right;
    size_t frames() const { return left.size(); }
  };

  struct Options {
    double recordSeconds = 12;       // per output device, the newest audio is kept
    double tapSampleRate = 0;        // 0: the default output's nominal rate when the tap is made
    uint32_t tapBufferFrames = 512;  // block size of a tap-only aggregate
  };

  static constexpr int kMaxProcesses = 32;  // processes beyond this are not heard
  static constexpr int kMaxTapsPerAggregate = 4;

  SimHal();
  explicit SimHal(Options options);
  ~SimHal() override;
  SimHal(const SimHal&) = delete;
  SimHal& operator=(const SimHal&) = delete;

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
  MicAuthorization microphoneAuthorization() override;
  void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;
  void scheduleAfter(const std::shared_ptr<SerialQueue>& queue, std::chrono::milliseconds delay,
                     std::function<void()> task) override;

  // --- Devices ---
  // Adds a device; the first device with outputs (inputs) becomes the default output (input).
  // Fires the device-list listeners. Returns its ID.
  AudioObjectID addDevice(DeviceConfig config);
  // Removes a device with its callbacks. A removed default moves to the first remaining device
  // of that direction (firing the default-output listeners); the device-list listeners fire.
  void removeDevice(const std::string& uid);
  // Changes the default output as the user would in the system settings; fires the listeners.
  bool setDefaultOutput(const std::string& uid);
  bool setDefaultInput(const std::string& uid);
  std::optional<AudioObjectID> deviceID(const std::string& uid) const;

  // --- Processes ---
  AudioObjectID addProcess(ProcessConfig config);
  void removeProcess(pid_t pid);

  // --- Failures ---
  // Makes op fail with status, for every object or only for `object` (a device, tap,
  // aggregate or stream ID), `times` times or for good when times < 0.
  void injectFailure(Op op, OSStatus status, std::optional<AudioObjectID> object = std::nullopt,
                     int times = -1);
  void clearFailures();

  // --- Microphone authorisation ---
  void setMicrophoneAuthorization(MicAuthorization state);
  // Answers every pending request (on the calling thread) and sets the state accordingly.
  void answerMicrophoneRequests(bool granted);
  size_t pendingMicrophoneRequests() const;

  // --- Time ---
  void advance(std::chrono::nanoseconds duration);
  double nowSeconds() const;
  void startFreeRunning();
  void stopFreeRunning();

  // --- Observation ---
  // What the device played between the two simulated times (clipped to what is kept).
  Recording played(const std::string& uid, double fromSec, double toSec) const;
  size_t liveTapCount() const;
  size_t liveAggregateCount() const;
  size_t liveIOProcCount() const;     // created and not destroyed, on any device
  size_t startedIOProcCount() const;  // of those, started
  size_t listenerCount() const;
  std::optional<TapDescription> tapDescription(AudioObjectID tap) const;
  std::vector<AggregateDescription> liveAggregates() const;
  // How often an operation was called (successfully or not) since creation.
  size_t callCount(Op op) const;

  // A small studio for the demo: speakers, headphones, an AirPlay TV, a microphone and two
  // applications playing music and a tone.
  void populateDemo();

 private:
  struct Clocked;
  struct DeviceRec;
  struct TapRec;
  struct AggregateRec;
  struct ProcessRec;
  struct ListenerRec;
  struct TimerRec;
  struct FailureRec;
  struct RecordingRing;

  // All below: caller holds `mutex`.
  std::optional<OSStatus> failure(Op op, AudioObjectID object);
  DeviceRec* findDevice(AudioObjectID id);
  const DeviceRec* findDevice(AudioObjectID id) const;
  AggregateRec* findAggregate(AudioObjectID id);
  // The clock driving a device or aggregate, after the injected failure for `op`, if any.
  // Takes `mutex`.
  OSStatus clockOf(Op op, AudioObjectID device, std::shared_ptr<Clocked>& clocked);
  Clocked* findClocked(AudioObjectID id);
  std::vector<std::function<void()>> listenerPosts(SystemProperty property);
  bool captures(const TapRec& tap, const ProcessRec& process) const;
  bool mutedOnNormalPath(const ProcessRec& process) const;
  AudioObjectID processTarget(const ProcessRec& process) const;
  void snapshotFor(Clocked& clocked);
  void chooseDefaults(std::vector<std::function<void()>>& posts);

  // Device-thread side.
  void runBlock(Clocked& clocked, bool withCallbacks);
  static void ioThreadMain(Clocked* clocked, SimHal* hal);
  void ensureThread(Clocked& clocked);
  // Its callbacks never run again, even if the advancing thread still holds the clock.
  static void silence(Clocked& clocked);

  void advanceTo(int64_t targetNs, bool concurrent);

  const Options options;
  mutable std::mutex mutex;  // guards everything below except where noted
  AudioObjectID nextObjectID = 100;
  uint64_t nextHandle = 1;
  std::map<AudioObjectID, std::unique_ptr<DeviceRec>> devices;  // in creation order by ID
  std::map<AudioObjectID, std::unique_ptr<TapRec>> taps;
  std::map<AudioObjectID, std::unique_ptr<AggregateRec>> aggregates;
  std::map<pid_t, std::unique_ptr<ProcessRec>> processes;
  std::vector<ListenerRec> listeners;
  std::multimap<int64_t, TimerRec> timers;
  std::vector<FailureRec> failures;
  std::map<Op, size_t> calls;
  AudioObjectID defaultOutput = kAudioObjectUnknown;
  AudioObjectID defaultInput = kAudioObjectUnknown;
  MicAuthorization micState = MicAuthorization::authorized;
  std::vector<std::function<void(bool)>> micRequests;
  int64_t nowNs = 0;

  std::mutex advanceMutex;  // one advancing thread at a time
  std::thread freeRunner;   // touched only by start/stopFreeRunning
  std::atomic<bool> freeRunning{false};
};

}  // namespace vornek
