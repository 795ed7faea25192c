/*
 * Checks line framing, proofs, text normalisation, UTF-8 repair and hex coding against fixed
 * expectations. Tables pair an input with its expected result, and many rows carry a reason that
 * gtest prints on failure. The framing tests drive a stateful LineFramer, so the order in which
 * bytes are appended and lines taken matters there. The other tests call free functions, whose
 * rows do not depend on one another.
 */
#include "companion/companion_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/hex.h"

namespace vornek::companion {
namespace {

// Takes out all finished lines after each read before appending the next one, as a connection
// does. An unended last line stays in the framer and is missing from the result.
std::vector<std::string> feed(LineFramer& f, const std::vector<std::string>& reads) {
  std::vector<std::string> lines;
  for (const auto& r : reads) {
    f.append(r);
    while (auto l = f.nextLine()) lines.push_back(*l);
  }
  return lines;
}

TEST(LineFramer, SplitsReadsIntoLines) {
  // Cut into reads below, this makes four of 16384 bytes, together exactly 65536 and still within
  // the limit. The fifth brings the other 4464 bytes, so the limit is passed there, and TAIL must
  // vanish with the rest.
  const std::string big(70000, 'x');      // past the 65536-byte limit
  const std::string atLimit(65536, 'y');  // exactly at it
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    const char* why;
  };
  const Case cases[] = {
      {{"{\"type\":\"he", "llo\"}\n"}, {"{\"type\":\"hello\"}"}, "a line split over reads"},
      {{"a\nb\n\nc"}, {"a", "b", ""}, "several lines in one read, the last unended"},
      {{"a\r\n"}, {"a\r"}, "a carriage return stays"},
      {{big.substr(0, 16384), big.substr(16384, 16384), big.substr(32768, 16384),
        big.substr(49152, 16384), big.substr(65536) + "TAIL\nnext\n"},
       {"next"},
       "an oversized line is dropped whole, its tail included"},
      {{big + "\nnext\n"}, {"next"}, "an oversized line within one read is dropped too"},
      {{atLimit + "\n"}, {atLimit}, "a line at the limit is kept"},
      {{"ok\n" + big, "more", "\nafter\n"}, {"ok", "after"}, "lines before an oversized one stay"},
      {{"bad \xFF\xFE byte\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte"}, "invalid UTF-8 repaired"},
  };
  for (const auto& c : cases) {
    LineFramer f;
    EXPECT_EQ(feed(f, c.reads), c.lines) << c.why;
    // Runs after draining, so what is counted here is at most an unended line, such as the c of
    // the second row.
    EXPECT_LE(f.pendingBytes(), LineFramer::kMaxLineBytes + LineFramer::kReadBytes) << c.why;
  }
}

// Sends 100 reads of 16384 bytes, 1638400 in all, with no line feed. Four reads fill the limit of
// 65536 exactly; from the fifth on the framer has to discard instead of growing.
TEST(LineFramer, MemoryStaysBoundedUnderAnEndlessLine) {
  LineFramer f;
  const std::string chunk(LineFramer::kReadBytes, 'z');
  for (int i = 0; i < 100; ++i) {
    f.append(chunk);
    EXPECT_FALSE(f.nextLine());
    EXPECT_LE(f.pendingBytes(), LineFramer::kMaxLineBytes);
  }
  EXPECT_TRUE(f.discarding());
  // The first line feed ends the discarded line, so "end" is lost with it. The message behind it
  // in the same read must come out whole.
  f.append("end\n{\"type\":\"hello\"}\n");
  EXPECT_EQ(f.nextLine(), "{\"type\":\"hello\"}");
}

TEST(ComputeProof, IsHmacSha256OverTextSeparatorAndLabel) {
  // Expected values from Python's hmac module.
  struct Case {
    std::vector<uint8_t> token;
    std::string text;
    std::string_view label;
    std::string proof;
  };
  // A 32-byte key holding 0, 1, 2 up to 31, so that a key byte misread or left out changes the
  // proof.
  std::vector<uint8_t> counting(32);
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<uint8_t>(i);
  const Case cases[] = {
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       kControlRoleLabel,
       "bec86efb3b74930dfa01c5c992de304ead9ab2d447050ea04c931e45af2d8a23"},
      {counting, "0123456789abcdef0123456789abcdef", kServerRoleLabel,
       "8f6a2d4db197a7d5c4bd3358c3edce7933183835f556a96952d42734f4b8d121"},
      {{}, "", kPcmRoleLabel, "1785520bbbe2ef1d05f8fbbb9e72f02c8334dafa70e0a559c5ff1f4495b5973c"},
  };
  for (const auto& c : cases) EXPECT_EQ(computeProof(c.token, c.text, c.label), c.proof);
  // The lengths are pinned because both ends hash the labels byte for byte: one byte more or less
  // gives proofs the other side rejects.
  EXPECT_EQ(kControlRoleLabel.size(), 14u);
  EXPECT_EQ(kPcmRoleLabel.size(), 10u);
  EXPECT_EQ(kServerRoleLabel.size(), 6u);
  EXPECT_EQ(kProofSeparator.size(), 1u);
}

TEST(ConstantTimeEquals, ComparesBytes) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "Abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  // The explicit length of 3 keeps the byte after the NUL. A comparison that stopped at the NUL
  // would call these two equal.
  EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(NormalizeText, RemovesControlsTrimsAndCountsGraphemeClusters) {
  struct Case {
    std::string in;
    size_t max;
    std::optional<std::string> out;
    const char* why;
  };
  // Some rows fix the order of the steps. With a limit of 7 the cut leaves "Living " with its
  // space, which a second trim removes. The CR LF row yields "a" at a limit of 1 because the
  // controls go before the counting.
  const Case cases[] = {
      {"Living Room", 40, "Living Room", "plain"},
      {"  \t Living Room \r\n", 40, "Living Room", "white space and line breaks trimmed"},
      {"\u3000Den\u2029", 40, "Den", "Unicode white space trimmed"},
      {"Li\x01vi\x7Fng\u200B \u202ERoom\uFEFF", 40, "Living Room", "Cc and Cf removed anywhere"},
      {"a\nb", 40, "ab", "an inner line feed is a control"},
      {"   ", 40, std::nullopt, "only white space is missing"},
      {"\u200E\u200F", 40, std::nullopt, "only format characters is missing"},
      {"", 40, std::nullopt, "empty"},
      {"abcdef", 3, "abc", "cut to the limit"},
      {"Living Room", 7, "Living", "no white space left at the end by the cut"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301", "a combining sequence is one character"},
      {"\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD", 1, "\U0001F44D\U0001F3FD",
       "an emoji with a skin tone is one character"},
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1, "\U0001F1E9\U0001F1EA",
       "a flag is one character"},
      {"\r\n\r\nab", 1, "a", "a CR LF pair is removed as controls before counting"},
      {"ok\xC3", 40, "ok\uFFFD", "a truncated sequence becomes U+FFFD"},
      {"\xED\xA0\x80x", 40, "\uFFFD\uFFFD\uFFFDx", "an encoded surrogate is invalid"},
      {"\xF4\x90\x80\x80", 40, "\uFFFD\uFFFD\uFFFD\uFFFD", "past U+10FFFF is invalid"},
  };
  // Comparing optionals keeps a missing text apart from an empty one: an empty string would fail
  // where std::nullopt is expected.
  for (const auto& c : cases) EXPECT_EQ(normalizeText(c.in, c.max), c.out) << c.why;
}

TEST(RepairUtf8, KeepsValidTextAndReplacesEachBadSequence) {
  EXPECT_EQ(repairUtf8("Küche \U0001F600"), "Küche \U0001F600");
  // C0 can never start a sequence and AF is then a stray continuation byte, so each gets its own
  // U+FFFD. E2 82 below is a correct beginning cut short, so the two bytes share one.
  EXPECT_EQ(repairUtf8("\xC0\xAF"), "\uFFFD\uFFFD") << "overlong encoding";
  EXPECT_EQ(repairUtf8("\xE2\x82"), "\uFFFD") << "a truncated sequence is one maximal subpart";
  EXPECT_EQ(repairUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  EXPECT_EQ(hexEncode({0x00, 0x7f, 0xab, 0xff}), "007fabff");
  EXPECT_EQ(hexEncode(std::vector<uint8_t>{}), "");
  struct Case {
    std::string text;
    std::optional<std::vector<uint8_t>> bytes;
    const char* why;
  };
  // Empty text decodes to an empty vector, not to nothing. The last row has an even number of
  // bytes, so it passes the length check and must fail on the digits themselves.
  const Case cases[] = {
      {"007fABff", std::vector<uint8_t>{0x00, 0x7f, 0xab, 0xff}, "either case"},
      {"", std::vector<uint8_t>{}, "empty"},
      {"abc", std::nullopt, "odd length"},
      {"0g", std::nullopt, "not a digit"},
      {"+f", std::nullopt, "a sign"},
      {" f", std::nullopt, "white space"},
      {"0x", std::nullopt, "a prefix"},
      {"\xC3\xA9", std::nullopt, "a non-ASCII character of two bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDecode(c.text), c.bytes) << c.why;
}

}  // namespace
}  // namespace vornek::companion
