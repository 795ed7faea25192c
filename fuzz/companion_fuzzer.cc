// libFuzzer target for what reads raw bytes from a TV: the line framer, text normalisation and
// strict hex decoding. Checks the properties the callers rely on, not just the absence of crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/companion_protocol.h"
#include "companion/hex.h"

namespace {

using namespace vornek;
using namespace vornek::companion;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkLine(const std::string& line, size_t maxLine) {
  check(line.size() <= maxLine * 3);  // a repair can triple a line, never more
  check(line.find('\n') == std::string::npos);
  check(repairUtf8(line) == line);  // lines come out valid UTF-8

  for (size_t max : {size_t(1), kNameCharacters, kClientNonceCharacters}) {
    if (auto n = normalizeText(line, max)) {
      check(!n->empty());
      check(repairUtf8(*n) == *n);
      check(normalizeText(*n, max) == *n);  // normalising twice changes nothing
    }
  }

  if (auto bytes = hexDecode(line)) {
    std::string lower = line;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    check(hexEncode(*bytes) == lower);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the stream is cut into reads, so splits land everywhere.
  const size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  // A small limit reaches the oversized-line path with short inputs; the real one checks the
  // ordinary path.
  for (size_t maxLine : {size_t(32), LineFramer::kMaxLineBytes}) {
    LineFramer framer(maxLine);
    for (size_t at = 0; at < size; at += chunk) {
      const size_t n = size - at < chunk ? size - at : chunk;
      framer.append(data + at, n);
      while (auto line = framer.nextLine()) checkLine(*line, maxLine);
      check(framer.pendingBytes() <= maxLine + chunk);
    }
  }
  return 0;
}
