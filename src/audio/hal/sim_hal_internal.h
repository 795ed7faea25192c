#pragma once

// Records shared by the files of the simulated backend, and by nothing else.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/hal/sim_hal.h"

namespace vornek {

// The newest `capacity` frames one output device played, mixed from every contributor (its
// own callbacks, an aggregate it clocks, the processes playing on it) by absolute frame.
struct SimHal::RecordingRing {
  RecordingRing(double rate, int64_t start, uint64_t cap)
      : sampleRate(rate), startNs(start), capacity(cap), left(cap, 0.0f), right(cap, 0.0f) {}

  // Real-time: fixed storage, one short lock.
  void add(uint64_t frame, const float* l, const float* r, size_t n) {
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t end = frame + n;
    if (end > clearedUpTo) {
      uint64_t from = std::max(clearedUpTo, end > capacity ? end - capacity : 0);
      for (uint64_t f = from; f < end; ++f) {
        left[f % capacity] = 0.0f;
        right[f % capacity] = 0.0f;
      }
      clearedUpTo = end;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint64_t f = frame + i;
      if (f + capacity < clearedUpTo) continue;  // older than what is kept
      left[f % capacity] += l[i];
      right[f % capacity] += r[i];
    }
  }

  const double sampleRate;  // effective rate of the device clock
  const int64_t startNs;    // simulated time of frame 0
  const uint64_t capacity;
  std::mutex lock;
  std::vector<float> left, right;  // guarded by lock
  uint64_t clearedUpTo = 0;        // guarded by lock
};

// A device or an aggregate: something with its own clock, buffers, callbacks and I/O thread.
struct SimHal::Clocked {
  enum class Kind { device, aggregate, tapAggregate };

  struct Voice {
    Signal signal;
    bool toOutput = false;
    uint8_t tapMask = 0;
  };

  struct Proc {
    IOProcID id;
    IOBlock block;
    bool started = false;
  };

  Clocked(AudioObjectID objectID, Kind k, double effectiveRate, uint32_t blockFrames, int64_t start)
      : id(objectID), kind(k), rate(effectiveRate), frames(blockFrames), startNs(start) {}

  ~Clocked() {
    {
      std::lock_guard<std::mutex> guard(handMutex);
      quit = true;
    }
    handCv.notify_all();
    if (thread.joinable()) thread.join();
  }

  void layoutBuffers(const std::vector<uint32_t>& inputs, const std::vector<uint32_t>& outputs) {
    auto build = [this](const std::vector<uint32_t>& layout, std::vector<float>& store,
                        std::vector<AudioBuffer>& bufs) {
      size_t total = 0;
      for (uint32_t ch : layout) total += size_t(ch) * frames;
      store.assign(total, 0.0f);
      bufs.clear();
      size_t offset = 0;
      for (uint32_t ch : layout) {
        bufs.push_back(
            AudioBuffer{ch, uint32_t(ch * frames * sizeof(float)), store.data() + offset});
        offset += size_t(ch) * frames;
      }
    };
    build(inputs, inStore, inBufs);
    build(outputs, outStore, outBufs);
    mixL.assign(frames, 0.0f);
    mixR.assign(frames, 0.0f);
  }

  int64_t dueNs(uint64_t block) const {
    return startNs + int64_t(std::llround(double(block) * frames * 1e9 / rate));
  }

  // Constant after construction.
  const AudioObjectID id;
  const Kind kind;
  const double rate;
  const uint32_t frames;
  const int64_t startNs;
  std::shared_ptr<RecordingRing> recording;  // where its output is heard, or none
  int64_t recordingOffset = 0;               // its frame 0 in the recording
  std::vector<AudioObjectID> tapIDs;         // aggregates: one input buffer per tap
  Signal inputSignal;                        // devices: what the input hears

  // Owned by the advancing thread.
  uint64_t blocksDone = 0;

  // Touched only by whichever thread runs the block (never two at once).
  std::vector<float> inStore, outStore, mixL, mixR;
  std::vector<AudioBuffer> inBufs, outBufs;
  std::array<Voice, kMaxProcesses> voices{};
  int voiceCount = 0;

  std::mutex callbackMutex;  // held while callbacks run, so stop and destroy wait for them
  std::vector<Proc> procs;   // guarded by callbackMutex
  std::atomic<int> startedProcs{0};

  std::mutex handMutex;  // guards the hand-off below and `thread`
  std::condition_variable handCv;
  std::thread thread;
  uint64_t firstPending = 0;
  uint64_t pending = 0;
  bool quit = false;
};

struct SimHal::DeviceRec {
  DeviceConfig config;
  AudioObjectID id = 0;
  std::vector<AudioObjectID> streamIDs;
  std::shared_ptr<Clocked> clocked;
  std::shared_ptr<RecordingRing> recording;
};

struct SimHal::TapRec {
  AudioObjectID id = 0;
  TapDescription description;
  double sampleRate = 48000;
};

struct SimHal::AggregateRec {
  AudioObjectID id = 0;
  AggregateDescription description;
  AudioObjectID clockDevice = kAudioObjectUnknown;
  double nominalRate = 48000;
  std::vector<uint32_t> outputChannels;
  std::vector<uint32_t> inputChannels;
  std::shared_ptr<Clocked> clocked;
};

struct SimHal::ProcessRec {
  ProcessConfig config;
  AudioObjectID objectID = 0;
};

struct SimHal::ListenerRec {
  ListenerID id;
  SystemProperty property;
  std::weak_ptr<SerialQueue> queue;
  std::function<void()> block;
};

struct SimHal::TimerRec {
  std::weak_ptr<SerialQueue> queue;
  std::function<void()> task;
};

struct SimHal::FailureRec {
  Op op;
  OSStatus status;
  std::optional<AudioObjectID> object;
  int remaining;
};

}  // namespace vornek
