/*
 * Turns equaliser settings into biquad coefficients, renders audio blocks with them and measures
 * the result. A setter changes the settings under `lock`; filter changes go through redesign() and
 * the others straight to publishLocked(), which hands a full parameter copy to process(). That
 * call loads its saved filter and smoothing state into a block, lets the render kernel run, and
 * stores the state back. It also publishes the ring index, peaks and wet level through atomics.
 * telemetrySnapshot() copies the ring to derive levels and spectrum, while diagnosticSummary()
 * reads the peaks and resets them.
 */
#include "dsp/eq_dsp_processor.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <tuple>

namespace vornek {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTiltPivotHz = 650;
constexpr int kFftSize = 4096;
constexpr int kFftHalf = kFftSize / 2;

// Raises a shared maximum without undoing a concurrent reset to zero. Lock-free: the audio
// thread only retries while another thread changed the value in between.
void storeMax(std::atomic<float>& shared, float value) {
  // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a
  // value at least as large.
  float seen = shared.load(std::memory_order_relaxed);
  while (value > seen && !shared.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// FFTW's planner is not thread-safe; processors may be built on different threads in tests.
std::mutex& fftwPlannerMutex() {
  static std::mutex m;
  return m;
}

// Keeps the angle 2πf/fs at or below 0.9π, where the sine used for alpha is still positive. At 48
// kHz a request for 30 kHz becomes 21.6 kHz, and one for 0 Hz becomes 10 Hz.
double clampFrequency(double f, double fs) { return std::max(std::min(f, 0.45 * fs), 10.0); }

// RBJ cookbook shelves with the shelf term S = 2·√A·α, normalised by a0.
EQDspProcessor::BiquadCoeffs shelf(bool low, double A, double c, double alpha) {
  // The shelf's plateau gain is A², which is why callers divide decibels by 40. For +6 dB, A is
  // about 1.41 and the plateau about 2.0. With A = 1 the numerator equals the denominator and the
  // section passes the signal unchanged.
  const double S = 2.0 * std::sqrt(A) * alpha;
  double b0, b1, b2, a0, a1, a2;
  if (low) {
    b0 = A * ((A + 1) - (A - 1) * c + S);
    b1 = 2 * A * ((A - 1) - (A + 1) * c);
    b2 = A * ((A + 1) - (A - 1) * c - S);
    a0 = (A + 1) + (A - 1) * c + S;
    a1 = -2 * ((A - 1) + (A + 1) * c);
    a2 = (A + 1) + (A - 1) * c - S;
  } else {
    b0 = A * ((A + 1) + (A - 1) * c + S);
    b1 = -2 * A * ((A - 1) + (A + 1) * c);
    b2 = A * ((A + 1) + (A - 1) * c - S);
    a0 = (A + 1) - (A - 1) * c + S;
    a1 = 2 * ((A - 1) - (A + 1) * c);
    a2 = (A + 1) - (A - 1) * c - S;
  }
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// The caller supplies alpha, so a band can use its own Q while the master stages use a fixed one.
// The frequency is clamped here exactly as the callers clamp it, which keeps alpha and the cosine
// on the same angle.
EQDspProcessor::BiquadCoeffs passFilter(bool high, double f, double fs, double alpha) {
  const double w0 = 2 * kPi * clampFrequency(f, fs) / fs;
  const double c = std::cos(w0);
  const double a0 = 1 + alpha;
  const double b0 = high ? (1 + c) / 2 : (1 - c) / 2;
  const double b1 = high ? -(1 + c) : (1 - c);
  return {b0 / a0, b1 / a0, b0 / a0, (-2 * c) / a0, (1 - alpha) / a0};
}

EQDspProcessor::BiquadCoeffs masterStage(bool high, double f, double fs) {
  const double w0 = 2 * kPi * clampFrequency(f, fs) / fs;
  // Dividing by 1.4142 is sin(w0) / 2Q with Q = 0.7071, a Butterworth stage falling at 12 dB per
  // octave.
  return passFilter(high, f, fs, std::sin(w0) / 1.4142);
}

// Maps -46 dB to 0 and -4 dB to 1, so -25 dB reads 0.5. The ceiling of 1.12 is reached at about +1
// dB.
double normalisedLevel(double db) { return std::clamp((db + 46.0) / 42.0, 0.0, 1.12); }

}  // namespace

// Metering and spectrum state: touched only by telemetrySnapshot (one thread).
struct EQDspProcessor::Impl {
  fftwf_plan plan = nullptr;
  float* fftIn = nullptr;           // kFftSize, FFTW-aligned
  fftwf_complex* fftOut = nullptr;  // kFftHalf + 1
  std::vector<float> hannWindow = std::vector<float>(kFftSize);
  std::vector<float> magnitudes = std::vector<float>(kFftHalf);
  std::vector<float> copyL = std::vector<float>(kAnalysisFrames);
  std::vector<float> copyR = std::vector<float>(kAnalysisFrames);
  std::array<float, kSpectrumBands> smoothSpectrum{};
  // Zero matches no accepted sample rate, so the first active snapshot that has a plan builds the
  // band map.
  double cachedSpecSampleRate = 0;
  std::array<int, kSpectrumBands> specIdx0{}, specIdx1{};
  std::array<float, kSpectrumBands> specTilt{};
  std::array<float, 2 * kPhasePointPairs> phasePtsScratch{};
  double rmsEnergyL = 0, rmsEnergyR = 0;
  double vuLeftPeak = 0, vuRightPeak = 0;
  double vuLeftHoldUntil = 0, vuRightHoldUntil = 0;
  // Zero means that no snapshot has been taken yet.
  double lastSampleTimeMs = 0;

  Impl() {
    specIdx0.fill(1);
    specIdx1.fill(1);
    specTilt.fill(1.0f);
    for (int n = 0; n < kFftSize; ++n) {
      // The factor gives the window a mean square of 1 (0.8165² · 1.5), so windowing keeps the
      // average power of a steady noise signal.
      hannWindow[n] = static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * kPi * n / kFftSize)));
    }
    std::lock_guard<std::mutex> guard(fftwPlannerMutex());
    fftIn = fftwf_alloc_real(kFftSize);
    fftOut = fftwf_alloc_complex(kFftHalf + 1);
    // If either allocation fails, `plan` stays null and telemetrySnapshot() skips the spectrum
    // while the level meters go on working.
    if (fftIn && fftOut) {
      std::fill(fftIn, fftIn + kFftSize, 0.0f);
      plan = fftwf_plan_dft_r2c_1d(kFftSize, fftIn, fftOut, FFTW_ESTIMATE);
    }
  }

  ~Impl() {
    // Destroying a plan touches the planner's shared state too, so it needs the same mutex as
    // creation.
    std::lock_guard<std::mutex> guard(fftwPlannerMutex());
    if (plan) fftwf_destroy_plan(plan);
    fftwf_free(fftIn);
    fftwf_free(fftOut);
  }

  void rebuildBandMap(double fs) {
    for (int b = 0; b < kSpectrumBands; ++b) {
      std::tie(specIdx0[b], specIdx1[b]) = spectrumBandBins(fs, b);
      // Weights rise linearly from 0.85 for the lowest band to about 1.2 for the highest, lifting
      // the treble end of the display.
      specTilt[b] = static_cast<float>((b / 160.0) * 0.35 + 0.85);
    }
    cachedSpecSampleRate = fs;
  }

  // Squared magnitudes in the packed real-FFT form: twice the DFT, bin 0 holding DC (real)
  // and Nyquist (imaginary). The level constants were set for exactly this scaling.
  void computeMagnitudes() {
    fftwf_execute(plan);
    const float dc = 2.0f * fftOut[0][0];
    const float nyquist = 2.0f * fftOut[kFftHalf][0];
    // No spectrum band includes this mixed bin, because spectrumBandBins() starts at bin 1 or
    // higher.
    magnitudes[0] = dc * dc + nyquist * nyquist;
    for (int k = 1; k < kFftHalf; ++k) {
      const float re = 2.0f * fftOut[k][0];
      const float im = 2.0f * fftOut[k][1];
      magnitudes[k] = re * re + im * im;
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Parameter model

std::optional<EQDspProcessor::FilterType> EQDspProcessor::filterTypeFromRaw(std::string_view raw) {
  // These spellings must match rawValue(), or a type written as text could not be read back.
  static constexpr std::pair<std::string_view, FilterType> kTypes[] = {
      {"peaking", FilterType::peaking},     {"lowshelf", FilterType::lowshelf},
      {"highshelf", FilterType::highshelf}, {"notch", FilterType::notch},
      {"highpass", FilterType::highpass},   {"lowpass", FilterType::lowpass},
  };
  for (const auto& [name, type] : kTypes) {
    if (name == raw) return type;
  }
  return std::nullopt;
}

std::string_view EQDspProcessor::rawValue(FilterType type) {
  switch (type) {
    case FilterType::peaking:
      return "peaking";
    case FilterType::lowshelf:
      return "lowshelf";
    case FilterType::highshelf:
      return "highshelf";
    case FilterType::notch:
      return "notch";
    case FilterType::highpass:
      return "highpass";
    case FilterType::lowpass:
      return "lowpass";
  }
  // Reached for a value outside the enumerators. The switch has no default, so compilers can warn
  // when a new type lacks a case.
  return "peaking";
}

const std::array<EQDspProcessor::BandConfig, EQDspProcessor::kBandCount>&
EQDspProcessor::defaultBands() {
  static const std::array<BandConfig, kBandCount> kDefaults = {{
      {25, 1.5, 1.15, FilterType::peaking},
      {50, 3.5, 1.2, FilterType::peaking},
      {100, 2.0, 1.25, FilterType::peaking},
      {200, -1.5, 1.25, FilterType::peaking},
      {400, -0.5, 1.25, FilterType::peaking},
      {1000, 2.0, 1.25, FilterType::peaking},
      {3000, 2.5, 1.25, FilterType::peaking},
      {10000, 1.5, 1.25, FilterType::peaking},
  }};
  return kDefaults;
}

EQDspProcessor::EQDspProcessor(const UptimeClock& uptime)
    : clock(uptime),
      bands(defaultBands()),
      ringL(new std::atomic<uint32_t>[kAnalysisFrames]),
      ringR(new std::atomic<uint32_t>[kAnalysisFrames]),
      impl(std::make_unique<Impl>()) {
  for (int i = 0; i < kAnalysisFrames; ++i) {
    ringL[i].store(0, std::memory_order_relaxed);
    ringR[i].store(0, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> guard(lock);
  // Commits a first design without redesign(), so the default bands and tilt are in the first
  // published set instead of pass-through sections. publishLocked() requires the lock even here.
  coeffs = designSections({sampleRate, bands, tiltDb, masterFilters});
  coeffsSampleRate = sampleRate;
  publishLocked();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
EQDspProcessor::~EQDspProcessor() = default;

EQDspProcessor::BiquadCoeffs EQDspProcessor::designBand(const BandConfig& band, double fs) {
  const bool gainShape = band.type == FilterType::peaking || band.type == FilterType::lowshelf ||
                         band.type == FilterType::highshelf;
  // A gain of practically zero yields a pass-through section. Notch, highpass and lowpass ignore
  // gain, so they are exempt from this shortcut.
  if (gainShape && std::fabs(band.gain) < 0.001) return {};
  // Notches are made narrower than their q suggests: q = 1 becomes 2.2, and q = 0.5 gives 1.1,
  // which is raised to 1.5.
  const double qe = band.type == FilterType::notch ? std::max(2.2 * band.q, 1.5) : band.q;
  const double w0 = 2 * kPi * clampFrequency(band.frequency, fs) / fs;
  const double c = std::cos(w0);
  const double s = std::sin(w0);
  // The floor of 0.25 keeps a zero or negative q from dividing by zero or producing a negative
  // alpha.
  const double alpha = s / (2.0 * std::max(qe, 0.25));
  const double A = std::pow(10.0, band.gain / 40.0);
  switch (band.type) {
    case FilterType::peaking: {
      // Alpha is multiplied by A above and divided by A below, so the gain at the centre frequency
      // is A². Opposite gains therefore give exactly inverse curves.
      const double a0 = 1 + alpha / A;
      return {(1 + alpha * A) / a0, (-2 * c) / a0, (1 - alpha * A) / a0, (-2 * c) / a0,
              (1 - alpha / A) / a0};
    }
    case FilterType::lowshelf:
      return shelf(true, A, c, alpha);
    case FilterType::highshelf:
      return shelf(false, A, c, alpha);
    case FilterType::notch: {
      const double a0 = 1 + alpha;
      return {1 / a0, (-2 * c) / a0, 1 / a0, (-2 * c) / a0, (1 - alpha) / a0};
    }
    case FilterType::highpass:
      return passFilter(true, band.frequency, fs, alpha);
    case FilterType::lowpass:
      return passFilter(false, band.frequency, fs, alpha);
  }
  return {};
}

// Slots are fixed: 0-7 bands, 8-9 tilt shelves, 10-11 highpass, 12-13 lowpass. Unused slots hold
// pass-through sections rather than being removed, because process() keeps filter history by slot
// and a filter that moved would inherit another one's history.
std::array<EQDspProcessor::BiquadCoeffs, EQDspProcessor::kSectionCount>
EQDspProcessor::designSections(const DesignInput& in) {
  std::array<BiquadCoeffs, kSectionCount> out;
  const double fs = in.sampleRate;
  for (int i = 0; i < kBandCount; ++i) out[i] = designBand(in.bands[i], fs);

  if (std::fabs(in.tiltDb) < 0.001) {
    out[8] = out[9] = BiquadCoeffs{};
  } else {
    const double w0 = 2 * kPi * clampFrequency(kTiltPivotHz, fs) / fs;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / 0.84;
    // Two opposite shelves pivot around 650 Hz. A tilt of +2 dB lowers the bass by 2 dB and raises
    // the treble by 2 dB.
    out[8] = shelf(true, std::pow(10.0, -in.tiltDb / 40.0), c, alpha);
    out[9] = shelf(false, std::pow(10.0, in.tiltDb / 40.0), c, alpha);
  }

  const MasterFiltersConfig& m = in.masterFilters;
  const bool steep = m.slopeDb == 24;
  out[10] = m.hpfEnabled ? masterStage(true, m.hpfFreq, fs) : BiquadCoeffs{};
  // A second identical stage in series doubles the slope from 12 to 24 dB per octave.
  out[11] = m.hpfEnabled && steep ? out[10] : BiquadCoeffs{};
  out[12] = m.lpfEnabled ? masterStage(false, m.lpfFreq, fs) : BiquadCoeffs{};
  out[13] = m.lpfEnabled && steep ? out[12] : BiquadCoeffs{};
  return out;
}

void EQDspProcessor::redesign(std::unique_lock<std::mutex>& guard) {
  // The serial is drawn under the lock together with the input copy. If change A draws 5 and
  // change B draws 6 while A is computing, A finds 6 on return and drops its result. A's setter
  // may then return before its change is published; B's design brings it in.
  const uint64_t serial = ++designSerial;
  const DesignInput input{sampleRate, bands, tiltDb, masterFilters};
  // Captured with the input, so the request to clear the filter history arrives with the
  // coefficients for the new rate and not before them.
  const uint64_t reset = resetSerial;
  guard.unlock();
  // The trigonometry of 14 sections (a few microseconds) runs while the lock is free.
  const auto designed = designSections(input);
  guard.lock();
  if (serial == designSerial) {
    coeffs = designed;
    coeffsSampleRate = input.sampleRate;
    coeffsResetSerial = reset;
    publishLocked();
  }
  guard.unlock();
}

// Uses the rate and reset serial of the committed design, not the current members. setBypassed()
// and similar calls can publish while redesign() is computing without the lock; they then send the
// new target along with the previous coefficients and the rate that belongs to those.
void EQDspProcessor::publishLocked() {
  RenderParams p;
  p.coeffs = coeffs;
  p.sampleRate = coeffsSampleRate;
  p.bypassed = targetBypassed;
  p.mono = targetMono;
  p.volume = targetVolume;
  p.fadeTarget = transportFadeTarget;
  p.fadeDurationSec = transportFadeDurationSec;
  p.resetSerial = coeffsResetSerial;
  handover.publish(p);
}

void EQDspProcessor::setSampleRate(double rate) {
  // Written as a negated range so that NaN is rejected as well.
  if (!(rate >= 8000 && rate <= 384000)) return;
  std::unique_lock<std::mutex> guard(lock);
  // A difference of up to 1 Hz counts as the same rate, which spares a redesign and the clearing
  // of the filter history.
  if (std::fabs(rate - sampleRate) <= 1.0) return;
  sampleRate = rate;
  // Must precede redesign(), which copies this serial along with its input.
  ++resetSerial;
  redesign(guard);
}

void EQDspProcessor::setBands(std::span<const BandConfig> newBands) {
  std::unique_lock<std::mutex> guard(lock);
  // A short list replaces just the leading bands: three entries change bands 0-2 and leave 3-7 as
  // they were. Entries beyond the eighth are ignored.
  const size_t n = std::min(newBands.size(), static_cast<size_t>(kBandCount));
  std::copy_n(newBands.begin(), n, bands.begin());
  redesign(guard);
}

void EQDspProcessor::setTiltDb(double db) {
  std::unique_lock<std::mutex> guard(lock);
  // NaN would poison the shelves; it is treated like no tilt.
  tiltDb = std::isnan(db) ? 0.0 : std::clamp(db, -6.0, 6.0);
  redesign(guard);
}

void EQDspProcessor::setMasterFilters(const MasterFiltersConfig& config) {
  std::unique_lock<std::mutex> guard(lock);
  // Stored as given. Out-of-range cutoffs are limited during the design, so parameters() still
  // reports the requested frequency.
  masterFilters = config;
  redesign(guard);
}

void EQDspProcessor::setBypassed(bool bypassed) {
  std::lock_guard<std::mutex> guard(lock);
  targetBypassed = bypassed;
  publishLocked();
}

void EQDspProcessor::setMono(bool mono) {
  std::lock_guard<std::mutex> guard(lock);
  targetMono = mono;
  publishLocked();
}

void EQDspProcessor::setVolume(double volume) {
  std::lock_guard<std::mutex> guard(lock);
  // NaN keeps the previous volume, since clamp would let it through to the render.
  targetVolume = std::isnan(volume) ? targetVolume : std::clamp(volume, 0.0, 1.0);
  publishLocked();
}

void EQDspProcessor::setTransportFade(bool fadeOut, double durationSec) {
  std::lock_guard<std::mutex> guard(lock);
  transportFadeTarget = fadeOut ? 0.0 : 1.0;
  // The lower bound of 15 ms turns a request for an immediate cut into a very short ramp. NaN
  // falls back to 0.65 s.
  transportFadeDurationSec = std::isnan(durationSec) ? 0.65 : std::clamp(durationSec, 0.015, 3.0);
  publishLocked();
}

// Nothing is published here because the time constant is read by telemetrySnapshot(), not by the
// render. An unrecognised name selects 72 ms, which differs from the initial 14 ms.
void EQDspProcessor::setVuBallistics(std::string_view name) {
  std::lock_guard<std::mutex> guard(lock);
  if (name == "ppm" || name == "fast") {
    vuRmsTauMs = 14;
  } else if (name == "smooth") {
    vuRmsTauMs = 160;
  } else {
    vuRmsTauMs = 72;
  }
}

EQDspProcessor::Parameters EQDspProcessor::parameters() const {
  std::lock_guard<std::mutex> guard(lock);
  // While a redesign is computing, `coeffs` here still holds the last committed design although
  // the bands or tilt already have their new values.
  return Parameters{
      sampleRate, bands,        tiltDb,     masterFilters,       targetBypassed,
      targetMono, targetVolume, vuRmsTauMs, transportFadeTarget, transportFadeDurationSec,
      coeffs};
}

// ---------------------------------------------------------------------------------------------
// Render chain

void EQDspProcessor::process(const float* inLeft, const float* inRight, ptrdiff_t inStride,
                             float* outLeft, float* outRight, ptrdiff_t outStride,
                             size_t frameCount) {
  render::Block b;
  // No lock: the newest complete parameter set, swapped in by one atomic exchange.
  const RenderParams& p = handover.read();
  // History built up at another sample rate does not fit the new sections, so it is cleared before
  // their first frame. The serial travels in the same value as the coefficients, which keeps the
  // two steps in one block.
  if (p.resetSerial != seenResetSerial) {
    historyX1 = historyX2 = render::Stereo{0, 0};
    historyY1.fill(render::Stereo{0, 0});
    historyY2.fill(render::Stereo{0, 0});
    seenResetSerial = p.resetSerial;
  }
  for (int k = 0; k < kSectionCount; ++k) {
    const BiquadCoeffs& c = p.coeffs[k];
    // The same coefficient fills both lanes, so one operation can filter left and right together.
    b.b0[k] = render::Stereo{c.b0, c.b0};
    b.b1[k] = render::Stereo{c.b1, c.b1};
    b.b2[k] = render::Stereo{c.b2, c.b2};
    b.a1[k] = render::Stereo{c.a1, c.a1};
    b.a2[k] = render::Stereo{c.a2, c.a2};
  }
  // Bypass and mono become numeric targets next to the current positions loaded below, which lets
  // a switch be blended instead of jumping.
  b.wetTarget = p.bypassed ? 0.0 : 1.0;
  b.monoTarget = p.mono ? 1.0 : 0.0;
  const double fs = p.sampleRate;
  // The step for a fade over the full range: 0.2 s at 48 kHz is 9600 frames, so 1/9600 per frame.
  // The lower bound of one frame keeps the step at or below 1.
  b.fadeStep = 1.0 / std::max(p.fadeDurationSec * fs, 1.0);
  b.volumeTarget = p.volume;
  b.fadeTarget = p.fadeTarget;
  b.inLeft = inLeft;
  b.inRight = inRight;
  b.inStride = inStride;
  b.outLeft = outLeft;
  b.outRight = outRight;
  b.outStride = outStride;
  b.frameCount = frameCount;
  b.x1 = historyX1;
  b.x2 = historyX2;
  std::copy(historyY1.begin(), historyY1.end(), b.y1);
  std::copy(historyY2.begin(), historyY2.end(), b.y2);
  // Per-frame factors are derived from the rate, so the times stay at 15 ms for smoothing, 2 ms
  // for attack and 80 ms for release. At 48 kHz these are 720, 96 and 3840 frames, and the
  // smoothing factor is about 0.0014.
  b.smoothing = 1.0 - std::exp(-1.0 / std::max(0.015 * fs, 1.0));
  b.attack = std::exp(-1.0 / std::max(0.002 * fs, 1.0));
  b.release = std::exp(-1.0 / std::max(0.08 * fs, 1.0));
  b.wet = currentWet;
  b.mono = currentMono;
  b.volume = currentVolume;
  b.fadePos = transportFadePos;
  b.envelope = limiterEnv;
  b.ringLeft = ringL.get();
  b.ringRight = ringR.get();
  // Relaxed is enough because the audio thread is the one that writes this index.
  b.ringIndex = ringWriteIdx.load(std::memory_order_relaxed);
  // The tap's state is read once per block, and the same flag decides on the commit at the end.
  const PcmTapRing::Slots tv = tvPcm.slots();
  b.tvEnabled = tv.enabled;
  b.tvLeft = tv.left;
  b.tvRight = tv.right;
  b.tvPosition = tv.position;
  // This block's own maxima, merged below: a reset by diagnosticSummary meanwhile then loses at
  // most this block's peaks instead of being undone by a store of the older maxima.
  b.inPeak = 0;
  b.outPeak = 0;

  render::renderBlock(b);

  // Everything the kernel advanced must be stored back; a value left out would restart from its
  // old state in the next block and cause a jump in the sound.
  historyX1 = b.x1;
  historyX2 = b.x2;
  std::copy(b.y1, b.y1 + kSectionCount, historyY1.begin());
  std::copy(b.y2, b.y2 + kSectionCount, historyY2.begin());
  currentWet = b.wet;
  currentMono = b.mono;
  currentVolume = b.volume;
  transportFadePos = b.fadePos;
  limiterEnv = b.envelope;

  diagCallbacks.fetch_add(1, std::memory_order_relaxed);
  storeMax(diagInPeak, b.inPeak);
  storeMax(diagOutPeak, b.outPeak);
  currentWetShared.store(b.wet, std::memory_order_relaxed);
  // Release pairs with the snapshot's acquire so the copied ring holds this block's samples.
  ringWriteIdx.store(b.ringIndex, std::memory_order_release);
  // The commit follows the render, so the position is handed over after the frames are written,
  // together with their sample rate.
  if (b.tvEnabled) tvPcm.commit(b.tvPosition, fs);
}

// ---------------------------------------------------------------------------------------------
// Metering

// Bands are spaced logarithmically from 24 Hz to 16.5 kHz.
std::pair<int, int> EQDspProcessor::spectrumBandBins(double fs, int band) {
  // At 48 kHz band 0 spans 24 to 25 Hz and gives bins 2 to 2, while band 159 ends at 16.5 kHz and
  // gives bins 1351 to 1408. Neighbouring low bands can share a bin.
  const double half = fs / 2.0;
  const double lo = 24.0 * std::pow(687.5, band / 160.0);
  const double hi = 24.0 * std::pow(687.5, (band + 1) / 160.0);
  int first = static_cast<int>(std::floor(lo / half * kFftHalf));
  if (first < 2) first = 1;
  // At low rates the upper bands lie beyond half the sample rate and settle on the last bin.
  // `last` is never below `first`, so a band averages at least one bin.
  if (first > kFftHalf - 1) first = kFftHalf - 1;
  int last = static_cast<int>(std::floor(hi / half * kFftHalf));
  last = std::max(std::min(last, kFftHalf - 1), first);
  return {first, last};
}

EQDspProcessor::TelemetrySnapshot EQDspProcessor::telemetrySnapshot(bool active) {
  Impl& m = *impl;
  TelemetrySnapshot snap;
  bool copied = false;
  if (active) {
    std::lock_guard<std::mutex> guard(telemetryLock);
    // Copying begins at the write index, taken as the oldest slot, so the copies end with the
    // newest frame. The mask wraps the slot and relies on a power-of-two ring size: start 4000
    // with i = 100 gives slot 4.
    const int start = ringWriteIdx.load(std::memory_order_acquire);
    for (int i = 0; i < kAnalysisFrames; ++i) {
      const int slot = (start + i) & (kAnalysisFrames - 1);
      m.copyL[i] = std::bit_cast<float>(ringL[slot].load(std::memory_order_relaxed));
      m.copyR[i] = std::bit_cast<float>(ringR[slot].load(std::memory_order_relaxed));
    }
    copied = true;
  }

  const double now = clock.nowMs();
  double dt = 16.67;
  // The first call assumes about one 60 Hz frame. The limits keep a long pause or a repeated
  // timestamp from producing an extreme step.
  if (m.lastSampleTimeMs > 0) dt = std::clamp(now - m.lastSampleTimeMs, 1.0, 100.0);
  m.lastSampleTimeMs = now;

  // Without fresh audio the peaks and spectrum sink towards zero, and the other fields keep their
  // snapshot defaults. Peaks fall at once here, ignoring the hold time, at 1.25 per second, so a
  // full-scale peak is gone in 0.8 s.
  if (!copied) {
    m.rmsEnergyL = m.rmsEnergyR = 0;
    const double fall = 1.25 * dt / 1000.0;
    m.vuLeftPeak = std::max(m.vuLeftPeak - fall, 0.0);
    m.vuRightPeak = std::max(m.vuRightPeak - fall, 0.0);
    for (float& v : m.smoothSpectrum) {
      v *= 0.82f;
      // Ends the multiplicative decay at exactly zero; from 1.0 this takes 35 calls.
      if (v < 0.001f) v = 0;
    }
    snap.vuLeftPeak = static_cast<float>(m.vuLeftPeak);
    snap.vuRightPeak = static_cast<float>(m.vuRightPeak);
    snap.spectrum = m.smoothSpectrum;
    return snap;
  }

  double fs, tauMs;
  {
    // Taken after telemetryLock was released, so the two mutexes are not nested.
    std::lock_guard<std::mutex> guard(lock);
    fs = sampleRate;
    tauMs = vuRmsTauMs;
  }

  // Levels use the newest 2048 frames, about 43 ms at 48 kHz, while the spectrum below uses all
  // 4096.
  constexpr int kWindow = kAnalysisFrames / 2;
  double sumL2 = 0, sumR2 = 0, sumLR = 0, peak = 0;
  for (int i = kAnalysisFrames - kWindow; i < kAnalysisFrames; ++i) {
    const double l = m.copyL[i], r = m.copyR[i];
    sumL2 += l * l;
    sumR2 += r * r;
    sumLR += l * r;
    peak = std::max(peak, std::max(std::fabs(l), std::fabs(r)));
  }
  const double msL = sumL2 / kWindow, msR = sumR2 / kWindow;
  const double rmsL = std::sqrt(msL), rmsR = std::sqrt(msR);

  const double root = std::sqrt(sumL2 * sumR2);
  // Near silence reports 0 instead of dividing by almost nothing. Identical channels give 1 and
  // inverted ones -1; the clamp absorbs rounding.
  snap.correlation = root <= 1e-7 ? 0.0f : static_cast<float>(std::clamp(sumLR / root, -1.0, 1.0));

  // The weight follows the elapsed time, so the smoothing speed hardly depends on how often
  // snapshots are taken. With 16.67 ms between calls, a time constant of 72 ms moves the energy
  // about 21% of the way.
  const double a = 1.0 - std::exp(-dt / std::max(tauMs, 8.0));
  m.rmsEnergyL += a * (msL - m.rmsEnergyL);
  m.rmsEnergyR += a * (msR - m.rmsEnergyR);

  auto instantDb = [](double rms) { return rms > 1e-6 ? 20.0 * std::log10(rms) : -80.0; };
  // Its input is a mean square, hence the factor 10 where the RMS version uses 20. Both floors of
  // -80 dB map to a meter level of 0.
  auto smoothDb = [](double e) { return e > 1e-12 ? 10.0 * std::log10(e) : -80.0; };
  const double vuL = normalisedLevel(instantDb(rmsL));
  const double vuR = normalisedLevel(instantDb(rmsR));
  snap.vuLeft = static_cast<float>(vuL);
  snap.vuRight = static_cast<float>(vuR);
  snap.vuLeftSmooth = static_cast<float>(normalisedLevel(smoothDb(m.rmsEnergyL)));
  snap.vuRightSmooth = static_cast<float>(normalisedLevel(smoothDb(m.rmsEnergyR)));
  snap.peakDb =
      peak > 1e-4 ? static_cast<float>(std::clamp(20.0 * std::log10(peak), -60.0, 3.0)) : -60.0f;

  // A level that reaches the held peak restarts the 450 ms hold. After that the peak falls by 1.25
  // per second, but not below the present level: with dt = 20 ms a step is 0.025.
  auto hold = [&](double v, double& held, double& until) {
    if (v >= held) {
      held = v;
      until = now + 450.0;
    } else if (now > until) {
      held = std::max(held - 1.25 * dt / 1000.0, v);
    }
  };
  hold(vuL, m.vuLeftPeak, m.vuLeftHoldUntil);
  hold(vuR, m.vuRightPeak, m.vuRightHoldUntil);
  snap.vuLeftPeak = static_cast<float>(m.vuLeftPeak);
  snap.vuRightPeak = static_cast<float>(m.vuRightPeak);

  snap.phaseSignal = static_cast<float>(std::min(6.5 * std::max(rmsL, rmsR), 1.0));
  for (int p = 0; p < kPhasePointPairs; ++p) {
    // Takes one frame in 32 from the newest half; the last index is 2048 + 32 · 63 = 4064, inside
    // the copy.
    const int idx = kWindow + 32 * p;
    m.phasePtsScratch[2 * p] = std::clamp(m.copyL[idx] * 2.6f, -1.0f, 1.0f);
    m.phasePtsScratch[2 * p + 1] = std::clamp(m.copyR[idx] * 2.6f, -1.0f, 1.0f);
  }
  snap.phasePoints = m.phasePtsScratch;

  if (m.plan) {
    for (int k = 0; k < kFftSize; ++k) {
      m.fftIn[k] = (m.copyL[k] + m.copyR[k]) * 0.5f * m.hannWindow[k];
    }
    // Must run before the band loop, since the bin ranges depend on the sample rate.
    if (m.cachedSpecSampleRate != fs) m.rebuildBandMap(fs);
    m.computeMagnitudes();
    for (int band = 0; band < kSpectrumBands; ++band) {
      const int first = m.specIdx0[band], last = m.specIdx1[band];
      double sum = 0;
      for (int k = first; k <= last; ++k) sum += m.magnitudes[k];
      const double mean = sum / (last - first + 1);
      double target = 0;
      if (mean > 1e-12) {
        // A scaled mean of -96 dB gives 0 and one of -28 dB gives 1 before the tilt weight.
        // Weights above 1 can push the product past full scale, hence the outer minimum.
        const double level = 10.0 * std::log10(mean * std::ldexp(1.0, -22)) + 96.0;
        target = std::min(std::clamp(level / 68.0, 0.0, 1.0) * m.specTilt[band], 1.0);
      }
      float& v = m.smoothSpectrum[band];
      // Bars rise faster than they fall: from 0 towards 1 the first two calls give 0.68 and about
      // 0.90.
      const double rate = target > v ? 0.68 : 0.36;
      v = static_cast<float>(v + (target - v) * rate);
    }
  }
  snap.spectrum = m.smoothSpectrum;
  return snap;
}

std::string EQDspProcessor::diagnosticSummary() {
  double fs, volume, tilt;
  bool bypassed;
  std::string gains;
  {
    std::lock_guard<std::mutex> guard(lock);
    fs = sampleRate;
    volume = targetVolume;
    tilt = tiltDb;
    bypassed = targetBypassed;
    char buf[32];
    for (int i = 0; i < kBandCount; ++i) {
      std::snprintf(buf, sizeof buf, "%.1f", bands[i].gain);
      if (i) gains += ',';
      gains += buf;
    }
  }
  float inPeak, outPeak;
  uint64_t callbacks;
  double wet;
  {
    std::lock_guard<std::mutex> guard(telemetryLock);
    // Reading and clearing in one exchange keeps a peak stored in between from being lost. Each
    // summary thus covers the time since the previous one, whereas the callback count keeps
    // growing.
    inPeak = diagInPeak.exchange(0, std::memory_order_relaxed);
    outPeak = diagOutPeak.exchange(0, std::memory_order_relaxed);
    callbacks = diagCallbacks.load(std::memory_order_relaxed);
    // The published copy is read because currentWet belongs to the audio thread.
    wet = currentWetShared.load(std::memory_order_relaxed);
  }
  // Peaks too small to matter, including zero, print as -90 dB instead of going through the
  // logarithm.
  const double inDb = inPeak > 1e-5 ? 20.0 * std::log10(inPeak) : -90.0;
  const double outDb = outPeak > 1e-5 ? 20.0 * std::log10(outPeak) : -90.0;
  char line[512];
  std::snprintf(line, sizeof line,
                "sr=%.0f cb=%llu bypassed=%s wet=%.2f vol=%.2f inDb=%.1f outDb=%.1f tilt=%.1f "
                "bands=[%s]",
                fs, static_cast<unsigned long long>(callbacks), bypassed ? "true" : "false", wet,
                volume, inDb, outDb, tilt, gains.c_str());
  return line;
}

}  // namespace vornek
