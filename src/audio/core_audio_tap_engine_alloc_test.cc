// The engine's I/O callbacks run on real-time threads and must never touch the heap. This
// binary links the counting allocation functions and counts every allocation made on a
// simulated device thread ("sim-io ...") while routes start, run, switch and stop. The device
// threads of SimHal allocate nothing themselves, so any count is the engine's (or process()'s).
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstring>

#include "platform/heap_allocation_counter.h"
#include "testing/engine_test_support.h"

namespace {

bool onDeviceThread() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return std::strncmp(name, "sim-io", 6) == 0;
}

}  // namespace

namespace vornek {
namespace {

using namespace std::chrono_literals;
using testing::airPlayConfig;
using testing::deviceConfig;
using testing::inputConfig;
using Signal = SimHal::Signal;

TEST(EngineAllocations, NoneOnTheAudioThreadsAcrossEveryRoute) {
  testing::countAllocationsOnlyWhen(onDeviceThread);
  const size_t before = testing::heapAllocations();
  testing::EngineStudio studio;
  SimHal& hal = *studio.hal;
  hal.addDevice(deviceConfig("usb.spk", "Desk Speakers", kTransportUSB));
  hal.addDevice(deviceConfig("bltn.spk", "Built-in Audio Analog Stereo", kTransportBuiltIn));
  hal.addDevice(airPlayConfig("airplay.tv", "Living Room TV"));
  hal.addDevice(inputConfig("bltn.mic", "MacBook Pro Microphone", kTransportBuiltIn));
  hal.setDefaultOutput("usb.spk");
  hal.addProcess({100, "org.example.player", Signal{Signal::Kind::music, 0, 0.5}, ""});
  studio.makeEngine();
  auto& engine = *studio.engine;
  auto step = [&] { studio.run(400ms); };

  engine.start();
  studio.settle();
  step();
  ASSERT_EQ(studio.status().engineMode, "aggregate");
  engine.setLocalOutputMuted(true);
  step();
  engine.setLocalOutputMuted(false);
  step();

  engine.selectOutput("airplay.tv");
  studio.settle();
  step();
  ASSERT_EQ(studio.status().engineMode, "airplay-bridge");
  engine.configureDualOutput(true, false, 300.0, 0.7);
  studio.settle();
  step();
  ASSERT_EQ(studio.status().engineMode, "dual-output");
  engine.setLocalOutputMuted(true);
  step();

  engine.selectInputSource("mic", std::nullopt);
  engine.setMicOptions(true, 5.0);
  studio.settle();
  step();
  ASSERT_EQ(studio.status().engineMode, "mic-monitor");

  engine.selectInputSource("system", std::nullopt);
  studio.settle();
  step();
  engine.stop();
  studio.settle();

  EXPECT_GT(studio.dsp->callbackCount(), 200u);
  EXPECT_EQ(testing::heapAllocations() - before, 0u);

  // The counter does see a callback that allocates.
  const AudioObjectID mic = *hal.deviceID("bltn.mic");
  static std::atomic<int*> escaped{nullptr};  // keeps the pair from being optimised away
  auto proc = hal.createIOProc(
      mic, [](const AudioBufferList&, AudioBufferList&) { delete escaped.exchange(new int(1)); });
  ASSERT_EQ(hal.startDevice(mic, proc.value), kNoErr);
  hal.advance(50ms);
  EXPECT_GT(testing::heapAllocations() - before, 0u);
  hal.stopDevice(mic, proc.value);
  hal.destroyIOProc(mic, proc.value);
  delete escaped.exchange(nullptr);
}

}  // namespace
}  // namespace vornek
