/*
 * Turns parametric EQ text into a list of bands with an optional preamp, and writes such a list
 * back as text. Both public readers go through parseText, which splits each line into
 * whitespace-separated tokens and gives back either a complete EQ or one error, never a partly
 * filled EQ. The strict flag changes only which values and how many filters are let through; the
 * grammar is the same for both. format() writes type codes that findType() maps back to the same
 * filter type, so exported text within the strict ranges can be read again.
 */
#include "app/parametric_eq.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "app/eq/eq_limits.h"
#include "app/eq_text.h"

namespace vornek {

namespace {

using FilterType = EQDspProcessor::FilterType;
using BandConfig = EQDspProcessor::BandConfig;

// The EQ's band ranges: a file asking for more is not reproduced exactly (it is fitted).
constexpr eq::Range kHz = eq::kLimits.frequency, kGain = eq::kLimits.gain, kQ = eq::kLimits.q;
// Even a text read for fitting stays within this: past it the dB values overflow the designs
// (10^(gain/40)), and no headphone correction is near it.
constexpr double kMaxAnyDb = 100;

using eqtext::equalsNoCase, eqtext::isSpace, eqtext::number, eqtext::trim;

// The returned views point into s, so the text behind it must outlive them. Runs of whitespace
// give no empty tokens, and a blank line gives an empty list; parseText skips blank lines first
// because it reads t[0] without a check.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}


// Shortest text that reads back to the same double ("105", "-2.9", "0.7071").
std::string shortest(double v) {
  // The shortest form of a double needs at most 24 characters, so the buffer always suffices and
  // res.ec is not tested. to_chars ignores the locale, which keeps the decimal separator a point.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// A line as quoted in a message: printable ASCII kept, cut at 60 characters.
std::string quoted(std::string_view line) {
  std::string out;
  for (char c : line.substr(0, 60)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (line.size() > 60) out += "...";
  return "\"" + out + "\"";
}

struct TypeInfo {
  std::string_view code;
  FilterType type;
  bool needsGain;
  bool qOptional;
  double defaultQ;
};

// Several codes may share a filter type, but exportCode picks only one of them for writing. The
// peaking rows' default Q of 0 never reaches a band, because parseText refuses a peaking filter
// without a Q.
constexpr TypeInfo kTypes[] = {
    {"PK", FilterType::peaking, true, false, 0},
    {"PEQ", FilterType::peaking, true, false, 0},
    {"LSC", FilterType::lowshelf, true, true, ParametricEq::kDefaultShelfQ},
    {"LS", FilterType::lowshelf, true, true, ParametricEq::kDefaultShelfQ},
    {"HSC", FilterType::highshelf, true, true, ParametricEq::kDefaultShelfQ},
    {"HS", FilterType::highshelf, true, true, ParametricEq::kDefaultShelfQ},
    {"LP", FilterType::lowpass, false, true, ParametricEq::kDefaultShelfQ},
    {"LPQ", FilterType::lowpass, false, true, ParametricEq::kDefaultShelfQ},
    {"HP", FilterType::highpass, false, true, ParametricEq::kDefaultShelfQ},
    {"HPQ", FilterType::highpass, false, true, ParametricEq::kDefaultShelfQ},
    {"NO", FilterType::notch, false, true, ParametricEq::kDefaultNotchQ},
};

// The pointer leads into the constant table and stays valid for the whole run. Null means the code
// is unknown, which parseText turns into a message.
const TypeInfo* findType(std::string_view code) {
  for (const auto& t : kTypes) {
    if (equalsNoCase(code, t.code)) return &t;
  }
  return nullptr;
}

// Each code returned here must also stand in kTypes with the same type, or exported text would no
// longer read back. The pass filters use their Q codes because format() writes a Q for every
// filter.
std::string_view exportCode(FilterType type) {
  switch (type) {
    case FilterType::peaking:
      return "PK";
    case FilterType::lowshelf:
      return "LSC";
    case FilterType::highshelf:
      return "HSC";
    case FilterType::notch:
      return "NO";
    case FilterType::highpass:
      return "HPQ";
    case FilterType::lowpass:
      return "LPQ";
  }
  return "PK";
}

// Commands of Equalizer APO's configuration files that a headphone EQ file does not use and
// this equaliser cannot follow; named so the message says what the line is.
constexpr std::string_view kOtherApoCommands[] = {
    "Channel:", "Device:", "Include:", "GraphicEQ:", "Delay:", "Copy:",  "Convolution:",
    "Eval:",    "If:",     "ElseIf:",  "Else:",      "EndIf:", "Stage:", "LoudnessCorrection:"};

}  // namespace

// No clamping happens here: -20 dB gives 0.1 and 0 dB gives 1, but a positive preamp, which
// parseAny lets through, gives a volume above 1.
double volumeFromPreampDb(double db) { return std::pow(10.0, db / 20.0); }

double preampDbFromVolume(double volume) {
  // Written as a negation so that NaN takes this branch along with zero and negative volumes, for
  // which the logarithm has no finite value.
  if (!(volume > 0)) return ParametricEq::kMinPreampDb;
  // The volume is capped before the logarithm and the result is raised to the floor after it: 1.5
  // becomes 0 dB, and 0.0001, which would be -80 dB, becomes -60 dB.
  return std::max(20.0 * std::log10(std::min(volume, 1.0)), ParametricEq::kMinPreampDb);
}

std::string describe(const ParametricEq::Error& error) {
  if (error.line <= 0) return error.message;
  return "Line " + std::to_string(error.line) + ": " + error.message;
}

ParametricEq::Result ParametricEq::parse(std::string_view text) { return parseText(text, true); }

ParametricEq::Result ParametricEq::parseAny(std::string_view text) {
  return parseText(text, false);
}

ParametricEq::Result ParametricEq::parseText(std::string_view text, bool strict) {
  auto fail = [](int line, std::string message) {
    return Result{std::nullopt, Error{line, std::move(message)}};
  };
  if (text.size() > kMaxTextBytes) {
    return fail(0, "the text is larger than " + std::to_string(kMaxTextBytes / 1024) +
                       " KiB; a parametric EQ file is a few lines");
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark

  ParametricEq eq;
  int lineNo = 0;
  size_t onFilters = 0;
  // Line of the first filter past the limit. The message can only be built after the loop, when
  // the total is known, so the line is remembered here.
  int ninthLine = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t end = text.find('\n');
    // Without a closing newline, end is npos and substr takes the rest; text is then emptied,
    // which ends the loop. The carriage return of a CRLF ending is still part of raw at this
    // point.
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string_view line = trim(raw);
    // Only a line that begins with '#' is a comment. After a filter's values, '#' is read as a key
    // and the line is refused.
    if (line.empty() || line.front() == '#') continue;
    const auto t = tokens(line);

    if (equalsNoCase(t[0], "Preamp:")) {
      if (t.size() < 2 || t.size() > 3 || (t.size() == 3 && !equalsNoCase(t[2], "dB"))) {
        return fail(lineNo, "expected \"Preamp: <number> dB\", found " + quoted(line));
      }
      auto db = number(t[1]);
      if (!db) return fail(lineNo, "the preamp " + quoted(t[1]) + " is not a number");
      // The limits below apply to the running sum, not to the single line: -40 dB followed by -30
      // dB is refused at the second line in strict mode, because the sum is -70 dB.
      eq.preampDb = eq.preampDb.value_or(0) + *db;
      if (std::fabs(*eq.preampDb) > kMaxAnyDb) {
        return fail(lineNo, "a preamp of " + shortest(*eq.preampDb) + " dB is beyond +-100 dB");
      }
      if (strict && (*eq.preampDb > 0 || *eq.preampDb < kMinPreampDb)) {
        return fail(lineNo, "a preamp of " + shortest(*eq.preampDb) +
                                " dB is outside -60 to 0 dB (it sets the output volume, "
                                "which cannot amplify)");
      }
      continue;
    }

    // "Filter:", "Filter 3:" or "Filter3:".
    size_t at = 0;
    // From here on, at is the index of the token that must be ON or OFF: 1 for "Filter:" and
    // "Filter3:", 2 for "Filter 3:". The number itself is neither checked nor kept; only the order
    // of the lines counts.
    if (equalsNoCase(t[0], "Filter:")) {
      at = 1;
    } else if (equalsNoCase(t[0], "Filter") && t.size() > 1 && t[1].size() > 1 &&
               t[1].back() == ':') {
      at = 2;
    } else if (t[0].size() > 7 && equalsNoCase(t[0].substr(0, 6), "Filter") && t[0].back() == ':') {
      at = 1;
    } else {
      // The line is refused whether or not it is found in the list; a match only gives a more
      // specific message.
      for (auto command : kOtherApoCommands) {
        if (equalsNoCase(t[0], command)) {
          return fail(lineNo, quoted(t[0]) +
                                  " lines are not supported; only Preamp and Filter "
                                  "lines can be imported");
        }
      }
      return fail(lineNo, quoted(line) + " is not a Preamp or Filter line");
    }
    if (at >= t.size() || !(equalsNoCase(t[at], "ON") || equalsNoCase(t[at], "OFF"))) {
      return fail(lineNo, "expected ON or OFF after the filter number, found " + quoted(line));
    }
    if (equalsNoCase(t[at], "OFF")) continue;  // switched off in the file: not part of the EQ
    ++at;
    // A line that ends right after ON is treated like "ON None". Neither counts towards the eight
    // bands.
    if (at >= t.size() || equalsNoCase(t[at], "None")) continue;  // an empty slot
    const TypeInfo* type = findType(t[at]);
    if (!type) {
      std::string code(t[at]);
      if (equalsNoCase(code, "BP")) {
        return fail(lineNo, "band-pass filters (BP) are not supported by this equaliser");
      }
      if (equalsNoCase(code, "AP")) {
        return fail(lineNo, "all-pass filters (AP) are not supported by this equaliser");
      }
      return fail(lineNo, "unknown filter type " + quoted(code) +
                              "; supported are PK, LSC, HSC, LS, HS, LP, HP, LPQ, HPQ and NO");
    }
    ++at;
    std::optional<double> fc, gain, q;
    // Keys may come in any order, and a repeated key overwrites the earlier value. Each pass takes
    // a key, its number and, for Fc and Gain, a mandatory unit. In "Fc 100 Gain 1 dB" the token
    // after 100 is "Gain" instead of "Hz", so the line is refused there.
    while (at < t.size()) {
      std::string_view key = t[at++];
      std::string_view unit;
      std::optional<double>* slot = nullptr;
      if (equalsNoCase(key, "Fc")) {
        slot = &fc;
        unit = "Hz";
      } else if (equalsNoCase(key, "Gain")) {
        slot = &gain;
        unit = "dB";
      } else if (equalsNoCase(key, "Q")) {
        slot = &q;
      } else if (equalsNoCase(key, "BW")) {
        return fail(lineNo, "bandwidths (BW) are not supported; give the filter's Q instead");
      } else {
        return fail(lineNo, "unexpected " + quoted(key) + " in the filter");
      }
      if (at >= t.size()) return fail(lineNo, quoted(key) + " has no value");
      auto v = number(t[at++]);
      if (!v) return fail(lineNo, "the " + std::string(key) + " value is not a number");
      if (!unit.empty()) {
        if (at >= t.size() || !equalsNoCase(t[at], unit)) {
          return fail(lineNo, "expected " + std::string(unit) + " after the " + std::string(key) +
                                  " value");
        }
        ++at;
      }
      *slot = v;
    }
    // Missing parts are refused before any range check, since the code below dereferences fc, and
    // gain for the types that need it.
    if (!fc) return fail(lineNo, "the filter has no frequency (Fc)");
    if (type->needsGain && !gain) return fail(lineNo, "the filter has no Gain");
    if (!type->qOptional && !q) return fail(lineNo, "the filter has no Q");
    if (!strict) {
      // Anything a filter can be: the fit brings it into the band ranges afterwards.
      if (*fc <= 0) return fail(lineNo, "the frequency " + shortest(*fc) + " Hz is not positive");
      if (q && *q <= 0) return fail(lineNo, "the Q " + shortest(*q) + " is not positive");
      if (gain && std::fabs(*gain) > kMaxAnyDb) {
        return fail(lineNo, "the gain " + shortest(*gain) + " dB is beyond +-100 dB");
      }
    } else if (!kHz.contains(*fc)) {
      return fail(lineNo, "the frequency " + shortest(*fc) + " Hz is outside " +
                              shortest(kHz.lo) + " to " + shortest(kHz.hi) + " Hz");
    }
    if (strict && gain && !kGain.contains(*gain)) {
      return fail(lineNo, "the gain " + shortest(*gain) + " dB is outside " + shortest(kGain.lo) +
                              " to +" + shortest(kGain.hi) + " dB");
    }
    if (strict && q && !kQ.contains(*q)) {
      return fail(lineNo, "the Q " + shortest(*q) + " is outside " + shortest(kQ.lo) + " to " +
                              shortest(kQ.hi));
    }
    ++onFilters;
    if (onFilters == kMaxFilters + 1) ninthLine = lineNo;
    // Reading goes on so that the message can give the full count. The later lines are still
    // checked in full, so an error in one of them is reported instead of the surplus filters.
    if (strict && onFilters > kMaxFilters) continue;  // counted for the message below
    BandConfig band;
    band.type = type->type;
    band.frequency = *fc;
    // A gain written on a pass or notch filter has been range-checked like any other, but it is
    // dropped here and stored as 0.
    band.gain = type->needsGain ? *gain : 0.0;
    band.q = q.value_or(type->defaultQ);
    eq.filters.push_back(band);
  }
  if (strict && onFilters > kMaxFilters) {
    return fail(ninthLine, "this is filter 9 of " + std::to_string(onFilters) +
                               "; the equaliser has eight bands (remove or turn OFF " +
                               std::to_string(onFilters - kMaxFilters) + ")");
  }
  // Filters that are all OFF would import as a flat EQ that no export could write back.
  if (eq.filters.empty() && !eq.preampDb) {
    return fail(0, "there is no Preamp line and no filter that is ON");
  }
  // A Preamp line alone is enough to get here, so filters may be empty in a successful result.
  return Result{std::move(eq), std::nullopt};
}

// Filters are numbered from 1 in list order, whatever numbers the source text had. Ranges are not
// checked: an EQ read by parseAny may produce text that parse() refuses.
std::string ParametricEq::format() const {
  std::string out;
  if (preampDb) out += "Preamp: " + shortest(*preampDb) + " dB\n";
  int n = 0;
  for (const auto& f : filters) {
    out += "Filter " + std::to_string(++n) + ": ON " + std::string(exportCode(f.type)) + " Fc " +
           shortest(f.frequency) + " Hz";
    // For the other types the gain is left out, so a non-zero gain in such a band would read back
    // as 0.
    const bool gainType = f.type == FilterType::peaking || f.type == FilterType::lowshelf ||
                          f.type == FilterType::highshelf;
    if (gainType) out += " Gain " + shortest(f.gain) + " dB";
    out += " Q " + shortest(f.q) + "\n";
  }
  return out;
}

}  // namespace vornek
