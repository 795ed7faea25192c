#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/parametric_eq.h"
#include "dsp/eq_dsp_processor.h"

namespace vornek {

// The other text AutoEQ publishes ("GraphicEQ.txt"): one line of frequency/gain points,
//
//   GraphicEQ: 20 -6.1; 21 -6.0; 22 -5.9; ...
//
// 127 points in current files, 73 in old ones, scaled so the highest point is just below 0 dB.
// Preamp lines beside it are added up as in the parametric text.
struct GraphicEqResult;

struct GraphicEq {
  std::vector<std::pair<double, double>> points;  // (Hz, dB), sorted by frequency
  std::optional<double> preampDb;

  static constexpr size_t kMaxPoints = 4096;
  using Result = GraphicEqResult;
  static Result parse(std::string_view text);
  // Whether the first line that is not blank or a comment is a GraphicEQ line.
  static bool looksLike(std::string_view text);
};

struct GraphicEqResult {
  std::optional<GraphicEq> eq;
  std::optional<ParametricEq::Error> error;
};

// A parametric or graphic EQ text turned into the equaliser's eight bands and volume. A text
// the bands reproduce exactly is taken as it is; anything else (more than eight filters, values
// past the band ranges, a graphic curve) is fitted: the bands' summed magnitude response (RBJ
// cookbook at 48 kHz, the DSP's own designs) to the text's, by least squares on a log-frequency
// grid from 20 Hz to 20 kHz, weighted down above 16 kHz where headphone measurements stop
// meaning much. The fit is deterministic: a fixed start and a fixed iteration cap.
//
// LS and HS with a Q are read as AutoEQ writes them: cookbook shelves at the stated frequency,
// the same as LSC and HSC. Equalizer APO today moves such a shelf's frequency (it treats Fc as a
// corner), but the files were computed for the cookbook shelf, so that is what they sound like
// as intended.
struct EqImport {
  std::array<EQDspProcessor::BandConfig, EQDspProcessor::kBandCount> bands;  // by frequency
  double volumeDb = 0;  // the output volume, -60 to 0 dB
  // The largest difference between the bands and the text from 20 Hz to 16 kHz; 0 when taken
  // as it is.
  double fitErrorDb = 0;
  double fitRmsDb = 0;
  bool fitted = false;
  bool graphic = false;
  size_t sourceCount = 0;  // filters that are ON, or graphic points
  std::optional<double> preampDb;
  // The volume was set lower than the text's preamp (or set without one) so the curve peaks at
  // 0 dB at most.
  bool headroomAdded = false;
  // Whether the import sets the output volume at all: not for a text without a preamp whose
  // curve stays at or below 0 dB (the listener's volume is left as it is).
  bool setsVolume = false;

  double volume() const { return volumeFromPreampDb(volumeDb); }
  // "Imported 10 filters as 8 bands (within 0.6 dB); preamp -4.7 dB set the volume to 58 %."
  std::string summary() const;
};

struct EqImportResult {
  std::optional<EqImport> eq;
  std::optional<ParametricEq::Error> error;
};

EqImportResult importEqText(std::string_view text);

// The summed response in dB of `bands` at `hz` (48 kHz designs), for checks and tests.
double bandsResponseDb(std::span<const EQDspProcessor::BandConfig> bands, double hz);

}  // namespace vornek
