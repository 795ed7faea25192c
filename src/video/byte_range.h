#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::video {

// The part of a served file one "/file" request gets.
struct ByteRange {
  uint64_t first = 0;
  uint64_t end = 0;      // last byte sent, inclusive
  uint64_t length = 0;   // bytes in the body
  bool partial = false;  // a 206 answer with Content-Range
};

// Resolves a "Range" header value against a file of `size` bytes. Only the first range of a
// list is served; anything malformed or not in bytes serves the whole file (never 416). A start
// beyond the end is limited to the last byte. Numbers too large for 64 bits count as beyond any
// file rather than wrapping. An empty file is always served whole: 200 with no body.
ByteRange resolveByteRange(std::optional<std::string_view> header, uint64_t size);

// "video/mp4" and friends by file extension (any letter case); "video/mp4" for the rest.
std::string_view contentTypeForExtension(std::string_view extension);

// The response head for a resolved range of a file of `size` bytes.
std::string fileResponseHead(const ByteRange& range, uint64_t size, std::string_view contentType);

}  // namespace vornek::video
