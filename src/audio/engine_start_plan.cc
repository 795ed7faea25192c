/*
 * Turns a snapshot of settings and devices into a start plan, turns a failed start into the text
 * and retry count to report, and picks the microphone to open. Nothing here touches the adapter or
 * keeps state, so the AirPlay retry count travels through the caller: it comes in as an argument
 * and the next value goes out in StartFailure. A plan from planStart is also the input of
 * routeFailed, while tapRefused needs only the status.
 */
#include "audio/engine_start_plan.h"

#include <algorithm>

namespace vornek {

namespace {

constexpr const char* kTapName = "VORNEK EQ System Tap";
// Counts the retries after the first failure: counts 0 to 3 try again and 4 gives up, so it takes
// five failures in a row.
constexpr int kAirPlayRetries = 4;

// Fragments must be lower case, because they are searched for in a lower-cased name.
const char* const kMicLoopbackFragments[] = {"blackhole", "soundflower", "loopback",
                                             "microsoft teams audio", "loomaudiodevice"};
const char* const kBuiltInMicFragments[] = {"macbook", "built-in", "internal"};

template <size_t N>
bool containsAnyOf(const std::string& lower, const char* const (&fragments)[N]) {
  for (const char* fragment : fragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::string permissionMessage(OSStatus status) {
  return "The sound server refused to capture system audio (" + statusWords(status) +
         "). Check that PulseAudio or PipeWire (pipewire-pulse) is running and lets clients "
         "load modules, then click Retry.";
}

}  // namespace

std::string statusWords(OSStatus status) {
  switch (status) {
    case kAudioHardwareNotRunningError:
      return "the sound server is not running";
    case kAudioHardwareIllegalOperationError:
    case kAudioHardwareUnsupportedOperationError:
      return "the sound server refused the request";
    case kAudioHardwareBadObjectError:
    case kAudioHardwareBadDeviceError:
    case kAudioHardwareBadStreamError:
      return "the device is gone";
    case kAudioHardwareNotReadyError:
      return "the device is not ready";
    case kAudioDevicePermissionsError:
      return "the device is in use by another program";
    // Also takes the -1 that routeFailed passes for want of a single status, giving "error -1".
    default:
      return "error " + std::to_string(status);
  }
}

StartPlan planStart(const StartSnapshot& s) {
  StartPlan plan;
  // Checked before the output, because this route needs none. Both early returns leave the primary
  // and the tap at their defaults.
  if (s.micSource) {
    plan.route = StartPlan::Route::microphone;
    return plan;
  }
  if (!s.primary) {
    plan.route = StartPlan::Route::noOutput;
    return plan;
  }
  plan.primary = *s.primary;

  // A built-in speaker that is itself the system output gets no copy of its own sound.
  if (s.dualEnabled && s.builtIn && s.builtIn->id != s.primary->id) {
    plan.secondary = s.builtIn;
    // The copy waits for the slower primary: 520 ms against 20 ms gives 500. A delay can only hold
    // the copy back, so 10 against 40 gives 0, and 9000 against 0 is capped at 2500.
    plan.autoLatencyMs = std::clamp(s.primaryLatencyMs - s.builtInLatencyMs, 0.0, kMaxDualDelayMs);
  } else {
    // An AirPlay receiver alone still shows how late it plays.
    plan.autoLatencyMs = s.primary->isAirPlay ? s.primaryLatencyMs : 0.0;
  }
  // A receiver plays at its own clock and a second output needs the ring: only an ordinary
  // output alone joins the tap in one device.
  plan.route = !s.primary->isAirPlay && !plan.secondary ? StartPlan::Route::aggregate
                                                        : StartPlan::Route::bridge;

  TapDescription& tap = plan.tap;
  tap.name = kTapName;
  tap.isPrivate = true;
  tap.muteBehavior = TapMuteBehavior::mutedWhenTapped;
  tap.mixdown = true;
  tap.stereo = true;
  // Makes the processes and bundle IDs below the ones left out, not the ones captured. Without
  // that the engine would capture its own output again.
  tap.exclusive = true;
  if (s.ownProcess) tap.processes = {*s.ownProcess};
  if (!s.bundleID.empty()) tap.bundleIDs = {s.bundleID};
  // Depends on the process object alone: a bundle ID in the tap does not clear it.
  plan.excludeOwnProcessLater = !s.ownProcess;
  return plan;
}

// The count goes back unchanged, since no receiver has failed, and no retry is scheduled.
StartFailure tapRefused(OSStatus status, int airPlayRetries) {
  return StartFailure{permissionMessage(status), false, airPlayRetries};
}

// Expects a plan with the aggregate or bridge route; the other two carry no primary to report on.
StartFailure routeFailed(const StartPlan& plan, int airPlayRetries) {
  if (plan.route == StartPlan::Route::aggregate) {
    // Both the aggregate and the bridge behind it failed.
    return StartFailure{permissionMessage(-1), false, 0};
  }
  // A bridge without an AirPlay primary exists only for dual output, so the text can name it.
  if (!plan.primary.isAirPlay) {
    return StartFailure{"Could not start Dual Output audio bridge.", false, 0};
  }
  if (airPlayRetries < kAirPlayRetries) {
    const int attempt = airPlayRetries + 1;
    return StartFailure{"Connecting AirPlay EQ stream to " + plan.primary.name + " (attempt " +
                            std::to_string(attempt) + "/" + std::to_string(kAirPlayRetries) + ")…",
                        true, attempt};
  }
  // The count returns to 0, so a later start gets all its retries again.
  return StartFailure{"Could not start AirPlay audio stream to " + plan.primary.name +
                          ". Choose the receiver again in the sound settings or click Retry.",
                      false, 0};
}

std::optional<size_t> chooseMicrophone(const std::vector<MicInput>& inputs,
                                       std::string_view selectedUID) {
  // Filtering first means that no later preference, not even the user's choice, can bring back a
  // virtual or loopback input.
  std::vector<size_t> usable;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].isVirtual) continue;
    if (containsAnyOf(DeviceCatalogue::lowercase(inputs[i].option.name), kMicLoopbackFragments)) {
      continue;
    }
    usable.push_back(i);
  }
  auto first = [&](auto&& wanted) -> std::optional<size_t> {
    for (size_t i : usable) {
      if (wanted(inputs[i].option)) return i;
    }
    return std::nullopt;
  };
  if (!selectedUID.empty()) {
    // A choice that is unplugged or filtered out is no error; the search moves on to the next
    // preference.
    if (auto i = first([&](const auto& o) { return o.uid == selectedUID; })) return i;
  }
  // Comes before the default, so a built-in microphone wins over a headset that is the system
  // default.
  if (auto i = first([](const auto& o) {
        return containsAnyOf(DeviceCatalogue::lowercase(o.name), kBuiltInMicFragments);
      })) {
    return i;
  }
  if (auto i = first([](const auto& o) { return o.isDefault; })) return i;
  if (!usable.empty()) return usable.front();
  return std::nullopt;
}

}  // namespace vornek
