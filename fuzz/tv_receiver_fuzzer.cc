// libFuzzer target for what the TV receiver reads from a computer: control lines (through the
// shared framer into the receiver's session, with its proofs and pairing), state documents as
// the receiver prints them, and the PCM stream. The first byte picks how the bytes are cut into
// reads and whether the session holds a token; a 0x00 byte in the rest switches from the
// control stream to the PCM stream.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "companion/companion_protocol.h"
#include "control_session.h"
#include "fuzz_check.h"
#include "receiver_output.h"
#include "receiver_protocol.h"

namespace {

using namespace vornek;
using namespace vornek::tv;

void runControl(const uint8_t* data, size_t size, size_t chunk, bool haveToken) {
  ControlSession::Hooks h;
  size_t sentLines = 0;
  h.send = [&](std::string line) {
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    ++sentLines;
  };
  h.tokenFor = [&](const std::string&) -> std::optional<std::vector<uint8_t>> {
    if (!haveToken) return std::nullopt;
    return std::vector<uint8_t>(32, 7);
  };
  h.random = [](size_t n) {
    return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(n, 3));
  };
  h.onState = [](const nlohmann::json& s) {
    FUZZ_CHECK(s.is_object());
    (void)describeState(s);
    (void)jsonLine(s);
  };
  h.onTelemetry = [](const Telemetry& t) {
    FUZZ_CHECK(t.s.size() <= 64 && t.p.size() <= 128);
    for (int v : t.s) FUZZ_CHECK(v >= 0 && v <= 1000);
    for (int v : t.p) FUZZ_CHECK(v >= -1000 && v <= 1000);
    (void)describeTelemetry(t);
  };
  ControlSession session({"fuzz-client", "Fuzz", true, false}, std::move(h));
  companion::LineFramer framer(4096);
  for (size_t at = 0; at < size; at += chunk) {
    framer.append(data + at, std::min(chunk, size - at));
    while (auto line = framer.nextLine()) session.handleLine(*line);
  }
  // One hello or pairing request at most: the session answers the first challenge only.
  FUZZ_CHECK(sentLines <= 1);
}

void runPcm(const uint8_t* data, size_t size, size_t chunk) {
  PcmStreamParser p;
  for (size_t at = 0; at < size; at += chunk) {
    p.append(data + at, std::min(chunk, size - at));
    for (auto r = p.next(); r != PcmStreamParser::Result::needMore; r = p.next()) {
      if (r == PcmStreamParser::Result::error) {
        FUZZ_CHECK(!p.error().empty());
        return;
      }
      if (r == PcmStreamParser::Result::challenge) {
        FUZZ_CHECK(p.challengeLine().size() <= PcmStreamParser::kMaxChallengeBytes);
        (void)parseServerLine(p.challengeLine());
        continue;
      }
      FUZZ_CHECK(p.frameCount() >= 1 && p.frameCount() <= PcmStreamParser::kMaxFrames);
      FUZZ_CHECK(p.sampleRate() >= PcmStreamParser::kMinRate &&
                 p.sampleRate() <= PcmStreamParser::kMaxRate);
      for (size_t i = 0; i < p.frameCount() * 2; ++i) {
        const float v = p.interleaved()[i];
        FUZZ_CHECK(std::isfinite(v) && v >= -1.f && v <= 1.f);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 97;
  const bool haveToken = data[0] & 0x80;
  ++data;
  --size;
  const void* zero = std::memchr(data, 0, size);
  const size_t controlBytes = zero ? static_cast<const uint8_t*>(zero) - data : size;
  runControl(data, controlBytes, chunk, haveToken);
  if (zero) runPcm(data + controlBytes + 1, size - controlBytes - 1, chunk);
  return 0;
}
