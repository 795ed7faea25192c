/*
 * Checks the ring's exact arithmetic and its longer-run behaviour from a single thread, without
 * real clocks or devices. Inputs are either constants, which show the gain, or frame numbers,
 * which show the position an output came from. A table runs short cases, each on a fresh ring, and
 * reads state through snapshot(); the separate tests after it sweep capacities and pacing, restart
 * a late reader, use a small ring and interleaved output, and simulate two drifting clocks. Many
 * expected numbers follow from the class's levels and correction factors, so changing one of those
 * means working them out again.
 */
#include "audio/stereo_audio_ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vornek {
namespace {

// Large enough for the levels to take their unscaled values: target fill 4096, overflow 16384,
// overrun at 260096 and a secondary delay of up to 253952.
constexpr int64_t kCapacity = 262144;

// Writes frames whose value is their own frame number (exact in float below 2^24), so that an
// output sample tells which frame it came from.
void writeNumbered(StereoAudioRingBuffer& ring, int64_t n) {
  // Continues from the ring's own write position, so several calls on one ring number their frames
  // without a gap.
  const uint64_t first = ring.snapshot().writePos;
  std::vector<float> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    l[size_t(i)] = float(first + uint64_t(i));
    // The right channel is negated so that swapped channels would fail a comparison.
    r[size_t(i)] = -float(first + uint64_t(i));
  }
  ring.write(l.data(), r.data(), n);
}

void writeConstant(StereoAudioRingBuffer& ring, int64_t n, float value) {
  std::vector<float> l(size_t(n), value), r(size_t(n), value);
  ring.write(l.data(), r.data(), n);
}

struct Out {
  std::vector<float> l, r;
};

// Buffers start at 99 so that a sample the ring left unwritten does not pass for silence. A
// negative n makes empty buffers but still reaches read() as given, which lets a case test it.
Out readPrimary(StereoAudioRingBuffer& ring, int64_t n, double ratio = 1.0) {
  Out o{std::vector<float>(size_t(std::max<int64_t>(n, 0)), 99.f),
        std::vector<float>(size_t(std::max<int64_t>(n, 0)), 99.f)};
  ring.read(o.l.data(), o.r.data(), 1, n, ratio);
  return o;
}

Out readSecondary(StereoAudioRingBuffer& ring, int64_t n, uint64_t delay, double ratio = 1.0,
                  float gain = 1.0f) {
  Out o{std::vector<float>(size_t(n), 99.f), std::vector<float>(size_t(n), 99.f)};
  ring.readSecondary(o.l.data(), o.r.data(), 1, n, delay, ratio, gain);
  return o;
}

// One table row; check receives a ring of kCapacity frames that nothing has touched.
struct RingCase {
  std::string reason;
  std::function<void(StereoAudioRingBuffer&)> check;
};

class RingEdgeCases : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingEdgeCases, Holds) {
  StereoAudioRingBuffer ring(kCapacity);
  GetParam().check(ring);
}

const float kStep = StereoAudioRingBuffer::kRampStep;

INSTANTIATE_TEST_SUITE_P(
    Table, RingEdgeCases,
    ::testing::Values(
        RingCase{"a fresh ring reads silence and keeps buffering",
                 [](StereoAudioRingBuffer& ring) {
                   Out o = readPrimary(ring, 512);
                   for (float v : o.l) EXPECT_EQ(v, 0.0f);
                   EXPECT_TRUE(ring.snapshot().buffering);
                   EXPECT_EQ(ring.snapshot().readPos, 0u);
                 }},
        RingCase{"2047 frames are not enough to start; 2048 start with a 1/240 ramp",
                 [](StereoAudioRingBuffer& ring) {
                   writeConstant(ring, 2047, 0.5f);
                   Out held = readPrimary(ring, 64);
                   for (float v : held.l) EXPECT_EQ(v, 0.0f);
                   EXPECT_TRUE(ring.snapshot().buffering);
                   writeConstant(ring, 1, 0.5f);
                   Out o = readPrimary(ring, 16);
                   EXPECT_FALSE(ring.snapshot().buffering);
                   for (int i = 0; i < 16; ++i) {
                     // The first audible frame already carries one ramp step, hence i + 1. The
                     // fill of 2048 also slows the reader by 0.06 %, which a constant input hides.
                     EXPECT_NEAR(o.l[size_t(i)], 0.5f * kStep * float(i + 1), 1e-6) << i;
                   }
                 }},
        RingCase{"4096 buffered at ratio 1: step exactly 1, the input delayed once ramped up",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 4096);
                   Out o = readPrimary(ring, 1000);
                   // Checking starts after 240 frames because the ramp, a float sum of 1/240
                   // steps, is capped at exactly 1 by then.
                   for (int i = 240; i < 1000; ++i) {
                     EXPECT_EQ(o.l[size_t(i)], float(i)) << i;
                     EXPECT_EQ(o.r[size_t(i)], -float(i)) << i;
                   }
                   EXPECT_EQ(ring.snapshot().fracPos, 0.0);
                   EXPECT_EQ(ring.snapshot().readPos, 1000u);
                 }},
        RingCase{"20000 buffered: jump to 4096 behind the writer and ramp from 0",
                 [](StereoAudioRingBuffer& ring) {
                   // Above the overflow limit of 16384 but below the writer's own limit of 260096,
                   // so the jump to frame 15904 happens in read().
                   writeNumbered(ring, 20000);
                   Out o = readPrimary(ring, 2);
                   EXPECT_FLOAT_EQ(o.l[0], kStep * float(20000 - 4096));
                   EXPECT_FLOAT_EQ(o.l[1], 2 * kStep * float(20000 - 4096 + 1));
                 }},
        RingCase{"6144 buffered: the reader runs 0.06 % fast",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 6144);
                   readPrimary(ring, 1);
                   // (6144 - 4096) / 4096 * 0.0012 = 0.0006: one output moves the reader by 1.0006
                   // frames, a whole one plus this fraction.
                   EXPECT_NEAR(ring.snapshot().fracPos, 0.0006, 1e-12);
                   EXPECT_EQ(ring.snapshot().readPos, 1u);
                 }},
        RingCase{"100 buffered: the reader runs about 0.117 % slow",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 4096);
                   readPrimary(ring, 3996);  // step 1 exactly: 100 frames remain
                   // 100 is far below the prime threshold, but the reader is already playing, and
                   // the threshold counts only while buffering.
                   readPrimary(ring, 1);
                   const double c = (100.0 - 4096.0) / 4096.0 * 0.0012;
                   // The step is about 0.99883, less than a whole frame, so all of it stays in
                   // fracPos and readPos does not move.
                   EXPECT_NEAR(ring.snapshot().fracPos, 1.0 + c, 1e-12);
                   EXPECT_EQ(ring.snapshot().readPos, 3996u);
                 }},
        RingCase{"the correction is clamped to 0.25 %",
                 [](StereoAudioRingBuffer& ring) {
                   // Just under the overflow limit, where the correction before clamping is 11904
                   // / 4096 * 0.0012, about 0.0035.
                   writeNumbered(ring, 16000);
                   readPrimary(ring, 1);
                   EXPECT_NEAR(ring.snapshot().fracPos, 0.0025, 1e-12);
                 }},
        RingCase{"a ratio of 0.91875 (44.1 kHz into 48 kHz) steps by that plus the correction",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 4096);
                   Out o = readPrimary(ring, 300, 0.91875);
                   // Output 299 lies 299 steps on, at about frame 274.706, and interpolating
                   // between numbered frames returns that position itself.
                   EXPECT_NEAR(o.l[299], 299 * 0.91875, 1e-3);
                 }},
        RingCase{"the writer more than 260096 frames ahead moves the reader to 4096 behind",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 260096);
                   EXPECT_EQ(ring.snapshot().readPos, 0u);
                   writeNumbered(ring, 1);
                   EXPECT_EQ(ring.snapshot().readPos, 260097u - 4096u);
                   EXPECT_EQ(ring.snapshot().fracPos, 0.0);
                 }},
        RingCase{"exactly one remaining frame is played unchanged and the fraction cleared",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 4096);
                   readPrimary(ring, 4095);
                   Out o = readPrimary(ring, 1, 1.5);
                   EXPECT_EQ(o.l[0], 4095.0f);
                   EXPECT_EQ(ring.snapshot().fracPos, 0.0);
                   EXPECT_EQ(ring.snapshot().readPos, 4096u);
                 }},
        RingCase{"an underrun fades out, then waits for 2048 frames and fades back in",
                 [](StereoAudioRingBuffer& ring) {
                   writeConstant(ring, 2048, 1.0f);
                   // A fill of 2048 makes the step 0.9994, so 2047 outputs use about 2045.8 frames
                   // and leave a little over two.
                   Out drained = readPrimary(ring, 2047);  // ramped up to 1, ~2 frames left
                   EXPECT_EQ(drained.l[2046], 1.0f);
                   // Three outputs still use the remaining frames, the last of them
                   // uninterpolated; the other nine fade from 1 to 231/240.
                   Out o = readPrimary(ring, 12);  // runs dry within this call
                   EXPECT_TRUE(ring.snapshot().buffering);
                   EXPECT_NEAR(o.l[11] - o.l[10], -kStep, 1e-6);
                   EXPECT_LT(o.l[11], 1.0f);
                   writeConstant(ring, 2047, 1.0f);
                   const uint64_t readPos = ring.snapshot().readPos;
                   Out still = readPrimary(ring, 4);  // below the prime threshold: still fading
                   EXPECT_NEAR(still.l[0], o.l[11] - kStep, 1e-6);
                   EXPECT_EQ(ring.snapshot().readPos, readPos);
                   writeConstant(ring, 1, 1.0f);
                   Out back = readPrimary(ring, 2);
                   // The ramp turns round where the fade had got to instead of restarting at 0, so
                   // there is no jump in level.
                   EXPECT_NEAR(back.l[0], still.l[3] + kStep, 1e-6);
                   EXPECT_FALSE(ring.snapshot().buffering);
                 }},
        RingCase{"reset forgets positions and primes again",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 5000);
                   readPrimary(ring, 100);
                   readSecondary(ring, 10, 2048);
                   ring.reset();
                   auto s = ring.snapshot();
                   EXPECT_EQ(s.writePos, 0u);
                   EXPECT_EQ(s.readPos, 0u);
                   EXPECT_TRUE(s.buffering);
                   EXPECT_FALSE(s.secInitialized);
                   Out o = readPrimary(ring, 4);
                   EXPECT_EQ(o.l[3], 0.0f);
                 }},
        RingCase{"a secondary delay of 100 frames is raised to 2048",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 10000);
                   Out o = readSecondary(ring, 1, 100);
                   EXPECT_EQ(o.l[0], float(10000 - 2048));
                 }},
        RingCase{"a secondary delay of 300000 frames is limited to 253952",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 255000);
                   // The ceiling is 262144 - 8192. One output at that delay needs 254465 frames
                   // written, so 255000 is enough to play, and frame 1048 is still held.
                   Out o = readSecondary(ring, 1, 300000);
                   EXPECT_EQ(o.l[0], float(255000 - 253952));
                 }},
        RingCase{"the secondary holds and decays until it has enough history",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 3000);
                   Out o = readSecondary(ring, 8, 3000);  // needs 3000 + 8 + 512
                   for (float v : o.l) EXPECT_EQ(v, 0.0f);
                   EXPECT_FALSE(ring.snapshot().secInitialized);
                 }},
        RingCase{"the secondary applies its gain, clamped to 0...1, and decays on a hold",
                 [](StereoAudioRingBuffer& ring) {
                   writeConstant(ring, 5000, 0.5f);
                   Out full = readSecondary(ring, 4, 2048, 1.0, 1.5f);
                   EXPECT_EQ(full.l[3], 0.5f);
                   Out half = readSecondary(ring, 4, 2048, 1.0, 0.5f);
                   EXPECT_EQ(half.l[3], 0.25f);
                   // Asking for more history than exists: the last value decays by 0.92.
                   Out held = readSecondary(ring, 2, 4500);
                   // 2 + 4500 + 512 exceeds the 5000 written, so the whole block is a hold: 0.23,
                   // then 0.2116. The gain is not applied again because the held value already
                   // includes it.
                   EXPECT_FLOAT_EQ(held.l[0], 0.25f * 0.92f);
                   EXPECT_FLOAT_EQ(held.l[1], 0.25f * 0.92f * 0.92f);
                 }},
        RingCase{"the secondary re-synchronises when it drifts 4097 frames from its target",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 6000);
                   readSecondary(ring, 1, 2048);
                   EXPECT_EQ(ring.snapshot().secReadPos, uint64_t(6000 - 2048 + 1));
                   writeNumbered(ring, 4096);  // target moved 4096: kept, corrected slowly
                   // The reader is 4095 frames short of its target, inside the 4097 limit, so it
                   // keeps its place and steps by 1.002, the largest correction.
                   readSecondary(ring, 1, 2048);
                   EXPECT_EQ(ring.snapshot().secReadPos, uint64_t(6000 - 2048 + 2));
                   writeNumbered(ring, 4096);  // now 8191 away: jump
                   // A target of 12144 against a position of 3954 is past the limit, so the reader
                   // lands on the target and plays it at once.
                   Out o = readSecondary(ring, 1, 2048);
                   EXPECT_EQ(o.l[0], float(14192 - 2048));
                 }},
        RingCase{"the secondary never disturbs the primary",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 8000);
                   readPrimary(ring, 100);
                   auto before = ring.snapshot();
                   readSecondary(ring, 512, 2048, 1.1, 0.7f);
                   auto after = ring.snapshot();
                   EXPECT_EQ(before.readPos, after.readPos);
                   EXPECT_EQ(before.fracPos, after.fracPos);
                   EXPECT_EQ(before.gainRamp, after.gainRamp);
                 }},
        RingCase{"bad arguments neither crash nor move anything",
                 [](StereoAudioRingBuffer& ring) {
                   writeNumbered(ring, 4096);
                   ring.write(nullptr, nullptr, 10);
                   ring.write(nullptr, nullptr, -5);
                   readPrimary(ring, 0);
                   readPrimary(ring, -3);
                   EXPECT_EQ(ring.snapshot().writePos, 4096u);
                   EXPECT_EQ(ring.snapshot().readPos, 0u);
                   Out o = readPrimary(ring, 300, std::numeric_limits<double>::quiet_NaN());
                   EXPECT_EQ(o.l[299], 299.0f);  // treated as 1:1
                   // The 2564 frames of history this needs are there, so the zeros come from the
                   // NaN gain and not from a hold; the delay is raised to 2048 and the ratio taken
                   // as 1.
                   Out s = readSecondary(ring, 4, 0, -1.0, std::nanf(""));
                   for (float v : s.l) EXPECT_EQ(v, 0.0f);
                 }}),
    [](const ::testing::TestParamInfo<RingCase>& info) {
      // gtest accepts only letters, digits and underscores in these names, so the index is used
      // and not the reason text.
      return "case" + std::to_string(info.index);
    });

TEST(StereoAudioRingBuffer, CapacityIsRoundedToAPowerOfTwo) {
  EXPECT_EQ(StereoAudioRingBuffer(262144).capacityFrames(), 262144);
  EXPECT_EQ(StereoAudioRingBuffer(5000).capacityFrames(), 8192);
  EXPECT_EQ(StereoAudioRingBuffer(0).capacityFrames(), 2);
}

// Whatever the capacity and whoever runs ahead, the primary plays frames in the order they were
// written, each one the ring still holds: never a frame it already played, never one already
// overwritten. The left channel carries the frame number and the right a constant 1, so
// left / right names the frame played (between two frames when interpolating) through any fade.
TEST(StereoAudioRingBuffer, PrimaryPlaysHeldFramesInOrderAtAnyCapacity) {
  // One rhythm of writer and reader: frames per write, frames per read and the reader's rate
  // ratio.
  struct Pace {
    const char* name;
    int64_t writeBlock, readBlock;
    double ratio;
  };
  // Reading 512 frames at 1.3 wants about 666 per round against 300 written, so that row keeps
  // running dry; 700 written against 128 read keeps forcing jumps ahead.
  const Pace paces[] = {
      {"writer far ahead", 700, 128, 1.0},
      {"writer slightly ahead", 512, 480, 1.0},
      {"in step", 256, 256, 1.0},
      {"reader ahead", 300, 512, 1.3},
      {"writes larger than the ring", 5000, 64, 0.9},
  };
  // Includes the smallest ring, where the target fill is 1 and the prime threshold 0, and 8192,
  // the first size with an unscaled target.
  for (int64_t capacity : {2, 16, 1024, 2048, 4096, 8192, 65536}) {
    for (const Pace& pace : paces) {
      SCOPED_TRACE(std::to_string(capacity) + " frames, " + pace.name);
      StereoAudioRingBuffer ring(capacity);
      std::vector<float> inL(size_t(pace.writeBlock)), inR(size_t(pace.writeBlock), 1.0f);
      std::vector<float> outL(size_t(pace.readBlock)), outR(size_t(pace.readBlock));
      uint64_t written = 0;
      double lastPlayed = -1;
      int64_t played = 0;
      std::string fault;
      for (int round = 0; round < 200 && fault.empty(); ++round) {
        // At most 200 * 5000 = 1,000,000 frames are numbered, so each number is exact in float.
        for (int64_t i = 0; i < pace.writeBlock; ++i) inL[size_t(i)] = float(written + i);
        ring.write(inL.data(), inR.data(), pace.writeBlock);
        written += uint64_t(pace.writeBlock);
        ring.read(outL.data(), outR.data(), 1, pace.readBlock, pace.ratio);
        const double oldestHeld = double(written) - double(ring.capacityFrames());
        for (int64_t i = 0; i < pace.readBlock && fault.empty(); ++i) {
          if (outR[size_t(i)] <= 0) continue;  // silent while priming
          const double frame = double(outL[size_t(i)]) / double(outR[size_t(i)]);
          // Float carries frame numbers this size to well within half a frame.
          if (frame < lastPlayed - 0.5) {
            fault = "frame " + std::to_string(frame) + " after " + std::to_string(lastPlayed);
          } else if (frame < oldestHeld - 0.5 || frame > double(written) - 0.5) {
            fault = "frame " + std::to_string(frame) + " is not held; written " +
                    std::to_string(written);
          }
          // Keeping the highest frame so far stops the half-frame allowance from adding up to a
          // slow backward drift.
          lastPlayed = std::max(lastPlayed, frame);
          ++played;
        }
      }
      EXPECT_EQ(fault, "");
      // A reader that stayed silent throughout would pass the order checks without playing
      // anything.
      EXPECT_GT(played, 0);
    }
  }
}

// A reader that starts after its writer (a microphone's monitor output) plays the target fill
// behind it, however much was written before: not the backlog's latency, and not so close that
// the next late block is a gap.
TEST(StereoAudioRingBuffer, RestartedReaderPlaysTheTargetFillBehind) {
  constexpr int64_t kBlock = 512;
  constexpr int64_t kTarget = StereoAudioRingBuffer::kTargetFill;
  for (int64_t before : {int64_t(0), int64_t(1000), kTarget, int64_t(10000), int64_t(40000)}) {
    SCOPED_TRACE(std::to_string(before) + " frames written before");
    StereoAudioRingBuffer ring(kCapacity);
    // Left: the frame's number; right: 1, so that left / right is the frame under any fade.
    uint64_t written = 0;
    auto writeBlock = [&](int64_t n) {
      std::vector<float> l(static_cast<size_t>(n)), r(static_cast<size_t>(n), 1.0f);
      for (int64_t i = 0; i < n; ++i) l[size_t(i)] = float(written + uint64_t(i));
      ring.write(l.data(), r.data(), n);
      written += uint64_t(n);
    };
    for (int64_t left = before; left > 0; left -= std::min(left, kBlock)) {
      writeBlock(std::min(left, kBlock));
    }
    ring.restartReader();
    double lag = -1;  // how far behind the writer the first audible block started
    for (int round = 0; round < 40 && lag < 0; ++round) {
      writeBlock(kBlock);
      Out o = readPrimary(ring, kBlock);
      const float gain = o.r[size_t(kBlock - 1)];
      if (gain <= 0) continue;  // waiting for the target fill
      // The last sample comes kBlock - 1 outputs after the first, so adding that back gives the
      // first one's distance. With nothing written before, playback starts at 4096 written and the
      // last sample is frame 511: 4096 - 511 + 511 = 4096.
      lag = double(written) - double(o.l[size_t(kBlock - 1)]) / gain + double(kBlock - 1);
    }
    EXPECT_GE(lag, double(kTarget) - 0.5);
    // The fill grows by whole blocks, so the start may lie up to one block past the target: with
    // 40000 before, the reader waits at 35904 and the first block makes the lag about 4608.
    EXPECT_LE(lag, double(kTarget + kBlock) + 0.5);
  }
}

TEST(StereoAudioRingBuffer, SmallRingPlaysSilenceOnTheSecondary) {
  StereoAudioRingBuffer ring(4096);
  writeNumbered(ring, 4096);
  // 4096 is below the 10240 frames the secondary needs, so it holds from 0 although the ring is
  // full.
  Out o = readSecondary(ring, 8, 2048);
  for (float v : o.l) EXPECT_EQ(v, 0.0f);
}

TEST(StereoAudioRingBuffer, InterleavedStrideWritesOnlyItsOwnSamples) {
  StereoAudioRingBuffer ring(kCapacity);
  writeNumbered(ring, 4096);
  std::vector<float> inter(2 * 600, 7.0f);
  // Both pointers go into one buffer, the right one sample on, and a stride of 2 makes them
  // alternate.
  ring.read(inter.data(), inter.data() + 1, 2, 600, 1.0);
  EXPECT_EQ(inter[2 * 500], 500.0f);
  EXPECT_EQ(inter[2 * 500 + 1], -500.0f);
}

// Two clocks 0.1 % apart: the fill correction keeps the primary near its target for a long
// run without an underrun or a jump.
TEST(StereoAudioRingBuffer, AbsorbsClockDrift) {
  StereoAudioRingBuffer ring(kCapacity);
  std::vector<float> in(512, 0.25f), outL(512), outR(512);
  double writerDebt = 0;
  bool sawUnderrun = false;
  for (int block = 0; block < 20000; ++block) {
    writerDebt += 512 * 1.001;  // the writer's clock is 0.1 % fast
    // Each block adds 0.512 to the debt, so about once in 1000 blocks the writer delivers twice.
    while (writerDebt >= 512) {
      ring.write(in.data(), in.data(), 512);
      writerDebt -= 512;
    }
    ring.read(outL.data(), outR.data(), 1, 512, 1.0);
    // The first reads buffer by design until 2048 frames are in, so they are not counted.
    if (block > 100 && ring.snapshot().buffering) sawUnderrun = true;
  }
  auto s = ring.snapshot();
  const int64_t fill = int64_t(s.writePos - s.readPos);
  EXPECT_FALSE(sawUnderrun);
  // The correction balances the drift when c is 0.001, near 7500 frames before a read, well
  // between the prime threshold and the overflow limit.
  EXPECT_GT(fill, 2048);
  EXPECT_LT(fill, 16384);
}

}  // namespace
}  // namespace vornek
