// Page messages into the application delegate. Each line of the input is the text of one
// message the page posts to "vornekNative", parsed as the web host parses it; the lines run in
// order, so sequences (bands, then a sync; a device change, then a status request) are explored
// too.
//
// One delegate serves every input: building one builds the engine's rings and the processor,
// which costs a hundred times more than the messages. Before each input it is brought back to
// the launch state through the page's own messages (default bands, tilt, filters, volume,
// stereo, system input, no second output) and the shell's records are cleared, so an input
// sees the same delegate whatever ran before it.
//
// Checked after every message: the engine and main loop settle, and the pushes that carry the
// delegate's state to the page still serialise; the mirror and the processor stay in range.

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/eq/eq_limits.h"
#include "app/page_pushes.h"
#include "app/vornek_app_delegate.h"
#include "fuzz_check.h"
#include "testing/app_harness.h"
#include "testing/temp_folder.h"

namespace {

using nlohmann::json;
using vornek::EQDspProcessor;

constexpr size_t kMaxMessages = 64;

bool serialises(const json& value) {
  try {
    (void)value.dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

void checkProcessor(const EQDspProcessor::Parameters& p) {
  for (const auto& band : p.bands) {
    FUZZ_CHECK(vornek::eq::kLimits.frequency.contains(band.frequency));
    FUZZ_CHECK(band.gain >= -12 && band.gain <= 12);
    FUZZ_CHECK(band.q >= 0.1 && band.q <= 18);
  }
  FUZZ_CHECK(p.tiltDb >= -6 && p.tiltDb <= 6);
  FUZZ_CHECK(p.targetVolume >= 0 && p.targetVolume <= 1);
  FUZZ_CHECK(std::isfinite(p.masterFilters.hpfFreq) && std::isfinite(p.masterFilters.lpfFreq));
  for (const auto& section : p.coeffs) {
    FUZZ_CHECK(std::isfinite(section.b0) && std::isfinite(section.b1) &&
               std::isfinite(section.b2) && std::isfinite(section.a1) && std::isfinite(section.a2));
  }
}

struct Session : vornek::testkit::AppHarness {
  // Presets, the kept EQ and the autostart entry go to a private folder, emptied per input.
  vornek::testkit::TempFolder folder{"fuzz-page-message"};
  std::vector<json> launchState;

  Session() {
    vornek::VornekAppDelegate::Options options = baseOptions();
    options.downloadHost = "dl.example.org";
    options.eqSettingsPath = folder.path / "config/eq-settings.json";
    options.presetFolder = folder.path / "data/presets";
    options.autostartPath = folder.path / "config/autostart/vornek-eq.desktop";
    options.executablePath = "/usr/bin/vornek-eq";
    // Nothing listens on port 1: a fuzzed AutoEQ search never leaves this machine.
    defaults.setString(vornek::AutoEqClient::kBaseKey, "http://127.0.0.1:1/results");
    makeDelegate(std::move(options));
    delegate->applicationDidFinishLaunching();
    settle();
    delegate->handleScriptMessage({{"type", "pageReady"}});

    json bands = json::array();
    for (const auto& band : EQDspProcessor::defaultBands()) bands.push_back(vornek::bandJson(band));
    launchState = {
        {{"type", "updateBands"}, {"bands", bands}},
        {{"type", "setTilt"}, {"tiltDb", delegate->eqModel.tiltDb}},
        {{"type", "updateMasterFilters"}, {"filters", json::object()}},
        {{"type", "setBypassed"}, {"bypassed", false}},
        {{"type", "setOutputMode"}, {"mode", "stereo"}},
        {{"type", "setVolume"}, {"volume", delegate->eqModel.volume}},
        {{"type", "selectInputSource"}, {"source", "system"}},
        {{"type", "setDualOutput"}, {"enabled", false}},
    };
  }
  ~Session() {
    delegate->applicationWillTerminate();
    settle();
    delegate.reset();  // before its folder goes
  }

  void backToLaunchState() {
    for (const json& message : launchState) delegate->handleScriptMessage(message);
    settle();
    if (shell.fullscreen) delegate->handleScriptMessage({{"type", "toggleFullscreen"}});
    std::error_code ec;
    std::filesystem::remove_all(folder.path / "data", ec);
    std::filesystem::remove_all(folder.path / "config", ec);
    for (const char* key : {"vornek.eq.devicePresets", "vornek.app.keepRunningInBackground",
                            "vornek.app.backgroundNoticeShown"}) {
      defaults.removeValue(key);
    }
    delegate->applyEqEdit(vornek::eq::SetPresetId{std::nullopt});
    shell.scripts.clear();
    shell.openedUrls.clear();
    shell.alerts.clear();
    shell.pendingAlerts.clear();
  }
};

void runMessages(std::string_view text) {
  static Session session;
  session.backToLaunchState();
  auto& delegate = session.delegate;
  auto& shell = session.shell;

  size_t messages = 0;
  while (!text.empty() && messages < kMaxMessages) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++messages;

    const json body = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) continue;
    // The update check goes to the network from a worker; its answer is fuzzed on its own
    // (update_document_fuzzer) and its handler is one call.
    if (body.is_object()) {
      auto type = body.find("type");
      if (type != body.end() && type->is_string() && *type == "checkForUpdates") continue;
    }
    delegate->handleScriptMessage(body);
    session.settle();

    // What the page and the diagnostics line are sent must still be sendable. The state always
    // goes out; telemetry only while the page can show a change (not once the meters rest).
    const size_t scriptsBefore = shell.scripts.size();
    delegate->sendRemoteEqSync();
    delegate->telemetryTick();
    FUZZ_CHECK(shell.scripts.size() >= scriptsBefore + 1 &&
               shell.scripts.size() <= scriptsBefore + 2);
    for (size_t i = scriptsBefore; i < shell.scripts.size(); ++i) {
      FUZZ_CHECK(shell.scripts[i].starts_with("window.__vornekNative"));
    }
    FUZZ_CHECK(serialises(json(delegate->lastMsgSummary)));
    FUZZ_CHECK(!delegate->eqModel.bands.empty());
    // Whatever the page sends, what is stored (and saved) lies within the EQ's limits.
    const vornek::EqSettings& model = delegate->eqModel;
    const vornek::eq::Limits& limits = vornek::eq::kLimits;
    FUZZ_CHECK(limits.tilt.contains(model.tiltDb) && limits.volume.contains(model.volume));
    FUZZ_CHECK(limits.highPass.contains(model.masterFilters.hpfFreq) &&
               limits.lowPass.contains(model.masterFilters.lpfFreq));
    for (const auto& band : model.bands) {
      FUZZ_CHECK(limits.frequency.contains(band.frequency) && limits.gain.contains(band.gain) &&
                 limits.q.contains(band.q));
    }
    // Whatever the page names, files appear only where the program keeps them.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(session.folder.path)) {
      const auto rel = entry.path().lexically_relative(session.folder.path).string();
      FUZZ_CHECK(rel.starts_with("data") || rel.starts_with("config"));
      if (entry.is_regular_file() && rel.starts_with("data/presets/")) {
        FUZZ_CHECK(entry.path().parent_path() == session.folder.path / "data/presets");
        FUZZ_CHECK(entry.path().extension() == ".json");
      }
    }
    checkProcessor(delegate->dsp->parameters());
    FUZZ_CHECK(
        serialises(vornek::VornekAppDelegate::tapStatusJson(delegate->tapEngine()->status())));
    for (const auto& url : shell.openedUrls) {
      FUZZ_CHECK(url.starts_with("sound-settings:") || url.starts_with("http://") ||
                 url.starts_with("https://") || url.starts_with("mailto:"));
    }
    shell.scripts.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runMessages(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
