/*
 * Runs whole command lines through parseReceiverArgs and compares the outcome: the JSON message
 * for command verbs, the error text for bad input, and the option fields for the receiving verbs.
 * parse() stands in for the shell by splitting a line into words. Most checks are table rows
 * traced by their command line, so a new verb or error usually needs just another row.
 */
#include "receiver_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vornek::tv {
namespace {

using nlohmann::json;
using Action = ReceiverOptions::Action;

// Splits on whitespace and knows no quotes, so no argument in these tests can hold a space; that
// is why the JSON given to send is written without any. The views are taken once words is
// complete, because a later push_back could move the strings they point to. The result owns its
// strings and may outlive both vectors.
ReceiverOptionsResult parse(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<std::string_view> views(words.begin(), words.end());
  return parseReceiverArgs(views);
}

TEST(ReceiverOptionsTest, VerbsBecomeTheComputersCommands) {
  struct Case {
    const char* line;
    json command;
  };
  // In the expected values, a braced list made up of pairs that start with a string becomes a JSON
  // object, while the plain numbers of gains become an array. The library compares numbers by
  // value, so 12 equals 12.0 and a row does not pin down whether a number is stored as integer or
  // floating point.
  const Case cases[] = {
      {"set-volume 0.5", {{"type", "setVolume"}, {"volume", 0.5}}},
      {"set-band 2 3.5", {{"type", "setBand"}, {"index", 2}, {"gain", 3.5}}},
      {"set-band 0 -12", {{"type", "setBand"}, {"index", 0}, {"gain", -12.0}}},
      {"set-band-type 7 highshelf",
       {{"type", "setBandType"}, {"index", 7}, {"filterType", "highshelf"}}},
      {"set-tilt -1.5", {{"type", "setTilt"}, {"tiltDb", -1.5}}},
      {"bypass on", {{"type", "setBypassed"}, {"bypassed", true}}},
      {"mono off", {{"type", "setOutputMode"}, {"mono", false}}},
      {"preset 1 2 3 4 5 6 7 -8 --id rock --tilt 1",
       {{"type", "applyPreset"},
        {"gains", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, -8.0}},
        {"tiltDb", 1.0},
        {"presetId", "rock"}}},
      {"master-filters --hpf on --hpf-freq 80",
       {{"type", "updateMasterFilters"},
        {"filters", {{"hpfEnabled", true}, {"hpfFreq", 80.0}, {"slopeDb", 12}}}}},
      {"master-filters --slope 24 --lpf off",
       {{"type", "updateMasterFilters"}, {"filters", {{"lpfEnabled", false}, {"slopeDb", 24}}}}},
      {"reset-filters", {{"type", "resetFilters"}}},
      {"input mic usb-mic-1",
       {{"type", "selectInputSource"}, {"source", "mic"}, {"uid", "usb-mic-1"}}},
      {"input system", {{"type", "selectInputSource"}, {"source", "system"}}},
      {"vu-ballistics fast", {{"type", "setVuBallistics"}, {"mode", "fast"}}},
      {"music next --source spotify",
       {{"type", "musicAction"}, {"action", "next"}, {"source", "spotify"}}},
      {"video-source window --window 4242",
       {{"type", "setVideoSource"}, {"source", "window"}, {"windowId", 4242}}},
      {"video-cycle", {{"type", "cycleVideoWindow"}}},
      {"video-refresh", {{"type", "refreshVideoWindows"}}},
      {"video-stop", {{"type", "stopVideoCapture"}}},
      {R"(send {"type":"setTilt","tiltDb":1})", {{"type", "setTilt"}, {"tiltDb", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse(c.line);
    // Has to be an ASSERT: the lines below dereference options, which is empty after an error.
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_EQ(r.options->action, Action::command);
    EXPECT_EQ(r.options->command, c.command);
  }
}

TEST(ReceiverOptionsTest, BadInputIsAOneLineErrorNamingTheProblem) {
  struct Case {
    const char* line;
    const char* errorContains;
  };
  // Each text is a fragment to be found in the message, so a row can stop at the part that
  // matters. A line should get past all earlier checks to reach its own: the --server row gives a
  // port because a host without one fails first. "set-band -1 2" shows that -1 is read as an
  // argument and then refused as an index, and "play --latency-ms 200" fails against the default
  // maximum, as 2 * 200 exceeds 250.
  const Case cases[] = {
      {"set-volume 1.5", "volume must be a number between 0 and 1"},
      {"set-volume loud", "volume must be a number"},
      {"set-volume nan", "volume must be a number"},
      {"set-volume", "wrong number of arguments"},
      {"set-band 2", "wrong number of arguments"},
      {"set-band 1.5 2", "band index must be a whole number"},
      {"set-band -1 2", "band index"},
      {"set-band 2 13", "gain (dB) must be a number between -12 and 12"},
      {"set-band-type 1 bell", "filter type must be one of"},
      {"bypass maybe", "bypass must be on or off"},
      {"master-filters --slope 18", "--slope must be 12 or 24"},
      {"master-filters --hpf-freq 10", "--hpf-freq (Hz) must be a number between 20 and 240"},
      {"input line-in", "input must be system or mic"},
      {"send [1]", "send needs a JSON object"},
      {"dance", "unknown command \"dance\""},
      {"--frobnicate", "unknown option --frobnicate"},
      {"status --latency-ms 20", "--latency-ms does not apply to status"},
      {"set-volume 0.5 --id x", "--id does not apply to set-volume"},
      {"--host tv.local", "--host needs --port as well"},
      {"--port 4000", "--port needs --host as well"},
      {"--host h --port 70000", "--port must be a number between 1 and 65535"},
      {"--host h --port 1 --server Den", "--server and --host exclude each other"},
      {"play --max-latency-ms 2000", "--max-latency-ms must be a number between 20 and 1000"},
      {"play --latency-ms 200", "--max-latency-ms must be at least twice --latency-ms"},
      {"--data-dir relative/path", "--data-dir needs an absolute path"},
      {"--timeout", "--timeout needs a value"},
      {"--json=yes", "--json takes no value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse(c.line);
    EXPECT_FALSE(r.options);
    EXPECT_NE(r.error.find(c.errorContains), std::string::npos) << r.error;
    // Holds the parser to the promise in ReceiverOptionsResult that the error is one line.
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

TEST(ReceiverOptionsTest, ReceivingActionsAndWhereToConnect) {
  // No words at all selects play, with the defaults of ReceiverOptions untouched.
  auto r = parse("");
  ASSERT_TRUE(r.options);
  EXPECT_EQ(r.options->action, Action::play);
  EXPECT_TRUE(r.options->audio);
  EXPECT_EQ(r.options->latencyMs, 30);
  EXPECT_EQ(r.options->maxLatencyMs, 250);

  // Mixes "--host=..." with "--port 5000" and puts options on both sides of the verb, so both
  // value forms and free order are covered in one line.
  r = parse("--json --host=192.168.1.20 --port 5000 --pcm-port 5001 play --no-audio --seconds 3");
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_TRUE(r.options->json);
  EXPECT_EQ(r.options->host, "192.168.1.20");
  EXPECT_EQ(r.options->port, 5000);
  EXPECT_EQ(r.options->pcmPort, 5001);
  EXPECT_FALSE(r.options->audio);
  EXPECT_EQ(r.options->seconds, 3);

  // The last row has a volume outside 0 to 1, yet help wins, because it is handled before the
  // arguments are converted.
  for (auto [line, action] : {std::pair{"status", Action::status},
                              {"pair", Action::pair},
                              {"forget", Action::forget},
                              {"discover", Action::discover},
                              {"--help", Action::help},
                              {"set-volume 2 -h", Action::help}}) {
    SCOPED_TRACE(line);
    r = parse(line);
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_EQ(r.options->action, action);
  }
  // Looks for a heading near the end of the help text, which would be missing if the text were cut
  // short.
  EXPECT_NE(receiverUsage().find("Exit status"), std::string::npos);
}

}  // namespace
}  // namespace vornek::tv
