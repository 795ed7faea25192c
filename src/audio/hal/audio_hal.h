#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornek {

class SerialQueue;

// The audio hardware layer as the engine sees it: devices and their properties, the default
// devices, process taps, aggregate devices, I/O callbacks, listeners on the system object and
// the microphone authorisation. The engine reaches audio only through this interface.
//
// Backends:
// - PulseHal (PulseAudio client API, also PipeWire through pipewire-pulse): devices are sinks
//   and sources; a process tap is a null sink whose monitor is recorded while every other
//   application's stream is moved onto it (which silences it on its normal path) and moved back
//   when the tap goes; an aggregate of tap + output is a duplex callback (each block recorded
//   from the tap monitor is handed to the callback together with a playback block for the
//   output); a tap-only aggregate is a record-only callback.
// - PipeWireHal (libpipewire, natively): devices are the graph's sink and source nodes; a
//   process tap is a virtual sink of ours that applications' streams are sent to; an aggregate
//   of tap + output is a filter node linked between the tap's monitor and the output, run by
//   the graph in the output's cycle; a tap-only aggregate is the same filter without outputs.
// - SimHal: a complete in-process simulation with virtual devices and clocks, for tests and
//   the demo.
//
// Status codes: every operation reports an OSStatus-like code, kNoErr (0) meaning success. A
// returned object ID of kAudioObjectUnknown (0) is a failure as well, whatever the status.
//
// Threading contract (every backend):
// - Every operation may be called from any thread and is safe for concurrent use; the engine
//   calls them from its serial queue only. No operation may be called from inside an I/O block.
// - An I/O block runs on its device's real-time thread, one call at a time per device. Blocks
//   of different devices run concurrently on different threads.
// - stopDevice() and destroyIOProc() are synchronous: once they return, the block is not
//   running and will not run again for that registration. Everything a block captures must
//   therefore only outlive the registration.
// - Listener blocks are posted to the queue given at registration, never run inline. The
//   backend holds the queue weakly: a queue that is gone receives nothing. After
//   removeSystemListener() returns no new delivery is posted (one already posted may still
//   run, so the block must tolerate a gone owner).
// - scheduleAfter() runs its task on the given queue after the delay, measured on the
//   backend's clock (the simulated clock for SimHal, the steady clock otherwise).
// - A microphone access answer arrives on an arbitrary thread.

using OSStatus = int32_t;
using AudioObjectID = uint32_t;
using IOProcID = uint64_t;  // 0 is never a valid registration
using ListenerID = uint64_t;

// A four-character code as the hardware layer spells its selectors, constants and errors.
constexpr uint32_t fourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Status codes. Backends map their own errors onto these; tests may inject any value.
constexpr OSStatus kNoErr = 0;
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCC("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCC("who?"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCC("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCC("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCC("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(fourCC("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourCC("unop"));
constexpr OSStatus kAudioHardwareNotReadyError = OSStatus(fourCC("nrdy"));
constexpr OSStatus kAudioDevicePermissionsError = OSStatus(fourCC("!hog"));

// Transport types ('tran').
constexpr uint32_t kTransportUnknown = 0;
constexpr uint32_t kTransportAirPlay = fourCC("airp");
constexpr uint32_t kTransportBuiltIn = fourCC("bltn");
constexpr uint32_t kTransportAggregate = fourCC("grup");
constexpr uint32_t kTransportVirtual = fourCC("virt");
constexpr uint32_t kTransportUSB = fourCC("usb ");
constexpr uint32_t kTransportBluetooth = fourCC("blue");
constexpr uint32_t kTransportHDMI = fourCC("hdmi");

// Property scopes; the scope decides which direction a stream property describes.
enum class Scope : uint32_t {
  global = fourCC("glob"),
  output = fourCC("outp"),
  input = fourCC("inpt"),
};

// The system-object properties that can be listened to.
enum class SystemProperty : uint32_t {
  defaultOutputDevice = fourCC("dOut"),
  devices = fourCC("dev#"),
};

// A value with the status of the read that produced it; the value is meaningful on kNoErr only.
template <typename T>
struct HalResult {
  OSStatus status = kAudioHardwareUnspecifiedError;
  T value{};
  bool ok() const { return status == kNoErr; }
};

// One buffer of 32-bit float samples; several channels are interleaved in it.
struct AudioBuffer {
  uint32_t numberChannels = 0;
  uint32_t dataByteSize = 0;
  float* data = nullptr;
};

// A view of the buffers one I/O cycle hands over. The backend owns the storage; it is valid
// only during the call. Output buffers are not cleared by the backend.
struct AudioBufferList {
  uint32_t numberBuffers = 0;
  AudioBuffer* buffers = nullptr;
};

// What a backend hands its IOBlock, preallocated for blocks of up to `maxFrames` frames so that
// its real-time callbacks never allocate: one interleaved buffer a side, a side without
// channels listed as no buffer. Not to be copied or moved once allocated: the lists point into it.
struct IOBlockBuffers {
  std::vector<float> inData, outData;
  AudioBuffer inBuffer{}, outBuffer{};
  AudioBufferList inList{}, outList{}, emptyList{};
  void allocate(uint32_t inChannels, uint32_t outChannels, uint32_t maxFrames);
};

// Called once per I/O cycle on the device's real-time thread. For an aggregate the input list
// holds the taps' audio (one interleaved buffer per tap, in the order of the description) and
// the output list the clock device's output streams; for a tap-only aggregate the output list
// is empty; for an ordinary device the lists are its own input and output streams.
using IOBlock = std::function<void(const AudioBufferList& input, AudioBufferList& output)>;

// The format of a tap's stream ('tmft').
struct StreamFormat {
  double sampleRate = 0;
  uint32_t channelsPerFrame = 0;
};

// How a tapped process sounds on its normal path while the tap exists.
enum class TapMuteBehavior : int {
  unmuted = 0,
  muted = 1,           // always silent while tapped
  mutedWhenTapped = 2  // silent while the tap exists (what the engine uses)
};

// What CATapDescription carries: a stereo global tap of every process except the listed ones.
struct TapDescription {
  std::string name;
  std::string uuid;  // names the tap in aggregate descriptions; chosen by the caller
  bool isPrivate = true;
  TapMuteBehavior muteBehavior = TapMuteBehavior::mutedWhenTapped;
  bool mixdown = true;
  bool stereo = true;
  bool exclusive = true;                 // "global tap excluding processes"
  std::vector<AudioObjectID> processes;  // process objects excluded from the tap
  std::vector<std::string> bundleIDs;    // applications excluded by identifier
};

// One entry of an aggregate's "subdevices" or "taps" list.
struct AggregateMember {
  std::string uid;
  bool driftCompensation = false;  // "drift"
};

// The dictionary an aggregate is created from, as named fields.
struct AggregateDescription {
  std::string name;                         // "name"
  std::string uid;                          // "uid"
  bool isPrivate = true;                    // "private"
  bool stacked = false;                     // "stacked"
  bool tapAutoStart = true;                 // "tapautostart"
  std::string clockDeviceUID;               // "clock"; empty for a tap-only aggregate
  std::string mainSubdeviceUID;             // "master"; empty for a tap-only aggregate
  std::vector<AggregateMember> subdevices;  // "subdevices"
  std::vector<AggregateMember> taps;        // "taps"
};

enum class MicAuthorization { notDetermined, restricted, denied, authorized };

class AudioHal {
 public:
  virtual ~AudioHal() = default;

  // --- System object ---
  virtual HalResult<AudioObjectID> defaultOutputDevice() = 0;         // 'dOut'
  virtual OSStatus setDefaultOutputDevice(AudioObjectID device) = 0;  // 'dOut'
  virtual HalResult<AudioObjectID> defaultInputDevice() = 0;          // 'dIn '
  virtual HalResult<std::vector<AudioObjectID>> deviceList() = 0;     // 'dev#'
  // 'id2p': the audio process object of a PID; 0 while that process has produced no sound.
  virtual HalResult<AudioObjectID> processObjectForPID(pid_t pid) = 0;

  // --- Device properties ---
  virtual HalResult<std::string> deviceUID(AudioObjectID device) = 0;     // 'uid '
  virtual HalResult<std::string> deviceName(AudioObjectID device) = 0;    // 'lnam'
  virtual HalResult<uint32_t> transportType(AudioObjectID device) = 0;    // 'tran'
  virtual HalResult<double> nominalSampleRate(AudioObjectID device) = 0;  // 'nsrt'
  // 'slay': the channel count of each buffer of the device's stream configuration in that
  // direction; an empty list means the device has no streams there.
  virtual HalResult<std::vector<uint32_t>> streamConfiguration(AudioObjectID device,
                                                               Scope scope) = 0;
  virtual HalResult<uint32_t> deviceLatency(AudioObjectID device, Scope scope) = 0;    // 'ltnc'
  virtual HalResult<uint32_t> safetyOffset(AudioObjectID device, Scope scope) = 0;     // 'saft'
  virtual HalResult<uint32_t> bufferFrameSize(AudioObjectID device, Scope scope) = 0;  // 'fsiz'
  virtual HalResult<std::vector<AudioObjectID>> streams(AudioObjectID device,
                                                        Scope scope) = 0;  // 'stm#'
  virtual HalResult<uint32_t> streamLatency(AudioObjectID stream) = 0;     // 'ltnc'

  // --- Process taps ---
  virtual HalResult<AudioObjectID> createProcessTap(const TapDescription& description) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
  virtual HalResult<StreamFormat> tapFormat(AudioObjectID tap) = 0;  // 'tmft'
  // 'tdsc': replaces the description, typically to change the excluded processes.
  virtual OSStatus setTapDescription(AudioObjectID tap, const TapDescription& description) = 0;

  // --- Aggregate devices ---
  virtual HalResult<AudioObjectID> createAggregateDevice(
      const AggregateDescription& description) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

  // --- I/O callbacks ---
  virtual HalResult<IOProcID> createIOProc(AudioObjectID device, IOBlock block) = 0;
  virtual OSStatus startDevice(AudioObjectID device, IOProcID proc) = 0;
  virtual OSStatus stopDevice(AudioObjectID device, IOProcID proc) = 0;
  virtual OSStatus destroyIOProc(AudioObjectID device, IOProcID proc) = 0;

  // --- Listeners on the system object ---
  virtual HalResult<ListenerID> addSystemListener(SystemProperty property,
                                                  std::shared_ptr<SerialQueue> queue,
                                                  std::function<void()> block) = 0;
  virtual OSStatus removeSystemListener(SystemProperty property, ListenerID listener) = 0;

  // --- Health ---
  // Times an output callback's stream ran dry while it was meant to play, since creation.
  virtual uint64_t outputUnderruns() { return 0; }

  // --- Microphone authorisation ---
  virtual MicAuthorization microphoneAuthorization() = 0;
  // Asks the user; the completion receives whether access was granted, on any thread.
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;

  // --- Time base of the engine's delayed actions (restarts, retries) ---
  // Runs task on queue after delay. The default uses the queue's own timer; the simulation
  // measures the delay on its simulated clock so that tests can step through retries.
  virtual void scheduleAfter(const std::shared_ptr<SerialQueue>& queue,
                             std::chrono::milliseconds delay, std::function<void()> task);
};

}  // namespace vornek
