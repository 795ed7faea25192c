#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/hal/audio_hal.h"

struct pw_thread_loop;
struct pw_context;

namespace vornek {

class TapGuard;

// The audio backend on a PipeWire server, spoken to natively (libpipewire-0.3).
//
// Why not PulseHal through pipewire-pulse: there the tap and the output are two graphs with two
// drivers joined by our thread, every sample crosses pipewire-pulse's main thread twice, the
// drift between the two clocks is absorbed by padding and skipping, the 5 ms record fragments
// pin the quantum at 256 and the playback stream keeps the device awake in silence. Measured
// beside a peer EQ that runs in the graph: 41-79 ms added latency against one quantum, dozens of
// gaps of exactly one or two quanta with a 10 ms player, 1.4-6 % of a core in silence against
// nothing.
//
// Mapping:
// - Devices are the nodes of media class Audio/Sink (outputs) and Audio/Source (inputs), seen
//   through the registry; ours (node.name under kOwnPrefix) are left out. UID = node.name,
//   name = node.description, rate = audio.rate (else the graph's clock rate), channels =
//   audio.channels (else the ports). Defaults = the "default" metadata (default.audio.sink /
//   default.audio.source, which the session manager keeps); setDefaultOutputDevice writes
//   default.configured.audio.sink there, as the desktop's sound settings do.
// - A process tap is a virtual sink of ours (support.null-audio-sink, "VORNEK EQ System Tap")
//   that lives as long as our connection. Applications' playback streams are sent to it by
//   their target.node / target.object entries in the "default" metadata (how pavucontrol and
//   wpctl move streams; the session manager relinks them), and sent back by removing those
//   entries. Streams marked node.dont-reconnect, event sounds and ours stay where they are.
//   Each entry we write is tagged with our instance under kOwnerKey, so that the guard or the
//   next start can remove what a dead instance left.
// - An aggregate of tap + output is one filter node (pw_filter) whose input ports are linked
//   from the tap's monitor ports and whose output ports are linked to the output's playback
//   ports, by links we create. It runs in PipeWire's real-time data thread, in the cycle and on
//   the clock of the graph: no drift to steer, nothing padded or skipped, and the quantum is
//   whatever the graph's clients ask (a buffered player lets it grow). Its links are passive:
//   they keep nothing running, so with no application playing the graph suspends, and the
//   first cycle of the next sound runs through the filter like every other.
//   A tap-only aggregate is the same filter without outputs. A sink's callback is a playback
//   stream to it and a source's a capture stream from it (plain pw_streams; PipeWire's
//   adaptive resampling absorbs the other driver's clock).
// - Losing the server fails every route; both system listeners fire; the backend reconnects in
//   the background and fires them again when the server is back.
//
// Threading: in addition to the AudioHal contract, operations and server events run under the
// PipeWire thread loop's lock; `apiMutex` serialises the public operations, which release the
// loop's lock while they wait for the server. I/O blocks of filters and streams run on the
// context's data thread (one thread, so blocks of different devices never overlap).
class PipeWireHal : public AudioHal {
 public:
  struct Options {
    std::string remote;  // empty: libpipewire's default (PIPEWIRE_REMOTE, the runtime folder)
    std::string applicationName = "VORNEK EQ";
    std::string applicationID = "com.zentrolabs.eq";
    std::string iconName = "vornek-eq";
    std::chrono::milliseconds operationTimeout{3000};
    std::chrono::milliseconds reconnectInterval{1000};
    // An executable that runs PipeWireHal::runGuardIfAsked (normally our own): the first tap
    // starts it as a guard that gives the applications back if this process dies.
    std::string guardProgram;
  };

  static constexpr const char* kOwnPrefix = "com.zentrolabs.eq.";
  static constexpr const char* kTapNodePrefix = "com.zentrolabs.eq.tap.";
  static constexpr const char* kTapDescription = "VORNEK EQ System Tap";
  // Marks, in the "default" metadata, the stream targets this backend wrote ("host:pid:nonce").
  static constexpr const char* kOwnerKey = "com.zentrolabs.eq.owner";
  static constexpr const char* kGuardArgument = "--pipewire-tap-guard";
  static constexpr uint32_t kMaxBlockFrames = 8192;  // PipeWire's largest quantum

  PipeWireHal();
  explicit PipeWireHal(Options options);
  ~PipeWireHal() override;
  PipeWireHal(const PipeWireHal&) = delete;
  PipeWireHal& operator=(const PipeWireHal&) = delete;

  // True when a PipeWire server answers on `remote` (empty: the default) within the timeout;
  // with `requireAudio`, only if it has an output (a sink node) too.
  static bool serverAnswers(const std::string& remote = "",
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(1500),
                            bool requireAudio = false);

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
  MicAuthorization microphoneAuthorization() override { return MicAuthorization::authorized; }
  uint64_t outputUnderruns() override { return underruns.load(std::memory_order_relaxed); }
  void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;

  // --- Observation (tests, diagnostics) ---
  bool connected();
  // The node.name of the sink behind a tap, or empty.
  std::string tapNodeName(AudioObjectID tap);
  // True once applications' streams are being sent to the tap.
  bool tapEngaged(AudioObjectID tap);
  const std::string& ownerTag() const { return instanceTag; }
  pid_t guardProcess();

  // Sends back every stream whose target was written by `owner` (and, in any case, by instances
  // that are gone), and removes leftover tap sinks of dead instances. False when the server does
  // not answer.
  bool reclaimTargetsOf(const std::string& owner);

  // Guard mode for main(): `PROGRAM --pipewire-tap-guard FD OWNER [REMOTE]` (see TapGuard).
  static std::optional<int> runGuardIfAsked(int argc, char** argv);

  // The transport class of a node from its properties (merged with its device's).
  static uint32_t classifyTransport(const std::map<std::string, std::string>& properties);

  struct Impl;

 private:
  const Options options;
  std::mutex apiMutex;
  std::atomic<uint64_t> underruns{0};
  std::string instanceTag;
  std::unique_ptr<Impl> impl;
  std::unique_ptr<TapGuard> guard;
};

}  // namespace vornek
