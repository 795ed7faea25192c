// The processor's cross-thread contract, exercised the way the program uses it: an audio thread
// renders while the main thread snapshots and changes parameters and the PCM queue drains the
// TV ring. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "dsp/eq_dsp_processor.h"
#include "testing/eq_dsp_test_support.h"

namespace vornek {
namespace {

using Band = EQDspProcessor::BandConfig;
using FT = EQDspProcessor::FilterType;

TEST(ProcessorThreads, RenderSnapshotControlAndDrainConcurrently) {
  EQDspProcessor dsp;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> blocks{0};
  // Set when a helper thread returns, which before `stop` means an assertion failed there: the
  // main thread then stops at once instead of waiting for blocks that will never come.
  std::atomic<bool> helperEnded{false};
  struct MarkEnded {
    std::atomic<bool>& flag;
    ~MarkEnded() { flag = true; }
  };

  std::thread audio([&] {
    MarkEnded ended{helperEnded};
    std::vector<float> buf(2 * 256);
    uint64_t t = 0;
    while (!stop.load()) {
      for (size_t i = 0; i < 256; ++i, ++t) {
        float v = static_cast<float>(0.5 * std::sin(t * 0.05));
        buf[2 * i] = v;
        buf[2 * i + 1] = -v;
      }
      dsp.process(buf.data(), buf.data() + 1, 2, buf.data(), buf.data() + 1, 2, 256);
      for (float s : buf) ASSERT_LE(std::fabs(s), 0.99f);
      blocks.fetch_add(1);
    }
  });

  std::atomic<uint64_t> pcmFrames{0};
  std::thread pcm([&] {
    MarkEnded ended{helperEnded};
    dsp.pcmTap().enable();
    while (!stop.load()) {
      auto taken = dsp.pcmTap().take(1024);
      if (!taken) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_GE(taken->frames(), 256u);
      ASSERT_LE(taken->frames(), 1024u);
      for (float s : taken->interleaved) ASSERT_LE(std::fabs(s), 0.99f);
      pcmFrames.fetch_add(taken->frames());
    }
    dsp.pcmTap().disable();
  });

  // A failed assertion below returns from the test; the helpers are stopped and joined all
  // the same.
  struct StopAndJoin {
    std::atomic<bool>& stop;
    std::thread& a;
    std::thread& b;
    ~StopAndJoin() {
      stop = true;
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } stopAndJoin{stop, audio, pcm};

  // Main thread: parameters, snapshots and summaries while audio runs, until both helpers have
  // done some work (on a busy runner the PCM thread may not get going for a while). A stalled
  // helper fails the test after a bound rather than holding it until the harness gives up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool stalled = false;
  for (int i = 0; (i < 300 || blocks.load() < 200 || pcmFrames.load() == 0) && !helperEnded.load();
       ++i) {
    if (std::chrono::steady_clock::now() > deadline) {
      stalled = true;
      break;
    }
    dsp.setBands(std::vector<Band>{{100.0 + i, (i % 24) - 12.0, 1, FT::peaking}});
    dsp.setTiltDb((i % 12) - 6);
    dsp.setBypassed(i % 7 == 0);
    dsp.setMono(i % 5 == 0);
    dsp.setVolume((i % 10) / 10.0);
    dsp.setTransportFade(i % 3 == 0, 0.05);
    if (i % 50 == 0) dsp.setSampleRate(i % 100 == 0 ? 44100 : 48000);
    auto snap = dsp.telemetrySnapshot(true);
    for (float v : snap.spectrum) ASSERT_TRUE(v >= 0 && v <= 1);
    ASSERT_GE(snap.correlation, -1);
    if (i % 10 == 0) {
      ASSERT_FALSE(dsp.diagnosticSummary().empty());
    }
    std::this_thread::yield();
  }
  stop = true;
  audio.join();
  pcm.join();
  EXPECT_FALSE(stalled) << blocks.load() << " blocks rendered and " << pcmFrames.load()
                        << " PCM frames drained in 60 s";
  EXPECT_GT(pcmFrames.load(), 0u);
  EXPECT_EQ(dsp.callbackCount(), blocks.load());
}

// Two threads change the filters at once while the audio thread renders. Each setter designs
// outside the lock, so designs finish in any order; whichever change came last must be the
// design that stays (an older design finishing later must not overwrite it), and the audio
// thread must render with it. Rounds started together make the overlap possible, not certain:
// an unchecked commit order left stale sections in one run in three of 5000 rounds here, so
// this is mostly ThreadSanitizer's test of the handover.
TEST(ProcessorThreads, RacingFilterChangesEndOnTheNewestDesign) {
  EQDspProcessor dsp;
  dsp.setVolume(1.0);
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::vector<float> buf(2 * 128, 0.1f);
    while (!stop.load()) {
      dsp.process(buf.data(), buf.data() + 1, 2, buf.data(), buf.data() + 1, 2, 128);
      std::fill(buf.begin(), buf.end(), 0.1f);
    }
  });
  int stale = 0;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread bandsWriter([&] {
      together();
      dsp.setBands(std::vector<Band>{{1000, double(round % 13) - 6, 1, FT::peaking}});
    });
    std::thread rateWriter([&] {
      together();
      dsp.setSampleRate(round % 2 ? 44100 : 48000);
      dsp.setTiltDb(round % 3 - 1.0);
    });
    bandsWriter.join();
    rateWriter.join();
    const auto p = dsp.parameters();
    for (int i = 0; i < EQDspProcessor::kBandCount; ++i) {
      stale += p.coeffs[i] != EQDspProcessor::designBand(p.bands[i], p.sampleRate);
    }
  }
  stop = true;
  audio.join();
  EXPECT_EQ(stale, 0) << "sections left designed from an older model";

  // The render follows: a 1 kHz tone comes out at the cascade's gain there.
  const auto p = dsp.parameters();
  const double fs = p.sampleRate;
  double expectedDb = 0;
  for (const auto& c : p.coeffs) expectedDb += testing::sectionGainDb(c, 1000, fs);
  std::vector<float> in = testing::sine(1000, fs, size_t(fs), 0.1), out(in.size());
  for (size_t at = 0; at + 480 <= in.size(); at += 480) {
    dsp.process(&in[at], &in[at], 1, &out[at], &out[at], 1, 480);
  }
  float peak = 0;
  for (size_t i = in.size() / 2; i < in.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
  EXPECT_NEAR(20 * std::log10(peak / 0.1), expectedDb, 0.5);
}

}  // namespace
}  // namespace vornek
