/*
 * Fixes the rules for reading message members, printing summary numbers and shortening text, using
 * tables of inputs and expected results. The typing table puts one parsed message through four
 * readers per key, so a row shows how a single JSON value looks to each of them.
 */
#include "app/bridge_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornek {
namespace {

using nlohmann::json;

TEST(BridgeFields, TypingRulesTable) {
  // The last two values take different paths through integer(): "huge" is 2^64 - 1 and is stored
  // unsigned, while "twoTo63" has a decimal point and is stored as a double. Both must be refused.
  const json msg = json::parse(R"({
    "num": 2.5, "int": 3, "neg": -4, "t": true, "f": false, "str": "x", "nul": null,
    "arr": [1], "obj": {"a": 1}, "zero": 0, "frac": 0.25, "big": 1e300,
    "huge": 18446744073709551615, "twoTo63": 9223372036854775808.0
  })");
  // An empty optional means the reader must report the member as absent.
  struct Row {
    const char* key;
    std::optional<double> number;
    std::optional<bool> boolean;
    std::optional<std::string> string;
    std::optional<int64_t> integer;
  };
  const Row rows[] = {
      {"num", 2.5, true, std::nullopt, std::nullopt},
      {"int", 3.0, true, std::nullopt, 3},
      {"neg", -4.0, true, std::nullopt, -4},
      {"t", 1.0, true, std::nullopt, std::nullopt},  // a boolean is a number, never an integer
      {"f", 0.0, false, std::nullopt, std::nullopt},
      {"zero", 0.0, false, std::nullopt, 0},
      {"frac", 0.25, true, std::nullopt, std::nullopt},  // non-zero fraction is true
      {"str", std::nullopt, std::nullopt, "x", std::nullopt},
      {"nul", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"arr", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"obj", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"big", 1e300, true, std::nullopt, std::nullopt},  // integral but beyond 64 bits
      {"huge", 18446744073709551615.0, true, std::nullopt, std::nullopt},
      {"twoTo63", 9223372036854775808.0, true, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    // For "huge" both sides round to 2^64, since a double cannot hold 2^64 - 1.
    EXPECT_EQ(fields::number(msg, r.key), r.number);
    EXPECT_EQ(fields::boolean(msg, r.key), r.boolean);
    EXPECT_EQ(fields::string(msg, r.key), r.string);
    EXPECT_EQ(fields::integer(msg, r.key), r.integer);
  }
  EXPECT_NE(fields::object(msg, "obj"), nullptr);
  // A member of the wrong kind must look the same as a missing one.
  EXPECT_EQ(fields::object(msg, "arr"), nullptr);
  EXPECT_EQ(fields::object(msg, "missing"), nullptr);
}

TEST(BridgeFields, NonObjectMessagesHaveNoMembers) {
  // The second text is a string equal to the key looked up; it still has no member of that name.
  for (const char* text : {"[1,2]", "\"type\"", "3", "null"}) {
    json msg = json::parse(text);
    EXPECT_EQ(fields::string(msg, "type"), std::nullopt) << text;
    EXPECT_EQ(fields::object(msg, "type"), nullptr) << text;
  }
}

TEST(BridgeFields, SummaryNumbers) {
  // Rows sit on both sides of each switch in notation: 1e15 is below 2^53 (about 9.007e15) and
  // stays positional, 1e16 does not; 0.0001 is positional, 0.00001 is not. Negative zero keeps its
  // sign.
  const std::pair<double, const char*> rows[] = {
      {3, "3.0"},
      {-6, "-6.0"},
      {0, "0.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {85.7, "85.7"},
      {1e16, "1e+16"},
      {-0.0, "-0.0"},
      {123456.0, "123456.0"},
      {100000.0, "100000.0"},
      {2e6, "2000000.0"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : rows) EXPECT_EQ(summaryNumber(value), text) << value;
  EXPECT_EQ(summaryNumber(std::nan("")), "nan");
}

TEST(BridgeFields, TruncatesByCharactersNotBytes) {
  struct Row {
    std::string text;
    // Counts characters, not bytes: the combining accent row allows 1 and gets 3 bytes back.
    size_t max;
    std::string expected;
    const char* why;
  };
  // The invalid byte row splits its literals after \xFE because a, b and c are hex digits and
  // would be read as part of the escape. In the flag row, a limit of 1 keeps two of the four
  // indicators, 8 bytes of 16.
  const Row rows[] = {
      {"abcdef", 3, "abc", "ASCII"},
      {"ab", 5, "ab", "shorter than the limit"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9", "two-byte letters stay whole"},
      {"e\xCC\x81x", 1, "e\xCC\x81", "combining accent stays with its base"},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBDz", 1, "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
       "skin-tone modifier stays with its emoji"},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1,
       "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "a flag is two regional indicators"},
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBBx", 1,
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", "zero-width joiner sequence"},
      {"a\r\nb", 2, "a\r\n", "CR LF is one character"},
      {"\xFF\xFE"
       "abc",
       3,
       "\xFF\xFE"
       "a",
       "invalid bytes count one each"},
  };
  // The reason is printed on failure, since the escaped bytes alone hardly tell which rule broke.
  for (const auto& r : rows) EXPECT_EQ(truncateCharacters(r.text, r.max), r.expected) << r.why;
}

}  // namespace
}  // namespace vornek
