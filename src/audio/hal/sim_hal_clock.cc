/*
 * Moves simulated time forward and produces the audio due along the way. advance() and the
 * free-running thread both go through advanceTo(), which holds advanceMutex and finds the blocks
 * and scheduled tasks that are due. It runs a block itself through runBlock() or, if the clock has
 * a started callback, hands it to that clock's I/O thread: it sets firstPending and pending, then
 * waits until the I/O thread has put pending back to 0. blocksDone moves on after that and tells
 * which block comes next.
 */
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "audio/hal/sim_hal_internal.h"
#include "platform/serial_queue.h"

namespace vornek {

// ---------------------------------------------------------------------------------------------
// Clocks and I/O threads

void SimHal::silence(Clocked& clocked) {
  // runBlock() holds callbackMutex while callbacks run, so this waits for one in progress and must
  // not be called from a callback of the same clock.
  std::lock_guard<std::mutex> guard(clocked.callbackMutex);
  clocked.procs.clear();
  clocked.startedProcs = 0;
}

void SimHal::ensureThread(Clocked& c) {
  std::lock_guard<std::mutex> guard(c.handMutex);
  if (c.thread.joinable()) return;
  c.thread = std::thread(&SimHal::ioThreadMain, &c, this);
}

void SimHal::ioThreadMain(Clocked* c, SimHal* hal) {
  char name[16];
  std::snprintf(name, sizeof name, "sim-io %u", unsigned(c->id % 100000));
  pthread_setname_np(pthread_self(), name);
  std::unique_lock<std::mutex> lock(c->handMutex);
  for (;;) {
    c->handCv.wait(lock, [c] { return c->quit || c->pending > 0; });
    if (c->quit) return;
    const uint64_t count = c->pending;
    lock.unlock();
    for (uint64_t k = 0; k < count; ++k) hal->runBlock(*c, true);
    lock.lock();
    // Cleared after the last block rather than when the count is read, since the advancing thread
    // takes 0 to mean that the audio is done.
    c->pending = 0;
    c->handCv.notify_all();
  }
}

// Real-time: everything below writes preallocated storage; the locks are short and never held
// together.
void SimHal::runBlock(Clocked& c, bool withCallbacks) {
  const uint64_t block = c.firstPending++;
  const uint64_t frame0 = block * c.frames;
  // Time comes from the absolute frame number, not from a running sum, so rounding does not build
  // up: at 48000 Hz with 512 frames, block 3 starts at frame 1536, 0.032 s after startNs.
  const double t0 = double(c.startNs) / 1e9 + double(frame0) / c.rate;
  const double dt = 1.0 / c.rate;
  {
    std::lock_guard<std::mutex> guard(mutex);
    snapshotFor(c);
  }

  // Inputs: a device hears its input signal, an aggregate hears its taps.
  for (size_t b = 0; b < c.inBufs.size(); ++b) {
    AudioBuffer& buf = c.inBufs[b];
    const uint32_t ch = buf.numberChannels;
    for (uint32_t i = 0; i < c.frames; ++i) {
      const double t = t0 + i * dt;
      for (uint32_t k = 0; k < ch; ++k) {
        float v = 0.0f;
        if (c.kind == Clocked::Kind::device) {
          v = c.inputSignal.sample(t, int(k));
        } else {
          for (int p = 0; p < c.voiceCount; ++p) {
            if (c.voices[size_t(p)].tapMask & (1u << b))
              v += c.voices[size_t(p)].signal.sample(t, int(k));
          }
        }
        buf.data[size_t(i) * ch + k] = v;
      }
    }
  }

  std::fill(c.mixL.begin(), c.mixL.end(), 0.0f);
  std::fill(c.mixR.begin(), c.mixR.end(), 0.0f);
  // An aggregate skips this, as processes reach the recording through the device they play on;
  // adding them here too would count them twice.
  if (c.kind == Clocked::Kind::device) {
    for (int p = 0; p < c.voiceCount; ++p) {
      const Clocked::Voice& v = c.voices[size_t(p)];
      if (!v.toOutput) continue;
      for (uint32_t i = 0; i < c.frames; ++i) {
        const double t = t0 + i * dt;
        c.mixL[i] += v.signal.sample(t, 0);
        c.mixR[i] += v.signal.sample(t, 1);
      }
    }
  }

  if (withCallbacks) {
    std::lock_guard<std::mutex> guard(c.callbackMutex);
    AudioBufferList in{uint32_t(c.inBufs.size()), c.inBufs.data()};
    for (auto& proc : c.procs) {
      if (!proc.started) continue;
      AudioBufferList out{uint32_t(c.outBufs.size()), c.outBufs.data()};
      proc.block(in, out);
      // What the device plays: the first two channels, a mono device on both sides.
      const AudioBuffer* first = nullptr;
      const AudioBuffer* second = nullptr;
      for (const auto& b : c.outBufs) {
        if (b.numberChannels == 0) continue;
        if (!first) {
          first = &b;
        } else if (!second) {
          second = &b;
        }
      }
      if (!first) continue;
      const uint32_t ch = first->numberChannels;
      for (uint32_t i = 0; i < c.frames; ++i) {
        const float l = first->data[size_t(i) * ch];
        // Samples are interleaved: a stereo buffer gives channels 0 and 1, layout {1, 1} takes the
        // right side from the second buffer, and {1} alone repeats the left.
        const float r = ch >= 2 ? first->data[size_t(i) * ch + 1]
                                : (second ? second->data[size_t(i) * second->numberChannels] : l);
        c.mixL[i] += l;
        c.mixR[i] += r;
      }
    }
  }

  if (c.recording) {
    // add() sums by absolute frame, so a device and the aggregate it clocks can arrive in either
    // order. With an offset of 4800, an aggregate's frame 512 lands on frame 5312.
    c.recording->add(uint64_t(c.recordingOffset) + frame0, c.mixL.data(), c.mixR.data(), c.frames);
  }
}

void SimHal::advance(std::chrono::nanoseconds duration) {
  int64_t target;
  {
    std::lock_guard<std::mutex> guard(mutex);
    target = nowNs + duration.count();
  }
  advanceTo(target, false);
}

double SimHal::nowSeconds() const {
  std::lock_guard<std::mutex> guard(mutex);
  return double(nowNs) / 1e9;
}

void SimHal::advanceTo(int64_t targetNs, bool concurrent) {
  std::lock_guard<std::mutex> advancing(advanceMutex);
  // Call with `mutex` held. The shared_ptr copies keep a clock alive if its device is removed
  // while the blocks run.
  auto allClocks = [this] {
    std::vector<std::shared_ptr<Clocked>> all;
    for (const auto& [id, d] : devices) all.push_back(d->clocked);
    for (const auto& [id, a] : aggregates) all.push_back(a->clocked);
    return all;
  };

  if (concurrent) {
    // Every clock runs all its due blocks at once on its own thread; then the due tasks run.
    std::vector<std::pair<std::shared_ptr<Clocked>, uint64_t>> work;
    {
      std::lock_guard<std::mutex> guard(mutex);
      for (auto& c : allClocks()) {
        // A block is due at its start time: at 48000 Hz and 512 frames, a clock started at 0 has
        // two blocks due by 11 ms, those at 0 and 10.67 ms.
        uint64_t n = 0;
        while (c->dueNs(c->blocksDone + n) <= targetNs) ++n;
        if (n) work.emplace_back(c, n);
      }
    }
    std::vector<std::pair<std::shared_ptr<Clocked>, uint64_t>> handed;
    for (auto& [c, n] : work) {
      if (c->startedProcs.load() > 0) {
        ensureThread(*c);
        {
          std::lock_guard<std::mutex> guard(c->handMutex);
          c->firstPending = c->blocksDone;
          c->pending = n;
        }
        c->handCv.notify_all();
        handed.emplace_back(c, n);
      } else {
        c->firstPending = c->blocksDone;
        for (uint64_t k = 0; k < n; ++k) runBlock(*c, false);
      }
    }
    // Not a structured binding: clang before 16 cannot capture one in the lambda.
    for (const auto& entry : handed) {
      Clocked& c = *entry.first;
      std::unique_lock<std::mutex> lock(c.handMutex);
      c.handCv.wait(lock, [&] { return c.pending == 0 || c.quit; });
    }
    for (auto& [c, n] : work) c->blocksDone += n;
  }

  for (;;) {
    std::unique_lock<std::mutex> lock(mutex);
    std::shared_ptr<Clocked> next;
    int64_t nextDue = std::numeric_limits<int64_t>::max();
    if (!concurrent) {
      for (auto& c : allClocks()) {
        int64_t due = c->dueNs(c->blocksDone);
        // The strict comparison lets the first clock win a tie, so devices come before aggregates
        // and lower IDs come first.
        if (due < nextDue) {
          nextDue = due;
          next = c;
        }
      }
    }
    // At equal times the block runs before the task. In concurrent mode nextDue stays at its
    // maximum, so this loop handles the tasks alone.
    const bool timerFirst = !timers.empty() && timers.begin()->first < nextDue;
    const int64_t due = timerFirst ? timers.begin()->first : nextDue;
    if (due > targetNs) {
      nowNs = std::max(nowNs, targetNs);
      return;
    }
    nowNs = std::max(nowNs, due);
    if (timerFirst) {
      TimerRec timer = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      lock.unlock();
      // Running it to completion before the clock moves on keeps delays scheduled by the task
      // measured from its due time.
      if (auto q = timer.queue.lock()) q->sync(timer.task);
      continue;
    }
    lock.unlock();
    // The I/O thread is idle while pending is 0, so this needs no lock; taking handMutex below
    // makes the value visible to it.
    next->firstPending = next->blocksDone;
    if (next->startedProcs.load() > 0) {
      ensureThread(*next);
      std::unique_lock<std::mutex> hand(next->handMutex);
      next->pending = 1;
      next->handCv.notify_all();
      next->handCv.wait(hand, [&] { return next->pending == 0 || next->quit; });
    } else {
      runBlock(*next, false);
    }
    ++next->blocksDone;
  }
}

void SimHal::startFreeRunning() {
  if (freeRunning.exchange(true)) return;
  freeRunner = std::thread([this] {
    pthread_setname_np(pthread_self(), "sim-clock");
    // Each target is measured from this one start, so a late wake-up is made up on the next pass
    // instead of adding to a lag.
    const auto wall0 = std::chrono::steady_clock::now();
    int64_t sim0;
    {
      std::lock_guard<std::mutex> guard(mutex);
      sim0 = nowNs;
    }
    while (freeRunning.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - wall0);
      advanceTo(sim0 + elapsed.count(), true);
    }
  });
}

void SimHal::stopFreeRunning() {
  if (!freeRunning.exchange(false)) return;
  // The joined thread may itself be waiting for a callback or a scheduled task, so calling this
  // from either would deadlock.
  if (freeRunner.joinable()) freeRunner.join();
}
}  // namespace vornek
