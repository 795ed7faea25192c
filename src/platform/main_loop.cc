#include "platform/main_loop.h"

namespace vornek {

PumpableMainLoop::PumpableMainLoop() : ownerThread(std::this_thread::get_id()) {}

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
    delayed.emplace(Clock::now() + delay, std::move(task));
  }
  wake.notify_all();
}

bool PumpableMainLoop::isMainThread() const { return std::this_thread::get_id() == ownerThread; }

size_t PumpableMainLoop::runPending() {
  size_t count = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> guard(mutex);
      auto now = Clock::now();
      if (!delayed.empty() && delayed.begin()->first <= now) {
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

bool PumpableMainLoop::runUntil(const std::function<bool()>& pred,
                                std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    runPending();
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(mutex);
    auto until = deadline;
    if (!delayed.empty() && delayed.begin()->first < until) until = delayed.begin()->first;
    // Short waits keep predicates that depend on other threads' state responsive.
    auto cap = Clock::now() + std::chrono::milliseconds(5);
    if (cap < until) until = cap;
    wake.wait_until(lock, until, [&] {
      return !ready.empty() || (!delayed.empty() && delayed.begin()->first < until);
    });
  }
}

void PumpableMainLoop::runFor(std::chrono::milliseconds duration) {
  // Only the clock ends this wait, so it sleeps until a task is posted or falls due rather than
  // polling: long-running harnesses pump with it and should cost nothing while idle.
  auto deadline = Clock::now() + duration;
  for (;;) {
    runPending();
    if (Clock::now() >= deadline) return;
    std::unique_lock<std::mutex> lock(mutex);
    auto until = deadline;
    if (!delayed.empty() && delayed.begin()->first < until) until = delayed.begin()->first;
    wake.wait_until(lock, until, [&] {
      return !ready.empty() || (!delayed.empty() && delayed.begin()->first < until);
    });
  }
}

}  // namespace vornek
