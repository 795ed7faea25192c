#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vornek::pulsetest {

// Helpers for tests against the private server of scripts/start-pulse (PULSE_SERVER).

// True when a server answers; tests skip otherwise.
bool serverAnswers();
// Runs a shell command and returns its standard output.
std::string shell(const std::string& command);

struct SinkInput {
  uint32_t index = 0;
  std::string sink;  // sink name
  std::string application;
};
std::vector<SinkInput> sinkInputs();
std::vector<std::string> sinkNames();
std::string defaultSink();
// The sink input of the first stream whose application name is `application`, if any.
bool findStream(const std::string& application, SinkInput* out);

// A child process in its own process group, stopped (SIGTERM, then SIGKILL) on destruction.
class Background {
 public:
  explicit Background(const std::string& command);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void kill(int signal);
  pid_t pid() const { return child; }

 private:
  pid_t child = -1;
};

// A foreign application playing a stereo sine (pacat fed by sox) on the default sink.
std::string toneCommand(const std::string& application, double frequency, double amplitude,
                        double seconds = 60);

// Interleaved stereo float at 48 kHz recorded from a source (e.g. "sink.monitor").
std::vector<float> record(const std::string& source, double seconds);
// The level of each 50 ms window as toneDb reads them, for failure messages.
std::string windowLevels(const std::vector<float>& interleaved, int channel, double frequency,
                         double rate = 48000);
// Amplitude of the sine at `frequency` in one channel, in dBFS: the median over 50 ms windows
// of each window's Hann-weighted amplitude at that frequency. A wrong gain or a dry path moves
// every window; a loaded test machine's occasional late fragment moves one or two.
double toneDb(const std::vector<float>& interleaved, int channel, double frequency,
              double rate = 48000);

// An idle null sink keeps rendering the 2-second block it is in when a stream arrives; a
// suspend and resume makes it follow the stream's latency at once.
void settle(const std::string& sink);

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Waits until a helper program holding a tap route writes "engaged <guard pid>" to `marker`,
// then removes the marker. The guard's pid (-1 when it has none), or nothing on time-out.
std::optional<pid_t> waitForEngaged(const std::string& marker, std::chrono::milliseconds timeout);

// The level of `frequency` on a sink once it has settled: half-second takes until one lands
// within 0.5 dB of `expectedDb` (or 8 s pass), then one full second, which must hold it. A
// route that has just started, or a machine under load, may need a moment before its level is
// steady; a route that is silent or wrong fails the final full-second reading.
double steadyToneDb(const std::string& sink, double frequency, double expectedDb);

}  // namespace vornek::pulsetest
