/*
 * Tests the address choice on made-up interface lists and the route lookup on a temporary file in
 * the format of the kernel's table, so the results do not depend on the machine's own network.
 */
#include "video/local_address.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vornek::video {
namespace {

// List order matters in these rows: the VPN comes before the wireless address, so it wins only
// when no default route is named. With the down "eth1" as default route, the choice falls back to
// the next usable address.
TEST(LocalAddress, Choice) {
  InterfaceAddress lo{"lo", "127.0.0.1", true, true};
  InterfaceAddress vpn{"tun0", "10.8.0.2", true, false};
  InterfaceAddress wifi{"wlp2s0", "192.168.1.20", true, false};
  InterfaceAddress linkLocal{"eth0", "169.254.3.4", true, false};
  InterfaceAddress down{"eth1", "192.168.9.9", false, false};
  struct Case {
    std::vector<InterfaceAddress> list;
    std::optional<std::string> defaultRoute;
    std::optional<std::string> expected;
    const char* why;
  } cases[] = {
      {{lo, vpn, wifi}, "wlp2s0", "192.168.1.20", "default route wins over an earlier VPN"},
      {{lo, vpn, wifi}, std::nullopt, "10.8.0.2", "no default route: first usable"},
      {{linkLocal, wifi}, std::nullopt, "192.168.1.20", "link-local skipped"},
      {{linkLocal, lo}, std::nullopt, std::nullopt, "only link-local"},
      {{}, std::nullopt, std::nullopt, "no interfaces"},
      {{down, wifi}, "eth1", "192.168.1.20", "a down interface never counts"},
      {{linkLocal}, "eth0", "169.254.3.4", "the default route's own address even link-local"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chooseLocalAddress(c.list, c.defaultRoute), c.expected) << c.why;
}

TEST(LocalAddress, DefaultRouteFromTheRouteTable) {
  auto path = std::filesystem::temp_directory_path() / "vornek-route-test";
  // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
  // file before it is read. The "tun0" row comes first to show that a route to a specific network
  // is passed over.
  std::ofstream(path) << "Iface\tDestination\tGateway \tFlags\n"
                         "tun0\t0000080A\t00000000\t0001\n"
                         "wlp2s0\t00000000\t0101A8C0\t0003\n";
  EXPECT_EQ(defaultRouteInterface(path.string()), "wlp2s0");
  std::ofstream(path) << "Iface\tDestination\tGateway \tFlags\n";
  EXPECT_EQ(defaultRouteInterface(path.string()), std::nullopt);
  std::filesystem::remove(path);
  // With the file removed, the lookup must give nothing rather than fail.
  EXPECT_EQ(defaultRouteInterface(path.string()), std::nullopt);
}

}  // namespace
}  // namespace vornek::video
