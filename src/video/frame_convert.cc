#include "video/frame_convert.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vornek::video {

void scaleBgra(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceStride,
               Frame& out) {
  out.bgra.assign(static_cast<size_t>(out.stride) * out.height, 0);
  if (sourceWidth <= 0 || sourceHeight <= 0 || out.width <= 0 || out.height <= 0) return;
  // Bilinear in 16.16 fixed point, centres aligned. Columns are precomputed once per frame.
  struct Column {
    int x0, x1;
    uint32_t w;
  };
  std::vector<Column> columns(static_cast<size_t>(out.width));
  for (int x = 0; x < out.width; ++x) {
    int64_t fx = ((2 * int64_t{x} + 1) * sourceWidth * 65536) / (2 * out.width) - 32768;
    fx = std::clamp<int64_t>(fx, 0, (int64_t{sourceWidth} - 1) * 65536);
    int x0 = static_cast<int>(fx >> 16);
    columns[static_cast<size_t>(x)] = {x0, std::min(x0 + 1, sourceWidth - 1),
                                       static_cast<uint32_t>(fx & 0xFFFF)};
  }
  for (int y = 0; y < out.height; ++y) {
    int64_t fy = ((2 * int64_t{y} + 1) * sourceHeight * 65536) / (2 * out.height) - 32768;
    fy = std::clamp<int64_t>(fy, 0, (int64_t{sourceHeight} - 1) * 65536);
    int y0 = static_cast<int>(fy >> 16);
    int y1 = std::min(y0 + 1, sourceHeight - 1);
    uint32_t wy = static_cast<uint32_t>(fy & 0xFFFF);
    const uint8_t* r0 = source + static_cast<size_t>(y0) * sourceStride;
    const uint8_t* r1 = source + static_cast<size_t>(y1) * sourceStride;
    uint8_t* dst = out.bgra.data() + static_cast<size_t>(y) * out.stride;
    for (int x = 0; x < out.width; ++x) {
      const Column& c = columns[static_cast<size_t>(x)];
      const uint8_t* a = r0 + 4 * c.x0;
      const uint8_t* b = r0 + 4 * c.x1;
      const uint8_t* e = r1 + 4 * c.x0;
      const uint8_t* f = r1 + 4 * c.x1;
      for (int k = 0; k < 3; ++k) {
        uint32_t top = a[k] * (65536 - c.w) + b[k] * c.w;
        uint32_t bottom = e[k] * (65536 - c.w) + f[k] * c.w;
        uint64_t v = (uint64_t{top} * (65536 - wy) + uint64_t{bottom} * wy) >> 32;
        dst[4 * x + k] = static_cast<uint8_t>(v);
      }
      dst[4 * x + 3] = 255;  // depth-24 windows leave the fourth byte undefined
    }
  }
}

std::optional<CropRect> visibleRect(const VideoBuffer& buffer) {
  if (!buffer.data || buffer.width <= 0 || buffer.height <= 0) return std::nullopt;
  // In 64 bits: a hostile size must not wrap the check around.
  const int64_t row = int64_t{buffer.width} * 4;
  if (buffer.stride < row) return std::nullopt;
  if (int64_t{buffer.stride} * (buffer.height - 1) + row > static_cast<int64_t>(buffer.size)) {
    return std::nullopt;
  }
  CropRect whole{0, 0, buffer.width, buffer.height};
  if (!buffer.crop) return whole;
  int64_t x0 = std::clamp<int64_t>(buffer.crop->x, 0, buffer.width);
  int64_t y0 = std::clamp<int64_t>(buffer.crop->y, 0, buffer.height);
  int64_t x1 = std::clamp<int64_t>(int64_t{buffer.crop->x} + buffer.crop->width, 0, buffer.width);
  int64_t y1 = std::clamp<int64_t>(int64_t{buffer.crop->y} + buffer.crop->height, 0, buffer.height);
  // An empty crop (a compositor that has not placed the window yet) shows the whole buffer.
  if (x1 <= x0 || y1 <= y0) return whole;
  return CropRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                  static_cast<int>(y1 - y0)};
}

std::optional<Frame> convertVideoBuffer(const VideoBuffer& buffer, int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  auto rect = visibleRect(buffer);
  if (!rect) return std::nullopt;
  const uint8_t* origin =
      buffer.data + static_cast<size_t>(rect->y) * buffer.stride + static_cast<size_t>(rect->x) * 4;
  // The scaler reads the first three bytes of each pixel; for the layouts that put the padding
  // byte first it starts one byte later, so it reads the colours, never past the pixel.
  bool paddingFirst = buffer.layout == PixelLayout::xRGB || buffer.layout == PixelLayout::xBGR;
  bool redFirst = buffer.layout == PixelLayout::RGBx || buffer.layout == PixelLayout::RGBA ||
                  buffer.layout == PixelLayout::xRGB;
  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  scaleBgra(origin + (paddingFirst ? 1 : 0), rect->width, rect->height, buffer.stride, frame);
  // Scaling treats the channels alike, so the swap is done on the small picture.
  if (redFirst) {
    for (size_t i = 0; i + 3 < frame.bgra.size(); i += 4)
      std::swap(frame.bgra[i], frame.bgra[i + 2]);
  }
  return frame;
}

}  // namespace vornek::video
