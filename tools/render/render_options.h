#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/eq_fit.h"
#include "dsp/eq_dsp_processor.h"

namespace vornek {

// The settings of one vornek-eq-render run. Everything in here has been validated, so the
// render itself can only fail on files, never on a value.
struct RenderOptions {
  enum class Container { wav, aiff };

  std::string inputPath;
  std::string outputPath;
  Container container = Container::wav;           // from the output's extension
  std::string bandsPath;                          // empty: no band file
  std::vector<EQDspProcessor::BandConfig> bands;  // filled from bandsPath; slots not given are flat
  std::string eqFilePath;                         // empty: no ParametricEQ/GraphicEQ text
  bool printBands = false;                        // print the eq file's bands, render nothing
  bool volumeGiven = false;                       // --volume was on the command line
  double tiltDb = 0;
  std::optional<double> hpfFreq;  // empty: master high-pass off
  std::optional<double> lpfFreq;  // empty: master low-pass off
  int slopeDb = 12;
  double volume = 1.0;  // not the program's 0.72: a file render should keep the file's level
  bool mono = false;
  bool bypass = false;
  bool help = false;
};

// The accepted ranges. Band values are the ones the page's controls allow; out-of-range values
// are refused rather than clamped, so a render never silently differs from what was asked.
struct RenderLimits {
  static constexpr double kMinFrequency = 10, kMaxFrequency = 22000;
  static constexpr double kMinGain = -12, kMaxGain = 12;
  static constexpr double kMinQ = 0.1, kMaxQ = 18;
  static constexpr double kMinTilt = -6, kMaxTilt = 6;
  static constexpr double kMinVolume = 0, kMaxVolume = 1;
  static constexpr size_t kMaxBands = EQDspProcessor::kBandCount;
};

struct RenderOptionsResult {
  std::optional<RenderOptions> options;
  std::string error;  // one line, set when options is empty
};

// Parses the command line without argv[0]. Touches no file: the band file is only named here
// and read by readBandsFile.
RenderOptionsResult parseRenderArgs(std::span<const std::string_view> args);

struct BandsResult {
  std::optional<std::vector<EQDspProcessor::BandConfig>> bands;
  std::string error;  // one line, set when bands is empty
};

// A JSON array of at most eight band objects {"frequency", "gain", "q", "type"}; "type" may be
// left out (peaking), other members are ignored. Every problem is an error naming the band.
BandsResult parseBandsJson(std::string_view text);
BandsResult readBandsFile(const std::string& path);

// A ParametricEQ.txt or GraphicEQ.txt as the program imports it: the eight bands and volume, or
// an error naming the file and the line.
struct EqFileResult {
  std::optional<EqImport> eq;
  std::string error;
};
EqFileResult readEqFile(const std::string& path);

// {"bands":[{"type","frequency","gain","q"}...],"volume","fitErrorDb","message"}
std::string eqImportJson(const EqImport& eq);

// The --help text.
std::string_view renderUsage();

}  // namespace vornek
