/*
 * Pins down the parsers and line builders with byte strings built in memory, with no network
 * involved. Control lines are checked by table, then by the values that come out clamped or
 * decoded. The PCM tests build packets with a small helper and feed them in pieces of different
 * sizes, or broken on purpose, to show that the result does not depend on how reads fall and that
 * an error lasts. The last test joins the shared line framer to the line parser.
 */
#include "receiver_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "companion/companion_protocol.h"

namespace vornek::tv {
namespace {

using Kind = ServerMessage::Kind;

TEST(ReceiverProtocolTest, ServerLinesAreCheckedMemberByMember) {
  const std::string token64(64, 'a');
  std::string bins65 = "1";
  for (int i = 1; i < 65; ++i) bins65 += ",1";
  struct Case {
    const char* why;
    std::string line;
    Kind kind;
  };
  // The limits behind some refusals: 300 nonce characters exceed 256, "abcd" is valid hex but
  // decodes to 2 bytes where 16 are needed, and 65 bins exceed 64. An unknown type is other, not
  // invalid, because its shape is fine.
  const Case cases[] = {
      {"challenge", R"({"type":"challenge","nonce":"00ff","macId":"M","v":1})", Kind::challenge},
      {"challenge of another version", R"({"type":"challenge","nonce":"00","macId":"M","v":2})",
       Kind::invalid},
      {"challenge without nonce", R"({"type":"challenge","macId":"M","v":1})", Kind::invalid},
      {"challenge with a numeric macId", R"({"type":"challenge","nonce":"0","macId":5,"v":1})",
       Kind::invalid},
      {"challenge with a huge nonce",
       R"({"type":"challenge","nonce":")" + std::string(300, 'a') + R"(","macId":"M","v":1})",
       Kind::invalid},
      {"authOK without proof", R"({"type":"authOK"})", Kind::authOK},
      {"authFailed", R"({"type":"authFailed"})", Kind::authFailed},
      {"paired", R"({"type":"paired","token":")" + token64 + R"("})", Kind::paired},
      {"paired with odd hex", R"({"type":"paired","token":"abc"})", Kind::invalid},
      {"paired with a short token", R"({"type":"paired","token":"abcd"})", Kind::invalid},
      {"paired with non-hex", R"({"type":"paired","token":")" + std::string(64, 'g') + R"("})",
       Kind::invalid},
      {"pairBusy", R"({"type":"pairBusy"})", Kind::pairBusy},
      {"pairDenied", R"({"type":"pairDenied"})", Kind::pairDenied},
      {"state", R"({"type":"state","volume":0.5})", Kind::state},
      {"telemetry", R"({"type":"telemetry","h":[1,2,3,4,5,6,-124,8,9],"s":[1,2],"p":[]})",
       Kind::telemetry},
      {"telemetry with 8 meters", R"({"type":"telemetry","h":[1,2,3,4,5,6,7,8],"s":[],"p":[]})",
       Kind::invalid},
      {"telemetry with a text bin",
       R"({"type":"telemetry","h":[0,0,0,0,0,0,0,0,0],"s":["x"],"p":[]})", Kind::invalid},
      {"telemetry with 65 bins",
       R"({"type":"telemetry","h":[0,0,0,0,0,0,0,0,0],"s":[)" + bins65 + R"(],"p":[]})",
       Kind::invalid},
      {"unknown type", R"({"type":"somethingNew","x":1})", Kind::other},
      {"not JSON", "{nope", Kind::invalid},
      {"array", "[1,2]", Kind::invalid},
      {"numeric type", R"({"type":7})", Kind::invalid},
      {"deeply nested", std::string(1000, '[') + std::string(1000, ']'), Kind::invalid},
      {"carriage return kept by the framer", "{\"type\":\"authFailed\"}\r", Kind::authFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parseServerLine(c.line).kind, c.kind);
  }

  // Kinds alone would not show clamping, so values beyond the limits are sent: 1500 and -3 for
  // bins held to 0..1000, and -2000 for a phase limit of -1000.
  auto t = parseServerLine(
      R"({"type":"telemetry","h":[1,2,3,4,5,6,-124,8,9],"s":[1500,-3],"p":[-2000,5]})");
  ASSERT_EQ(t.kind, Kind::telemetry);
  EXPECT_EQ(t.telemetry.h[6], -124);
  EXPECT_EQ(t.telemetry.s, (std::vector<int>{1000, 0})) << "clamped to the documented range";
  EXPECT_EQ(t.telemetry.p, (std::vector<int>{-1000, 5}));
  EXPECT_EQ(parseServerLine(R"({"type":"paired","token":")" + token64 + R"("})").token.size(), 32u);
}

TEST(ReceiverProtocolTest, ClientLinesAreOneCompactObjectAndALineFeed) {
  // The expected keys are in alphabetical order, not the order they were set: nlohmann's default
  // object is a sorted map. A switch to ordered_json would change these strings.
  EXPECT_EQ(helloLine("id", "p", std::nullopt), R"({"clientId":"id","proof":"p","type":"hello"})"
                                                "\n");
  EXPECT_EQ(helloLine("id", "p", std::string_view("n")),
            R"({"clientId":"id","clientNonce":"n","proof":"p","type":"hello"})"
            "\n");
  EXPECT_EQ(pairRequestLine("id", "0042", "Den \"TV\""),
            R"({"clientId":"id","code":"0042","name":"Den \"TV\"","type":"pairRequest"})"
            "\n");
  // Invalid UTF-8 in a name typed on the command line is replaced, never a throw.
  EXPECT_NO_THROW(pairRequestLine("id", "0000", "\xff\xfe"));
}

// Builds a packet from a header and samples that need not agree: the frame count is written as
// given, so a test can claim frames it does not send.
std::vector<uint8_t> packet(uint32_t magic, uint32_t rate, uint32_t frames,
                            const std::vector<float>& samples) {
  std::vector<uint8_t> out(12 + samples.size() * 4);
  auto put = [&](size_t at, uint32_t v) {
    // Lowest byte first: kMagic 0x45515046 goes out as 46 50 51 45, which reads FPQE.
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
  };
  put(0, magic);
  put(4, rate);
  put(8, frames);
  // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
  if (!samples.empty()) std::memcpy(out.data() + 12, samples.data(), samples.size() * 4);
  return out;
}

TEST(ReceiverProtocolTest, PcmStreamSplitsAtEveryByteBoundary) {
  const std::string challenge = R"({"type":"challenge","nonce":"ab","macId":"M","v":1})"
                                "\n";
  std::vector<float> a(2 * 300), b(2 * 256);
  // The ramps stay inside -1..1 (up to 0.599 and down to -0.511), so only the three samples
  // planted below are altered by the parser.
  for (size_t i = 0; i < a.size(); ++i) a[i] = float(i) / 1000;
  for (size_t i = 0; i < b.size(); ++i) b[i] = -float(i) / 1000;
  a[3] = 7.f;        // out of range: clamped
  a[5] = NAN;        // not a number: silence
  b[0] = -INFINITY;  // clamped
  std::vector<uint8_t> stream(challenge.begin(), challenge.end());
  auto pa = packet(PcmStreamParser::kMagic, 48000, 300, a);
  auto pb = packet(PcmStreamParser::kMagic, 44100, 256, b);
  stream.insert(stream.end(), pa.begin(), pa.end());
  stream.insert(stream.end(), pb.begin(), pb.end());

  // One byte at a time stops at every possible split, 7 drifts across the 12-byte header, and 4096
  // brings the challenge, the first packet and part of the second in one append.
  for (size_t chunk : {size_t(1), size_t(7), size_t(12), size_t(4096)}) {
    SCOPED_TRACE(chunk);
    PcmStreamParser p;
    std::vector<std::string> seen;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      p.append(stream.data() + at, std::min(chunk, stream.size() - at));
      for (auto r = p.next(); r != PcmStreamParser::Result::needMore; r = p.next()) {
        ASSERT_NE(r, PcmStreamParser::Result::error) << p.error();
        if (r == PcmStreamParser::Result::challenge) {
          seen.push_back("challenge:" + p.challengeLine());
        } else {
          seen.push_back(std::to_string(p.sampleRate()) + "/" + std::to_string(p.frameCount()));
          // The planted samples differ per packet, and interleaved() shows the latest packet, so
          // they are checked before next() runs again.
          if (p.frameCount() == 300) {
            EXPECT_EQ(p.interleaved()[3], 1.f);
            EXPECT_EQ(p.interleaved()[5], 0.f);
            EXPECT_FLOAT_EQ(p.interleaved()[599], a[599]);
          } else {
            EXPECT_EQ(p.interleaved()[0], -1.f);
          }
        }
      }
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"challenge:" + challenge.substr(0, challenge.size() - 1),
                                        "48000/300", "44100/256"}));
  }
}

TEST(ReceiverProtocolTest, ABrokenPcmStreamIsAnErrorNotAnAllocation) {
  const std::string challenge = "{}\n";
  struct Case {
    const char* why;
    std::vector<uint8_t> bytes;
  };
  // The packets carry a header and no samples, so a parser that waited for the body would answer
  // needMore and fail the test; the refusal has to come from the header.
  const Case cases[] = {
      {"bad magic", packet(0x12345678, 48000, 256, {})},
      {"zero frames", packet(PcmStreamParser::kMagic, 48000, 0, {})},
      {"four billion frames", packet(PcmStreamParser::kMagic, 48000, 0xffffffff, {})},
      {"rate zero", packet(PcmStreamParser::kMagic, 0, 256, {})},
      {"no line feed within 2048 bytes", std::vector<uint8_t>(3000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PcmStreamParser p;
    std::vector<uint8_t> s = c.bytes;
    // The case without a line feed must be the first thing the parser sees; a challenge in front
    // would end the search for one.
    if (std::string(c.why).find("line feed") == std::string::npos) {
      s.insert(s.begin(), challenge.begin(), challenge.end());
    }
    p.append(s.data(), s.size());
    auto r = p.next();
    if (r == PcmStreamParser::Result::challenge) r = p.next();
    EXPECT_EQ(r, PcmStreamParser::Result::error);
    EXPECT_FALSE(p.error().empty());
    EXPECT_EQ(p.next(), PcmStreamParser::Result::error) << "stays broken";
  }
}

TEST(ReceiverProtocolTest, ServerLinesAreFramedLikeTheComputerFramesOurs) {
  // The receiver frames the computer's lines with the shared framer: lines split over reads
  // and several lines in one read come out in order.
  companion::LineFramer framer;
  // Half a line gives nothing yet; the rest arrives with a whole second line and the start of a
  // third.
  framer.append(std::string_view("{\"type\":\"auth"));
  EXPECT_FALSE(framer.nextLine());
  framer.append(std::string_view("OK\"}\n{\"type\":\"state\"}\n{\"ty"));
  auto first = framer.nextLine();
  auto second = framer.nextLine();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(parseServerLine(*first).kind, Kind::authOK);
  EXPECT_EQ(parseServerLine(*second).kind, Kind::state);
  EXPECT_FALSE(framer.nextLine());
}

}  // namespace
}  // namespace vornek::tv
