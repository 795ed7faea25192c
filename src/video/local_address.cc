/*
 * Picks the IPv4 address to display by joining two system lists: the interface addresses and the
 * routing table. The choice itself is a pure function over those lists, so it can be tested
 * without touching the machine's network.
 */
#include "video/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

namespace vornek::video {

std::optional<std::string> chooseLocalAddress(const std::vector<InterfaceAddress>& addresses,
                                              const std::optional<std::string>& defaultRouteIface) {
  std::optional<std::string> remembered;
  // A match with the default route returns at once, even after another address was remembered and
  // even if it is link-local. The first other usable address is only the fallback.
  for (const auto& a : addresses) {
    if (!a.up || a.loopback || a.address.empty()) continue;
    if (defaultRouteIface && a.interfaceName == *defaultRouteIface) return a.address;
    if (!remembered && a.address.rfind("169.254.", 0) != 0) remembered = a.address;
  }
  return remembered;
}

std::vector<InterfaceAddress> systemInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    out.push_back(
        {i->ifa_name, text, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return out;
}

// The first row with an all-zero destination wins. A file that cannot be opened makes the reads
// fail and ends in no interface, the same as a table without such a row.
std::optional<std::string> defaultRouteInterface(const std::string& routeTablePath) {
  std::ifstream in(routeTablePath);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    if (destination == "00000000") return iface;
  }
  return std::nullopt;
}

std::optional<std::string> localIPv4Address() {
  return chooseLocalAddress(systemInterfaceAddresses(), defaultRouteInterface());
}

}  // namespace vornek::video
