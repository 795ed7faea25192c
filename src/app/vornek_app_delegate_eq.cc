// The delegate's EQ: the page's EQ messages and the TVs' EQ commands decoded into edits of the
// one EQ model, which alone decides what is stored (eq/eq_model.h), and the EQ documents pushed
// to the page.

#include <cmath>

#include "app/bridge_fields.h"
#include "app/page_pushes.h"
#include "app/vornek_app_delegate.h"

namespace vornek {

using nlohmann::json;
using BandConfig = EQDspProcessor::BandConfig;

namespace {

std::string boolText(bool v) { return v ? "true" : "false"; }

// A finite number member; NaN cannot come from JSON, but huge or computed values must not
// reach the processor or an integer conversion.
std::optional<double> finiteNumber(const json& p, std::string_view key) {
  auto v = fields::number(p, key);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// "index" as a band position below `count`, compared as a double first: only a value known to
// be in range is converted.
std::optional<size_t> bandIndex(const json& p, size_t count) {
  auto index = finiteNumber(p, "index");
  if (!index) return std::nullopt;
  const double whole = std::trunc(*index);
  if (whole < 0 || whole >= static_cast<double>(count)) return std::nullopt;
  return static_cast<size_t>(whole);
}

}  // namespace

bool VornekAppDelegate::applyEqEdit(const eq::Edit& edit) {
  const unsigned parts = eq::apply(eqModel, edit);
  if (parts & eq::kBands) dsp->setBands(eqModel.bands);
  if (parts & eq::kTilt) dsp->setTiltDb(eqModel.tiltDb);
  if (parts & eq::kMasterFilters) dsp->setMasterFilters(eqModel.masterFilters);
  if (parts & eq::kBypassed) {
    dsp->setBypassed(eqModel.bypassed);
    shell.showBypassState(eqModel.bypassed);
  }
  if (parts & eq::kMono) dsp->setMono(eqModel.mono);
  if (parts & eq::kVolume) dsp->setVolume(eqModel.volume);
  return parts != 0;
}

// ---------------------------------------------------------------------------------------------
// Pushes

json VornekAppDelegate::eqStateJson() const { return eq::pageStateJson(eqModel); }

void VornekAppDelegate::pushEqState() { callPageFunction("__vornekNativeEqState", eqStateJson()); }

void VornekAppDelegate::sendRemoteEqSync(std::optional<std::optional<std::string>> presetId) {
  callPageFunction("__vornekNativeRemoteEqSync", eq::remoteSyncJson(eqModel, presetId));
}

void VornekAppDelegate::syncAndPublish(std::optional<std::optional<std::string>> presetId) {
  sendRemoteEqSync(presetId);
  publishTVState(false);
}

void VornekAppDelegate::toggleBypassAction() { setBypassedFrom(!eqModel.bypassed); }

void VornekAppDelegate::setBypassedFrom(bool bypassed) {
  applyEqEdit(eq::SetBypassed{bypassed});
  sendRemoteEqSync();  // the page follows, as it does for a TV's bypass
  publishTVState(false);
}

// ---------------------------------------------------------------------------------------------
// Page messages (none is echoed back to the page)

void VornekAppDelegate::onUpdateBands(const json& m) {
  auto it = m.find("bands");
  if (it == m.end() || !it->is_array()) return;
  for (const auto& element : *it) {
    if (!element.is_object()) return;
  }
  std::vector<BandConfig> accepted;
  for (const auto& element : *it) {
    if (auto band = parseBandDictionary(element)) accepted.push_back(*band);
  }
  const size_t count = accepted.size();
  if (!applyEqEdit(eq::SetBands{std::move(accepted)})) return;
  publishTVState(false);
  lastMsgSummary = "updateBands(" + std::to_string(count) + ")";
}

void VornekAppDelegate::onSetTilt(const json& m) {
  auto value = fields::number(m, "tiltDb");
  if (!value || !applyEqEdit(eq::SetTilt{*value})) return;
  publishTVState(false);
  lastMsgSummary = "setTilt(" + summaryNumber(*value) + ")";
}

void VornekAppDelegate::onUpdateMasterFilters(const json& m) {
  const json* filters = fields::object(m, "filters");
  if (!filters || !applyEqEdit(eq::SetMasterFilters{parseMasterFilters(*filters)})) return;
  publishTVState(false);
  lastMsgSummary = "updateMasterFilters";
}

void VornekAppDelegate::onSetBypassed(const json& m) {
  auto value = fields::boolean(m, "bypassed");
  if (!value) return;
  applyEqEdit(eq::SetBypassed{*value});
  publishTVState(false);
  lastMsgSummary = "setBypassed(" + boolText(*value) + ")";
}

void VornekAppDelegate::onSetOutputMode(const json& m) {
  auto mode = fields::string(m, "mode");
  if (!mode) return;
  applyEqEdit(eq::SetMono{*mode == "mono"});
  publishTVState(false);
  lastMsgSummary = "setOutputMode(" + *mode + ")";
}

void VornekAppDelegate::onSetVolume(const json& m) {
  auto value = fields::number(m, "volume");
  if (!value || !applyEqEdit(eq::SetVolume{*value})) return;
  publishTVState(false);
  lastMsgSummary = "setVolume(" + summaryNumber(*value) + ")";
}

// ---------------------------------------------------------------------------------------------
// TV commands (after each the page follows, then the TVs)

void VornekAppDelegate::tvSetBypassed(const json& p) {
  auto value = fields::boolean(p, "bypassed");
  if (!value) return;
  applyEqEdit(eq::SetBypassed{*value});
  lastMsgSummary = "tv:setBypassed(" + boolText(*value) + ")";
  syncAndPublish(std::nullopt);
}

void VornekAppDelegate::tvSetBand(const json& p) {
  auto index = bandIndex(p, eqModel.bands.size());
  auto gain = finiteNumber(p, "gain");
  if (!index || !gain || !applyEqEdit(eq::SetBandGain{*index, *gain})) return;
  lastMsgSummary = "tv:setBand(" + std::to_string(*index) + "," + summaryNumber(*gain) + ")";
  syncAndPublish(std::optional<std::string>());
}

void VornekAppDelegate::tvSetBandType(const json& p) {
  auto index = bandIndex(p, eqModel.bands.size());
  auto name = fields::string(p, "filterType");
  if (!index || !name) return;
  auto type = EQDspProcessor::filterTypeFromRaw(*name);
  // The page keeps its preset on this sync (it carries no preset id), so the saved choice does too.
  const auto shownPreset = eqModel.presetId;
  if (!type || !applyEqEdit(eq::SetBandType{*index, *type})) return;
  eqModel.presetId = shownPreset;
  lastMsgSummary = "tv:setBandType(" + std::to_string(*index) + "," + *name + ")";
  syncAndPublish(std::nullopt);
}

void VornekAppDelegate::tvUpdateMasterFilters(const json& p) {
  const json* filters = fields::object(p, "filters");
  if (!filters) return;
  // Unlike the page's message, a member left out keeps its current value, except the slope:
  // absent or anything but 24 is the gentle one.
  eq::MasterFiltersConfig next = eqModel.masterFilters;
  next.hpfEnabled = fields::boolean(*filters, "hpfEnabled").value_or(next.hpfEnabled);
  if (auto f = finiteNumber(*filters, "hpfFreq")) next.hpfFreq = *f;
  next.lpfEnabled = fields::boolean(*filters, "lpfEnabled").value_or(next.lpfEnabled);
  if (auto f = finiteNumber(*filters, "lpfFreq")) next.lpfFreq = *f;
  auto slope = fields::number(*filters, "slopeDb");
  next.slopeDb = (slope && *slope == 24.0) ? 24 : 12;
  const auto shownPreset = eqModel.presetId;  // kept, as on the page (see tvSetBandType)
  if (!applyEqEdit(eq::SetMasterFilters{next})) return;
  eqModel.presetId = shownPreset;
  lastMsgSummary = "tv:updateMasterFilters";
  syncAndPublish(std::nullopt);
}

void VornekAppDelegate::tvResetFilters(const json&) {
  const auto shownPreset = eqModel.presetId;  // kept, as on the page (see tvSetBandType)
  applyEqEdit(eq::ResetFilters{});
  eqModel.presetId = shownPreset;
  lastMsgSummary = "tv:resetFilters";
  syncAndPublish(std::nullopt);
}

void VornekAppDelegate::tvSetTilt(const json& p) {
  auto value = finiteNumber(p, "tiltDb");
  if (!value || !applyEqEdit(eq::SetTilt{*value})) return;
  lastMsgSummary = "tv:setTilt(" + summaryNumber(eqModel.tiltDb) + ")";
  syncAndPublish(std::optional<std::string>());
}

void VornekAppDelegate::tvApplyPreset(const json& p) {
  auto it = p.find("gains");
  if (it == p.end() || !it->is_array()) return;
  eq::SetGains edit;
  for (const auto& g : *it) {
    if (!g.is_number()) return;
    edit.gains.push_back(g.get<double>());
  }
  edit.tiltDb = fields::number(p, "tiltDb");
  edit.presetId = fields::string(p, "presetId");
  if (!applyEqEdit(edit)) return;
  lastMsgSummary = "tv:applyPreset(" + edit.presetId.value_or("custom") + ")";
  syncAndPublish(edit.presetId);
}

void VornekAppDelegate::tvSetVolume(const json& p) {
  auto value = finiteNumber(p, "volume");
  if (!value || !applyEqEdit(eq::SetVolume{*value})) return;
  lastMsgSummary = "tv:setVolume(" + summaryNumber(eqModel.volume) + ")";
  publishTVState(false);
}

void VornekAppDelegate::tvSetOutputMode(const json& p) {
  auto mono = fields::boolean(p, "mono");
  if (!mono) return;
  applyEqEdit(eq::SetMono{*mono});
  lastMsgSummary = std::string("tv:setOutputMode(") + (*mono ? "mono" : "stereo") + ")";
  publishTVState(false);
}

}  // namespace vornek
