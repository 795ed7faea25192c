/*
 * Checks dnsSdInstanceName() against a table of hosts, comparing the exact name and its byte
 * length.
 */
#include <gtest/gtest.h>

#include "net/dns_sd.h"

namespace vornek::net {
namespace {

TEST(DnsSdInstanceName, FitsOneLabelAndCutsOnlyBetweenCharacters) {
  struct Case {
    std::string host;
    std::string expected;
    const char* why;
  };
  const std::string longAscii(70, 'a');
  const std::string prefix = "VORNEK EQ Audio (";
  // The prefix is 17 bytes and the closing parenthesis 1, which leaves 63 - 17 - 1 = 45 bytes for
  // the host. The "b" case has 44 letters plus a 3-byte sequence: dropping just the accent would
  // fit exactly, so it proves that the base letter goes too.
  const size_t room = 63 - prefix.size() - 1;
  const Case cases[] = {
      {"Studio", "VORNEK EQ Audio (Studio)", "short names are kept"},
      {longAscii, prefix + std::string(room, 'a') + ")", "70 characters cut to fit 63 bytes"},
      // "é" as e + combining acute: the cut never separates them.
      {std::string(room - 1, 'b') + "e\xCC\x81", prefix + std::string(room - 1, 'b') + ")",
       "combining sequence dropped whole"},
      {std::string(room - 2, 'c') + "\xF0\x9F\x98\x80", prefix + std::string(room - 2, 'c') + ")",
       "a 4-byte emoji that does not fit is dropped whole"},
      {std::string(room - 1, 'd') + " xyz", prefix + std::string(room - 1, 'd') + ")",
       "no space before the parenthesis"},
      {"bad\xFFname", "VORNEK EQ Audio (bad\xEF\xBF\xBDname)", "invalid UTF-8 repaired"},
  };
  for (const auto& c : cases) {
    std::string n = dnsSdInstanceName(prefix, c.host, ")");
    EXPECT_EQ(n, c.expected) << c.why;
    EXPECT_LE(n.size(), kDnsSdMaxInstanceNameBytes) << c.why;
  }
}

}  // namespace
}  // namespace vornek::net
