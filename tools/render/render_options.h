#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/eq/eq_limits.h"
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

// The accepted ranges: the program's EQ limits (eq::kLimits). Out-of-range values are refused
// rather than clamped, so a render never silently differs from what was asked. The master filters
// take any band frequency: the render tool also measures them away from the program's controls.
struct RenderLimits {
  static constexpr double kMinFrequency = eq::kLimits.frequency.lo;
  static constexpr double kMaxFrequency = eq::kLimits.frequency.hi;
  static constexpr double kMinGain = eq::kLimits.gain.lo, kMaxGain = eq::kLimits.gain.hi;
  static constexpr double kMinQ = eq::kLimits.q.lo, kMaxQ = eq::kLimits.q.hi;
  static constexpr double kMinTilt = eq::kLimits.tilt.lo, kMaxTilt = eq::kLimits.tilt.hi;
  static constexpr double kMinVolume = eq::kLimits.volume.lo, kMaxVolume = eq::kLimits.volume.hi;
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
