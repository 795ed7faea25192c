// PulseHal against a real, private PulseAudio server (scripts/start-pulse). Skips when no
// server answers; CI starts one.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "audio/hal/pulse/pulse_hal.h"
#include "dsp/eq_dsp_processor.h"
#include "platform/serial_queue.h"
#include "testing/eq_dsp_test_support.h"
#include "testing/pulse_test_support.h"

namespace vornek {
namespace {

using namespace pulsetest;
using namespace std::chrono_literals;

constexpr const char* kSpeakers = "vornek_test_speakers";
constexpr const char* kWired = "vornek_test_wired";
constexpr double kToneHz = 1000;
constexpr double kToneDb = -20;  // amplitude 0.1

std::string helper() {
  const char* path = std::getenv("VORNEK_PULSE_HELPER");
  return path ? path : "";
}

// The processor's gain at f, from its own coefficients, with the volume at 1.
double eqGainDb(const EQDspProcessor& dsp, double f) {
  auto p = dsp.parameters();
  double db = 0;
  for (const auto& c : p.coeffs) db += testing::sectionGainDb(c, f, p.sampleRate);
  return db;
}

// Processes the tap's stereo block into the output like the engine's aggregate callback.
IOBlock processorBlock(EQDspProcessor& dsp) {
  return [&dsp](const AudioBufferList& in, AudioBufferList& out) {
    if (in.numberBuffers == 0 || out.numberBuffers == 0) return;
    const AudioBuffer& i = in.buffers[0];
    AudioBuffer& o = out.buffers[0];
    size_t frames =
        std::min(i.dataByteSize / (4 * i.numberChannels), o.dataByteSize / (4 * o.numberChannels));
    dsp.process(i.data, i.data + 1, 2, o.data, o.data + 1, o.numberChannels, frames);
  };
}

class PulseHalTest : public ::testing::Test {
 protected:
  struct Route {
    AudioObjectID tap = 0, aggregate = 0;
    IOProcID proc = 0;
  };

  void SetUp() override {
    if (!serverAnswers()) GTEST_SKIP() << "no PulseAudio server; see scripts/start-pulse";
    shell("pactl set-default-sink vornek_test_speakers");
    hal = std::make_unique<PulseHal>();
    ASSERT_TRUE(hal->connected());
    dsp.setSampleRate(48000);
    dsp.setVolume(1.0);
  }

  void TearDown() override { hal.reset(); }

  AudioObjectID device(const std::string& uid) {
    for (AudioObjectID id : hal->deviceList().value) {
      if (hal->deviceUID(id).value == uid) return id;
    }
    return kAudioObjectUnknown;
  }

  // Tap + output in one duplex callback, as the engine's aggregate route builds it.
  Route startRoute(const std::string& output, IOBlock block, PulseHal* on = nullptr) {
    PulseHal& h = on ? *on : *hal;
    Route r;
    TapDescription tap;
    tap.name = PulseHal::kTapDescription;
    tap.uuid = "test-tap";
    tap.processes = {h.processObjectForPID(getpid()).value};
    auto created = h.createProcessTap(tap);
    EXPECT_TRUE(created.ok()) << created.status;
    r.tap = created.value;
    AggregateDescription a;
    a.name = "VORNEK EQ Engine";
    a.uid = "com.zentrolabs.eq.aggregate.test";
    a.clockDeviceUID = a.mainSubdeviceUID = output;
    if (!output.empty()) a.subdevices = {{output, false}};
    a.taps = {{"test-tap", true}};
    auto aggregate = h.createAggregateDevice(a);
    EXPECT_TRUE(aggregate.ok()) << aggregate.status;
    r.aggregate = aggregate.value;
    auto proc = h.createIOProc(r.aggregate, std::move(block));
    EXPECT_TRUE(proc.ok());
    r.proc = proc.value;
    EXPECT_EQ(h.startDevice(r.aggregate, r.proc), kNoErr);
    if (!on) settle(output);
    return r;
  }

  void stopRoute(const Route& r) {
    EXPECT_EQ(hal->stopDevice(r.aggregate, r.proc), kNoErr);
    EXPECT_EQ(hal->destroyIOProc(r.aggregate, r.proc), kNoErr);
    EXPECT_EQ(hal->destroyAggregateDevice(r.aggregate), kNoErr);
    EXPECT_EQ(hal->destroyProcessTap(r.tap), kNoErr);
  }

  bool streamOn(const std::string& application, const std::string& sink) {
    SinkInput in;
    return findStream(application, &in) && in.sink == sink;
  }

  std::unique_ptr<PulseHal> hal;
  EQDspProcessor dsp;
};

TEST_F(PulseHalTest, DevicesAreSinksAndSourcesWithTheirRoles) {
  struct Row {
    const char* uid;
    const char* name;
    uint32_t transport;
    bool output;
  } rows[] = {
      {"vornek_test_speakers", "Test Speakers", kTransportUSB, true},
      {"vornek_test_wired", "Test Wired Output", kTransportUSB, true},
      {"vornek_test_airplay", "AirPlay TV", kTransportAirPlay, true},
      {"vornek_test_builtin", "Built-in Speaker", kTransportBuiltIn, true},
      {"vornek_test_mic", "Test USB Microphone", kTransportUSB, false},
  };
  for (const Row& row : rows) {
    AudioObjectID id = device(row.uid);
    ASSERT_NE(id, kAudioObjectUnknown) << row.uid;
    EXPECT_EQ(hal->deviceName(id).value, row.name);
    EXPECT_EQ(hal->transportType(id).value, row.transport) << row.uid;
    EXPECT_EQ(hal->nominalSampleRate(id).value, 48000);
    Scope own = row.output ? Scope::output : Scope::input;
    Scope other = row.output ? Scope::input : Scope::output;
    EXPECT_FALSE(hal->streamConfiguration(id, own).value.empty()) << row.uid;
    EXPECT_TRUE(hal->streamConfiguration(id, other).value.empty()) << row.uid;
  }
  for (AudioObjectID id : hal->deviceList().value) {
    EXPECT_EQ(hal->deviceUID(id).value.find(".monitor"), std::string::npos) << "monitors left out";
  }
  EXPECT_EQ(hal->defaultOutputDevice().value, device(kSpeakers));
  EXPECT_EQ(hal->defaultInputDevice().value, device("vornek_test_mic"));

  // Setting the default output reaches the server and the listeners, on their queue.
  auto queue = std::make_shared<SerialQueue>("com.zentrolabs.eq.test");
  std::atomic<int> fired{0};
  auto listener = hal->addSystemListener(SystemProperty::defaultOutputDevice, queue, [&] {
    EXPECT_TRUE(queue->isCurrent());
    fired++;
  });
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(hal->setDefaultOutputDevice(device(kWired)), kNoErr);
  EXPECT_EQ(hal->defaultOutputDevice().value, device(kWired));
  EXPECT_EQ(defaultSink(), kWired);
  EXPECT_TRUE(waitFor([&] { return fired > 0; }, 2s));
  // A change made by someone else arrives through the subscription.
  int before = fired;
  shell("pactl set-default-sink vornek_test_speakers");
  EXPECT_TRUE(waitFor([&] { return fired > before; }, 2s));
  EXPECT_TRUE(waitFor([&] { return hal->defaultOutputDevice().value == device(kSpeakers); }, 2s));
  EXPECT_EQ(hal->removeSystemListener(SystemProperty::defaultOutputDevice, listener.value), kNoErr);
  EXPECT_EQ(hal->setDefaultOutputDevice(kAudioObjectUnknown), kAudioHardwareBadDeviceError);
}

TEST_F(PulseHalTest, TappedToneComesOutProcessedAndNeverDry) {
  auto bands = EQDspProcessor::defaultBands();
  bands[5] = {kToneHz, 6, 1.25, EQDspProcessor::FilterType::peaking};
  dsp.setBands(bands);
  Background tone(toneCommand("ToneApp", kToneHz, 0.1));
  // An idle test sink may swallow a new client's first second or two: start the route only once
  // the tone is heard on its normal path.
  settle(kSpeakers);
  ASSERT_TRUE(waitFor(
      [&] {
        return toneDb(record(std::string(kSpeakers) + ".monitor", 0.2), 0, kToneHz) > kToneDb - 1;
      },
      5s));
  Route route = startRoute(kSpeakers, processorBlock(dsp));
  // The stream moves only once the tap's monitor delivers (a fresh null sink warms up first).
  ASSERT_TRUE(waitFor([&] { return hal->tapEngaged(route.tap); }, 5s));
  std::string tapSink = hal->tapSinkName(route.tap);
  ASSERT_TRUE(waitFor([&] { return streamOn("ToneApp", tapSink); }, 3s));
  EXPECT_TRUE(streamOn("VORNEK EQ", kSpeakers)) << "our own output is never moved";

  const double processed = kToneDb + eqGainDb(dsp, kToneHz);
  EXPECT_NEAR(steadyToneDb(kSpeakers, kToneHz, processed), processed, 0.5);

  dsp.setBypassed(true);
  EXPECT_NEAR(steadyToneDb(kSpeakers, kToneHz, kToneDb), kToneDb, 0.5) << "bypass: dry";
  dsp.setBypassed(false);

  // A notch removes the tone from the processed path: whatever remains would be the dry
  // sound leaking past the tap.
  bands[5] = {kToneHz, 0, 4, EQDspProcessor::FilterType::notch};
  dsp.setBands(bands);
  waitFor(
      [&] { return toneDb(record(std::string(kSpeakers) + ".monitor", 0.5), 0, kToneHz) < -60; },
      3s);
  EXPECT_LT(toneDb(record(std::string(kSpeakers) + ".monitor", 1.0), 0, kToneHz), -60);

  // A mixer lowering the tap would lower what we capture: it goes back to 100 %.
  shell("pactl set-sink-volume " + tapSink + " 50%");
  EXPECT_TRUE(waitFor(
      [&] { return shell("pactl get-sink-volume " + tapSink).find("100%") != std::string::npos; },
      2s));
  stopRoute(route);
}

TEST_F(PulseHalTest, UntappableStreamsAndEventSoundsStayOnTheirSink) {
  ASSERT_FALSE(helper().empty());
  Background pinned(helper() + " tone Pinned 500 0.05 dont-move");
  Background bell(helper() + " tone Bell 700 0.05 event");
  Background tone(toneCommand("ToneApp", kToneHz, 0.1));
  ASSERT_TRUE(
      waitFor([&] { return findStream("Pinned", nullptr) && findStream("Bell", nullptr); }, 3s));
  Route route = startRoute(kSpeakers, processorBlock(dsp));
  ASSERT_TRUE(waitFor([&] { return hal->tapEngaged(route.tap); }, 5s));
  ASSERT_TRUE(waitFor([&] { return streamOn("ToneApp", hal->tapSinkName(route.tap)); }, 3s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(streamOn("Pinned", kSpeakers)) << "refused the move: played as before";
  EXPECT_TRUE(streamOn("Bell", kSpeakers)) << "event sounds are left alone";
  stopRoute(route);
}

TEST_F(PulseHalTest, StoppingHandsStreamsBackAndLeavesNoMemoryOfTheTap) {
  Background tone(toneCommand("ToneApp", kToneHz, 0.1));
  Route route = startRoute(kSpeakers, processorBlock(dsp));
  ASSERT_TRUE(waitFor([&] { return streamOn("ToneApp", hal->tapSinkName(route.tap)); }, 6s));
  std::string tapSink = hal->tapSinkName(route.tap);

  // Muted only while tapped: stopping the reader already gives the stream back.
  EXPECT_EQ(hal->stopDevice(route.aggregate, route.proc), kNoErr);
  EXPECT_TRUE(streamOn("ToneApp", kSpeakers));
  EXPECT_EQ(hal->startDevice(route.aggregate, route.proc), kNoErr);
  ASSERT_TRUE(waitFor([&] { return streamOn("ToneApp", tapSink); }, 6s));

  stopRoute(route);
  auto sinks = sinkNames();
  EXPECT_EQ(std::find(sinks.begin(), sinks.end(), tapSink), sinks.end()) << "tap unloaded";
  EXPECT_TRUE(streamOn("ToneApp", kSpeakers));

  // module-stream-restore remembered the move onto the tap; the explicit move back to the
  // default cleared it, so the application's next stream follows a new default.
  shell("pactl set-default-sink vornek_test_wired");
  Background again(toneCommand("ToneApp2", kToneHz, 0.1));
  ASSERT_TRUE(waitFor([&] { return findStream("ToneApp2", nullptr); }, 3s));
  tone.kill(SIGTERM);
  Background third(toneCommand("ToneApp", kToneHz, 0.1));
  EXPECT_TRUE(waitFor([&] { return sinkInputs().size() >= 2 && streamOn("ToneApp", kWired); }, 3s));
  shell("pactl set-default-sink vornek_test_speakers");
}

TEST_F(PulseHalTest, RouteGoesQuietWhileNothingPlaysAndWakesForTheFirstStream) {
  auto bands = EQDspProcessor::defaultBands();
  bands[5] = {kToneHz, 6, 1.25, EQDspProcessor::FilterType::peaking};
  dsp.setBands(bands);
  auto calls = std::make_shared<std::atomic<int>>(0);
  IOBlock process = processorBlock(dsp);
  Route route =
      startRoute(kSpeakers, [calls, process](const AudioBufferList& in, AudioBufferList& out) {
        (*calls)++;
        process(in, out);
      });
  std::string tapSink = hal->tapSinkName(route.tap);
  auto recordCorked = [] {
    return shell("pactl list source-outputs").find("Corked: yes") != std::string::npos;
  };
  auto expectProcessedTone = [&] {
    std::this_thread::sleep_for(300ms);
    auto take = record(std::string(kSpeakers) + ".monitor", 1.0);
    EXPECT_NEAR(toneDb(take, 0, kToneHz), kToneDb + eqGainDb(dsp, kToneHz), 0.5)
        << windowLevels(take, 0, kToneHz);
  };

  // Nothing plays: after the grace period the tap's record stream is corked and the block
  // rests.
  ASSERT_TRUE(waitFor([&] { return hal->tapQuiet(route.tap); }, 5s));
  EXPECT_TRUE(waitFor(recordCorked, 2s));
  int resting = *calls;
  std::this_thread::sleep_for(200ms);  // 40 fragments would have arrived meanwhile
  EXPECT_EQ(*calls, resting);

  // A new application is moved onto the tap and heard processed.
  auto tone = std::make_unique<Background>(toneCommand("ToneApp", kToneHz, 0.1));
  ASSERT_TRUE(waitFor([&] { return streamOn("ToneApp", tapSink); }, 3s));
  EXPECT_FALSE(hal->tapQuiet(route.tap));
  expectProcessedTone();

  // It stops; its next stream lands straight on the tap (module-stream-restore), with no move
  // to wake the route: the new stream alone must.
  tone.reset();
  ASSERT_TRUE(waitFor([&] { return hal->tapQuiet(route.tap); }, 3s));
  tone = std::make_unique<Background>(toneCommand("ToneApp", kToneHz, 0.1));
  ASSERT_TRUE(waitFor([&] { return streamOn("ToneApp", tapSink); }, 3s));
  EXPECT_TRUE(waitFor([&] { return !hal->tapQuiet(route.tap); }, 1s));
  expectProcessedTone();
  stopRoute(route);
}

// Waits until the helper holding a tap route has taken ToneApp; returns the process id of its
// guard, or -1 without one.
pid_t holdTap(const std::string& marker) {
  const std::optional<pid_t> engaged = waitForEngaged(marker, 8s);
  EXPECT_TRUE(engaged);
  const pid_t guard = engaged.value_or(-1);
  EXPECT_TRUE(waitFor(
      [&] {
        SinkInput in;
        return findStream("ToneApp", &in) && in.sink.rfind(PulseHal::kTapSinkPrefix, 0) == 0;
      },
      3s));
  return guard;
}

bool processIsZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool anyTapSink() {
  for (const std::string& sink : sinkNames()) {
    if (sink.rfind(PulseHal::kTapSinkPrefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(PulseHalTest, TapOfAKilledRunIsCleanedUpAtTheNextStart) {
  ASSERT_FALSE(helper().empty());
  Background tone(toneCommand("ToneApp", kToneHz, 0.1));
  std::string marker = "/tmp/vornek-holder-" + std::to_string(getpid());
  Background holder(helper() + " hold-tap > " + marker);
  EXPECT_EQ(holdTap(marker), -1) << "no guard unless asked for";
  ASSERT_FALSE(HasFailure());

  holder.kill(SIGKILL);
  std::this_thread::sleep_for(300ms);
  SinkInput stranded;
  ASSERT_TRUE(findStream("ToneApp", &stranded));
  EXPECT_EQ(stranded.sink.rfind(PulseHal::kTapSinkPrefix, 0), 0u) << "left on the dead tap";

  PulseHal next;
  ASSERT_TRUE(next.connected());
  EXPECT_TRUE(streamOn("ToneApp", kSpeakers));
  EXPECT_FALSE(anyTapSink());
}

// Whatever ends a guarded program, the applications are back on their output within a second
// or two, without waiting for the next start; a clean end leaves the guard nothing to do.
TEST_F(PulseHalTest, GuardGivesStreamsBackWhenTheProgramIsKilled) {
  ASSERT_FALSE(helper().empty());
  Background tone(toneCommand("ToneApp", kToneHz, 0.1));
  std::string marker = "/tmp/vornek-holder-" + std::to_string(getpid());
  Background holder(helper() + " hold-tap guarded > " + marker);
  pid_t guard = holdTap(marker);
  ASSERT_GT(guard, 0);
  ASSERT_FALSE(HasFailure());

  auto killed = std::chrono::steady_clock::now();
  holder.kill(SIGKILL);  // the process group: the guard lives in a session of its own
  EXPECT_TRUE(waitFor([&] { return streamOn("ToneApp", kSpeakers) && !anyTapSink(); }, 2s))
      << "ToneApp still silent 2 s after the kill";
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("streams back %.0f ms after SIGKILL\n", seconds * 1000);
  // Its work done, the guard ends (orphaned, it is reaped by whoever adopted it).
  EXPECT_TRUE(waitFor([&] { return ::kill(guard, 0) != 0 || processIsZombie(guard); }, 3s));
}

TEST_F(PulseHalTest, GuardOfACleanEndExitsWithoutTouchingTheServer) {
  ASSERT_FALSE(helper().empty());
  PulseHal::Options options;
  options.guardProgram = helper();
  auto guarded = std::make_unique<PulseHal>(options);
  ASSERT_TRUE(guarded->connected());
  EXPECT_EQ(guarded->guardProcess(), -1) << "no tap, no guard";
  TapDescription description;
  description.uuid = "guarded-tap";
  auto tap = guarded->createProcessTap(description);
  ASSERT_TRUE(tap.ok());
  pid_t guard = guarded->guardProcess();
  ASSERT_GT(guard, 0);
  // Another of our taps is not the guard's business: it reclaims only its owner's.
  auto other = hal->createProcessTap(description);
  ASSERT_TRUE(other.ok());
  guarded.reset();  // says bye and reaps the guard
  EXPECT_NE(::kill(guard, 0), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(anyTapSink()) << "the other instance's tap was removed";
  EXPECT_EQ(hal->destroyProcessTap(other.value), kNoErr);
  EXPECT_FALSE(anyTapSink());
}

TEST_F(PulseHalTest, OutputRemovedUnderTheRouteGivesStreamsBack) {
  const std::string unloadTemp =
      "pactl list short modules | awk '/sink_name=vornek_test_temp/{print $1}' |"
      " xargs -r -n1 pactl unload-module";
  shell(unloadTemp);  // a leftover of an interrupted run
  struct Cleanup {
    std::string command;
    ~Cleanup() { shell(command); }
  } cleanup{unloadTemp};
  std::string module = shell(
      "pactl load-module module-null-sink sink_name=vornek_test_temp rate=48000 "
      "sink_properties=device.bus=usb");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(waitFor([&] { return device("vornek_test_temp") != kAudioObjectUnknown; }, 2s));
  Background tone(toneCommand("ToneApp", kToneHz, 0.1));
  Route route = startRoute("vornek_test_temp", processorBlock(dsp));
  ASSERT_TRUE(waitFor([&] { return streamOn("ToneApp", hal->tapSinkName(route.tap)); }, 6s));

  // Our "don't move" output dies with its sink ("Entity killed"); the applications must not
  // stay silent on the tap meanwhile.
  shell("pactl unload-module " + module);
  EXPECT_TRUE(waitFor([&] { return streamOn("ToneApp", kSpeakers); }, 3s));
  EXPECT_EQ(hal->startDevice(route.aggregate, route.proc), kAudioHardwareBadDeviceError);
  stopRoute(route);
}

TEST_F(PulseHalTest, PlaybackAndMicrophoneCallbacks) {
  // An output device's callback: a playback stream driven by the server's requests.
  AudioObjectID wired = device(kWired);
  auto phase = std::make_shared<double>(0);
  auto play = hal->createIOProc(wired, [phase](const AudioBufferList& in, AudioBufferList& out) {
    EXPECT_EQ(in.numberBuffers, 0u);
    AudioBuffer& o = out.buffers[0];
    size_t frames = o.dataByteSize / (4 * o.numberChannels);
    for (size_t i = 0; i < frames; ++i, *phase += 2 * M_PI * 500 / 48000) {
      o.data[2 * i] = o.data[2 * i + 1] = float(0.2 * std::sin(*phase));
    }
  });
  ASSERT_TRUE(play.ok());
  ASSERT_EQ(hal->startDevice(wired, play.value), kNoErr);
  settle(kWired);

  // A microphone's callback: a record stream on the source.
  AudioObjectID mic = device("vornek_test_mic");
  struct Heard {
    std::vector<float> samples = std::vector<float>(48000 * 2 * 4);
    std::atomic<size_t> size{0};
  };
  auto heard = std::make_shared<Heard>();
  auto listen = hal->createIOProc(mic, [heard](const AudioBufferList& in, AudioBufferList& out) {
    EXPECT_EQ(out.numberBuffers, 0u);
    const AudioBuffer& i = in.buffers[0];
    size_t n = i.dataByteSize / 4;
    size_t size = heard->size.load(std::memory_order_relaxed);
    for (size_t k = 0; k < n && size + 2 <= heard->samples.size(); k += i.numberChannels) {
      heard->samples[size++] = i.data[k];
      heard->samples[size++] = i.data[k];
    }
    heard->size.store(size, std::memory_order_release);
  });
  ASSERT_TRUE(listen.ok());
  ASSERT_EQ(hal->startDevice(mic, listen.value), kNoErr);

  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(toneDb(record(std::string(kWired) + ".monitor", 1.0), 0, 500), 20 * std::log10(0.2),
              0.5);
  // The test microphone is a null sink's monitor: an idle null sink renders in 2-second blocks
  // and finishes the one it is in before it follows a low-latency reader (a real microphone
  // starts at once), so its first fragment may take up to two seconds.
  EXPECT_TRUE(waitFor([&] { return heard->size.load(std::memory_order_acquire) >= 48000 * 2; }, 4s))
      << "the test microphone delivered " << heard->size.load() / 2 << " frames";
  EXPECT_EQ(hal->stopDevice(mic, listen.value), kNoErr);
  const size_t size = heard->size.load(std::memory_order_acquire);
  std::vector<float> mine(heard->samples.begin() + ptrdiff_t(size / 2),
                          heard->samples.begin() + ptrdiff_t(size));
  EXPECT_NEAR(toneDb(mine, 0, 1000), 20 * std::log10(0.5), 0.5) << "the test microphone";
  EXPECT_EQ(hal->destroyIOProc(mic, listen.value), kNoErr);
  EXPECT_EQ(hal->destroyIOProc(wired, play.value), kNoErr);
}

TEST_F(PulseHalTest, ServerKilledAndRestartedMidRun) {
  const char* source = std::getenv("VORNEK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  if (shell("command -v pulseaudio").empty()) {
    GTEST_SKIP() << "needs a PulseAudio daemon of its own to kill and start again";
  }
  std::string dir = "/tmp/vornek-pulse-restart-" + std::to_string(getpid());
  std::string start = std::string(source) + "/scripts/start-pulse " + dir;
  std::string env = shell(start);
  ASSERT_NE(env.find("unix:"), std::string::npos) << env;
  std::string server = env.substr(env.find("unix:"));
  server = server.substr(0, server.find(' '));

  PulseHal::Options options;
  options.server = server;
  options.reconnectInterval = 200ms;
  PulseHal own(options);
  ASSERT_TRUE(own.connected());
  auto queue = std::make_shared<SerialQueue>("com.zentrolabs.eq.test");
  std::atomic<int> changes{0};
  own.addSystemListener(SystemProperty::devices, queue, [&] { changes++; });
  std::atomic<int> blocks{0};
  auto output = own.deviceUID(own.defaultOutputDevice().value).value;
  Route route = startRoute(
      output, [&](const AudioBufferList&, AudioBufferList&) { blocks++; }, &own);
  ASSERT_TRUE(waitFor([&] { return blocks > 10; }, 5s));

  shell("kill -9 $(cat " + dir + "/pulse.pid)");
  EXPECT_TRUE(waitFor([&] { return changes > 0; }, 3s)) << "listeners hear the loss";
  EXPECT_FALSE(own.connected());
  EXPECT_NE(own.defaultOutputDevice().status, kNoErr);
  EXPECT_NE(own.createProcessTap(TapDescription{}).status, kNoErr);
  // Tearing down the dead route is quiet.
  EXPECT_EQ(own.stopDevice(route.aggregate, route.proc), kNoErr);
  EXPECT_EQ(own.destroyIOProc(route.aggregate, route.proc), kNoErr);
  EXPECT_EQ(own.destroyAggregateDevice(route.aggregate), kNoErr);
  EXPECT_EQ(own.destroyProcessTap(route.tap), kNoErr);

  int seen = changes;
  ASSERT_NE(shell(start).find("unix:"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return own.connected() && changes > seen; }, 5s))
      << "reconnects and tells the engine, which restarts";
  blocks = 0;
  route = startRoute(
      output, [&](const AudioBufferList&, AudioBufferList&) { blocks++; }, &own);
  EXPECT_TRUE(waitFor([&] { return blocks > 10; }, 5s));
  EXPECT_EQ(own.stopDevice(route.aggregate, route.proc), kNoErr);
  EXPECT_EQ(own.destroyProcessTap(route.tap), kNoErr);
  shell("kill $(cat " + dir + "/pulse.pid); sleep 0.2; rm -rf " + dir);
}

}  // namespace
}  // namespace vornek
