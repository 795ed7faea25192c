/*
 * Checks, repairs, trims, cuts and lower-cases text byte by byte, with no locale and no state kept
 * between calls. Validation and repair both walk the text through sequenceLength, so whatever
 * repair returns also passes validation. Trimming and cutting don't validate: they find code point
 * borders by skipping continuation bytes (10xxxxxx), so text from outside should be repaired
 * first.
 */
#include "video/video_text.h"

#include <cstdint>

namespace vornek::video {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed (Unicode table
// 3-7: no overlongs, no surrogates, nothing above U+10FFFF).
size_t sequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t n;
  // The range of the second byte. Narrowing it for four lead bytes rejects what the lead byte
  // alone can't: E0 80 80 is overlong and fails against lo = 0xA0, while ED A0 80 is a surrogate
  // and fails against hi = 0x9F.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is ill-formed; this test must precede the reads
  // below, which would run past the view.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// Sets len, the byte length of the space, only when it returns true. Near the end substr gives a
// shorter view, which simply compares unequal.
bool isSpaceAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    len = 1;
    return true;
  }
  if (s.substr(i, 2) == "\xC2\xA0" || s.substr(i, 2) == "\xC2\x85") {
    len = 2;
    return true;
  }
  if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
    len = 3;
    return true;
  }
  return false;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = sequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = sequenceLength(text, i);
    // "\xE2\x82" followed by "A" becomes one U+FFFD and then "A": the lead byte is dropped here,
    // its continuation byte by the loop below.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      // Skip the continuation bytes of the broken sequence so one fault gives one mark.
      while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string trimWhitespace(std::string_view text) {
  size_t start = 0, len = 0;
  while (start < text.size() && isSpaceAt(text, start, len)) start += len;
  size_t end = text.size();
  while (end > start) {
    // Step back over one code point and test it.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(text[k]) & 0xC0) == 0x80) --k;
    // The space must reach exactly to end. With a stray continuation byte after a space, k lands
    // on the space but k + 1 is not end, so trimming stops and keeps both.
    if (!isSpaceAt(text, k, len) || k + len != end) break;
    end = k;
  }
  return std::string(text.substr(start, end - start));
}

std::string firstCharacters(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t c = 0; c < count && i < text.size(); ++c) {
    ++i;
    while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace vornek::video
