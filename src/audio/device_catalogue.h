#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/hal/audio_hal.h"

namespace vornek {

// The system output as the engine uses it.
struct OutputDeviceInfo {
  AudioObjectID id = kAudioObjectUnknown;
  std::string uid;
  std::string name;
  bool isAirPlay = false;
  double sampleRate = 48000;
};

// The lists of outputs and microphones the user picks from, built from the system's devices:
// the engine's own devices and the common loopback and virtual drivers are left out, AirPlay
// outputs and the defaults flagged. Also resolves the system output, finds the built-in speaker
// for dual output, maps UIDs to device IDs and estimates an output's latency. Every unreadable
// property skips the device or falls back; nothing here fails.
//
// Threading: stateless apart from the adapter; the engine calls it on its queue only.
class DeviceCatalogue {
 public:
  struct OutputOption {
    std::string uid;
    std::string name;
    bool isAirPlay = false;
    bool isDefault = false;
    double sampleRate = 48000;
    bool operator==(const OutputOption&) const = default;
  };

  struct InputOption {
    std::string uid;
    std::string name;
    bool isDefault = false;
    double sampleRate = 48000;
    bool operator==(const InputOption&) const = default;
  };

  static constexpr std::string_view kOwnDevicePrefix = "com.zentrolabs.eq.";
  static constexpr std::string_view kFallbackOutputName = "System Output";

  explicit DeviceCatalogue(AudioHal& hal) : hal(hal) {}

  // In the order of the system's device list. `ownAggregate` is skipped.
  std::vector<OutputOption> listOutputs(AudioObjectID ownAggregate) const;
  // A virtual or loopback input is listed only when it is `selectedInputUID`.
  std::vector<InputOption> listInputs(AudioObjectID ownAggregate,
                                      std::string_view selectedInputUID) const;
  std::optional<OutputDeviceInfo> currentOutputDevice() const;
  std::optional<OutputDeviceInfo> findBuiltInOutput(AudioObjectID ownAggregate) const;
  std::optional<AudioObjectID> deviceIDForUID(std::string_view uid) const;
  bool hasChannels(AudioObjectID device, Scope scope) const;
  double outputLatencyMs(AudioObjectID device, bool isAirPlay, double sampleRate) const;
  std::optional<AudioObjectID> processObjectForPID(pid_t pid) const;

  // Whether a lower-cased device name marks a loopback or conferencing driver.
  static bool isExcludedInputName(std::string_view lowerName);
  static std::string lowercase(std::string_view text);

 private:
  // A device with streams in one direction, readable, and not one of our own.
  struct Candidate {
    AudioObjectID id = kAudioObjectUnknown;
    std::string uid, name, lowerName;
    uint32_t transport = kTransportUnknown;
    bool isDefault = false;
  };
  std::vector<Candidate> candidates(AudioObjectID ownAggregate, Scope scope) const;
  double rateOr48k(AudioObjectID device) const;

  AudioHal& hal;
};

}  // namespace vornek
