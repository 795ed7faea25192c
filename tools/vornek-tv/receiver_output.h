#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "receiver_protocol.h"

namespace vornek::tv {

// What vornek-tv prints: short human lines, or with --json one compact object per line.

// "volume 0.72 · EQ on · stereo · tilt -0.5 dB · bands +0.0 +2.5 … · System Audio → Speakers
// · playing: Artist – Title". Members that are absent or of the wrong type are left out.
std::string describeState(const nlohmann::json& state);
// "L 0.512 R 0.498 · peak -3.2 dB · correlation 0.98".
std::string describeTelemetry(const Telemetry& t);
// The state document as a --json line: the computer's document as it came ("type": "state").
std::string jsonLine(const nlohmann::json& object);

}  // namespace vornek::tv
