#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "video/window_source.h"

namespace vornek::video {

// Scales a BGRA image bilinearly into `out` (whose width, height and stride are set).
void scaleBgra(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceStride,
               Frame& out);

// Byte order of a 32-bit pixel in memory, as PipeWire's SPA_VIDEO_FORMAT_* names them.
enum class PixelLayout { BGRx, RGBx, BGRA, RGBA, xRGB, xBGR };

struct CropRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// One buffer as a video stream delivers it: `size` bytes from `data`, rows `stride` bytes apart,
// `width` x `height` pixels; `crop`, when given, is the part that shows (a window arrives as a
// full-size buffer with the window somewhere inside it).
struct VideoBuffer {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int width = 0;
  int height = 0;
  int stride = 0;
  PixelLayout layout = PixelLayout::BGRx;
  std::optional<CropRect> crop;
};

// The visible rectangle of a buffer: the crop clipped to the buffer, or the whole buffer when
// there is no crop or it is empty. Nothing when the buffer itself is malformed (no pixels, a
// stride shorter than a row, fewer bytes than the rows need).
std::optional<CropRect> visibleRect(const VideoBuffer& buffer);

// The visible part of `buffer` scaled to exactly `width` x `height`, in B, G, R, A order with an
// opaque alpha. Nothing when the buffer is malformed.
std::optional<Frame> convertVideoBuffer(const VideoBuffer& buffer, int width, int height);

}  // namespace vornek::video
