#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "video/window_source.h"

namespace vornek::video {

// libturbojpeg compressor for captured frames: quality 68, 4:2:0 chroma. One encoder per encode
// queue; the compressor handle is created once and reused (about a tenth of the time of a
// 1280x720 encode goes into creating one).
//
// Thread safety: none; one thread at a time.
class JpegEncoder {
 public:
  static constexpr int kQuality = 68;

  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // The JPEG of a BGRA frame (alpha ignored), or nothing when the frame is malformed or the
  // library fails.
  std::optional<std::string> encode(const Frame& frame);

 private:
  void* handle = nullptr;  // tjhandle, created on first use
};

}  // namespace vornek::video
