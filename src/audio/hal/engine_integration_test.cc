// The engine's routes on the real backends: PulseHal against the private server of
// scripts/start-pulse, PipeWireHal against the private PipeWire of scripts/start-pipewire
// (pipewire + wireplumber, with pipewire-pulse for the PulseAudio clients that play and record).
// One program, one ctest entry per backend (GTEST_FILTER picks the backend).
//
// Each test waits until the foreign tone is heard on its sink first, as on a desktop where the
// music already plays: a PulseAudio null sink renders up to two seconds ahead while idle, and a
// tone client started on one at the moment the route starts loses its first 1-2 s into that
// block (the tap then hears silence); on PulseAudio each level is also read only after the sink
// has settled. Levels are read once a route has warmed up (steadyLevelOn: the ring-fed routes
// prime their ring first); what is asserted is the take after that, read as the median of short
// windows: a wrong gain or a dry path fails, a block that a loaded test machine delivers late
// does not.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "audio/core_audio_tap_engine.h"
#include "audio/hal/pipewire/pipewire_hal.h"
#include "audio/hal/pulse/pulse_hal.h"
#include "platform/main_loop.h"
#include "platform/user_defaults.h"
#include "testing/eq_dsp_test_support.h"
#include "testing/pulse_test_support.h"

namespace vornek {
namespace {

using namespace pulsetest;
using namespace std::chrono_literals;

constexpr double kToneHz = 1000;
constexpr double kToneDb = -20;

class EngineIntegrationTest : public ::testing::TestWithParam<const char*> {
 protected:
  bool onPulse() const { return std::string(GetParam()) == "pulse"; }

  void SetUp() override {
    if (onPulse()) {
      if (!serverAnswers()) GTEST_SKIP() << "no PulseAudio server; see scripts/start-pulse";
      hal = std::make_unique<PulseHal>();
      tapPrefix = PulseHal::kTapSinkPrefix;
    } else {
      if (!PipeWireHal::serverAnswers() || !serverAnswers()) {
        GTEST_SKIP() << "no PipeWire server; see scripts/start-pipewire";
      }
      hal = std::make_unique<PipeWireHal>();
      tapPrefix = PipeWireHal::kTapNodePrefix;
    }
    shell("pactl set-default-sink vornek_test_speakers");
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
    return findStream("ToneApp", &in) && in.sink.rfind(tapPrefix, 0) == 0;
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
    settleOnPulse(sink);
    waitFor([&] { return toneDb(record(sink + ".monitor", 0.2), 0, kToneHz) > kToneDb - 1; }, 5s);
    return tone;
  }

  // PipeWire's null sinks follow the graph's clock and render nothing ahead.
  void settleOnPulse(const std::string& sink) {
    if (onPulse()) settle(sink);
  }

  double steadyLevelOn(const std::string& sink, double expected) {
    return steadyToneDb(sink, kToneHz, expected);
  }

  PumpableMainLoop loop;
  InMemoryUserDefaults defaults;
  std::unique_ptr<AudioHal> hal;
  std::string tapPrefix;
  std::shared_ptr<EQDspProcessor> dsp;
  std::shared_ptr<CoreAudioTapEngine> engine;
};

TEST_P(EngineIntegrationTest, EqualisesWhatPlaysAndFollowsTheDefaultSink) {
  auto tone = playTone("vornek_test_speakers");
  engine->start();
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "aggregate" && s.outputDeviceUID == "vornek_test_speakers";
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settleOnPulse("vornek_test_speakers");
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
  settleOnPulse("vornek_test_wired");
  EXPECT_NEAR(steadyLevelOn("vornek_test_wired", processed), processed, 0.5);
  EXPECT_LT(levelOn("vornek_test_speakers"), -60);

  engine->stop();
  engine->waitUntilIdle();
  for (const std::string& sink : sinkNames()) {
    EXPECT_NE(sink.rfind(tapPrefix, 0), 0u) << "tap left after stop";
  }
  SinkInput in;
  ASSERT_TRUE(findStream("ToneApp", &in));
  EXPECT_EQ(in.sink, "vornek_test_wired") << "back on the default sink";
}

TEST_P(EngineIntegrationTest, AirPlayGetsTheBridgeAndTheBuiltInSpeakerTheDualCopy) {
  shell("pactl set-default-sink vornek_test_airplay");
  auto tone = playTone("vornek_test_airplay");
  engine->start();
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "airplay-bridge" && s.isAirPlay;
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settleOnPulse("vornek_test_airplay");
  const double processed = kToneDb + eqGainDb(kToneHz);
  EXPECT_NEAR(steadyLevelOn("vornek_test_airplay", processed), processed, 0.5);

  engine->configureDualOutput(true, false, 300.0, std::nullopt);
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "dual-output" && s.dualOutputName == "Built-in Speaker";
  })) << engine->status().error.value_or("");
  ASSERT_TRUE(loop.runUntil([&] { return toneOnTap(); }, 5s));
  settleOnPulse("vornek_test_builtin");
  settleOnPulse("vornek_test_airplay");
  EXPECT_NEAR(steadyLevelOn("vornek_test_builtin", processed), processed, 0.5) << "the copy";
  EXPECT_NEAR(steadyLevelOn("vornek_test_airplay", processed), processed, 0.5);
}

TEST_P(EngineIntegrationTest, MicrophoneRouteWithMonitoring) {
  auto flat = EQDspProcessor::defaultBands();
  for (auto& band : flat) band.gain = 0;
  dsp->setBands(flat);
  dsp->setTiltDb(0);
  engine->setMicOptions(true, 1.0);
  engine->selectInputSource("mic", std::string("vornek_test_mic"));
  ASSERT_TRUE(statusReaches([](auto& s) {
    return s.running && s.engineMode == "mic-monitor" && s.inputDeviceUID == "vornek_test_mic";
  })) << engine->status().error.value_or("");
  settleOnPulse("vornek_test_mic_feed");
  settleOnPulse("vornek_test_speakers");
  // The microphone hears a 1 kHz sine at half scale, mono, played on both channels.
  const double monitored = 20 * std::log10(0.5) + eqGainDb(kToneHz);
  EXPECT_NEAR(steadyLevelOn("vornek_test_speakers", monitored), monitored, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineIntegrationTest, ::testing::Values("pulse", "pipewire"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vornek
