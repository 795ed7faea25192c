/*
 * Checks the equalizer processor from four sides: the biquad designs and clamps, the stored
 * parameters, the rendered audio and what the meters and PCM tap report. Expected values come from
 * separate sources: cookbook formulas for designs, a slow frame-by-frame renderer for audio, and
 * hand-worked numbers elsewhere. Glides, filters and meters keep state between calls, so the order
 * of setters, rendering and snapshots is part of what is tested. Several tests first render a
 * second of signal so that the volume glide is over before they measure.
 */
#include "dsp/eq_dsp_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "testing/eq_dsp_test_support.h"

namespace vornek {
namespace {

using FT = EQDspProcessor::FilterType;
using Band = EQDspProcessor::BandConfig;
using Coeffs = EQDspProcessor::BiquadCoeffs;
using testing::sectionGainDb;
using testing::sine;

// Exact comparison, so a design that is merely close to flat does not count as identity.
bool isIdentity(const Coeffs& c) { return c == Coeffs{}; }

// ---------------------------------------------------------------------------------------------
// Coefficient design

// The design a band should get, computed independently from the cookbook with the effective
// frequency and Q that the clamps must produce.
Coeffs cookbook(FT type, double f, double gain, double q, double fs) {
  // Nothing is clamped here: callers pass the frequency and Q expected after clamping, so a wrong
  // clamp in the processor shows up as a mismatch.
  const double w0 = 2 * std::numbers::pi * f / fs, c = std::cos(w0), s = std::sin(w0);
  // The exponent divides by 40, not 20, because a peak's centre gain is A squared: 6 dB gives A =
  // 1.413 and a gain of 1.995.
  const double alpha = s / (2 * q), A = std::pow(10.0, gain / 40.0);
  double b0, b1, b2, a0, a1, a2;
  switch (type) {
    case FT::peaking:
      b0 = 1 + alpha * A, b1 = -2 * c, b2 = 1 - alpha * A;
      a0 = 1 + alpha / A, a1 = -2 * c, a2 = 1 - alpha / A;
      break;
    case FT::notch:
      b0 = 1, b1 = -2 * c, b2 = 1, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case FT::lowpass:
      b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    default:
      // ADD_FAILURE records the error but does not leave the function, so a value must still be
      // returned.
      ADD_FAILURE() << "cookbook() covers peaking, notch and lowpass";
      return {};
  }
  // Dividing by a0 makes the leading denominator coefficient 1, which is why Coeffs has no field
  // for it.
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// The tolerance is tight enough to tell a -0.001 dB peak from identity: at 1 kHz and Q 1 its b0
// differs from 1 by about 7e-6.
void expectNear(const Coeffs& a, const Coeffs& b) {
  EXPECT_NEAR(a.b0, b.b0, 1e-12);
  EXPECT_NEAR(a.b1, b.b1, 1e-12);
  EXPECT_NEAR(a.b2, b.b2, 1e-12);
  EXPECT_NEAR(a.a1, b.a1, 1e-12);
  EXPECT_NEAR(a.a2, b.a2, 1e-12);
}

TEST(CoefficientDesign, ClampsAndThresholds) {
  struct Case {
    const char* why;
    Band band;
    double fs;
    Coeffs expected;
  };
  // Expected frequencies and Qs are the clamped ones; 19845 Hz, for instance, is 0.45 times 44100.
  // The first two rows fix the gain threshold: 0.0009 dB is dropped, while a magnitude of 0.001 dB
  // is designed. The first notch row carries a gain of 9 that must have no effect.
  const Case cases[] = {
      {"gain below 0.001 dB is identity", {1000, 0.0009, 1, FT::peaking}, 48000, Coeffs{}},
      {"gain of -0.001 dB is a real peak",
       {1000, -0.001, 1, FT::peaking},
       48000,
       cookbook(FT::peaking, 1000, -0.001, 1, 48000)},
      {"notch q 0.5 is designed with Q 1.5",
       {1000, 9, 0.5, FT::notch},
       48000,
       cookbook(FT::notch, 1000, 0, 1.5, 48000)},
      {"notch q 2 is designed with Q 4.4",
       {1000, 0, 2, FT::notch},
       48000,
       cookbook(FT::notch, 1000, 0, 4.4, 48000)},
      {"20 kHz at 44.1 kHz is designed at 19845 Hz",
       {20000, 3, 1, FT::peaking},
       44100,
       cookbook(FT::peaking, 19845, 3, 1, 44100)},
      {"5 Hz is designed at 10 Hz",
       {5, 3, 1, FT::peaking},
       44100,
       cookbook(FT::peaking, 10, 3, 1, 44100)},
      {"q 0.1 is designed with Q 0.25",
       {1000, 3, 0.1, FT::peaking},
       44100,
       cookbook(FT::peaking, 1000, 3, 0.25, 44100)},
      {"lowpass ignores its gain",
       {5000, 0, 0.7071, FT::lowpass},
       48000,
       cookbook(FT::lowpass, 5000, 0, 0.7071, 48000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectNear(EQDspProcessor::designBand(c.band, c.fs), c.expected);
  }
}

TEST(CoefficientDesign, ShapesHaveTheirGains) {
  const double fs = 48000;
  struct Case {
    Band band;
    double probeHz;
    double expectedDb;
  };
  // Peaks and the notch are probed at their centre, shelves well away from the corner where the
  // curve has levelled off. A lowpass or highpass has gain Q at its cutoff, and 20·log10(0.7071)
  // is -3.0103 dB.
  const Case cases[] = {
      {{1000, 6, 1.25, FT::peaking}, 1000, 6},
      {{1000, -9, 2, FT::peaking}, 1000, -9},
      {{100, 6, 0.7, FT::lowshelf}, 20, 6},
      {{100, 6, 0.7, FT::lowshelf}, 5000, 0},
      {{8000, -4, 0.7, FT::highshelf}, 20000, -4},
      {{1000, 0, 1, FT::notch}, 1000, -200},  // a true zero: far below any audible level
      {{1000, 0, 0.7071, FT::highpass}, 1000, -3.0103},
      {{1000, 0, 0.7071, FT::lowpass}, 1000, -3.0103},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(EQDspProcessor::rawValue(c.band.type)) + " probed at " +
                 std::to_string(c.probeHz));
    const double db = sectionGainDb(EQDspProcessor::designBand(c.band, fs), c.probeHz, fs);
    // An expected value under -100 acts as a marker for a one-sided check, because the depth
    // measured at a true zero depends on rounding.
    if (c.expectedDb < -100) {
      EXPECT_LT(db, -100);
    } else {
      EXPECT_NEAR(db, c.expectedDb, 0.1);
    }
  }
}

TEST(FilterType, RawValuesAreExact) {
  for (auto t : {FT::peaking, FT::lowshelf, FT::highshelf, FT::notch, FT::highpass, FT::lowpass}) {
    EXPECT_EQ(EQDspProcessor::filterTypeFromRaw(EQDspProcessor::rawValue(t)), t);
  }
  // Near misses in case, length and trailing space must give an empty optional: the lookup neither
  // trims, folds case nor accepts a prefix.
  for (const char* bad : {"Peaking", "peak", "", "lowpass ", "bandpass"}) {
    EXPECT_FALSE(EQDspProcessor::filterTypeFromRaw(bad).has_value()) << bad;
  }
}

// Also fixes the section order other tests index into: 8 and 9 hold the tilt shelves, 10 and 11
// the highpass, 12 and 13 the lowpass. Switched-off master filters are identity sections, not
// missing ones.
TEST(ParameterModel, FreshProcessorDefaults) {
  EQDspProcessor dsp;
  auto p = dsp.parameters();
  EXPECT_EQ(p.sampleRate, 48000);
  EXPECT_EQ(p.tiltDb, -0.5);
  EXPECT_EQ(p.targetVolume, 0.72);
  EXPECT_FALSE(p.masterFilters.hpfEnabled);
  EXPECT_FALSE(p.masterFilters.lpfEnabled);
  EXPECT_EQ(p.bands, EQDspProcessor::defaultBands());
  EXPECT_EQ(p.bands[1], (Band{50, 3.5, 1.2, FT::peaking}));
  // Tilt of -0.5 dB: bass shelf up, treble shelf down, around 650 Hz.
  EXPECT_NEAR(sectionGainDb(p.coeffs[8], 20, 48000), 0.5, 0.05);
  EXPECT_NEAR(sectionGainDb(p.coeffs[9], 20000, 48000), -0.5, 0.05);
  for (int k = 10; k < 14; ++k) EXPECT_TRUE(isIdentity(p.coeffs[k])) << k;
}

// Reads the parameters back after each setter without rendering, so new coefficients must be
// visible before any audio runs.
TEST(ParameterModel, SettersClampAndRebuild) {
  EQDspProcessor dsp;
  // A tilt this small must leave both shelves exactly flat, like a band whose gain is under the
  // threshold.
  dsp.setTiltDb(0.0005);
  EXPECT_TRUE(isIdentity(dsp.parameters().coeffs[8]));
  EXPECT_TRUE(isIdentity(dsp.parameters().coeffs[9]));
  dsp.setTiltDb(9);
  EXPECT_EQ(dsp.parameters().tiltDb, 6);
  EXPECT_NEAR(sectionGainDb(dsp.parameters().coeffs[9], 20000, 48000), 6, 0.1);
  dsp.setVolume(1.7);
  EXPECT_EQ(dsp.parameters().targetVolume, 1);
  dsp.setVolume(-1);
  EXPECT_EQ(dsp.parameters().targetVolume, 0);

  dsp.setMasterFilters({true, 80, true, 12000, 18});
  auto c = dsp.parameters().coeffs;
  EXPECT_FALSE(isIdentity(c[10]));
  EXPECT_TRUE(isIdentity(c[11])) << "only 24 selects the steep slope";
  EXPECT_FALSE(isIdentity(c[12]));
  EXPECT_TRUE(isIdentity(c[13]));
  dsp.setMasterFilters({true, 80, true, 12000, 24});
  c = dsp.parameters().coeffs;
  EXPECT_EQ(c[11], c[10]);
  EXPECT_EQ(c[13], c[12]);
  // The steep slope runs the same section twice, so the gains in dB add: two times -3.01 dB at the
  // cutoff gives -6.02 dB.
  EXPECT_NEAR(sectionGainDb(c[10], 80, 48000) * 2, -6.02, 0.05);
}

// A short list overwrites the first bands and leaves the rest as they were; entries past the
// eighth are dropped. Code that wants a full reset must therefore pass eight bands.
TEST(ParameterModel, SetBandsReplacesAPrefix) {
  EQDspProcessor dsp;
  std::vector<Band> three(3, Band{500, -3, 2, FT::notch});
  dsp.setBands(three);
  auto bands = dsp.parameters().bands;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bands[i], three[0]);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(bands[i], EQDspProcessor::defaultBands()[i]);

  std::vector<Band> ten(10);
  for (int i = 0; i < 10; ++i) ten[i] = Band{100.0 * (i + 1), 1, 1, FT::peaking};
  dsp.setBands(ten);
  bands = dsp.parameters().bands;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bands[i].frequency, 100.0 * (i + 1));

  // Stored values keep what was set; only the design clamps.
  dsp.setBands(std::vector<Band>{{5, 30, 0.01, FT::peaking}});
  EXPECT_EQ(dsp.parameters().bands[0], (Band{5, 30, 0.01, FT::peaking}));
}

// ---------------------------------------------------------------------------------------------
// Render chain against a plain per-frame reference

// The render chain written out frame by frame, exactly as documented; the optimised kernel must
// agree with it to within float rounding.
class ReferenceRender {
 public:
  // Takes a copy of the parameters, so setters called on the processor later do not reach the
  // reference. Build it after the last setter.
  explicit ReferenceRender(const EQDspProcessor::Parameters& p) : params(p) {}

  void process(const float* inL, const float* inR, float* outL, float* outR, size_t n) {
    const double fs = params.sampleRate;
    // Share of the remaining distance covered per frame with a 15 ms time constant. At 48 kHz that
    // is 720 frames and k is about 0.00139. The max keeps the time constant at one frame or more.
    const double k = 1 - std::exp(-1 / std::max(0.015 * fs, 1.0));
    // The transport fade is linear, unlike the exponential glides: 0.65 s at 48 kHz gives steps of
    // 1/31200.
    const double step = 1 / std::max(params.transportFadeDurationSec * fs, 1.0);
    // The limiter reacts within about 2 ms and lets go over about 80 ms, hence two separate decay
    // factors.
    const double atk = std::exp(-1 / std::max(0.002 * fs, 1.0));
    const double rel = std::exp(-1 / std::max(0.08 * fs, 1.0));
    for (size_t i = 0; i < n; ++i) {
      // Non-finite samples become zero before the filters. A single NaN in a section would feed
      // back through its past outputs and never leave.
      double dl = std::isfinite(inL[i]) ? inL[i] : 0, dr = std::isfinite(inR[i]) ? inR[i] : 0;
      double wl = dl, wr = dr;
      // The sections run even when bypass is on, so their state follows the input and switching
      // back does not start from stale history.
      for (int s = 0; s < 14; ++s) {
        wl = section(params.coeffs[s], stateL[s], wl);
        wr = section(params.coeffs[s], stateR[s], wr);
      }
      // The glides move before they are used, so the first frame already sees one step: volume
      // goes from 0.72 to 0.72 + 0.28 · 0.00139 = 0.7204.
      wet += ((params.targetBypassed ? 0 : 1) - wet) * k;
      mono += ((params.targetMono ? 1 : 0) - mono) * k;
      vol += (params.targetVolume - vol) * k;
      double L = wet * wl + (1 - wet) * dl, R = wet * wr + (1 - wet) * dr;
      // Below the threshold the fold is skipped completely, which gives back the channels bit for
      // bit instead of with a tiny remaining crosstalk.
      if (mono > 1e-4) {
        double mid = (L + R) * 0.5;
        L = mid * mono + (1 - mono) * L;
        R = mid * mono + (1 - mono) * R;
      }
      // The min and max stop the last step at the target. Without them the position could step
      // past it and swing back and forth around it.
      if (fade != params.transportFadeTarget) {
        fade = fade < params.transportFadeTarget
                   ? std::min(fade + step, params.transportFadeTarget)
                   : std::max(fade - step, params.transportFadeTarget);
      }
      // Gain follows the square of the position, so halfway through a fade the level is 0.25, not
      // 0.5.
      L *= vol * fade * fade;
      R *= vol * fade * fade;
      // One peak for both channels means one gain for both, which keeps the stereo balance. The
      // 0.89125 floor makes the envelope rest at the ceiling, so it reacts at once when a loud
      // sample comes.
      double p = std::max({std::fabs(L), std::fabs(R), 0.89125});
      env += (p - env) * (1 - (p > env ? atk : rel));
      double g = env > 0.89125 ? 0.89125 / env : 1;
      // The envelope lags behind sudden peaks, and this clamp catches what gets through. A
      // full-scale sample after silence leaves the limiter at about 0.9987 and is cut to 0.99.
      outL[i] = static_cast<float>(std::clamp(L * g, -0.99, 0.99));
      outR[i] = static_cast<float>(std::clamp(R * g, -0.99, 0.99));
    }
  }

  EQDspProcessor::Parameters params;

 private:
  static double section(const Coeffs& c, EQDspProcessor::BiquadState& st, double x) {
    double y = c.b0 * x + c.b1 * st.x1 + c.b2 * st.x2 - c.a1 * st.y1 - c.a2 * st.y2;
    // Cutting tiny outputs to zero ends a decaying tail before it reaches denormal numbers, which
    // are slow on many CPUs. The threshold belongs to the algorithm, so the kernels are compared
    // with it in place.
    if (std::fabs(y) < 1e-18) y = 0;
    // Older values must be shifted before the newer ones are overwritten; the other order would
    // lose the sample from two frames back.
    st.x2 = st.x1, st.x1 = x, st.y2 = st.y1, st.y1 = y;
    return y;
  }
  std::array<EQDspProcessor::BiquadState, 14> stateL{}, stateR{};
  // These are the starting points of a fresh processor, so the reference can be compared only with
  // one that has not rendered yet.
  double wet = 1, mono = 0, vol = 0.72, fade = 1, env = 0;
};

// The fixed seed repeats the same samples on each run, so a failing frame number can be
// reproduced.
std::vector<float> noise(size_t n, unsigned seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Both kernels (the portable one and the one chosen for this CPU) against the reference.
class RenderKernels : public ::testing::TestWithParam<render::KernelKind> {
 protected:
  // The kernel choice is global to the process, not part of a processor. TearDown puts the best
  // one back so that later tests do not inherit the generic kernel.
  void SetUp() override { render::useKernel(GetParam()); }
  void TearDown() override { render::useKernel(render::KernelKind::best); }
};
// On a CPU without AVX2 and FMA both values select the generic kernel, and the second run repeats
// the first.
INSTANTIATE_TEST_SUITE_P(Kernels, RenderKernels,
                         ::testing::Values(render::KernelKind::generic, render::KernelKind::best));

TEST_P(RenderKernels, MatchThePlainAlgorithm) {
  EQDspProcessor dsp;
  dsp.setSampleRate(44100);
  dsp.setBands(std::vector<Band>{{30, 6, 0.7, FT::lowshelf},
                                 {120, -4, 2, FT::peaking},
                                 {700, 0, 3, FT::notch},
                                 {2500, 5, 1, FT::peaking},
                                 {9000, -6, 0.7, FT::highshelf},
                                 {18000, 0, 0.7, FT::lowpass},
                                 {20, 0, 0.7, FT::highpass},
                                 {4000, 9, 8, FT::peaking}});
  dsp.setTiltDb(2.5);
  dsp.setMasterFilters({true, 35, true, 15000, 24});
  dsp.setVolume(0.9);
  dsp.setMono(true);

  // Must come after the setters above, because the reference works from a snapshot.
  ReferenceRender ref(dsp.parameters());
  // Long enough for every glide to settle, so the settled path is compared as well.
  const size_t total = 30000;
  // Different seeds keep the channels unlike each other, so swapped or mixed channels cannot go
  // unnoticed.
  auto inL = noise(total, 1, 0.9f), inR = noise(total, 2, 0.9f);
  inL[100] = NAN;
  inR[200] = INFINITY;
  std::vector<float> expL(total), expR(total);
  ref.process(inL.data(), inR.data(), expL.data(), expR.data(), total);

  // Odd and even block sizes, planar and interleaved strides, in place for the interleaved ones.
  const size_t blocks[] = {1, 511, 512, 0, 3, 4096, 2, 777};
  std::vector<float> outL(total), outR(total);
  size_t pos = 0, b = 0;
  while (pos < total) {
    // The last block is cut to what remains. The zero-frame entry leaves pos alone but still
    // advances b, so the loop goes on.
    size_t n = std::min(blocks[b++ % std::size(blocks)], total - pos);
    // b has already been incremented, so the first block is planar. With eight sizes in the list,
    // each size meets the same layout on every round; the empty block is interleaved.
    if (b % 2) {
      dsp.process(&inL[pos], &inR[pos], 1, &outL[pos], &outR[pos], 1, n);
    } else {
      // At least one frame of storage, so the zero-frame block still gets valid pointers.
      std::vector<float> inter(2 * std::max<size_t>(n, 1));
      for (size_t i = 0; i < n; ++i) inter[2 * i] = inL[pos + i], inter[2 * i + 1] = inR[pos + i];
      // Input and output are the same memory here, so a kernel that wrote a frame before reading
      // it would fail.
      dsp.process(inter.data(), inter.data() + 1, 2, inter.data(), inter.data() + 1, 2, n);
      for (size_t i = 0; i < n; ++i) outL[pos + i] = inter[2 * i], outR[pos + i] = inter[2 * i + 1];
    }
    pos += n;
  }
  // Mono travels farthest, from 0 to 1. It comes within the 1e-12 snapping distance after about
  // 27.6 time constants of 661.5 frames, near frame 18280, leaving the rest to the settled path.
  for (size_t i = 0; i < total; ++i) {
    ASSERT_NEAR(outL[i], expL[i], 1e-6) << "frame " << i;
    ASSERT_NEAR(outR[i], expR[i], 1e-6) << "frame " << i;
  }
}

// Feeds a constant stereo signal and returns the last output frame.
std::pair<float, float> renderConstant(EQDspProcessor& dsp, float l, float r, size_t frames) {
  // frames must be at least 1, since back() on an empty vector is undefined.
  std::vector<float> inL(frames, l), inR(frames, r), outL(frames), outR(frames);
  dsp.process(inL.data(), inR.data(), 1, outL.data(), outR.data(), 1, frames);
  return {outL.back(), outR.back()};
}

EQDspProcessor::Parameters flatParameters(EQDspProcessor& dsp) {
  std::vector<Band> flat(8, Band{1000, 0, 1, FT::peaking});
  dsp.setBands(flat);
  dsp.setTiltDb(0);
  dsp.setVolume(1);
  return dsp.parameters();
}

// Two fresh processors see the same signal except for the bad samples. The final 0.25 shows that
// the filter state was not spoiled, and memcmp demands identical bits.
TEST(RenderChain, NonFiniteInputIsSilence) {
  EQDspProcessor a, b;
  const float bad[] = {NAN, INFINITY, -INFINITY, 0.25f};
  const float zero[] = {0, 0, 0, 0.25f};
  float oa[4], ob[4], pa[4], pb[4];
  a.process(bad, bad, 1, oa, pa, 1, 4);
  b.process(zero, zero, 1, ob, pb, 1, 4);
  EXPECT_EQ(0, std::memcmp(oa, ob, sizeof oa));
  EXPECT_EQ(0, std::memcmp(pa, pb, sizeof pa));
}

TEST(RenderChain, LimiterClipsThenSettlesAtMinusOneDb) {
  EQDspProcessor dsp;
  flatParameters(dsp);
  float l[4], r[4];
  const float ones[4] = {1, 1, 1, 1};
  // Volume glides from 0.72 to 1; keep feeding until it has arrived.
  dsp.process(ones, ones, 1, l, r, 1, 4);
  EXPECT_NEAR(l[0], 0.7204, 1e-4) << "first frame: volume one glide step above 0.72";
  auto [outL, outR] = renderConstant(dsp, 1, 1, 48000);
  EXPECT_NEAR(outL, 0.89125, 1e-4);
  EXPECT_NEAR(outR, 0.89125, 1e-4);

  // Full volume from the start: the first samples hit the 0.99 clip while the envelope rises.
  EQDspProcessor fresh;
  // After the silent second the volume has arrived while the envelope still rests at the ceiling,
  // so the limiter is caught unprepared by the step to full scale.
  flatParameters(fresh);
  renderConstant(fresh, 0, 0, 48000);  // volume reaches 1 on silence
  std::vector<float> in(480, 1.0f), out(480), outR2(480);
  fresh.process(in.data(), in.data(), 1, out.data(), outR2.data(), 1, in.size());
  EXPECT_FLOAT_EQ(out[0], 0.99f);
  // 480 frames are five attack time constants, so the envelope is near 0.9993 and the output near
  // 0.892.
  EXPECT_LT(out.back(), 0.9f);
}

TEST(RenderChain, BypassConvergesToVolumeTimesInput) {
  EQDspProcessor dsp;
  dsp.setBands(std::vector<Band>(8, Band{200, 3, 0.5, FT::peaking}));
  dsp.setBypassed(true);
  auto in = sine(200, 48000, 96000, 0.25);
  std::vector<float> outL(in.size()), outR(in.size());
  dsp.process(in.data(), in.data(), 1, outL.data(), outR.data(), 1, in.size());
  // Early frames still carry filtered signal, and eight stacked 3 dB peaks add up to 24 dB at 200
  // Hz, so the limiter may be working there too. The tail is past both.
  for (size_t i = in.size() - 1000; i < in.size(); ++i) {
    ASSERT_NEAR(outL[i], in[i] * 0.72, 1e-4) << i;
  }
  // After 15 ms (one time constant) about 37 % of the processed share remains.
  EQDspProcessor probe;
  probe.setBypassed(true);
  // 720 frames are exactly one 15 ms time constant at 48 kHz, leaving e^-1 = 0.368 of the wet
  // share, printed as 0.37.
  renderConstant(probe, 0, 0, 720);
  EXPECT_NEAR(probe.parameters().targetBypassed, true, 0);
  EXPECT_NE(probe.diagnosticSummary().find("wet=0.37"), std::string::npos);
}

TEST(RenderChain, TransportFadeLengthAndReversal) {
  EQDspProcessor dsp;
  flatParameters(dsp);
  renderConstant(dsp, 0, 0, 48000);
  dsp.setTransportFade(true, 0.65);  // 31200 samples at 48 kHz
  std::vector<float> in(31200, 0.5f), outL(31200), outR(31200);
  dsp.process(in.data(), in.data(), 1, outL.data(), outR.data(), 1, 15600);
  // Halfway: position 0.5, gain follows the square.
  EXPECT_NEAR(outL[15599], 0.5 * 0.25, 1e-3);
  // Stops one frame short: the position is 1/31200, and its square times 0.5 is about 5e-10, still
  // a non-zero float.
  dsp.process(in.data(), in.data(), 1, outL.data(), outR.data(), 1, 15599);
  EXPECT_GT(outL[15598], 0.0f);
  dsp.process(in.data(), in.data(), 1, outL.data(), outR.data(), 1, 1);
  EXPECT_EQ(outL[0], 0.0f) << "silent after exactly 31200 samples";

  // Reversal midway turns around from the current position.
  dsp.setTransportFade(false, 0.65);
  dsp.process(in.data(), in.data(), 1, outL.data(), outR.data(), 1, 15600);
  dsp.setTransportFade(true, 0.65);
  dsp.process(in.data(), in.data(), 1, outL.data(), outR.data(), 1, 7800);
  EXPECT_NEAR(outL[7799], 0.5 * 0.25 * 0.25, 1e-3) << "back from 0.5 to 0.25";
}

TEST(RenderChain, FadeDurationIsClamped) {
  struct Case {
    double requested;
    size_t samplesToSilence;
  };
  // The requests are limited to 15 ms and 3 s, which are 720 and 144000 frames at 48 kHz.
  for (auto c : {Case{0.001, 720}, Case{10, 144000}}) {
    EQDspProcessor dsp;
    flatParameters(dsp);
    dsp.setTransportFade(true, c.requested);
    EXPECT_NE(renderConstant(dsp, 0.5, 0.5, c.samplesToSilence - 1).first, 0.0f) << c.requested;
    // Adding up many steps can leave a rounding residue, hence a tolerance. It still separates the
    // two frames: one step before the end of the long fade the output is about 2.4e-11.
    EXPECT_NEAR(renderConstant(dsp, 0.5, 0.5, 1).first, 0.0f, 1e-12) << c.requested;
  }
}

TEST(RenderChain, MonoFoldsAboveItsThreshold) {
  EQDspProcessor dsp;
  flatParameters(dsp);
  dsp.setMono(true);
  auto [l, r] = renderConstant(dsp, 0.4f, 0.0f, 48000);
  EXPECT_NEAR(l, 0.2, 1e-5);
  EXPECT_NEAR(r, 0.2, 1e-5);
  // Gliding back, the amount passes 1e-4 after about 138 ms: from then on channels are untouched.
  dsp.setMono(false);
  renderConstant(dsp, 0.4f, 0.0f, 48000);
  auto [l2, r2] = renderConstant(dsp, 0.4f, 0.0f, 1);
  // Exact equality holds because the other stages are neutral by now: flat sections, settled
  // volume and a signal below the limiter's ceiling.
  EXPECT_EQ(l2, 0.4f);
  EXPECT_EQ(r2, 0.0f);
}

// With no frames the pointers may be null. The call is still counted, but nothing reaches the tap.
TEST(RenderChain, ZeroFramesOnlyCounts) {
  EQDspProcessor dsp;
  dsp.pcmTap().enable();
  dsp.process(nullptr, nullptr, 1, nullptr, nullptr, 1, 0);
  EXPECT_EQ(dsp.callbackCount(), 1u);
  EXPECT_EQ(dsp.pcmTap().writePosition(), 0u);
  EXPECT_FALSE(dsp.pcmTap().take(1024));
}

TEST(RenderChain, SampleRateChangeClearsFilters) {
  EQDspProcessor dsp;
  flatParameters(dsp);
  // A wide, low 12 dB band rings on after the burst, so state surviving the rate change would show
  // up in the output.
  dsp.setBands(std::vector<Band>{{100, 12, 0.3, FT::peaking}});
  renderConstant(dsp, 0.5, 0.5, 4800);
  // Two rates outside the accepted range, and one less than 1 Hz away from the current rate, must
  // leave it at 48000.
  for (double ignored : {7999.0, 400000.0, 48000.9}) {
    dsp.setSampleRate(ignored);
    EXPECT_EQ(dsp.parameters().sampleRate, 48000) << ignored;
  }
  // A processor that rendered a loud burst and one that did not agree after a rate change.
  EQDspProcessor quiet;
  flatParameters(quiet);
  quiet.setBands(std::vector<Band>{{100, 12, 0.3, FT::peaking}});
  renderConstant(quiet, 0, 0, 4800);
  dsp.setSampleRate(44100);
  quiet.setSampleRate(44100);
  EXPECT_EQ(dsp.parameters().sampleRate, 44100);
  // Glides and envelope differ, so compare only the first frame after a silent input.
  auto a = renderConstant(dsp, 0, 0, 1);
  auto b = renderConstant(quiet, 0, 0, 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.first, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Telemetry

struct TelemetryFixture : ::testing::Test {
  // Declared before dsp because dsp is constructed from it; members are initialised in declaration
  // order.
  ManualClock clock{10000};
  EQDspProcessor dsp{clock};

  // The right vector must be at least as long as the left, whose size sets the frame count.
  void feed(const std::vector<float>& l, const std::vector<float>& r) {
    std::vector<float> oL(l.size()), oR(l.size());
    dsp.process(l.data(), r.data(), 1, oL.data(), oR.data(), 1, l.size());
  }
  // Time moves first, so the snapshot sees advanceMs as elapsed. Taking a snapshot also advances
  // smoothing and decay, so the number of calls matters.
  EQDspProcessor::TelemetrySnapshot snap(double advanceMs = 16, bool active = true) {
    clock.advanceMs(advanceMs);
    return dsp.telemetrySnapshot(active);
  }
};

// Expected meter scale: -46 dB maps to 0, -4 dB to 1, and the cap of 1.12 lies just above 1 dB.
// The -1 dB ceiling reads 45/42 = 1.071.
double n(double db) { return std::clamp((db + 46) / 42, 0.0, 1.12); }

TEST_F(TelemetryFixture, SquareWavesGiveLevelsAndCorrelation) {
  flatParameters(dsp);
  dsp.setVolume(1);
  // The limiter holds a full-scale square at the -1 dB ceiling; its level is what the meters
  // must report.
  std::vector<float> sq(8192), inv(8192);
  // The level flips every 24 samples, a 1 kHz square at 48 kHz. Its RMS equals its peak, so VU and
  // peak can be checked against the same dB value.
  for (size_t i = 0; i < sq.size(); ++i) sq[i] = (i / 24) % 2 ? 1.0f : -1.0f, inv[i] = -sq[i];
  for (int i = 0; i < 6; ++i) feed(sq, sq);
  auto s = snap();
  const double db = 20 * std::log10(0.89125);
  EXPECT_NEAR(s.vuLeft, n(db), 1e-3);
  EXPECT_NEAR(s.vuRight, n(db), 1e-3);
  EXPECT_NEAR(s.peakDb, db, 0.01);
  EXPECT_NEAR(s.correlation, 1, 1e-6);
  EXPECT_EQ(s.phaseSignal, 1);
  for (int i = 0; i < 6; ++i) feed(sq, inv);
  EXPECT_NEAR(snap().correlation, -1, 1e-6);
}

TEST_F(TelemetryFixture, SilenceWhileActive) {
  std::vector<float> zeros(4096, 0.0f);
  feed(zeros, zeros);
  auto s = snap();
  EXPECT_EQ(s.vuLeft, 0);
  EXPECT_EQ(s.vuLeftSmooth, 0);
  EXPECT_EQ(s.peakDb, -60);
  // Correlation of two silent channels has no defined value; the snapshot reports 0 rather than
  // NaN.
  EXPECT_EQ(s.correlation, 0);
  for (float v : s.spectrum) EXPECT_EQ(v, 0);
}

TEST_F(TelemetryFixture, FullScaleSineReachesTheTopOfItsBand) {
  flatParameters(dsp);
  // An amplitude of 0.89 stays just under the limiter's ceiling, so the tone is not altered.
  auto tone = sine(1000, 48000, 16384, 0.89);
  for (int i = 0; i < 3; ++i) feed(tone, tone);
  EQDspProcessor::TelemetrySnapshot s;
  // Repeated snapshots of the same audio let the smoothed spectrum climb to its target.
  for (int i = 0; i < 20; ++i) s = snap();
  // Band of 1 kHz: lo = 24·687.5^(b/160) ≤ 1000.
  int band = static_cast<int>(std::floor(160 * std::log(1000.0 / 24) / std::log(687.5)));
  EXPECT_GT(s.spectrum[band], 0.99f);
  EXPECT_LT(s.spectrum[10], 0.6f) << "far from the tone the spectrum stays low";
  // Falling back to silence uses the 0.36 factor.
  std::vector<float> zeros(4096, 0.0f);
  feed(zeros, zeros);
  float before = s.spectrum[band];
  s = snap();
  // With a target of zero, one step removes 0.36 of the value and leaves 0.64.
  EXPECT_NEAR(s.spectrum[band], before * 0.64f, 1e-5);
}

// The expected bins fit a spacing of fs/4096, rounded down. At 48 kHz band 159 spans about 15840
// to 16500 Hz, which gives bins 1351 to 1408. The lowest bands are narrower than a bin, so several
// share one.
TEST(Telemetry, BandMapBins) {
  struct Case {
    double fs;
    int band;
    int first, last;
  };
  const Case cases[] = {
      {48000, 0, 2, 2},         {48000, 5, 2, 2}, {48000, 159, 1351, 1408},
      {44100, 159, 1471, 1532}, {96000, 0, 1, 1}, {96000, 3, 1, 1},
  };
  for (auto c : cases) {
    auto [first, last] = EQDspProcessor::spectrumBandBins(c.fs, c.band);
    EXPECT_EQ(first, c.first) << c.fs << " band " << c.band;
    EXPECT_EQ(last, c.last) << c.fs << " band " << c.band;
  }
}

TEST_F(TelemetryFixture, PeakHoldAndDecay) {
  flatParameters(dsp);
  auto loud = sine(500, 48000, 4096, 0.5);
  for (int i = 0; i < 3; ++i) feed(loud, loud);
  auto s = snap();
  const float held = s.vuLeftPeak;
  EXPECT_EQ(held, s.vuLeft);
  std::vector<float> zeros(4096, 0.0f);
  feed(zeros, zeros);
  // Only 440 ms have passed since the peak, so the hold is still on. The next snapshot crosses its
  // end.
  EXPECT_EQ(snap(440).vuLeftPeak, held) << "held for 450 ms after its last rise";
  // 500 ms later: dt is limited to 100 ms, so it falls by 0.125.
  EXPECT_NEAR(snap(500).vuLeftPeak, held - 0.125, 1e-6);
  EXPECT_NEAR(snap(0.2).vuLeftPeak, held - 0.125 - 0.00125, 1e-6) << "dt is at least 1 ms";

  // Inactive: levels zero, peaks keep falling, spectrum decays by 0.82.
  auto before = snap(16);
  auto off = snap(16, false);
  EXPECT_EQ(off.vuLeft, 0);
  EXPECT_EQ(off.peakDb, -60);
  // The fall rate is 1.25 per second: 16 ms gives 0.02, just as the limited 100 ms gave 0.125.
  EXPECT_NEAR(off.vuLeftPeak, before.vuLeftPeak - 0.02, 1e-6);
  for (int b = 0; b < 160; ++b) {
    float expect = before.spectrum[b] * 0.82f;
    // Values that decay below 0.001 are set to zero, so the spectrum really empties instead of
    // fading without end.
    EXPECT_NEAR(off.spectrum[b], expect < 0.001f ? 0 : expect, 1e-6) << b;
  }
}

TEST(Telemetry, VuBallisticsPresets) {
  struct Case {
    const char* name;
    double tau;
  };
  // Names are matched exactly: the empty one and the capitalised one fall back to the 72 ms
  // default.
  for (auto c : {Case{"fast", 14}, Case{"ppm", 14}, Case{"smooth", 160}, Case{"vu", 72},
                 Case{"", 72}, Case{"Smooth", 72}}) {
    EQDspProcessor dsp;
    dsp.setVuBallistics(c.name);
    EXPECT_EQ(dsp.parameters().vuRmsTauMs, c.tau) << c.name;
  }
}

TEST(Diagnostics, SummaryTextAndReset) {
  EQDspProcessor dsp;
  EXPECT_EQ(dsp.diagnosticSummary(),
            "sr=48000 cb=0 bypassed=false wet=1.00 vol=0.72 inDb=-90.0 outDb=-90.0 tilt=-0.5 "
            "bands=[1.5,3.5,2.0,-1.5,-0.5,2.0,2.5,1.5]");
  const float half[2] = {0.5f, -0.5f};
  float out[2];
  dsp.setBypassed(true);
  dsp.process(half, half, 1, out, out, 1, 2);
  auto line = dsp.diagnosticSummary();
  EXPECT_NE(line.find("cb=1 bypassed=true"), std::string::npos) << line;
  EXPECT_NE(line.find("inDb=-6.0"), std::string::npos) << line;
  // Reading the summary resets the peaks. With no audio in between, the second call prints the -90
  // floor.
  line = dsp.diagnosticSummary();
  EXPECT_NE(line.find("inDb=-90.0 outDb=-90.0"), std::string::npos) << "peaks were reset";
}

// ---------------------------------------------------------------------------------------------
// The PCM tap the render fills

struct TvRing : ::testing::Test {
  EQDspProcessor dsp;
  // Bound to the tap inside dsp, so dsp has to be declared first.
  PcmTapRing& tap = dsp.pcmTap();
  void render(size_t frames, float value = 0.25f) {
    std::vector<float> in(frames, value), out(frames);
    dsp.process(in.data(), in.data(), 1, out.data(), out.data(), 1, frames);
  }
};

TEST_F(TvRing, NothingUntil256FramesAfterEnabling) {
  // Frames rendered with capture off leave no trace; the count towards 256 begins at enable().
  render(1000);
  EXPECT_FALSE(tap.take(1024)) << "capture is off";
  tap.enable();
  render(255);
  EXPECT_FALSE(tap.take(1024));
  EXPECT_EQ(tap.readPosition(), 0u) << "nothing consumed";
  render(1);
  auto taken = tap.take(1024);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->frames(), 256u);
}

TEST_F(TvRing, TakesTheRenderedFramesInOrderWithTheirRate) {
  tap.enable();
  render(5000);
  auto taken = tap.take(1024);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->frames(), 1024u);
  EXPECT_EQ(taken->sampleRate, 48000u);
  EXPECT_EQ(tap.writePosition() - tap.readPosition(), 3976u);
  EXPECT_GT(taken->interleaved[0], 0.0f);
  EXPECT_EQ(taken->interleaved[0], taken->interleaved[1]) << "the same signal on both sides";

  // Left and right keep their sides; the next take goes on where this one ended.
  std::vector<float> l(300, 0.5f), r(300, -0.5f);
  dsp.setVolume(1.0);
  render(48000);  // the volume glide settles
  // Empties the tap, so the next take holds just the 300 frames rendered after it.
  tap.take(65536);
  dsp.process(l.data(), r.data(), 1, l.data(), r.data(), 1, l.size());
  taken = tap.take(1024);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->frames(), 300u);
  // Indices 598 and 599 are the left and right samples of the last frame, 2 · 299 and the one
  // after it.
  EXPECT_GT(taken->interleaved[598], 0.0f);
  EXPECT_LT(taken->interleaved[599], 0.0f);
  EXPECT_EQ(tap.readPosition(), tap.writePosition());
}

TEST_F(TvRing, SkipsAheadAfterAStall) {
  struct Case {
    double rate;
    uint64_t behind;
    uint64_t keep;
  };
  // After a skip a sixth of a second stays: 48000/6 = 8000 and 44100/6 = 7350. At 22050 Hz that
  // would be 3675, and 6144 is kept instead. At 96 kHz a backlog of exactly 96000 frames is kept
  // whole, while one more triggers the skip.
  for (auto c : {Case{48000, 96000, 8000}, Case{96000, 96001, 16000}, Case{96000, 96000, 96000},
                 Case{44100, 48001, 7350}, Case{22050, 48001, 6144}}) {
    EQDspProcessor fresh;
    fresh.setSampleRate(c.rate);
    fresh.pcmTap().enable();
    std::vector<float> in(c.behind, 0.1f), out(c.behind);
    fresh.process(in.data(), in.data(), 1, out.data(), out.data(), 1, c.behind);
    auto taken = fresh.pcmTap().take(1024);
    ASSERT_TRUE(taken) << c.rate;
    EXPECT_EQ(taken->frames(), 1024u) << c.rate;
    EXPECT_EQ(fresh.pcmTap().writePosition() - fresh.pcmTap().readPosition(), c.keep - 1024)
        << c.rate;
    EXPECT_EQ(taken->sampleRate, static_cast<uint32_t>(c.rate));
  }
}

TEST_F(TvRing, DisableStopsCaptureAndEnableRestartsFromNow) {
  tap.enable();
  render(300);
  tap.disable();
  render(300);
  EXPECT_EQ(tap.writePosition(), 300u);
  // The 300 captured frames are still unread, yet a disabled tap hands out nothing.
  EXPECT_FALSE(tap.take(1024));
  tap.enable();
  tap.enable();  // a second enable changes nothing
  // Enabling moved the read position up to the write position, so the old frames are dropped
  // rather than delivered late.
  EXPECT_EQ(tap.readPosition(), 300u);
}

}  // namespace
}  // namespace vornek
