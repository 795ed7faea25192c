#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vornek {

// JSON that comes from outside the program (files on disk, page messages, server answers) is
// parsed here, with its nesting bounded. nlohmann's parser itself is iterative, but dump(),
// comparisons and copies recurse once per level: a document nested 100,000 deep overflows the
// stack the first time anyone prints it, and tens of thousands of levels make an indented dump
// quadratic. Nothing the program reads needs more than a handful of levels.
struct JsonInput {
  enum class Problem { none, malformed, tooDeep, numberTooLarge };

  static constexpr int kMaxDepth = 64;

  // A parsed document, or nothing when `problem` says why not. `byte` is where a malformed
  // text went wrong (1-based, as nlohmann counts).
  static JsonInput parse(std::string_view text, int maxDepth = kMaxDepth);

  bool ok() const { return problem == Problem::none; }

  nlohmann::json value;  // discarded unless ok()
  Problem problem = Problem::none;
  size_t byte = 0;
};

// A short text naming a value for an error message: scalars as JSON, cut to `maxChars`
// characters; arrays and objects by kind only, so a message never prints (or recurses into) a
// structure someone else wrote.
std::string describeJsonValue(const nlohmann::json& value, size_t maxChars = 40);

}  // namespace vornek
