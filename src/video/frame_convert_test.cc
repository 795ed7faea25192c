/*
 * Checks visibleRect and convertVideoBuffer against synthetic pixels whose colours are known in
 * advance. One test runs the byte layouts, strides and crops at the visible size, where the scaler
 * blends nothing and the result can be compared byte for byte. Another halves a crop to show that
 * sampling stays inside it, and the last feeds in buffers that must be refused. makeBuffer and
 * expectShows share colourAt, one writing its colours and the other computing them again from the
 * crop's offset.
 */
#include "video/frame_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vornek::video {
namespace {

// A colour per pixel that differs in every channel, so a swapped or shifted channel shows.
std::array<uint8_t, 3> colourAt(int x, int y) {
  // The cast keeps the low eight bits: blue reaches 255 at x = 35 and goes on with 6 at x = 36.
  // The comparison still holds, since the expected values come from this function too.
  return {static_cast<uint8_t>(10 + x * 7), static_cast<uint8_t>(100 + y * 5),
          static_cast<uint8_t>(200 - x - y)};  // B, G, R
}

// A synthetic buffer as a compositor would fill it: `layout` byte order, rows `stride` apart
// with the padding and the padding byte of each pixel filled with junk.
std::vector<uint8_t> makeBuffer(PixelLayout layout, int width, int height, int stride) {
  std::vector<uint8_t> bytes(static_cast<size_t>(stride) * height, 0x5A);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto [b, g, r] = colourAt(x, y);
      uint8_t* p = bytes.data() + static_cast<size_t>(y) * stride + 4 * x;
      std::array<uint8_t, 4> px{};
      switch (layout) {
        case PixelLayout::BGRx:
        case PixelLayout::BGRA:
          // The junk 0x33 in the fourth byte makes the later check for 255 prove that the scaler
          // writes the alpha itself.
          px = {b, g, r, 0x33};
          break;
        case PixelLayout::RGBx:
        case PixelLayout::RGBA:
          px = {r, g, b, 0x33};
          break;
        case PixelLayout::xRGB:
          px = {0x33, r, g, b};
          break;
        case PixelLayout::xBGR:
          px = {0x33, b, g, r};
          break;
      }
      std::copy(px.begin(), px.end(), p);
    }
  }
  return bytes;
}

// Whether `frame` shows exactly the buffer's pixels from (x0, y0) on, opaque.
void expectShows(const Frame& frame, int x0, int y0) {
  // A failed ASSERT leaves only this helper, at the first wrong pixel; the caller's loop goes on
  // with its next case.
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      auto [b, g, r] = colourAt(x0 + x, y0 + y);
      const uint8_t* p = frame.bgra.data() + static_cast<size_t>(y) * frame.stride + 4 * x;
      ASSERT_EQ(p[0], b) << "at " << x << "," << y;
      ASSERT_EQ(p[1], g) << "at " << x << "," << y;
      ASSERT_EQ(p[2], r) << "at " << x << "," << y;
      ASSERT_EQ(p[3], 255) << "at " << x << "," << y;
    }
  }
}

TEST(VideoBufferConversion, EveryLayoutCropAndStride) {
  struct Case {
    const char* why;
    PixelLayout layout;
    int stride;                    // of a 40 x 30 buffer
    std::optional<CropRect> crop;  // requested
    CropRect shown;                // expected visible rectangle
  };
  // Both ends of a crop are clamped before its size is taken: 30 + 50 is cut to 40 and 20 + 50 to
  // 30, which leaves 10 x 10, while -5 + 15 and -5 + 10 leave 10 x 5 from the origin.
  const Case cases[] = {
      {"BGRx, tight rows, whole buffer", PixelLayout::BGRx, 160, std::nullopt, {0, 0, 40, 30}},
      {"RGBx swaps red and blue", PixelLayout::RGBx, 160, std::nullopt, {0, 0, 40, 30}},
      {"BGRA alpha ignored", PixelLayout::BGRA, 160, std::nullopt, {0, 0, 40, 30}},
      {"RGBA", PixelLayout::RGBA, 160, std::nullopt, {0, 0, 40, 30}},
      {"xRGB padding first", PixelLayout::xRGB, 160, std::nullopt, {0, 0, 40, 30}},
      {"xBGR padding first", PixelLayout::xBGR, 160, std::nullopt, {0, 0, 40, 30}},
      {"padded rows are skipped", PixelLayout::BGRx, 192, std::nullopt, {0, 0, 40, 30}},
      {"window inside a full-size buffer",
       PixelLayout::BGRx,
       192,
       CropRect{5, 7, 20, 10},
       {5, 7, 20, 10}},
      {"crop with an RGB layout", PixelLayout::xRGB, 176, CropRect{3, 2, 30, 20}, {3, 2, 30, 20}},
      {"crop past the edge is clipped",
       PixelLayout::BGRx,
       160,
       CropRect{30, 20, 50, 50},
       {30, 20, 10, 10}},
      {"crop at a negative origin is clipped",
       PixelLayout::RGBx,
       160,
       CropRect{-5, -5, 15, 10},
       {0, 0, 10, 5}},
      {"empty crop shows the whole buffer",
       PixelLayout::BGRx,
       160,
       CropRect{4, 4, 0, 0},
       {0, 0, 40, 30}},
      {"crop wholly outside shows the whole buffer",
       PixelLayout::BGRx,
       160,
       CropRect{100, 100, 10, 10},
       {0, 0, 40, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto bytes = makeBuffer(c.layout, 40, 30, c.stride);
    VideoBuffer buffer{bytes.data(), bytes.size(), 40, 30, c.stride, c.layout, c.crop};
    auto rect = visibleRect(buffer);
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->x, c.shown.x);
    EXPECT_EQ(rect->y, c.shown.y);
    EXPECT_EQ(rect->width, c.shown.width);
    EXPECT_EQ(rect->height, c.shown.height);
    // At the visible size the scaler copies pixel for pixel.
    auto frame = convertVideoBuffer(buffer, c.shown.width, c.shown.height);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->stride, c.shown.width * 4);
    // With equal sizes each output column falls on its source column with weight 0: for x = 5 and
    // width 20 the position is 11 * 20 * 65536 / 40 - 32768 = 5 * 65536.
    expectShows(*frame, c.shown.x, c.shown.y);
  }
}

// Halving the 32-pixel crop blends columns in pairs: output column 0 takes buffer columns 32 and
// 33 in equal parts. Column 31 is red, so sampling left of the crop would lower blue and raise
// red.
TEST(VideoBufferConversion, ScalesTheCropNotTheBuffer) {
  // The left half red, the right half blue; the crop holds only the blue half.
  const int w = 64, h = 32, stride = w * 4;
  std::vector<uint8_t> bytes(static_cast<size_t>(stride) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = bytes.data() + y * stride + 4 * x;
      bool right = x >= 32;
      p[0] = right ? 255 : 0;
      p[1] = 0;
      p[2] = right ? 0 : 255;
      p[3] = 0;
    }
  }
  VideoBuffer buffer{bytes.data(),      bytes.size(),           w, h, stride,
                     PixelLayout::BGRx, CropRect{32, 0, 32, 32}};
  auto frame = convertVideoBuffer(buffer, 16, 16);
  ASSERT_TRUE(frame);
  // The weights add up to 65536 in each direction, so an even colour comes back as exactly 255 and
  // 0.
  for (size_t i = 0; i < frame->bgra.size(); i += 4) {
    ASSERT_EQ(frame->bgra[i], 255);
    ASSERT_EQ(frame->bgra[i + 2], 0);
  }
}

TEST(VideoBufferConversion, MalformedBuffersGiveNothing) {
  std::vector<uint8_t> bytes(160 * 30);
  struct Case {
    const char* why;
    VideoBuffer buffer;
    int outWidth = 20;
    int outHeight = 10;
  };
  // The 4800 bytes hold 30 rows of 160 exactly, so one byte less is already too few.
  const Case cases[] = {
      {"no data", {nullptr, bytes.size(), 40, 30, 160, PixelLayout::BGRx, std::nullopt}},
      {"stride shorter than a row",
       {bytes.data(), bytes.size(), 40, 30, 120, PixelLayout::BGRx, std::nullopt}},
      {"fewer bytes than the rows need",
       {bytes.data(), bytes.size() - 1, 40, 30, 160, PixelLayout::BGRx, std::nullopt}},
      {"rows beyond the bytes through a large stride",
       {bytes.data(), bytes.size(), 40, 30, 1 << 30, PixelLayout::BGRx, std::nullopt}},
      {"zero size", {bytes.data(), bytes.size(), 0, 30, 160, PixelLayout::BGRx, std::nullopt}},
      {"negative height",
       {bytes.data(), bytes.size(), 40, -3, 160, PixelLayout::BGRx, std::nullopt}},
      {"no output size",
       {bytes.data(), bytes.size(), 40, 30, 160, PixelLayout::BGRx, std::nullopt},
       0,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(convertVideoBuffer(c.buffer, c.outWidth, c.outHeight));
  }
  // The last row may end right after its pixels, without the padding of the others.
  std::vector<uint8_t> padded(192 * 29 + 160);
  // Needs 29 * 192 + 160 = 5728 bytes, where 30 full rows would take 5760.
  VideoBuffer tight{padded.data(), padded.size(), 40, 30, 192, PixelLayout::BGRx, std::nullopt};
  EXPECT_TRUE(convertVideoBuffer(tight, 20, 10));
}

}  // namespace
}  // namespace vornek::video
