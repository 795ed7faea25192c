/*
 * Turns the command line, a JSON band file or an EQ text file into checked settings for the
 * renderer. Each parser returns either a value or an error text and stops at the first problem, so
 * no half-filled result reaches the caller. parseRenderArgs() only stores the paths of band and EQ
 * files; the caller reads them afterwards with readBandsFile() or readEqFile() and puts the bands
 * into the options. The functions share no changing state. Going the other way, eqImportJson()
 * writes an imported EQ as JSON for printing.
 */
#include "render/render_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/json_input.h"

namespace vornek {

namespace {

using BandConfig = EQDspProcessor::BandConfig;

constexpr std::string_view kUsage =
    R"(Usage: vornek-eq-render [options] INPUT OUTPUT

Renders an audio file through the VORNEK EQ signal chain: eight bands, tilt,
master high-pass and low-pass, bypass, mono, volume and the peak limiter.

Input   WAV, FLAC or AIFF; mono or stereo; 8000 to 384000 Hz.
Output  32-bit float at the input's sample rate, chosen by OUTPUT's extension:
        .wav (RF64 when beyond 4 GiB) or .aif/.aiff. FLAC cannot hold
        float samples and is not offered. A mono input is processed as two
        equal channels and written as mono; stereo stays stereo.
        OUTPUT is written under a temporary name in its own folder and renamed
        once complete: a failed or interrupted render leaves no file behind,
        and an existing OUTPUT stays as it was.

Options
  --bands FILE    JSON array of up to 8 band objects as the page sends them:
                    [{"frequency": 1000, "gain": 6, "q": 1.2, "type": "peaking"}]
                  frequency 10..22000 Hz, gain -12..12 dB, q 0.1..18, type one
                  of peaking, lowshelf, highshelf, notch, highpass, lowpass
                  (peaking when left out). Slots not given stay flat. A
                  frequency above 0.45 x the sample rate is designed there.
  --eq-file FILE  a ParametricEQ.txt or GraphicEQ.txt (as AutoEQ publishes
                  them), imported as the program does: taken as it is when
                  eight bands reproduce it, fitted into eight bands otherwise.
                  Sets the bands and, unless --volume is given, the volume
                  (the file's preamp, lowered so the curve peaks at 0 dB).
  --print-bands   with --eq-file: print the bands and volume as JSON
                    {"bands":[{"type","frequency","gain","q"}...],
                     "volume","fitErrorDb","message"}
                  and exit without INPUT and OUTPUT
  --tilt DB       tilt around 650 Hz, -6..6 dB (default 0)
  --hpf HZ        master high-pass at HZ, 10..22000 (default off)
  --lpf HZ        master low-pass at HZ, 10..22000 (default off)
  --slope 12|24   slope of the master filters in dB/octave (default 12)
  --volume V      linear gain 0..1 (default 1; the program starts at 0.72)
  --mono          fold to mono
  --bypass        leave out bands, tilt and master filters; volume, mono and
                  the limiter still apply
  --help          print this text

Without options the EQ is flat and the output is the input at unity gain,
except that the limiter holds peaks to -1 dBFS (0.891) and clips at 0.99,
as the live program does.

Exit status: 0 on success, 2 for a bad command line, band file or eq
file, 1 when reading the input or writing the output fails, 130 when
interrupted.
)";

// Built by appending: GCC 12 at -O3 reports a false -Wrestrict for `"\"" + std::string(...)`
// (gcc.gnu.org/PR105329).
std::string inQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.append(1, '"').append(text).append(1, '"');
  return out;
}

// A whole-string, finite decimal number; "1e3" is fine, "12abc", "nan" and "inf" are not.
std::optional<double> parseNumber(std::string_view text) {
  // from_chars ignores the locale and skips nothing, so "", " 3" and "+3" are refused. A value
  // beyond double, such as "1e999", comes back as an error code.
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// "%g" keeps limits readable in messages: 0.1, 22000, -12.
std::string formatNumber(double value) {
  // A stream's default precision is six significant digits, enough to print 22000 in full; 1234567
  // would become 1.23457e+06.
  std::ostringstream out;
  out << value;
  return out.str();
}

// Both ends belong to the range. NaN fails both comparisons and so counts as outside.
bool inRange(double value, double lo, double hi) { return value >= lo && value <= hi; }

std::string rangeText(double lo, double hi) { return formatNumber(lo) + ".." + formatNumber(hi); }

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Looks only at the last path component, so the dot in "a.wav/take" does not count. "mix.v2.WAV"
// gives wav, while ".wav" is a hidden file without an extension and gives nothing.
std::optional<RenderOptions::Container> containerFor(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string ext = lowercase(name.substr(dot + 1));
  if (ext == "wav") return RenderOptions::Container::wav;
  if (ext == "aif" || ext == "aiff") return RenderOptions::Container::aiff;
  return std::nullopt;
}

// An empty optional is what marks failure; callers test it rather than the text.
RenderOptionsResult failure(std::string text) { return {std::nullopt, std::move(text)}; }

BandsResult bandsFailure(std::string text) { return {std::nullopt, std::move(text)}; }

// Returns the error text, so an empty optional means success. `out` is assigned before the range
// check and may hold a refused value after an error; the caller must then drop the band.
std::optional<std::string> checkMember(const nlohmann::json& band, const char* name, double lo,
                                       double hi, const char* unit, double& out) {
  const auto it = band.find(name);
  if (it == band.end()) return std::string("missing ") + inQuotes(name);
  if (!it->is_number()) return inQuotes(name) + " must be a number, not " + describeJsonValue(*it);
  out = it->get<double>();
  if (!inRange(out, lo, hi)) {
    return inQuotes(name) + " " + describeJsonValue(*it) + " is outside " + rangeText(lo, hi) +
           unit;
  }
  return std::nullopt;
}

}  // namespace

// The view covers a string literal, so it stays valid for the whole run and its data() ends in a
// zero byte, which a caller printing it as a C string depends on.
std::string_view renderUsage() { return kUsage; }

// One pass collects flags and file names in any order; checks that involve several of them wait
// until the loop is done. A repeated flag overwrites the earlier value.
RenderOptionsResult parseRenderArgs(std::span<const std::string_view> args) {
  RenderOptions options;
  std::vector<std::string_view> positional;

  // A flag's value is always the next word, so negative numbers such as "--tilt -2" need no
  // special form; "--tilt=-2" works too.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      // After "--" every word is a file name, which allows names that begin with a dash.
      positional.insert(positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    // A lone "-" and an empty word are too short to be flags and count as file names.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    // Only the first "=" splits, so "--bands=a=b.json" has the value "a=b.json". Words with a
    // single dash are not split.
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }

    // Steps `i` past the value it takes from the next word, so it may be called only once per
    // flag. "--tilt=" yields an empty value rather than none, so the next word is not swallowed;
    // the number check then refuses it.
    auto takeValue = [&]() -> std::optional<std::string_view> {
      if (inlineValue) return inlineValue;
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto noValue = [&]() { return !inlineValue.has_value(); };

    if (name == "--help" || name == "-h") {
      options.help = true;
      // Returns at once, so mistakes after --help go unreported, while one before it has already
      // ended the parse.
      return {options, ""};
    }
    if (name == "--mono" && noValue()) {
      options.mono = true;
      continue;
    }
    if (name == "--bypass" && noValue()) {
      options.bypass = true;
      continue;
    }
    if (name == "--print-bands" && noValue()) {
      options.printBands = true;
      continue;
    }
    // Reached only when a value was attached, as in "--mono=1".
    if (name == "--mono" || name == "--bypass" || name == "--print-bands") {
      return failure(std::string(name) + " takes no value");
    }

    struct Numeric {
      std::string_view flag;
      double lo, hi;
      const char* unit;
    };
    // The --slope row is here so the flag is recognised as numeric; its allowed values are two
    // points rather than a range and are checked separately.
    static constexpr Numeric kNumeric[] = {
        {"--tilt", RenderLimits::kMinTilt, RenderLimits::kMaxTilt, " dB"},
        {"--hpf", RenderLimits::kMinFrequency, RenderLimits::kMaxFrequency, " Hz"},
        {"--lpf", RenderLimits::kMinFrequency, RenderLimits::kMaxFrequency, " Hz"},
        {"--volume", RenderLimits::kMinVolume, RenderLimits::kMaxVolume, ""},
        {"--slope", 12, 24, " dB/octave"},
    };
    const auto numeric = std::find_if(std::begin(kNumeric), std::end(kNumeric),
                                      [&](const Numeric& n) { return n.flag == name; });

    // Checked before a value is taken, so an unknown flag at the end of the line is called unknown
    // instead of being told it needs a value.
    if (numeric == std::end(kNumeric) && name != "--bands" && name != "--eq-file") {
      return failure("unknown option " + inQuotes(arg) + " (see --help)");
    }
    const std::optional<std::string_view> value = takeValue();
    if (!value) return failure(std::string(name) + " needs a value");

    if (name == "--bands") {
      // An empty path means "not given" in the later checks, so an empty name has to be refused
      // here.
      if (value->empty()) return failure("--bands needs a file name");
      options.bandsPath = std::string(*value);
      continue;
    }
    if (name == "--eq-file") {
      if (value->empty()) return failure("--eq-file needs a file name");
      options.eqFilePath = std::string(*value);
      continue;
    }
    const std::optional<double> number = parseNumber(*value);
    if (!number) return failure(std::string(name) + ": " + inQuotes(*value) + " is not a number");
    // Must come before the range check, which would let 18 through as lying between 12 and 24.
    if (name == "--slope") {
      if (*number != 12 && *number != 24) {
        return failure("--slope: " + inQuotes(*value) + " must be 12 or 24");
      }
      options.slopeDb = static_cast<int>(*number);
      continue;
    }
    // `numeric` points at a table row here: the two file flags, which have none, have already
    // continued the loop.
    if (!inRange(*number, numeric->lo, numeric->hi)) {
      return failure(std::string(name) + ": " + std::string(*value) + " is outside " +
                     rangeText(numeric->lo, numeric->hi) + numeric->unit);
    }
    if (name == "--tilt") options.tiltDb = *number;
    if (name == "--hpf") options.hpfFreq = *number;
    if (name == "--lpf") options.lpfFreq = *number;
    if (name == "--volume") {
      options.volume = *number;
      // Lets the caller tell an explicit volume from the default, even when the numbers are equal,
      // so that an EQ file's volume does not replace it.
      options.volumeGiven = true;
    }
  }

  if (!options.bandsPath.empty() && !options.eqFilePath.empty()) {
    return failure("--bands and --eq-file both set the bands; give one");
  }
  // Returns before the file names are counted and the container is chosen, so both paths stay
  // empty in the result.
  if (options.printBands) {
    if (options.eqFilePath.empty()) return failure("--print-bands needs --eq-file");
    if (!positional.empty()) return failure("--print-bands renders nothing; give no files");
    return {options, ""};
  }

  if (positional.size() != 2) {
    return failure("expected INPUT and OUTPUT, got " + std::to_string(positional.size()) +
                   " file name" + (positional.size() == 1 ? "" : "s") + " (see --help)");
  }
  options.inputPath = std::string(positional[0]);
  options.outputPath = std::string(positional[1]);
  // The format follows from the output name alone, so an unsupported extension is refused before
  // any audio is read.
  const std::optional<RenderOptions::Container> container = containerFor(options.outputPath);
  if (!container) {
    return failure("output " + inQuotes(options.outputPath) +
                   ": name must end in .wav, .aif or .aiff (the container holding float samples)");
  }
  options.container = *container;
  return {options, ""};
}

// An empty array is valid and gives an empty list, which differs from the empty optional of a
// failure. The order of the array is kept, and the first bad band refuses the whole input.
BandsResult parseBandsJson(std::string_view text) {
  JsonInput input = JsonInput::parse(text);
  // The parsed value is used only when no problem was reported; every other case returns here.
  switch (input.problem) {
    case JsonInput::Problem::none:
      break;
    case JsonInput::Problem::malformed:
      return bandsFailure("malformed JSON at byte " + std::to_string(input.byte));
    case JsonInput::Problem::tooDeep:
      return bandsFailure("JSON nested deeper than " + std::to_string(JsonInput::kMaxDepth) +
                          " levels");
    case JsonInput::Problem::numberTooLarge:
      return bandsFailure("a number is too large for a band value");
  }
  const nlohmann::json& document = input.value;
  if (!document.is_array()) return bandsFailure("expected a JSON array of band objects");
  if (document.size() > RenderLimits::kMaxBands) {
    return bandsFailure(std::to_string(document.size()) + " bands given, at most " +
                        std::to_string(RenderLimits::kMaxBands) + " are rendered");
  }

  std::vector<BandConfig> bands;
  for (size_t i = 0; i < document.size(); ++i) {
    const nlohmann::json& item = document[i];
    // Messages count from 1, so the first element is "band 1".
    const std::string where = "band " + std::to_string(i + 1) + ": ";
    if (!item.is_object())
      return bandsFailure(where + "expected an object, not " + describeJsonValue(item));
    // Frequency, gain and q are required and overwrite the defaults. Members other than these
    // three and "type" are not looked at.
    BandConfig band;
    if (auto error = checkMember(item, "frequency", RenderLimits::kMinFrequency,
                                 RenderLimits::kMaxFrequency, " Hz", band.frequency)) {
      return bandsFailure(where + *error);
    }
    if (auto error = checkMember(item, "gain", RenderLimits::kMinGain, RenderLimits::kMaxGain,
                                 " dB", band.gain)) {
      return bandsFailure(where + *error);
    }
    if (auto error = checkMember(item, "q", RenderLimits::kMinQ, RenderLimits::kMaxQ, "", band.q)) {
      return bandsFailure(where + *error);
    }
    // Only a type that is left out keeps the default. One that is present must be a known string,
    // so null or a number is an error.
    if (const auto type = item.find("type"); type != item.end()) {
      const std::optional<EQDspProcessor::FilterType> parsed =
          type->is_string() ? EQDspProcessor::filterTypeFromRaw(type->get<std::string>())
                            : std::nullopt;
      if (!parsed) {
        return bandsFailure(where + "\"type\" " + describeJsonValue(*type) +
                            " is not one of peaking, lowshelf, highshelf, notch, highpass, "
                            "lowpass");
      }
      band.type = *parsed;
    }
    bands.push_back(band);
  }
  return {std::move(bands), ""};
}

BandsResult readBandsFile(const std::string& path) {
  std::error_code ec;
  // The error-code overloads report a failed lookup as false instead of throwing. Testing for a
  // regular file first keeps out directories and pipes.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return bandsFailure(
        "band file " + inQuotes(path) +
        (std::filesystem::exists(path, ec) ? " is not a regular file" : " does not exist"));
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return bandsFailure("cannot read band file " + inQuotes(path));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return bandsFailure("cannot read band file " + inQuotes(path));
  BandsResult result = parseBandsJson(text.str());
  // The parser knows nothing of the file, so its message gets the path in front, as in: band file
  // "b.json": malformed JSON at byte 5.
  if (!result.bands) result.error = "band file " + inQuotes(path) + ": " + result.error;
  return result;
}

EqFileResult readEqFile(const std::string& path) {
  // Each text passed in brings its own leading space or colon, because it is joined directly to
  // the quoted path.
  auto fail = [&](std::string text) {
    return EqFileResult{std::nullopt, "eq file " + inQuotes(path) + std::move(text)};
  };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(std::filesystem::exists(path, ec) ? " is not a regular file" : " does not exist");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(" cannot be read");
  // One byte past the importer's limit, so a larger file gets its message rather than a cut.
  std::string text(ParametricEq::kMaxTextBytes + 1, '\0');
  // A file shorter than the buffer sets the end and fail bits, which is the normal case here; only
  // bad() signals a read error.
  file.read(text.data(), std::streamsize(text.size()));
  if (file.bad()) return fail(" cannot be read");
  // Cuts the zero padding down to the bytes read: a 300-byte file leaves 300 characters.
  text.resize(size_t(file.gcount()));
  EqImportResult imported = importEqText(text);
  if (!imported.eq) return fail(": " + describe(*imported.error));
  return {std::move(imported.eq), ""};
}

std::string eqImportJson(const EqImport& eq) {
  nlohmann::json bands = nlohmann::json::array();
  for (const auto& b : eq.bands) {
    // nlohmann::json turns a list of pairs that each start with a string into an object. Its keys
    // are kept sorted, so the printed order is alphabetical, not the order written here.
    bands.push_back({{"type", std::string(EQDspProcessor::rawValue(b.type))},
                     {"frequency", b.frequency},
                     {"gain", b.gain},
                     {"q", b.q}});
  }
  nlohmann::json out = {{"bands", std::move(bands)},
                        {"volume", std::round(eq.volume() * 1e6) / 1e6},
                        {"fitErrorDb", std::round(eq.fitErrorDb * 100) / 100},
                        {"message", eq.summary()}};
  return out.dump();
}

}  // namespace vornek
