// The TV companion server: the PCM connections, their limits and stalled receivers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "companion/hex.h"
#include "companion/tv_companion_server.h"
#include "companion/tv_pcm_packet.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"
#include "testing/companion_test_client.h"
#include "testing/tv_companion_fixture.h"

namespace vornek {
namespace {

using namespace tv_companion_fixture;

// ---------------------------------------------------------------------------------------------
// PCM

// Feeds the processor from a thread of its own, like an audio callback: blocks of 576 frames
// every 12 ms whose left sample counts frames, so a client can check it got every one.
struct AudioFeeder {
  std::shared_ptr<EQDspProcessor> dsp;
  std::atomic<bool> running{true};
  std::atomic<uint64_t> frames{0};
  std::thread thread;
  explicit AudioFeeder(std::shared_ptr<EQDspProcessor> processor) : dsp(std::move(processor)) {
    dsp->setBypassed(true);
    dsp->setVolume(1.0);
    thread = std::thread([this] {
      std::vector<float> l(576), r(576), ol(576), or_(576);
      auto next = std::chrono::steady_clock::now();
      while (running) {
        for (size_t i = 0; i < l.size(); ++i) l[i] = r[i] = 0;
        dsp->process(l.data(), r.data(), 1, ol.data(), or_.data(), 1, l.size());
        frames += l.size();
        next += 12ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~AudioFeeder() {
    running = false;
    thread.join();
  }
};

TEST(TVCompanionServerTest, PcmHelloProblemsCloseTheConnection) {
  Fixture f;
  auto token = f.pairOffline("den");
  const std::vector<std::pair<const char*, std::function<std::string(const json&)>>> cases = {
      {"not json", [](const json&) { return std::string("hello\n"); }},
      {"wrong type",
       [](const json&) {
         return json{{"type", "hi"}, {"clientId", "den"}}.dump() + "\n";
       }},
      {"control proof",
       [&](const json& c) {
         return json{{"type", "hello"},
                     {"clientId", "den"},
                     {"proof", companion::computeProof(token, c["nonce"].get<std::string>(),
                                                       companion::kControlRoleLabel)}}
                    .dump() +
                "\n";
       }},
      {"longer than 2048 bytes", [](const json&) { return std::string(3000, ' '); }},
  };
  for (const auto& [why, hello] : cases) {
    SCOPED_TRACE(why);
    auto tv = TestTvClient::connect(f.server->pcmPort());
    auto challenge = tv.readMessage();
    ASSERT_TRUE(challenge);
    tv.sendRaw(hello(*challenge));
    EXPECT_TRUE(tv.waitClosed());
  }
  // No hello within 15 s.
  auto silent = TestTvClient::connect(f.server->pcmPort());
  ASSERT_TRUE(silent.readMessage());
  f.clock.advance(15);
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_EQ(f.server->pcmClientCount(), 0);
}

TEST(TVCompanionServerTest, FourPcmConnectionsAtMostAndOnlyAudioAfterRegistering) {
  Fixture f;
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  // Audio from before any TV streamed is never sent.
  std::vector<float> before(4000, 0.5f);
  dsp->process(before.data(), before.data(), 1, before.data(), before.data(), 1, before.size());
  auto a = f.streaming("a", f.pairOffline("a"));
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 1; }));
  std::vector<TestTvClient> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(TestTvClient::connect(f.server->pcmPort()));
    ASSERT_TRUE(waiting.back().readMessage());
  }
  auto fifth = TestTvClient::connect(f.server->pcmPort());
  EXPECT_TRUE(fifth.waitClosed());
  std::vector<float> after(300, 0.0f);
  dsp->process(after.data(), after.data(), 1, after.data(), after.data(), 1, after.size());
  auto p = a.readPcmPacket();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->frameCount, 300u);  // not the 4000 frames from before
  EXPECT_FALSE(a.readPcmPacket(100ms).has_value());
}

TEST(TVCompanionServerTest, TwoStreamsAtMostAndTheSameTvReplacesItsStream) {
  Fixture f;
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto a = f.streaming("a", f.pairOffline("a"));
  auto b = f.streaming("b", f.pairOffline("b"));
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 2; }));
  EXPECT_TRUE(dsp->pcmTap().enabled());
  auto c = f.streaming("c", f.pairOffline("c"));
  EXPECT_TRUE(c.waitClosed());
  auto a2 = f.streaming("a", f.pairOffline("a"));
  EXPECT_TRUE(a.waitClosed());
  ASSERT_TRUE(f.until([&] { return f.pcmCounts.size() >= 4; }));
  EXPECT_EQ(f.pcmCounts, (std::vector<int>{1, 2, 1, 2}));
  a2.close();
  b.close();
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 0; }));
  EXPECT_FALSE(dsp->pcmTap().enabled());
}

TEST(TVCompanionServerTest, StalledTvMissesPacketsWhileTheOtherGetsEveryOne) {
  Fixture f;
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto stalled = f.streaming("stalled", f.pairOffline("stalled"), /*rcvbuf=*/4096);
  auto reading = f.streaming("reading", f.pairOffline("reading"));
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 2; }));
  uint64_t received = 0;
  {
    AudioFeeder feeder(dsp);
    // 4 s of audio at 48 kHz: far beyond what 48 packets and the stalled socket can hold (the
    // kernel grows a loopback send buffer to about a second of it on a loaded machine).
    while (received < 192000) {
      auto p = reading.readPcmPacket();
      ASSERT_TRUE(p);
      EXPECT_EQ(p->magic, kTvPcmMagic);
      EXPECT_EQ(p->sampleRate, 48000u);
      EXPECT_GE(p->frameCount, 256u);
      EXPECT_LE(p->frameCount, 1024u);
      received += p->frameCount;
    }
  }
  while (auto p = reading.readPcmPacket(300ms)) received += p->frameCount;
  // Every frame taken from the ring reached the reading TV.
  EXPECT_EQ(received, dsp->pcmTap().readPosition());
  uint64_t stalledFrames = 0;
  while (auto p = stalled.readPcmPacket(300ms)) stalledFrames += p->frameCount;
  EXPECT_LT(stalledFrames, received / 2);
}

TEST(TVCompanionServerTest, BacklogBeyondOneSecondSkipsToTheLastSixth) {
  Fixture f;
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto tv = f.streaming("den", f.pairOffline("den"));
  ASSERT_TRUE(f.until([&] { return dsp->pcmTap().enabled(); }));
  // 60000 frames published at once, as after a stall of the PCM queue.
  std::vector<float> l(60000, 0.25f), r(60000, -0.25f);
  dsp->process(l.data(), r.data(), 1, l.data(), r.data(), 1, l.size());
  uint64_t frames = 0;
  size_t packets = 0;
  while (auto p = tv.readPcmPacket(300ms)) {
    frames += p->frameCount;
    ++packets;
  }
  EXPECT_EQ(frames, 8000u);
  EXPECT_EQ(packets, 8u);  // 7 of 1024 and the last 832
  EXPECT_EQ(dsp->pcmTap().readPosition(), 60000u);
}

}  // namespace
}  // namespace vornek
