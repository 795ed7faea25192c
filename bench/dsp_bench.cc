// Processor benchmarks: the render chain per stereo frame, the 60 Hz telemetry snapshot and the
// TV ring drain. Run with `make bench` or build/bench/dsp_bench.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/eq_dsp_processor.h"

namespace {

using vornek::EQDspProcessor;
using Band = EQDspProcessor::BandConfig;
using FT = EQDspProcessor::FilterType;

constexpr size_t kBlock = 512;

std::vector<float> noiseBlock(size_t frames) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(2 * frames);
  for (auto& x : v) x = d(rng);
  return v;
}

void allSectionsActive(EQDspProcessor& dsp) {
  std::vector<Band> bands;
  const double freqs[] = {32, 64, 125, 250, 1000, 2000, 4000, 12000};
  for (double f : freqs) bands.push_back({f, 3, 1.1, FT::peaking});
  bands[0].type = FT::lowshelf;
  bands[7].type = FT::highshelf;
  dsp.setBands(bands);
  dsp.setTiltDb(1.5);
  dsp.setMasterFilters({true, 30, true, 16000, 24});
}

void renderBlocks(benchmark::State& state, EQDspProcessor& dsp) {
  auto in = noiseBlock(kBlock);
  std::vector<float> out(2 * kBlock);
  for (auto _ : state) {
    dsp.process(in.data(), in.data() + 1, 2, out.data(), out.data() + 1, 2, kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["ns/frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBlock),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}

// Mostly identity sections: the cost a user with a flat EQ pays.
void BM_ProcessDefaults(benchmark::State& state) {
  EQDspProcessor dsp;
  renderBlocks(state, dsp);
}
BENCHMARK(BM_ProcessDefaults);

// Eight bands, tilt, and both master filters at 24 dB/oct: all 14 sections designed.
void BM_ProcessAllSections(benchmark::State& state) {
  EQDspProcessor dsp;
  allSectionsActive(dsp);
  renderBlocks(state, dsp);
}
BENCHMARK(BM_ProcessAllSections);

// With the TV ring and mono fold on as well: the heaviest per-frame path.
void BM_ProcessAllSectionsTvMono(benchmark::State& state) {
  EQDspProcessor dsp;
  allSectionsActive(dsp);
  dsp.setMono(true);
  dsp.pcmTap().enable();
  renderBlocks(state, dsp);
}
BENCHMARK(BM_ProcessAllSectionsTvMono);

void BM_TelemetrySnapshot(benchmark::State& state) {
  EQDspProcessor dsp;
  auto in = noiseBlock(4096);
  std::vector<float> out(2 * 4096);
  dsp.process(in.data(), in.data() + 1, 2, out.data(), out.data() + 1, 2, 4096);
  for (auto _ : state) {
    auto snap = dsp.telemetrySnapshot(true);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_TelemetrySnapshot)->Unit(benchmark::kMicrosecond);

void BM_TakeTvPcm1024(benchmark::State& state) {
  EQDspProcessor dsp;
  dsp.pcmTap().enable();
  auto in = noiseBlock(4096);
  std::vector<float> out(2 * 4096);
  for (auto _ : state) {
    state.PauseTiming();
    // Refill so every read finds a full 1024-frame block waiting.
    dsp.process(in.data(), in.data() + 1, 2, out.data(), out.data() + 1, 2, 1024);
    state.ResumeTiming();
    auto taken = dsp.pcmTap().take(1024);
    benchmark::DoNotOptimize(taken->interleaved.data());
  }
}
BENCHMARK(BM_TakeTvPcm1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
