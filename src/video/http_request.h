#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::video {

// The request side of the video server's small HTTP/1.1 subset: one request head per
// connection, no bodies, no chunked encoding. Pure functions over bytes, so the parser is tested
// and fuzzed without sockets.

// A head of up to this many bytes without its blank line is still awaited; one byte more and
// the connection is dropped.
inline constexpr size_t kMaxRequestHeadBytes = 16384;
// Each receive asks for at most this many bytes.
inline constexpr size_t kRequestReceiveBytes = 8192;

struct RequestHead {
  std::string method;                          // upper-cased
  std::string target;                          // as sent
  std::string path;                            // target before the first "?"
  std::map<std::string, std::string> headers;  // lower-cased names; a later line wins
};

// Where reading a head stands after some bytes arrived.
struct HeadScan {
  enum class Status { needMore, complete, tooLarge };
  Status status = Status::needMore;
  size_t headLength = 0;  // complete: bytes before CR LF CR LF
};

// Looks for the blank line in `buffer`. `searchedUpTo` is how far an earlier call already
// looked (the search restarts three bytes before it), so reading a head byte by byte stays
// linear.
HeadScan scanRequestHead(std::string_view buffer, size_t searchedUpTo = 0);

// Parses the bytes before the blank line; nothing when the head is not valid UTF-8 or the
// request line has fewer than two pieces (the connection is then dropped without an answer).
std::optional<RequestHead> parseRequestHead(std::string_view head);

// The raw value of query parameter `name` in `target` (no percent-decoding): the first piece
// "name=value" after the "?" wins; pieces without "=" are skipped.
std::optional<std::string_view> queryValue(std::string_view name, std::string_view target);

// True only for an exact match; the time taken does not depend on where a difference lies.
bool tokenMatches(std::optional<std::string_view> candidate, std::string_view token);

// 32 lower-case hexadecimal digits from 16 bytes of the system's secure random source, or
// nothing when it delivered none. There is deliberately no weaker fallback: a guessable token
// would let anyone on the network watch the shared window.
std::optional<std::string> makeAccessToken();

// Fixed answers, complete messages.
namespace responses {
inline constexpr std::string_view kMethodNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
inline constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kNoContent =
    "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kServiceUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=vornekframe\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";
}  // namespace responses

// The head of a single-frame answer for a JPEG of `bytes` bytes.
std::string frameResponseHead(size_t bytes);
// One part of the stream: part head, JPEG, CR LF.
std::string streamPart(std::string_view jpeg);

}  // namespace vornek::video
