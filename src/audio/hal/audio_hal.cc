/*
 * Gives backends a default delayed post and sets up the sample storage and buffer lists their
 * callbacks reuse.
 */
#include "audio/hal/audio_hal.h"

#include <algorithm>

#include "platform/serial_queue.h"

namespace vornek {

void AudioHal::scheduleAfter(const std::shared_ptr<SerialQueue>& queue,
                             std::chrono::milliseconds delay, std::function<void()> task) {
  queue->postAfter(delay, std::move(task));
}

void IOBlockBuffers::allocate(uint32_t inChannels, uint32_t outChannels, uint32_t maxFrames) {
  // A side without channels still gets one channel of storage: 0 channels and 512 frames give 512
  // floats, though its list counts no buffer.
  inData.assign(size_t(maxFrames) * std::max(inChannels, 1u), 0.f);
  outData.assign(size_t(maxFrames) * std::max(outChannels, 1u), 0.f);
  // Byte size starts at 0, since only capacity is known here.
  inBuffer = {inChannels, 0, inData.data()};
  outBuffer = {outChannels, 0, outData.data()};
  inList = {inChannels ? 1u : 0u, &inBuffer};
  outList = {outChannels ? 1u : 0u, &outBuffer};
  emptyList = {0, nullptr};
}

}  // namespace vornek
