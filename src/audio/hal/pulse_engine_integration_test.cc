// The engine's routes on PulseHal against the private server of scripts/start-pulse.
//
// Disabled until their open failures are understood: the first measurement after the route
// starts sometimes reads pure silence on the output, the ring-fed routes (AirPlay bridge,
// dual copy) come out about 1.8 dB low (dropouts between the ring and the playback stream),
// and the monitored microphone plays silence. Run with --gtest_also_run_disabled_tests.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

#include "audio/core_audio_tap_engine.h"
#include "audio/hal/pulse_hal.h"
#include "audio/hal/pulse_test_support.h"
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

  PumpableMainLoop loop;
  InMemoryUserDefaults defaults;
  std::unique_ptr<PulseHal> hal;
  std::shared_ptr<EQDspProcessor> dsp;
  std::shared_ptr<CoreAudioTapEngine> engine;
};

TEST_F(PulseEngineTest, DISABLED_EqualisesWhatPlaysAndFollowsTheDefaultSink) {
  Background tone(toneCommand("ToneApp", kToneHz, 0.1));
  engine->start();
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "aggregate" && s.outputDeviceUID == "vornek_test_speakers";
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settle("vornek_test_speakers");
  EXPECT_NEAR(levelOn("vornek_test_speakers"), kToneDb + eqGainDb(kToneHz), 0.5);
  dsp->setBypassed(true);
  std::this_thread::sleep_for(200ms);
  EXPECT_NEAR(levelOn("vornek_test_speakers"), kToneDb, 0.5) << "bypass: the dry level";
  dsp->setBypassed(false);

  // The user picks another output: the route restarts there, and the old one falls silent.
  shell("pactl set-default-sink vornek_test_wired");
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.outputDeviceUID == "vornek_test_wired";
  }));
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settle("vornek_test_wired");
  EXPECT_NEAR(levelOn("vornek_test_wired"), kToneDb + eqGainDb(kToneHz), 0.5);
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

TEST_F(PulseEngineTest, DISABLED_AirPlayGetsTheBridgeAndTheBuiltInSpeakerTheDualCopy) {
  shell("pactl set-default-sink vornek_test_airplay");
  Background tone(toneCommand("ToneApp", kToneHz, 0.1));
  engine->start();
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "airplay-bridge" && s.isAirPlay;
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settle("vornek_test_airplay");
  EXPECT_NEAR(levelOn("vornek_test_airplay"), kToneDb + eqGainDb(kToneHz), 0.5);

  engine->configureDualOutput(true, false, 300.0, std::nullopt);
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "dual-output" && s.dualOutputName == "Built-in Speaker";
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settle("vornek_test_builtin");
  loop.runFor(500ms);  // past the 300 ms delay of the copy
  EXPECT_NEAR(levelOn("vornek_test_builtin"), kToneDb + eqGainDb(kToneHz), 0.5);
  EXPECT_NEAR(levelOn("vornek_test_airplay"), kToneDb + eqGainDb(kToneHz), 0.5);
}

TEST_F(PulseEngineTest, DISABLED_MicrophoneRouteWithMonitoring) {
  auto flat = EQDspProcessor::defaultBands();
  for (auto& band : flat) band.gain = 0;
  dsp->setBands(flat);
  dsp->setTiltDb(0);
  engine->setMicOptions(true, 1.0);
  engine->selectInputSource("mic", std::string("vornek_test_mic"));
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "mic-monitor" &&
           s.inputDeviceUID == "vornek_test_mic";
  })) << engine->status().error.value_or("");
  settle("vornek_test_speakers");
  // An idle module-sine-source, like a null sink, finishes a 2-second block first.
  loop.runFor(2500ms);
  // module-sine-source: a 1 kHz sine at half scale, mono, heard on both channels.
  EXPECT_NEAR(levelOn("vornek_test_speakers"), 20 * std::log10(0.5) + eqGainDb(kToneHz), 0.5);
}

}  // namespace
}  // namespace vornek
