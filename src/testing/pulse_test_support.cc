/*
 * Drives a PulseAudio server through its command-line tools and measures the tones that it
 * carries. Queries run pactl through shell, while Background can keep a player alive as record
 * captures a source. toneDb reduces such a capture to one level by way of windowAmplitudes, and
 * steadyToneDb repeats capture and measurement until the level is as expected. The tools inherit
 * the server's address from the environment, so PULSE_SERVER must be set before any of them runs.
 */
#include "testing/pulse_test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace vornek::pulsetest {

// The exit status is dropped: a command that fails without output and a pipe that can't be opened
// both give an empty string.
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
  // Insists on the variable because pactl without it would turn to the user's default server.
  const char* server = getenv("PULSE_SERVER");
  return server && *server && std::system("pactl info >/dev/null 2>&1") == 0;
}

namespace {
nlohmann::json pactlJson(const std::string& args) {
  // Parses without exceptions. Output that is no JSON, such as that of a failed pactl, becomes an
  // empty array, so the callers' loops simply do nothing.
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
  // A sink input names its sink by index only, so the names are gathered first.
  for (auto& s : pactlJson("list short sinks")) sinks[s.value("index", -1)] = s.value("name", "");
  std::vector<SinkInput> out;
  for (auto& i : pactlJson("list sink-inputs")) {
    SinkInput in;
    in.index = i.value("index", 0u);
    // An index missing from the map gives an empty name.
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
      // out may be null when only the presence of the stream matters.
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
    // Reached only if exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first and a signal to -child
  // finds it.
  if (child > 0) setpgid(child, child);
}

Background::~Background() {
  // Also guards the negation below: a child of -1 would become pid 1. The negative pid reaches the
  // whole group, so a pipeline's players end along with their shell.
  if (child <= 0) return;
  ::kill(-child, SIGTERM);
  // Polls 50 times at 20 ms, which gives the child about one second to end before SIGKILL.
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
    // Keeps the destructor from signalling a pid that the system may have given to another
    // process.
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
  // sox reads vol as a linear factor, so an amplitude of 0.5 is about -6 dB in toneDb's terms when
  // the route adds no gain.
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
  // parec records until timeout stops it. For 1 s it runs 1.5 s, and at most the last 96000
  // samples, 48000 frames of two channels, are kept.
  seconds += 0.5;
  char command[512];
  snprintf(command, sizeof command,
           "timeout %g parec -d '%s' --format=float32le --rate=48000 --channels=2 --raw"
           " --latency-msec=50 2>/dev/null",
           seconds, source.c_str());
  std::string raw = shell(command);
  // The division drops a sample cut off at the end of the output.
  std::vector<float> samples(raw.size() / sizeof(float));
  if (!samples.empty()) memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  if (samples.size() > keep) samples.erase(samples.begin(), samples.end() - keep);
  return samples;
}

namespace {
// The Hann-weighted amplitude of the sine at `frequency` in each 50 ms window. 50 ms is short
// enough that the fraction of a hertz by which a route resampling to hold its buffer fill
// shifts the tone costs under 0.05 dB, and long enough for 50 cycles of 1 kHz.
std::vector<double> windowAmplitudes(const std::vector<float>& interleaved, int channel,
                                     double frequency, double rate) {
  const size_t frames = interleaved.size() / 2;
  // A twentieth of a second: 2400 frames at 48 kHz.
  const size_t window = size_t(rate / 20);
  std::vector<double> amplitudes;
  if (frames < window) return amplitudes;
  std::vector<double> hann(window);
  double hannSum = 0;
  for (size_t n = 0; n < window; ++n) {
    hann[n] = 0.5 - 0.5 * std::cos(2 * M_PI * double(n) / double(window - 1));
    hannSum += hann[n];
  }
  const double w = 2 * M_PI * frequency / rate;
  // Windows don't overlap, and a partial one at the end is left out.
  for (size_t start = 0; start + window <= frames; start += window) {
    double re = 0, im = 0;
    for (size_t n = 0; n < window; ++n) {
      const double x = interleaved[2 * (start + n) + channel] * hann[n];
      re += x * std::cos(w * double(n));
      im -= x * std::sin(w * double(n));
    }
    // A sine of amplitude A sums to about A * hannSum / 2 in magnitude, hence the factor 2. hypot
    // removes the phase, so it doesn't matter where in the cycle a window starts.
    amplitudes.push_back(2 * std::hypot(re, im) / hannSum);
  }
  return amplitudes;
}

// The floor keeps silence finite: 1e-10 reads as -200 dB, the value toneDb also gives for a take
// shorter than one window.
double toDb(double amplitude) { return 20 * std::log10(std::max(amplitude, 1e-10)); }
}  // namespace

std::string windowLevels(const std::vector<float>& interleaved, int channel, double frequency,
                         double rate) {
  // The frequency from upward zero crossings: a route that resamples by mistake shows here.
  const size_t frames = interleaved.size() / 2;
  size_t first = 0, last = 0, crossings = 0;
  for (size_t n = 1; n < frames; ++n) {
    if (interleaved[2 * (n - 1) + channel] < 0 && interleaved[2 * n + channel] >= 0) {
      if (crossings++ == 0) first = n;
      last = n;
    }
  }
  char item[48];
  // N crossings span N - 1 periods: 1001 of them over 48000 frames at 48 kHz make 1000 Hz. Fewer
  // than two give 0.
  snprintf(item, sizeof item, "frequency %.2f Hz; ",
           crossings > 1 ? double(crossings - 1) * rate / double(last - first) : 0.0);
  std::string text = item;
  text += "windows (dB):";
  for (double a : windowAmplitudes(interleaved, channel, frequency, rate)) {
    snprintf(item, sizeof item, " %.1f", toDb(a));
    text += item;
  }
  return text;
}

double toneDb(const std::vector<float>& interleaved, int channel, double frequency, double rate) {
  auto amplitudes = windowAmplitudes(interleaved, channel, frequency, rate);
  if (amplitudes.empty()) return -200;
  // Only the middle element has to be in place, so a full sort isn't needed. With an even count
  // this is the upper of the two middle values: index 5 of 10.
  std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2,
                   amplitudes.end());
  return toDb(amplitudes[amplitudes.size() / 2]);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more look after the deadline catches a condition that came true during the last sleep.
  return condition();
}

std::optional<pid_t> waitForEngaged(const std::string& marker, std::chrono::milliseconds timeout) {
  pid_t guard = -1;
  const bool engaged = waitFor(
      [&] {
        // Opened afresh on each poll, as the marker may not exist yet. A missing word or pid fails
        // the extraction and the wait goes on.
        std::ifstream in(marker);
        std::string word;
        return in >> word >> guard && word == "engaged";
      },
      timeout);
  // Removed on a time-out too, so that a later wait doesn't take an old marker for a new one.
  std::remove(marker.c_str());
  if (!engaged) return std::nullopt;
  return guard;
}

double steadyToneDb(const std::string& sink, double frequency, double expectedDb) {
  // The result is ignored on purpose, since the full take below decides. The deadline is checked
  // between takes, so the last one may run past it.
  waitFor(
      [&] {
        const double db = toneDb(record(sink + ".monitor", 0.5), 0, frequency);
        return std::fabs(db - expectedDb) < 0.5;
      },
      std::chrono::seconds(8));
  auto take = record(sink + ".monitor", 1.0);
  const double db = toneDb(take, 0, frequency);
  // The windows printed come from the same take as the returned level, so they show whether it was
  // off throughout or only in places.
  if (std::fabs(db - expectedDb) >= 0.5) {
    std::fprintf(stderr, "%s: %s\n", sink.c_str(), windowLevels(take, 0, frequency).c_str());
  }
  return db;
}

}  // namespace vornek::pulsetest
