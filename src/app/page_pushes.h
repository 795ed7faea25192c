#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "dsp/eq_dsp_processor.h"

namespace vornek {

// The scripts and payloads through which the native side calls the page's global
// "__vornekNative…" functions. Pure text building; the delegate decides when to send.

// Every page function the native side calls. Until the page defines one, the start-up script's
// stand-in reports the call back as a "pushLost" message: a push the page cannot take is a fault
// to see, not to drop silently (it once lost the EQ restored at every start).
inline constexpr std::string_view kPageFunctions[] = {
    "__vornekNativeTapStatus",       "__vornekNativeVideoStatus",    "__vornekNativeMusicReply",
    "__vornekNativeCompanionStatus", "__vornekNativeTelemetry",      "__vornekNativeRemoteEqSync",
    "__vornekNativeFullscreen",      "__vornekNativeNotice",         "__vornekNativeEqState",
    "__vornekNativePresets",         "__vornekNativeSettingsResult",
};

// The part of the start-up script that defines those stand-ins (configurable and writable, so
// the page replaces them with its own).
std::string lostPushReporterScript();

// "window.NAME&&window.NAME(JSON);" with compact UTF-8 JSON, or nothing when the payload cannot
// be serialised (a non-finite number, a string that is not UTF-8).
std::optional<std::string> pageFunctionScript(std::string_view name, const nlohmann::json& payload);

// The full-screen push, whose argument is the bare word true or false.
std::string fullscreenScript(bool isFullscreen);

// {"h": [nine meter values], "s": spectrum, "p": phase points}.
nlohmann::json telemetryJson(const EQDspProcessor::TelemetrySnapshot& snapshot);

// {"connected": count > 0, "count": count}.
nlohmann::json companionJson(int64_t count);

}  // namespace vornek
