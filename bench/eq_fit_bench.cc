// EQ text import: the time from a published headphone text to eight bands, which the page waits
// for after the file is picked (goal: at most 100 ms a file). Run build/bench/eq_fit_bench.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "app/eq_fit.h"

namespace {

// Shaped like the ten-filter results AutoEQ has published since 2020 (values our own), the
// variant index shifting every value a little so the runs are not one file.
std::string tenFilters(int variant) {
  const double hz[] = {105, 38, 210, 1200, 2650, 10000, 3900, 5800, 7600, 10000};
  const double gain[] = {6.2, -1.2, -3.4, 1.6, 4.1, -3.8, -2.1, -5.3, 1.1, -2.6};
  const double q[] = {0.7, 1.1, 0.62, 2.9, 1.85, 0.7, 5.7, 4.6, 3.3, 2.1};
  std::string text = "Preamp: -6.4 dB\n";
  for (int i = 0; i < 10; ++i) {
    char line[160];
    std::snprintf(line, sizeof line, "Filter %d: ON %s Fc %.0f Hz Gain %.1f dB Q %.2f\n", i + 1,
                  i == 0   ? "LSC"
                  : i == 5 ? "HSC"
                           : "PK",
                  hz[i] * (1 + 0.01 * variant), gain[i] * (1 - 0.02 * variant), q[i]);
    text += line;
  }
  return text;
}

std::string graphic(int points) {
  std::string text = "GraphicEQ: ";
  for (int i = 0; i < points; ++i) {
    const double hz = std::round(20 * std::pow(1000.0, double(i) / (points - 1)));
    const double x = std::log2(hz);
    const double db = 5 / (1 + std::pow(hz / 110, 2)) + 3 * std::exp(-std::pow(x - 11.5, 2)) -
                      4 * std::exp(-std::pow(x - 12.5, 2) * 6) - 6.3;
    char item[48];
    std::snprintf(item, sizeof item, "%s%.0f %.1f", i ? "; " : "", hz, db);
    text += item;
  }
  return text;
}

void BM_ImportTenFilters(benchmark::State& state) {
  int variant = 0;
  for (auto _ : state) {
    auto r = vornek::importEqText(tenFilters(variant++ % 8));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ImportTenFilters)->Unit(benchmark::kMillisecond);

void BM_ImportGraphic(benchmark::State& state) {
  const std::string text = graphic(int(state.range(0)));
  for (auto _ : state) {
    auto r = vornek::importEqText(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ImportGraphic)->Arg(127)->Arg(73)->Unit(benchmark::kMillisecond);

// Eight filters in range: parsed and taken as they are, no fit.
void BM_ImportExact(benchmark::State& state) {
  std::string text = "Preamp: -5 dB\n";
  for (int i = 0; i < 8; ++i) {
    text += "Filter " + std::to_string(i + 1) + ": ON PK Fc " + std::to_string(50 << i) +
            " Hz Gain 2.5 dB Q 1.4\n";
  }
  for (auto _ : state) {
    auto r = vornek::importEqText(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ImportExact)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
