/*
 * Drives the whole engine against SimHal, a simulated sound system whose clock moves when a test
 * calls run(). A test sets up devices, players and stored preferences, starts the engine, lets
 * queued work finish with settle(), and then checks the status, the adapter's call counts or the
 * samples a device played. Devices and preferences are mostly in place before the engine is made
 * or started, because it reads them then. Tables of cases cover route choice, start failures,
 * microphone choice and preferences.
 */
#include "audio/core_audio_tap_engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "testing/engine_test_support.h"

namespace vornek {
namespace {

using namespace std::chrono_literals;
using testing::airPlayConfig;
using testing::deviceConfig;
using testing::inputConfig;
using testing::rms;
using Op = SimHal::Op;
using Signal = SimHal::Signal;

const std::string kPermissionPrefix = "The sound server refused to capture system audio (";
const std::string kPermissionSuffix =
    "). Check that PulseAudio or PipeWire (pipewire-pulse) is running and lets clients load "
    "modules, then click Retry.";

// Adds device set-ups and shortcuts to the shared engine studio. The helpers are public because
// the case tables call them through lambdas that take the fixture.
class EngineTest : public ::testing::Test, public testing::EngineStudio {
 public:
  // Ordinary wired speakers as the default output and a built-in speaker beside them.
  void addWiredSpeakers() {
    hal->addDevice(deviceConfig("usb.spk", "Desk Speakers", kTransportUSB));
  }
  void addBuiltInSpeaker() {
    auto d = deviceConfig("bltn.spk", "MacBook Pro Speakers", kTransportBuiltIn);
    hal->addDevice(d);
  }
  void addTv() {
    auto tv = airPlayConfig("airplay.tv", "Living Room TV");
    tv.latencyFrames = 22050;  // 500 ms at 44.1 kHz: above the AirPlay floor
    hal->addDevice(tv);
  }
  // The default tone has amplitude 0.1, which is an RMS level of about 0.0707; several tests use
  // that figure for unprocessed sound.
  void playTone(double frequency = 1000, double amplitude = 0.1, pid_t pid = 100) {
    hal->addProcess(
        {pid, "org.example.player", Signal{Signal::Kind::tone, frequency, amplitude}, ""});
  }
  void startEngine() {
    // An engine that a test has already made is kept, so settings applied to it before the start
    // survive.
    if (!engine) makeEngine();
    engine->start();
    settle();
  }
  // The window is in seconds of simulated time since the adapter began, not since the last run().
  double levelOn(const std::string& uid, double from, double to) {
    return rms(hal->played(uid, from, to).left);
  }
};

// ---------------------------------------------------------------------------------------------
// Sound end to end

TEST_F(EngineTest, ToneComesOutProcessedOnTheOutputAndNotOnItsNormalPath) {
  addWiredSpeakers();
  playTone(1000, 0.1);
  startEngine();
  ASSERT_TRUE(status().running);
  EXPECT_TRUE(engine->running()) << "the lock-free flag follows the status";
  EXPECT_EQ(status().engineMode, "aggregate");

  run(1s);
  // The RMS of a 0.1 sine, 0.0707, times what the filters do at 1 kHz and the output volume.
  const double expected = 0.1 / std::sqrt(2.0) * testing::cascadeGainAt(dsp->parameters(), 1000) *
                          dsp->parameters().targetVolume;
  // Had the tone also played unprocessed, the level would be about 0.07 + 0.05.
  EXPECT_NEAR(levelOn("usb.spk", 0.5, 1.0), expected, expected * 0.02);

  engine->stop();
  settle();
  EXPECT_TRUE(leftNothingBehind());
  run(200ms);
  // The clock stood at 1.0 s when the engine stopped, so this window lies wholly in the time after
  // it.
  EXPECT_NEAR(levelOn("usb.spk", 1.1, 1.2), 0.1 / std::sqrt(2.0), 0.002);  // unmuted again
}

TEST_F(EngineTest, BridgeResamplesA44kTapOntoA48kOutput) {
  // Replaced before startEngine makes the engine, so that the engine is built on this adapter with
  // its 44100 Hz tap.
  hal = std::make_unique<SimHal>(SimHal::Options{12, 44100, 512});
  auto spk = deviceConfig("usb.spk", "Desk Speakers", kTransportUSB);
  spk.aggregatable = false;  // forces the split bridge
  // At 48 kHz, 80 ppm amounts to about 3.8 frames per second between the two clocks, which the
  // ring's reader has to absorb.
  spk.clockDriftPpm = 80;
  hal->addDevice(spk);
  playTone(1000, 0.1);
  startEngine();
  ASSERT_EQ(status().engineMode, "split-bridge");
  EXPECT_EQ(status().sampleRate, 48000);
  EXPECT_EQ(dsp->parameters().sampleRate, 44100);  // the processor runs at the tap's rate

  run(3s);
  auto played = hal->played("usb.spk", 2.0, 3.0);
  int crossings = 0;
  for (size_t i = 1; i < played.left.size(); ++i) {
    // A sine changes sign twice per cycle, so one second of 1 kHz gives 2000 crossings. Played
    // without resampling, the 44.1 kHz tap would come out at about 1088 Hz and give some 2177.
    if ((played.left[i - 1] < 0) != (played.left[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(crossings, 2000, 8);  // still 1 kHz after the rate change and the drift
  // The crossing count says nothing about loudness; this rules out a near-silent signal.
  EXPECT_GT(rms(played.left), 0.03);
}

// ---------------------------------------------------------------------------------------------
// Route choice

struct RouteCase {
  std::string reason;
  // Runs before the engine is made, so the devices it adds are there at the first start.
  std::function<void(EngineTest&)> arrange;
  bool dual;
  std::string mode;
  // Kept apart from dual: the request can be on while no second output is playing.
  bool dualActive;
};

// Inherits the fixture so that each arrange function can use its helpers.
class RouteChoice : public EngineTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteChoice, PicksTheRoute) {
  const RouteCase& c = GetParam();
  c.arrange(*this);
  makeEngine();
  // The start's snapshot reads this setting, so it has to be in place before start().
  if (c.dual) engine->configureDualOutput(true, false, std::nullopt, std::nullopt);
  engine->start();
  settle();
  run(200ms);
  auto s = status();
  EXPECT_TRUE(s.running) << c.reason << ": " << s.error.value_or("");
  EXPECT_EQ(s.engineMode, c.mode) << c.reason;
  EXPECT_EQ(s.dualOutputActive, c.dualActive) << c.reason;
  EXPECT_FALSE(s.error) << c.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouteChoice,
    ::testing::Values(
        RouteCase{"wired speakers, dual off", [](EngineTest& t) { t.addWiredSpeakers(); }, false,
                  "aggregate", false},
        RouteCase{"an AirPlay default output",
                  [](EngineTest& t) {
                    t.addTv();
                    // Present but not wanted: with dual output off, the snapshot does not even
                    // look for the built-in speaker.
                    t.addBuiltInSpeaker();
                    t.hal->setDefaultOutput("airplay.tv");
                  },
                  false, "airplay-bridge", false},
        RouteCase{"an output that cannot join an aggregate falls back to the split bridge",
                  [](EngineTest& t) {
                    auto d = deviceConfig("hdmi", "Monitor", kTransportHDMI);
                    d.aggregatable = false;
                    t.hal->addDevice(d);
                  },
                  false, "split-bridge", false},
        RouteCase{"dual output with an AirPlay primary and a built-in speaker",
                  [](EngineTest& t) {
                    t.addBuiltInSpeaker();
                    t.addTv();
                    t.hal->setDefaultOutput("airplay.tv");
                  },
                  true, "dual-output", true},
        RouteCase{"dual output on while the built-in speaker is the default itself",
                  [](EngineTest& t) { t.addBuiltInSpeaker(); }, true, "aggregate", false},
        RouteCase{"dual output whose built-in speaker cannot start degrades silently",
                  [](EngineTest& t) {
                    t.addBuiltInSpeaker();
                    t.addTv();
                    t.hal->setDefaultOutput("airplay.tv");
                    // The failure is tied to the built-in speaker, so the tap and the receiver
                    // still start, and the route is reported as a plain AirPlay bridge without an
                    // error.
                    t.hal->injectFailure(Op::startDevice, -50, *t.hal->deviceID("bltn.spk"));
                  },
                  true, "airplay-bridge", false}),
    [](const ::testing::TestParamInfo<RouteCase>& info) {
      // Test names may hold just letters, digits and underscores, so the index is used and the
      // readable reason goes into the failure messages.
      return "case" + std::to_string(info.index);
    });

// ---------------------------------------------------------------------------------------------
// Failures and retries

TEST_F(EngineTest, AirPlayStartFailuresRetryFourTimesThenGiveUp) {
  addTv();
  hal->setDefaultOutput("airplay.tv");
  // Tied to the receiver: the tap's aggregate still starts, and the bridge fails at its output.
  hal->injectFailure(Op::startDevice, -10875, *hal->deviceID("airplay.tv"));
  startEngine();
  auto attempt = [](int n) {
    return "Connecting AirPlay EQ stream to Living Room TV (attempt " + std::to_string(n) + "/4)…";
  };
  EXPECT_EQ(status().error, attempt(1));
  for (int n = 2; n <= 4; ++n) {
    // Together with the 10 ms below this makes the 1100 ms delay set in applyStart, checked from
    // both sides.
    run(1090ms);
    EXPECT_EQ(status().error, attempt(n - 1)) << "retried early";
    run(10ms);
    EXPECT_EQ(status().error, attempt(n));
    EXPECT_TRUE(leftNothingBehind());
  }
  // The fifth start, after the first one and three retries in the loop, fails too and ends the
  // series.
  run(1100ms);
  EXPECT_EQ(status().error,
            "Could not start AirPlay audio stream to Living Room TV. Choose the receiver again in "
            "the sound settings or click Retry.");
  EXPECT_FALSE(status().running);
  EXPECT_FALSE(engine->running());
  EXPECT_TRUE(leftNothingBehind());
  // A start with an output creates a tap, so an unchanged count shows that no further start took
  // place.
  const size_t taps = hal->callCount(Op::createProcessTap);
  run(5s);
  EXPECT_EQ(hal->callCount(Op::createProcessTap), taps);  // no sixth attempt

  // A retry then succeeds once the receiver answers.
  hal->clearFailures();
  engine->restart();
  settle();
  EXPECT_EQ(status().engineMode, "airplay-bridge");
  EXPECT_FALSE(status().error);
}

TEST_F(EngineTest, StopCancelsAPendingAirPlayRetry) {
  addTv();
  hal->setDefaultOutput("airplay.tv");
  hal->injectFailure(Op::startDevice, -1, *hal->deviceID("airplay.tv"));
  startEngine();
  ASSERT_TRUE(status().error);
  engine->stop();
  settle();
  // With the failure gone, a retry that slipped through would succeed and show up as running.
  hal->clearFailures();
  // Well past the 1100 ms after which the retry would have come.
  run(3s);
  EXPECT_FALSE(status().running);
  EXPECT_TRUE(leftNothingBehind());
}

struct FailureCase {
  std::string reason;
  std::function<void(EngineTest&)> arrange;
  // The whole message is compared, so a change of wording in the engine has to be made here too.
  std::string error;
};

class StartFailure : public EngineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailure, ReportsAndLeavesNothingBehind) {
  const FailureCase& c = GetParam();
  // The player is needed for the last check, which listens for it on its normal path.
  playTone(1000, 0.1);
  c.arrange(*this);
  // Uses the engine that the dual-output case has already made, and makes one for the others.
  startEngine();
  auto s = status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.error, c.error);
  EXPECT_TRUE(leftNothingBehind())
      << "taps " << hal->liveTapCount() << ", aggregates " << hal->liveAggregateCount()
      << ", callbacks " << hal->liveIOProcCount();
  ASSERT_FALSE(published.empty());
  // The error must reach listeners as well as callers who ask for the status.
  EXPECT_EQ(published.back().error, c.error);
  // Without any output the status names none rather than a device this machine lacks.
  if (c.error == "No active audio output device found.") {
    EXPECT_EQ(s.outputDeviceName, "");
    EXPECT_EQ(s.dualOutputName, "");
  }
  // The tapped player is audible on its normal path again.
  if (auto out = hal->defaultOutputDevice(); out.ok() && out.value) {
    run(100ms);
    auto uid = hal->deviceUID(out.value).value;
    // At 0.0707 the tone is back at its unprocessed level, so the failed start left no mute
    // behind. The first 20 ms are skipped.
    EXPECT_NEAR(levelOn(uid, 0.02, 0.1), 0.1 / std::sqrt(2.0), 0.002);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartFailure,
    ::testing::Values(FailureCase{"no output device at all", [](EngineTest&) {},
                                  "No active audio output device found."},
                      FailureCase{"tap refused with a negative status",
                                  [](EngineTest& t) {
                                    t.addWiredSpeakers();
                                    // Fails before any route is tried, so the status from the
                                    // adapter reaches the message.
                                    t.hal->injectFailure(Op::createProcessTap, -4);
                                  },
                                  kPermissionPrefix + "error -4" + kPermissionSuffix},
                      FailureCase{"tap refused with a four-character status",
                                  [](EngineTest& t) {
                                    t.addWiredSpeakers();
                                    t.hal->injectFailure(Op::createProcessTap,
                                                         kAudioDevicePermissionsError);
                                  },
                                  kPermissionPrefix + "the device is in use by another program" +
                                      kPermissionSuffix},
                      FailureCase{"tap reported made, but without an object",
                                  [](EngineTest& t) {
                                    t.addWiredSpeakers();
                                    // No error but also no object: this takes the
                                    // kAudioObjectUnknown branch in applyStart, and the message
                                    // shows status 0.
                                    t.hal->injectFailure(Op::createProcessTap, kNoErr);
                                  },
                                  kPermissionPrefix + "error 0" + kPermissionSuffix},
                      FailureCase{"aggregate and bridge both fail to create their callback",
                                  [](EngineTest& t) {
                                    t.addWiredSpeakers();
                                    // The message reads "error -1", not the injected -2, because
                                    // routeFailed is given the plan and the retry count but not
                                    // the adapter's status.
                                    t.hal->injectFailure(Op::createIOProc, -2);
                                  },
                                  kPermissionPrefix + "error -1" + kPermissionSuffix},
                      FailureCase{"aggregate starts fail, and the bridge's output start fails",
                                  [](EngineTest& t) {
                                    t.addWiredSpeakers();
                                    // No device is named here, so the failure is not limited to
                                    // one output as it is in the dual case below.
                                    t.hal->injectFailure(Op::startDevice, -3);
                                  },
                                  kPermissionPrefix + "error -1" + kPermissionSuffix},
                      FailureCase{
                          "dual bridge whose primary cannot start",
                          [](EngineTest& t) {
                            t.addWiredSpeakers();
                            t.addBuiltInSpeaker();
                            t.hal->setDefaultOutput("usb.spk");
                            t.hal->injectFailure(Op::startDevice, -3, *t.hal->deviceID("usb.spk"));
                            // The engine is made here because dual output must be set before the
                            // start; startEngine then keeps this engine.
                            t.makeEngine();
                            t.engine->configureDualOutput(true, false, std::nullopt, std::nullopt);
                          },
                          "Could not start Dual Output audio bridge."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      return "case" + std::to_string(info.index);
    });

// ---------------------------------------------------------------------------------------------
// Dual output

TEST_F(EngineTest, DualOutputPlaysADelayedCopyOnTheBuiltInSpeaker) {
  addBuiltInSpeaker();
  addTv();
  hal->setDefaultOutput("airplay.tv");
  makeEngine();
  // In order: dual output on, no return to the measured delay, no manual delay, and the speaker at
  // half volume.
  engine->configureDualOutput(true, false, std::nullopt, 0.5);
  engine->start();
  settle();
  ASSERT_EQ(status().engineMode, "dual-output");
  // 22050 + 512 frames at 44.1 kHz against 512 frames at 48 kHz.
  const double measured = (22050.0 + 512) / 44100 * 1000 - 512.0 / 48000 * 1000;
  // About 511.6 ms for the receiver less 10.7 ms for the speaker, so roughly 500.9 ms. With no
  // manual delay set, the delay in use equals the measured one.
  EXPECT_NEAR(status().autoLatencyMs, measured, 1e-6);
  EXPECT_NEAR(status().dualSyncMs, measured, 1e-6);

  // Half a second of silence first, so the start of the tone can be found in both recordings.
  run(500ms);
  playTone(1000, 0.1);  // starts at 0.5 s
  run(2s);
  auto onset = [&](const std::string& uid) {
    auto p = hal->played(uid, 0.5, 2.5);
    for (size_t i = 0; i < p.left.size(); ++i) {
      // The threshold is a twentieth of the tone's amplitude, and the result is absolute simulated
      // time. A device that stays silent gives -1, which the assertions below catch.
      if (std::fabs(p.left[i]) > 0.005) return 0.5 + double(i) / p.sampleRate;
    }
    return -1.0;
  };
  const double tv = onset("airplay.tv"), local = onset("bltn.spk");
  ASSERT_GT(tv, 0);
  ASSERT_GT(local, 0);
  // The speaker runs the measured delay behind the writer, the receiver about 2048-4096 frames.
  EXPECT_GT(local - tv, measured / 1000 - 4096.0 / 44100 - 0.02);
  // With the numbers filled in, the gap must lie between about 388 and 475 ms.
  EXPECT_LT(local - tv, measured / 1000 - 2048.0 / 44100 + 0.02);
  // The two levels differ by the volume of 0.5 given above.
  EXPECT_NEAR(levelOn("bltn.spk", 2.0, 2.5), 0.5 * levelOn("airplay.tv", 2.0, 2.5), 0.003);

  // While a TV takes the stream the speaker falls silent and the receiver plays on unaltered.
  const double tvLevel = levelOn("airplay.tv", 2.0, 2.5);
  // Set at 2.5 s. The windows below begin at 2.6 s, so blocks already under way do not count.
  engine->setLocalOutputMuted(true);
  run(500ms);
  EXPECT_LT(levelOn("bltn.spk", 2.6, 3.0), 1e-6);
  // primaryOutputCallback skips the mute ramp for an AirPlay output.
  EXPECT_NEAR(levelOn("airplay.tv", 2.6, 3.0), tvLevel, tvLevel * 0.02);
}

TEST_F(EngineTest, DualOutputSettingsAreClampedAndTakeEffectWithoutARestart) {
  addBuiltInSpeaker();
  addTv();
  hal->setDefaultOutput("airplay.tv");
  makeEngine();
  // Enabling while stopped only republishes; the route comes with the next start.
  engine->configureDualOutput(true, false, std::nullopt, std::nullopt);
  settle();
  EXPECT_EQ(hal->callCount(Op::createProcessTap), 0u);
  EXPECT_TRUE(status().dualOutputEnabled);
  EXPECT_FALSE(status().dualOutputActive);
  ASSERT_FALSE(published.empty());

  engine->start();
  settle();
  const double measured = status().autoLatencyMs;
  // Taken after the start, so any restart caused by the next settings would raise it.
  const size_t taps = hal->callCount(Op::createProcessTap);
  // Both values are out of range: 3000 ms is cut to 2500 and a volume of 1.5 to 1. An empty first
  // argument leaves dual output as it is.
  engine->configureDualOutput(std::nullopt, false, 3000.0, 1.5);
  settle();
  EXPECT_EQ(status().dualSyncMs, 2500);
  EXPECT_EQ(status().dualLocalVolume, 1.0);
  EXPECT_EQ(hal->callCount(Op::createProcessTap), taps);
  // The second argument drops the manual delay and goes back to the measured one.
  engine->configureDualOutput(std::nullopt, true, std::nullopt, std::nullopt);
  settle();
  EXPECT_EQ(status().dualSyncMs, measured);
  // Switching dual output off while it plays changes the route, which shows in the mode below
  // without an explicit restart.
  engine->configureDualOutput(false, false, std::nullopt, std::nullopt);
  settle();
  EXPECT_EQ(status().engineMode, "airplay-bridge");
  EXPECT_FALSE(status().dualOutputActive);
  // Without dual output an AirPlay primary still reports its latency.
  EXPECT_NEAR(status().autoLatencyMs, (22050.0 + 512) / 44100 * 1000, 1e-6);
}

TEST_F(EngineTest, LocalMuteRampsTheAggregateOutputDownAndBack) {
  addWiredSpeakers();
  playTone(1000, 0.1);
  startEngine();
  run(500ms);
  const double full = levelOn("usb.spk", 0.3, 0.5);
  engine->setLocalOutputMuted(true);
  run(200ms);
  // The window opens 100 ms after the mute. At 48 kHz that is 4800 frames, and 0.998^4800 is about
  // 0.00007, well under the limit.
  EXPECT_LT(levelOn("usb.spk", 0.6, 0.7), full * 0.001);
  engine->setLocalOutputMuted(false);
  run(200ms);
  // Unmuting happens at 0.7 s, so the ramp again has 100 ms to finish before the window opens.
  EXPECT_NEAR(levelOn("usb.spk", 0.8, 0.9), full, full * 0.02);
}

// ---------------------------------------------------------------------------------------------
// Listeners and output selection

TEST_F(EngineTest, FollowsTheDefaultOutputWhileRunning) {
  addWiredSpeakers();
  hal->addDevice(deviceConfig("usb.hp", "Headphones", kTransportUSB, 44100));
  startEngine();
  ASSERT_EQ(status().outputDeviceUID, "usb.spk");
  hal->setDefaultOutput("usb.hp");
  settle();
  // The change is acted on after 450 ms: nothing has happened at 440, and the last 10 ms bring the
  // switch.
  run(440ms);
  EXPECT_EQ(status().outputDeviceUID, "usb.spk");
  run(10ms);
  EXPECT_EQ(status().outputDeviceUID, "usb.hp");
  EXPECT_EQ(status().sampleRate, 44100);
  EXPECT_TRUE(status().running);
  // The restart must have given back the aggregate built on the old output.
  EXPECT_EQ(hal->liveAggregateCount(), 1u);
}

TEST_F(EngineTest, DefaultOutputChangeWhileStoppedOnlyRepublishes) {
  addWiredSpeakers();
  hal->addDevice(deviceConfig("usb.hp", "Headphones", kTransportUSB));
  startEngine();
  engine->stop();
  settle();
  // Counted after the stop, so that a tap made by the change of output would be noticed.
  const size_t taps = hal->callCount(Op::createProcessTap);
  const size_t publications = published.size();
  hal->setDefaultOutput("usb.hp");
  settle();
  // Longer than the 450 ms after which a running engine would have switched.
  run(500ms);
  EXPECT_FALSE(status().running);
  EXPECT_EQ(hal->callCount(Op::createProcessTap), taps);
  EXPECT_GT(published.size(), publications);
}

TEST_F(EngineTest, DeviceListChangesRefreshTheListsAfterADelay) {
  addWiredSpeakers();
  startEngine();
  ASSERT_EQ(status().availableOutputs.size(), 1u);
  hal->addDevice(deviceConfig("usb.hp", "Headphones", kTransportUSB));
  settle();
  // The lists are refreshed 300 ms after the change, tested just before and just at that moment.
  run(290ms);
  EXPECT_EQ(status().availableOutputs.size(), 1u);
  run(10ms);
  ASSERT_EQ(status().availableOutputs.size(), 2u);
  EXPECT_EQ(status().availableOutputs[1].uid, "usb.hp");
  EXPECT_EQ(published.back().availableOutputs.size(), 2u);
}

TEST_F(EngineTest, SelectOutputSwitchesTheSystemOutputAndRestarts) {
  addWiredSpeakers();
  hal->addDevice(deviceConfig("usb.hp", "Headphones", kTransportUSB));
  startEngine();
  const size_t publications = published.size();
  engine->selectOutput("no.such.device");
  settle();
  EXPECT_EQ(hal->defaultOutputDevice().value, *hal->deviceID("usb.spk"));
  // An unknown UID leaves the default output alone but still publishes once.
  EXPECT_EQ(published.size(), publications + 1);

  engine->selectOutput("usb.hp");
  settle();
  EXPECT_EQ(hal->defaultOutputDevice().value, *hal->deviceID("usb.hp"));
  // Shorter than the 450 ms taken by the default-output listener, so the restart seen here comes
  // from selectOutput itself.
  run(250ms);
  EXPECT_EQ(status().outputDeviceUID, "usb.hp");
  EXPECT_TRUE(status().running);
}

TEST_F(EngineTest, OwnSoundIsExcludedFromTheTapOnceItExists) {
  addWiredSpeakers();
  startEngine();
  // The program has not played anything yet: no process object to exclude.
  const size_t lookups = hal->callCount(Op::processObjectForPID);
  // Passes the retry at 300 ms, which finds nothing, and stops short of the one at 600 ms.
  run(350ms);
  const AudioObjectID own =
      hal->addProcess({testing::kOwnPid, "", Signal{Signal::Kind::tone, 300, 0.1}, ""});
  run(1s);
  auto taps = hal->liveTapCount();
  ASSERT_EQ(taps, 1u);
  // Lookups at 0, 0.3 and 0.6 s: the third one finds it.
  EXPECT_EQ(hal->callCount(Op::processObjectForPID) - lookups, 2u);
  bool excluded = false;
  // The engine does not hand out its tap's object ID, so the likely range is searched. With one
  // live tap, at most one entry answers.
  for (AudioObjectID id = 100; id < 200; ++id) {
    if (auto d = hal->tapDescription(id)) {
      excluded = d->processes == std::vector<AudioObjectID>{own};
      EXPECT_EQ(d->bundleIDs, std::vector<std::string>{"com.zentrolabs.eq"});
      EXPECT_EQ(d->muteBehavior, TapMuteBehavior::mutedWhenTapped);
      EXPECT_EQ(d->name, "VORNEK EQ System Tap");
    }
  }
  EXPECT_TRUE(excluded);
}

// ---------------------------------------------------------------------------------------------
// Input source and microphone

TEST_F(EngineTest, SecondInputSwitchCancelsTheFirst) {
  addWiredSpeakers();
  hal->addDevice(inputConfig("usb.mic", "USB Interface", kTransportUSB));
  startEngine();
  const size_t taps = hal->callCount(Op::createProcessTap);
  const size_t procs = hal->callCount(Op::createIOProc);

  // Hold the engine queue so both requests are queued before either runs.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The task refers to locals of this test, so it has to finish, by way of settle(), before they
  // go out of scope.
  engine->engineQueue()->post([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
  });
  engine->selectInputSource("mic", std::string("usb.mic"));
  engine->selectInputSource("tv", std::nullopt);  // anything but "mic" means system
  // The source changes at the call itself: the queue is still blocked, yet the status already
  // shows it.
  EXPECT_EQ(status().inputSource, "system");
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  settle();
  EXPECT_EQ(defaults.string(CoreAudioTapEngine::kInputSourceKey), "system");
  // The chosen microphone is remembered although the switch to it was overtaken.
  EXPECT_EQ(defaults.string(CoreAudioTapEngine::kSelectedInputUIDKey), "usb.mic");
  // Had the first request not been dropped, its work would show in one of these two counts.
  EXPECT_EQ(hal->callCount(Op::createProcessTap), taps + 1);  // one start sequence only
  EXPECT_EQ(hal->callCount(Op::createIOProc), procs + 1);     // and no microphone callback
  EXPECT_EQ(status().engineMode, "aggregate");
}

struct MicCase {
  std::string reason;
  std::vector<SimHal::DeviceConfig> inputs;
  // Empty leaves the adapter's own default input as it is.
  std::string defaultInput;
  std::string selected;
  std::string chosen;  // empty: no usable device
};

class MicChoice : public EngineTest, public ::testing::WithParamInterface<MicCase> {};

TEST_P(MicChoice, PicksTheMicrophone) {
  const MicCase& c = GetParam();
  addWiredSpeakers();
  for (const auto& d : c.inputs) hal->addDevice(d);
  if (!c.defaultInput.empty()) hal->setDefaultInput(c.defaultInput);
  // The engine reads its preferences when it is made, so they are stored before startEngine.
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
// Its virtual transport is what micRouteAuthorised passes to the chooser as a mark against it.
const auto kLoopback = inputConfig("bh", "BlackHole 2ch", kTransportVirtual);
// The transport is USB like that of a real microphone, so the virtual flag alone would not rule
// this one out.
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
  // A new start is needed because the permission state is read at the start of the microphone
  // route.
  engine->restart();
  settle();
  // Until the answer arrives the engine has no route, and the waiting text stands in the error
  // field.
  EXPECT_EQ(status().error, "Requesting microphone access…");
  hal->answerMicrophoneRequests(false);
  settle();
  EXPECT_EQ(status().error,
            "Microphone access was denied. Allow it in the desktop's privacy settings "
            "(GNOME: Settings → Privacy → Microphone).");

  // Back to undecided, so that this restart asks again instead of meeting the earlier refusal.
  hal->setMicrophoneAuthorization(MicAuthorization::notDetermined);
  engine->restart();
  settle();
  hal->answerMicrophoneRequests(true);
  settle();
  // A granted request starts the route by itself, with no further call to the engine, and clears
  // the waiting text.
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
  // Makes sure the question is still open when the source changes.
  ASSERT_EQ(hal->pendingMicrophoneRequests(), 1u);
  engine->selectInputSource("system", std::nullopt);
  settle();
  auto before = status();
  // The late consent finds another source and another generation, and is dropped.
  hal->answerMicrophoneRequests(true);
  settle();
  EXPECT_EQ(status().engineMode, before.engineMode);
  EXPECT_EQ(status().engineMode, "aggregate");
  // One callback is the aggregate's; a second would mean that the microphone had been opened.
  EXPECT_EQ(hal->liveIOProcCount(), 1u);
}

TEST_F(EngineTest, MicrophoneMonitorPlaysTheProcessedInput) {
  addWiredSpeakers();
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
  // The gain comes in before the filters: 0.05 times 2 gives amplitude 0.1, or 0.0707 RMS, ahead
  // of the cascade and the volume.
  const double expected = 0.05 * 2.0 / std::sqrt(2.0) *
                          testing::cascadeGainAt(dsp->parameters(), 500) *
                          dsp->parameters().targetVolume;
  EXPECT_NEAR(levelOn("usb.spk", 0.5, 1.0), expected, expected * 0.03);

  // A new gain reaches the running microphone callback (which reads it without the lock).
  engine->setMicOptions(std::nullopt, 4.0);
  settle();
  run(1s);
  // Doubling the gain from 2 to 4 doubles the level. The window starts half a second after the
  // change.
  EXPECT_NEAR(levelOn("usb.spk", 1.5, 2.0), 2 * expected, 2 * expected * 0.03);
}

TEST_F(EngineTest, MicrophoneFailuresAndDegradedMonitor) {
  addWiredSpeakers();
  hal->addDevice(kBuiltInMic);
  const AudioObjectID micID = *hal->deviceID("bltn.mic");
  const AudioObjectID spkID = *hal->deviceID("usb.spk");
  defaults.setString(CoreAudioTapEngine::kInputSourceKey, "mic");
  defaults.setBool(CoreAudioTapEngine::kMicMonitorKey, true);

  // The last argument limits the failure to one call, so the restarts that follow meet a working
  // device.
  hal->injectFailure(Op::createIOProc, -66, micID, 1);
  startEngine();
  EXPECT_EQ(status().error, "Could not open microphone MacBook Pro Microphone (error -66).");
  EXPECT_TRUE(leftNothingBehind());

  // This time the callback has been created, so teardown must destroy it for the check below to
  // hold.
  hal->injectFailure(Op::startDevice, -67, micID, 1);
  engine->restart();
  settle();
  EXPECT_EQ(status().error, "Could not start microphone MacBook Pro Microphone (error -67).");
  EXPECT_TRUE(leftNothingBehind());

  // A monitor that cannot be created or started leaves the route unmonitored, without error.
  for (Op op : {Op::createIOProc, Op::startDevice}) {
    // Tied to the speaker, so the microphone's own callback is not touched.
    hal->injectFailure(op, -68, spkID, 1);
    engine->restart();
    settle();
    EXPECT_EQ(status().engineMode, "mic-input");
    EXPECT_FALSE(status().error);
    // The one left is the microphone's: a monitor that was created but did not start has been
    // destroyed.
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
  // The gain is held as a float, and 0.2f is not equal to the double 0.2, so the comparison has to
  // use the float.
  EXPECT_EQ(status().micGain, 0.2f);
  EXPECT_TRUE(status().micMonitor);
  EXPECT_EQ(defaults.boolean(CoreAudioTapEngine::kMicMonitorKey), true);
  EXPECT_EQ(defaults.number(CoreAudioTapEngine::kMicGainKey), double(0.2f));
  EXPECT_EQ(hal->callCount(Op::createProcessTap), taps);  // source is "system": no restart

  engine->setMicOptions(std::nullopt, 25.0);
  settle();
  // The upper limit, as 0.2 is the lower one.
  EXPECT_EQ(status().micGain, 10.0);

  engine->selectInputSource("mic", std::nullopt);
  settle();
  // The monitor choice made while the system was the source takes effect with this route.
  EXPECT_EQ(status().engineMode, "mic-monitor");
  // Monitoring adds or removes a callback, so changing it while the microphone is the source
  // rebuilds the route.
  engine->setMicOptions(false, std::nullopt);
  settle();
  EXPECT_EQ(status().engineMode, "mic-input");
}

// ---------------------------------------------------------------------------------------------
// Preferences

struct PreferenceCase {
  std::string reason;
  // Fills the preferences before the engine is made; its constructor is what is under test.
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
  // Compared as floats because values such as 2.8 have no exact binary form.
  EXPECT_FLOAT_EQ(float(s.micGain), float(c.gain)) << c.reason;
  EXPECT_FALSE(s.running);
  // The mode reported before any start.
  EXPECT_EQ(s.engineMode, "aggregate");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Preferences,
    ::testing::Values(PreferenceCase{"nothing stored", [](UserDefaults&) {}, "system", "", false,
                                     2.8},
                      PreferenceCase{"all valid",
                                     [](UserDefaults& d) {
                                       // The keys are written out instead of taken from the
                                       // engine's constants, so renaming a constant's value and
                                       // losing users' stored settings makes this case fail.
                                       d.setString("vornek.eq.inputSource", "mic");
                                       d.setString("vornek.eq.selectedInputUID", "x");
                                       d.setBool("vornek.eq.micMonitor", true);
                                       d.setDouble("vornek.eq.micGain", 3.5);
                                     },
                                     "mic", "x", true, 3.5},
                      PreferenceCase{"an unknown source and a gain out of range are ignored",
                                     [](UserDefaults& d) {
                                       d.setString("vornek.eq.inputSource", "tv");
                                       // A stored gain outside the range falls back to 2.8; it is
                                       // not cut to the limit of 10 as in setMicOptions.
                                       d.setDouble("vornek.eq.micGain", 12);
                                     },
                                     "system", "", false, 2.8},
                      PreferenceCase{"wrong types are ignored",
                                     [](UserDefaults& d) {
                                       d.setValue("vornek.eq.micMonitor", "yes");
                                       // A number stored as text is not converted.
                                       d.setValue("vornek.eq.micGain", "3");
                                       d.setValue("vornek.eq.inputSource", 1);
                                     },
                                     "system", "", false, 2.8}),
    [](const ::testing::TestParamInfo<PreferenceCase>& info) {
      return "case" + std::to_string(info.index);
    });

// ---------------------------------------------------------------------------------------------
// Lifetime and concurrency

TEST_F(EngineTest, DestroyingTheEngineTearsEverythingDown) {
  addWiredSpeakers();
  playTone();
  startEngine();
  run(100ms);
  // Shows that there is something to tear down, so the check after the reset means something.
  ASSERT_FALSE(leftNothingBehind());
  engine.reset();
  EXPECT_TRUE(leftNothingBehind());
  // Listeners are counted separately from taps, aggregates and callbacks; one left behind could
  // call into a destroyed engine.
  EXPECT_EQ(hal->listenerCount(), 0u);
  run(1s);  // late deliveries find no engine
}

TEST_F(EngineTest, RoutesSwitchWhileTheClocksRunFree) {
  addWiredSpeakers();
  addBuiltInSpeaker();
  addTv();
  hal->addDevice(kBuiltInMic);
  playTone();
  hal->setDefaultOutput("usb.spk");
  startEngine();
  // From here the device callbacks run by themselves, so the route changes below overlap with live
  // audio.
  hal->startFreeRunning();
  // Sleeps in real time, since the simulated clock is no longer moved by run().
  auto pause = [] { std::this_thread::sleep_for(20ms); };
  pause();
  engine->setLocalOutputMuted(true);
  // Not followed by a wait for idle: later requests may arrive while this restart is still
  // pending.
  engine->selectOutput("airplay.tv");
  pause();
  engine->configureDualOutput(true, false, 100.0, 0.3);
  pause();
  engine->setLocalOutputMuted(false);
  engine->selectInputSource("mic", std::nullopt);
  engine->setMicOptions(true, 4.0);
  pause();
  engine->selectInputSource("system", std::nullopt);
  pause();
  (void)engine->status();
  engine->stop();
  // The engine finishes its queued work while the clocks still run, so the last teardown also
  // happens with callbacks active.
  engine->waitUntilIdle();
  hal->stopFreeRunning();
  settle();
  // The timing differs from run to run, so just the final state is asserted.
  EXPECT_FALSE(status().running);
}

}  // namespace
}  // namespace vornek
