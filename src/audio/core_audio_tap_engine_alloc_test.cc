// The engine's I/O callbacks run on real-time threads and must never touch the heap. This
// binary replaces the global allocation functions and counts every allocation made on a
// simulated device thread ("sim-io ...") while routes start, run, switch and stop. The device
// threads of SimHal allocate nothing themselves, so any count is the engine's (or process()'s).
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/engine_test_support.h"

namespace {

std::atomic<size_t> ioThreadAllocations{0};

void countIfOnDeviceThread() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  if (std::strncmp(name, "sim-io", 6) == 0) {
    ioThreadAllocations.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void* operator new(size_t size) {
  countIfOnDeviceThread();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, std::align_val_t align) {
  countIfOnDeviceThread();
  size_t a = static_cast<size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace vornek {
namespace {

using namespace std::chrono_literals;
using testing::airPlayConfig;
using testing::deviceConfig;
using testing::inputConfig;
using Signal = SimHal::Signal;

TEST(EngineAllocations, NoneOnTheAudioThreadsAcrossEveryRoute) {
  testing::EngineStudio studio;
  SimHal& hal = *studio.hal;
  hal.addDevice(deviceConfig("usb.spk", "Desk Speakers", kTransportUSB));
  hal.addDevice(deviceConfig("bltn.spk", "MacBook Pro Speakers", kTransportBuiltIn));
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
  EXPECT_EQ(ioThreadAllocations.load(), 0u);

  // The counter does see a callback that allocates.
  const AudioObjectID mic = *hal.deviceID("bltn.mic");
  static std::atomic<int*> escaped{nullptr};  // keeps the pair from being optimised away
  auto proc = hal.createIOProc(
      mic, [](const AudioBufferList&, AudioBufferList&) { delete escaped.exchange(new int(1)); });
  ASSERT_EQ(hal.startDevice(mic, proc.value), kNoErr);
  hal.advance(50ms);
  EXPECT_GT(ioThreadAllocations.load(), 0u);
  hal.stopDevice(mic, proc.value);
  hal.destroyIOProc(mic, proc.value);
  delete escaped.exchange(nullptr);
}

}  // namespace
}  // namespace vornek
