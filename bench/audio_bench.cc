// Costs of the audio engine's own work on the real-time threads.
//   ring_*:        StereoAudioRingBuffer write + read of one block, reported per frame.
//   callback_*:    the aggregate route's callback (stereo view, zeroing, process(), mute ramp)
//                  against process() alone on the same buffers; the difference is the engine's
//                  overhead per callback.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/core_audio_tap_engine.h"
#include "audio/hal/sim_hal.h"
#include "audio/stereo_audio_ring_buffer.h"
#include "dsp/eq_dsp_processor.h"
#include "platform/main_loop.h"
#include "platform/user_defaults.h"

namespace vornek {
namespace {

// Phase is computed from the index rather than accumulated, so a block always starts at zero. It
// need not hold whole periods: 512 frames of 440 Hz at 48000 are about 4.69 cycles, so replaying
// the block jumps at the seam, which matters for listening but not for timing.
std::vector<float> sine(size_t n, double f, double rate) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(0.3 * std::sin(2 * M_PI * f * double(i) / rate));
  return v;
}

// Allocation, the sine tables and the eight priming writes all come before the timed loop, so only
// one write and one read of the same frame count are measured.
void ringWriteRead(benchmark::State& state, double ratio) {
  const auto frames = int64_t(state.range(0));
  StereoAudioRingBuffer ring(262144);
  auto l = sine(size_t(frames), 440, 48000), r = sine(size_t(frames), 660, 48000);
  std::vector<float> outL(size_t(frames) * 2), outR(size_t(frames) * 2);
  for (int i = 0; i < 8; ++i) ring.write(l.data(), r.data(), frames);  // past the prime level
  for (auto _ : state) {
    ring.write(l.data(), r.data(), frames);
    ring.read(outL.data(), outR.data(), 1, frames, ratio);
    benchmark::DoNotOptimize(outL.data());
  }
  // Counting frames as items makes the reported rate frames per second, so results for different
  // block sizes compare directly.
  state.SetItemsProcessed(state.iterations() * frames);
}

void BM_RingWriteReadSameRate(benchmark::State& state) { ringWriteRead(state, 1.0); }
// The ratio is 0.91875, the same figure the secondary read below passes as a literal.
void BM_RingWriteRead44kTo48k(benchmark::State& state) { ringWriteRead(state, 44100.0 / 48000); }
BENCHMARK(BM_RingWriteReadSameRate)->Arg(128)->Arg(512)->Arg(4096);
BENCHMARK(BM_RingWriteRead44kTo48k)->Arg(512);

void BM_RingSecondaryRead(benchmark::State& state) {
  const int64_t frames = 512;
  StereoAudioRingBuffer ring(262144);
  auto l = sine(frames, 440, 48000);
  std::vector<float> outL(frames), outR(frames);
  // 64 blocks of 512 put 32768 frames in the ring, more than the 24000 passed to readSecondary.
  for (int i = 0; i < 64; ++i) ring.write(l.data(), l.data(), frames);
  for (auto _ : state) {
    ring.write(l.data(), l.data(), frames);
    ring.readSecondary(outL.data(), outR.data(), 1, frames, 24000, 0.91875, 0.8f);
    benchmark::DoNotOptimize(outL.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_RingSecondaryRead);

// One engine without devices: only its callback body is exercised.
struct CallbackRig {
  // Members initialise in declaration order, so the engine finds hal, loop, defaults and dsp
  // already built. The buffers keep raw pointers into in and out, and the lists point at the
  // buffers: don't resize the vectors or copy the rig.
  explicit CallbackRig(size_t frames)
      : dsp(std::make_shared<EQDspProcessor>()),
        engine(CoreAudioTapEngine::create(dsp, hal, loop, defaults)),
        in(sine(2 * frames, 440, 48000)),
        out(2 * frames) {
    // Sizes are in bytes over both interleaved channels: 512 frames give 1024 floats, 4096 bytes.
    inBuffer = AudioBuffer{2, uint32_t(in.size() * sizeof(float)), in.data()};
    outBuffer = AudioBuffer{2, uint32_t(out.size() * sizeof(float)), out.data()};
    inList = AudioBufferList{1, &inBuffer};
    outList = AudioBufferList{1, &outBuffer};
  }
  // Declared ahead of the engine so that they are destroyed after the rig drops its reference to
  // it.
  SimHal hal;
  PumpableMainLoop loop;
  InMemoryUserDefaults defaults;
  std::shared_ptr<EQDspProcessor> dsp;
  std::shared_ptr<CoreAudioTapEngine> engine;
  std::vector<float> in, out;
  AudioBuffer inBuffer, outBuffer;
  AudioBufferList inList, outList;
};

void BM_CallbackProcessOnly(benchmark::State& state) {
  const auto frames = size_t(state.range(0));
  CallbackRig rig(frames);
  for (auto _ : state) {
    // Left starts at sample 0 and right at sample 1, both with stride 2, matching the interleaved
    // layout the callback variants receive.
    rig.dsp->process(rig.in.data(), rig.in.data() + 1, 2, rig.out.data(), rig.out.data() + 1, 2,
                     frames);
    benchmark::DoNotOptimize(rig.out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(frames));
}

// The engine is never started; the benchmark thread calls the callback directly.
void aggregateCallback(benchmark::State& state, bool muted) {
  const auto frames = size_t(state.range(0));
  CallbackRig rig(frames);
  rig.engine->setLocalOutputMuted(muted);  // muted: the ramp runs on every frame
  for (auto _ : state) {
    rig.engine->aggregateCallback(rig.inList, rig.outList);
    benchmark::DoNotOptimize(rig.out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(frames));
}
void BM_CallbackAggregate(benchmark::State& state) { aggregateCallback(state, false); }
void BM_CallbackAggregateMuteRamp(benchmark::State& state) { aggregateCallback(state, true); }

// All three use 512 frames, since subtracting the process-only time is meaningful only at equal
// block size.
BENCHMARK(BM_CallbackProcessOnly)->Arg(512);
BENCHMARK(BM_CallbackAggregate)->Arg(512);
BENCHMARK(BM_CallbackAggregateMuteRamp)->Arg(512);

}  // namespace
}  // namespace vornek

// Expands to main, so it has to stay outside the namespaces.
BENCHMARK_MAIN();
