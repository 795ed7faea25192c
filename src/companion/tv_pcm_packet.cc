/*
 * Serialises interleaved two-channel floats into one packet of little-endian 32-bit words: a
 * three-word header, then the samples.
 */
#include "companion/tv_pcm_packet.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vornek {

std::vector<uint8_t> tvPcmPacket(uint32_t sampleRate, std::span<const float> interleaved) {
  // An unpaired last sample is dropped: 5 floats give 2 frames, so 16 payload bytes.
  const size_t frames = interleaved.size() / 2;
  std::vector<uint8_t> packet(kTvPcmHeaderBytes + 8 * frames);
  uint8_t* out = packet.data();
  // Advances out with no bounds check, so the size allocated above must cover every call.
  auto put = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(v >> (8 * i));
  };
  put(kTvPcmMagic);
  put(sampleRate == 0 ? kTvPcmDefaultRate : sampleRate);
  put(static_cast<uint32_t>(frames));
  for (size_t i = 0; i < 2 * frames; ++i) {
    const float v = interleaved[i];
    put(std::bit_cast<uint32_t>(std::isnan(v) ? 1.0f : std::clamp(v, -1.0f, 1.0f)));
  }
  return packet;
}

}  // namespace vornek
