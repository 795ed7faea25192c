#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornek::music_text {

// White space and line breaks removed at both ends.
std::string trim(std::string_view text);
// Valid UTF-8: every malformed sequence becomes U+FFFD. Player texts go into JSON, whose
// encoder refuses invalid UTF-8.
std::string validUtf8(std::string_view text);
// The first `count` code points of valid UTF-8 text; never cuts a character in two.
std::string cutToCharacters(std::string_view text, size_t count);
std::string lower(std::string_view text);  // ASCII only, as the comparisons need
// A whole text that is a finite decimal number in the C locale, or nothing.
std::optional<double> parseDecimal(std::string_view text);
std::string base64(std::string_view bytes);

}  // namespace vornek::music_text
