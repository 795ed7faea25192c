// Parametric EQ text as a user pastes it or picks a file: any bytes either become filters the
// equaliser can reproduce exactly or a message naming a line of the text; what is accepted
// formats to text that reads back to the same filters.

#include <cmath>
#include <cstdint>
#include <string_view>

#include "app/parametric_eq.h"
#include "app/eq/eq_limits.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vornek::ParametricEq::parse(text);
  FUZZ_CHECK(r.eq.has_value() != r.error.has_value());
  if (r.error) {
    FUZZ_CHECK(!r.error->message.empty());
    FUZZ_CHECK(r.error->line >= 0);
    return 0;
  }
  FUZZ_CHECK(r.eq->filters.size() <= vornek::ParametricEq::kMaxFilters);
  for (const auto& f : r.eq->filters) {
    FUZZ_CHECK(vornek::eq::kLimits.frequency.contains(f.frequency));
    FUZZ_CHECK(f.gain >= -12 && f.gain <= 12);
    FUZZ_CHECK(f.q >= 0.1 && f.q <= 18);
  }
  if (r.eq->preampDb) FUZZ_CHECK(*r.eq->preampDb <= 0 && *r.eq->preampDb >= -60);
  auto again = vornek::ParametricEq::parse(r.eq->format());
  FUZZ_CHECK(again.eq && again.eq->filters == r.eq->filters);
  // Preamps from several lines are summed; the export writes their sum once.
  FUZZ_CHECK(again.eq->preampDb == r.eq->preampDb);
  return 0;
}
