#include "audio/hal/audio_hal.h"

#include "platform/serial_queue.h"

namespace vornek {

void AudioHal::scheduleAfter(const std::shared_ptr<SerialQueue>& queue,
                             std::chrono::milliseconds delay, std::function<void()> task) {
  queue->postAfter(delay, std::move(task));
}

}  // namespace vornek
