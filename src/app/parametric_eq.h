#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/eq_dsp_processor.h"

namespace vornek {

// The parametric EQ text that AutoEQ publishes for headphones ("ParametricEQ.txt") and that
// Equalizer APO reads:
//
//   Preamp: -6.2 dB
//   Filter 1: ON PK Fc 105 Hz Gain -2.9 dB Q 0.70
//   Filter 2: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70
//
// parse() is strict: anything this equaliser cannot reproduce exactly (a ninth filter, a
// band-pass, a gain beyond ±12 dB, a positive preamp, a line it does not understand) is refused
// with a message naming the line, never bent into something else. The import (eq_fit.h) takes
// such a text as it is and fits every other one into the bands, reading it with parseAny().
struct ParametricEqResult;

struct ParametricEq {
  // Filters that are ON, in file order; at most eight.
  std::vector<EQDspProcessor::BandConfig> filters;
  // The sum of the Preamp lines (Equalizer APO adds them up); nothing without one.
  std::optional<double> preampDb;

  static constexpr size_t kMaxFilters = 8;
  static constexpr size_t kMaxTextBytes = 64 * 1024;
  // Q for the shelf, pass and notch forms that may leave it out: the Butterworth 0.7071 for
  // shelves and passes; a narrow 10 for a notch.
  static constexpr double kDefaultShelfQ = 0.7071;
  static constexpr double kDefaultNotchQ = 10.0;
  // The preamp becomes the output volume (10^(dB/20)), which cannot exceed 1: 0 dB at most.
  static constexpr double kMinPreampDb = -60.0;

  struct Error {
    int line = 0;  // 1-based; 0 when the problem is the text as a whole
    std::string message;
  };
  using Result = ParametricEqResult;
  static Result parse(std::string_view text);
  // The same text read for fitting: any number of filters and any positive frequency and Q,
  // any gain and preamp. Only what is not a filter line at all is refused.
  static Result parseAny(std::string_view text);

  // The same format: a Preamp line when preampDb is set, then one "Filter N: ON ..." line per
  // filter, numbers in their shortest exact form so the text reads back to the same values.
  std::string format() const;

 private:
  static Result parseText(std::string_view text, bool strict);
};

struct ParametricEqResult {
  std::optional<ParametricEq> eq;
  std::optional<ParametricEq::Error> error;
};

// 10^(dB/20), and back: the preamp as the processor's linear volume.
double volumeFromPreampDb(double db);
double preampDbFromVolume(double volume);

// "line 4: ..." or the message alone for a whole-text error.
std::string describe(const ParametricEq::Error& error);

}  // namespace vornek
