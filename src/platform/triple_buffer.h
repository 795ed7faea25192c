#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace vornek {

// Hands a value from one writer to one real-time reader without a lock: the reader always gets
// a complete value, the newest one published when it looked, and never waits. Three slots: the
// writer fills its own, then swaps it with the shared middle one in one atomic exchange; the
// reader, when the middle one is fresh, swaps it with its own. Neither ever touches the slot the
// other one holds.
//
// Threading: publish() on one thread at a time (callers serialise writers, e.g. with a mutex
// the reader never takes); read() on one thread at a time (the audio thread). T is copied, so
// keep it a plain value of fixed size: nothing on the reader's side allocates.
template <typename T>
class TripleBuffer {
 public:
  explicit TripleBuffer(const T& initial = T{}) { slots.fill(initial); }
  TripleBuffer(const TripleBuffer&) = delete;
  TripleBuffer& operator=(const TripleBuffer&) = delete;

  // Writer. The value becomes the reader's at its next read().
  void publish(const T& value) {
    slots[writeSlot] = value;
    // Release: the slot's contents are visible to whoever takes it with acquire.
    const uint8_t previous =
        middle.exchange(uint8_t(writeSlot | kFresh), std::memory_order_acq_rel);
    writeSlot = previous & kIndex;
  }

  // Real-time reader: the newest complete value; stays valid until the next read().
  const T& read() {
    if (middle.load(std::memory_order_relaxed) & kFresh) {
      const uint8_t previous = middle.exchange(readSlot, std::memory_order_acq_rel);
      readSlot = previous & kIndex;
    }
    return slots[readSlot];
  }

 private:
  static constexpr uint8_t kIndex = 0x3;
  static constexpr uint8_t kFresh = 0x4;

  std::array<T, 3> slots;
  uint8_t writeSlot = 0;           // writer only
  std::atomic<uint8_t> middle{1};  // slot index, plus kFresh once published and not yet read
  uint8_t readSlot = 2;            // reader only
};

}  // namespace vornek
