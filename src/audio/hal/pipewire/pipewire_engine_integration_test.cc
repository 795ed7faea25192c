// The engine's routes on PipeWireHal against the private PipeWire of scripts/start-pipewire
// (pipewire + wireplumber, with pipewire-pulse for the PulseAudio clients that play and record).
//
// Each test waits until the foreign tone is heard on its sink first, as on a desktop where the
// music already plays. Levels are read as the median of short windows once a route has warmed
// up: a wrong gain or a dry path fails, a cycle that a loaded test machine delivers late does
// not.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "audio/core_audio_tap_engine.h"
#include "audio/hal/pipewire/pipewire_hal.h"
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

class PipeWireEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PipeWireHal::serverAnswers() || !serverAnswers()) {
      GTEST_SKIP() << "no PipeWire server; see scripts/start-pipewire";
    }
    shell("pactl set-default-sink vornek_test_speakers");
    hal = std::make_unique<PipeWireHal>();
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
    return findStream("ToneApp", &in) && in.sink.rfind(PipeWireHal::kTapNodePrefix, 0) == 0;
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
    waitFor([&] { return toneDb(record(sink + ".monitor", 0.2), 0, kToneHz) > kToneDb - 1; }, 5s);
    return tone;
  }

  double steadyLevelOn(const std::string& sink, double expected) {
    return steadyToneDb(sink, kToneHz, expected);
  }

  PumpableMainLoop loop;
  InMemoryUserDefaults defaults;
  std::unique_ptr<PipeWireHal> hal;
  std::shared_ptr<EQDspProcessor> dsp;
  std::shared_ptr<CoreAudioTapEngine> engine;
};

TEST_F(PipeWireEngineTest, EqualisesWhatPlaysAndFollowsTheDefaultSink) {
  auto tone = playTone("vornek_test_speakers");
  engine->start();
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "aggregate" && s.outputDeviceUID == "vornek_test_speakers";
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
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
  EXPECT_NEAR(steadyLevelOn("vornek_test_wired", processed), processed, 0.5);
  EXPECT_LT(levelOn("vornek_test_speakers"), -60);

  engine->stop();
  engine->waitUntilIdle();
  for (const std::string& sink : sinkNames()) {
    EXPECT_NE(sink.rfind(PipeWireHal::kTapNodePrefix, 0), 0u) << "tap left after stop";
  }
  SinkInput in;
  ASSERT_TRUE(findStream("ToneApp", &in));
  EXPECT_EQ(in.sink, "vornek_test_wired") << "back on the default sink";
}

TEST_F(PipeWireEngineTest, AirPlayGetsTheBridgeAndTheBuiltInSpeakerTheDualCopy) {
  shell("pactl set-default-sink vornek_test_airplay");
  auto tone = playTone("vornek_test_airplay");
  engine->start();
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "airplay-bridge" && s.isAirPlay;
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  const double processed = kToneDb + eqGainDb(kToneHz);
  EXPECT_NEAR(steadyLevelOn("vornek_test_airplay", processed), processed, 0.5);

  engine->configureDualOutput(true, false, 300.0, std::nullopt);
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "dual-output" && s.dualOutputName == "Built-in Speaker";
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  EXPECT_NEAR(steadyLevelOn("vornek_test_builtin", processed), processed, 0.5) << "the copy";
  EXPECT_NEAR(steadyLevelOn("vornek_test_airplay", processed), processed, 0.5);
}

TEST_F(PipeWireEngineTest, MicrophoneRouteWithMonitoring) {
  auto flat = EQDspProcessor::defaultBands();
  for (auto& band : flat) band.gain = 0;
  dsp->setBands(flat);
  dsp->setTiltDb(0);
  engine->setMicOptions(true, 1.0);
  engine->selectInputSource("mic", std::string("vornek_test_mic"));
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "mic-monitor" && s.inputDeviceUID == "vornek_test_mic";
  })) << engine->status().error.value_or("");
  // The microphone hears a 1 kHz sine at half scale, mono, played on both channels.
  const double monitored = 20 * std::log10(0.5) + eqGainDb(kToneHz);
  EXPECT_NEAR(steadyLevelOn("vornek_test_speakers", monitored), monitored, 0.5);
}

}  // namespace
}  // namespace vornek
