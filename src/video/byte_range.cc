/*
 * Turns a Range header into the inclusive span of bytes to send, then writes the HTTP head that
 * announces it. Resolution starts from an answer covering the whole file and falls back to it
 * whenever the header can't be used; only a usable range sets `partial`. That flag then selects
 * both the 206 status and the Content-Range line.
 */
#include "video/byte_range.h"

#include <algorithm>
#include <limits>

#include "video/video_text.h"

namespace vornek::video {

namespace {

// A decimal integer with an optional "+"; saturates at the largest value instead of wrapping.
// (A "-" sign cannot reach here: the range was split at "-".)
std::optional<uint64_t> parseCount(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The test runs before multiplying, so nothing wraps: with v at 1844674407370955161, a next
    // digit of 5 gives exactly the maximum, while 6 saturates. Once saturated, v stays there for
    // the remaining digits.
    v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
  }
  return v;
}

}  // namespace

ByteRange resolveByteRange(std::optional<std::string_view> header, uint64_t size) {
  ByteRange whole;
  if (size == 0) return whole;
  // The empty file has already returned, as size - 1 would wrap to the largest value.
  const uint64_t last = size - 1;
  whole.first = 0;
  whole.end = last;
  whole.length = size;
  if (!header) return whole;
  // `h` and the pieces cut from it are views into this string, so it must live until parsing ends.
  std::string lowered = lowerAscii(*header);
  std::string_view h = lowered;
  if (h.substr(0, 6) != "bytes=") return whole;
  h.remove_prefix(6);
  // The first non-empty piece of the list.
  std::string_view piece;
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view p = h.substr(0, comma);
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    if (!p.empty()) {
      piece = p;
      break;
    }
  }
  size_t dash = piece.find('-');
  // Also catches a list with no non-empty piece, since an empty `piece` has no dash.
  if (dash == std::string_view::npos || piece.find('-', dash + 1) != std::string_view::npos) {
    return whole;
  }
  std::string_view startText = trimSpacesAndTabs(piece.substr(0, dash));
  std::string_view endText = trimSpacesAndTabs(piece.substr(dash + 1));
  ByteRange r = whole;
  r.partial = true;
  if (startText.empty()) {
    auto n = parseCount(endText);
    if (!n || *n == 0) return whole;
    // A suffix range counts back from the end: "-100" of 1000 bytes starts at 900, and `end` keeps
    // its value of 999.
    r.first = *n >= size ? 0 : size - *n;
  } else {
    auto start = parseCount(startText);
    if (!start) return whole;
    r.first = std::min(*start, last);
    auto endValue = parseCount(endText);
    // A missing, malformed or too large end all mean the last byte.
    r.end = (endValue && *endValue < last) ? *endValue : last;
    // A reversed range shrinks to one byte: "500-400" becomes 500-500. This keeps first <= end, so
    // the length below can't underflow.
    r.end = std::max(r.end, r.first);
  }
  r.length = r.end - r.first + 1;
  return r;
}

std::string_view contentTypeForExtension(std::string_view extension) {
  std::string e = lowerAscii(extension);
  if (e == "mov") return "video/quicktime";
  if (e == "webm") return "video/webm";
  if (e == "mkv") return "video/x-matroska";
  return "video/mp4";
}

std::string fileResponseHead(const ByteRange& range, uint64_t size, std::string_view contentType) {
  std::string out = range.partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  out += "Content-Type: ";
  out += contentType;
  out += "\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(range.length) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  if (range.partial) {
    out += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.end) +
           "/" + std::to_string(size) + "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace vornek::video
