/*
 * Reads typed values out of JSON messages and prepares numbers and text for display. The readers
 * share one lookup and test a value's kind before converting it, so a mismatch becomes an absent
 * result. The text half decodes UTF-8 one code point at a time and decides whether each opens a
 * new character or joins the one before.
 */
#include "app/bridge_fields.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vornek {
namespace fields {

namespace {
// The pointer leads into the message itself, so it is valid only while that message lives
// unchanged. object() passes it on to its caller.
const Json* member(const Json& message, std::string_view key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}
}  // namespace

std::optional<double> number(const Json& message, std::string_view key) {
  const Json* v = member(message, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<bool> boolean(const Json& message, std::string_view key) {
  const Json* v = member(message, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  return std::nullopt;
}

std::optional<std::string> string(const Json& message, std::string_view key) {
  const Json* v = member(message, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> integer(const Json& message, std::string_view key) {
  const Json* v = member(message, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    // Parsed non-negative integers are stored unsigned; without this test 18446744073709551615
    // would come out as -1.
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    // 3.0 reads as 3 and 2.5 as absent. The range is tested before the cast, which is undefined
    // for values that do not fit.
    double d = v->get<double>();
    // 2^63 itself is not representable as int64_t; the bound is exclusive.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

const Json* object(const Json& message, std::string_view key) {
  const Json* v = member(message, key);
  return (v && v->is_object()) ? v : nullptr;
}

}  // namespace fields

std::string summaryNumber(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Positional notation from 1e-4 up to 2^53, exponent form outside, as the page's own number
  // printing does; plain to_chars would pick whichever is shorter and print 100000 as "1e+05".
  const double magnitude = std::fabs(value);
  // Zero is excluded because it is below 1e-4 and would otherwise get an exponent.
  const bool exponent = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 9007199254740992.0);
  char buf[400];  // the longest shortest-round-trip fixed form of a double below 2^53 fits
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  // to_chars writes no terminating null, so the end comes from its result.
  std::string text(buf, res.ptr);
  if (!exponent && text.find('.') == std::string::npos) text += ".0";
  return text;
}

namespace {

// Decodes one code point at text[i]; returns its length (1 for an invalid byte, cp = -1).
size_t decodeUtf8(std::string_view text, size_t i, int32_t& cp) {
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length; 0 marks a stray continuation byte or a value that cannot start
  // a sequence.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) {
    cp = -1;
    return 1;
  }
  if (len == 1) {
    cp = b;
    return 1;
  }
  // Keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. C3 A9 gives 3, then 3 *
  // 64 + 0x29 = 0xE9.
  int32_t value = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = -1;
      return 1;
    }
    value = (value << 6) | (c & 0x3F);
  }
  cp = value;
  return len;
}

bool extendsPrevious(int32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         (cp >= 0xE0100 && cp <= 0xE01EF) || (cp >= 0xE0020 && cp <= 0xE007F) ||
         (cp >= 0x1F3FB && cp <= 0x1F3FF) || cp == 0x200D;
}

bool isRegionalIndicator(int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

}  // namespace

std::string truncateCharacters(std::string_view text, size_t maxChars) {
  size_t count = 0;
  size_t i = 0;
  int32_t prev = -1;
  int regionalRun = 0;
  while (i < text.size()) {
    int32_t cp;
    size_t len = decodeUtf8(text, i, cp);
    bool joins = false;
    // An invalid byte has cp -1, so it neither joins nor is joined and counts as one character.
    if (prev >= 0 && cp >= 0) {
      // An odd run means a flag is half complete: of four indicators the second and fourth join,
      // while the third opens a new flag.
      joins = extendsPrevious(cp) || prev == 0x200D || (prev == '\r' && cp == '\n') ||
              (isRegionalIndicator(cp) && regionalRun % 2 == 1);
    }
    if (!joins) {
      // Tested only when a new character opens, so marks that follow the last allowed one are
      // still kept.
      if (count == maxChars) break;
      ++count;
    }
    regionalRun = isRegionalIndicator(cp) ? regionalRun + 1 : 0;
    prev = cp;
    i += len;
  }
  return std::string(text.substr(0, i));
}

}  // namespace vornek
