/*
 * Checks tvPcmPacket against the packet format from outside, first with one block compared byte
 * for byte and then with a table of header cases. The first test pins down byte order, clamping
 * and NaN handling. The second reads the header words back and compares them with the expected
 * rate and frame count.
 */
#include "companion/tv_pcm_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornek {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(TvPcmPacket, FramesAKnownBlockByteForByte) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Frames: (0.5, -0.25), (2, -3) clamped, (NaN, -inf).
  const float samples[] = {0.5f, -0.25f, 2.0f, -3.0f, nan, -inf};
  const Bytes expected = {
      'F',  'P',  'Q',  'E',                           // magic
      0x44, 0xAC, 0x00, 0x00,                          // 44100 Hz
      0x03, 0x00, 0x00, 0x00,                          // three frames
      0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0xBE,  // 0.5, -0.25
      0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0xBF,  // 1, -1
      0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0xBF,  // NaN as 1, -inf as -1
  };
  EXPECT_EQ(tvPcmPacket(44100, samples), expected);
}

TEST(TvPcmPacket, HeaderEdges) {
  const struct {
    const char* reason;
    uint32_t rate;
    std::vector<float> samples;
    uint32_t sentRate;
    size_t frames;
  } cases[] = {
      {"an unknown rate goes out as 48 kHz", 0, {0.1f, 0.2f}, 48000, 1},
      {"a high rate is sent as it is", 192000, {0.1f, 0.2f}, 192000, 1},
      {"no frames: the header alone", 48000, {}, 48000, 0},
      {"an odd last sample is no frame", 48000, {0.1f, 0.2f, 0.3f}, 48000, 1},
  };
  // The top byte is widened to uint32_t before its shift, because a promoted int would overflow
  // for values of 0x80 and above.
  auto u32 = [](const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
  };
  for (const auto& c : cases) {
    const Bytes packet = tvPcmPacket(c.rate, c.samples);
    // Stops the test on a wrong size, so the reads below cannot index past a short packet.
    ASSERT_EQ(packet.size(), kTvPcmHeaderBytes + 8 * c.frames) << c.reason;
    EXPECT_EQ(u32(packet, 0), kTvPcmMagic) << c.reason;
    EXPECT_EQ(u32(packet, 4), c.sentRate) << c.reason;
    EXPECT_EQ(u32(packet, 8), c.frames) << c.reason;
  }
}

}  // namespace
}  // namespace vornek
