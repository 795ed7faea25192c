/*
 * Answers questions about audio devices by querying hal anew on each call, keeping no results
 * between calls. The output and input lists share one gathering pass, which drops the program's
 * own devices and those it cannot identify, and each list then applies its own name and transport
 * rules. Separate lookups resolve the current default output, a built-in output, a UID or a
 * process. Failed queries become an empty list, an empty optional or a fallback value, so callers
 * get no error detail.
 */
#include "audio/device_catalogue.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

namespace vornek {

namespace {

// Fragments must be lower case, since they are searched for in names that have already been
// lowercased. Unlike the input list, this one also rejects "multi-output".
constexpr std::array<std::string_view, 6> kExcludedOutputFragments = {
    "blackhole",       "soundflower", "loopback", "microsoft teams audio",
    "loomaudiodevice", "multi-output"};
constexpr std::array<std::string_view, 5> kExcludedInputFragments = {
    "blackhole", "soundflower", "loopback", "microsoft teams audio", "loomaudiodevice"};

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view f) { return text.find(f) != std::string_view::npos; });
}

// The finite check matters because infinity would pass the comparison with zero.
bool usableRate(const HalResult<double>& r) {
  return r.ok() && std::isfinite(r.value) && r.value > 0;
}

}  // namespace

std::string DeviceCatalogue::lowercase(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values other than EOF. Folding goes byte by byte, so multi-byte characters are not folded as a
  // whole.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The caller must pass a name that is already lowercased; "BlackHole 2ch" would not match, while
// "blackhole 2ch" does.
bool DeviceCatalogue::isExcludedInputName(std::string_view lowerName) {
  return containsAny(lowerName, kExcludedInputFragments);
}

// A device counts for a scope if at least one entry has channels: {0, 2} passes, while {0, 0}, an
// empty configuration or a failed query does not.
bool DeviceCatalogue::hasChannels(AudioObjectID device, Scope scope) const {
  auto config = hal.streamConfiguration(device, scope);
  if (!config.ok()) return false;
  return std::any_of(config.value.begin(), config.value.end(), [](uint32_t c) { return c > 0; });
}

// Keeps the order of the device list. A device whose UID or name can't be read is dropped, but an
// unreadable transport merely becomes kTransportUnknown, so the callers' transport filters don't
// reject it.
std::vector<DeviceCatalogue::Candidate> DeviceCatalogue::candidates(AudioObjectID ownAggregate,
                                                                    Scope scope) const {
  auto dflt = scope == Scope::output ? hal.defaultOutputDevice() : hal.defaultInputDevice();
  const AudioObjectID defaultID = dflt.ok() ? dflt.value : kAudioObjectUnknown;
  auto list = hal.deviceList();
  std::vector<Candidate> out;
  if (!list.ok()) return out;
  for (AudioObjectID id : list.value) {
    // An unknown ownAggregate means there is none to skip, so the ID test applies only to a real
    // one. The UID prefix test below catches own devices whatever their ID.
    if (id == ownAggregate && ownAggregate != kAudioObjectUnknown) continue;
    auto uid = hal.deviceUID(id);
    if (!uid.ok() || uid.value.starts_with(kOwnDevicePrefix)) continue;
    if (!hasChannels(id, scope)) continue;
    auto name = hal.deviceName(id);
    if (!name.ok()) continue;
    auto tran = hal.transportType(id);
    out.push_back(Candidate{id, uid.value, name.value, lowercase(name.value),
                            tran.ok() ? tran.value : kTransportUnknown, id == defaultID});
  }
  return out;
}

double DeviceCatalogue::rateOr48k(AudioObjectID device) const {
  auto rate = hal.nominalSampleRate(device);
  return usableRate(rate) ? rate.value : 48000.0;
}

std::vector<DeviceCatalogue::OutputOption> DeviceCatalogue::listOutputs(
    AudioObjectID ownAggregate) const {
  std::vector<OutputOption> out;
  for (const Candidate& c : candidates(ownAggregate, Scope::output)) {
    // The default output bypasses the transport and name filters, so the list can still show what
    // is playing now even if it is a virtual or aggregate device.
    const bool keep =
        c.isDefault || (c.transport != kTransportAggregate && c.transport != kTransportVirtual &&
                        !containsAny(c.lowerName, kExcludedOutputFragments));
    if (!keep) continue;
    const bool airPlay =
        c.transport == kTransportAirPlay || c.lowerName.find("airplay") != std::string::npos;
    out.push_back(OutputOption{c.uid, c.name, airPlay, c.isDefault, rateOr48k(c.id)});
  }
  return out;
}

// Being the default does not exempt an input here. A virtual or loopback-named one is listed only
// when its UID equals the selected one, which keeps an existing selection visible. Aggregate
// inputs are not filtered by transport.
std::vector<DeviceCatalogue::InputOption> DeviceCatalogue::listInputs(
    AudioObjectID ownAggregate, std::string_view selectedInputUID) const {
  std::vector<InputOption> out;
  for (const Candidate& c : candidates(ownAggregate, Scope::input)) {
    const bool loopbackLike = c.transport == kTransportVirtual || isExcludedInputName(c.lowerName);
    if (loopbackLike && c.uid != selectedInputUID) continue;
    out.push_back(InputOption{c.uid, c.name, c.isDefault, rateOr48k(c.id)});
  }
  return out;
}

// Applies none of the list filters, so the result can be a device that listOutputs would leave
// out. A missing default or UID gives nullopt, whereas a missing name is replaced by
// kFallbackOutputName.
std::optional<OutputDeviceInfo> DeviceCatalogue::currentOutputDevice() const {
  auto dflt = hal.defaultOutputDevice();
  if (!dflt.ok() || dflt.value == kAudioObjectUnknown) return std::nullopt;
  const AudioObjectID id = dflt.value;
  auto uid = hal.deviceUID(id);
  if (!uid.ok()) return std::nullopt;
  auto name = hal.deviceName(id);
  OutputDeviceInfo info;
  info.sampleRate = rateOr48k(id);
  auto tran = hal.transportType(id);
  info.id = id;
  info.uid = uid.value;
  info.name = name.ok() ? name.value : std::string(kFallbackOutputName);
  info.isAirPlay = (tran.ok() && tran.value == kTransportAirPlay) ||
                   lowercase(info.name).find("airplay") != std::string::npos;
  return info;
}

// Returns the first built-in output with "speaker" in its name, or else the first built-in output
// found. With "Headphones" listed before "MacBook Speakers", the loop remembers the former but
// returns the latter.
std::optional<OutputDeviceInfo> DeviceCatalogue::findBuiltInOutput(
    AudioObjectID ownAggregate) const {
  auto list = hal.deviceList();
  if (!list.ok()) return std::nullopt;
  std::optional<OutputDeviceInfo> firstBuiltIn;
  for (AudioObjectID id : list.value) {
    if (id == ownAggregate && ownAggregate != kAudioObjectUnknown) continue;
    auto uid = hal.deviceUID(id);
    if (!uid.ok() || uid.value.starts_with(kOwnDevicePrefix)) continue;
    if (!hasChannels(id, Scope::output)) continue;
    auto name = hal.deviceName(id);
    if (!name.ok()) continue;
    auto tran = hal.transportType(id);
    // An unreadable transport disqualifies the device here, because nothing else shows that it is
    // built in.
    if (!tran.ok() || tran.value != kTransportBuiltIn) continue;
    auto rate = hal.nominalSampleRate(id);
    // The fallback rate is 44100 here, not the 48000 that rateOr48k gives, so the two are not
    // interchangeable.
    OutputDeviceInfo info{id, uid.value, name.value, false,
                          usableRate(rate) ? rate.value : 44100.0};
    if (lowercase(name.value).find("speaker") != std::string::npos) return info;
    if (!firstBuiltIn) firstBuiltIn = info;
  }
  return firstBuiltIn;
}

std::optional<AudioObjectID> DeviceCatalogue::deviceIDForUID(std::string_view uid) const {
  auto list = hal.deviceList();
  if (!list.ok()) return std::nullopt;
  for (AudioObjectID id : list.value) {
    auto u = hal.deviceUID(id);
    if (u.ok() && u.value == uid) return id;
  }
  return std::nullopt;
}

// Adds device latency, safety offset, buffer size and the first stream's latency, all in frames,
// then converts to milliseconds. A value that can't be read counts as zero, so the result may be
// too low but is still usable.
double DeviceCatalogue::outputLatencyMs(AudioObjectID device, bool isAirPlay,
                                        double sampleRate) const {
  auto read = [](const HalResult<uint32_t>& r) { return r.ok() ? double(r.value) : 0.0; };
  double frames = read(hal.deviceLatency(device, Scope::output)) +
                  read(hal.safetyOffset(device, Scope::output)) +
                  read(hal.bufferFrameSize(device, Scope::output));
  auto streams = hal.streams(device, Scope::output);
  if (streams.ok() && !streams.value.empty()) frames += read(hal.streamLatency(streams.value[0]));
  // Guards the division below against a zero, negative or non-finite rate.
  const double rate = std::isfinite(sampleRate) && sampleRate > 0 ? sampleRate : 44100.0;
  // At 44100 Hz, 4410 frames give 100 ms, which an AirPlay device has raised to 2000, while 22050
  // frames give 500 ms and stay as reported.
  double ms = frames / rate * 1000.0;
  // AirPlay receivers buffer about two seconds but often report only their local part.
  if (isAirPlay && ms < 150.0) ms = 2000.0;
  return ms;
}

// Folds a failed query and a successful one that yields the unknown object into nullopt, so
// callers have one case to check.
std::optional<AudioObjectID> DeviceCatalogue::processObjectForPID(pid_t pid) const {
  auto r = hal.processObjectForPID(pid);
  if (!r.ok() || r.value == kAudioObjectUnknown) return std::nullopt;
  return r.value;
}

}  // namespace vornek
