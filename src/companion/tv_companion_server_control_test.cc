// The TV companion server: state and telemetry to authorised TVs, back-pressure, and the
// server's lifecycle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "companion/hex.h"
#include "companion/tv_companion_server.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"
#include "testing/companion_test_client.h"
#include "testing/tv_companion_fixture.h"

namespace vornek {
namespace {

using namespace tv_companion_fixture;

// ---------------------------------------------------------------------------------------------
// State, telemetry and back-pressure

TEST(TVCompanionServerTest, StateGoesToAuthorisedTvsOnly) {
  Fixture f;
  auto token = f.pairOffline("den");
  auto tv = f.authorized("den", token);
  auto stranger = f.connectControl();
  f.server->pushState({{"tiltDb", 1.5}});
  auto state = tv.readMessage();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, json({{"type", "state"}, {"tiltDb", 1.5}}));
  EXPECT_FALSE(stranger.readMessage(100ms).has_value());
}

EQDspProcessor::TelemetrySnapshot snapshotWithMeter(float vuLeft) {
  EQDspProcessor::TelemetrySnapshot s;
  s.vuLeft = vuLeft;
  return s;
}

TEST(TVCompanionServerTest, TelemetryIsThrottledAndPausedWhileAudioStreams) {
  Fixture f;
  auto token = f.pairOffline("den");
  auto tv = f.authorized("den", token);
  // 10 ms apart: one line; 30 ms after the last send: the next.
  // (settle: a TV whose previous line is still being sent would be skipped.)
  f.server->sendTelemetry(snapshotWithMeter(0.1f));
  f.settle();
  f.clock.advance(0.01);
  f.server->sendTelemetry(snapshotWithMeter(0.2f));
  f.settle();
  f.clock.advance(0.02);
  f.server->sendTelemetry(snapshotWithMeter(0.3f));
  auto first = tv.readMessageOfType("telemetry");
  auto second = tv.readMessageOfType("telemetry");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["h"][0], 100);
  EXPECT_EQ((*second)["h"][0], 300);
  EXPECT_FALSE(tv.readMessage(100ms).has_value());

  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto pcm = f.streaming("den", token);
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 1; }));
  f.clock.advance(1);
  f.server->sendTelemetry(snapshotWithMeter(0.4f));
  EXPECT_FALSE(tv.readMessage(100ms).has_value());
}

TEST(TVCompanionServerTest, StalledTvMissesTelemetryGetsOnlyNewestStateThenIsClosed) {
  Fixture f;
  auto token = f.pairOffline("den");
  auto stalled = f.authorized("stalled", f.pairOffline("stalled"), /*rcvbuf=*/4096);
  auto reading = f.authorized("den", token);
  // Fill the stalled TV's window and the server's send buffer with a large state.
  const std::string filler(3 << 20, 'x');
  f.server->pushState({{"n", 0}, {"filler", filler}});
  auto first = reading.readMessageOfType("state");
  ASSERT_TRUE(first);
  // The stalled TV is now behind: states 1 and 2 are held, only 2 stays.
  f.server->pushState({{"n", 1}});
  f.server->pushState({{"n", 2}});
  EXPECT_EQ(reading.readMessageOfType("state").value_or(json::object()).value("n", -1), 1);
  EXPECT_EQ(reading.readMessageOfType("state").value_or(json::object()).value("n", -1), 2);
  for (int i = 0; i < 3; ++i) {
    f.settle();
    f.clock.advance(0.05);
    f.server->sendTelemetry(snapshotWithMeter(0.5f));
    EXPECT_TRUE(reading.readMessageOfType("telemetry").has_value());
  }

  // The stalled TV reads again: the big state, then only the newest one, no telemetry.
  // Through a 4 KiB window the big line takes a while, more so under a sanitizer on a loaded
  // machine (beyond 10 s with four of these tests at once on two cores).
  auto big = stalled.readMessage(40000ms);
  auto newest = stalled.readMessage(10000ms);
  ASSERT_TRUE(big && newest);
  EXPECT_EQ((*big)["n"], 0);
  EXPECT_EQ((*newest)["n"], 2);
  EXPECT_FALSE(stalled.readMessage(300ms).has_value());

  stalled.close();
  ASSERT_TRUE(f.until([&] { return f.server->clientCount() == 1; }));
  // A TV that stops reading while more than the limit would pile up is closed.
  auto stuck = f.authorized("stuck", f.pairOffline("stuck"), /*rcvbuf=*/4096);
  f.server->pushState({{"n", 3}, {"filler", filler}});
  f.loop.runFor(100ms);
  f.server->pushState({{"n", 4}, {"filler", filler}});
  ASSERT_TRUE(f.until([&] { return f.server->clientCount() == 1; }));
  EXPECT_TRUE(stuck.waitClosed(5000ms));
  EXPECT_EQ(reading.readMessageOfType("state").value_or(json::object()).value("n", -1), 3);
  EXPECT_EQ(reading.readMessageOfType("state").value_or(json::object()).value("n", -1), 4);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST(TVCompanionServerTest, ForgetClosesEverythingAndOldTokensFail) {
  Fixture f;
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto token = f.pairOffline("den");
  auto control = f.authorized("den", token);
  auto pcm = f.streaming("den", token);
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 1; }));
  f.server->forgetPairedTVs();
  EXPECT_TRUE(control.waitClosed());
  EXPECT_TRUE(pcm.waitClosed());
  ASSERT_TRUE(
      f.until([&] { return f.server->clientCount() == 0 && f.server->pcmClientCount() == 0; }));
  json challenge;
  auto again = f.connectControl(&challenge);
  again.sendHello("den", token, challenge);
  EXPECT_EQ(again.readMessage()->value("type", ""), "authFailed");
}

TEST(TVCompanionServerTest, StopClosesListenersForGoodAndRestartNeedsAStart) {
  Fixture f;
  auto token = f.pairOffline("den");
  auto control = f.authorized("den", token);
  const uint16_t oldPort = f.server->controlPort();
  f.server->restartListeners();
  ASSERT_TRUE(f.until([&] { return f.server->controlPort() != oldPort; }));
  EXPECT_FALSE(control.waitClosed(100ms));  // open connections stay
  f.server->stop();
  EXPECT_TRUE(control.waitClosed());
  ASSERT_TRUE(f.until([&] { return f.server->controlPort() == 0 && f.server->pcmPort() == 0; }));
  f.server->restartListeners();
  f.loop.runFor(100ms);
  EXPECT_EQ(f.server->controlPort(), 0);
  EXPECT_EQ(f.server->pcmPort(), 0);
}

TEST(TVCompanionServerTest, DestroyingTheServerWhileTvsTalkIsSafeFromAnyThread) {
  // The last reference goes away on the test thread, on a queue (a completion holding it), or
  // on the main loop; repeated so that each happens. Sanitizers check the rest.
  for (int round = 0; round < 20; ++round) {
    auto f = std::make_unique<Fixture>();
    auto dsp = std::make_shared<EQDspProcessor>();
    f->server->attachDsp(dsp);
    auto token = f->pairOffline("den");
    auto control = f->authorized("den", token);
    auto pcm = f->streaming("den", token);
    std::vector<float> l(4096, 0.1f);
    dsp->process(l.data(), l.data(), 1, l.data(), l.data(), 1, l.size());
    control.sendRaw("{\"type\":\"x\"}\n{\"type\":\"y\"}\n");
    f->server->pushState({{"n", round}});
    std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
    TVCompanionServer::release(f->server);
    EXPECT_TRUE(control.waitClosed());
    f->loop.runFor(10ms);
  }
}

}  // namespace
}  // namespace vornek
