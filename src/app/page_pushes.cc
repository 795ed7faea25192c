#include "app/page_pushes.h"

#include <charconv>
#include <cmath>

namespace vornek {

namespace {
// nlohmann writes NaN and infinities as null; the page must never see a silently changed
// value, so such payloads are not sent at all.
bool allFinite(const nlohmann::json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (!allFinite(v)) return false;
    }
  }
  return true;
}

// The meters are 32-bit floats; widening 0.1f gives 0.10000000149011612, three times the text
// for no information. Going through the float's shortest decimal keeps the JSON short.
double shortFloat(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}
}  // namespace

std::optional<std::string> pageFunctionScript(std::string_view name,
                                              const nlohmann::json& payload) {
  if (!allFinite(payload)) return std::nullopt;
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // invalid UTF-8 in a string
  }
  std::string n(name);
  return "window." + n + "&&window." + n + "(" + text + ");";
}

std::string lostPushReporterScript() {
  std::string names;
  for (std::string_view name : kPageFunctions) {
    // Appended piece by piece: GCC 12 at -O3 sees "literal" + std::string&& overlap itself
    // (-Wrestrict, a false positive) and fails the optimised build.
    if (!names.empty()) names += ',';
    names += '"';
    names += name;
    names += '"';
  }
  return "  [" + names +
         "].forEach(function(n){ Object.defineProperty(window, n, {configurable: true, writable: "
         "true, value: function(){ try { post({type: 'pushLost', name: n}); } catch (_) {} }}); "
         "});\n";
}

std::string fullscreenScript(bool isFullscreen) {
  return std::string("window.__vornekNativeFullscreen&&window.__vornekNativeFullscreen(") +
         (isFullscreen ? "true" : "false") + ");";
}

nlohmann::json telemetryJson(const EQDspProcessor::TelemetrySnapshot& s) {
  auto num = shortFloat;
  nlohmann::json h = nlohmann::json::array(
      {num(s.vuLeft), num(s.vuRight), num(s.vuLeftSmooth), num(s.vuRightSmooth), num(s.vuLeftPeak),
       num(s.vuRightPeak), num(s.peakDb), num(s.correlation), num(s.phaseSignal)});
  nlohmann::json spectrum = nlohmann::json::array();
  for (float v : s.spectrum) spectrum.push_back(num(v));
  nlohmann::json phase = nlohmann::json::array();
  for (float v : s.phasePoints) phase.push_back(num(v));
  return {{"h", std::move(h)}, {"s", std::move(spectrum)}, {"p", std::move(phase)}};
}

nlohmann::json companionJson(int64_t count) { return {{"connected", count > 0}, {"count", count}}; }

}  // namespace vornek
