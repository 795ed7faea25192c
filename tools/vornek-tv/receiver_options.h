#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vornek::tv {

// One vornek-tv run, validated: nothing in here needs checking again.
struct ReceiverOptions {
  enum class Action { play, status, pair, forget, discover, command, help };

  Action action = Action::play;
  std::string commandName;  // the verb as typed, for messages
  nlohmann::json command;   // Action::command: the message to send, "type" included

  // Where: --host (and --port, --pcm-port) skip browsing; --server picks among the browsed.
  std::string host;
  uint16_t port = 0;
  uint16_t pcmPort = 0;
  std::string server;
  double timeoutSeconds = 5;  // browsing and connecting

  bool json = false;          // one JSON object per line on standard output
  std::string name;           // shown in the computer's approval alert; empty: this machine's name
  std::string dataDir;        // empty: $XDG_DATA_HOME/vornek-tv
  bool audio = true;          // play: open the PCM stream and play it
  std::string sink;           // PulseAudio sink; empty: the default
  double latencyMs = 30;      // jitter buffer's safety margin
  double maxLatencyMs = 250;  // jitter buffer's hard bound
  double seconds = 0;         // play: stop after this long; 0 runs until interrupted
};

struct ReceiverOptionsResult {
  std::optional<ReceiverOptions> options;
  std::string error;  // one line, set when options is empty
};

// The command line without argv[0]. Options may come before or after the verb.
ReceiverOptionsResult parseReceiverArgs(std::span<const std::string_view> args);

// The --help text.
std::string receiverUsage();

}  // namespace vornek::tv
