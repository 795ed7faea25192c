// The render tool's band file. Whatever it holds, the tool either gets at most eight bands with
// every value inside the accepted ranges, or one line of error text; reading the file gives the
// same answer as parsing its text.

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "render/render_options.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using vornek::RenderLimits;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vornek::testkit::TempFolder folder("fuzz-bands");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const vornek::BandsResult parsed = vornek::parseBandsJson(text);
  if (parsed.bands) {
    FUZZ_CHECK(parsed.error.empty());
    FUZZ_CHECK(parsed.bands->size() <= RenderLimits::kMaxBands);
    for (const auto& band : *parsed.bands) {
      FUZZ_CHECK(band.frequency >= RenderLimits::kMinFrequency &&
                 band.frequency <= RenderLimits::kMaxFrequency);
      FUZZ_CHECK(band.gain >= RenderLimits::kMinGain && band.gain <= RenderLimits::kMaxGain);
      FUZZ_CHECK(band.q >= RenderLimits::kMinQ && band.q <= RenderLimits::kMaxQ);
    }
  } else {
    FUZZ_CHECK(!parsed.error.empty());
    FUZZ_CHECK(parsed.error.find('\n') == std::string::npos);
  }

  const fs::path file = folder.path / "bands.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  const vornek::BandsResult read = vornek::readBandsFile(file.string());
  FUZZ_CHECK(read.bands == parsed.bands);
  if (!read.bands) FUZZ_CHECK(read.error.ends_with(parsed.error));
  return 0;
}
