// vornek-tv: a TV receiver for VORNEK EQ on a Linux box. See README.md beside this file.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/computer_name.h"
#include "pulse_player.h"
#include "receiver_options.h"
#include "receiver_output.h"
#include "receiver_store.h"
#include "service_browser.h"
#include "tv_receiver.h"

namespace {

using namespace vornek;
using namespace vornek::tv;
using nlohmann::json;
using Action = ReceiverOptions::Action;
using Event = TvReceiver::Event;

// Process exit codes, so a script can tell the causes apart without reading the message. They must
// stay non-negative, because the loop in `run` uses a negative `result` to mean "still running".
enum Exit { kOk = 0, kFailure = 1, kUsage = 2, kNotFound = 3, kPairing = 4, kAuth = 5 };

// A signal handler may do little more than store to this type, so `onSignal` just raises the flag.
// `run` polls it on every pass of its loop, which is at most about 100 ms after the signal when
// the loop is idle.
volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) { interrupted = 1; }

// Events from the receiver's queue, handed to the main thread.
class EventQueue {
 public:
  void push(Event e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(std::move(e));
    wake.notify_one();
  }
  // Waits at most `within` and returns nullopt if nothing came, which lets the caller look after
  // its timers. The predicate covers spurious wake-ups as well as an event pushed before the wait
  // began, whose notification nobody heard.
  std::optional<Event> pop(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> g(lock);
    wake.wait_for(g, within, [&] { return !events.empty(); });
    if (events.empty()) return std::nullopt;
    Event e = std::move(events.front());
    events.pop_front();
    return e;
  }

 private:
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Event> events;
};

struct Printer {
  bool asJson = false;
  // Callers give both forms and one is printed; where just one mode can reach the call, the other
  // argument is left empty. The flush matters when stdout is a pipe: it is then block-buffered,
  // and a reader would see events long after they happened.
  void line(const std::string& text, const json& object) const {
    std::printf("%s\n", asJson ? jsonLine(object).c_str() : text.c_str());
    std::fflush(stdout);
  }
  // Hands `code` back so that a caller can report and return in one expression. In JSON mode the
  // error goes to stdout as an object and also to stderr as text.
  int error(int code, const std::string& message) const {
    if (asJson) line("", {{"type", "error"}, {"message", message}, {"exitCode", code}});
    std::fprintf(stderr, "vornek-tv: %s\n", message.c_str());
    return code;
  }
};

// Failures without a code of their own fall through to the general `kFailure`.
int exitFor(TvReceiver::Failure f) {
  switch (f) {
    case TvReceiver::Failure::unreachable:
      return kNotFound;
    case TvReceiver::Failure::pairing:
      return kPairing;
    case TvReceiver::Failure::authentication:
      return kAuth;
    default:
      return kFailure;
  }
}

json statsJson(const PulsePlayer::Stats& s) {
  const auto& b = s.buffer;
  // The rate is 0 until audio has arrived; the fallback keeps the divisions below finite. At
  // 48000, a fill of 1440 frames gives 30 ms.
  const double rate = s.sampleRate ? s.sampleRate : 48000;
  return {{"type", "receiver"},
          {"sampleRate", s.sampleRate},
          {"bufferMs", b.fill * 1000.0 / rate},
          {"lowWaterMs", b.lastLowWater * 1000.0 / rate},
          {"serverLatencyMs", s.serverLatencyMs},
          {"latencyMs",
           {{"median", s.arrivalToPlayback.medianMs},
            {"p95", s.arrivalToPlayback.p95Ms},
            {"max", s.arrivalToPlayback.maxMs},
            {"packets", s.arrivalToPlayback.count}}},
          {"framesIn", b.framesIn},
          {"underruns", b.underruns},
          {"droppedFrames", b.droppedFrames},
          {"repeatedFrames", b.repeatedFrames},
          {"skips", b.skips},
          {"skippedFrames", b.skippedFrames},
          {"playing", b.playing}};
}

std::string statsText(const PulsePlayer::Stats& s) {
  const double rate = s.sampleRate ? s.sampleRate : 48000;
  char buf[256];
  // In the "drift fixes" part, minus counts the frames dropped and plus the frames repeated.
  // snprintf cuts the text at the buffer size rather than overrun it. The casts match %llu on
  // platforms where uint64_t is another type.
  std::snprintf(buf, sizeof buf,
                "audio: latency %.0f ms (p95 %.0f) · buffer %.0f ms · underruns %llu · "
                "drift fixes -%llu/+%llu frames · skips %llu",
                s.arrivalToPlayback.medianMs, s.arrivalToPlayback.p95Ms,
                s.buffer.fill * 1000.0 / rate, (unsigned long long)s.buffer.underruns,
                (unsigned long long)s.buffer.droppedFrames,
                (unsigned long long)s.buffer.repeatedFrames, (unsigned long long)s.buffer.skips);
  return buf;
}

// Carries out one action and returns the exit code. `forget` ends before any network use, and a
// browse for `discover` ends after the listing; the rest choose a target, start a receiver and
// then loop over its events and a few deadlines until `result` is set.
int run(const ReceiverOptions& o) {
  Printer out{o.json};

  // An explicit data folder always gives a value here, so the check below can fail just for the
  // default lookup.
  auto folder = o.dataDir.empty() ? ReceiverStore::defaultFolder() : o.dataDir;
  if (!folder)
    return out.error(kFailure, "no data folder: set HOME or XDG_DATA_HOME, or --data-dir");
  std::shared_ptr<ReceiverStore> store = ReceiverStore::inFolder(*folder);

  if (o.action == Action::forget) {
    // Counted before the tokens are forgotten, since the report is about how many there were.
    const size_t n = store->tokenCount();
    if (!store->forgetTokens()) return out.error(kFailure, "cannot update " + *folder);
    out.line("forgot " + std::to_string(n) + " pairing(s)", {{"type", "forgot"}, {"count", n}});
    return kOk;
  }

  // Where to connect.
  Target target;
  if (!o.host.empty()) {
    // With a host given there is no browse, so the host serves as both display name and address,
    // and the audio port is whatever the options hold.
    target = Target{o.host, o.host, o.port, o.pcmPort};
  } else {
    auto browsed = browseServices({kControlServiceType, kPcmServiceType}, o.timeoutSeconds);
    if (!browsed.error.empty()) return out.error(kNotFound, browsed.error);
    if (o.action == Action::discover) {
      size_t count = 0;
      for (const auto& s : browsed.services) {
        // Both service types are in the browse result. Listing the control entries alone gives one
        // line per control service, and `chooseTarget` finds the audio port that belongs to it.
        if (s.type != kControlServiceType) continue;
        ++count;
        auto choice = chooseTarget(browsed.services, s.name);
        const uint16_t pcm = choice.target ? choice.target->pcmPort : 0;
        out.line(s.name + "  " + s.address + " port " + std::to_string(s.port) +
                     (pcm ? ", audio port " + std::to_string(pcm) : ", no audio service"),
                 {{"type", "computer"},
                  {"name", s.name},
                  {"host", s.host},
                  {"address", s.address},
                  {"port", s.port},
                  {"pcmPort", pcm}});
      }
      if (count == 0) return out.error(kNotFound, "no VORNEK EQ computer found on the network");
      return kOk;
    }
    auto choice = chooseTarget(browsed.services, o.server);
    if (!choice.target) return out.error(kNotFound, choice.error);
    target = *choice.target;
  }

  const bool wantAudio = o.action == Action::play && o.audio;
  // A missing audio port is no error: the run goes on with control alone. The notice goes to
  // stderr so that stdout stays pure JSON lines in JSON mode.
  if (wantAudio && target.pcmPort == 0) {
    std::fprintf(stderr, "vornek-tv: %s\n",
                 o.host.empty() ? "the computer advertises no audio service; control only"
                                : "no --pcm-port given; control only");
  }
  std::shared_ptr<PulsePlayer> player;
  if (wantAudio && target.pcmPort) {
    PulsePlayer::Config pc;
    pc.sink = o.sink;
    // Priming to twice the margin starts playback well above the low-water target: a latency of 30
    // ms gives a 30 ms margin and a 60 ms prime, 1440 and 2880 frames at 48 kHz. If `maxLatencyMs`
    // is below the prime level, JitterBuffer raises its limit to that level.
    pc.buffer.marginMs = o.latencyMs;
    pc.buffer.primeMs = 2 * o.latencyMs;
    pc.buffer.maxMs = o.maxLatencyMs;
    std::string error;
    // Created before the receiver, so an unreachable sound server ends the run before any
    // connection or pairing is tried.
    player = PulsePlayer::create(pc, error);
    if (!player) return out.error(kFailure, error + " (use --no-audio for control only)");
  }

  auto clientId = store->clientId();
  if (!clientId) return out.error(kFailure, "cannot write the pairing file in " + *folder);

  TvReceiver::Config rc;
  rc.host = target.address;
  rc.port = target.port;
  // The audio port is passed on only when there is a player to feed.
  rc.pcmPort = player ? target.pcmPort : 0;
  rc.connectTimeoutSeconds = o.timeoutSeconds;
  rc.session.clientId = *clientId;
  rc.session.name = !o.name.empty() ? o.name : net::localizedComputerName().value_or("Linux TV");
  // `pair` asks for a new pairing and `play` may make one if needed; for `status` and `command`
  // both flags are false.
  rc.session.forcePairing = o.action == Action::pair;
  rc.session.allowPairing = o.action == Action::play || o.action == Action::pair;

  // The callback below keeps a reference to this queue, so the queue is declared first and
  // outlives the receiver on every way out of this function.
  EventQueue events;
  auto receiver =
      TvReceiver::create(rc, store, player, [&events](const Event& e) { events.push(e); });
  receiver->start();

  // Time zero for all deadlines below, including `o.seconds`, which therefore also counts the time
  // spent connecting and pairing. The steady clock keeps them unaffected by changes to the system
  // time.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  bool authorized = false;
  bool commandSent = false;
  std::optional<json> lastState, baseline;  // commands: the state before and after
  double commandAt = -1;                    // commands: when to send; -1 not pending
  // Negative keeps the loop going; any exit code ends it.
  int result = -1;
  std::optional<double> stateDeadline;  // status and commands: how long to wait for a state
  double nextStats = 2;

  while (result < 0) {
    if (interrupted) {
      result = kOk;
      break;
    }
    // Each pass takes at most one event. The 100 ms limit bounds how late the deadlines and the
    // interrupt flag are noticed when no events come.
    auto e = events.pop(std::chrono::milliseconds(100));
    if (e) {
      switch (e->kind) {
        case Event::Kind::pairingCode:
          out.line("Pairing code: " + e->text + "\nAllow \"" + rc.session.name +
                       "\" on the computer only if its alert shows this code.",
                   {{"type", "pairingCode"}, {"code", e->text}, {"name", rc.session.name}});
          break;
        case Event::Kind::paired:
          out.line("paired; the pairing is kept in " + *folder, {{"type", "paired"}});
          break;
        case Event::Kind::authorized:
          authorized = true;
          out.line("connected to " + target.name,
                   {{"type", "authorized"}, {"name", target.name}, {"macId", e->text}});
          if (o.action == Action::pair) result = kOk;
          if (o.action == Action::status) stateDeadline = elapsed() + 2;
          // The computer follows its welcome with the state it has; a command waits for that
          // (briefly: a computer may have none yet), so that the answer can be told from it.
          if (o.action == Action::command) commandAt = elapsed() + 0.5;
          break;
        case Event::Kind::state:
          if (o.action == Action::command) {
            // A state counts as the answer once the command has gone out and it differs from the
            // baseline. If state A comes first, it triggers the send and becomes the baseline; a
            // repeated A is then ignored, and a state B is printed and ends the run. With no
            // baseline, the first state after sending is the answer.
            const bool answer = commandSent && (!baseline || e->state != *baseline);
            lastState = e->state;
            if (commandAt >= 0) commandAt = elapsed();  // the welcome state: send now
            if (!answer) break;
          }
          out.line(describeState(e->state), e->state);
          // For `play` the loop goes on and prints each further state.
          if (o.action == Action::status || o.action == Action::command) result = kOk;
          break;
        case Event::Kind::telemetry:
          // JSON mode passes on every telemetry event, while text mode waits for `nextStats` to
          // keep the terminal readable.
          if (o.action != Action::play) break;
          if (o.json) {
            out.line("", {{"type", "telemetry"},
                          {"h", e->telemetry.h},
                          {"s", e->telemetry.s},
                          {"p", e->telemetry.p}});
          } else if (elapsed() >= nextStats) {
            out.line(describeTelemetry(e->telemetry), {});
            nextStats = elapsed() + 2;
          }
          break;
        case Event::Kind::pcmStarted:
          out.line("audio: receiving", {{"type", "audio"}, {"event", "started"}});
          break;
        case Event::Kind::pcmStopped:
          out.line("audio: " + e->text,
                   {{"type", "audio"}, {"event", "stopped"}, {"reason", e->text}});
          break;
        case Event::Kind::commandSent:
          if (e->failure != TvReceiver::Failure::none) {
            result = out.error(kFailure, "the command could not be sent");
            break;
          }
          commandSent = true;
          // Fixed at this moment, because `lastState` goes on changing with later states.
          baseline = lastState;
          out.line("sent " + o.commandName, {{"type", "sent"}, {"command", o.command}});
          // Commands that change nothing visible publish no state; don't wait long for one.
          stateDeadline = elapsed() + 1.5;
          break;
        case Event::Kind::failed:
          result = out.error(exitFor(e->failure), e->text);
          break;
      }
    }
    // A finished run skips the timers, so they can neither send a command nor replace the result.
    if (result >= 0) break;
    if (commandAt >= 0 && elapsed() >= commandAt) {
      // Cleared before sending, so the command goes out once and later states can't schedule it
      // again.
      commandAt = -1;
      receiver->sendCommand(o.command);
    }
    if (stateDeadline && elapsed() > *stateDeadline) {
      // Without a state, `status` has nothing to show and fails. A command was already sent by
      // then, so silence counts as success.
      result = o.action == Action::status ? out.error(kFailure, "the computer sent no state") : kOk;
    }
    // With a timeout of 5 s this fires after 135 s. `authorized` is never cleared, so the limit
    // covers just the first authorization.
    if (!authorized && elapsed() > o.timeoutSeconds + 130) {
      // Beyond the computer's own two-minute limit on a pairing answer.
      result = out.error(kPairing, "no pairing answer from the computer");
    }
    if (player) {
      // The player can only record a failure from its own thread; polling here is what turns it
      // into an exit.
      if (auto f = player->failure(); !f.empty()) result = out.error(kFailure, f);
      if (elapsed() >= nextStats && authorized) {
        auto s = player->stats();
        // Until the first packet has set a rate there is nothing to report. `stats()` also empties
        // the delay samples, so each line describes the time since the previous one.
        if (s.sampleRate) out.line(statsText(s), statsJson(s));
        nextStats = elapsed() + 2;
      }
    }
    if (o.action == Action::play && o.seconds > 0 && elapsed() >= o.seconds) result = kOk;
  }
  // The receiver goes first, since it holds the player and a callback into `events`; dropping the
  // player afterwards releases this function's own share.
  receiver->stop();
  receiver.reset();
  player.reset();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which lives as long as the process.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = parseReceiverArgs(args);
  if (!parsed.options) {
    std::fprintf(stderr, "vornek-tv: %s\n", parsed.error.c_str());
    return kUsage;
  }
  if (parsed.options->action == Action::help) {
    std::fputs(receiverUsage().c_str(), stdout);
    return kOk;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // With SIGPIPE ignored, writing to a connection or pipe closed at the other end returns an error
  // instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  return run(*parsed.options);
}
