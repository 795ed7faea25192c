/*
 * Turns the raw text of an HTTP request into its parts and builds the text around JPEG answers. As
 * bytes arrive, scanRequestHead looks for the blank line that ends the head; parseRequestHead then
 * splits such a head into method, target, path and headers. queryValue reads a parameter from a
 * target, and its optional result has the form tokenMatches takes.
 */
#include "video/http_request.h"

#include <algorithm>
#include <cstdint>

#include "platform/secure_random.h"
#include "video/video_text.h"

namespace vornek::video {

namespace {

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

HeadScan scanRequestHead(std::string_view buffer, size_t searchedUpTo) {
  // The four-byte terminator may be split between two reads, so the search steps back three bytes:
  // after 100 bytes it resumes at 97.
  size_t from = searchedUpTo > 3 ? searchedUpTo - 3 : 0;
  size_t at = buffer.find("\r\n\r\n", std::min(from, buffer.size()));
  if (at != std::string_view::npos) return {HeadScan::Status::complete, at};
  if (buffer.size() > kMaxRequestHeadBytes) return {HeadScan::Status::tooLarge, 0};
  return {HeadScan::Status::needMore, 0};
}

std::optional<RequestHead> parseRequestHead(std::string_view head) {
  if (!isValidUtf8(head)) return std::nullopt;
  RequestHead out;
  bool first = true;
  size_t pos = 0;
  // With <= an empty head still gets one pass and is refused for its missing request line.
  while (pos <= head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (first) {
      first = false;
      std::string_view pieces[2];
      size_t count = 0;
      size_t i = 0;
      while (i < line.size() && count < 2) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) pieces[count++] = line.substr(start, i - start);
      }
      if (count < 2) return std::nullopt;
      out.method = asciiUpper(pieces[0]);
      out.target = std::string(pieces[1]);
      // The first non-empty piece of the target split at "?".
      std::string_view t = pieces[1];
      // "/a?x=1" gives "/a" and "?/a?b" gives "/a" as well; a target of nothing but "?" is kept
      // whole as the path.
      size_t s = 0;
      while (s < t.size() && t[s] == '?') ++s;
      size_t q = t.find('?', s);
      std::string_view path = t.substr(s, q == std::string_view::npos ? t.npos : q - s);
      out.path = std::string(path.empty() ? t : path);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, so lookups must use lower case; a repeated header keeps its
    // last value.
    out.headers[asciiLower(trimSpacesAndTabs(line.substr(0, colon)))] =
        std::string(trimSpacesAndTabs(line.substr(colon + 1)));
  }
  return out;
}

// The first match wins, pieces without "=" are skipped and nothing is percent-decoded. The result
// is a view into `target`, which must outlive it.
std::optional<std::string_view> queryValue(std::string_view name, std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    if (piece.substr(0, eq) == name) return piece.substr(eq + 1);
  }
  return std::nullopt;
}

bool tokenMatches(std::optional<std::string_view> candidate, std::string_view token) {
  if (!candidate || candidate->size() != token.size()) return false;
  // Differences are collected over the full length, so the loop does not stop at the first wrong
  // byte.
  uint8_t acc = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    acc |= static_cast<uint8_t>((*candidate)[i]) ^ static_cast<uint8_t>(token[i]);
  }
  return acc == 0;
}

std::optional<std::string> makeAccessToken() {
  auto bytes = randomBytes(16);
  if (!bytes) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // High four bits first: 0xA7 becomes "a7", and 16 bytes give 32 digits.
  for (uint8_t b : *bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string frameResponseHead(size_t bytes) {
  return "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(bytes) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// Content-Length counts the JPEG alone; the closing line break belongs to the boundary line of the
// next part.
std::string streamPart(std::string_view jpeg) {
  std::string head = "--vornekframe\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                     std::to_string(jpeg.size()) + "\r\n\r\n";
  std::string out;
  out.reserve(head.size() + jpeg.size() + 2);
  out += head;
  out += jpeg;
  out += "\r\n";
  return out;
}

}  // namespace vornek::video
