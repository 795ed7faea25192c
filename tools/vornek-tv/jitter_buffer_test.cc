#include "jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

namespace vornek::tv {
namespace {

constexpr double kRate = 48000;

// The computer's side as the PCM pump behaves: its capture runs at 48 kHz on its own clock
// (`ppm` away from ours); every 12 ms it sends what has piled up (at least 256 frames, up to six
// packets of 1024), skipping a backlog beyond 48000 frames down to 8000. The network delays
// each packet by up to `jitterMs` (in order, as TCP does) and may stall for `stallMs`.
// Our side pulls 240 frames every 5 ms, as the sound server does with a 5 ms request size.
struct Scenario {
  const char* name;
  double ppm;
  double jitterMs;
  double stallAtSeconds, stallMs;
  double seconds;
  // What must hold after the first 5 s (and, with a stall, 5 s after it ended).
  double maxSteadyFillMs;
  uint64_t maxUnderruns;  // over the whole run
  int drops, repeats;     // single-frame corrections after start-up: 0 none, 1 some, -1 either
  bool expectSkip;
};

struct Outcome {
  JitterBuffer::Stats stats;
  JitterBuffer::Stats settledStats;  // counted from 10 s on, past the start-up trim
  double maxSteadyFillMs = 0;
  double maxFillMs = 0;    // at any moment
  bool continuous = true;  // every played frame followed the previous one in the stream
};

Outcome simulate(const Scenario& s, JitterBuffer::Config config = {}) {
  JitterBuffer jb(config);
  Outcome out;
  // The sample value is the frame's index in the stream, so the output shows every drop,
  // repeat and skip.
  uint64_t produced = 0, sent = 0;
  struct Packet {
    double arrival;
    std::vector<float> frames;
  };
  std::deque<Packet> inFlight;
  double lastArrival = 0;
  uint32_t noise = 12345;
  std::vector<float> out240(480);
  const double stallEnd = s.stallAtSeconds + s.stallMs / 1000;
  double nextTick = 0.008, nextPull = 0;
  const double step = 0.00025;
  for (double t = 0; t < s.seconds; t += step) {
    produced = static_cast<uint64_t>(t * kRate * (1 + s.ppm * 1e-6));
    const bool stalled = s.stallMs > 0 && t >= s.stallAtSeconds && t < stallEnd;
    if (t >= nextTick) {
      nextTick += 0.012 / (1 + s.ppm * 1e-6);
      if (!stalled) {
        if (produced - sent > 48000) sent = produced - 8000;
        for (int i = 0; i < 6 && produced - sent >= 256; ++i) {
          const uint64_t n = std::min<uint64_t>(1024, produced - sent);
          Packet p;
          noise = noise * 1103515245u + 12345u;
          const double delay = s.jitterMs / 1000 * ((noise >> 8) % 1000) / 1000.0;
          p.arrival = std::max(lastArrival, t + delay);
          lastArrival = p.arrival;
          for (uint64_t f = sent; f < sent + n; ++f) {
            p.frames.push_back(float(f));
            p.frames.push_back(float(f));
          }
          sent += n;
          inFlight.push_back(std::move(p));
        }
      }
    }
    while (!inFlight.empty() && inFlight.front().arrival <= t && !(stalled)) {
      jb.push(inFlight.front().frames.data(), inFlight.front().frames.size() / 2);
      inFlight.pop_front();
      out.maxFillMs = std::max(out.maxFillMs, jb.fill() * 1000 / kRate);
    }
    if (t >= nextPull) {
      nextPull += 0.005;
      const auto before = jb.stats();
      jb.pull(out240.data(), 240);
      const auto after = jb.stats();
      // Between corrections the frames are consecutive.
      if (after.droppedFrames == before.droppedFrames &&
          after.repeatedFrames == before.repeatedFrames && after.skips == before.skips &&
          after.silentFrames == before.silentFrames) {
        for (size_t i = 1; i < 240; ++i) {
          if (out240[2 * i] != out240[2 * i - 2] + 1) out.continuous = false;
        }
      }
      if (t >= 10 && t < 10 + step) out.settledStats = jb.stats();
      const bool settled = t > 5 && (s.stallMs == 0 || t < s.stallAtSeconds || t > stallEnd + 5);
      if (settled) out.maxSteadyFillMs = std::max(out.maxSteadyFillMs, jb.fill() * 1000 / kRate);
    }
  }
  out.stats = jb.stats();
  for (auto [total, from] :
       {std::pair{&out.stats.droppedFrames, &out.settledStats.droppedFrames},
        std::pair{&out.stats.repeatedFrames, &out.settledStats.repeatedFrames}}) {
    *from = *total - *from;
  }
  return out;
}

TEST(JitterBufferTest, FollowsTheComputersClockWithBoundedLatency) {
  const Scenario scenarios[] = {
      // name, ppm, jitter, stall at, stall ms, seconds, max steady fill, underruns, drops,
      // repeats, skip
      {"steady: nothing to correct", 0, 0, 0, 0, 60, 60, 0, 0, 0, false},
      {"computer 300 ppm fast: frames dropped, latency flat", 300, 0, 0, 0, 120, 60, 0, 1, 0,
       false},
      {"computer 300 ppm slow: frames repeated, never dry", -300, 0, 0, 0, 120, 60, 0, 0, 1, false},
      {"8 ms network jitter", 100, 8, 0, 0, 60, 75, 0, -1, 0, false},
      {"stall of 400 ms, then the burst: skip ahead", 0, 2, 20, 400, 40, 65, 1, -1, 0, true},
      {"stall of 3 s: the computer's backlog cap and ours", 0, 2, 20, 3000, 40, 65, 1, -1, 0, true},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Outcome o = simulate(s);
    EXPECT_LE(o.maxSteadyFillMs, s.maxSteadyFillMs);
    EXPECT_LE(o.maxFillMs, 250 + 1024 * 1000 / kRate) << "never beyond maxMs plus one packet";
    EXPECT_LE(o.stats.underruns, s.maxUnderruns);
    if (s.drops >= 0) {
      EXPECT_EQ(o.settledStats.droppedFrames > 0, s.drops == 1);
    }
    if (s.repeats >= 0) {
      EXPECT_EQ(o.settledStats.repeatedFrames > 0, s.repeats == 1);
    }
    EXPECT_EQ(o.stats.skips > 0, s.expectSkip);
    EXPECT_TRUE(o.continuous);
    // The playing time it takes: corrections are a tiny share of the audio.
    EXPECT_LT(double(o.stats.droppedFrames + o.stats.repeatedFrames), 0.005 * s.seconds * kRate);
  }
}

TEST(JitterBufferTest, DriftCorrectionKeepsUpWithTheClockDifference) {
  // 300 ppm over the 110 s after start-up is 1584 frames the computer sends beyond what we
  // play (or short of it). The corrections match it to within the dead band and one window's
  // correction (8 ms + 5 ms): the latency does not walk away.
  Outcome fast = simulate({"fast", 300, 0, 0, 0, 120, 0, 0, 1, 0, false});
  const double extra = 300e-6 * 110 * kRate;
  const double tolerance = 0.013 * kRate;
  EXPECT_NEAR(double(fast.settledStats.droppedFrames), extra, tolerance);
  EXPECT_EQ(fast.settledStats.repeatedFrames, 0u);
  Outcome slow = simulate({"slow", -300, 0, 0, 0, 120, 0, 0, 0, 1, false});
  EXPECT_NEAR(double(slow.settledStats.repeatedFrames), extra, tolerance);
  EXPECT_EQ(slow.settledStats.droppedFrames, 0u);
}

TEST(JitterBufferTest, PrimesBeforePlayingAndAfterRunningDry) {
  JitterBuffer::Config c;  // 30 ms margin, 60 ms prime at 48 kHz: 2880 frames
  JitterBuffer jb(c);
  std::vector<float> in(2 * 2000, 0.5f), out(2 * 1000, 1.f);
  jb.push(in.data(), 2000);
  jb.pull(out.data(), 1000);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0; }))
      << "silence while below the prime level";
  jb.push(in.data(), 1000);
  jb.pull(out.data(), 1000);
  EXPECT_EQ(out.front(), 0.5f);
  jb.pull(out.data(), 1000);
  jb.pull(out.data(), 1000);  // 3000 buffered, 3000 played: empty now
  EXPECT_EQ(jb.stats().underruns, 0u);
  jb.pull(out.data(), 1000);
  EXPECT_EQ(jb.stats().underruns, 1u);
  EXPECT_FALSE(jb.stats().playing);
  jb.push(in.data(), 1000);
  jb.pull(out.data(), 1000);
  EXPECT_EQ(out.front(), 0.f) << "after running dry it waits for the prime level again";
}

TEST(JitterBufferTest, APushBeyondTheBoundKeepsOnlyTheNewestAudio) {
  JitterBuffer::Config c;
  c.maxMs = 100;  // 4800 frames
  JitterBuffer jb(c);
  std::vector<float> in;
  for (int f = 0; f < 100000; ++f) in.insert(in.end(), {float(f), float(f)});
  jb.push(in.data(), 100000);  // larger than the whole ring
  EXPECT_EQ(jb.fill(), jb.framesFor(c.primeMs));
  std::vector<float> out(2);
  jb.pull(out.data(), 1);
  EXPECT_EQ(out[0], float(100000 - jb.framesFor(c.primeMs))) << "the newest audio plays";
  EXPECT_EQ(jb.readIndex() + jb.fill(), jb.writeIndex());
}

}  // namespace
}  // namespace vornek::tv
