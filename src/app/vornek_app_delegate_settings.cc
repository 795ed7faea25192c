// The delegate's desktop side: the EQ kept between runs, presets (built-in and the user's, and
// the one tied to each output device), parametric EQ import and export, and background mode
// with "Start at login".

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/autostart_entry.h"
#include "app/bridge_fields.h"
#include "app/eq_fit.h"
#include "app/page_pushes.h"
#include "app/parametric_eq.h"
#include "app/vornek_app_delegate.h"
#include "platform/settings_files.h"

namespace vornek {

using nlohmann::json;
using BandConfig = EQDspProcessor::BandConfig;

namespace {

// One JSON object is kept under this key, from an output device's uid to the preset id tied to it.
// Its stored shape is not taken for granted: anything but an object counts as no ties, and an id
// that is not a string is passed over.
constexpr const char* kDevicePresetsKey = "vornek.eq.devicePresets";
constexpr const char* kKeepRunningKey = "vornek.app.keepRunningInBackground";
constexpr const char* kBackgroundNoticeKey = "vornek.app.backgroundNoticeShown";
// The failure message in onImportParametricEq spells this limit out as 64 KiB, so the constant and
// that text have to change together.
constexpr size_t kMaxImportFileBytes = ParametricEq::kMaxTextBytes;

// Eight bands for a preset or an export: the mirror's first eight, the defaults after them.
std::vector<BandConfig> eightBands(const std::vector<BandConfig>& bands) {
  std::vector<BandConfig> out(EQDspProcessor::defaultBands().begin(),
                              EQDspProcessor::defaultBands().end());
  // The model may hold more or fewer than eight bands: of twelve, the last four are dropped; of
  // three, places four to eight keep their default bands.
  for (size_t i = 0; i < out.size() && i < bands.size(); ++i) out[i] = bands[i];
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The EQ between runs

EqSettings VornekAppDelegate::eqSettings() const {
  EqSettings s = eqModel;
  // The device belongs to the delegate, not to the EQ model, so it is laid over the copy here. A
  // change of output alone therefore makes these settings differ from the saved ones and gets them
  // written.
  s.outputDeviceUID = lastOutputDeviceUID;
  return s;
}

void VornekAppDelegate::restoreEqSettings() {
  if (!options.eqSettingsPath) return;
  EqSettingsFile file(*options.eqSettingsPath);
  EqSettingsFile::Loaded loaded = file.load();
  if (loaded.settings) {
    // Going through applyEqEdit hands the loaded values to the processor as well as to the model.
    applyEqEdit(eq::Replace{*loaded.settings});
    // followOutputDevice ignores a device it has already seen, so starting on the output used last
    // keeps the restored EQ, edits included, instead of laying the tied preset over it. Starting
    // on another output still switches.
    lastOutputDeviceUID = loaded.settings->outputDeviceUID;
    // What the file holds becomes the baseline, so the periodic check writes nothing until the EQ
    // differs from it.
    savedEqSettings = loaded.settings;
    return;
  }
  // Without settings and without a problem text there is nothing to report, and the defaults stay
  // in place silently.
  if (!loaded.problem.empty()) {
    std::fprintf(stderr,
                 "vornek-eq: the EQ settings file %s is damaged (%s); it was kept as %s and the "
                 "EQ starts from its defaults\n",
                 file.path().c_str(), loaded.problem.c_str(),
                 loaded.keptAside ? loaded.keptAside->c_str() : "(could not be moved)");
  }
}

// Meant to be called repeatedly. With tilt 2 seen at one check, 3 at the next and 3 again at the
// third, the first two only replace the candidate and the third writes 3.
void VornekAppDelegate::saveEqSettingsIfSettled() {
  if (!options.eqSettingsPath) return;
  EqSettings now = eqSettings();
  if (savedEqSettings && now == *savedEqSettings) {
    // Back at the saved state, the candidate is dropped. Kept, it would let the same change be
    // written at first sight when it came up again, without having held for two checks.
    candidateEqSettings.reset();
    return;
  }
  // Written once the EQ has stayed the same from one check to the next, so a drag is saved
  // when it ends rather than thirty times on the way.
  if (candidateEqSettings && now == *candidateEqSettings) {
    saveEqSettingsNow();
  } else {
    candidateEqSettings = std::move(now);
  }
}

// Writes without waiting for the EQ to settle, but still skips the disk when the file already
// holds these values.
void VornekAppDelegate::saveEqSettingsNow() {
  if (!options.eqSettingsPath) return;
  EqSettings now = eqSettings();
  candidateEqSettings.reset();
  if (savedEqSettings && now == *savedEqSettings) return;
  if (EqSettingsFile(*options.eqSettingsPath).save(now)) {
    // The baseline moves only after a successful write. After a failure the settings still count
    // as unsaved, so later checks make them a candidate and try again.
    savedEqSettings = std::move(now);
  } else {
    std::fprintf(stderr, "vornek-eq: could not write the EQ settings to %s\n",
                 options.eqSettingsPath->c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Pushes

json VornekAppDelegate::presetsJson() const {
  json list = json::array();
  for (const auto& p : presets.list()) {
    // nlohmann::json reads a braced list of pairs that each begin with a string as an object, so
    // each entry here becomes an object with three members.
    list.push_back({{"id", p.id}, {"name", p.name}, {"builtIn", p.builtIn}});
  }
  json ties = json::object();
  if (auto stored = defaults.value(kDevicePresetsKey); stored && stored->is_object()) {
    for (const auto& [uid, id] : stored->items()) {
      if (id.is_string()) ties[uid] = id;
    }
  }
  // Until there is an engine the page gets an empty object rather than one with an empty uid.
  json device = json::object();
  if (engine) {
    auto status = engine->status();
    device = {{"uid", status.outputDeviceUID}, {"name", status.outputDeviceName}};
  }
  // Asked of the autostart entry at each push instead of being remembered, so the page is told
  // what is really set up, also after a change that failed.
  const bool autostart =
      options.autostartPath && AutostartEntry(*options.autostartPath).isEnabled();
  return {{"presets", std::move(list)},
          {"devicePresets", std::move(ties)},
          {"outputDevice", std::move(device)},
          {"keepRunningInBackground", defaults.flag(kKeepRunningKey)},
          {"startAtLogin", autostart},
          {"statusIcon", shell.hasStatusIcon()}};
}

void VornekAppDelegate::pushPresets() { callPageFunction("__vornekNativePresets", presetsJson()); }

void VornekAppDelegate::pushSettingsResult(std::string_view op, bool ok, const std::string& message,
                                           const json& extra) {
  // The extra members go in first and the three fixed ones after them, so an "op", "ok" or
  // "message" inside extra cannot replace the real answer.
  json out = extra.is_object() ? extra : json::object();
  out["op"] = std::string(op);
  out["ok"] = ok;
  out["message"] = message;
  callPageFunction("__vornekNativeSettingsResult", out);
}

// ---------------------------------------------------------------------------------------------
// Presets

void VornekAppDelegate::applyPreset(const Preset& preset) {
  // Only a preset with a preamp brings a volume along. One saved by onSavePreset has none, so its
  // edit carries no volume.
  std::optional<double> volume;
  if (preset.preampDb) volume = volumeFromPreampDb(*preset.preampDb);
  // Bands, tilt, filters, volume and preset id travel as one edit, so the TVs and the page are
  // each told once, with the finished result. If the model reports no change, neither is told.
  if (!applyEqEdit(eq::UsePreset{preset.bands, preset.tiltDb, preset.masterFilters, volume,
                                 preset.id})) {
    return;
  }
  publishTVState(false);
  // The page did not make these changes itself, so unlike after its own slider messages it needs
  // the whole EQ state.
  pushEqState();
  lastMsgSummary = "applyPreset(" + preset.id + ")";
}

void VornekAppDelegate::onApplyPreset(const json& m) {
  auto id = fields::string(m, "presetId");
  if (!id) return;
  auto preset = presets.find(*id);
  if (!preset) {
    pushSettingsResult("applyPreset", false, "That preset no longer exists.");
    // The page offered a preset that is gone, so its list is out of date and is sent again.
    pushPresets();
    return;
  }
  applyPreset(*preset);
}

void VornekAppDelegate::onSavePreset(const json& m) {
  auto name = fields::string(m, "name");
  if (!name) return;
  Preset content;
  // The preamp of the new preset is left unset on purpose of the format: see applyPreset, which
  // then passes no volume.
  content.bands = eightBands(eqModel.bands);
  content.tiltDb = eqModel.tiltDb;
  content.masterFilters = eqModel.masterFilters;
  auto outcome = presets.save(*name, content);
  // The EQ in use now is the saved preset, so the model takes its id. The id comes from the
  // outcome because the page sent only a name.
  if (outcome.ok) applyEqEdit(eq::SetPresetId{outcome.id});
  pushSettingsResult("savePreset", outcome.ok, outcome.message, {{"presetId", outcome.id}});
  pushPresets();
  if (outcome.ok) pushEqState();
}

void VornekAppDelegate::onRenamePreset(const json& m) {
  auto id = fields::string(m, "presetId");
  auto name = fields::string(m, "name");
  if (!id || !name) return;
  auto outcome = presets.rename(*id, *name);
  // A rename can give the preset a new id. The model and the device ties refer to presets by id,
  // so both have to follow, or they would point at a preset that no longer exists.
  if (outcome.ok && outcome.id != *id) {
    if (eqModel.presetId == *id) applyEqEdit(eq::SetPresetId{outcome.id});
    if (auto ties = defaults.value(kDevicePresetsKey); ties && ties->is_object()) {
      for (auto& [uid, tied] : ties->items()) {
        // Several outputs may share one preset, hence the pass over the whole object. The new ids
        // reach the settings only through the setValue after the loop.
        if (tied == *id) tied = outcome.id;
      }
      defaults.setValue(kDevicePresetsKey, *ties);
    }
  }
  pushSettingsResult("renamePreset", outcome.ok, outcome.message, {{"presetId", outcome.id}});
  pushPresets();
  if (outcome.ok) pushEqState();
}

void VornekAppDelegate::onDeletePreset(const json& m) {
  auto id = fields::string(m, "presetId");
  if (!id) return;
  auto outcome = presets.remove(*id);
  if (outcome.ok) {
    // Deleting a preset leaves the bands and the rest of the EQ as they are; only the reference to
    // the preset goes.
    if (eqModel.presetId == *id) applyEqEdit(eq::SetPresetId{std::nullopt});
    if (auto ties = defaults.value(kDevicePresetsKey); ties && ties->is_object()) {
      // The remaining ties are collected in a new object, which avoids erasing from the one being
      // iterated. With A and B tied to x and y, deleting x leaves just B.
      json kept = json::object();
      for (const auto& [uid, tied] : ties->items()) {
        if (tied != *id) kept[uid] = tied;
      }
      defaults.setValue(kDevicePresetsKey, kept);
    }
  }
  pushSettingsResult("deletePreset", outcome.ok, outcome.message);
  pushPresets();
  if (outcome.ok) pushEqState();
}

void VornekAppDelegate::onSetDevicePreset(const json& m) {
  auto uid = fields::string(m, "uid");
  if (!uid || uid->empty() || uid->size() > 512) return;
  auto id = fields::string(m, "presetId");  // absent or null: untie
  auto stored = defaults.value(kDevicePresetsKey);
  // Starting from an empty object when nothing usable is stored matters for the calls below:
  // erasing by key from a JSON value that is not an object throws.
  json ties = stored && stored->is_object() ? *stored : json::object();
  if (id) {
    auto preset = presets.find(*id);
    if (!preset) {
      pushSettingsResult("setDevicePreset", false, "That preset no longer exists.");
      pushPresets();
      return;
    }
    // The limit holds back new devices only. With 256 ties stored, a device that already has one
    // can still be given another preset.
    if (ties.size() >= 256 && !ties.contains(*uid)) {
      pushSettingsResult("setDevicePreset", false, "Too many devices have a preset already.");
      return;
    }
    ties[*uid] = *id;
    // The tie is only stored. The preset is applied by followOutputDevice when the output changes
    // to this device, so the EQ playing now is left alone.
    defaults.setValue(kDevicePresetsKey, ties);
    pushSettingsResult("setDevicePreset", true,
                       "\"" + preset->name + "\" will be applied whenever this output is in use.");
  } else {
    // Erasing a uid that has no tie does nothing, so untying twice gives the same answer as
    // untying once.
    ties.erase(*uid);
    defaults.setValue(kDevicePresetsKey, ties);
    pushSettingsResult("setDevicePreset", true, "This output no longer switches presets.");
  }
  pushPresets();
}

void VornekAppDelegate::followOutputDevice(const CoreAudioTapEngine::Status& status) {
  const std::string& uid = status.outputDeviceUID;
  // An empty uid is skipped without being remembered. Headphones, then no output, then the same
  // headphones thus count as no change, and the preset is not applied over later edits.
  if (uid.empty() || uid == lastOutputDeviceUID) return;
  // Remembered before looking for a tie, so that a visit to an untied output still counts and
  // coming back to a tied one applies its preset again.
  lastOutputDeviceUID = uid;
  auto ties = defaults.value(kDevicePresetsKey);
  if (!ties || !ties->is_object()) return;
  auto tied = ties->find(uid);
  if (tied == ties->end() || !tied->is_string()) return;
  auto preset = presets.find(tied->get<std::string>());
  if (!preset) return;  // deleted meanwhile: the EQ stays as it is
  applyPreset(*preset);
  pushSettingsResult("devicePreset", true,
                     "Applied \"" + preset->name + "\" for " +
                         (status.outputDeviceName.empty() ? uid : status.outputDeviceName) + ".");
  pushPresets();
}

// ---------------------------------------------------------------------------------------------
// Parametric EQ import and export

void VornekAppDelegate::importParametricEqText(const std::string& text,
                                               const std::optional<std::string>& name) {
  // The failure branch reads parsed.error unchecked, so importEqText has to supply an error
  // whenever it supplies no EQ.
  EqImportResult parsed = importEqText(text);
  if (!parsed.eq) {
    pushSettingsResult("importParametricEq", false,
                       "Nothing was imported. " + describe(*parsed.error) + ".");
    return;
  }
  // The text's bands by frequency (flat bands at the default places when it has fewer), and no
  // tilt or master filter: a published headphone curve is made for an otherwise flat chain.
  Preset imported;
  imported.bands.assign(parsed.eq->bands.begin(), parsed.eq->bands.end());
  imported.tiltDb = 0;
  // Text that sets no volume leaves the preamp unset, and applyPreset then passes no volume on.
  if (parsed.eq->setsVolume) imported.preampDb = parsed.eq->volumeDb;
  if (name) {
    // Saving comes before applying. If the name is refused, the EQ has not been touched yet and
    // the answer that nothing was imported is true.
    auto saved = presets.save(*name, imported);
    if (!saved.ok) {
      pushSettingsResult("importParametricEq", false, "Nothing was imported. " + saved.message);
      return;
    }
    imported.id = saved.id;
  }
  applyPreset(imported);
  if (!name) {
    // An import without a name has no stored preset behind it, so the id that applyPreset put into
    // the model is cleared, and the second push corrects the state just sent to the page.
    applyEqEdit(eq::SetPresetId{std::nullopt});
    pushEqState();
  }
  lastMsgSummary = "importParametricEq(" + std::to_string(parsed.eq->sourceCount) + ")";
  std::string message = parsed.eq->summary();
  message += name ? " and saved it as a preset." : ".";
  pushSettingsResult("importParametricEq", true, message,
                     {{"presetId", eqModel.presetId ? json(*eqModel.presetId) : json(nullptr)}});
  pushPresets();
}

void VornekAppDelegate::onImportParametricEq(const json& m) {
  auto name = fields::string(m, "name");
  // An empty name means the same as none: apply the text without saving a preset.
  if (name && name->empty()) name.reset();
  // Text in the message wins; the file chooser opens only when there is none and "fromFile" is
  // true.
  if (auto text = fields::string(m, "text")) {
    importParametricEqText(*text, name);
    return;
  }
  if (!fields::boolean(m, "fromFile").value_or(false)) return;
  // The chooser answers later, when the delegate may be gone. The weak pointer neither keeps it
  // alive nor lets the callback use it after that.
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  shell.chooseEqFile(false, "", [weak, name](std::optional<std::string> path) {
    auto self = weak.lock();
    if (!self || !path) return;
    auto text = readSmallFile(*path, kMaxImportFileBytes);
    if (!text) {
      self->pushSettingsResult("importParametricEq", false,
                               "Nothing was imported: the file could not be read, or it is "
                               "larger than 64 KiB.");
      return;
    }
    self->importParametricEqText(*text, name);
  });
}

// ---------------------------------------------------------------------------------------------
// AutoEQ search

AutoEqSearch& VornekAppDelegate::autoEq() {
  if (!autoEqSearch) {
    // Read at the first search: a changed preference applies from the next start.
    const std::string address =
        defaults.string(AutoEqClient::kBaseKey).value_or(AutoEqClient::kDefaultBase);
    autoEqSearch =
        std::make_unique<AutoEqSearch>(mainLoop, autoEqBase(address), options.autoEqCacheFolder);
  }
  return *autoEqSearch;
}

void VornekAppDelegate::onSearchAutoEq(const json& m) {
  auto query = fields::string(m, "query");
  if (!query) return;
  constexpr size_t kMaxQueryBytes = 100;
  if (query->size() > kMaxQueryBytes) query->resize(kMaxQueryBytes);
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  // The query is copied into the callback and sent back with the results, so the page can tell
  // which of several searches an answer belongs to.
  autoEq().search(*query, [weak, query = *query](AutoEqSearch::Found found) {
    auto self = weak.lock();
    if (!self) return;
    json results = json::array();
    for (const AutoEqResult& r : found.results) {
      results.push_back(
          {{"name", r.name}, {"source", r.source}, {"target", r.target}, {"path", r.path}});
    }
    self->pushSettingsResult("searchAutoEq", found.ok, found.message,
                             {{"query", query}, {"results", std::move(results)}});
  });
}

void VornekAppDelegate::onImportAutoEq(const json& m) {
  auto path = fields::string(m, "path");
  if (!path) return;
  auto name = fields::string(m, "name");
  if (name && name->empty()) name.reset();
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  autoEq().fetch(*path, [weak, name](AutoEqSearch::Picked picked) {
    auto self = weak.lock();
    if (!self) return;
    if (!picked.text) {
      // Reported under the same operation name as a text or file import, since a successful pick
      // ends in importParametricEqText too.
      self->pushSettingsResult("importParametricEq", false,
                               "Nothing was imported. " + picked.message);
      return;
    }
    self->importParametricEqText(*picked.text, name);
  });
}

void VornekAppDelegate::onExportParametricEq(const json& m) {
  ParametricEq eq;
  eq.filters = eightBands(eqModel.bands);
  // The volume, as the preamp that sets it on import, to the tenth of a dB the format uses.
  eq.preampDb = std::round(preampDbFromVolume(eqModel.volume) * 10) / 10;
  // A tiny cut such as -0.04 dB rounds to negative zero, which compares equal to 0 and is replaced
  // here by the positive one.
  if (*eq.preampDb == 0) eq.preampDb = 0.0;  // never "-0"
  const std::string text = eq.format();
  std::string note;
  // A tilt below a thousandth of a dB counts as none. The note tells the user that the exported
  // curve is not the whole of what is playing.
  if (std::fabs(eqModel.tiltDb) >= 0.001 || eqModel.masterFilters.hpfEnabled ||
      eqModel.masterFilters.lpfEnabled) {
    note = " The tilt and the master filters are not part of this format and were left out.";
  }
  if (!fields::boolean(m, "toFile").value_or(false)) {
    pushSettingsResult("exportParametricEq", true,
                       "Exported the eight bands and the volume." + note, {{"text", text}});
    return;
  }
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  // The text is captured as it stood when the export was asked for, so EQ changes made while the
  // chooser is open do not get into the file.
  shell.chooseEqFile(true, "ParametricEQ.txt", [weak, text, note](std::optional<std::string> path) {
    auto self = weak.lock();
    if (!self || !path) return;
    if (writeFileAtomically(*path, text)) {
      self->pushSettingsResult("exportParametricEq", true, "Saved " + *path + "." + note,
                               {{"text", text}});
    } else {
      // The text goes to the page even when the write fails, so the export itself is not lost.
      self->pushSettingsResult("exportParametricEq", false, "Could not write " + *path + ".",
                               {{"text", text}});
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Desktop settings and background mode

void VornekAppDelegate::onGetPresets(const json&) { pushPresets(); }

void VornekAppDelegate::onSetAppSettings(const json& m) {
  // Each setting is optional and handled by itself; one left out of the message keeps its value.
  if (auto keep = fields::boolean(m, "keepRunningInBackground")) {
    defaults.setBool(kKeepRunningKey, *keep);
  }
  if (auto login = fields::boolean(m, "startAtLogin")) {
    if (!options.autostartPath) {
      pushSettingsResult("setAppSettings", false, "There is no autostart folder (HOME is unset).");
    } else {
      AutostartEntry entry(*options.autostartPath);
      const bool ok = *login ? entry.enable(options.executablePath) : entry.disable();
      // Only a failure gets a message. Success shows in the push below, which reads the autostart
      // entry again and so also puts a refused switch back on the page.
      if (!ok) {
        pushSettingsResult("setAppSettings", false,
                           "Could not change " + options.autostartPath->string() + ".");
      }
    }
  }
  pushPresets();
}

void VornekAppDelegate::mainWindowCloseRequested() {
  if (!defaults.flag(kKeepRunningKey)) {
    shell.terminate();
    return;
  }
  // The window is hidden on each close in background mode; the explanation after it appears only
  // the first time.
  shell.setMainWindowVisible(false);
  if (defaults.boolean(kBackgroundNoticeKey).value_or(false)) return;
  // Recorded before the alert is shown, so a notice that is never answered does not come back at
  // the next close.
  defaults.setBool(kBackgroundNoticeKey, true);
  Alert notice;
  notice.messageText = "VORNEK EQ keeps running";
  notice.informativeText =
      std::string("The equaliser goes on working with its window closed. ") +
      (shell.hasStatusIcon() ? "Its status icon (where the desktop shows one) brings the window "
                               "back and has Quit in its menu; so does starting VORNEK EQ again. "
                             : "Start VORNEK EQ again to bring the window back. ") +
      "To quit, choose File > Quit (Ctrl+Q) in the window's menu. To make closing the window "
      "quit, switch off \"Keep running when the window is closed\" on the Equaliser tab.";
  notice.buttons = {"OK"};
  shell.presentAlert(notice, nullptr);
}

void VornekAppDelegate::showWindowAction() { shell.setMainWindowVisible(true); }

}  // namespace vornek
