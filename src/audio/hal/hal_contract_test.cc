// The engine is tested end to end on SimHal and runs on PulseHal or PipeWireHal: all must answer
// the same calls with the same status codes, or a path that works in the tests fails on a desktop
// (or the other way round). Each case runs against the simulation and, when a server answers
// (scripts/start-pulse, scripts/start-pipewire), against the real backends on its test devices.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "audio/hal/pipewire/pipewire_hal.h"
#include "audio/hal/pulse/pulse_hal.h"
#include "audio/hal/sim_hal.h"
#include "platform/serial_queue.h"
#include "testing/pulse_test_support.h"

namespace vornek {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSpeakers = "vornek_test_speakers";
constexpr const char* kWired = "vornek_test_wired";
constexpr const char* kMicrophone = "vornek_test_mic";
constexpr AudioObjectID kNoSuchObject = 0x7fff0000;

struct Backend {
  std::string name;
  std::function<std::unique_ptr<AudioHal>()> make;  // null: unavailable here
};

// The simulation set up like the test server: the speakers are the default output, the wired
// output a second one, the microphone a mono input.
std::unique_ptr<AudioHal> makeSim() {
  auto hal = std::make_unique<SimHal>();
  SimHal::DeviceConfig speakers;
  speakers.uid = kSpeakers;
  speakers.name = "Test Speakers";
  speakers.transport = kTransportUSB;
  hal->addDevice(speakers);
  SimHal::DeviceConfig wired = speakers;
  wired.uid = kWired;
  wired.name = "Test Wired Output";
  hal->addDevice(wired);
  SimHal::DeviceConfig mic;
  mic.uid = kMicrophone;
  mic.name = "Test USB Microphone";
  mic.transport = kTransportUSB;
  mic.outputChannels = {};
  mic.outputStreamLatencies = {};
  mic.inputChannels = {1};
  hal->addDevice(mic);
  hal->setDefaultOutput(kSpeakers);
  hal->setDefaultInput(kMicrophone);
  return hal;
}

std::unique_ptr<AudioHal> makePulse() {
  pulsetest::shell("pactl set-default-sink vornek_test_speakers");
  return std::make_unique<PulseHal>();
}

std::unique_ptr<AudioHal> makePipeWire() {
  pulsetest::shell("pactl set-default-sink vornek_test_speakers");
  return std::make_unique<PipeWireHal>();
}

class HalContractTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "pulse") {
      if (!pulsetest::serverAnswers()) GTEST_SKIP() << "no PulseAudio server";
      hal = makePulse();
    } else if (GetParam() == "pipewire") {
      if (!PipeWireHal::serverAnswers()) GTEST_SKIP() << "no PipeWire server";
      hal = makePipeWire();
    } else {
      hal = makeSim();
    }
  }

  // I/O callbacks then run on their own threads in real time, as the server's do: the
  // simulation's clock otherwise moves only when a test steps it.
  void runClockFreely() {
    if (auto* sim = dynamic_cast<SimHal*>(hal.get())) sim->startFreeRunning();
  }

  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  AudioObjectID device(const std::string& uid) {
    for (AudioObjectID id : hal->deviceList().value) {
      if (hal->deviceUID(id).value == uid) return id;
    }
    return kAudioObjectUnknown;
  }

  TapDescription tapDescription() {
    TapDescription d;
    d.name = "VORNEK EQ System Tap";
    d.uuid = "contract-tap";
    return d;
  }

  AggregateDescription aggregateDescription(const std::string& tapUUID,
                                            const std::string& clockUID) {
    AggregateDescription d;
    d.name = "VORNEK EQ Engine";
    d.uid = "com.zentrolabs.eq.aggregate.contract";
    d.clockDeviceUID = d.mainSubdeviceUID = clockUID;
    d.subdevices = {{clockUID, false}};
    d.taps = {{tapUUID, true}};
    return d;
  }

  std::unique_ptr<AudioHal> hal;
};

TEST_P(HalContractTest, UnknownObjectsAreRefusedWithTheSameCodes) {
  struct Case {
    const char* call;
    std::function<OSStatus(AudioHal&, AudioObjectID)> run;
    OSStatus expected;
  };
  const Case cases[] = {
      {"deviceUID", [](AudioHal& h, AudioObjectID id) { return h.deviceUID(id).status; },
       kAudioHardwareBadObjectError},
      {"deviceName", [](AudioHal& h, AudioObjectID id) { return h.deviceName(id).status; },
       kAudioHardwareBadObjectError},
      {"transportType", [](AudioHal& h, AudioObjectID id) { return h.transportType(id).status; },
       kAudioHardwareBadObjectError},
      {"nominalSampleRate",
       [](AudioHal& h, AudioObjectID id) { return h.nominalSampleRate(id).status; },
       kAudioHardwareBadObjectError},
      {"streamConfiguration",
       [](AudioHal& h, AudioObjectID id) {
         return h.streamConfiguration(id, Scope::output).status;
       },
       kAudioHardwareBadObjectError},
      {"deviceLatency",
       [](AudioHal& h, AudioObjectID id) { return h.deviceLatency(id, Scope::output).status; },
       kAudioHardwareBadObjectError},
      {"tapFormat", [](AudioHal& h, AudioObjectID id) { return h.tapFormat(id).status; },
       kAudioHardwareBadObjectError},
      {"destroyProcessTap", [](AudioHal& h, AudioObjectID id) { return h.destroyProcessTap(id); },
       kAudioHardwareBadObjectError},
      {"destroyAggregateDevice",
       [](AudioHal& h, AudioObjectID id) { return h.destroyAggregateDevice(id); },
       kAudioHardwareBadObjectError},
      {"createIOProc",
       [](AudioHal& h, AudioObjectID id) {
         return h.createIOProc(id, [](const AudioBufferList&, AudioBufferList&) {}).status;
       },
       kAudioHardwareBadObjectError},
      {"startDevice", [](AudioHal& h, AudioObjectID id) { return h.startDevice(id, 1); },
       kAudioHardwareBadObjectError},
      {"stopDevice", [](AudioHal& h, AudioObjectID id) { return h.stopDevice(id, 1); },
       kAudioHardwareBadObjectError},
      {"destroyIOProc", [](AudioHal& h, AudioObjectID id) { return h.destroyIOProc(id, 1); },
       kAudioHardwareBadObjectError},
      {"setDefaultOutputDevice",
       [](AudioHal& h, AudioObjectID id) { return h.setDefaultOutputDevice(id); },
       kAudioHardwareBadDeviceError},
  };
  for (AudioObjectID id : {kAudioObjectUnknown, kNoSuchObject}) {
    for (const Case& c : cases) {
      EXPECT_EQ(c.run(*hal, id), c.expected) << c.call << "(" << id << ")";
    }
  }
}

TEST_P(HalContractTest, DevicesDescribeTheirDirections) {
  auto output = hal->defaultOutputDevice();
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(hal->deviceUID(output.value).value, kSpeakers);
  EXPECT_EQ(hal->transportType(output.value).value, kTransportUSB);
  EXPECT_EQ(hal->nominalSampleRate(output.value).value, 48000);
  EXPECT_EQ(hal->streamConfiguration(output.value, Scope::output).value, std::vector<uint32_t>{2});
  EXPECT_TRUE(hal->streamConfiguration(output.value, Scope::input).value.empty());

  auto input = hal->defaultInputDevice();
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(hal->deviceUID(input.value).value, kMicrophone);
  EXPECT_EQ(hal->streamConfiguration(input.value, Scope::input).value, std::vector<uint32_t>{1});
  EXPECT_TRUE(hal->streamConfiguration(input.value, Scope::output).value.empty());
  EXPECT_EQ(hal->setDefaultOutputDevice(input.value), kAudioHardwareBadDeviceError)
      << "an input cannot become the default output";
}

TEST_P(HalContractTest, RouteLifecycleAndRepeatedCalls) {
  const std::string speakers = hal->deviceUID(device(kSpeakers)).value;
  auto tap = hal->createProcessTap(tapDescription());
  ASSERT_TRUE(tap.ok());
  auto format = hal->tapFormat(tap.value);
  ASSERT_TRUE(format.ok());
  EXPECT_GT(format.value.sampleRate, 0);
  EXPECT_EQ(format.value.channelsPerFrame, 2u);

  // An aggregate naming a tap or clock device that does not exist is refused.
  EXPECT_NE(hal->createAggregateDevice(aggregateDescription("no-such-tap", speakers)).status,
            kNoErr);
  EXPECT_NE(
      hal->createAggregateDevice(aggregateDescription("contract-tap", "no-such-device")).status,
      kNoErr);

  auto aggregate = hal->createAggregateDevice(aggregateDescription("contract-tap", speakers));
  ASSERT_TRUE(aggregate.ok());
  ASSERT_NE(aggregate.value, kAudioObjectUnknown);
  auto proc = hal->createIOProc(aggregate.value, [](const AudioBufferList&, AudioBufferList&) {});
  ASSERT_TRUE(proc.ok());
  ASSERT_NE(proc.value, 0u);

  EXPECT_EQ(hal->startDevice(aggregate.value, proc.value + 1000), kAudioHardwareBadObjectError)
      << "a registration that does not exist";
  EXPECT_EQ(hal->startDevice(aggregate.value, proc.value), kNoErr);
  EXPECT_EQ(hal->startDevice(aggregate.value, proc.value), kNoErr) << "starting twice";
  EXPECT_EQ(hal->stopDevice(aggregate.value, proc.value), kNoErr);
  EXPECT_EQ(hal->stopDevice(aggregate.value, proc.value), kNoErr) << "stopping twice";
  EXPECT_EQ(hal->destroyIOProc(aggregate.value, proc.value), kNoErr);
  EXPECT_EQ(hal->destroyIOProc(aggregate.value, proc.value), kAudioHardwareBadObjectError);
  EXPECT_EQ(hal->destroyAggregateDevice(aggregate.value), kNoErr);
  EXPECT_EQ(hal->destroyAggregateDevice(aggregate.value), kAudioHardwareBadObjectError);
  EXPECT_EQ(hal->destroyProcessTap(tap.value), kNoErr);
  EXPECT_EQ(hal->destroyProcessTap(tap.value), kAudioHardwareBadObjectError);
  EXPECT_EQ(hal->tapFormat(tap.value).status, kAudioHardwareBadObjectError);
}

TEST_P(HalContractTest, ListenersAreRemovedOnce) {
  auto queue = std::make_shared<SerialQueue>("com.zentrolabs.eq.test");
  auto listener = hal->addSystemListener(SystemProperty::devices, queue, [] {});
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(hal->removeSystemListener(SystemProperty::devices, listener.value), kNoErr);
  EXPECT_NE(hal->removeSystemListener(SystemProperty::devices, listener.value), kNoErr);
  EXPECT_NE(hal->removeSystemListener(SystemProperty::devices, 12345), kNoErr);
}

// The engine's callbacks hold it by plain pointer, which is sound only if no block runs once
// stopDevice() or destroyIOProc() has returned.
TEST_P(HalContractTest, NoBlockRunsOnceStopOrDestroyReturns) {
  struct Probe {
    std::atomic<int> blocks{0};
    std::atomic<bool> inside{false};
  };
  auto probe = std::make_shared<Probe>();  // the block's own reference outlives a failed case
  runClockFreely();
  const AudioObjectID speakers = device(kSpeakers);
  auto proc = hal->createIOProc(speakers, [probe](const AudioBufferList&, AudioBufferList&) {
    probe->inside = true;
    probe->blocks++;
    // Long enough that a stop issued during the block returns before it ends unless it waits.
    std::this_thread::sleep_for(5ms);
    probe->inside = false;
  });
  ASSERT_TRUE(proc.ok());

  auto runThenEnd = [&](const char* how, const std::function<OSStatus()>& end) {
    ASSERT_EQ(hal->startDevice(speakers, proc.value), kNoErr) << how;
    const int before = probe->blocks;
    // Ended while a block runs: the case a stop that does not wait for the block gets wrong.
    ASSERT_TRUE(eventually([&] { return probe->blocks >= before + 2 && probe->inside; }))
        << how << ": no blocks";
    ASSERT_EQ(end(), kNoErr) << how;
    EXPECT_FALSE(probe->inside) << "a block was still running when " << how << " returned";
    const int ended = probe->blocks;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probe->blocks, ended) << "blocks ran after " << how << " returned";
  };
  for (int round = 0; round < 2; ++round) {
    runThenEnd("stopDevice", [&] { return hal->stopDevice(speakers, proc.value); });
  }
  runThenEnd("destroyIOProc", [&] { return hal->destroyIOProc(speakers, proc.value); });
}

// A listener is delivered on its queue, never inside the call that caused the change (the
// engine calls the adapter from the very queue its listeners run on), and gets no delivery for
// a change made after its removal.
TEST_P(HalContractTest, ListenersRunLaterOnTheirQueueAndNotAfterRemoval) {
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> offQueue{false};
  };
  auto queue = std::make_shared<SerialQueue>("com.zentrolabs.eq.test");
  auto probe = std::make_shared<Seen>();
  auto other = std::make_shared<Seen>();  // stays registered: shows when a delivery was made
  auto listen = [&](std::shared_ptr<Seen> seen) {
    return hal->addSystemListener(SystemProperty::defaultOutputDevice, queue,
                                  [seen, q = queue.get()] {
                                    if (!q->isCurrent()) seen->offQueue = true;
                                    seen->calls++;
                                  });
  };
  auto probeListener = listen(probe);
  auto otherListener = listen(other);
  ASSERT_TRUE(probeListener.ok());
  ASSERT_TRUE(otherListener.ok());

  // While the queue is busy nothing can run on it: a delivery made inside the call would show
  // as a call by the time it returns.
  std::promise<void> release;
  std::promise<void> holding;
  queue->post([&holding, held = release.get_future().share()] {
    holding.set_value();
    held.wait();
  });
  holding.get_future().wait();
  const OSStatus switched = hal->setDefaultOutputDevice(device(kWired));
  const int callsInside = probe->calls + other->calls;
  release.set_value();
  ASSERT_EQ(switched, kNoErr);
  EXPECT_EQ(callsInside, 0) << "a listener ran inside setDefaultOutputDevice";
  EXPECT_TRUE(eventually([&] { return probe->calls > 0 && other->calls > 0; }));
  EXPECT_FALSE(probe->offQueue || other->offQueue) << "a listener ran off its queue";

  queue->sync([] {});
  ASSERT_EQ(hal->removeSystemListener(SystemProperty::defaultOutputDevice, probeListener.value),
            kNoErr);
  const int probeCalls = probe->calls, otherCalls = other->calls;
  ASSERT_EQ(hal->setDefaultOutputDevice(device(kSpeakers)), kNoErr);
  EXPECT_TRUE(eventually([&] { return other->calls > otherCalls; }));
  queue->sync([] {});
  EXPECT_EQ(probe->calls, probeCalls) << "a removed listener was called";
  hal->removeSystemListener(SystemProperty::defaultOutputDevice, otherListener.value);
}

INSTANTIATE_TEST_SUITE_P(Backends, HalContractTest, ::testing::Values("sim", "pulse", "pipewire"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vornek
