#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "platform/serial_queue.h"
#include "platform/uptime_clock.h"

namespace vornek {

// Where the TV companion server reads the uptime from and how it waits: the handshake, pairing
// and listener-restart timeouts are due times on this clock. The program uses the system's
// monotonic clock and the queue's own timers; tests use ManualCompanionClock so that 15 s and
// 120 s pass in no time.
class CompanionClock {
 public:
  using Task = std::function<void()>;
  virtual ~CompanionClock() = default;

  virtual double uptimeSeconds() const = 0;

  // Runs `task` once `seconds` have passed on this clock: on `queue` for the system clock, on
  // the thread that advances a manual one. Callers pass tasks that only look up their owner
  // weakly and post to its queue, so where they run does not matter.
  virtual void callAfter(SerialQueue& queue, double seconds, Task task) = 0;

  // CLOCK_MONOTONIC and the queue's timers; lives for the whole process.
  static CompanionClock& system();
};

// Time moves only when advance() says so; due tasks then run on the advancing thread, in order
// of due time. Thread-safe.
class ManualCompanionClock : public CompanionClock {
 public:
  explicit ManualCompanionClock(double startSeconds = 1000.0) : now(startSeconds) {}

  double uptimeSeconds() const override {
    std::lock_guard<std::mutex> g(mutex);
    return now;
  }

  void callAfter(SerialQueue&, double seconds, Task task) override {
    std::lock_guard<std::mutex> g(mutex);
    tasks.emplace(now + seconds, std::move(task));
  }

  // Moves the clock forward, running each task as its due time is reached.
  void advance(double seconds) {
    std::unique_lock<std::mutex> g(mutex);
    const double until = now + seconds;
    while (!tasks.empty() && tasks.begin()->first <= until) {
      auto node = tasks.extract(tasks.begin());
      if (node.key() > now) now = node.key();
      g.unlock();
      node.mapped()();
      g.lock();
    }
    now = until;
  }

  size_t pendingTasks() const {
    std::lock_guard<std::mutex> g(mutex);
    return tasks.size();
  }

 private:
  mutable std::mutex mutex;
  double now;                         // guarded by mutex
  std::multimap<double, Task> tasks;  // due time -> task; guarded by mutex
};

}  // namespace vornek
