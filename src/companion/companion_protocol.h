#pragma once

// What the program and the TV share on the wire: role labels, proofs, line framing and the
// normalisation of texts a TV sends. The reference TV client includes this header too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::companion {

// Role labels bind a proof to the channel it was made for, so a proof seen on one channel
// cannot be replayed on another.
inline constexpr std::string_view kControlRoleLabel = "vornek.control";
inline constexpr std::string_view kPcmRoleLabel = "vornek.pcm";
inline constexpr std::string_view kServerRoleLabel = "server";
inline constexpr std::string_view kProofSeparator = ":";

// hexEncode(HMAC-SHA256(key = token, text + separator + label)): 64 lower-case hex digits.
std::string computeProof(const std::vector<uint8_t>& token, std::string_view text,
                         std::string_view label);

// Byte comparison whose time depends only on the lengths, not on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Valid UTF-8 as it is; each ill-formed sequence replaced by U+FFFD (maximal subparts, as the
// Unicode standard recommends). Applied to everything read from the network, so that a text a
// TV sent can never make a later JSON serialisation fail.
std::string repairUtf8(std::string_view bytes);

// Texts from a TV: repair invalid UTF-8, remove every control and format character (general
// categories Cc and Cf) anywhere, trim white space and line breaks at both ends, keep at most
// the first maxCharacters grapheme clusters (and trim the end again, should the cut fall after
// a space). Nothing when the result is empty.
std::optional<std::string> normalizeText(std::string_view text, size_t maxCharacters);

inline constexpr size_t kClientIdCharacters = 64;
inline constexpr size_t kClientNonceCharacters = 128;
inline constexpr size_t kNameCharacters = 40;

// Splits a byte stream into lines ending in a line feed (the line feed removed, a carriage
// return before it kept). A line longer than maxLineBytes is dropped whole: once the limit is
// passed, everything up to the next line feed is discarded, so the tail of an oversized line
// is never taken for a message. Lines come out repaired to valid UTF-8.
//
// Memory stays below maxLineBytes plus one read. Not thread-safe; one per connection.
class LineFramer {
 public:
  static constexpr size_t kReadBytes = 16384;
  static constexpr size_t kMaxLineBytes = 65536;

  explicit LineFramer(size_t maxLineBytes = kMaxLineBytes) : maxLine(maxLineBytes) {}

  void append(const uint8_t* data, size_t size);
  void append(std::string_view data) {
    append(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  // The next complete line, in arrival order; nothing until a line feed has arrived.
  std::optional<std::string> nextLine();

  // Bytes held for lines not yet handed out, the unended one included.
  size_t pendingBytes() const { return buffer.size() - consumed; }
  // Whether an oversized line is being discarded up to its line feed.
  bool discarding() const { return dropping; }

 private:
  const size_t maxLine;
  std::string buffer;
  size_t consumed = 0;   // bytes at the front of buffer already handed out
  size_t tailStart = 0;  // index after the last line feed in buffer
  bool dropping = false;
};

}  // namespace vornek::companion
