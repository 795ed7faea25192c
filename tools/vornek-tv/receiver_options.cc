/*
 * Turns command-line words into one checked ReceiverOptions or a one-line error. parseReceiverArgs
 * first sorts the words into an option map and a positional list, then finds the verb in kVerbs,
 * checks its argument count and whether the options fit it, and after that converts the values.
 * For verbs whose action is command, buildCommand makes the JSON message. The helpers report bad
 * input by throwing Error, which parseReceiverArgs catches, so code that gets a value back from
 * them can use it without a test of its own.
 */
#include "receiver_options.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "platform/json_input.h"

namespace vornek::tv {

namespace {

using nlohmann::json;
using Action = ReceiverOptions::Action;

// Does not derive from std::exception, so the catch clause in parseReceiverArgs takes these and
// lets others, such as std::bad_alloc, pass to the caller.
struct Error {
  std::string text;
};

// The whole text must be consumed: "12ms" stops at the m and gives nothing. from_chars reads "nan"
// and "inf" as numbers, hence the isfinite test, and it expects a decimal point whatever the
// locale.
std::optional<double> number(std::string_view s) {
  double v = 0;
  if (s.empty() || s.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Both bounds are inclusive. A NaN would slip past the two comparisons, but number() has already
// dropped it.
double numberIn(std::string_view what, std::string_view s, double lo, double hi) {
  auto v = number(s);
  if (!v || *v < lo || *v > hi) {
    // %g keeps six significant digits, so a bound of 4294967295 is shown as 4.29497e+09, and two
    // bounds with the words around them fit well within 64 bytes.
    char range[64];
    std::snprintf(range, sizeof range, " between %g and %g", lo, hi);
    throw Error{std::string(what) + " must be a number" + range + ", not \"" + std::string(s) +
                "\""};
  }
  return *v;
}

// Reads through double, so "3.0" and "1e1" count as whole numbers. The range test comes first:
// with bounds 0 to 63, "1.5" is told it must be whole while "-1.5" gets the range message. It also
// keeps the cast within int64_t, given bounds that a double holds exactly.
int64_t integerIn(std::string_view what, std::string_view s, int64_t lo, int64_t hi) {
  double v = numberIn(what, s, double(lo), double(hi));
  if (v != std::floor(v)) throw Error{std::string(what) + " must be a whole number"};
  return static_cast<int64_t>(v);
}

// Matches exact lower-case spellings, so "ON" is an error. There is no default for other texts,
// which keeps a typo from quietly switching something off.
bool onOff(std::string_view what, std::string_view s) {
  if (s == "on" || s == "true" || s == "yes" || s == "1") return true;
  if (s == "off" || s == "false" || s == "no" || s == "0") return false;
  throw Error{std::string(what) + " must be on or off, not \"" + std::string(s) + "\""};
}

// Options that take a value, and the verbs each is for (empty: every verb).
const std::map<std::string_view, std::set<std::string_view>, std::less<>> kValueOptions = {
    {"--host", {}},
    {"--port", {}},
    {"--pcm-port", {}},
    {"--server", {}},
    {"--timeout", {}},
    {"--name", {}},
    {"--data-dir", {}},
    {"--sink", {"play"}},
    {"--latency-ms", {"play"}},
    {"--max-latency-ms", {"play"}},
    {"--seconds", {"play"}},
    {"--id", {"preset"}},
    {"--tilt", {"preset"}},
    {"--source", {"music"}},
    {"--window", {"video-source"}},
    {"--hpf", {"master-filters"}},
    {"--hpf-freq", {"master-filters"}},
    {"--lpf", {"master-filters"}},
    {"--lpf-freq", {"master-filters"}},
    {"--slope", {"master-filters"}},
};
// Keep each option in one of the two tables: the parser tries this one first, while the verb check
// in parseReceiverArgs tries kValueOptions first.
const std::map<std::string_view, std::set<std::string_view>, std::less<>> kFlagOptions = {
    {"--json", {}},
    {"--no-audio", {"play"}},
    {"--help", {}},
};

const std::set<std::string_view> kFilterTypes = {"peaking", "lowshelf", "highshelf",
                                                 "notch",   "highpass", "lowpass"};

// Counts the words after the verb, both limits inclusive. buildCommand indexes its arguments
// without a size test for the required ones, so lowering a minimum here means changing its branch
// there.
struct Verb {
  Action action;
  size_t minArgs, maxArgs;
};
// A verb added with Action::command also needs a branch in buildCommand, because one without a
// branch falls through to the send code, which parses a[0] as JSON. The 64 gains allowed for
// preset match the band indexes 0 to 63.
const std::map<std::string_view, Verb, std::less<>> kVerbs = {
    {"play", {Action::play, 0, 0}},
    {"status", {Action::status, 0, 0}},
    {"pair", {Action::pair, 0, 0}},
    {"forget", {Action::forget, 0, 0}},
    {"discover", {Action::discover, 0, 0}},
    {"help", {Action::help, 0, 0}},
    {"set-volume", {Action::command, 1, 1}},
    {"set-band", {Action::command, 2, 2}},
    {"set-band-type", {Action::command, 2, 2}},
    {"set-tilt", {Action::command, 1, 1}},
    {"bypass", {Action::command, 1, 1}},
    {"mono", {Action::command, 1, 1}},
    {"preset", {Action::command, 1, 64}},
    {"master-filters", {Action::command, 0, 0}},
    {"reset-filters", {Action::command, 0, 0}},
    {"input", {Action::command, 1, 2}},
    {"vu-ballistics", {Action::command, 1, 1}},
    {"music", {Action::command, 1, 1}},
    {"video-source", {Action::command, 1, 1}},
    {"video-cycle", {Action::command, 0, 0}},
    {"video-refresh", {Action::command, 0, 0}},
    {"video-stop", {Action::command, 0, 0}},
    {"send", {Action::command, 1, 1}},
};

// Lets negative values such as "-12" or "-.5" stand as arguments instead of being taken for
// unknown options. The cast is needed because isdigit is undefined for negative char values.
bool looksLikeNumber(std::string_view a) {
  return a.size() >= 2 && a[0] == '-' &&
         (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.');
}

// Expects a verb whose argument count and options have already been checked. Values are converted
// to JSON numbers and booleans on the way, and the first bad one throws, so no half-built message
// gets out.
json buildCommand(std::string_view verb, const std::vector<std::string_view>& a,
                  const std::map<std::string, std::string, std::less<>>& opt) {
  auto has = [&](const char* k) { return opt.count(k) > 0; };
  if (verb == "set-volume") {
    return {{"type", "setVolume"}, {"volume", numberIn("volume", a[0], 0, 1)}};
  }
  if (verb == "set-band") {
    return {{"type", "setBand"},
            {"index", integerIn("band index", a[0], 0, 63)},
            {"gain", numberIn("gain (dB)", a[1], -12, 12)}};
  }
  if (verb == "set-band-type") {
    // Tested before the index is read, so "set-band-type 99 bell" complains about the filter type,
    // not the band.
    if (!kFilterTypes.count(a[1])) {
      throw Error{
          "filter type must be one of peaking, lowshelf, highshelf, notch, highpass, "
          "lowpass"};
    }
    return {{"type", "setBandType"},
            {"index", integerIn("band index", a[0], 0, 63)},
            {"filterType", a[1]}};
  }
  if (verb == "set-tilt")
    return {{"type", "setTilt"}, {"tiltDb", numberIn("tilt (dB)", a[0], -6, 6)}};
  if (verb == "bypass") return {{"type", "setBypassed"}, {"bypassed", onOff("bypass", a[0])}};
  if (verb == "mono") return {{"type", "setOutputMode"}, {"mono", onOff("mono", a[0])}};
  // The position of a gain is its band: "preset 1 2 -8" gives gains [1.0, 2.0, -8.0]. tiltDb and
  // presetId stay out of the message when their options are absent.
  if (verb == "preset") {
    json gains = json::array();
    for (auto g : a) gains.push_back(numberIn("preset gain (dB)", g, -12, 12));
    json c = {{"type", "applyPreset"}, {"gains", gains}};
    if (has("--tilt")) c["tiltDb"] = numberIn("tilt (dB)", opt.at("--tilt"), -6, 6);
    if (has("--id")) c["presetId"] = opt.at("--id");
    return c;
  }
  if (verb == "master-filters") {
    // Starts as an empty object and gains a member for each option given, so the message tells
    // "not mentioned" from "off". Without options it ends as {"slopeDb": 12}.
    json f = json::object();
    if (has("--hpf")) f["hpfEnabled"] = onOff("--hpf", opt.at("--hpf"));
    if (has("--hpf-freq"))
      f["hpfFreq"] = numberIn("--hpf-freq (Hz)", opt.at("--hpf-freq"), 20, 240);
    if (has("--lpf")) f["lpfEnabled"] = onOff("--lpf", opt.at("--lpf"));
    if (has("--lpf-freq")) {
      f["lpfFreq"] = numberIn("--lpf-freq (Hz)", opt.at("--lpf-freq"), 3000, 20000);
    }
    // The computer resets the slope to 12 dB/octave when the member is absent.
    f["slopeDb"] = has("--slope") ? integerIn("--slope", opt.at("--slope"), 12, 24) : 12;
    // integerIn lets the whole span from 12 to 24 through, so 18 is refused here, while 30 has
    // already failed with the range message.
    if (f["slopeDb"] != 12 && f["slopeDb"] != 24) throw Error{"--slope must be 12 or 24"};
    return {{"type", "updateMasterFilters"}, {"filters", f}};
  }
  if (verb == "reset-filters") return {{"type", "resetFilters"}};
  if (verb == "input") {
    if (a[0] != "system" && a[0] != "mic") throw Error{"input must be system or mic"};
    json c = {{"type", "selectInputSource"}, {"source", a[0]}};
    if (a.size() > 1) c["uid"] = a[1];
    return c;
  }
  // The mode is forwarded as typed, with no list to check it against, and the same goes for the
  // music action and the video source below.
  if (verb == "vu-ballistics") return {{"type", "setVuBallistics"}, {"mode", a[0]}};
  if (verb == "music") {
    json c = {{"type", "musicAction"}, {"action", a[0]}};
    if (has("--source")) c["source"] = opt.at("--source");
    return c;
  }
  if (verb == "video-source") {
    json c = {{"type", "setVideoSource"}, {"source", a[0]}};
    // The upper bound is the largest unsigned 32-bit value, which a double holds exactly, so
    // integerIn loses no digits of the ID.
    if (has("--window")) c["windowId"] = integerIn("--window", opt.at("--window"), 0, 4294967295LL);
    return c;
  }
  if (verb == "video-cycle") return {{"type", "cycleVideoWindow"}};
  if (verb == "video-refresh") return {{"type", "refreshVideoWindows"}};
  if (verb == "video-stop") return {{"type", "stopVideoCapture"}};
  // send: a raw message, for commands this tool has no verb for.
  auto parsed = JsonInput::parse(a[0]);
  // The order matters: contains comes before operator[], which would insert a null member for a
  // missing key. "[1]" already stops at is_object.
  if (!parsed.ok() || !parsed.value.is_object() || !parsed.value.contains("type") ||
      !parsed.value["type"].is_string()) {
    throw Error{
        "send needs a JSON object with a text \"type\", e.g. '{\"type\":\"setTilt\","
        "\"tiltDb\":1}'"};
  }
  // Apart from "type" the members go out as typed, so the ranges applied to the verbs above do not
  // hold for send.
  return parsed.value;
}

}  // namespace

// The result has either options or an error text. The views in args need to live for the duration
// of the call, since what is kept is copied into strings and JSON.
ReceiverOptionsResult parseReceiverArgs(std::span<const std::string_view> args) {
  ReceiverOptionsResult result;
  try {
    std::map<std::string, std::string, std::less<>> opt;
    std::vector<std::string_view> positional;
    for (size_t i = 0; i < args.size(); ++i) {
      std::string_view a = args[i];
      if (a == "-h") a = "--help";
      // Everything after "--" is positional, even words that look like options, which allows an
      // argument that starts with a dash.
      if (a == "--") {
        for (++i; i < args.size(); ++i) positional.push_back(args[i]);
        break;
      }
      // A lone "-" and an empty word are positional too, as are negative numbers.
      if (a.size() < 2 || a[0] != '-' || looksLikeNumber(a)) {
        positional.push_back(a);
        continue;
      }
      std::string_view key = a, value;
      bool inlineValue = false;
      // Splits at the first equals sign, so "--name=a=b" gives the value "a=b".
      if (auto eq = a.find('='); eq != std::string_view::npos) {
        key = a.substr(0, eq);
        value = a.substr(eq + 1);
        inlineValue = true;
      }
      if (kFlagOptions.count(key)) {
        if (inlineValue) throw Error{std::string(key) + " takes no value"};
        // Presence in the map is what counts for a flag; the text is not read.
        opt[std::string(key)] = "";
      } else if (kValueOptions.count(key)) {
        if (!inlineValue) {
          if (i + 1 >= args.size()) throw Error{std::string(key) + " needs a value"};
          // The next word is taken whatever it looks like, so "--tilt -1" works and "--name
          // --json" makes "--json" the name.
          value = args[++i];
        }
        // A repeated option overwrites the earlier one, so the last wins.
        opt[std::string(key)] = std::string(value);
      } else {
        throw Error{"unknown option " + std::string(key) + " (see vornek-tv --help)"};
      }
    }

    ReceiverOptions o;
    // Comes before the verb and its values are looked at, so "set-volume 2 -h" shows the help
    // although 2 is out of range. An unknown option has already thrown in the loop.
    if (opt.count("--help")) {
      o.action = Action::help;
      result.options = o;
      return result;
    }
    std::string_view verb = positional.empty() ? "play" : positional.front();
    auto v = kVerbs.find(verb);
    if (v == kVerbs.end()) {
      throw Error{"unknown command \"" + std::string(verb) + "\" (see vornek-tv --help)"};
    }
    std::vector<std::string_view> rest;
    // The guard keeps begin() + 1 off an empty list, the case where play was assumed.
    if (!positional.empty()) rest.assign(positional.begin() + 1, positional.end());
    if (rest.size() < v->second.minArgs || rest.size() > v->second.maxArgs) {
      throw Error{std::string(verb) + ": wrong number of arguments (see vornek-tv --help)"};
    }
    for (const auto& [key, value] : opt) {
      // The loop above stored keys found in one of the two tables, so at() finds its entry.
      const auto* verbs = kValueOptions.count(key) ? &kValueOptions.at(key) : &kFlagOptions.at(key);
      if (!verbs->empty() && !verbs->count(verb)) {
        throw Error{key + " does not apply to " + std::string(verb)};
      }
    }
    o.action = v->second.action;
    o.commandName = std::string(verb);
    // Has to follow the count check, as buildCommand reads a[0] and a[1] directly.
    if (o.action == Action::command) o.command = buildCommand(verb, rest, opt);

    if (opt.count("--host")) {
      o.host = opt["--host"];
      if (o.host.empty()) throw Error{"--host needs a name or address"};
    }
    if (opt.count("--port"))
      o.port = static_cast<uint16_t>(integerIn("--port", opt["--port"], 1, 65535));
    if (opt.count("--pcm-port")) {
      o.pcmPort = static_cast<uint16_t>(integerIn("--pcm-port", opt["--pcm-port"], 1, 65535));
    }
    // Port 0 stands for "not given", which works because the range for --port starts at 1.
    if (!o.host.empty() && o.port == 0) throw Error{"--host needs --port as well"};
    // A lone --pcm-port ends here too and gets the same message.
    if (o.host.empty() && (o.port || o.pcmPort)) throw Error{"--port needs --host as well"};
    if (opt.count("--server")) o.server = opt["--server"];
    if (!o.server.empty() && !o.host.empty()) throw Error{"--server and --host exclude each other"};
    if (opt.count("--timeout"))
      o.timeoutSeconds = numberIn("--timeout", opt["--timeout"], 0.1, 600);
    o.json = opt.count("--json") > 0;
    if (opt.count("--name")) {
      o.name = opt["--name"];
      if (o.name.empty()) throw Error{"--name needs a text"};
    }
    if (opt.count("--data-dir")) {
      o.dataDir = opt["--data-dir"];
      if (o.dataDir.empty() || o.dataDir.front() != '/') {
        throw Error{"--data-dir needs an absolute path"};
      }
    }
    o.audio = opt.count("--no-audio") == 0;
    if (opt.count("--sink")) o.sink = opt["--sink"];
    if (opt.count("--latency-ms"))
      o.latencyMs = numberIn("--latency-ms", opt["--latency-ms"], 5, 500);
    if (opt.count("--max-latency-ms")) {
      o.maxLatencyMs = numberIn("--max-latency-ms", opt["--max-latency-ms"], 20, 1000);
    }
    // Compares the final values, defaults included: "--latency-ms 200" alone fails because 400
    // exceeds the default 250, and "--max-latency-ms 50" alone fails because twice the default 30
    // is 60.
    if (o.maxLatencyMs < 2 * o.latencyMs) {
      throw Error{"--max-latency-ms must be at least twice --latency-ms"};
    }
    if (opt.count("--seconds")) o.seconds = numberIn("--seconds", opt["--seconds"], 0, 1e7);
    // Options are handed over after the last check, so a throw at an earlier point leaves them
    // empty beside the error.
    result.options = std::move(o);
  } catch (const Error& e) {
    result.error = e.text;
  }
  return result;
}

// The ranges and defaults in this text are written by hand, so change them together with the
// checks above and the defaults in ReceiverOptions. The raw literal ends at the first closing
// parenthesis followed directly by a double quote, so the text must not contain that pair.
std::string receiverUsage() {
  return R"(vornek-tv: a TV receiver for VORNEK EQ on this machine's sound server.

usage: vornek-tv [COMMAND] [ARGS] [OPTIONS]

Receiving (the default command is play):
  play                      pair if needed, show the EQ state, play the computer's audio here
  status                    show the computer's state once and exit
  pair                      pair again with a new code (replaces a stored pairing)
  forget                    delete this receiver's stored pairings
  discover                  list the VORNEK EQ computers on the network

Commands (sent to the computer, which applies them and shows the result to every TV):
  set-volume V              output volume, 0 to 1
  set-band INDEX GAIN       band gain in dB, -12 to 12 (bands count from 0)
  set-band-type INDEX TYPE  peaking, lowshelf, highshelf, notch, highpass or lowpass
  set-tilt DB               spectral tilt, -6 to 6 dB
  bypass on|off             bypass the EQ
  mono on|off               mono or stereo output
  preset G1 G2 ...          one gain per band [--id NAME] [--tilt DB]
  master-filters            [--hpf on|off] [--hpf-freq 20-240] [--lpf on|off]
                            [--lpf-freq 3000-20000] [--slope 12|24]  (slope 12 unless given)
  reset-filters             master filters off, every band peaking
  input system|mic [UID]    what the computer equalises
  vu-ballistics MODE        meter ballistics
  music ACTION              the player: playpause, next, previous, ... [--source NAME]
  video-source SOURCE       video to share [--window ID]
  video-cycle | video-refresh | video-stop
  send JSON                 any other message, e.g. '{"type":"setTilt","tiltDb":1}'

Options:
  --server NAME     pick the computer whose advertised name contains NAME
  --host H --port P [--pcm-port P]
                    connect to H directly instead of browsing (Avahi)
  --timeout S       seconds to browse and connect (default 5)
  --name NAME       the name the computer's approval alert shows (default: this machine's)
  --data-dir DIR    where the pairing is kept (default $XDG_DATA_HOME/vornek-tv, 0600 file)
  --json            one JSON object per line on standard output, for scripts
  --no-audio        play: control only (state and telemetry, no sound)
  --sink NAME       play: PulseAudio/PipeWire sink (default: the default output)
  --latency-ms MS   play: jitter buffer safety margin (default 30)
  --max-latency-ms MS
                    play: the buffer never holds more than this (default 250, at most 1000)
  --seconds S       play: stop after S seconds
  -h, --help        this text

Pairing: the first connection shows a four-digit code here; allow the receiver on the
computer only if its alert shows the same code.

Exit status: 0 done, 1 failure (connection lost, sound server), 2 usage error,
3 computer not found or unreachable, 4 pairing denied or busy, 5 authentication failed.
)";
}

}  // namespace vornek::tv
