// GraphicEQ text as a user picks the file AutoEQ publishes, and any other text that reaches the
// importer: either eight bands within the page's ranges with a volume the output can take and a
// finite fit error, or a message naming a line; a graphic text that parses always imports.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "app/eq/eq_limits.h"
#include "app/eq_fit.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto graphic = vornek::GraphicEq::parse(text);
  FUZZ_CHECK(graphic.eq.has_value() != graphic.error.has_value());
  if (graphic.eq) {
    const auto& p = graphic.eq->points;
    FUZZ_CHECK(p.size() >= 2 && p.size() <= vornek::GraphicEq::kMaxPoints);
    // By frequency only: a point repeated at one frequency keeps the file's order.
    FUZZ_CHECK(std::is_sorted(p.begin(), p.end(),
                              [](const auto& x, const auto& y) { return x.first < y.first; }));
    for (const auto& [hz, db] : p) FUZZ_CHECK(hz > 0 && std::isfinite(db));
  } else {
    FUZZ_CHECK(!graphic.error->message.empty() && graphic.error->line >= 0);
  }

  auto imported = vornek::importEqText(text);
  FUZZ_CHECK(imported.eq.has_value() != imported.error.has_value());
  if (vornek::GraphicEq::looksLike(text))
    FUZZ_CHECK(imported.eq.has_value() == graphic.eq.has_value());
  if (!imported.eq) {
    FUZZ_CHECK(!imported.error->message.empty() && imported.error->line >= 0);
    return 0;
  }
  const auto& eq = *imported.eq;
  for (size_t i = 0; i < eq.bands.size(); ++i) {
    const auto& b = eq.bands[i];
    FUZZ_CHECK(vornek::eq::kLimits.frequency.contains(b.frequency));
    FUZZ_CHECK(b.gain >= -12 && b.gain <= 12);
    FUZZ_CHECK(b.q >= 0.1 && b.q <= 18);
    if (i > 0) FUZZ_CHECK(eq.bands[i - 1].frequency <= b.frequency);
  }
  FUZZ_CHECK(eq.volumeDb >= -60 && eq.volumeDb <= 0);
  FUZZ_CHECK(std::isfinite(eq.fitErrorDb) && eq.fitErrorDb >= 0);
  FUZZ_CHECK(!eq.summary().empty());
  return 0;
}
