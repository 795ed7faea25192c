/*
 * Moves and shapes the engine's sound on the device I/O threads. A callback first turns the
 * adapter's buffer list into a strided left/right view, then works on that view. On the aggregate
 * route the processed sound goes straight to the output, while on the bridge and microphone routes
 * one callback writes it to ringBuffer and the output callbacks read it back at their own rate.
 * Settings reach these functions through atomics, so none of them takes the engine's lock.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/core_audio_tap_engine.h"

namespace vornek {

namespace {

// Applied once per frame: after n frames 0.998^n of the distance to the target is left. At 48 kHz
// that is about 37 % after 500 frames (10 ms).
constexpr float kMuteRampCoefficient = 0.002f;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Audio threads

std::optional<CoreAudioTapEngine::StereoView> CoreAudioTapEngine::stereoView(
    const AudioBufferList& list) {
  const AudioBuffer* first = nullptr;
  const AudioBuffer* second = nullptr;
  for (uint32_t i = 0; i < list.numberBuffers && list.buffers; ++i) {
    const AudioBuffer& b = list.buffers[i];
    if (!b.data || b.dataByteSize == 0 || b.numberChannels == 0) continue;
    if (!first) {
      first = &b;
    } else {
      second = &b;
      break;
    }
  }
  if (!first) return std::nullopt;
  // Two separate buffers make a pair only when both are mono; a mono buffer followed by a
  // multichannel one would need two strides, so the mono one then feeds both sides.
  if (first->numberChannels == 1 && second && second->numberChannels == 1) {
    const size_t frames = std::min(first->dataByteSize, second->dataByteSize) / sizeof(float);
    return StereoView{first->data, second->data, 1, frames};
  }
  const uint32_t ch = first->numberChannels;
  const size_t frames = first->dataByteSize / (sizeof(float) * ch);
  if (frames == 0) return std::nullopt;
  // The stride is the channel count: 12288 bytes with 6 channels give 512 frames, and channels
  // past the second are ignored. A mono buffer yields the same pointer for both sides, which
  // applyLocalMuteRamp tests for.
  return StereoView{first->data, ch >= 2 ? first->data + 1 : first->data, ptrdiff_t(ch), frames};
}

// Real-time: memset of the backend's buffers.
void CoreAudioTapEngine::zeroBuffers(AudioBufferList& list) {
  for (uint32_t i = 0; i < list.numberBuffers && list.buffers; ++i) {
    AudioBuffer& b = list.buffers[i];
    if (b.data && b.dataByteSize) std::memset(b.data, 0, b.dataByteSize);
  }
}

// Real-time: one atomic load, then arithmetic on the view.
void CoreAudioTapEngine::applyLocalMuteRamp(const StereoView& view, size_t frames) {
  const bool muted = rtMuted.load(std::memory_order_relaxed);
  float gain = localOutputGain.load(std::memory_order_relaxed);
  float target;
  if (muted) {
    target = 0.0f;
  } else if (gain < 0.9999f) {
    target = 1.0f;
  } else {
    return;
  }
  // With a mono output both pointers name the same samples, and scaling both would apply the gain
  // twice.
  const bool sameChannel = view.left == view.right;
  for (size_t i = 0; i < frames; ++i) {
    gain += (target - gain) * kMuteRampCoefficient;
    view.left[ptrdiff_t(i) * view.stride] *= gain;
    if (!sameChannel) view.right[ptrdiff_t(i) * view.stride] *= gain;
  }
  // The ramp nears its target without reaching it. The snap makes the gain exactly 1 after an
  // unmute, so later blocks leave early and pass unaltered.
  if (std::fabs(gain - target) < 1e-4f) gain = target;
  localOutputGain.store(gain, std::memory_order_relaxed);
}

// Real-time: process() plus the mute ramp; nothing allocated, no lock.
void CoreAudioTapEngine::aggregateCallback(const AudioBufferList& input, AudioBufferList& output) {
  // Clearing first means that an early return, frames past n and channels beyond the first two all
  // play as silence.
  zeroBuffers(output);
  auto in = stereoView(input);
  auto out = stereoView(output);
  if (!in || !out) return;
  const size_t n = std::min(in->frames, out->frames);
  if (n > 0) {
    dsp->process(in->left, in->right, in->stride, out->left, out->right, out->stride, n);
  }
  applyLocalMuteRamp(*out, n);
}

// Real-time: process() into the preallocated scratch, then one ring write.
void CoreAudioTapEngine::tapCallback(const AudioBufferList& input) {
  auto in = stereoView(input);
  if (!in) return;
  // The scratch buffers bound the block; input frames beyond kMaxCallbackFrames are dropped.
  const size_t n = std::min(in->frames, kMaxCallbackFrames);
  dsp->process(in->left, in->right, in->stride, scratchL.data(), scratchR.data(), 1, n);
  ringBuffer.write(scratchL.data(), scratchR.data(), int64_t(n));
}

// Real-time: one ring read, then the mute ramp.
void CoreAudioTapEngine::primaryOutputCallback(AudioBufferList& output, double ratio,
                                               bool isAirPlay) {
  zeroBuffers(output);
  auto out = stereoView(output);
  if (!out) return;
  ringBuffer.read(out->left, out->right, out->stride, int64_t(out->frames), ratio);
  if (!isAirPlay) applyLocalMuteRamp(*out, out->frames);
}

// Real-time: atomic loads, one secondary ring read.
void CoreAudioTapEngine::secondaryOutputCallback(AudioBufferList& output, double ratio,
                                                 double tapRate) {
  zeroBuffers(output);
  if (rtMuted.load(std::memory_order_relaxed)) return;
  const double delayMs = rtDualDelayMs.load(std::memory_order_relaxed);
  const float volume = rtDualVolume.load(std::memory_order_relaxed);
  auto out = stereoView(output);
  if (!out) return;
  // The delay counts frames at the tap's rate, as the ring holds them: 500 ms at 44100 Hz is
  // 22050. The floor at zero matters because converting a negative double to an unsigned type is
  // undefined.
  const auto delayFrames = uint64_t(std::max(0.0, delayMs * tapRate / 1000.0));
  ringBuffer.readSecondary(out->left, out->right, out->stride, int64_t(out->frames), delayFrames,
                           ratio, volume);
}

// Real-time: gain and clamp into preallocated buffers, process(), optionally one ring write.
void CoreAudioTapEngine::micCallback(const AudioBufferList& input) {
  auto in = stereoView(input);
  if (!in) return;
  const float gain = rtMicGain.load(std::memory_order_relaxed);
  const bool monitor = rtMicMonitor.load(std::memory_order_relaxed);
  const size_t n = std::min(in->frames, kMaxCallbackFrames);
  auto shape = [gain](float x) {
    const float y = x * gain;
    // std::clamp lets a NaN through, so non-finite samples become silence before they can reach
    // the processor.
    return std::isfinite(y) ? std::clamp(y, -4.0f, 4.0f) : 0.0f;
  };
  for (size_t i = 0; i < n; ++i) {
    micInL[i] = shape(in->left[ptrdiff_t(i) * in->stride]);
    micInR[i] = shape(in->right[ptrdiff_t(i) * in->stride]);
  }
  dsp->process(micInL.data(), micInR.data(), 1, scratchL.data(), scratchR.data(), 1, n);
  if (monitor) ringBuffer.write(scratchL.data(), scratchR.data(), int64_t(n));
}

// Real-time: one ring read.
void CoreAudioTapEngine::monitorCallback(AudioBufferList& output, double ratio) {
  zeroBuffers(output);
  auto out = stereoView(output);
  if (!out) return;
  // The exchange clears the flag as it reads it, so one monitor start restarts the reader once, on
  // the reader's own thread.
  if (rtMonitorStarting.exchange(false, std::memory_order_acq_rel)) ringBuffer.restartReader();
  ringBuffer.read(out->left, out->right, out->stride, int64_t(out->frames), ratio);
}

}  // namespace vornek
