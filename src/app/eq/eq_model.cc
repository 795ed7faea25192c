/*
 * Converts the EQ state to and from JSON and applies every edit to it. An edit goes through
 * eq::apply, which picks the matching Applier overload, checks the input, clamps it to kLimits and
 * returns a bit mask of the parts it set, or 0 if it refused. Loading saved settings takes the
 * same route: fromJson parses the document into a scratch object and hands it over as a Replace
 * edit. The JSON builders at the end only read the state.
 */
#include "app/eq/eq_model.h"

#include <algorithm>
#include <cmath>

#include "app/bridge_fields.h"

namespace vornek {

using nlohmann::json;
using BandConfig = EQDspProcessor::BandConfig;
using MasterFiltersConfig = EQDspProcessor::MasterFiltersConfig;

namespace {

constexpr int kSettingsVersion = 1;
// Upper bound for a stored band list; fromJson rejects a longer one outright instead of cutting it
// short.
constexpr size_t kMaxStoredBands = 64;

// Needed before clamping: both comparisons in Range::clamp are false for NaN, so NaN would come
// out unchanged. Being a plain function, it can also be passed to std::all_of, which the
// overloaded std::isfinite cannot.
bool finite(double v) { return std::isfinite(v); }

bool finiteBand(const BandConfig& b) { return finite(b.frequency) && finite(b.gain) && finite(b.q); }

bool finiteFilters(const MasterFiltersConfig& f) { return finite(f.hpfFreq) && finite(f.lpfFreq); }

json rangeJson(const eq::Range& r) { return json::array({r.lo, r.hi}); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// JSON

json bandJson(const BandConfig& band) {
  return {{"frequency", band.frequency},
          {"gain", band.gain},
          {"q", band.q},
          {"type", std::string(EQDspProcessor::rawValue(band.type))}};
}

json masterFiltersJson(const MasterFiltersConfig& f) {
  return {{"hpfEnabled", f.hpfEnabled},
          {"hpfFreq", f.hpfFreq},
          {"lpfEnabled", f.lpfEnabled},
          {"lpfFreq", f.lpfFreq},
          {"slopeDb", f.slopeDb}};
}

// The three numbers are required, while a missing or unknown type falls back to peaking. Numbers
// outside the limits are pulled in, not refused: a gain of 20 becomes 12.
std::optional<BandConfig> parseBandDictionary(const json& band) {
  auto frequency = fields::number(band, "frequency");
  auto gain = fields::number(band, "gain");
  auto q = fields::number(band, "q");
  if (!frequency || !gain || !q) return std::nullopt;
  BandConfig out;
  out.frequency = *frequency;
  out.gain = *gain;
  out.q = *q;
  if (!finiteBand(out)) return std::nullopt;
  out.type = EQDspProcessor::FilterType::peaking;
  if (auto type = fields::string(band, "type")) {
    if (auto parsed = EQDspProcessor::filterTypeFromRaw(*type)) out.type = *parsed;
  }
  return eq::clamped(out);
}

// Never fails: each missing field gets a default, here a 40 Hz high-pass and a 14000 Hz low-pass,
// both off.
MasterFiltersConfig parseMasterFilters(const json& filters) {
  MasterFiltersConfig out;
  out.hpfEnabled = fields::boolean(filters, "hpfEnabled").value_or(false);
  out.hpfFreq = fields::number(filters, "hpfFreq").value_or(40.0);
  out.lpfEnabled = fields::boolean(filters, "lpfEnabled").value_or(false);
  out.lpfFreq = fields::number(filters, "lpfFreq").value_or(14000.0);
  auto slope = fields::number(filters, "slopeDb");
  // Only exactly 24 selects the steep slope; 18, 36 or no value at all gives 12.
  out.slopeDb = (slope && *slope == 24.0) ? 24 : 12;
  return eq::clamped(out);
}

EqSettings EqSettings::defaults() {
  EqSettings s;
  s.bands.assign(EQDspProcessor::defaultBands().begin(), EQDspProcessor::defaultBands().end());
  return s;
}

json EqSettings::toJson() const {
  json b = json::array();
  for (const auto& band : bands) b.push_back(bandJson(band));
  return {{"version", kSettingsVersion},
          {"bands", std::move(b)},
          {"tiltDb", tiltDb},
          {"masterFilters", masterFiltersJson(masterFilters)},
          {"bypassed", bypassed},
          {"mono", mono},
          {"volume", volume},
          {"presetId", presetId ? json(*presetId) : json(nullptr)},
          {"outputDeviceUID", outputDeviceUID}};
}

// All or nothing: one unusable part rejects the whole document, so a caller never gets half-read
// settings. Only presetId and outputDeviceUID may be absent.
std::optional<EqSettings> EqSettings::fromJson(const json& d) {
  if (!d.is_object()) return std::nullopt;
  auto version = d.find("version");
  // The stored version must be a JSON integer, so 1.0 is refused as well as 2.
  if (version == d.end() || !version->is_number_integer() || *version != kSettingsVersion) {
    return std::nullopt;
  }
  auto bands = d.find("bands");
  if (bands == d.end() || !bands->is_array() || bands->empty() ||
      bands->size() > kMaxStoredBands) {
    return std::nullopt;
  }
  EqSettings read;
  for (const auto& element : *bands) {
    auto band = element.is_object() ? parseBandDictionary(element) : std::nullopt;
    if (!band) return std::nullopt;
    read.bands.push_back(*band);
  }
  auto isNumber = [&](const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_number() && std::isfinite(it->get<double>());
  };
  auto isBool = [&](const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_boolean();
  };
  // These checks must stay ahead of the reads below, because operator[] on a const json requires
  // the key to exist.
  const json* filters = fields::object(d, "masterFilters");
  if (!isNumber("tiltDb") || !isNumber("volume") || !isBool("bypassed") || !isBool("mono") ||
      !filters) {
    return std::nullopt;
  }
  // Tilt and volume are taken as they are; the Replace edit clamps them, so a stored volume of 1.4
  // ends up as 1.
  read.tiltDb = d["tiltDb"].get<double>();
  read.volume = d["volume"].get<double>();
  read.bypassed = d["bypassed"].get<bool>();
  read.mono = d["mono"].get<bool>();
  read.masterFilters = parseMasterFilters(*filters);
  read.presetId = fields::string(d, "presetId");
  EqSettings s;
  if (!eq::apply(s, eq::Replace{std::move(read)})) return std::nullopt;
  // Set after the edit because Replace does not carry the output device over.
  s.outputDeviceUID = fields::string(d, "outputDeviceUID").value_or("");
  return s;
}

namespace eq {

// ---------------------------------------------------------------------------------------------
// Limits

BandConfig clamped(BandConfig band) {
  // Expects finite values, which callers check first. A q of 0.05, for example, is raised to 0.1.
  band.frequency = kLimits.frequency.clamp(band.frequency);
  band.gain = kLimits.gain.clamp(band.gain);
  band.q = kLimits.q.clamp(band.q);
  return band;
}

MasterFiltersConfig clamped(MasterFiltersConfig filters) {
  filters.hpfFreq = kLimits.highPass.clamp(filters.hpfFreq);
  filters.lpfFreq = kLimits.lowPass.clamp(filters.lpfFreq);
  filters.slopeDb = filters.slopeDb == 24 ? 24 : 12;
  return filters;
}

json limitsJson() {
  return {{"frequency", rangeJson(kLimits.frequency)}, {"gain", rangeJson(kLimits.gain)},
          {"q", rangeJson(kLimits.q)},                 {"tiltDb", rangeJson(kLimits.tilt)},
          {"volume", rangeJson(kLimits.volume)},       {"hpfFreq", rangeJson(kLimits.highPass)},
          {"lpfFreq", rangeJson(kLimits.lowPass)}};
}

// ---------------------------------------------------------------------------------------------
// Edits

namespace {

// Each overload does all its checks before its first write, so a refused edit leaves s untouched.
// Edits to bands, tilt or filters clear presetId unless they bring their own, since the state no
// longer matches the preset; bypass, mono and volume leave it alone.
struct Applier {
  EqSettings& s;

  unsigned operator()(const SetBands& e) const {
    if (e.bands.empty() || !std::all_of(e.bands.begin(), e.bands.end(), finiteBand)) return 0;
    s.bands.clear();
    for (const auto& band : e.bands) s.bands.push_back(clamped(band));
    s.presetId.reset();
    return kBands | kPresetId;
  }
  unsigned operator()(const SetBandGain& e) const {
    if (e.index >= s.bands.size() || !finite(e.gain)) return 0;
    s.bands[e.index].gain = kLimits.gain.clamp(e.gain);
    s.presetId.reset();
    return kBands | kPresetId;
  }
  unsigned operator()(const SetBandType& e) const {
    if (e.index >= s.bands.size()) return 0;
    s.bands[e.index].type = e.type;
    s.presetId.reset();
    return kBands | kPresetId;
  }
  unsigned operator()(const SetGains& e) const {
    if (e.gains.size() != s.bands.size() || !std::all_of(e.gains.begin(), e.gains.end(), finite)) {
      return 0;
    }
    // Checked before the loop, otherwise a bad tilt would be refused with the new gains already
    // stored.
    if (e.tiltDb && !finite(*e.tiltDb)) return 0;
    for (size_t i = 0; i < e.gains.size(); ++i) s.bands[i].gain = kLimits.gain.clamp(e.gains[i]);
    unsigned parts = kBands | kPresetId;
    if (e.tiltDb) {
      s.tiltDb = kLimits.tilt.clamp(*e.tiltDb);
      parts |= kTilt;
    }
    // Replaces the old id even when the edit carries none, which clears it.
    s.presetId = e.presetId;
    return parts;
  }
  unsigned operator()(const SetTilt& e) const {
    if (!finite(e.db)) return 0;
    s.tiltDb = kLimits.tilt.clamp(e.db);
    s.presetId.reset();
    return kTilt | kPresetId;
  }
  unsigned operator()(const SetMasterFilters& e) const {
    if (!finiteFilters(e.filters)) return 0;
    s.masterFilters = clamped(e.filters);
    s.presetId.reset();
    return kMasterFilters | kPresetId;
  }
  // Gains, frequencies and q values stay; only the band types and the master filters go back.
  unsigned operator()(const ResetFilters&) const {
    for (auto& band : s.bands) band.type = FilterType::peaking;
    s.masterFilters = MasterFiltersConfig{};
    s.presetId.reset();
    return kBands | kMasterFilters | kPresetId;
  }
  unsigned operator()(const SetBypassed& e) const {
    s.bypassed = e.on;
    return kBypassed;
  }
  unsigned operator()(const SetMono& e) const {
    s.mono = e.on;
    return kMono;
  }
  unsigned operator()(const SetVolume& e) const {
    if (!finite(e.volume)) return 0;
    s.volume = kLimits.volume.clamp(e.volume);
    return kVolume;
  }
  unsigned operator()(const UsePreset& e) const {
    if (e.bands.empty() || !std::all_of(e.bands.begin(), e.bands.end(), finiteBand) ||
        !finite(e.tiltDb) || !finiteFilters(e.masterFilters) || (e.volume && !finite(*e.volume))) {
      return 0;
    }
    s.bands.clear();
    for (const auto& band : e.bands) s.bands.push_back(clamped(band));
    s.tiltDb = kLimits.tilt.clamp(e.tiltDb);
    s.masterFilters = clamped(e.masterFilters);
    unsigned parts = kBands | kTilt | kMasterFilters | kPresetId;
    // A preset without a volume keeps the current one and leaves kVolume out of the mask.
    if (e.volume) {
      s.volume = kLimits.volume.clamp(*e.volume);
      parts |= kVolume;
    }
    s.presetId = e.presetId;
    return parts;
  }
  unsigned operator()(const SetPresetId& e) const {
    s.presetId = e.presetId;
    return kPresetId;
  }
  unsigned operator()(const Replace& e) const {
    const EqSettings& r = e.settings;
    // Works on a copy because a later step can still refuse after earlier ones have written. The
    // copy also preserves fields that Replace does not set, such as outputDeviceUID.
    EqSettings next = s;
    if (!apply(next, SetBands{r.bands}) || !apply(next, SetTilt{r.tiltDb}) ||
        !apply(next, SetMasterFilters{r.masterFilters}) || !apply(next, SetVolume{r.volume})) {
      return 0;
    }
    next.bypassed = r.bypassed;
    next.mono = r.mono;
    // Must follow the nested edits, as the band, tilt and filter ones each clear the id.
    next.presetId = r.presetId;
    s = std::move(next);
    return kBands | kTilt | kMasterFilters | kBypassed | kMono | kVolume | kPresetId;
  }
};

}  // namespace

// The mask names the parts an edit set, not those whose value differs: setting mono to its current
// value still returns kMono.
unsigned apply(EqSettings& settings, const Edit& edit) {
  return std::visit(Applier{settings}, edit);
}

// ---------------------------------------------------------------------------------------------
// Documents for the page

json pageStateJson(const EqSettings& s) {
  json bands = json::array();
  for (const auto& band : s.bands) bands.push_back(bandJson(band));
  // Leaves out the version and output device that toJson stores, and adds the limits.
  return {{"bands", std::move(bands)},
          {"tiltDb", s.tiltDb},
          {"masterFilters", masterFiltersJson(s.masterFilters)},
          {"bypassed", s.bypassed},
          {"mono", s.mono},
          {"volume", s.volume},
          {"presetId", s.presetId ? json(*s.presetId) : json(nullptr)},
          {"limits", limitsJson()}};
}

// The two optional layers differ: an empty outer one omits presetId from the document, while an
// empty inner one sends null, meaning no preset.
json remoteSyncJson(const EqSettings& s, std::optional<std::optional<std::string>> presetId) {
  json gains = json::array();
  json types = json::array();
  // Gains and types are parallel arrays, so entry i in both belongs to band i.
  for (const auto& b : s.bands) {
    gains.push_back(b.gain);
    types.push_back(std::string(EQDspProcessor::rawValue(b.type)));
  }
  json out = {{"gains", std::move(gains)},
              {"bandTypes", std::move(types)},
              {"masterFilters", masterFiltersJson(s.masterFilters)},
              {"tiltDb", s.tiltDb},
              {"bypassed", s.bypassed}};
  if (presetId) out["presetId"] = *presetId ? json(**presetId) : json(nullptr);
  return out;
}

}  // namespace eq
}  // namespace vornek
