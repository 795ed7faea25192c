#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornek::video {

// Texts from outside (window titles from X properties, file names from the file system) go into
// JSON statuses, whose encoder refuses invalid UTF-8.

bool isValidUtf8(std::string_view text);
// Valid UTF-8 as it is; each ill-formed sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view text);
// White space and line breaks (ASCII and U+00A0, U+2028, U+2029) trimmed from both ends.
std::string trimWhitespace(std::string_view text);
// The first `count` code points of valid UTF-8 text.
std::string firstCharacters(std::string_view text, size_t count);
// ASCII lower case; other bytes unchanged.
std::string lowerAscii(std::string_view text);
// Spaces and tabs trimmed from both ends: HTTP's optional white space in header fields.
std::string_view trimSpacesAndTabs(std::string_view text);

}  // namespace vornek::video
