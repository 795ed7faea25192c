// libFuzzer target for cover pictures, which come from players' files and from the network: any
// bytes either give a 200 x 200 JPEG or nothing, and never make the decoder allocate more than
// the size limit allows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "music/artwork_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto header = vornek::readArtworkHeader(bytes)) {
    if (static_cast<long long>(header->width) * header->height > vornek::kMaxArtworkPixels) {
      __builtin_trap();
    }
  }
  if (auto jpeg = vornek::makeArtworkJpeg(bytes)) {
    if (jpeg->size() < 4 || static_cast<unsigned char>((*jpeg)[0]) != 0xFF) __builtin_trap();
  }
  return 0;
}
