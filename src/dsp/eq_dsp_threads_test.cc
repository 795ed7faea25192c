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
    dsp.enableTvCapture();
    while (!stop.load()) {
      auto block = dsp.readTvPcm(1024);
      if (block.empty()) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_EQ(0, std::memcmp(block.data(), "FPQE", 4));
      uint32_t n;
      std::memcpy(&n, &block[8], 4);
      ASSERT_EQ(block.size(), 12u + 8 * n);
      pcmFrames.fetch_add(n);
    }
    dsp.disableTvCapture();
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

}  // namespace
}  // namespace vornek
