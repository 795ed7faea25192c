#include "platform/main_loop.h"

#include <algorithm>

namespace vornek {

PumpableMainLoop::PumpableMainLoop()
    : clock(UptimeClock::system()), manual(nullptr), ownerThread(std::this_thread::get_id()) {}

PumpableMainLoop::PumpableMainLoop(ManualClock& manualClock)
    : clock(manualClock), manual(&manualClock), ownerThread(std::this_thread::get_id()) {}

void PumpableMainLoop::post(Task task) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    ready.push_back(std::move(task));
  }
  wake.notify_all();
}

void PumpableMainLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    delayed.emplace(clock.nowMs() + double(delay.count()), std::move(task));
  }
  wake.notify_all();
}

bool PumpableMainLoop::isMainThread() const { return std::this_thread::get_id() == ownerThread; }

std::chrono::steady_clock::time_point PumpableMainLoop::now() const {
  // The system clock is CLOCK_MONOTONIC, the steady clock's own, so this is steady_clock::now()
  // for the default loop.
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::milli>(clock.nowMs())));
}

size_t PumpableMainLoop::runPending() {
  size_t count = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!delayed.empty() && delayed.begin()->first <= clock.nowMs()) {
        // A due delayed task is moved behind what is already ready, as a real loop would.
        ready.push_back(std::move(delayed.begin()->second));
        delayed.erase(delayed.begin());
        continue;
      }
      if (ready.empty()) break;
      task = std::move(ready.front());
      ready.pop_front();
    }
    task();
    ++count;
  }
  return count;
}

void PumpableMainLoop::waitLocked(std::unique_lock<std::mutex>& lock, double untilMs) {
  if (!delayed.empty()) untilMs = std::min(untilMs, delayed.begin()->first);
  const double waitMs = untilMs - clock.nowMs();
  if (waitMs <= 0) return;
  wake.wait_for(lock, std::chrono::duration<double, std::milli>(waitMs), [&] {
    return !ready.empty() || (!delayed.empty() && delayed.begin()->first < untilMs);
  });
}

bool PumpableMainLoop::runUntil(const std::function<bool()>& pred,
                                std::chrono::milliseconds timeout) {
  const double deadline = UptimeClock::system().nowMs() + double(timeout.count());
  for (;;) {
    runPending();
    if (pred()) return true;
    const double now = UptimeClock::system().nowMs();
    if (now >= deadline) return false;
    // Short waits keep predicates that depend on other threads' state responsive.
    const double until = std::min(deadline, now + 5.0);
    std::unique_lock<std::mutex> lock(mutex);
    if (manual) {
      wake.wait_for(lock, std::chrono::duration<double, std::milli>(until - now),
                    [&] { return !ready.empty(); });
    } else {
      waitLocked(lock, until);
    }
  }
}

void PumpableMainLoop::runFor(std::chrono::milliseconds duration) {
  const double deadline = clock.nowMs() + double(duration.count());
  if (manual) {
    // Each delayed task runs with the clock at its due time, as it would have in real time.
    for (;;) {
      runPending();
      double next;
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (delayed.empty() || delayed.begin()->first > deadline) break;
        next = delayed.begin()->first;
      }
      if (next > manual->nowMs()) manual->setMs(next);
    }
    if (deadline > manual->nowMs()) manual->setMs(deadline);
    runPending();
    return;
  }
  // Only the clock ends this wait, so it sleeps until a task is posted or falls due rather than
  // polling: long-running harnesses pump with it and should cost nothing while idle.
  for (;;) {
    runPending();
    if (clock.nowMs() >= deadline) return;
    std::unique_lock<std::mutex> lock(mutex);
    waitLocked(lock, deadline);
  }
}

}  // namespace vornek
