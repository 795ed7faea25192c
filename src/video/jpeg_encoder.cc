/*
 * Compresses one captured frame at a time into a JPEG string through libturbojpeg. The frame's
 * sizes are checked before the library reads its pixels, and the compressor handle made by the
 * first valid frame serves later ones until destruction.
 */
#include "video/jpeg_encoder.h"

#include <turbojpeg.h>

namespace vornek::video {

JpegEncoder::JpegEncoder() = default;

JpegEncoder::~JpegEncoder() {
  if (handle) tjDestroy(static_cast<tjhandle>(handle));
}

std::optional<std::string> JpegEncoder::encode(const Frame& frame) {
  if (frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4) return std::nullopt;
  // The last row needs no padding: at width 100, height 2 and stride 512, 512 + 400 = 912 bytes
  // suffice.
  if (frame.bgra.size() < static_cast<size_t>(frame.stride) * (frame.height - 1) +
                              static_cast<size_t>(frame.width) * 4) {
    return std::nullopt;
  }
  if (!handle) handle = tjInitCompress();
  if (!handle) return std::nullopt;
  // A null pointer makes the library allocate the output, which must go back through tjFree, also
  // after a failed call.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(static_cast<tjhandle>(handle), frame.bgra.data(), frame.width, frame.stride,
                       frame.height, TJPF_BGRX, &out, &size, TJSAMP_420, kQuality, TJFLAG_FASTDCT);
  std::optional<std::string> result;
  if (rc == 0 && out && size > 0) result.emplace(reinterpret_cast<const char*>(out), size);
  if (out) tjFree(out);
  return result;
}

}  // namespace vornek::video
