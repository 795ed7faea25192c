// libFuzzer target for the Range header of the file route: whatever the header and the file
// size, the answer stays inside the file and its head is consistent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "video/byte_range.h"

using namespace vornek::video;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first eight bytes choose the file size (small sizes most of the time), the rest is the
  // header value.
  uint64_t fileSize = 0;
  if (size >= 8) {
    std::memcpy(&fileSize, data, 8);
    if ((fileSize & 3) != 0) fileSize %= 4096;
    data += 8;
    size -= 8;
  }
  std::string_view header(reinterpret_cast<const char*>(data), size);
  auto r = resolveByteRange(header, fileSize);
  if (fileSize == 0) {
    FUZZ_CHECK(!r.partial && r.length == 0);
    return 0;
  }
  FUZZ_CHECK(r.first <= r.end);
  FUZZ_CHECK(r.end < fileSize);
  FUZZ_CHECK(r.length == r.end - r.first + 1);
  FUZZ_CHECK(r.partial || (r.first == 0 && r.length == fileSize));
  std::string head = fileResponseHead(r, fileSize, "video/mp4");
  FUZZ_CHECK(head.find("Content-Length: " + std::to_string(r.length) + "\r\n") !=
             std::string::npos);
  FUZZ_CHECK((head.find("Content-Range: ") != std::string::npos) == r.partial);
  FUZZ_CHECK(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
  return 0;
}
