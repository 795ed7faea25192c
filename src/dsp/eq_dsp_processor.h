#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsp/eq_dsp_render.h"
#include "dsp/pcm_tap_ring.h"
#include "platform/triple_buffer.h"
#include "platform/uptime_clock.h"

namespace vornek {

// The program's single signal processor: the EQ parameter model and its 14-section biquad
// cascade, the per-block render chain (bypass cross-fade, mono, volume, transport fade, peak
// limiter) and the 4096-frame analysis ring behind the meters and spectrum. The render also
// fills the PCM tap (pcmTap()) that the TV PCM stream drains.
//
// Threading:
// - Setters and getters may be called from any thread; they hold `lock` briefly. A setter that
//   changes the filters designs the 14 sections outside the lock and commits them only if no
//   newer change came meanwhile (that one then commits its own, which includes ours).
// - process() runs on exactly one audio thread at a time (not re-entrant). It takes no lock:
//   every change publishes a complete RenderParams through a triple buffer, and each block
//   renders with the newest one published. It allocates nothing.
// - telemetrySnapshot() and diagnosticSummary() run on one thread (the main thread).
// - The PCM tap's reader side runs on one thread (the PCM queue); see PcmTapRing.
class EQDspProcessor {
 public:
  static constexpr int kBandCount = 8;
  static constexpr int kSectionCount = 14;
  static constexpr int kAnalysisFrames = 4096;
  static constexpr int kSpectrumBands = 160;
  static constexpr int kPhasePointPairs = 64;

  enum class FilterType { peaking, lowshelf, highshelf, notch, highpass, lowpass };
  // Exact, case-sensitive; nothing for any other text.
  static std::optional<FilterType> filterTypeFromRaw(std::string_view raw);
  static std::string_view rawValue(FilterType type);

  struct BandConfig {
    double frequency = 1000;
    double gain = 0;
    double q = 1;
    FilterType type = FilterType::peaking;
    bool operator==(const BandConfig&) const = default;
  };

  struct MasterFiltersConfig {
    bool hpfEnabled = false;
    double hpfFreq = 40;
    bool lpfEnabled = false;
    double lpfFreq = 14000;
    int64_t slopeDb = 12;  // only 24 selects the steep slope
    bool operator==(const MasterFiltersConfig&) const = default;
  };

  struct BiquadCoeffs {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    bool operator==(const BiquadCoeffs&) const = default;
  };

  struct BiquadState {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };

  struct TelemetrySnapshot {
    float vuLeft = 0, vuRight = 0;
    float vuLeftSmooth = 0, vuRightSmooth = 0;
    float vuLeftPeak = 0, vuRightPeak = 0;
    float peakDb = -60;
    float correlation = 0;
    float phaseSignal = 0;
    std::array<float, kSpectrumBands> spectrum{};
    std::array<float, 2 * kPhasePointPairs> phasePoints{};  // (left, right) pairs
  };

  // A consistent copy of the parameter set, for mirrors, summaries and tests.
  struct Parameters {
    double sampleRate;
    std::array<BandConfig, kBandCount> bands;
    double tiltDb;
    MasterFiltersConfig masterFilters;
    bool targetBypassed;
    bool targetMono;
    double targetVolume;
    double vuRmsTauMs;
    double transportFadeTarget;
    double transportFadeDurationSec;
    std::array<BiquadCoeffs, kSectionCount> coeffs;
  };

  static const std::array<BandConfig, kBandCount>& defaultBands();

  // The clock is the uptime source of the meters' peak hold; it must outlive the processor.
  explicit EQDspProcessor(const UptimeClock& clock = UptimeClock::system());
  ~EQDspProcessor();
  EQDspProcessor(const EQDspProcessor&) = delete;
  EQDspProcessor& operator=(const EQDspProcessor&) = delete;

  // --- Parameters (any thread) ---
  void setSampleRate(double rate);
  void setBands(std::span<const BandConfig> newBands);
  void setTiltDb(double db);
  void setMasterFilters(const MasterFiltersConfig& config);
  void setBypassed(bool bypassed);
  void setMono(bool mono);
  void setVolume(double volume);
  void setTransportFade(bool fadeOut, double durationSec);
  void setVuBallistics(std::string_view name);
  Parameters parameters() const;

  // The coefficients of one band, tilt shelf or master stage as the cascade uses them.
  static BiquadCoeffs designBand(const BandConfig& band, double sampleRate);

  // First and last FFT bin (of 2048) that spectrum band `band` averages at this sample rate.
  static std::pair<int, int> spectrumBandBins(double sampleRate, int band);

  // --- Audio thread ---
  // Strides are in samples between consecutive frames of one channel (1 = planar, 2 =
  // interleaved). Input and output may alias: each frame is read before it is written.
  void process(const float* inLeft, const float* inRight, ptrdiff_t inStride, float* outLeft,
               float* outRight, ptrdiff_t outStride, size_t frameCount);

  // --- Main thread ---
  TelemetrySnapshot telemetrySnapshot(bool active);
  std::string diagnosticSummary();

  // --- PCM queue ---
  // The rendered sound for the TV PCM stream; the render writes it while it is enabled.
  PcmTapRing& pcmTap() { return tvPcm; }

  // Counters for diagnostics and tests.
  uint64_t callbackCount() const { return diagCallbacks.load(std::memory_order_relaxed); }

 private:
  struct Impl;

  // Everything a block renders with, handed to the audio thread as one value.
  struct RenderParams {
    std::array<BiquadCoeffs, kSectionCount> coeffs;
    double sampleRate = 48000;  // the rate the coefficients were designed for
    bool bypassed = false;
    bool mono = false;
    double volume = 0.72;
    double fadeTarget = 1.0;
    double fadeDurationSec = 0.65;
    uint64_t resetSerial = 0;  // a new value clears the filter history before the block
  };
  // What the sections are designed from.
  struct DesignInput {
    double sampleRate;
    std::array<BandConfig, kBandCount> bands;
    double tiltDb;
    MasterFiltersConfig masterFilters;
  };
  static std::array<BiquadCoeffs, kSectionCount> designSections(const DesignInput& in);
  // After a change of the filters: takes `guard`'s lock again to commit and publish, unless a
  // newer change overtook this one. Called with the lock held; returns with it released.
  void redesign(std::unique_lock<std::mutex>& guard);
  void publishLocked();  // caller holds lock

  const UptimeClock& clock;

  // Parameter set; guarded by lock.
  mutable std::mutex lock;
  double sampleRate = 48000;
  std::array<BandConfig, kBandCount> bands;
  double tiltDb = -0.5;
  MasterFiltersConfig masterFilters;
  bool targetBypassed = false;
  bool targetMono = false;
  double targetVolume = 0.72;
  double vuRmsTauMs = 14.0;
  double transportFadeTarget = 1.0;
  double transportFadeDurationSec = 0.65;
  std::array<BiquadCoeffs, kSectionCount> coeffs;  // the committed design
  double coeffsSampleRate = 48000;                 // the rate `coeffs` were designed for
  uint64_t designSerial = 0;  // counts changes of the filters; the newest design commits
  // Counts sample-rate changes; the render clears its filter states when the value it sees
  // changes, at a block start, together with the sections for the new rate.
  uint64_t resetSerial = 0;
  uint64_t coeffsResetSerial = 0;
  // Writers publish under `lock`; the audio thread reads without it.
  TripleBuffer<RenderParams> handover;

  // Render state; audio thread only. The filter history of both channels sits side by side
  // (lane 0 left, lane 1 right) in the layout the render kernel uses; a section's input
  // history is the previous section's output history, so it is not stored twice.
  render::Stereo historyX1{}, historyX2{};
  std::array<render::Stereo, kSectionCount> historyY1{}, historyY2{};
  double currentWet = 1.0;
  double currentMono = 0.0;
  double currentVolume = 0.72;
  double transportFadePos = 1.0;
  double limiterEnv = 0.0;
  uint64_t seenResetSerial = 0;

  // Shared between the audio thread (writer) and readers, lock-free.
  std::atomic<float> diagInPeak{0};
  std::atomic<float> diagOutPeak{0};
  std::atomic<uint64_t> diagCallbacks{0};
  std::atomic<double> currentWetShared{1.0};              // published per block for the summary
  std::unique_ptr<std::atomic<uint32_t>[]> ringL, ringR;  // float bits, kAnalysisFrames each
  std::atomic<int> ringWriteIdx{0};
  std::mutex telemetryLock;  // serialises ring copies and diagnostic reads

  // One writer (the render), one reader (the PCM queue).
  PcmTapRing tvPcm;

  // Metering and spectrum state; telemetry thread only.
  std::unique_ptr<Impl> impl;
};

}  // namespace vornek
