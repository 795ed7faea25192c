#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "dsp/eq_dsp_processor.h"

namespace vornek {

// The scripts and payloads through which the native side calls the page's global
// "__vornekNative…" functions. Pure text building; the delegate decides when to send.

// "window.NAME&&window.NAME(JSON);" with compact UTF-8 JSON, or nothing when the payload cannot
// be serialised (a non-finite number, a string that is not UTF-8).
std::optional<std::string> pageFunctionScript(std::string_view name, const nlohmann::json& payload);

// The full-screen push, whose argument is the bare word true or false.
std::string fullscreenScript(bool isFullscreen);

// {"h": [nine meter values], "s": spectrum, "p": phase points}.
nlohmann::json telemetryJson(const EQDspProcessor::TelemetrySnapshot& snapshot);

// {"connected": count > 0, "count": count}.
nlohmann::json companionJson(int64_t count);

// The JSON forms of the EQ model, shared with the TV state document.
nlohmann::json bandJson(const EQDspProcessor::BandConfig& band);
nlohmann::json masterFiltersJson(const EQDspProcessor::MasterFiltersConfig& filters);

}  // namespace vornek
