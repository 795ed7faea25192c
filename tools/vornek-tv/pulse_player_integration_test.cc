// The receiver's playback on a private PulseAudio server (scripts/test-services): packets paced
// as the computer sends them come out of the sink, recorded with parec from its monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pulse_player.h"

namespace vornek::tv {
namespace {

using namespace std::chrono_literals;

TEST(PulsePlayerIntegrationTest, PacedPacketsComeOutOfTheSink) {
  if (!std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "no private sound server (scripts/test-services)";
  PulsePlayer::Config config;
  config.sink = "vornek_test_speakers";
  std::string error;
  auto player = PulsePlayer::create(config, error);
  ASSERT_TRUE(player) << error;

  // Record the sink for 4 s while the stream plays for 4.5 s.
  std::vector<float> recorded;
  std::thread recorder([&] {
    FILE* p = ::popen(
        "timeout 4 parec -d vornek_test_speakers.monitor --raw --format=float32le "
        "--rate=48000 --channels=2 --latency-msec=20 2>/dev/null",
        "r");
    ASSERT_TRUE(p);
    float buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(float), 4096, p)) > 0)
      recorded.insert(recorded.end(), buf, buf + n);
    ::pclose(p);
  });
  std::vector<float> packet(2 * 576);
  uint64_t frame = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 375; ++i) {  // 4.5 s of 12 ms packets
    for (size_t k = 0; k < 576; ++k, ++frame) {
      packet[2 * k] = packet[2 * k + 1] =
          0.5f * float(std::sin(2 * M_PI * 1000 * double(frame) / 48000));
    }
    player->onPcm(48000, packet.data(), 576);
    // Judge the latency after the stream's start-up (the sound server's first requests).
    if (i == 170) (void)player->stats();
    next += 12ms;
    std::this_thread::sleep_until(next);
  }
  recorder.join();
  auto stats = player->stats();
  EXPECT_TRUE(player->failure().empty()) << player->failure();

  // The null sink renders ahead while idle and drops what a new stream plays first: judge the
  // last second only.
  ASSERT_GE(recorded.size(), size_t(2 * 48000 * 2)) << "parec recorded too little";
  double sum = 0;
  const size_t from = recorded.size() - 2 * 48000;
  for (size_t i = from; i < recorded.size(); ++i) sum += double(recorded[i]) * recorded[i];
  const double rms = std::sqrt(sum / double(recorded.size() - from));
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.05) << "the tone at its level, without gaps";
  std::printf(
      "arrival to playback: median %.1f ms, p95 %.1f ms, max %.1f ms over %zu packets; "
      "server latency %.1f ms; underruns %llu\n",
      stats.arrivalToPlayback.medianMs, stats.arrivalToPlayback.p95Ms,
      stats.arrivalToPlayback.maxMs, stats.arrivalToPlayback.count, stats.serverLatencyMs,
      (unsigned long long)stats.buffer.underruns);
  EXPECT_GT(stats.arrivalToPlayback.count, 150u);
  EXPECT_LT(stats.arrivalToPlayback.medianMs, 250);
}

}  // namespace
}  // namespace vornek::tv
