#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornek::tv {

// One advertised service, resolved.
struct FoundService {
  std::string name;     // "VORNEK EQ (Living Room PC)"
  std::string type;     // "_vornek-eq._tcp"
  std::string host;     // the target's host name ("pc.local")
  std::string address;  // numeric, IPv4 preferred
  uint16_t port = 0;
};

struct BrowseResult {
  std::vector<FoundService> services;  // one entry per type and name
  std::string error;                   // the daemon could not be reached
};

// Browses and resolves the given DNS-SD types through the Avahi daemon. Returns when every
// browser has reported its cache and every resolver has answered and at least one service of
// the first type is known, or when `timeoutSeconds` have passed.
BrowseResult browseServices(const std::vector<std::string>& types, double timeoutSeconds);

// The computer part of an advertised name: "VORNEK EQ Audio (Den) #2" gives "Den". Pairs the
// control and audio services of one computer.
std::string advertisedHost(const std::string& serviceName);

}  // namespace vornek::tv

namespace vornek::tv {

inline constexpr const char* kControlServiceType = "_vornek-eq._tcp";
inline constexpr const char* kPcmServiceType = "_vornek-eq-pcm._tcp";

struct Target {
  std::string name;  // the control service's advertised name
  std::string address;
  uint16_t port = 0;
  uint16_t pcmPort = 0;  // 0: no audio service of that computer was found
};

struct TargetChoice {
  std::optional<Target> target;
  std::string error;  // no computer, or none matching, or several without --server
};

// The computer to use among browsed services: the one control service whose name contains
// `filter` (case-insensitive; any when empty, but then it must be the only one), with the audio
// service of the same computer (same host part of the name, same address).
TargetChoice chooseTarget(const std::vector<FoundService>& found, const std::string& filter);

}  // namespace vornek::tv
