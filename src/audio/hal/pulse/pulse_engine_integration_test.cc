// The engine's routes on PulseHal against the private server of scripts/start-pulse.
//
// The null sinks that play the devices here render up to two seconds ahead while idle. A tone
// client started on one at the moment the route starts loses its first 1-2 s into that block
// (the tap then hears silence), so each test waits until the tone is heard on its sink first,
// as on a desktop where the music already plays. Levels are read once a route has warmed up
// (steadyLevelOn: the ring-fed routes prime their ring first); what is asserted is the take
// after that, read as the median of short windows: a wrong gain or a dry path fails, a fragment
// that a loaded test machine delivers late does not.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "audio/core_audio_tap_engine.h"
#include "audio/hal/pulse/pulse_hal.h"
#include "audio/hal/pulse/pulse_test_support.h"
#include "dsp/eq_dsp_test_support.h"
#include "platform/main_loop.h"
#include "platform/user_defaults.h"

namespace vornek {
namespace {

using namespace pulsetest;
using namespace std::chrono_literals;

constexpr double kToneHz = 1000;
constexpr double kToneDb = -20;

class PulseEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!serverAnswers()) GTEST_SKIP() << "no PulseAudio server; see scripts/start-pulse";
    shell("pactl set-default-sink vornek_test_speakers");
    hal = std::make_unique<PulseHal>();
    dsp = std::make_shared<EQDspProcessor>();
    dsp->setVolume(1.0);
    engine = CoreAudioTapEngine::create(dsp, *hal, loop, defaults);
  }

  void TearDown() override {
    if (engine) {
      engine->stop();
      engine->waitUntilIdle();
      engine.reset();
    }
    shell("pactl set-default-sink vornek_test_speakers");
  }

  bool statusReaches(const std::function<bool(const CoreAudioTapEngine::Status&)>& pred,
                     std::chrono::milliseconds timeout = 6s) {
    return loop.runUntil([&] { return pred(engine->status()); }, timeout);
  }

  bool toneOnTap() {
    SinkInput in;
    return findStream("ToneApp", &in) && in.sink.rfind(PulseHal::kTapSinkPrefix, 0) == 0;
  }

  double eqGainDb(double f) {
    auto p = dsp->parameters();
    double db = 0;
    for (const auto& c : p.coeffs) db += testing::sectionGainDb(c, f, p.sampleRate);
    return db;
  }

  double levelOn(const std::string& sink, double f = kToneHz) {
    return toneDb(record(sink + ".monitor", 1.0), 0, f);
  }

  // The foreign tone, once it is heard on `sink` (its normal path before any tap).
  std::unique_ptr<Background> playTone(const std::string& sink) {
    auto tone = std::make_unique<Background>(toneCommand("ToneApp", kToneHz, 0.1));
    settle(sink);
    waitFor([&] { return toneDb(record(sink + ".monitor", 0.2), 0, kToneHz) > kToneDb - 1; }, 5s);
    return tone;
  }

  double steadyLevelOn(const std::string& sink, double expected) {
    return steadyToneDb(sink, kToneHz, expected);
  }

  PumpableMainLoop loop;
  InMemoryUserDefaults defaults;
  std::unique_ptr<PulseHal> hal;
  std::shared_ptr<EQDspProcessor> dsp;
  std::shared_ptr<CoreAudioTapEngine> engine;
};

TEST_F(PulseEngineTest, EqualisesWhatPlaysAndFollowsTheDefaultSink) {
  auto tone = playTone("vornek_test_speakers");
  engine->start();
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "aggregate" && s.outputDeviceUID == "vornek_test_speakers";
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settle("vornek_test_speakers");
  const double processed = kToneDb + eqGainDb(kToneHz);
  EXPECT_NEAR(steadyLevelOn("vornek_test_speakers", processed), processed, 0.5);
  dsp->setBypassed(true);
  EXPECT_NEAR(steadyLevelOn("vornek_test_speakers", kToneDb), kToneDb, 0.5) << "bypass: dry";
  dsp->setBypassed(false);

  // The user picks another output: the route restarts there, and the old one falls silent.
  shell("pactl set-default-sink vornek_test_wired");
  ASSERT_TRUE(
      statusReaches([](auto& s) { return s.running && s.outputDeviceUID == "vornek_test_wired"; }));
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settle("vornek_test_wired");
  EXPECT_NEAR(steadyLevelOn("vornek_test_wired", processed), processed, 0.5);
  EXPECT_LT(levelOn("vornek_test_speakers"), -60);

  engine->stop();
  engine->waitUntilIdle();
  for (const std::string& sink : sinkNames()) {
    EXPECT_NE(sink.rfind(PulseHal::kTapSinkPrefix, 0), 0u) << "tap left after stop";
  }
  SinkInput in;
  ASSERT_TRUE(findStream("ToneApp", &in));
  EXPECT_EQ(in.sink, "vornek_test_wired") << "back on the default sink";
}

TEST_F(PulseEngineTest, AirPlayGetsTheBridgeAndTheBuiltInSpeakerTheDualCopy) {
  shell("pactl set-default-sink vornek_test_airplay");
  auto tone = playTone("vornek_test_airplay");
  engine->start();
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "airplay-bridge" && s.isAirPlay;
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settle("vornek_test_airplay");
  const double processed = kToneDb + eqGainDb(kToneHz);
  EXPECT_NEAR(steadyLevelOn("vornek_test_airplay", processed), processed, 0.5);

  engine->configureDualOutput(true, false, 300.0, std::nullopt);
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "dual-output" && s.dualOutputName == "Built-in Speaker";
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settle("vornek_test_builtin");
  settle("vornek_test_airplay");
  EXPECT_NEAR(steadyLevelOn("vornek_test_builtin", processed), processed, 0.5) << "the copy";
  EXPECT_NEAR(steadyLevelOn("vornek_test_airplay", processed), processed, 0.5);
}

TEST_F(PulseEngineTest, MicrophoneRouteWithMonitoring) {
  auto flat = EQDspProcessor::defaultBands();
  for (auto& band : flat) band.gain = 0;
  dsp->setBands(flat);
  dsp->setTiltDb(0);
  engine->setMicOptions(true, 1.0);
  engine->selectInputSource("mic", std::string("vornek_test_mic"));
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "mic-monitor" && s.inputDeviceUID == "vornek_test_mic";
  })) << engine->status().error.value_or("");
  settle("vornek_test_mic_feed");
  settle("vornek_test_speakers");
  // The microphone hears a 1 kHz sine at half scale, mono, played on both channels.
  const double monitored = 20 * std::log10(0.5) + eqGainDb(kToneHz);
  EXPECT_NEAR(steadyLevelOn("vornek_test_speakers", monitored), monitored, 0.5);
}

}  // namespace
}  // namespace vornek
