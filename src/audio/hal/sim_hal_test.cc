/*
 * Checks the simulated backend through its public operations, in stepped mode apart from the last
 * test, which runs against the wall clock. The fixture gives each test a new SimHal with stereo
 * speakers and a mono microphone, which become the default output and input. Sound is judged by
 * the RMS level of what the speakers recorded between two simulated times; a sine of amplitude A
 * gives A / sqrt(2).
 */
#include "audio/hal/sim_hal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/serial_queue.h"

namespace vornek {
namespace {

using namespace std::chrono_literals;
using Op = SimHal::Op;

double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0 : std::sqrt(s / double(v.size()));
}

// Everything else keeps its default: 48000 Hz, 512 frames per block and one stereo output.
SimHal::DeviceConfig device(const std::string& uid, const std::string& name, uint32_t transport) {
  SimHal::DeviceConfig d;
  d.uid = uid;
  d.name = name;
  d.transport = transport;
  return d;
}

class SimHalTest : public ::testing::Test {
 protected:
  SimHalTest() {
    speakers = hal.addDevice(device("spk", "Speakers", kTransportUSB));
    SimHal::DeviceConfig m = device("mic", "Microphone", kTransportBuiltIn);
    m.outputChannels = {};
    m.outputStreamLatencies = {};
    m.inputChannels = {1};
    mic = hal.addDevice(m);
  }
  // The listed processes are the ones the tap leaves alone, so an empty list captures and mutes
  // the player. The aggregate test refers to the tap by this uuid.
  TapDescription tap(std::vector<AudioObjectID> excluded = {}) {
    TapDescription d;
    d.name = "tap";
    d.uuid = "TAP-1";
    d.processes = std::move(excluded);
    return d;
  }

  SimHal hal;
  AudioObjectID speakers, mic;
};

TEST_F(SimHalTest, DevicesAndDefaults) {
  auto list = hal.deviceList();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value, (std::vector<AudioObjectID>{speakers, mic}));
  EXPECT_EQ(hal.defaultOutputDevice().value, speakers);
  EXPECT_EQ(hal.defaultInputDevice().value, mic);
  EXPECT_EQ(hal.deviceUID(speakers).value, "spk");
  EXPECT_EQ(hal.transportType(speakers).value, kTransportUSB);
  EXPECT_EQ(hal.streamConfiguration(mic, Scope::input).value, std::vector<uint32_t>{1});
  EXPECT_TRUE(hal.streamConfiguration(mic, Scope::output).value.empty());
  EXPECT_EQ(hal.deviceUID(9999).status, kAudioHardwareBadObjectError);
  // The default output cannot be an input-only device.
  EXPECT_NE(hal.setDefaultOutputDevice(mic), kNoErr);
  hal.removeDevice("spk");
  // The microphone has no outputs, so no device is left to take over.
  EXPECT_EQ(hal.defaultOutputDevice().value, kAudioObjectUnknown);
}

TEST_F(SimHalTest, InjectedFailuresMatchOperationObjectAndCount) {
  hal.injectFailure(Op::deviceName, -7, speakers, 2);
  EXPECT_EQ(hal.deviceName(speakers).status, -7);
  // Another object neither fails nor uses up one of the two failures.
  EXPECT_TRUE(hal.deviceName(mic).ok());
  EXPECT_EQ(hal.deviceName(speakers).status, -7);
  EXPECT_TRUE(hal.deviceName(speakers).ok());
  // Without an object or a count the failure holds until clearFailures().
  hal.injectFailure(Op::createProcessTap, kAudioDevicePermissionsError);
  EXPECT_EQ(hal.createProcessTap(tap()).status, kAudioDevicePermissionsError);
  hal.clearFailures();
  EXPECT_TRUE(hal.createProcessTap(tap()).ok());
}

TEST_F(SimHalTest, ProcessesPlayOnTheirDeviceUntilATapMutesThem) {
  const AudioObjectID player =
      hal.addProcess({42, "org.player", SimHal::Signal{SimHal::Signal::Kind::tone, 1000, 0.5}, ""});
  hal.advance(100ms);
  EXPECT_NEAR(rms(hal.played("spk", 0.0, 0.1).left), 0.5 / std::sqrt(2.0), 0.01);

  auto t = hal.createProcessTap(tap());
  ASSERT_TRUE(t.ok());
  hal.advance(100ms);
  // Blocks run whole from their start time: the first 100 ms played 10 blocks, up to 106.7 ms,
  // before the tap existed. The window therefore opens at 110 ms, and the next one at 210 ms for
  // the same reason.
  EXPECT_LT(rms(hal.played("spk", 0.11, 0.2).left), 1e-6);

  // A tap that excludes the player leaves it audible.
  ASSERT_EQ(hal.setTapDescription(t.value, tap({player})), kNoErr);
  hal.advance(100ms);
  EXPECT_NEAR(rms(hal.played("spk", 0.21, 0.3).left), 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(SimHalTest, AggregateHandsTapAudioToItsCallbackAndPlaysItsOutput) {
  hal.addProcess({42, "org.player", SimHal::Signal{SimHal::Signal::Kind::tone, 500, 0.4}, ""});
  // The tap mutes the player on the speakers, so they play nothing but the aggregate's output.
  ASSERT_TRUE(hal.createProcessTap(tap()).ok());
  AggregateDescription d;
  d.uid = "agg";
  d.clockDeviceUID = "spk";
  d.subdevices = {{"spk", false}};
  d.taps = {{"TAP-1", true}};
  auto agg = hal.createAggregateDevice(d);
  ASSERT_TRUE(agg.ok());
  std::atomic<int> calls{0};
  auto proc = hal.createIOProc(agg.value, [&](const AudioBufferList& in, AudioBufferList& out) {
    ++calls;
    // Pass the tap through at half level.
    const AudioBuffer& src = in.buffers[0];
    AudioBuffer& dst = out.buffers[0];
    // dataByteSize covers the interleaved samples of both channels, 512 * 2 * 4 = 4096 bytes, so
    // one loop handles all 1024 samples.
    for (uint32_t i = 0; i < dst.dataByteSize / sizeof(float); ++i)
      dst.data[i] = 0.5f * src.data[i];
  });
  ASSERT_TRUE(proc.ok());
  ASSERT_EQ(hal.startDevice(agg.value, proc.value), kNoErr);
  hal.advance(1s);
  // Blocks start every 10.67 ms from 0, so the last within 1 s is number 93, making 94 calls.
  EXPECT_NEAR(calls.load(), 48000 / 512 + 1, 1);
  // Half of 0.4 leaves a peak of 0.2; sound from the player itself would raise the level.
  EXPECT_NEAR(rms(hal.played("spk", 0.2, 1.0).left), 0.2 / std::sqrt(2.0), 0.005);

  ASSERT_EQ(hal.stopDevice(agg.value, proc.value), kNoErr);
  const int stoppedAt = calls.load();
  hal.advance(100ms);
  EXPECT_EQ(calls.load(), stoppedAt);
  EXPECT_EQ(hal.destroyIOProc(agg.value, proc.value), kNoErr);
  EXPECT_EQ(hal.destroyAggregateDevice(agg.value), kNoErr);
  EXPECT_EQ(hal.liveIOProcCount(), 0u);
  EXPECT_EQ(hal.liveAggregateCount(), 0u);
}

TEST_F(SimHalTest, AggregateRefusesUnknownMembersAndUnaggregatableDevices) {
  AggregateDescription d;
  d.uid = "agg";
  d.taps = {{"NO-SUCH-TAP", true}};
  EXPECT_FALSE(hal.createAggregateDevice(d).ok());
  SimHal::DeviceConfig tv = device("tv", "TV", kTransportAirPlay);
  tv.aggregatable = false;
  hal.addDevice(tv);
  // Leaves the device as the sole reason for the refusal.
  d.taps.clear();
  d.subdevices = {{"tv", false}};
  EXPECT_FALSE(hal.createAggregateDevice(d).ok());
  EXPECT_EQ(hal.liveAggregateCount(), 0u);
}

TEST_F(SimHalTest, ListenersAndScheduledTasksRunOnTheirQueueInSimulatedTime) {
  auto queue = std::make_shared<SerialQueue>("sim.test");
  std::atomic<int> defaultChanges{0}, listChanges{0};
  ASSERT_TRUE(
      hal.addSystemListener(SystemProperty::defaultOutputDevice, queue, [&] { ++defaultChanges; })
          .ok());
  auto listId = hal.addSystemListener(SystemProperty::devices, queue, [&] { ++listChanges; });
  hal.addDevice(device("hp", "Headphones", kTransportUSB));
  hal.setDefaultOutput("hp");
  // The queue is serial, so an empty sync returns after the listener blocks posted before it.
  queue->sync([] {});
  EXPECT_EQ(listChanges.load(), 1);
  EXPECT_EQ(defaultChanges.load(), 1);
  hal.removeSystemListener(SystemProperty::devices, listId.value);
  hal.removeDevice("hp");  // the default falls back to the speakers
  queue->sync([] {});
  EXPECT_EQ(listChanges.load(), 1);
  EXPECT_EQ(defaultChanges.load(), 2);

  // No lock is needed: advanceTo() runs each task with sync(), so it has finished before advance()
  // returns.
  std::vector<int> order;
  hal.scheduleAfter(queue, 300ms, [&] { order.push_back(300); });
  hal.scheduleAfter(queue, 100ms, [&] {
    order.push_back(100);
    hal.scheduleAfter(queue, 100ms, [&] { order.push_back(200); });  // from its due time
  });
  hal.advance(250ms);
  EXPECT_EQ(order, (std::vector<int>{100, 200}));
  // Reaches exactly 300 ms; work due at the target time still runs.
  hal.advance(50ms);
  EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
}

TEST_F(SimHalTest, MicrophoneAuthorisationAnswersAsTold) {
  std::vector<bool> answers;
  // A denied state answers at once with false, while an undecided one keeps the request until
  // answerMicrophoneRequests().
  hal.setMicrophoneAuthorization(MicAuthorization::denied);
  hal.requestMicrophoneAccess([&](bool g) { answers.push_back(g); });
  hal.setMicrophoneAuthorization(MicAuthorization::notDetermined);
  hal.requestMicrophoneAccess([&](bool g) { answers.push_back(g); });
  EXPECT_EQ(hal.pendingMicrophoneRequests(), 1u);
  hal.answerMicrophoneRequests(true);
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  EXPECT_EQ(hal.microphoneAuthorization(), MicAuthorization::authorized);
}

TEST_F(SimHalTest, FreeRunningClockDrivesCallbacks) {
  std::atomic<int> calls{0};
  auto proc = hal.createIOProc(mic, [&](const AudioBufferList& in, AudioBufferList&) {
    if (in.numberBuffers == 1 && in.buffers[0].numberChannels == 1) ++calls;
  });
  ASSERT_EQ(hal.startDevice(mic, proc.value), kNoErr);
  hal.startFreeRunning();
  // The deadline keeps a stalled clock from hanging the test; the fifth block is due after about
  // 43 ms.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (calls.load() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Joins the clock thread, so no callback touches calls after this point.
  hal.stopFreeRunning();
  EXPECT_GE(calls.load(), 5);
  EXPECT_GT(hal.nowSeconds(), 0.0);
}

}  // namespace
}  // namespace vornek
