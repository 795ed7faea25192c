/*
 * Checks range resolution against a 1000-byte and an empty file, the exact text of the response
 * heads, and the content type chosen for an extension. The header cases sit in a table that pairs
 * each header with the expected span, so a new case is one more row.
 */
#include "video/byte_range.h"

#include <gtest/gtest.h>

namespace vornek::video {
namespace {

TEST(ByteRange, ThousandByteFile) {
  struct Case {
    std::optional<std::string> header;
    bool partial;
    uint64_t first, end, length;
  } cases[] = {
      {std::nullopt, false, 0, 999, 1000},
      {"bytes=0-", true, 0, 999, 1000},
      {"bytes=-100", true, 900, 999, 100},
      {"bytes=500-400", true, 500, 500, 1},
      {"bytes=2000-", true, 999, 999, 1},
      {"bytes=0-99,200-299", true, 0, 99, 100},
      {"BYTES=0-9", true, 0, 9, 10},
      {"items=0-9", false, 0, 999, 1000},
      {"bytes=-0", false, 0, 999, 1000},
      {"bytes=-5000", true, 0, 999, 1000},
      {"bytes=,,10-19", true, 10, 19, 10},
      {"bytes= 10 - 19 ", true, 10, 19, 10},
      {"bytes=+10-+19", true, 10, 19, 10},
      {"bytes=", false, 0, 999, 1000},
      {"bytes=-", false, 0, 999, 1000},
      {"bytes=1-2-3", false, 0, 999, 1000},
      {"bytes=x-9", false, 0, 999, 1000},
      {"bytes=10-x", true, 10, 999, 990},
      // Numbers past 64 bits are beyond any file, never wrapped to something small.
      {"bytes=18446744073709551617-", true, 999, 999, 1},
      {"bytes=0-18446744073709551617", true, 0, 999, 1000},
      {"bytes=-99999999999999999999999", true, 0, 999, 1000},
      {"bytes=18446744073709551615-18446744073709551615", true, 999, 999, 1},
  };
  for (const auto& c : cases) {
    // The view borrows the string in the table row, which outlives the call; a row without a
    // header passes nullopt, as a request without Range would.
    auto r = resolveByteRange(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt,
                              1000);
    // EXPECT checks let the loop go on after a failure, so the label is what tells which header
    // failed.
    std::string label = c.header.value_or("(none)");
    EXPECT_EQ(r.partial, c.partial) << label;
    // This tells saturating from wrapping: 18446744073709551617 would wrap to 1 and give 1-999,
    // whereas the table wants 999-999.
    EXPECT_EQ(r.first, c.first) << label;
    EXPECT_EQ(r.end, c.end) << label;
    EXPECT_EQ(r.length, c.length) << label;
  }
}

// These headers would give a partial answer for a non-empty file; with no bytes there is no last
// position to limit them to.
TEST(ByteRange, EmptyFileIsServedWholeWithNoBody) {
  for (const char* h : {"bytes=0-", "bytes=-1", "bytes=5-9"}) {
    auto r = resolveByteRange(h, 0);
    EXPECT_FALSE(r.partial) << h;
    EXPECT_EQ(r.length, 0u) << h;
  }
  // Compares the whole head, so the order of the fields, the absence of Content-Range and the
  // closing blank line are all pinned.
  EXPECT_EQ(fileResponseHead(resolveByteRange(std::nullopt, 0), 0, "video/mp4"),
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
}

// Joins both steps: the last 100 of 1000 bytes resolve to 900-999, and the total after the slash
// is the file's size, not the body's.
TEST(ByteRange, HeadOfARangeResponse) {
  EXPECT_EQ(fileResponseHead(resolveByteRange("bytes=-100", 1000), 1000, "video/webm"),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/webm\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: 100\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Content-Range: bytes 900-999/1000\r\n\r\n");
}

// Covers mixed-case extensions as well as the fallback for an unknown or empty one.
TEST(ByteRange, ContentTypes) {
  struct Case {
    const char* extension;
    const char* type;
  } cases[] = {{"mp4", "video/mp4"},   {"M4V", "video/mp4"},        {"mov", "video/quicktime"},
               {"WebM", "video/webm"}, {"mkv", "video/x-matroska"}, {"avi", "video/mp4"},
               {"", "video/mp4"}};
  for (const auto& c : cases) EXPECT_EQ(contentTypeForExtension(c.extension), c.type);
}

}  // namespace
}  // namespace vornek::video
