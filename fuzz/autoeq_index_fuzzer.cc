// The AutoEQ results index as it arrives from the network: whatever the text, every result it
// yields has a name and a path whose segments decode to plain names, so the addresses built from
// it stay below the base; the search takes any query. The first line is also tried as the base
// address a preference could hold.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/autoeq_index.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view base = "https://host.example/results";
  auto index = vornek::AutoEqIndex::parse(text, base);
  FUZZ_CHECK(index.has_value() == (size <= vornek::AutoEqIndex::kMaxTextBytes));
  if (!index) return 0;
  FUZZ_CHECK(index->results.size() <= vornek::AutoEqIndex::kMaxResults);
  for (const vornek::AutoEqResult& r : index->results) {
    FUZZ_CHECK(!r.name.empty() && r.name.size() <= vornek::AutoEqIndex::kMaxNameBytes);
    FUZZ_CHECK(!r.source.empty());
    FUZZ_CHECK(!r.path.empty() && r.path.front() != '/' && r.path.back() != '/');
    size_t segments = 0;
    for (size_t at = 0; at <= r.path.size(); ++segments) {
      const size_t slash = std::min(r.path.find('/', at), r.path.size());
      auto segment = vornek::percentDecode(std::string_view(r.path).substr(at, slash - at));
      FUZZ_CHECK(segment && !segment->empty() && *segment != "." && *segment != "..");
      FUZZ_CHECK(segment->find_first_of("/\\") == std::string::npos);
      at = slash + 1;
    }
    FUZZ_CHECK(segments >= 2);
    // Only unreserved characters and escapes: nothing a URL parser could read as a query,
    // fragment, host or step up.
    for (char c : r.path) {
      FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '/');
    }
    const std::string url = vornek::autoEqFileUrl(base, r, false);
    FUZZ_CHECK(url.rfind(std::string(base) + "/", 0) == 0);
    FUZZ_CHECK(url.find_first_of("?# ") == std::string::npos);
  }
  const size_t lineEnd = std::min(text.find('\n'), text.size());
  index->search(text.substr(0, std::min<size_t>(lineEnd, 64)), 20);
  if (auto b = vornek::autoEqBase(text.substr(0, lineEnd))) {
    FUZZ_CHECK(b->rfind("http://", 0) == 0 || b->rfind("https://", 0) == 0);
    FUZZ_CHECK(b->find_first_of("?#@") == std::string::npos);
  }
  return 0;
}
