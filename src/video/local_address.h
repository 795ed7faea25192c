#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vornek::video {

// One IPv4 address of a network interface, in the system's order.
struct InterfaceAddress {
  std::string interfaceName;
  std::string address;  // dotted quad
  bool up = true;
  bool loopback = false;
};

// The address to show to TVs: an address of the interface that carries the default route
// (on Linux the natural counterpart of a Mac's "en0"/"en1"), else the first address that is not
// link-local (169.254.x.x), of an interface that is up and not loopback; nothing otherwise.
std::optional<std::string> chooseLocalAddress(const std::vector<InterfaceAddress>& addresses,
                                              const std::optional<std::string>& defaultRouteIface);

// The system's IPv4 interface addresses (getifaddrs) and the default route's interface
// (/proc/net/route).
std::vector<InterfaceAddress> systemInterfaceAddresses();
std::optional<std::string> defaultRouteInterface(
    const std::string& routeTablePath = "/proc/net/route");

// chooseLocalAddress over the system's lists.
std::optional<std::string> localIPv4Address();

}  // namespace vornek::video
