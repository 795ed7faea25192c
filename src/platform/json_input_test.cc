/*
 * Checks which problem JsonInput::parse reports for a table of texts, with the nesting limit
 * tested from both sides, and how describeJsonValue shortens values. Small builders make the
 * nested texts, so depths run from two levels to 100,000.
 */
#include "platform/json_input.h"

#include <gtest/gtest.h>

#include <string>

namespace vornek {
namespace {

using Problem = JsonInput::Problem;

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}; the innermost 1 is a scalar and adds no level.
std::string nestedObjects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(depth, '}');
}

TEST(JsonInput, NestingIsBoundedAndOtherFaultsAreNamed) {
  const int max = JsonInput::kMaxDepth;
  struct Case {
    const char* why;
    std::string text;
    Problem problem;
  } cases[] = {
      {"a scalar", "3", Problem::none},
      {"a flat object", R"({"a": 1, "b": [1, 2]})", Problem::none},
      {"arrays at the limit", nestedArrays(max), Problem::none},
      {"objects at the limit", nestedObjects(max), Problem::none},
      {"arrays one past", nestedArrays(max + 1), Problem::tooDeep},
      {"objects one past", nestedObjects(max + 1), Problem::tooDeep},
      {"arrays 100,000 deep", nestedArrays(100000), Problem::tooDeep},
      {"objects 100,000 deep", nestedObjects(100000), Problem::tooDeep},
      {"deep inside a good document", R"({"ok": 1, "bands": )" + nestedArrays(1000) + "}",
       Problem::tooDeep},
      {"deep and unterminated", std::string(100000, '['), Problem::tooDeep},
      {"unterminated", "[1, 2", Problem::malformed},
      {"trailing text", "{} x", Problem::malformed},
      {"empty", "", Problem::malformed},
      {"invalid UTF-8", "\"\xff\"", Problem::malformed},
      {"a number beyond double", "[1e400]", Problem::numberTooLarge},
  };
  // A text both too deep and unterminated counts as tooDeep, because parse() sets that verdict
  // after catching the parser's own error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    JsonInput in = JsonInput::parse(c.text);
    EXPECT_EQ(in.problem, c.problem);
    EXPECT_EQ(in.ok(), !in.value.is_discarded());
  }
  EXPECT_EQ(JsonInput::parse(R"({"a": [1, {"b": null}]})").value,
            nlohmann::json::parse(R"({"a": [1, {"b": null}]})"));
  // The text has five characters, and the error is reported one past them, where the parser met
  // the end.
  EXPECT_EQ(JsonInput::parse("[1, 2").byte, 6u);
  // The third array opens with two containers around it, and 2 is not below the limit of 2. With
  // two arrays the inner one opens at depth 1 and passes.
  EXPECT_EQ(JsonInput::parse(nestedArrays(3), 2).problem, Problem::tooDeep);
  EXPECT_EQ(JsonInput::parse(nestedArrays(2), 2).problem, Problem::none);
}

TEST(JsonInput, DescriptionsNeverPrintStructures) {
  const std::string longText(100, 'x');
  // The default limit of 40 covers the opening quote and 39 letters; the closing quote is cut off
  // and the dots come on top.
  std::string longCut = "\"";  // appended: GCC 12 warns falsely on "\"" + std::string
  longCut.append(39, 'x');
  longCut += "...";
  struct Case {
    nlohmann::json value;
    std::string text;
  } cases[] = {
      {3, "3"},
      {2.5, "2.5"},
      {true, "true"},
      {nullptr, "null"},
      {"6", "\"6\""},
      {longText, longCut},
      {"\xc3\xa9\xc3\xa9", "\"\xc3\xa9\xc3\xa9\""},
      {nlohmann::json::array({1, 2}), "an array"},
      {nlohmann::json::object({{"a", 1}}), "an object"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeJsonValue(c.value), c.text);
  // A cut never splits a character: "é" is two bytes, and the quote takes the first.
  EXPECT_EQ(describeJsonValue("\xc3\xa9\xc3\xa9", 2), "\"...");
  // Byte 3 starts the second character, so the cut stays there and keeps the quote and one whole
  // character. With 2 it falls inside the first character and backs off to 1.
  EXPECT_EQ(describeJsonValue("\xc3\xa9\xc3\xa9", 3), "\"\xc3\xa9...");
}

}  // namespace
}  // namespace vornek
