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
    wake.wait_until(lock, until, [&] { return !ready.empty(); });
  }
}

void PumpableMainLoop::runFor(std::chrono::milliseconds duration) {
  auto deadline = Clock::now() + duration;
  runUntil([&] { return Clock::now() >= deadline; }, duration + std::chrono::milliseconds(1));
}

}  // namespace vornek
