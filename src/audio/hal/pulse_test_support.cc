#include "audio/hal/pulse_test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace vornek::pulsetest {

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool serverAnswers() {
  const char* server = getenv("PULSE_SERVER");
  return server && *server && std::system("pactl info >/dev/null 2>&1") == 0;
}

namespace {
nlohmann::json pactlJson(const std::string& args) {
  auto parsed =
      nlohmann::json::parse(shell("pactl -f json " + args + " 2>/dev/null"), nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::array() : parsed;
}
}  // namespace

std::vector<std::string> sinkNames() {
  std::vector<std::string> names;
  for (auto& s : pactlJson("list short sinks")) names.push_back(s.value("name", ""));
  return names;
}

std::vector<SinkInput> sinkInputs() {
  std::map<int, std::string> sinks;
  for (auto& s : pactlJson("list short sinks")) sinks[s.value("index", -1)] = s.value("name", "");
  std::vector<SinkInput> out;
  for (auto& i : pactlJson("list sink-inputs")) {
    SinkInput in;
    in.index = i.value("index", 0u);
    in.sink = sinks[i.value("sink", -1)];
    if (i.contains("properties")) in.application = i["properties"].value("application.name", "");
    out.push_back(in);
  }
  return out;
}

std::string defaultSink() {
  std::string out = shell("pactl get-default-sink 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool findStream(const std::string& application, SinkInput* out) {
  for (const SinkInput& in : sinkInputs()) {
    if (in.application == application) {
      if (out) *out = in;
      return true;
    }
  }
  return false;
}

Background::Background(const std::string& command) {
  child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0) setpgid(child, child);
}

Background::~Background() {
  if (child <= 0) return;
  ::kill(-child, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(child, nullptr, WNOHANG) == child) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
}

void Background::kill(int signal) {
  if (child <= 0) return;
  ::kill(-child, signal);
  if (signal == SIGKILL) {
    waitpid(child, nullptr, 0);  // reaped, as the desktop would: no zombie pretends to live
    child = -1;
  }
}

void settle(const std::string& sink) {
  shell("pactl suspend-sink " + sink + " 1; pactl suspend-sink " + sink + " 0");
}

std::string toneCommand(const std::string& application, double frequency, double amplitude,
                        double seconds) {
  // The player and the recorder keep generous buffers: on a loaded runner a gap of theirs would
  // read as a dropout of the route under test.
  char command[512];
  snprintf(command, sizeof command,
           "sox -q -n -t raw -r 48000 -e float -b 32 -c 2 - synth %g sine %g vol %g 2>/dev/null"
           " | pacat --format=float32le --rate=48000 --channels=2 --latency-msec=100"
           " --property=application.name='%s'",
           seconds, frequency, amplitude, application.c_str());
  return command;
}

std::vector<float> record(const std::string& source, double seconds) {
  // The last `seconds` of a longer take: a monitor's first fragments may still come from the
  // 2-second block an idle null sink was in.
  const size_t keep = size_t(seconds * 48000) * 2;
  seconds += 0.5;
  char command[512];
  snprintf(command, sizeof command,
           "timeout %g parec -d '%s' --format=float32le --rate=48000 --channels=2 --raw"
           " --latency-msec=50 2>/dev/null",
           seconds, source.c_str());
  std::string raw = shell(command);
  std::vector<float> samples(raw.size() / sizeof(float));
  memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  if (samples.size() > keep) samples.erase(samples.begin(), samples.end() - keep);
  return samples;
}

double toneDb(const std::vector<float>& interleaved, int channel, double frequency, double rate) {
  const size_t frames = interleaved.size() / 2;
  if (frames < 64) return -200;
  // The energy of the Hann-windowed spectrum within ±10 bins of the tone, rather than one bin:
  // a route that resamples to hold its buffer fill shifts a 1 kHz tone by a fraction of a
  // hertz, which a single 1 Hz bin reads as up to 1.4 dB of loss.
  std::vector<double> x(frames);
  double windowEnergy = 0;
  for (size_t n = 0; n < frames; ++n) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / (frames - 1));
    x[n] = interleaved[2 * n + channel] * w;
    windowEnergy += w * w;
  }
  const long centre = std::lround(frequency * frames / rate);
  double energy = 0;
  for (long k = std::max(1L, centre - 10); k <= centre + 10; ++k) {
    // Goertzel at bin k.
    const double coeff = 2 * std::cos(2 * M_PI * double(k) / double(frames));
    double s1 = 0, s2 = 0;
    for (size_t n = 0; n < frames; ++n) {
      const double s0 = x[n] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    energy += s1 * s1 + s2 * s2 - coeff * s1 * s2;
  }
  // Parseval: a sine of amplitude A puts N·A²/4·Σw² into the bins of its positive frequency.
  const double amplitude = 2 * std::sqrt(energy / (double(frames) * windowEnergy));
  return 20 * std::log10(std::max(amplitude, 1e-10));
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

double steadyToneDb(const std::string& sink, double frequency, double expectedDb) {
  waitFor(
      [&] {
        const double db = toneDb(record(sink + ".monitor", 0.5), 0, frequency);
        return std::fabs(db - expectedDb) < 0.5;
      },
      std::chrono::seconds(8));
  return toneDb(record(sink + ".monitor", 1.0), 0, frequency);
}

}  // namespace vornek::pulsetest
