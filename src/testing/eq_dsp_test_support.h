/*
 * Gives filter tests the gain of one biquad section, worked out from its coefficients, and a sine
 * to feed through.
 */
#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "dsp/eq_dsp_processor.h"

namespace vornek::testing {

using Coeffs = EQDspProcessor::BiquadCoeffs;

// Magnitude response of one section in dB at frequency f.
inline double sectionGainDb(const Coeffs& c, double f, double fs) {
  // A delay of one sample at f. With b0 = 2 and the other coefficients 0 the result is 6.02 dB.
  const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
  const auto num = c.b0 + c.b1 * z + c.b2 * z * z;
  const auto den = 1.0 + c.a1 * z + c.a2 * z * z;
  return 20.0 * std::log10(std::abs(num / den));
}

// Starts at phase zero: 12 kHz at 48 kHz gives about 0, 1, 0, -1.
inline std::vector<float> sine(double f, double fs, size_t n, double amplitude = 1.0) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * f * i / fs));
  }
  return out;
}

}  // namespace vornek::testing
