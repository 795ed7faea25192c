#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device_catalogue.h"
#include "audio/hal/audio_hal.h"

namespace vornek {

// How the engine starts, decided from what the devices and settings were at one moment, apart
// from doing it: which route, which outputs, whether a delayed copy plays on the built-in
// speaker and how late, what the tap excludes. Pure, so that every choice can be checked
// without an adapter; the engine reads the snapshot, plans, then applies the plan and
// publishes the outcome once.

// What a start reads from the settings and the adapter. A field the plan does not need for the
// settings at hand is left empty: the engine reads only what it must (no latency is asked of an
// ordinary output on the aggregate route).
struct StartSnapshot {
  bool micSource = false;
  bool dualEnabled = false;
  std::optional<OutputDeviceInfo> primary;  // the system output
  // Read only with dual output on: the built-in speaker, and both outputs' latencies.
  std::optional<OutputDeviceInfo> builtIn;
  double primaryLatencyMs = 0;  // read with dual output on, or for an AirPlay primary
  double builtInLatencyMs = 0;
  std::optional<AudioObjectID> ownProcess;  // the program's own process object, once it has one
  std::string bundleID;                     // the program's own, left out of the tap too
};

struct StartPlan {
  enum class Route {
    microphone,  // the microphone route decides for itself (permission, device)
    noOutput,    // nothing to play on: an error, nothing started
    aggregate,   // tap and output in one device; the split bridge if that fails
    bridge,      // tap-only aggregate into the ring, read by the output(s)
  };
  Route route = Route::noOutput;
  OutputDeviceInfo primary;
  std::optional<OutputDeviceInfo> secondary;  // the dual output's built-in speaker
  double autoLatencyMs = 0;                   // the delay that lines the two outputs up
  TapDescription tap;                         // without its uuid: each start names a new one
  // The program's process object did not exist yet: exclude it once it does.
  bool excludeOwnProcessLater = false;
};

inline constexpr double kMaxDualDelayMs = 2500;

StartPlan planStart(const StartSnapshot& snapshot);

// What a start that failed reports, and whether it tries again by itself.
struct StartFailure {
  std::string error;
  bool retryLater = false;
  int airPlayRetries = 0;  // the count the next start carries
};

// The tap could not be made: the sound server refused to capture.
StartFailure tapRefused(OSStatus status, int airPlayRetries);
// The route could not start after the tap was made. An AirPlay receiver is given four tries, a
// second apart, before the start gives up.
StartFailure routeFailed(const StartPlan& plan, int airPlayRetries);

// An input the catalogue lists that has input channels, as the microphone route sees it.
struct MicInput {
  DeviceCatalogue::InputOption option;
  bool isVirtual = false;  // the adapter's transport says so
};

// The microphone the route opens: the user's choice, else a built-in one, else the system's
// default input, else the first; never a virtual device nor a loopback or conferencing driver.
// An index into `inputs`, or nothing when none is usable.
std::optional<size_t> chooseMicrophone(const std::vector<MicInput>& inputs,
                                       std::string_view selectedUID);

inline constexpr const char* kNoOutputError = "No active audio output device found.";

// The adapter's status in words for an error text: the codes are four-character tags that tell
// a reader nothing, and a backend's own negative numbers stay numbers.
std::string statusWords(OSStatus status);

}  // namespace vornek
