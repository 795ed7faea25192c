// libFuzzer target for the bytes a client sends before its request is answered: the head scan
// (fed in two pieces, as receives split it), the head parser and the query reader. Checks what
// the server relies on, not just the absence of crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "video/http_request.h"
#include "video/video_text.h"

using namespace vornek::video;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Resuming the scan after a split point finds exactly what one scan of the whole finds.
  size_t split = size ? data[0] % (size + 1) : 0;
  auto whole = scanRequestHead(bytes);
  auto first = scanRequestHead(bytes.substr(0, split));
  auto resumed = first.status == HeadScan::Status::complete ? first : scanRequestHead(bytes, split);
  if (first.status != HeadScan::Status::tooLarge) {
    FUZZ_CHECK(resumed.status == whole.status);
    FUZZ_CHECK(resumed.headLength == whole.headLength);
  }
  if (whole.status == HeadScan::Status::complete) {
    FUZZ_CHECK(bytes.substr(whole.headLength, 4) == "\r\n\r\n");
    FUZZ_CHECK(bytes.substr(0, whole.headLength).find("\r\n\r\n") == std::string_view::npos);
  } else if (whole.status == HeadScan::Status::tooLarge) {
    FUZZ_CHECK(size > kMaxRequestHeadBytes);
  }

  auto request = parseRequestHead(bytes);
  if (request) {
    FUZZ_CHECK(isValidUtf8(bytes));
    FUZZ_CHECK(!request->method.empty() && !request->target.empty() && !request->path.empty());
    FUZZ_CHECK(request->method.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos);
    FUZZ_CHECK(request->target.find(' ') == std::string::npos);
    FUZZ_CHECK(request->path.find('?') == std::string::npos || request->path == request->target);
    for (const auto& [name, value] : request->headers) {
      FUZZ_CHECK(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
      FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != '\t'));
    }
    if (auto t = queryValue("t", request->target)) {
      FUZZ_CHECK(request->target.find(*t) != std::string::npos);
      FUZZ_CHECK(tokenMatches(*t, *t));
    }
  }
  return 0;
}
