#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/eq/eq_limits.h"
#include "dsp/eq_dsp_processor.h"

namespace vornek {

// The EQ as the user left it: what the page and the TVs see, what the processor plays, plus the
// preset it came from and the output device it was heard on (so a device switch while the
// program was not running still applies that device's preset at the next start). Every value in
// it lies within eq::kLimits as long as it is changed through eq::apply.
struct EqSettings {
  std::vector<EQDspProcessor::BandConfig> bands;
  double tiltDb = -0.5;
  EQDspProcessor::MasterFiltersConfig masterFilters;
  bool bypassed = false;
  bool mono = false;
  double volume = 0.72;
  std::optional<std::string> presetId;
  std::string outputDeviceUID;

  static EqSettings defaults();
  bool operator==(const EqSettings&) const = default;

  // The settings file's document: {"version": 1, "bands": [band objects], "tiltDb", ...}.
  nlohmann::json toJson() const;
  // Nothing when a member is missing or of the wrong kind or a value is not finite; values are
  // brought into the limits, as a page message would be.
  static std::optional<EqSettings> fromJson(const nlohmann::json& document);
};

// {"frequency", "gain", "q", "type"}, as the page, the TVs, presets and the settings file have it.
nlohmann::json bandJson(const EQDspProcessor::BandConfig& band);
// {"hpfEnabled", "hpfFreq", "lpfEnabled", "lpfFreq", "slopeDb"}.
nlohmann::json masterFiltersJson(const EQDspProcessor::MasterFiltersConfig& filters);

// A band object, or nothing when frequency, gain or q is missing or not finite. Values are
// brought into the limits; an unknown or missing type is peaking.
std::optional<EQDspProcessor::BandConfig> parseBandDictionary(const nlohmann::json& band);
// A master filter object, each member defaulting on its own (off, 40 Hz, off, 14000 Hz, 12 dB);
// the corners are brought into the limits (a non-finite one stays so the caller can refuse it).
EQDspProcessor::MasterFiltersConfig parseMasterFilters(const nlohmann::json& filters);

namespace eq {

using BandConfig = EQDspProcessor::BandConfig;
using FilterType = EQDspProcessor::FilterType;
using MasterFiltersConfig = EQDspProcessor::MasterFiltersConfig;

// The changes anything may make to the EQ. Routers (page messages, TV commands, presets, the
// importer, the settings file) decode their input into one of these; apply() alone stores.
struct SetBands {
  std::vector<BandConfig> bands;  // the whole list, whatever its length (at least one)
};
struct SetBandGain {
  size_t index;
  double gain;
};
struct SetBandType {
  size_t index;
  FilterType type;
};
// New gains for every band at once (a TV's preset); refused unless there is one per band.
struct SetGains {
  std::vector<double> gains;
  std::optional<double> tiltDb;
  std::optional<std::string> presetId;
};
struct SetTilt {
  double db;
};
struct SetMasterFilters {
  MasterFiltersConfig filters;
};
// Every band back to peaking and the master filters to their defaults.
struct ResetFilters {};
struct SetBypassed {
  bool on;
};
struct SetMono {
  bool on;
};
struct SetVolume {
  double volume;
};
// A preset's or an imported curve's bands, tilt and master filters, and the volume when it sets
// one; presetId is what the EQ then says it came from.
struct UsePreset {
  std::vector<BandConfig> bands;
  double tiltDb = 0;
  MasterFiltersConfig masterFilters;
  std::optional<double> volume;
  std::optional<std::string> presetId;
};
struct SetPresetId {
  std::optional<std::string> presetId;
};
// The whole EQ (restored from the settings file); outputDeviceUID is not part of it.
struct Replace {
  EqSettings settings;
};

using Edit = std::variant<SetBands, SetBandGain, SetBandType, SetGains, SetTilt, SetMasterFilters,
                          ResetFilters, SetBypassed, SetMono, SetVolume, UsePreset, SetPresetId,
                          Replace>;

// What an edit wrote, so the owner hands exactly those parts to the processor.
enum Part : unsigned {
  kBands = 1u << 0,
  kTilt = 1u << 1,
  kMasterFilters = 1u << 2,
  kBypassed = 1u << 3,
  kMono = 1u << 4,
  kVolume = 1u << 5,
  kPresetId = 1u << 6,
};

// Stores the edit in `settings`, every number brought into kLimits. Edits of the curve (bands,
// tilt, master filters) clear the preset id unless they name one. Returns the parts written, or
// 0 when the edit was refused and `settings` is untouched: a band index out of range, a gain
// count that is not the band count, an empty band list, a number that is not finite.
unsigned apply(EqSettings& settings, const Edit& edit);

// A band or master filters brought into kLimits (a non-finite value stays as it is).
BandConfig clamped(BandConfig band);
MasterFiltersConfig clamped(MasterFiltersConfig filters);

// {"frequency": [lo, hi], "gain", "q", "tiltDb", "volume", "hpfFreq", "lpfFreq"}: the table as
// the page reads it.
nlohmann::json limitsJson();
// The page's whole EQ: {"bands", "tiltDb", "masterFilters", "bypassed", "mono", "volume",
// "presetId", "limits"}.
nlohmann::json pageStateJson(const EqSettings& settings);
// What the page follows after a TV changed the EQ: {"gains", "bandTypes", "masterFilters",
// "tiltDb", "bypassed"} and, when given, "presetId" (a string or null).
nlohmann::json remoteSyncJson(const EqSettings& settings,
                              std::optional<std::optional<std::string>> presetId);

}  // namespace eq
}  // namespace vornek
