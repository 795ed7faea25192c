/*
 * Checks the request parser and the fixed answer builders on literal byte strings, with no sockets
 * involved. Most tests walk a table and print the row's input or its reason on failure, so a
 * broken row can be told apart. The tests share no state and can run in any order.
 */
#include "video/http_request.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vornek::video {
namespace {

using Status = HeadScan::Status;

// The limit counts bytes without a blank line: 16384 are still awaited and 16385 are refused, yet
// a 16384-byte head followed by its blank line completes although the buffer then holds 16388
// bytes.
TEST(RequestHead, ScanFindsTheBlankLineAndBoundsTheBuffer) {
  struct Case {
    std::string buffer;
    Status status;
    size_t headLength;
    const char* why;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", Status::complete, 14, "plain head"},
      {"GET / HTTP/1.1\r\n\r\nbody", Status::complete, 14, "bytes after the head are not read"},
      {"GET / HTTP/1.1\r\n", Status::needMore, 0, "half a head"},
      {std::string(16384, 'a'), Status::needMore, 0, "exactly the limit is still awaited"},
      {std::string(16384, 'a') + "\r\n\r\n", Status::complete, 16384, "limit, then blank line"},
      {std::string(16385, 'a'), Status::tooLarge, 0, "one byte over the limit"},
  };
  for (const auto& c : cases) {
    auto scan = scanRequestHead(c.buffer);
    EXPECT_EQ(scan.status, c.status) << c.why;
    EXPECT_EQ(scan.headLength, c.headLength) << c.why;
  }
}

// The first 17 bytes end in the middle of the blank line. Resuming exactly at 17 would miss it;
// stepping back three bytes restarts at 14, where CR LF CR LF begins, so the head length is 14.
TEST(RequestHead, ScanResumesAcrossAPieceBoundary) {
  std::string buffer = "GET / HTTP/1.1\r\n\r";
  EXPECT_EQ(scanRequestHead(buffer).status, Status::needMore);
  size_t searched = buffer.size();
  buffer += "\n";
  auto scan = scanRequestHead(buffer, searched);
  EXPECT_EQ(scan.status, Status::complete);
  EXPECT_EQ(scan.headLength, 14u);
}

// The doubled space yields no empty piece, a line without a colon is skipped, and a line that
// starts with a colon is kept under the empty name.
TEST(RequestHead, ParsesMethodTargetPathAndHeaders) {
  auto r = parseRequestHead(
      "get  /file?t=abc&x=1 HTTP/1.1\r\nRaNgE:\t bytes=0-9 \r\nno colon here\r\n"
      "X-Dup: one\r\nx-dup: two\r\n: empty name");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/file?t=abc&x=1");
  EXPECT_EQ(r->path, "/file");
  EXPECT_EQ(r->headers.at("range"), "bytes=0-9");
  EXPECT_EQ(r->headers.at("x-dup"), "two");
  EXPECT_EQ(r->headers.at(""), "empty name");
}

// Question marks at the front are passed over, and a target made only of them is its own path. The
// second literal is split because two question marks and a slash in a row form a trigraph in older
// C++ standards.
TEST(RequestHead, PathIsTheFirstNonEmptyPieceBeforeAQuestionMark) {
  struct Case {
    const char* line;
    const char* path;
  } cases[] = {{"GET /a?b", "/a"},
               {"GET ?"
                "?/a?b",
                "/a"},
               {"GET ???", "???"},
               {"GET /a", "/a"}};
  for (const auto& c : cases) {
    auto r = parseRequestHead(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->path, c.path) << c.line;
  }
}

// A tab does not separate pieces, so "GET\t/x" counts as one. The last case has enough pieces and
// fails on its invalid UTF-8 alone.
TEST(RequestHead, RefusesBrokenRequestLines) {
  const std::string cases[] = {"", "GET", "   GET   ", "GET\t/x", std::string("GET /\xff\xfe x")};
  for (const auto& c : cases) EXPECT_FALSE(parseRequestHead(c)) << c;
}

TEST(QueryValue, FirstPieceWinsAndNothingIsDecoded) {
  struct Case {
    const char* target;
    std::optional<std::string> value;
  } cases[] = {
      {"/frame.jpg", std::nullopt},
      {"/frame.jpg?", std::nullopt},
      {"/frame.jpg?t=", ""},
      {"/frame.jpg?&&t=good&t=bad", "good"},
      {"/frame.jpg?t&t=x", "x"},
      {"/frame.jpg?tt=1&t=a=b", "a=b"},
      {"/frame.jpg?t=%61", "%61"},
      {"/a?b?t=1", std::nullopt},  // "b?t" is the name of the first piece
  };
  for (const auto& c : cases) {
    auto v = queryValue("t", c.target);
    // The result is a view into the target, copied into a string here so that both sides have the
    // same optional type.
    EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.value) << c.target;
  }
}

// The near misses differ in the case of the last digit or by one extra character.
TEST(Token, MatchesOnlyExactly) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(tokenMatches(token, token));
  EXPECT_FALSE(tokenMatches(std::nullopt, token));
  EXPECT_FALSE(tokenMatches("", token));
  EXPECT_FALSE(tokenMatches("0123456789abcdef0123456789abcdeF", token));
  EXPECT_FALSE(tokenMatches(token + "0", token));
}

// A repeated token would leave the set with fewer than 64 entries.
TEST(Token, IsThirtyTwoLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto t = makeAccessToken();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 32u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Responses, FrameHeadAndStreamPartCarryTheExactLength) {
  EXPECT_EQ(frameResponseHead(1234),
            "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  // The length 3 covers the JPEG bytes alone, not the CR LF that closes the part.
  EXPECT_EQ(streamPart("abc"),
            "--vornekframe\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc\r\n");
}

}  // namespace
}  // namespace vornek::video
