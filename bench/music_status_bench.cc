// Status poll time against a real MPRIS player (run through bench/music_status.sh, which starts
// a private bus and mpv). Each iteration is one resolveStatus for the desktop player: the
// player choice, the status read, the position read and the second player's absence.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "music/mpris_player_host.h"
#include "music/native_music_controller.h"
#include "platform/main_loop.h"

namespace vornek {
namespace {

void BM_MprisStatusPoll(benchmark::State& state) {
  PumpableMainLoop loop;
  MprisPlayerHost host;
  if (!host.isRunning(PlayerRole::desktop)) {
    state.SkipWithError("no MPRIS player on the session bus");
    return;
  }
  auto controller = NativeMusicController::create(host, loop, UptimeClock::system(),
                                                  NativeMusicController::serialQueues(), nullptr,
                                                  {});
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    nlohmann::json status = controller->resolveStatus("apple-music");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           start)
                     .count());
    benchmark::DoNotOptimize(status);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}
BENCHMARK(BM_MprisStatusPoll)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornek

BENCHMARK_MAIN();
