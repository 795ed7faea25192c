#pragma once

#include <cmath>

namespace vornek::eq {

// A closed interval of accepted values.
struct Range {
  double lo;
  double hi;
  constexpr double clamp(double v) const { return v < lo ? lo : (v > hi ? hi : v); }
  constexpr bool contains(double v) const { return v >= lo && v <= hi; }
};

// Every limit of the EQ in one place. Whatever changes the EQ (a page message, a TV command, the
// settings file, a preset, an imported curve) is brought into these ranges before it is stored,
// so what is saved and shown is always what the processor plays. The page draws its controls
// from the same table (it arrives with the EQ state), and the render tool refuses values outside
// it.
struct Limits {
  Range frequency{10, 22000};  // a band's centre or corner, Hz (the page's graph shows 20-20000)
  Range gain{-12, 12};         // a band's gain, dB
  Range q{0.1, 18};
  Range tilt{-6, 6};  // dB
  Range volume{0, 1};
  Range highPass{20, 240};     // the master high-pass corner, Hz
  Range lowPass{3000, 20000};  // the master low-pass corner, Hz
};

inline constexpr Limits kLimits{};

}  // namespace vornek::eq
