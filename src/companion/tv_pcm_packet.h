#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vornek {

// The packets of the TV PCM stream: a 12-byte header of three little-endian 32-bit words
// (the magic "FPQE", the sample rate in Hz, the frame count) and then the frames, each a left
// and a right 32-bit little-endian float. Samples are clamped to [-1, 1]; NaN goes out as 1.
inline constexpr uint32_t kTvPcmMagic = 0x45515046;  // "FPQE" as little-endian bytes
inline constexpr size_t kTvPcmHeaderBytes = 12;
inline constexpr uint32_t kTvPcmDefaultRate = 48000;  // sent when the render's rate is unknown

// One packet of interleaved stereo frames (left, right, ...); an odd last sample is dropped.
std::vector<uint8_t> tvPcmPacket(uint32_t sampleRate, std::span<const float> interleaved);

}  // namespace vornek
