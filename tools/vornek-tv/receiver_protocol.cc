/*
 * Checks and decodes what the computer sends and builds the lines that go back. A control line
 * becomes a ServerMessage whose kind stays invalid until the members its type needs have passed,
 * so an early return is how a bad line is refused. The PCM stream goes through a stateful parser:
 * append() adds bytes, next() takes out one challenge or packet at a time, and the first error is
 * final.
 */
#include "receiver_protocol.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "companion/hex.h"
#include "platform/json_input.h"

namespace vornek::tv {

namespace {

// Packets are little-endian floats copied as they are.
static_assert(std::endian::native == std::endian::little);

using nlohmann::json;

std::string dumpLine(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> text(const json& o, const char* key, size_t maxChars) {
  const json* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty() || s.size() > maxChars) return std::nullopt;
  return s;
}

// A list of integers, each clamped to [lo, hi], at most maxCount long; nothing when the member
// is not a list of numbers.
std::optional<std::vector<int>> intList(const json& o, const char* key, size_t maxCount, int lo,
                                        int hi) {
  const json* v = member(o, key);
  if (!v || !v->is_array() || v->size() > maxCount) return std::nullopt;
  std::vector<int> out;
  out.reserve(v->size());
  for (const auto& x : *v) {
    if (!x.is_number()) return std::nullopt;
    double d = x.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Clamping comes before the cast because converting a double outside int's range is undefined.
    // With limits 0 and 1000, 1500 becomes 1000, -3 becomes 0 and 2.9 is cut to 2.
    out.push_back(static_cast<int>(std::clamp(d, double(lo), double(hi))));
  }
  return out;
}

}  // namespace

ServerMessage parseServerLine(std::string_view line) {
  ServerMessage m;
  auto parsed = JsonInput::parse(line);
  if (!parsed.ok() || !parsed.value.is_object()) return m;
  const json& o = parsed.value;
  const json* type = member(o, "type");
  if (!type || !type->is_string()) return m;
  // Set before the members are checked, so an invalid message still carries the type it claimed.
  m.type = type->get<std::string>();
  using Kind = ServerMessage::Kind;

  if (m.type == "challenge") {
    auto nonce = text(o, "nonce", kMaxNonceChars);
    auto macId = text(o, "macId", kMaxMacIdChars);
    const json* v = member(o, "v");
    // Version 1 is the only protocol there is; a later one may change the proof.
    if (!nonce || !macId || !v || !v->is_number() || v->get<double>() != 1) return m;
    m.nonce = *nonce;
    m.macId = *macId;
    m.kind = Kind::challenge;
  } else if (m.type == "authOK") {
    if (const json* p = member(o, "proof"); p && p->is_string()) m.proof = p->get<std::string>();
    m.kind = Kind::authOK;
  } else if (m.type == "authFailed") {
    m.kind = Kind::authFailed;
  } else if (m.type == "paired") {
    // Two hex digits make a byte, so the text may be 256 characters long for 128 bytes; the lower
    // limit is checked on the decoded bytes.
    auto token = text(o, "token", kMaxTokenBytes * 2);
    if (!token) return m;
    auto bytes = hexDecode(*token);
    if (!bytes || bytes->size() < kMinTokenBytes) return m;
    m.token = std::move(*bytes);
    m.kind = Kind::paired;
  } else if (m.type == "pairBusy") {
    m.kind = Kind::pairBusy;
  } else if (m.type == "pairDenied") {
    m.kind = Kind::pairDenied;
  } else if (m.type == "state") {
    m.state = o;
    m.kind = Kind::state;
  } else if (m.type == "telemetry") {
    auto h = intList(o, "h", 9, -1000000, 1000000);
    auto s = intList(o, "s", 64, 0, 1000);
    auto p = intList(o, "p", 128, -1000, 1000);
    // The meters must be exactly nine to fill the fixed array; the other two lists may be shorter
    // or empty.
    if (!h || h->size() != 9 || !s || !p) return m;
    std::copy(h->begin(), h->end(), m.telemetry.h.begin());
    m.telemetry.s = std::move(*s);
    m.telemetry.p = std::move(*p);
    m.kind = Kind::telemetry;
  } else {
    m.kind = Kind::other;
  }
  return m;
}

std::string helloLine(std::string_view clientId, std::string_view proof,
                      std::optional<std::string_view> clientNonce) {
  json o = {{"type", "hello"}, {"clientId", clientId}, {"proof", proof}};
  if (clientNonce) o["clientNonce"] = *clientNonce;
  return dumpLine(o);
}

std::string pairRequestLine(std::string_view clientId, std::string_view code,
                            std::string_view name) {
  return dumpLine(
      {{"type", "pairRequest"}, {"clientId", clientId}, {"code", code}, {"name", name}});
}

std::string commandLine(const json& command) { return dumpLine(command); }

void PcmStreamParser::append(const uint8_t* data, size_t size) {
  if (failed) return;
  // Parsed bytes are dropped once they fill at least half the buffer, which spares moving the rest
  // for each packet. With 5000 bytes held, 2412 parsed stay put, while 2500 are erased and offset
  // returns to 0.
  if (offset > 0 && offset >= buffer.size() / 2) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(offset));
    offset = 0;
  }
  buffer.insert(buffer.end(), data, data + size);
}

PcmStreamParser::Result PcmStreamParser::next() {
  if (failed) return Result::error;
  const uint8_t* p = buffer.data() + offset;
  const size_t avail = buffer.size() - offset;
  if (!seenChallenge) {
    const void* lf = std::memchr(p, '\n', avail);
    if (!lf) {
      if (avail > kMaxChallengeBytes) {
        failed = true;
        problem = "no challenge line within 2048 bytes";
        return Result::error;
      }
      return Result::needMore;
    }
    const size_t n = static_cast<const uint8_t*>(lf) - p;
    // The line feed may arrive in the same read as excess bytes, so the length is checked here
    // too.
    if (n > kMaxChallengeBytes) {
      failed = true;
      problem = "no challenge line within 2048 bytes";
      return Result::error;
    }
    line.assign(reinterpret_cast<const char*>(p), n);
    offset += n + 1;
    seenChallenge = true;
    return Result::challenge;
  }
  if (avail < kHeaderBytes) return Result::needMore;
  auto u32 = [&](size_t at) {
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
           uint32_t(p[at + 3]) << 24;
  };
  const uint32_t magic = u32(0), r = u32(4), n = u32(8);
  // The header is judged before its frame count sizes anything; at the 8192 limit a packet is 12 +
  // 65536 bytes.
  if (magic != kMagic || r < kMinRate || r > kMaxRate || n == 0 || n > kMaxFrames) {
    failed = true;
    problem = magic != kMagic ? "bad packet magic" : "bad packet header";
    return Result::error;
  }
  // A frame is two 4-byte floats: 300 frames take 12 + 2400 = 2412 bytes.
  const size_t bytes = kHeaderBytes + size_t(n) * 8;
  // Nothing has been consumed yet, so the next call reads this header again with more bytes behind
  // it.
  if (avail < bytes) return Result::needMore;
  rate = r;
  frames.resize(size_t(n) * 2);
  std::memcpy(frames.data(), p + kHeaderBytes, size_t(n) * 8);  // little-endian host
  for (float& f : frames) {
    // NaN must be replaced first, since clamp's comparisons are false for it and would let it
    // through.
    if (!std::isfinite(f)) f = std::isnan(f) ? 0.f : (f > 0 ? 1.f : -1.f);
    f = std::clamp(f, -1.f, 1.f);
  }
  offset += bytes;
  return Result::packet;
}

}  // namespace vornek::tv
