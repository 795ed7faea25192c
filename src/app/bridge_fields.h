#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vornek {

// Typed reads of message members, shared by page messages and TV command payloads. A member of
// the wrong kind reads as absent, never as an error, so a sloppy or hostile sender can only make
// a message do nothing.
namespace fields {

using Json = nlohmann::json;

// Any JSON number; a boolean reads as 1 or 0.
std::optional<double> number(const Json& message, std::string_view key);
// Any boolean or number; a number is true when non-zero.
std::optional<bool> boolean(const Json& message, std::string_view key);
std::optional<std::string> string(const Json& message, std::string_view key);
// A JSON number whose value is exactly an integer that fits in 64 bits.
std::optional<int64_t> integer(const Json& message, std::string_view key);
// The member when it is an object, else nothing.
const Json* object(const Json& message, std::string_view key);

}  // namespace fields

// Numbers in lastMsgSummary texts: the shortest decimal that reads back to the same double, with
// integral values keeping one decimal place (3 -> "3.0", 2.5 -> "2.5", 1e+16 stays as it is).
std::string summaryNumber(double value);

// The first maxChars user-perceived characters of text. Without a full grapheme segmenter we
// keep combining marks, variation selectors and zero-width joiner sequences with their base
// character, which covers accents, emoji modifiers and flags; invalid UTF-8 is cut by bytes.
std::string truncateCharacters(std::string_view text, size_t maxChars);

}  // namespace vornek
