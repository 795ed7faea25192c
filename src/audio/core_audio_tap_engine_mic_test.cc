/*
 * Drives the engine on a simulated audio system and checks what each request leaves in the status,
 * the stored preferences and the simulator's counts of taps and callbacks. The engine reads its
 * preferences at creation, so tests that depend on one store it before the engine is made.
 * Requests do their route work on the engine queue, so settle() has to come before any check of
 * that work. Two tables cover the choice of microphone and the reading of preferences; the other
 * tests take one engine through a sequence whose steps build on each other.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "audio/core_audio_tap_engine_test_fixture.h"

// The engine's input source: the microphone route, its permission and monitor, and the
// preferences read at creation.

namespace vornek {
namespace {

using namespace std::chrono_literals;
using testing::airPlayConfig;
using testing::deviceConfig;
using testing::inputConfig;
using testing::rms;
using Op = SimHal::Op;
using Signal = SimHal::Signal;

// ---------------------------------------------------------------------------------------------
// Input source and microphone

TEST_F(EngineTest, SecondInputSwitchCancelsTheFirst) {
  addWiredSpeakers();
  hal->addDevice(inputConfig("usb.mic", "USB Interface", kTransportUSB));
  startEngine();
  // Baselines taken after the first start, so the checks below count only what the two switches
  // add.
  const size_t taps = hal->callCount(Op::createProcessTap);
  const size_t procs = hal->callCount(Op::createIOProc);

  // Hold the engine queue so both requests are queued before either runs.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The task borrows m, cv and release from this stack frame and blocks the queue until release is
  // set. Leaving the function earlier would destroy them under the waiting task, so checks before
  // notify_all() must be EXPECT, not ASSERT.
  engine->engineQueue()->post([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
  });
  engine->selectInputSource("mic", std::string("usb.mic"));
  engine->selectInputSource("tv", std::nullopt);  // anything but "mic" means system
  // Holds although the queue is still blocked, because selectInputSource() updates the locked
  // fields before it returns. A settle() here would never finish.
  EXPECT_EQ(status().inputSource, "system");
  {
    // Setting the flag under the mutex keeps the change from falling between the task's test of
    // release and its wait, where the notification would be lost.
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  settle();
  EXPECT_EQ(defaults.string(CoreAudioTapEngine::kInputSourceKey), "system");
  // The second request passed no microphone, which leaves the UID saved by the first in place.
  EXPECT_EQ(defaults.string(CoreAudioTapEngine::kSelectedInputUIDKey), "usb.mic");
  EXPECT_EQ(hal->callCount(Op::createProcessTap), taps + 1);  // one start sequence only
  EXPECT_EQ(hal->callCount(Op::createIOProc), procs + 1);     // and no microphone callback
  EXPECT_EQ(status().engineMode, "aggregate");
}

struct MicCase {
  std::string reason;
  std::vector<SimHal::DeviceConfig> inputs;
  // Left empty, the test sets no default input.
  std::string defaultInput;
  // Stored as a preference, so it may name a device the engine must refuse.
  std::string selected;
  std::string chosen;  // empty: no usable device
};

class MicChoice : public EngineTest, public ::testing::WithParamInterface<MicCase> {};

TEST_P(MicChoice, PicksTheMicrophone) {
  const MicCase& c = GetParam();
  addWiredSpeakers();
  for (const auto& d : c.inputs) hal->addDevice(d);
  if (!c.defaultInput.empty()) hal->setDefaultInput(c.defaultInput);
  // Stored before the engine exists, so its very first start already takes the microphone route.
  defaults.setString(CoreAudioTapEngine::kInputSourceKey, "mic");
  defaults.setString(CoreAudioTapEngine::kSelectedInputUIDKey, c.selected);
  startEngine();
  if (c.chosen.empty()) {
    EXPECT_EQ(
        status().error,
        "No physical microphone or audio input device found. Monitors of outputs are not used.");
    EXPECT_TRUE(leftNothingBehind());
    return;
  }
  EXPECT_TRUE(status().running) << c.reason;
  EXPECT_EQ(status().engineMode, "mic-input");
  EXPECT_EQ(status().inputDeviceUID, c.chosen) << c.reason;
  EXPECT_EQ(hal->liveTapCount(), 0u);  // the microphone route uses no tap
}

const auto kUsbMic = inputConfig("usb.mic", "USB Interface", kTransportUSB);
const auto kBuiltInMic = inputConfig("bltn.mic", "MacBook Pro Microphone", kTransportBuiltIn);
const auto kLoopback = inputConfig("bh", "BlackHole 2ch", kTransportVirtual);
// Shares its transport with kUsbMic, which is accepted, so the last row passes only if something
// other than the transport rules this device out.
const auto kTeams = inputConfig("teams", "Microsoft Teams Audio", kTransportUSB);

INSTANTIATE_TEST_SUITE_P(
    Table, MicChoice,
    ::testing::Values(
        MicCase{"the built-in microphone beats the default input",
                {kUsbMic, kBuiltInMic},
                "usb.mic",
                "",
                "bltn.mic"},
        MicCase{"the selected microphone beats everything",
                {kUsbMic, kBuiltInMic},
                "bltn.mic",
                "usb.mic",
                "usb.mic"},
        MicCase{"a selected loopback is not used; the built-in rule decides",
                {kUsbMic, kLoopback, kBuiltInMic},
                "usb.mic",
                "bh",
                "bltn.mic"},
        MicCase{"the default input when nothing is built in",
                {kTeams, kUsbMic},
                "usb.mic",
                "",
                "usb.mic"},
        MicCase{"only loopback and conferencing drivers", {kLoopback, kTeams}, "", "bh", ""}),
    [](const ::testing::TestParamInfo<MicCase>& info) {
      // gtest allows only letters, digits and underscores in test names and wants them unique, so
      // the index serves instead of the reason; the first row ends in "case0".
      return "case" + std::to_string(info.index);
    });

TEST_F(EngineTest, MicrophonePermissionFlow) {
  addWiredSpeakers();
  hal->addDevice(kBuiltInMic);
  defaults.setString(CoreAudioTapEngine::kInputSourceKey, "mic");

  hal->setMicrophoneAuthorization(MicAuthorization::restricted);
  startEngine();
  EXPECT_EQ(status().error,
            "Microphone access is blocked. Allow it in the desktop's privacy settings (GNOME: "
            "Settings → Privacy → Microphone), then click Retry.");

  hal->setMicrophoneAuthorization(MicAuthorization::notDetermined);
  engine->restart();
  settle();
  // The error field also carries this progress text while the answer is pending, so a set error
  // does not always mean that the start has failed.
  EXPECT_EQ(status().error, "Requesting microphone access…");
  hal->answerMicrophoneRequests(false);
  settle();
  EXPECT_EQ(status().error,
            "Microphone access was denied. Allow it in the desktop's privacy settings "
            "(GNOME: Settings → Privacy → Microphone).");

  hal->setMicrophoneAuthorization(MicAuthorization::notDetermined);
  engine->restart();
  settle();
  // The answer alone resumes the waiting start; the test issues no further restart.
  hal->answerMicrophoneRequests(true);
  settle();
  EXPECT_FALSE(status().error);
  EXPECT_EQ(status().engineMode, "mic-input");
  EXPECT_TRUE(status().running);
}

TEST_F(EngineTest, PermissionAnsweredAfterSwitchingBackToSystemChangesNothing) {
  addWiredSpeakers();
  hal->addDevice(kBuiltInMic);
  hal->setMicrophoneAuthorization(MicAuthorization::notDetermined);
  startEngine();
  engine->selectInputSource("mic", std::nullopt);
  settle();
  // Without a pending request the late answer below would have nothing to deliver and the test
  // would prove nothing.
  ASSERT_EQ(hal->pendingMicrophoneRequests(), 1u);
  engine->selectInputSource("system", std::nullopt);
  settle();
  auto before = status();
  // The answer belongs to the microphone start, and the switch back to system has since moved the
  // lifecycle generation on, so it must be dropped.
  hal->answerMicrophoneRequests(true);
  settle();
  EXPECT_EQ(status().engineMode, before.engineMode);
  EXPECT_EQ(status().engineMode, "aggregate");
  // The one callback is the aggregate route's; a microphone route opened by the late answer would
  // show up here.
  EXPECT_EQ(hal->liveIOProcCount(), 1u);
}

TEST_F(EngineTest, MicrophoneMonitorPlaysTheProcessedInput) {
  addWiredSpeakers();
  // A copy, since the shared constant has to stay without a signal for the other tests.
  auto mic = kBuiltInMic;
  mic.inputSignal = Signal{Signal::Kind::tone, 500, 0.05};
  hal->addDevice(mic);
  defaults.setString(CoreAudioTapEngine::kInputSourceKey, "mic");
  defaults.setBool(CoreAudioTapEngine::kMicMonitorKey, true);
  defaults.setDouble(CoreAudioTapEngine::kMicGainKey, 2.0);
  startEngine();
  ASSERT_EQ(status().engineMode, "mic-monitor");
  EXPECT_EQ(status().micGain, 2.0);
  run(1s);
  // An RMS level: the peak of 0.05 times the gain of 2.0 is 0.1, or about 0.0707 RMS, which the
  // equaliser's gain at 500 Hz and the output volume then scale.
  const double expected = 0.05 * 2.0 / std::sqrt(2.0) *
                          testing::cascadeGainAt(dsp->parameters(), 500) *
                          dsp->parameters().targetVolume;
  EXPECT_NEAR(levelOn("usb.spk", 0.5, 1.0), expected, expected * 0.03);

  // A new gain reaches the running microphone callback (which reads it without the lock).
  engine->setMicOptions(std::nullopt, 4.0);
  settle();
  run(1s);
  // Two seconds have run by now, so this window is the last half second, clear of the gain change.
  // Going from 2.0 to 4.0 doubles the expected level.
  EXPECT_NEAR(levelOn("usb.spk", 1.5, 2.0), 2 * expected, 2 * expected * 0.03);
}

TEST_F(EngineTest, MicrophoneFailuresAndDegradedMonitor) {
  addWiredSpeakers();
  hal->addDevice(kBuiltInMic);
  const AudioObjectID micID = *hal->deviceID("bltn.mic");
  const AudioObjectID spkID = *hal->deviceID("usb.spk");
  defaults.setString(CoreAudioTapEngine::kInputSourceKey, "mic");
  defaults.setBool(CoreAudioTapEngine::kMicMonitorKey, true);

  // The failure is tied to the microphone and happens once, so the restart below gets past this
  // step and reaches the startDevice failure.
  hal->injectFailure(Op::createIOProc, -66, micID, 1);
  startEngine();
  EXPECT_EQ(status().error, "Could not open microphone MacBook Pro Microphone (error -66).");
  EXPECT_TRUE(leftNothingBehind());

  hal->injectFailure(Op::startDevice, -67, micID, 1);
  engine->restart();
  settle();
  EXPECT_EQ(status().error, "Could not start microphone MacBook Pro Microphone (error -67).");
  EXPECT_TRUE(leftNothingBehind());

  // A monitor that cannot be created or started leaves the route unmonitored, without error.
  for (Op op : {Op::createIOProc, Op::startDevice}) {
    // Tied to the speaker, so the microphone's own callback is still created and started.
    hal->injectFailure(op, -68, spkID, 1);
    engine->restart();
    settle();
    EXPECT_EQ(status().engineMode, "mic-input");
    EXPECT_FALSE(status().error);
    // Only the microphone's callback may remain. When startDevice fails, the monitor's callback
    // already exists and must be destroyed again, or the count would be 2.
    EXPECT_EQ(hal->liveIOProcCount(), 1u);
  }
}

TEST_F(EngineTest, MicOptionsClampSaveAndRestartOnlyWhenTheRouteChanges) {
  addWiredSpeakers();
  hal->addDevice(kBuiltInMic);
  startEngine();
  const size_t taps = hal->callCount(Op::createProcessTap);

  engine->setMicOptions(true, 0.1);
  settle();
  // The gain is held as a float, and 0.2f widened to double differs from 0.2, so the float literal
  // is needed for an exact match. The request of 0.1 was raised to this lower limit.
  EXPECT_EQ(status().micGain, 0.2f);
  EXPECT_TRUE(status().micMonitor);
  EXPECT_EQ(defaults.boolean(CoreAudioTapEngine::kMicMonitorKey), true);
  EXPECT_EQ(defaults.number(CoreAudioTapEngine::kMicGainKey), double(0.2f));
  EXPECT_EQ(hal->callCount(Op::createProcessTap), taps);  // source is "system": no restart

  // An absent option keeps its value: the monitor stays on, which is why the switch to the
  // microphone below starts in "mic-monitor".
  engine->setMicOptions(std::nullopt, 25.0);
  settle();
  EXPECT_EQ(status().micGain, 10.0);

  engine->selectInputSource("mic", std::nullopt);
  settle();
  EXPECT_EQ(status().engineMode, "mic-monitor");
  // With the microphone as the source, the monitor decides whether there is an output callback, so
  // this change does alter the route.
  engine->setMicOptions(false, std::nullopt);
  settle();
  EXPECT_EQ(status().engineMode, "mic-input");
}

// ---------------------------------------------------------------------------------------------
// Preferences

struct PreferenceCase {
  std::string reason;
  // Fills the preferences before the engine is created; the fields below are what the status must
  // then show.
  std::function<void(UserDefaults&)> store;
  std::string inputSource;
  std::string selectedUID;
  bool monitor;
  double gain;
};

class Preferences : public EngineTest, public ::testing::WithParamInterface<PreferenceCase> {};

TEST_P(Preferences, AreReadOrIgnored) {
  const PreferenceCase& c = GetParam();
  c.store(defaults);
  makeEngine();
  auto s = status();
  EXPECT_EQ(s.inputSource, c.inputSource) << c.reason;
  EXPECT_EQ(s.micMonitor, c.monitor) << c.reason;
  // Compared as floats because the engine keeps the gain as one; 2.8 has no exact binary form, so
  // its float and double values differ.
  EXPECT_FLOAT_EQ(float(s.micGain), float(c.gain)) << c.reason;
  EXPECT_FALSE(s.running);
  // The mode a new engine reports before any start, even in the row that stores "mic" as its
  // source.
  EXPECT_EQ(s.engineMode, "aggregate");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Preferences,
    ::testing::Values(PreferenceCase{"nothing stored", [](UserDefaults&) {}, "system", "", false,
                                     2.8},
                      PreferenceCase{"all valid",
                                     [](UserDefaults& d) {
                                       // The keys are spelled out rather than taken from the
                                       // engine's constants, so renaming a key, which would lose
                                       // users' saved settings, makes this row fail.
                                       d.setString("vornek.eq.inputSource", "mic");
                                       d.setString("vornek.eq.selectedInputUID", "x");
                                       d.setBool("vornek.eq.micMonitor", true);
                                       d.setDouble("vornek.eq.micGain", 3.5);
                                     },
                                     "mic", "x", true, 3.5},
                      PreferenceCase{"an unknown source and a gain out of range are ignored",
                                     [](UserDefaults& d) {
                                       d.setString("vornek.eq.inputSource", "tv");
                                       // A stored gain out of range falls back to the default of
                                       // 2.8, whereas setMicOptions() would clamp 12 to 10.
                                       d.setDouble("vornek.eq.micGain", 12);
                                     },
                                     "system", "", false, 2.8},
                      PreferenceCase{"wrong types are ignored",
                                     [](UserDefaults& d) {
                                       d.setValue("vornek.eq.micMonitor", "yes");
                                       // As a number 3 would be within range, so only its being a
                                       // string can make the engine ignore it.
                                       d.setValue("vornek.eq.micGain", "3");
                                       d.setValue("vornek.eq.inputSource", 1);
                                     },
                                     "system", "", false, 2.8}),
    [](const ::testing::TestParamInfo<PreferenceCase>& info) {
      return "case" + std::to_string(info.index);
    });

}  // namespace
}  // namespace vornek
