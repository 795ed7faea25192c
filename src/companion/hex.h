#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek {

// Two lower-case hexadecimal digits per byte, no separators.
std::string hexEncode(const uint8_t* data, size_t size);
inline std::string hexEncode(const std::vector<uint8_t>& bytes) {
  return hexEncode(bytes.data(), bytes.size());
}

// The bytes of a hexadecimal text, or nothing when its length is odd or any character is not a
// digit 0-9, a-f or A-F. Strict on purpose: no signs, prefixes or white space, which a lenient
// number parser would let through.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

}  // namespace vornek
