// Audio files given to the render tool: the input is decoded by libsndfile (WAV, FLAC, AIFF and
// whatever else it recognises) and then checked and rendered by us. A file that cannot be read
// must fail with an error and leave no output, temporary or final; a file that renders must
// give a readable output of the input's shape with as many frames as were reported.

#include <sndfile.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "render/renderer.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;

size_t entries(const fs::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vornek::testkit::TempFolder folder("fuzz-audio");
  const fs::path input = folder.path / "input";
  const fs::path output = folder.path / "output.wav";
  std::error_code ec;
  fs::remove(output, ec);
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  vornek::RenderOptions options;
  options.inputPath = input.string();
  options.outputPath = output.string();
  options.container = vornek::RenderOptions::Container::wav;
  options.bands = {{1000, 6, 1.2, vornek::EQDspProcessor::FilterType::peaking}};
  options.hpfFreq = 40;
  const vornek::RenderResult result = vornek::renderFile(options);

  if (!result.ok) {
    FUZZ_CHECK(!result.error.empty());
    FUZZ_CHECK(entries(folder.path) == 1);  // the input alone
    return 0;
  }
  FUZZ_CHECK(entries(folder.path) == 2);
  SF_INFO in{}, out{};
  SNDFILE* source = sf_open(input.c_str(), SFM_READ, &in);
  SNDFILE* rendered = sf_open(output.c_str(), SFM_READ, &out);
  FUZZ_CHECK(source && rendered);
  FUZZ_CHECK(out.channels == in.channels && out.samplerate == in.samplerate);
  FUZZ_CHECK(uint64_t(out.frames) == result.frames);
  sf_close(source);
  sf_close(rendered);
  return 0;
}
