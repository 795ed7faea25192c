/*
 * Tests the render tool at two levels. The first tests call parseRenderArgs and parseBandsJson
 * directly and compare the parsed values or the error text. The later ones start the real program,
 * whose path comes from the environment, in a temporary folder: they write an audio file with
 * libsndfile, run the tool on it, read the output back and compare levels, samples, format or exit
 * status. The RenderTool fixture holds the folder and the stderr text of the last finished run, so
 * errors is meaningful only after finish() or run().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "render/render_options.h"
#include "testing/temp_folder.h"

// POSIX leaves this declaration to the program; start() passes it on so that the tool runs with
// the test's own environment.
extern char** environ;

namespace vornek {
namespace {

namespace fs = std::filesystem;
using FilterType = EQDspProcessor::FilterType;
using Args = std::vector<std::string_view>;

// --- Command line ---

TEST(RenderArgs, AcceptedCommandLines) {
  struct Case {
    const char* why;
    Args args;
    // Receives options that already hold the default values plus in.flac and out.wav, and sets
    // what the case's arguments should change. A case thus also checks that the other compared
    // fields stayed at their defaults.
    std::function<void(RenderOptions&)> expect;  // changes from the defaults
  };
  const Case cases[] = {
      {"two files and nothing else keep every default", {"in.flac", "out.wav"}, [](auto&) {}},
      {"every flag",
       {"--tilt", "-2.5", "--hpf", "30", "--lpf", "16000", "--slope", "24", "--volume", "0.5",
        "--mono", "--bypass", "--bands", "b.json", "in.wav", "out.aiff"},
       [](RenderOptions& o) {
         o.tiltDb = -2.5, o.hpfFreq = 30, o.lpfFreq = 16000, o.slopeDb = 24, o.volume = 0.5;
         o.mono = o.bypass = true, o.bandsPath = "b.json", o.inputPath = "in.wav";
         o.outputPath = "out.aiff", o.container = RenderOptions::Container::aiff;
       }},
      {"inline values, upper-case extension",
       {"--tilt=6", "--volume=0", "in.flac", "dir/OUT.AIF"},
       [](RenderOptions& o) {
         // The extension has to be matched without regard to case: .AIF selects AIFF, while the
         // path itself keeps its spelling.
         o.tiltDb = 6, o.volume = 0, o.outputPath = "dir/OUT.AIF";
         o.container = RenderOptions::Container::aiff;
       }},
      {"range ends are inclusive",
       {"--hpf", "10", "--lpf", "22000", "--tilt", "-6", "--volume", "1", "in.flac", "out.wav"},
       [](RenderOptions& o) { o.hpfFreq = 10, o.lpfFreq = 22000, o.tiltDb = -6; }},
      {"exponent notation",
       {"--lpf", "1.2e4", "in.flac", "out.wav"},
       [](RenderOptions& o) { o.lpfFreq = 12000; }},
      {"the last of a repeated flag wins",
       {"--tilt", "1", "--tilt", "2", "in.flac", "out.wav"},
       [](RenderOptions& o) { o.tiltDb = 2; }},
      {"-- lets a file name start with a dash",
       {"--", "-in.flac", "out.wav"},
       [](RenderOptions& o) { o.inputPath = "-in.flac"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RenderOptionsResult result = parseRenderArgs(c.args);
    ASSERT_TRUE(result.options) << result.error;
    RenderOptions expected;
    // These two names are shared by the table, so a case's lambda sets a path only where its
    // arguments name another file. They must be set before expect() runs, or they would overwrite
    // its changes.
    expected.inputPath = "in.flac";
    expected.outputPath = "out.wav";
    c.expect(expected);
    const RenderOptions& got = *result.options;
    // Comparing field by field makes a failure name the option that differs. A new option is
    // checked here only once it gets a line of its own.
    EXPECT_EQ(got.inputPath, expected.inputPath);
    EXPECT_EQ(got.outputPath, expected.outputPath);
    EXPECT_EQ(got.container, expected.container);
    EXPECT_EQ(got.bandsPath, expected.bandsPath);
    EXPECT_EQ(got.tiltDb, expected.tiltDb);
    // Comparing the optionals themselves also covers the off state: an empty one equals only
    // another empty one, so a filter switched on without its flag fails here.
    EXPECT_EQ(got.hpfFreq, expected.hpfFreq);
    EXPECT_EQ(got.lpfFreq, expected.lpfFreq);
    EXPECT_EQ(got.slopeDb, expected.slopeDb);
    EXPECT_EQ(got.volume, expected.volume);
    EXPECT_EQ(got.mono, expected.mono);
    EXPECT_EQ(got.bypass, expected.bypass);
    EXPECT_FALSE(got.help);
  }
}

// Without the flag, an argument list with no file names is an error, as the table of rejected
// lines shows; --help has to be honoured before the file names are counted.
TEST(RenderArgs, HelpWinsOverMissingFiles) {
  const RenderOptionsResult result = parseRenderArgs(Args{"--help"});
  ASSERT_TRUE(result.options);
  EXPECT_TRUE(result.options->help);
}

TEST(RenderArgs, RejectedCommandLinesNameTheProblem) {
  struct Case {
    Args args;
    const char* message;
  };
  // The values sit just past the accepted ends, such as 9 and 22001 for 10..22000 Hz, to pin both
  // limits. "nan" and "inf" are refused as not being numbers, since a range check written as two
  // comparisons would let a NaN through. In "dir.wav/out" the dot belongs to the folder, so the
  // output has no extension.
  const Case cases[] = {
      {{"--gain", "3", "in.wav", "out.wav"}, "unknown option \"--gain\""},
      {{"in.wav", "out.wav", "--tilt"}, "--tilt needs a value"},
      {{"--hpf", "abc", "in.wav", "out.wav"}, "--hpf: \"abc\" is not a number"},
      {{"--volume", "0.5x", "in.wav", "out.wav"}, "--volume: \"0.5x\" is not a number"},
      {{"--tilt", "nan", "in.wav", "out.wav"}, "--tilt: \"nan\" is not a number"},
      {{"--tilt", "inf", "in.wav", "out.wav"}, "--tilt: \"inf\" is not a number"},
      {{"--tilt", "6.5", "in.wav", "out.wav"}, "--tilt: 6.5 is outside -6..6 dB"},
      {{"--hpf", "9", "in.wav", "out.wav"}, "--hpf: 9 is outside 10..22000 Hz"},
      {{"--lpf", "22001", "in.wav", "out.wav"}, "--lpf: 22001 is outside 10..22000 Hz"},
      {{"--volume", "1.01", "in.wav", "out.wav"}, "--volume: 1.01 is outside 0..1"},
      {{"--volume", "-0.1", "in.wav", "out.wav"}, "--volume: -0.1 is outside 0..1"},
      {{"--slope", "18", "in.wav", "out.wav"}, "--slope: \"18\" must be 12 or 24"},
      {{"--mono=yes", "in.wav", "out.wav"}, "--mono takes no value"},
      {{"--bands=", "in.wav", "out.wav"}, "--bands needs a file name"},
      {{}, "expected INPUT and OUTPUT, got 0 file names"},
      {{"in.wav"}, "expected INPUT and OUTPUT, got 1 file name"},
      {{"a.wav", "b.wav", "c.wav"}, "expected INPUT and OUTPUT, got 3 file names"},
      {{"in.wav", "out.flac"}, "output \"out.flac\": name must end in .wav, .aif or .aiff"},
      {{"in.wav", "out"}, "output \"out\": name must end"},
      {{"in.wav", "dir.wav/out"}, "output \"dir.wav/out\": name must end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RenderOptionsResult result = parseRenderArgs(c.args);
    ASSERT_FALSE(result.options);
    // The expected text may be just a part of the error, so a case can leave out an ending it
    // doesn't care about, as "name must end" does.
    EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    // RenderOptionsResult promises a one-line error, and the tool's own stderr is later checked
    // for exactly one newline.
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
  }
}

// --- Band file ---

TEST(RenderBands, AcceptedBandLists) {
  using B = EQDspProcessor::BandConfig;
  struct Case {
    const char* why;
    const char* json;
    std::vector<B> expected;
  };
  // The parser returns just the bands listed, in their order: "[]" gives an empty vector, not
  // eight flat entries. A band without "type" must come back as peaking.
  const Case cases[] = {
      {"an empty list leaves every band flat", "[]", {}},
      {"the six type names, exactly as the page sends them",
       R"([{"frequency": 60, "gain": 3, "q": 0.7, "type": "lowshelf"},
           {"frequency": 1000, "gain": -2.5, "q": 1.2, "type": "peaking"},
           {"frequency": 8000, "gain": 1, "q": 0.7, "type": "highshelf"},
           {"frequency": 50, "gain": 0, "q": 4, "type": "notch"},
           {"frequency": 20, "gain": 0, "q": 0.7, "type": "highpass"},
           {"frequency": 18000, "gain": 0, "q": 0.7, "type": "lowpass"}])",
       {{60, 3, 0.7, FilterType::lowshelf},
        {1000, -2.5, 1.2, FilterType::peaking},
        {8000, 1, 0.7, FilterType::highshelf},
        {50, 0, 4, FilterType::notch},
        {20, 0, 0.7, FilterType::highpass},
        {18000, 0, 0.7, FilterType::lowpass}}},
      {"range ends inclusive, integers, no type, extra members ignored",
       R"([{"frequency": 10, "gain": -12, "q": 0.1, "id": 7},
           {"frequency": 22000, "gain": 12, "q": 18, "enabled": true}])",
       {{10, -12, 0.1, FilterType::peaking}, {22000, 12, 18, FilterType::peaking}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const BandsResult result = parseBandsJson(c.json);
    ASSERT_TRUE(result.bands) << result.error;
    // Compares whole vectors, so a missing, extra or reordered band fails as well as a wrong
    // value.
    EXPECT_EQ(*result.bands, c.expected);
  }
}

TEST(RenderBands, RejectedBandListsNameTheBandAndField) {
  const std::string okBand = R"({"frequency": 100, "gain": 1, "q": 1})";
  // Starts with one band and the loop adds eight more, giving nine, the smallest count above the
  // limit of eight.
  std::string nineBands = "[" + okBand;
  for (int i = 1; i < 9; ++i) nineBands += "," + okBand;
  nineBands += "]";

  struct Case {
    std::string json;
    const char* message;
  };
  // Byte positions count from 1: in the first case the closing brace that stands where a value
  // should be is the 16th character, and empty text fails at byte 1. 1e400 is valid JSON but
  // exceeds the largest double, about 1.8e308, so it has an error of its own. The last input opens
  // 100,000 arrays and closes none; the depth limit has to be reported before the missing brackets
  // are.
  const Case cases[] = {
      {R"([{"frequency": }])", "malformed JSON at byte 16"},
      {"", "malformed JSON at byte 1"},
      {okBand, "expected a JSON array of band objects"},
      {nineBands, "9 bands given, at most 8 are rendered"},
      {"[3]", "band 1: expected an object, not 3"},
      {R"([{"frequency": 100, "gain": 1}])", "band 1: missing \"q\""},
      {"[" + okBand + R"(, {"frequency": 100, "gain": "6", "q": 1}])",
       "band 2: \"gain\" must be a number, not \"6\""},
      {R"([{"frequency": true, "gain": 1, "q": 1}])", "band 1: \"frequency\" must be a number"},
      {R"([{"frequency": null, "gain": 1, "q": 1}])", "band 1: \"frequency\" must be a number"},
      {R"([{"frequency": 9.5, "gain": 1, "q": 1}])",
       "band 1: \"frequency\" 9.5 is outside 10..22000 Hz"},
      {R"([{"frequency": 22001, "gain": 1, "q": 1}])", "\"frequency\" 22001 is outside"},
      {R"([{"frequency": 100, "gain": 12.5, "q": 1}])", "\"gain\" 12.5 is outside -12..12 dB"},
      {R"([{"frequency": 100, "gain": 1, "q": 0.05}])", "\"q\" 0.05 is outside 0.1..18"},
      {R"([{"frequency": 100, "gain": 1, "q": 1e400}])", "a number is too large"},
      {R"([{"frequency": 100, "gain": 1, "q": 1, "type": "Peaking"}])",
       "band 1: \"type\" \"Peaking\" is not one of peaking, lowshelf"},
      {R"([{"frequency": 100, "gain": 1, "q": 1, "type": 0}])", "\"type\" 0 is not one of"},
      // Structures are named, never printed back, however deep or long.
      {"[[1, 2]]", "band 1: expected an object, not an array"},
      {R"([{"frequency": 100, "gain": {"a": [1]}, "q": 1}])",
       "band 1: \"gain\" must be a number, not an object"},
      {R"([{"frequency": 100, "gain": 1, "q": 1, "type": ")" + std::string(5000, 'x') + R"("}])",
       "band 1: \"type\" \"xxxxxxxx"},
      {"[" + std::string(100000, '[') + std::string(100001, ']'),
       "JSON nested deeper than 64 levels"},
      {std::string(100000, '['), "JSON nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    // Some inputs are about 200,000 characters long; the cut keeps a failure's trace readable.
    SCOPED_TRACE(c.json.substr(0, 80));
    const BandsResult result = parseBandsJson(c.json);
    ASSERT_FALSE(result.bands);
    EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
    // Bounds how much of the input an error may quote. The band with the 5000-character type is
    // the case that would break this if the value were printed in full.
    EXPECT_LT(result.error.size(), 200u) << result.error;
  }
}

// --- The program, end to end ---

struct Audio {
  SF_INFO info{};
  std::vector<float> samples;  // interleaved
};

// Writes `frames` frames of `signal(frame, channel)`.
void writeAudio(const fs::path& path, int format, int rate, int channels, int frames,
                const std::function<float(int, int)>& signal) {
  // For writing, libsndfile takes the rate, channel count and format from this struct, so they
  // must be filled in before sf_open.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // The cast comes before the multiplication so that the sample count is computed in size_t rather
  // than int.
  std::vector<float> samples(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    for (int ch = 0; ch < channels; ++ch) samples[i * channels + ch] = signal(i, ch);
  }
  // The count passed and returned is in frames, not samples. A short write stops here rather than
  // showing up later as a wrong level or length.
  ASSERT_EQ(sf_writef_float(file, samples.data(), frames), frames);
  // Closing completes the file and its header; until then the tool could read an unfinished input.
  sf_close(file);
}

Audio readAudio(const fs::path& path) {
  Audio audio;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &audio.info);
  // A file that can't be opened gives zero channels and no samples. levelDb then returns -999 and
  // a length or format check fails, so a missing output shows up as a failed expectation instead
  // of a crash.
  if (!file) return audio;
  audio.samples.resize(static_cast<size_t>(audio.info.frames) * audio.info.channels);
  // libsndfile scales integer formats to the range -1..1 when reading floats, so a 16-bit input
  // and a float output can be compared directly.
  sf_readf_float(file, audio.samples.data(), audio.info.frames);
  sf_close(file);
  return audio;
}

// RMS of one channel over the second half, where every filter has settled, in dB.
double levelDb(const Audio& audio, int channel) {
  const int channels = audio.info.channels;
  // Guards the division for an Audio that readAudio couldn't fill, where the channel count is
  // zero.
  const size_t frames = channels > 0 ? audio.samples.size() / channels : 0;
  if (frames < 2) return -999;  // nothing was written: no level at all
  double sum = 0;
  for (size_t i = frames / 2; i < frames; ++i) {
    const double x = audio.samples[i * channels + channel];
    sum += x * x;
  }
  // The sum is of squares, hence 10 rather than 20 times the logarithm. The divisor is the number
  // of frames actually summed, which for an odd length is one more than half. A sine of amplitude
  // 0.25 has a mean square of 0.03125, or about -15.05 dB.
  return 10 * std::log10(sum / static_cast<double>(frames - frames / 2));
}

float maxDifference(const Audio& a, const Audio& b) {
  // Different lengths count as infinitely different, which fails the caller's limit and also keeps
  // the loop inside both vectors.
  if (a.samples.size() != b.samples.size()) return INFINITY;
  float worst = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    worst = std::max(worst, std::fabs(a.samples[i] - b.samples[i]));
  }
  return worst;
}

std::function<float(int, int)> tone(double hz, double amplitude = 0.25, int rate = 48000) {
  // Captures by value because the returned function outlives this call's parameters. The channel
  // is ignored, so the channels are identical unless a caller wraps the tone.
  return [=](int i, int) {
    return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
  };
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// Runs the real program in a folder of its own. start() and finish() are separate so that a test
// can act while the tool is working; run() joins them for the plain case. Both use stderr.txt in
// that folder, so a started tool has to be finished before the next one starts.
class RenderTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VORNEK_RENDER_BIN");
    // The skip returns from SetUp and the test body isn't run, so a build without the tool reports
    // skipped tests, not failures.
    if (!bin) GTEST_SKIP() << "VORNEK_RENDER_BIN is not set";
    binary = bin;
    folder = std::make_unique<vornek::testkit::TempFolder>("render");
    dir = folder->path;
  }

  fs::path file(const std::string& name) const { return dir / name; }

  void writeText(const std::string& name, const std::string& text) const {
    std::ofstream(file(name)) << text;
  }

  // Starts the tool in `dir` with stderr going to a file; returns its pid.
  pid_t start(const std::vector<std::string>& args) {
    // posix_spawn wants an array of non-const char pointers ended by a null. The pointers refer to
    // binary and args, which both stay alive through the call.
    std::vector<char*> argv{binary.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, file("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The change of folder lets the tests pass bare names such as in.wav, which also appear
    // unchanged in the expected messages. It happens in the child before the program is loaded, so
    // a relative tool path would be looked up from this folder.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // Starts as -1, which finish() takes to mean that no tool was started. posix_spawn reports
    // failure through its return value, not through errno.
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0)
        << binary;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Waits for the tool; returns its exit status and leaves its stderr in `errors`.
  int finish(pid_t pid) {
    if (pid <= 0) return -1;  // never started
    int status = 0;
    // Waits for the exit before stderr is read, so that the text is complete.
    waitpid(pid, &status, 0);
    std::ifstream in(file("stderr.txt"));
    errors.assign(std::istreambuf_iterator<char>(in), {});
    // Removed so that entries() shows what the tool left behind and not the fixture's own file.
    fs::remove(file("stderr.txt"));
    // A tool ended by a signal gives 128 plus the signal number, as a shell reports it. A crash by
    // SIGSEGV (11) becomes 139 and can't be mistaken for the tool's own error statuses 1 and 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int run(const std::vector<std::string>& args) { return finish(start(args)); }

  // Lists names in this folder only, without descending. As a set, two listings can be compared
  // whatever order the directory is read in.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string binary;
  std::unique_ptr<vornek::testkit::TempFolder> folder;
  fs::path dir;
  std::string errors;
};

TEST_F(RenderTool, SettingsChangeToneLevelsAsDesigned) {
  writeText("peak.json", R"([{"frequency": 1000, "gain": 6, "q": 2, "type": "peaking"}])");
  // The preamp takes the peak's 6 dB back: 0 dB at the centre, -6 dB far from it.
  writeText("ParametricEQ.txt", "Preamp: -6 dB\nFilter 1: ON PK Fc 1000 Hz Gain 6 dB Q 2\n");
  struct Case {
    const char* why;
    std::vector<std::string> args;
    double toneHz;
    double expectedDb, toleranceDb;
  };
  // Expected values are changes relative to the input. Volume 0.5 is 20*log10(0.5) = -6.02 dB, and
  // two Butterworth stages at their corner give twice -3.01 dB. With --volume 1 the eq file's -6
  // dB preamp no longer applies, so the full +6 dB of the band shows.
  const Case cases[] = {
      {"+6 dB peaking band at its centre", {"--bands", "peak.json"}, 1000, 6.0, 0.05},
      {"the same band three octaves away", {"--bands", "peak.json"}, 125, 0.0, 0.1},
      {"bypass removes the band", {"--bands", "peak.json", "--bypass"}, 1000, 0.0, 0.001},
      {"eq file: band and preamp", {"--eq-file", "ParametricEQ.txt"}, 1000, 0.0, 0.05},
      {"eq file: the preamp away from the band", {"--eq-file", "ParametricEQ.txt"}, 125, -6.0, 0.1},
      {"eq file with --volume",
       {"--eq-file", "ParametricEQ.txt", "--volume", "1"},
       1000,
       6.0,
       0.05},
      {"volume 0.5, applied from the first sample", {"--volume", "0.5"}, 1000, -6.02, 0.01},
      {"24 dB/oct high-pass at its corner: two Butterworth stages",
       {"--hpf", "1000", "--slope", "24"},
       1000,
       -6.02,
       0.05},
      {"12 dB/oct low-pass at its corner", {"--lpf", "1000"}, 1000, -3.01, 0.05},
      {"tilt +3 dB, four octaves above the pivot", {"--tilt", "3"}, 10000, 3.0, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Float input avoids 16-bit rounding. At 48 kHz, 24000 frames last half a second and levelDb
    // measures the last 12000, which hold 250 periods of a 1000 Hz tone. The amplitude of 0.25
    // grows to about 0.5 under +6 dB, well below full scale.
    writeAudio(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 24000, tone(c.toneHz));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"in.wav", "out.wav"});
    ASSERT_EQ(run(args), 0) << errors;
    const Audio in = readAudio(file("in.wav"));
    const Audio out = readAudio(file("out.wav"));
    for (int ch = 0; ch < 2; ++ch) {
      // Subtracting the input's level cancels the tone's own -15 dB, leaving just the gain of the
      // settings.
      EXPECT_NEAR(levelDb(out, ch) - levelDb(in, ch), c.expectedDb, c.toleranceDb);
    }
  }
}

TEST_F(RenderTool, FlatRenderKeepsFormatRateLengthAndSamples) {
  struct Case {
    const char* why;
    int inputFormat, rate, channels;
    const char* output;
    int outputContainer;
  };
  const Case cases[] = {
      {"16-bit mono WAV at 8 kHz stays mono", kWav16, 8000, 1, "out.wav", SF_FORMAT_WAV},
      {"24-bit stereo FLAC at 96 kHz", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 2, "out.wav",
       SF_FORMAT_WAV},
      {"stereo AIFF at 384 kHz into AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 384000, 2, "out.aiff",
       SF_FORMAT_AIFF},
      {"mono FLAC at 44.1 kHz, not a block multiple", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1,
       "out.aif", SF_FORMAT_AIFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // One frame more than a quarter second, for example 2001 at 8 kHz and 11026 at 44.1 kHz, so
    // that the length isn't a round number and a lost or padded final block changes the count.
    const int frames = c.rate / 4 + 1;
    // A different tone per channel, so a swapped or duplicated channel shows.
    writeAudio(file("in"), c.inputFormat, c.rate, c.channels, frames,
               [&](int i, int ch) { return tone(ch ? 440 : 97, 0.5, c.rate)(i, ch); });
    // The input has no extension, so its format has to be recognised from its content.
    ASSERT_EQ(run({"in", c.output}), 0) << errors;
    const Audio in = readAudio(file("in"));
    const Audio out = readAudio(file(c.output));
    // The output is 32-bit float whatever the input's sample format was; only the container
    // follows the output's name.
    EXPECT_EQ(out.info.format, c.outputContainer | SF_FORMAT_FLOAT);
    EXPECT_EQ(out.info.samplerate, c.rate);
    EXPECT_EQ(out.info.channels, c.channels);
    EXPECT_EQ(out.info.frames, frames);
    // Flat EQ, unity volume and peaks below the limiter's threshold: transparent.
    EXPECT_LT(maxDifference(in, out), 1e-6f);
    // Several cases write the same output name. Removing it keeps a later case from passing on an
    // earlier result.
    fs::remove(file(c.output));
  }
}

// A FLAC stream may leave its sample count out (encoders writing to a pipe do); libsndfile then
// reports the largest count there is. The render must still work, and into RF64, since nothing
// tells that the output stays below the 4 GiB of a plain WAV.
TEST_F(RenderTool, FlacWithoutSampleCountRendersIntoRf64) {
  const int frames = 6000;
  writeAudio(file("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2, frames, tone(440));
  {
    // STREAMINFO comes first; its 36-bit sample count ends at byte 25 of the file.
    std::fstream flac(file("in.flac"), std::ios::in | std::ios::out | std::ios::binary);
    // Covers bytes 0 to 25: the "fLaC" mark, the 4-byte block header and STREAMINFO up to the end
    // of its sample count.
    char bytes[26];
    ASSERT_TRUE(flac.read(bytes, sizeof bytes));
    ASSERT_EQ(std::string(bytes, 4), "fLaC");
    // The 36-bit count is made of the low four bits of byte 21 and all of bytes 22 to 25. The high
    // four bits of byte 21 belong to the sample size and must survive. Zero in the count means
    // unknown.
    bytes[21] = static_cast<char>(bytes[21] & 0xF0);
    std::fill(bytes + 22, bytes + 26, 0);
    // A file stream needs a seek between reading and writing, and the changed bytes have to land
    // at the start again.
    flac.seekp(0);
    ASSERT_TRUE(flac.write(bytes, sizeof bytes));
  }
  // The patching stream went out of scope and is closed, so the change is in the file before
  // libsndfile opens it. This checks the precondition of the test: if the count were still known,
  // the render would pass without exercising the unknown length.
  SF_INFO info{};
  SNDFILE* patched = sf_open(file("in.flac").c_str(), SFM_READ, &info);
  ASSERT_NE(patched, nullptr);
  sf_close(patched);
  ASSERT_EQ(info.frames, SF_COUNT_MAX) << "the sample count is no longer unknown";

  ASSERT_EQ(run({"in.flac", "out.wav"}), 0) << errors;
  const Audio out = readAudio(file("out.wav"));
  EXPECT_EQ(out.info.format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
  // The true number of frames must come from decoding to the end, since the input's header no
  // longer gives it.
  EXPECT_EQ(out.info.frames, frames);
}

TEST_F(RenderTool, MonoFoldsTheChannels) {
  // The left channel has half the right one's amplitude: peaks of 0.125 and 0.25 fold to 0.1875.
  // Copying one channel over the other, or adding without halving, would miss that value.
  writeAudio(file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 12000,
             [](int i, int ch) { return tone(300)(i, ch) * (ch ? 1.0f : 0.5f); });
  ASSERT_EQ(run({"--mono", "in.wav", "out.wav"}), 0) << errors;
  const Audio in = readAudio(file("in.wav"));
  const Audio out = readAudio(file("out.wav"));
  ASSERT_EQ(out.samples.size(), in.samples.size());
  for (size_t i = 0; i < in.samples.size(); i += 2) {
    const float mid = 0.5f * (in.samples[i] + in.samples[i + 1]);
    ASSERT_NEAR(out.samples[i], mid, 1e-6f) << "frame " << i / 2;
    ASSERT_NEAR(out.samples[i + 1], mid, 1e-6f) << "frame " << i / 2;
  }
}

TEST_F(RenderTool, FailuresExplainThemselvesAndLeaveNoFile) {
  // ok.wav is the good input for cases whose fault lies elsewhere. The other files are each wrong
  // in one respect, so the message shows which check refused them.
  writeAudio(file("ok.wav"), kWav16, 48000, 2, 4800, tone(1000));
  writeAudio(file("three.wav"), kWav16, 48000, 3, 4800, tone(1000));
  writeAudio(file("slow.wav"), kWav16, 4000, 1, 4000, tone(100, 0.25, 4000));
  writeAudio(file("sun.au"), SF_FORMAT_AU | SF_FORMAT_PCM_16, 48000, 2, 4800, tone(1000));
  writeText("text.wav", "not audio at all");
  writeText("broken.json", R"([{"frequency": 1000, "gain": 6, "q": 1,]})");
  writeText("loud.json", R"([{"frequency": 1000, "gain": 20, "q": 1}])");
  writeText("letter.txt", "Dear listener,\n");
  // A band nested 100,000 deep once crashed the tool while it built its error text.
  writeText("deep.json", "[" + std::string(100000, '[') + std::string(100001, ']'));
  fs::create_directory(file("taken.wav"));  // the rename at the very end fails

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Status 1 stands for trouble with the audio input or output, status 2 for a bad command line,
  // band file or eq file.
  const Case cases[] = {
      {{"missing.wav", "out.wav"}, 1, "input \"missing.wav\" does not exist"},
      {{"text.wav", "out.wav"}, 1, "input \"text.wav\": "},
      {{"sun.au", "out.wav"}, 1, "input \"sun.au\" is AU"},
      {{"three.wav", "out.wav"}, 1, "input \"three.wav\" has 3 channels"},
      {{"slow.wav", "out.wav"}, 1, "input \"slow.wav\" runs at 4000 Hz"},
      {{"--bands", "broken.json", "ok.wav", "out.wav"},
       2,
       "band file \"broken.json\": malformed JSON at byte"},
      {{"--bands", "loud.json", "ok.wav", "out.wav"},
       2,
       "band file \"loud.json\": band 1: \"gain\" 20 is outside -12..12 dB"},
      {{"--bands", "deep.json", "ok.wav", "out.wav"},
       2,
       "band file \"deep.json\": JSON nested deeper than 64 levels"},
      {{"--bands", "none.json", "ok.wav", "out.wav"}, 2, "band file \"none.json\" does not exist"},
      {{"--wet", "1", "ok.wav", "out.wav"}, 2, "unknown option \"--wet\""},
      {{"--eq-file", "letter.txt", "ok.wav", "out.wav"},
       2,
       "eq file \"letter.txt\": Line 1: \"Dear listener,\" is not a Preamp or Filter line"},
      {{"--eq-file", "none.txt", "--print-bands"}, 2, "eq file \"none.txt\" does not exist"},
      {{"--print-bands"}, 2, "--print-bands needs --eq-file"},
      {{"--eq-file", "letter.txt", "--bands", "loud.json", "ok.wav", "out.wav"},
       2,
       "--bands and --eq-file both set the bands"},
      {{"ok.wav", "no/such/dir/out.wav"}, 1, "cannot create a file in \"no/such/dir\""},
      {{"ok.wav", "taken.wav"}, 1, "cannot write \"taken.wav\""},
  };
  // Taken after the inputs are written and before the first run, so any new name afterwards was
  // left by the tool.
  const std::set<std::string> before = entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(run(c.args), c.status);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(errors.rfind("vornek-eq-render: ", 0), 0u) << errors;
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    // Also catches a leftover temporary output, above all in the taken.wav case, where the render
    // gets as far as the final rename.
    EXPECT_EQ(entries(), before);
    // entries() doesn't look inside folders, so a file moved into taken.wav would otherwise go
    // unnoticed.
    EXPECT_TRUE(fs::is_empty(file("taken.wav")));
  }
}

// --print-bands shows what an import would set: ten filters fitted into eight bands, sorted,
// with the volume and the fit's error, as JSON on stdout.
TEST_F(RenderTool, PrintBandsShowsTheImportAsJson) {
  std::string text = "Preamp: -6.5 dB\n";
  // The frequencies are out of order on purpose, so sorted output can't come from merely keeping
  // the file's order. The gains alternate in sign and grow by 0.5 dB: +1, -1.5, +2 and so on to
  // -5.5.
  const double hz[] = {105, 33, 240, 1100, 2900, 10000, 4300, 6200, 8800, 12500};
  for (int i = 0; i < 10; ++i) {
    text += "Filter " + std::to_string(i + 1) + ": ON " +
            (i == 0   ? "LSC"
             : i == 5 ? "HSC"
                      : "PK") +
            " Fc " + std::to_string(hz[i]) + " Hz Gain " +
            std::to_string((i % 2 ? -1 : 1) * (1.0 + 0.5 * i)) + " dB Q " +
            (i == 0 || i == 5 ? "0.7" : "1.8") + "\n";
  }
  writeText("ParametricEQ.txt", text);
  const std::string command =
      binary + " --eq-file '" + file("ParametricEQ.txt").string() + "' --print-bands";
  // run() captures stderr only; the JSON comes on stdout, so this test starts the tool through a
  // pipe.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  // A read may return just part of the output, so it is gathered until fread gives zero. This must
  // end before pclose, which waits for the tool and returns its status.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << out;
  const auto json = nlohmann::json::parse(out);
  ASSERT_EQ(json["bands"].size(), 8u) << out;
  // Zero lies below any accepted frequency, so the first band passes; after that equal neighbours
  // are allowed but no step down.
  double last = 0;
  for (const auto& band : json["bands"]) {
    EXPECT_GE(band["frequency"].get<double>(), last) << out;
    last = band["frequency"].get<double>();
    EXPECT_TRUE(band["type"] == "peaking" || band["type"] == "lowshelf" ||
                band["type"] == "highshelf")
        << out;
  }
  EXPECT_GT(json["volume"].get<double>(), 0);
  EXPECT_LE(json["volume"].get<double>(), 1);
  EXPECT_LT(json["fitErrorDb"].get<double>(), 1.5) << out;
  EXPECT_NE(json["message"].get<std::string>().find("Imported 10 filters as 8 bands"),
            std::string::npos)
      << out;
}

// Ctrl-C in the middle of a render removes the half-written file. The input is a pipe that the
// test feeds, so the signal is certain to arrive mid-render.
TEST_F(RenderTool, InterruptedRenderLeavesNoFile) {
  // A named pipe has no end until its writer closes, so the render can't run out of input and
  // finish before the signal.
  ASSERT_EQ(mkfifo(file("in.wav").c_str(), 0600), 0);
  // start() rather than run(), because the test has to feed the pipe while the tool is running.
  const pid_t pid = start({"in.wav", "out.wav"});

  // A 16-bit stereo WAV header claiming far more data than will ever come.
  const int fd = open(file("in.wav").c_str(), O_WRONLY);
  // Opening a pipe for writing waits for a reader, so a valid descriptor also means that the tool
  // has opened its input.
  ASSERT_GE(fd, 0);
  // Appends the low bytes of v, lowest first, as WAV stores numbers: 48000 is 0xBB80 and becomes
  // 80 BB 00 00 in four bytes.
  auto le = [](std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string header = "RIFF";
  le(header, 0x7ffffff0, 4);
  header += "WAVEfmt ";
  // A 16-byte format chunk: PCM, two channels, 48000 frames a second. The next line adds 192000
  // bytes a second, 4 bytes a frame and 16 bits a sample; these have to agree with each other.
  le(header, 16, 4), le(header, 1, 2), le(header, 2, 2), le(header, 48000, 4);
  le(header, 48000 * 4, 4), le(header, 4, 2), le(header, 16, 2);
  header += "data";
  le(header, 0x7fffffc0, 4);
  // One second of silence, enough to get the render going. After it the tool waits for data that
  // the header promised.
  header.append(48000 * 4, '\0');
  // The 192044 bytes exceed the 64 KiB a Linux pipe holds by default, so the write completes only
  // as the tool reads along.
  ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));

  // The temporary output exists once the render loop runs.
  auto temporaryExists = [&] {
    for (const std::string& name : entries()) {
      // The tool writes under a hidden name derived from the output's and renames it at the end,
      // so the test looks for this prefix and not for out.wav.
      if (name.starts_with(".out.wav.")) return true;
    }
    return false;
  };
  // Polls for up to 500 times 10 ms, about five seconds, and goes on as soon as the file appears.
  for (int i = 0; i < 500 && !temporaryExists(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(temporaryExists());
  // The signal must come before the close. Closing first would show the tool an end of file, and
  // it could complete the render normally; closing afterwards ends a read that is still waiting.
  kill(pid, SIGINT);
  close(fd);

  // 130 is 128 plus SIGINT's number 2. finish() gives the same value whether the tool exits with
  // 130 itself or dies from the signal, so the message and the folder are checked as well.
  EXPECT_EQ(finish(pid), 130);
  EXPECT_NE(errors.find("interrupted"), std::string::npos) << errors;
  // Only the test's own pipe may remain: neither out.wav nor the temporary file.
  EXPECT_EQ(entries(), std::set<std::string>{"in.wav"});
}

}  // namespace
}  // namespace vornek
