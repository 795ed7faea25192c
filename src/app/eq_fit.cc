#include "app/eq_fit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "app/eq/eq_limits.h"
#include "app/eq_text.h"

namespace vornek {

namespace {

using BandConfig = EQDspProcessor::BandConfig;
using FilterType = EQDspProcessor::FilterType;
using Coeffs = EQDspProcessor::BiquadCoeffs;

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 48000;  // the rate AutoEQ designs its filters for

// 160 points from 20 Hz to 20 kHz (about 16 a third of an octave): fine enough that a Q 6 peak
// between two points cannot hide, small enough that one iteration costs well under a millisecond.
constexpr int kGrid = 160;
constexpr double kGridLowHz = 20, kGridHighHz = 20000;
// Above 16 kHz headphone measurements mostly show the coupler; the fit follows it loosely there.
constexpr double kTrustedHighHz = 16000;
constexpr double kHighWeight = 0.25;

// The ranges the bands are fitted within: the page's band ranges, with Q kept to 0.25..10. The
// DSP designs any Q below 0.25 as 0.25 (a flat direction the solver would wander along), and a
// Q above 10 between two grid points would be a fit to nothing.
// Where the fit may place a band: the audible range the page's graph shows, inside the limits.
constexpr double kFitMinHz = 20, kFitMaxHz = 20000;
static_assert(eq::kLimits.frequency.contains(kFitMinHz) && eq::kLimits.frequency.contains(kFitMaxHz));
constexpr double kFitMaxGain = eq::kLimits.gain.hi;
constexpr double kFitMinQ = 0.25, kFitMaxQ = 10;
// Fixed caps keep the result the same on every run and machine (no time-based stop).
constexpr int kFinalIterations = 80;
constexpr int kStepIterations = 12;
constexpr int kPeakRounds = 4;
constexpr int kPeakIterations = 20;

using Curve = std::array<double, kGrid>;

struct Grid {
  Curve hz, cosW, cos2W, weight;
};

const Grid& grid() {
  static const Grid g = [] {
    Grid out;
    for (int i = 0; i < kGrid; ++i) {
      const double hz = kGridLowHz * std::pow(kGridHighHz / kGridLowHz, double(i) / (kGrid - 1));
      const double w = 2 * kPi * hz / kRate;
      out.hz[i] = hz;
      out.cosW[i] = std::cos(w);
      out.cos2W[i] = std::cos(2 * w);
      out.weight[i] = hz <= kTrustedHighHz ? 1.0 : kHighWeight;
    }
    return out;
  }();
  return g;
}

double magnitudeDb(const Coeffs& c, double cosW, double cos2W) {
  const double num = c.b0 * c.b0 + c.b1 * c.b1 + c.b2 * c.b2 +
                     2 * (c.b0 * c.b1 + c.b1 * c.b2) * cosW + 2 * c.b0 * c.b2 * cos2W;
  const double den =
      1 + c.a1 * c.a1 + c.a2 * c.a2 + 2 * (c.a1 + c.a1 * c.a2) * cosW + 2 * c.a2 * cos2W;
  return 10 * std::log10(std::max(num, 1e-30) / std::max(den, 1e-30));
}

void bandCurve(const BandConfig& band, Curve& out) {
  const Coeffs c = EQDspProcessor::designBand(band, kRate);
  const Grid& g = grid();
  for (int i = 0; i < kGrid; ++i) out[i] = magnitudeDb(c, g.cosW[i], g.cos2W[i]);
}

bool gainType(FilterType t) {
  return t == FilterType::peaking || t == FilterType::lowshelf || t == FilterType::highshelf;
}

using eqtext::number, eqtext::startsWithNoCase, eqtext::trim;

std::string quoted(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > 40) out += "...";
  return "\"" + out + "\"";
}

std::string oneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", std::fabs(v) < 0.05 ? 0.0 : v);
  return buf;
}

// What the text asks for: its filters' summed response plus its preamp, or its graphic curve
// interpolated on log frequency (flat beyond its first and last point).
struct Target {
  std::vector<BandConfig> filters;
  const GraphicEq* graphic = nullptr;
  double preampDb = 0;

  double at(double hz) const {
    double db = preampDb;
    if (graphic) {
      const auto& p = graphic->points;
      if (hz <= p.front().first) return db + p.front().second;
      if (hz >= p.back().first) return db + p.back().second;
      auto hi = std::upper_bound(p.begin(), p.end(), hz,
                                 [](double f, const auto& point) { return f < point.first; });
      auto lo = hi - 1;
      const double span = std::log(hi->first / lo->first);
      const double t = span > 0 ? std::log(hz / lo->first) / span : 0;
      return db + lo->second + t * (hi->second - lo->second);
    }
    return db + bandsResponseDb(filters, hz);
  }
};

// Levenberg-Marquardt on (log frequency, gain, log Q) of the free bands and one offset (the
// volume), bounds kept by clamping each step.
class Fitter {
 public:
  Fitter(const Curve& target, std::vector<BandConfig> bands, double offset)
      : target(target), bands(std::move(bands)), offset(offset), curves(this->bands.size()) {
    for (size_t k = 0; k < this->bands.size(); ++k) {
      clampBand(this->bands[k]);
      bandCurve(this->bands[k], curves[k]);
    }
  }

  static void clampBand(BandConfig& b) {
    b.frequency = std::clamp(b.frequency, kFitMinHz, kFitMaxHz);
    b.q = std::clamp(b.q, kFitMinQ, kFitMaxQ);
    if (gainType(b.type)) b.gain = std::clamp(b.gain, -kFitMaxGain, kFitMaxGain);
  }

  Curve model() const {
    Curve m;
    m.fill(offset);
    for (const auto& c : curves) {
      for (int i = 0; i < kGrid; ++i) m[i] += c[i];
    }
    return m;
  }

  double cost() const {
    const Curve m = model();
    double sum = 0;
    for (int i = 0; i < kGrid; ++i) sum += weight[i] * (m[i] - target[i]) * (m[i] - target[i]);
    return sum;
  }

  // A peaking band where the weighted error is largest, at that error.
  void addPeak() {
    const Curve m = model();
    int best = 0;
    double bestErr = -1;
    for (int i = 0; i < kGrid; ++i) {
      if (grid().hz[i] > kTrustedHighHz) break;
      const double err = std::fabs(target[i] - m[i]);
      if (err > bestErr) {
        bestErr = err;
        best = i;
      }
    }
    BandConfig b;
    b.type = FilterType::peaking;
    b.frequency = grid().hz[best];
    b.gain = target[best] - m[best];
    b.q = 2;
    clampBand(b);
    bands.push_back(b);
    curves.emplace_back();
    bandCurve(bands.back(), curves.back());
  }

  void run(int iterations) {
    std::vector<int> freeBands;
    for (size_t k = 0; k < bands.size(); ++k) {
      if (gainType(bands[k].type)) freeBands.push_back(int(k));
    }
    const int n = 3 * int(freeBands.size()) + 1;
    std::vector<double> jac(size_t(n) * kGrid), a(size_t(n) * n), g(n), step(n);
    double current = cost();
    double lambda = 1e-2;
    Curve perturbed;
    for (int it = 0; it < iterations; ++it) {
      const Curve m = model();
      // Columns of the Jacobian by forward differences, one band's curve at a time.
      for (size_t f = 0; f < freeBands.size(); ++f) {
        const BandConfig& b = bands[freeBands[f]];
        const Curve& base = curves[freeBands[f]];
        for (int p = 0; p < 3; ++p) {
          BandConfig moved = b;
          double h = 0;
          if (p == 0) {
            h = b.frequency * 1.001 > kFitMaxHz ? -1e-3 : 1e-3;
            moved.frequency = b.frequency * std::exp(h);
          } else if (p == 1) {
            h = b.gain + 0.01 > kFitMaxGain ? -0.01 : 0.01;
            moved.gain = b.gain + h;
          } else {
            h = b.q * 1.001 > kFitMaxQ ? -1e-3 : 1e-3;
            moved.q = b.q * std::exp(h);
          }
          bandCurve(moved, perturbed);
          double* col = &jac[size_t(3 * f + p) * kGrid];
          for (int i = 0; i < kGrid; ++i) col[i] = (perturbed[i] - base[i]) / h;
        }
      }
      double* offsetCol = &jac[size_t(n - 1) * kGrid];
      for (int i = 0; i < kGrid; ++i) offsetCol[i] = 1;
      for (int r = 0; r < n; ++r) {
        const double* cr = &jac[size_t(r) * kGrid];
        double gr = 0;
        for (int i = 0; i < kGrid; ++i) gr += weight[i] * cr[i] * (m[i] - target[i]);
        g[r] = gr;
        for (int c = r; c < n; ++c) {
          const double* cc = &jac[size_t(c) * kGrid];
          double s = 0;
          for (int i = 0; i < kGrid; ++i) s += weight[i] * cr[i] * cc[i];
          a[size_t(r) * n + c] = a[size_t(c) * n + r] = s;
        }
      }
      bool accepted = false;
      for (int attempt = 0; attempt < 6 && !accepted; ++attempt) {
        if (!solveDamped(a, g, lambda, n, step)) {
          lambda *= 4;
          continue;
        }
        const auto savedBands = bands;
        const auto savedCurves = curves;
        const double savedOffset = offset;
        for (size_t f = 0; f < freeBands.size(); ++f) {
          BandConfig& b = bands[freeBands[f]];
          b.frequency *= std::exp(std::clamp(step[3 * f], -1.0, 1.0));
          b.gain += std::clamp(step[3 * f + 1], -6.0, 6.0);
          b.q *= std::exp(std::clamp(step[3 * f + 2], -1.0, 1.0));
          clampBand(b);
          bandCurve(b, curves[freeBands[f]]);
        }
        offset += step[n - 1];
        const double next = cost();
        if (next < current) {
          accepted = true;
          const double gained = current - next;
          current = next;
          lambda = std::max(lambda / 3, 1e-7);
          if (gained < 1e-9 * (1 + current)) return;
        } else {
          bands = savedBands;
          curves = savedCurves;
          offset = savedOffset;
          lambda *= 4;
        }
      }
      if (!accepted) return;
    }
  }

  // Least squares leaves its largest errors at a few points; raising the weight where the error
  // is large (Lawson's iteration towards the minimax fit) trades a little RMS for a lower peak.
  // A round is kept only while it lowers the peak and the RMS stays within 1.5 times the least
  // squares one: where the text asks for more than the bands can do (-25 dB at 20 Hz), the
  // weights would pile up there and spoil the rest.
  void flattenPeaks(int rounds) {
    auto errors = [&] {
      const Curve m = model();
      double maxErr = 0, sumSq = 0, total = 0;
      for (int i = 0; i < kGrid; ++i) {
        const double e = m[i] - target[i];
        if (grid().hz[i] <= kTrustedHighHz) maxErr = std::max(maxErr, std::fabs(e));
        sumSq += grid().weight[i] * e * e;
        total += grid().weight[i];
      }
      return std::pair{maxErr, std::sqrt(sumSq / total)};
    };
    const auto [firstMax, firstRms] = errors();
    double bestMax = firstMax;
    for (int r = 0; r < rounds; ++r) {
      const auto savedBands = bands;
      const auto savedCurves = curves;
      const double savedOffset = offset;
      const Curve m = model();
      for (int i = 0; i < kGrid; ++i)
        weight[i] *= 1 + std::fabs(m[i] - target[i]) / (firstRms + 1e-6);
      double mean = 0;
      for (double w : weight) mean += w / kGrid;
      for (double& w : weight) w /= mean;
      run(kPeakIterations);
      const auto [maxErr, rms] = errors();
      if (maxErr >= bestMax || rms > 1.5 * firstRms) {
        bands = savedBands;
        curves = savedCurves;
        offset = savedOffset;
        return;
      }
      bestMax = maxErr;
    }
  }

  const Curve& target;
  std::vector<BandConfig> bands;
  double offset;
  std::vector<Curve> curves;
  Curve weight = grid().weight;

 private:
  // (A + lambda diag(A)) x = -g by Gaussian elimination with partial pivoting.
  static bool solveDamped(const std::vector<double>& a, const std::vector<double>& g, double lambda,
                          int n, std::vector<double>& x) {
    std::vector<double> m(size_t(n) * (n + 1));
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) m[size_t(r) * (n + 1) + c] = a[size_t(r) * n + c];
      m[size_t(r) * (n + 1) + r] += lambda * a[size_t(r) * n + r] + 1e-9;
      m[size_t(r) * (n + 1) + n] = -g[r];
    }
    for (int col = 0; col < n; ++col) {
      int pivot = col;
      for (int r = col + 1; r < n; ++r) {
        if (std::fabs(m[size_t(r) * (n + 1) + col]) > std::fabs(m[size_t(pivot) * (n + 1) + col])) {
          pivot = r;
        }
      }
      if (std::fabs(m[size_t(pivot) * (n + 1) + col]) < 1e-15) return false;
      if (pivot != col) {
        for (int c = 0; c <= n; ++c) {
          std::swap(m[size_t(col) * (n + 1) + c], m[size_t(pivot) * (n + 1) + c]);
        }
      }
      for (int r = col + 1; r < n; ++r) {
        const double f = m[size_t(r) * (n + 1) + col] / m[size_t(col) * (n + 1) + col];
        if (f == 0) continue;
        for (int c = col; c <= n; ++c)
          m[size_t(r) * (n + 1) + c] -= f * m[size_t(col) * (n + 1) + c];
      }
    }
    for (int r = n - 1; r >= 0; --r) {
      double s = m[size_t(r) * (n + 1) + n];
      for (int c = r + 1; c < n; ++c) s -= m[size_t(r) * (n + 1) + c] * x[c];
      x[r] = s / m[size_t(r) * (n + 1) + r];
      if (!std::isfinite(x[r])) return false;
    }
    return true;
  }
};

// The weighted energy a band contributes on its own: the one whose loss matters least goes
// first when there are more filters than bands. Shelves and the fixed shapes (passes, notches)
// stay: a shelf's broad tilt is what two peaks would fit worst.
double importance(const BandConfig& b) {
  Curve c;
  bandCurve(b, c);
  double sum = 0;
  for (int i = 0; i < kGrid; ++i) sum += grid().weight[i] * c[i] * c[i];
  if (b.type != FilterType::peaking) sum += 1e12;
  return sum;
}

std::array<BandConfig, EQDspProcessor::kBandCount> sortedEight(std::vector<BandConfig> bands) {
  std::array<BandConfig, EQDspProcessor::kBandCount> out;
  const auto& defaults = EQDspProcessor::defaultBands();
  for (size_t i = 0; i < out.size(); ++i) {
    if (i < bands.size()) {
      out[i] = bands[i];
    } else {
      out[i] = defaults[i];
      out[i].gain = 0;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const BandConfig& x, const BandConfig& y) {
    return x.frequency < y.frequency;
  });
  return out;
}

// The bands' largest and RMS difference from the target from 20 Hz to 16 kHz, on a grid four
// times as dense as the fit's, so a peak that slipped between the fit's points shows.
std::pair<double, double> fitError(const std::array<BandConfig, EQDspProcessor::kBandCount>& bands,
                                   double offset, const Target& target) {
  constexpr int kPoints = 640;
  double maxErr = 0, sumSq = 0;
  for (int i = 0; i < kPoints; ++i) {
    const double hz = kGridLowHz * std::pow(kTrustedHighHz / kGridLowHz, double(i) / (kPoints - 1));
    const double err = bandsResponseDb(bands, hz) + offset - target.at(hz);
    maxErr = std::max(maxErr, std::fabs(err));
    sumSq += err * err;
  }
  return {maxErr, std::sqrt(sumSq / kPoints)};
}

void setVolume(EqImport& out, double fittedDb) {
  double peak = -1e9;
  for (int i = 0; i < kGrid; ++i) peak = std::max(peak, bandsResponseDb(out.bands, grid().hz[i]));
  double volumeDb = std::min(fittedDb, 0.0);
  if (volumeDb + peak > 0) {
    volumeDb = -peak;
    out.headroomAdded = true;
  }
  out.volumeDb = std::clamp(volumeDb, ParametricEq::kMinPreampDb, 0.0);
  out.setsVolume = out.preampDb || out.headroomAdded || out.graphic;
}

// The least important filters go. A filter's importance does not depend on the others, so it
// is measured once (a text may hold a thousand filters).
std::vector<BandConfig> dropWeakest(std::vector<BandConfig> start) {
  if (start.size() <= size_t(EQDspProcessor::kBandCount)) return start;
  std::vector<std::pair<double, size_t>> ranked;
  for (size_t k = 0; k < start.size(); ++k) ranked.emplace_back(-importance(start[k]), k);
  std::stable_sort(ranked.begin(), ranked.end());
  ranked.resize(EQDspProcessor::kBandCount);
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& x, const auto& y) { return x.second < y.second; });
  std::vector<BandConfig> kept;
  for (const auto& r : ranked) kept.push_back(start[r.second]);
  return kept;
}

// The two peaks closest in frequency become one, until eight filters are left: two neighbours
// often shape one bump, which one wider peak follows better than either alone.
std::optional<std::vector<BandConfig>> mergeNeighbours(std::vector<BandConfig> start) {
  constexpr size_t kMaxMerged = 32;  // beyond that, dropping is the start that scales
  if (start.size() <= size_t(EQDspProcessor::kBandCount) || start.size() > kMaxMerged) {
    return std::nullopt;
  }
  while (start.size() > size_t(EQDspProcessor::kBandCount)) {
    size_t a = 0, b = 0;
    double closest = 1e300;
    for (size_t i = 0; i < start.size(); ++i) {
      for (size_t j = i + 1; j < start.size(); ++j) {
        if (start[i].type != FilterType::peaking || start[j].type != FilterType::peaking) continue;
        const double d = std::fabs(std::log(start[i].frequency / start[j].frequency));
        if (d < closest) {
          closest = d;
          a = i;
          b = j;
        }
      }
    }
    if (a == b) return std::nullopt;  // fewer than two peaks: nothing to merge
    BandConfig& x = start[a];
    const BandConfig& y = start[b];
    const double wx = std::fabs(x.gain) + 1e-3, wy = std::fabs(y.gain) + 1e-3;
    x.frequency = std::exp((wx * std::log(x.frequency) + wy * std::log(y.frequency)) / (wx + wy));
    x.gain += y.gain;
    x.q = std::min(x.q, y.q);
    start.erase(start.begin() + long(b));
  }
  return start;
}

EqImport fitFrom(const Target& target, const Curve& t, std::vector<BandConfig> start,
                 double startOffset) {
  Fitter fitter(t, std::move(start), startOffset);
  fitter.run(kStepIterations);
  while (fitter.bands.size() < size_t(EQDspProcessor::kBandCount)) {
    fitter.addPeak();
    fitter.run(kStepIterations);
  }
  fitter.run(kFinalIterations);
  fitter.flattenPeaks(kPeakRounds);

  EqImport out;
  out.fitted = true;
  out.bands = sortedEight(fitter.bands);
  for (auto& b : out.bands) {
    // Tidy values for the page and the export: 0.1 Hz, 0.01 dB, 0.001 of Q.
    b.frequency = std::round(b.frequency * 10) / 10;
    b.gain = std::round(b.gain * 100) / 100;
    b.q = std::round(b.q * 1000) / 1000;
  }
  const double offset = std::round(fitter.offset * 100) / 100;
  std::tie(out.fitErrorDb, out.fitRmsDb) = fitError(out.bands, offset, target);
  out.volumeDb = offset;
  return out;
}

// Two deterministic starts when the text has more filters than bands; the one that ends with
// the smaller largest error wins.
EqImport fit(const Target& target, std::vector<BandConfig> start, double startOffset) {
  Curve t;
  for (int i = 0; i < kGrid; ++i) t[i] = target.at(grid().hz[i]);
  // Flat filters take a band and shape nothing: their bands are placed where the error is.
  std::erase_if(start, [](const BandConfig& b) { return gainType(b.type) && b.gain == 0; });
  EqImport best = fitFrom(target, t, dropWeakest(start), startOffset);
  if (auto merged = mergeNeighbours(start)) {
    EqImport other = fitFrom(target, t, std::move(*merged), startOffset);
    if (other.fitErrorDb < best.fitErrorDb) best = std::move(other);
  }
  return best;
}

}  // namespace

double bandsResponseDb(std::span<const BandConfig> bands, double hz) {
  const double w = 2 * kPi * hz / kRate;
  const double cosW = std::cos(w), cos2W = std::cos(2 * w);
  double db = 0;
  for (const auto& b : bands) db += magnitudeDb(EQDspProcessor::designBand(b, kRate), cosW, cos2W);
  return db;
}

bool GraphicEq::looksLike(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || startsWithNoCase(line, "Preamp:")) continue;
    return startsWithNoCase(line, "GraphicEQ:");
  }
  return false;
}

GraphicEq::Result GraphicEq::parse(std::string_view text) {
  auto fail = [](int line, std::string message) {
    return Result{std::nullopt, ParametricEq::Error{line, std::move(message)}};
  };
  if (text.size() > ParametricEq::kMaxTextBytes) {
    return fail(0, "the text is larger than " + std::to_string(ParametricEq::kMaxTextBytes / 1024) +
                       " KiB; a graphic EQ file is one line");
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  GraphicEq eq;
  bool seen = false;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (startsWithNoCase(line, "Preamp:")) {
      std::string_view rest = trim(line.substr(7));
      if (rest.size() >= 2 && startsWithNoCase(rest.substr(rest.size() - 2), "dB")) {
        rest = trim(rest.substr(0, rest.size() - 2));
      }
      auto db = number(rest);
      if (!db) return fail(lineNo, "the preamp " + quoted(rest) + " is not a number");
      eq.preampDb = eq.preampDb.value_or(0) + *db;
      if (std::fabs(*eq.preampDb) > 100) {
        return fail(lineNo, "a preamp of " + quoted(rest) + " dB is beyond +-100 dB");
      }
      continue;
    }
    if (!startsWithNoCase(line, "GraphicEQ:")) {
      return fail(lineNo, quoted(line) + " is not a Preamp or GraphicEQ line");
    }
    if (seen) return fail(lineNo, "a second GraphicEQ line; a graphic EQ text has one");
    seen = true;
    std::string_view rest = line.substr(10);
    size_t index = 0;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view item = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (item.empty()) continue;  // "…; 20000 -3.1;" ends with a separator in some files
      ++index;
      const size_t space = item.find_first_of(" \t");
      std::optional<double> hz, db;
      if (space != std::string_view::npos) {
        hz = number(item.substr(0, space));
        db = number(trim(item.substr(space)));
      }
      if (!hz || !db || *hz <= 0 || std::fabs(*db) > 100) {
        return fail(lineNo, "point " + std::to_string(index) + ", " + quoted(item) +
                                ", is not a frequency in Hz and a gain in dB (within +-100)");
      }
      if (eq.points.size() == kMaxPoints) {
        return fail(lineNo, "more than " + std::to_string(kMaxPoints) + " points");
      }
      eq.points.emplace_back(*hz, *db);
    }
  }
  if (!seen) return fail(0, "there is no GraphicEQ line");
  if (eq.points.size() < 2) return fail(0, "the GraphicEQ line needs at least two points");
  std::stable_sort(eq.points.begin(), eq.points.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  return Result{std::move(eq), std::nullopt};
}

std::string EqImport::summary() const {
  std::string out = "Imported ";
  if (graphic) {
    out += "a graphic EQ of " + std::to_string(sourceCount) + " points";
  } else {
    out += std::to_string(sourceCount) + (sourceCount == 1 ? " filter" : " filters");
  }
  if (fitted) out += " as 8 bands (within " + oneDecimal(std::max(fitErrorDb, 0.1)) + " dB)";
  const std::string vol = std::to_string(static_cast<int>(std::lround(volume() * 100))) + " %";
  if (headroomAdded) {
    out += preampDb ? "; the volume is " + vol + " (" + oneDecimal(volumeDb) +
                          " dB, below the preamp of " + oneDecimal(*preampDb) +
                          " dB) so the curve peaks at 0 dB at most"
                    : "; there is no preamp, so the volume is " + vol + " (" +
                          oneDecimal(volumeDb) + " dB) to keep the curve's peak at 0 dB";
  } else if (preampDb && std::fabs(volumeDb - *preampDb) < 0.05) {
    out += "; preamp " + oneDecimal(*preampDb) + " dB set the volume to " + vol;
  } else if (preampDb) {
    // The fit moves level between the bands and the volume; the sum is the text's level.
    out += "; with the preamp of " + oneDecimal(*preampDb) + " dB the volume is " + vol + " (" +
           oneDecimal(volumeDb) + " dB)";
  } else if (setsVolume) {
    out += "; the volume is " + vol;
  }
  return out;
}

EqImportResult importEqText(std::string_view text) {
  if (GraphicEq::looksLike(text)) {
    GraphicEq::Result parsed = GraphicEq::parse(text);
    if (!parsed.eq) return {std::nullopt, parsed.error};
    Target target;
    target.graphic = &*parsed.eq;
    target.preampDb = parsed.eq->preampDb.value_or(0);
    // A shelf at each end where AutoEQ puts them, then peaks where the error is largest.
    const double mid = target.at(1000);
    std::vector<BandConfig> start = {
        {105, target.at(30) - mid, 0.7, FilterType::lowshelf},
        {10000, target.at(13000) - mid, 0.7, FilterType::highshelf},
    };
    EqImport out = fit(target, std::move(start), mid);
    out.graphic = true;
    out.sourceCount = parsed.eq->points.size();
    out.preampDb = parsed.eq->preampDb;
    setVolume(out, out.volumeDb);
    return {std::move(out), std::nullopt};
  }

  if (ParametricEq::Result exact = ParametricEq::parse(text); exact.eq) {
    EqImport out;
    out.sourceCount = exact.eq->filters.size();
    out.bands = sortedEight(exact.eq->filters);
    out.preampDb = exact.eq->preampDb;
    setVolume(out, exact.eq->preampDb.value_or(0));
    return {std::move(out), std::nullopt};
  }
  ParametricEq::Result parsed = ParametricEq::parseAny(text);
  if (!parsed.eq) return {std::nullopt, parsed.error};
  Target target;
  target.filters = parsed.eq->filters;
  target.preampDb = parsed.eq->preampDb.value_or(0);
  EqImport out = fit(target, parsed.eq->filters, target.preampDb);
  out.sourceCount = parsed.eq->filters.size();
  out.preampDb = parsed.eq->preampDb;
  setVolume(out, out.volumeDb);
  return {std::move(out), std::nullopt};
}

}  // namespace vornek
