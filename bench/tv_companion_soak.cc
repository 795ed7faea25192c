// Soak run of the TV companion server on loopback: four authorised control clients (one of
// which stops reading after its handshake) and two PCM clients, for a bounded time, with the
// DSP fed in real time (576 frames every 12 ms at 48 kHz), telemetry offered at 60 Hz and a
// 64 KiB state document pushed every second.
//
// Reports: resident memory once a second (it should stay flat), what every client received
// (each reading PCM client must get every frame the pump took from the ring), and the CPU time
// of the server's two queue threads as a share of one core.
//
//   tv_companion_soak [seconds=30]

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "companion/tv_companion_server.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"
#include "testing/companion_test_client.h"

using namespace vornek;
using namespace std::chrono_literals;
using companion::TestTvClient;
using nlohmann::json;

namespace {

long residentKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU seconds (user + system) of this process's threads whose name is `name`.
double threadCpuSeconds(const std::string& name) {
  double total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName != name) continue;
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    size_t close = text.rfind(')');
    std::vector<std::string> fieldsAfter;
    size_t pos = close + 2;
    while (pos < text.size()) {
      size_t next = text.find(' ', pos);
      fieldsAfter.push_back(text.substr(pos, next - pos));
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    if (fieldsAfter.size() > 12) {
      total += (std::stod(fieldsAfter[11]) + std::stod(fieldsAfter[12])) / sysconf(_SC_CLK_TCK);
    }
  }
  closedir(dir);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30;
  PumpableMainLoop loop;
  auto defaults = std::make_shared<InMemoryUserDefaults>();
  auto credentials = std::make_shared<InMemoryCredentialStore>();
  TVCompanionServer::Options options;
  options.advertise = false;
  auto server = TVCompanionServer::create(loop, defaults, credentials, options);
  auto dsp = std::make_shared<EQDspProcessor>();
  server->attachDsp(dsp);
  server->start();
  if (!loop.runUntil([&] { return server->controlPort() && server->pcmPort(); })) return 1;

  CompanionPairingStore store(defaults, credentials);
  auto pair = [&](const std::string& id) { return store.registerPairing(id, "TV")->token; };

  // Control clients: three readers and one that stops reading after authOK.
  std::vector<TestTvClient> control;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "control-" + std::to_string(i);
    auto token = pair(id);
    auto tv = TestTvClient::connect(server->controlPort(), i == 3 ? 4096 : 0);
    auto challenge = tv.readMessage();
    if (!challenge) return 1;
    tv.sendHello(id, token, *challenge);
    if (!tv.readMessageOfType("authOK")) return 1;
    control.push_back(std::move(tv));
  }
  if (!loop.runUntil([&] { return server->clientCount() == 4; })) return 1;

  std::atomic<bool> running{true};
  std::vector<std::atomic<uint64_t>> lines(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      while (running) {
        if (control[i].readLine(100ms)) ++lines[i];
      }
    });
  }

  // The PCM clients read from the start; their audio only starts with the feeder.
  std::vector<std::atomic<uint64_t>> pcmFrames(2), pcmPackets(2);
  std::vector<TestTvClient> pcm;
  for (int i = 0; i < 2; ++i) {
    const std::string id = "pcm-" + std::to_string(i);
    auto token = pair(id);
    auto tv = TestTvClient::connect(server->pcmPort());
    auto challenge = tv.readMessage();
    if (!challenge) return 1;
    tv.sendHello(id, token, *challenge, companion::kPcmRoleLabel);
    pcm.push_back(std::move(tv));
  }
  if (!loop.runUntil([&] { return server->pcmClientCount() == 2; })) return 1;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      while (running) {
        if (auto p = pcm[i].readPcmPacket(100ms)) {
          pcmFrames[i] += p->frameCount;
          ++pcmPackets[i];
        }
      }
    });
  }

  std::thread feeder([&] {
    std::vector<float> l(576, 0.1f), r(576, -0.1f), ol(576), orr(576);
    auto next = std::chrono::steady_clock::now();
    while (running) {
      dsp->process(l.data(), r.data(), 1, ol.data(), orr.data(), 1, l.size());
      next += 12ms;
      std::this_thread::sleep_until(next);
    }
  });

  const double pcmCpu0 = threadCpuSeconds("tvcompanion.pcm");
  const double controlCpu0 = threadCpuSeconds(".eq.tvcompanion");
  const auto start = std::chrono::steady_clock::now();
  auto nextTick = start;
  auto nextState = start;
  auto nextReport = start + 1s;
  int tick = 0;
  std::printf("second  rss_kib  pcm0_frames  pcm1_frames  ring_read  control_tvs\n");
  EQDspProcessor::TelemetrySnapshot snapshot;
  const std::string artwork(64 * 1024, 'A');
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      snapshot.vuLeft = static_cast<float>(tick++ % 100) / 100.0f;
      server->sendTelemetry(snapshot);
      nextTick += 16667us;
    }
    if (now >= nextState) {
      server->pushState({{"tick", tick}, {"artworkBase64", artwork}});
      nextState += 1s;
    }
    if (now >= nextReport) {
      std::printf("%6.0f  %7ld  %11llu  %11llu  %9llu  %11d\n",
                  std::chrono::duration<double>(now - start).count(), residentKiB(),
                  (unsigned long long)pcmFrames[0], (unsigned long long)pcmFrames[1],
                  (unsigned long long)dsp->pcmTap().readPosition(), server->clientCount());
      nextReport += 1s;
    }
    loop.runPending();
    std::this_thread::sleep_for(1ms);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double pcmCpu = threadCpuSeconds("tvcompanion.pcm") - pcmCpu0;
  const double controlCpu = threadCpuSeconds(".eq.tvcompanion") - controlCpu0;

  running = false;
  feeder.join();
  // Let the readers drain what is in flight, then compare with what left the ring.
  std::this_thread::sleep_for(300ms);
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    while (auto p = pcm[i].readPcmPacket(200ms)) {
      pcmFrames[i] += p->frameCount;
      ++pcmPackets[i];
    }
  }
  const uint64_t ringRead = dsp->pcmTap().readPosition();
  std::printf("\nwall %.1f s; ring frames taken %llu\n", wall, (unsigned long long)ringRead);
  for (int i = 0; i < 2; ++i) {
    std::printf("pcm client %d: %llu packets, %llu frames (%s)\n", i,
                (unsigned long long)pcmPackets[i], (unsigned long long)pcmFrames[i],
                pcmFrames[i] == ringRead ? "every frame" : "MISSED FRAMES");
  }
  for (int i = 0; i < 3; ++i) {
    std::printf("control client %d: %llu lines\n", i, (unsigned long long)lines[i]);
  }
  std::printf("stalled control client: %s\n",
              server->clientCount() == 4 ? "still connected" : "closed");
  std::printf("CPU, PCM queue (pump and sends): %.2f %% of one core\n", 100 * pcmCpu / wall);
  std::printf("CPU, control queue: %.2f %% of one core\n", 100 * controlCpu / wall);
  TVCompanionServer::release(server);
  return 0;
}
