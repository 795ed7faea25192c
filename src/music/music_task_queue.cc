/*
 * Implements the task queue twice: over a real SerialQueue whose wait sleeps the thread, and over
 * a manual clock whose wait only moves the time. The manual form keeps tasks sorted by due time in
 * milliseconds, while callers pass seconds.
 */
#include "music/music_task_queue.h"

#include <chrono>
#include <thread>

namespace vornek {

namespace {
// Negative and NaN delays become zero.
std::chrono::steady_clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}
}  // namespace

void SerialMusicQueue::post(Task task) { queue.post(std::move(task)); }

void SerialMusicQueue::postAfter(double seconds, Task task) {
  queue.postAfter(toDuration(seconds), std::move(task));
}

void SerialMusicQueue::wait(double seconds) { std::this_thread::sleep_for(toDuration(seconds)); }

void ManualMusicQueue::post(Task task) { postAfter(0, std::move(task)); }

void ManualMusicQueue::postAfter(double seconds, Task task) {
  std::lock_guard lock(mutex);
  tasks.emplace(clock.nowMs() + seconds * 1000.0, std::move(task));
}

void ManualMusicQueue::wait(double seconds) { clock.advanceMs(seconds * 1000.0); }

size_t ManualMusicQueue::runDue() {
  size_t count = 0;
  while (true) {
    Task task;
    {
      // The lock ends before the task runs, so a task can post again without deadlock. Tasks with
      // equal due times run in posting order.
      std::lock_guard lock(mutex);
      auto it = tasks.begin();
      if (it == tasks.end() || it->first > clock.nowMs() + 1e-6) break;
      task = std::move(it->second);
      tasks.erase(it);
    }
    task();
    ++count;
    if (afterEachTask) afterEachTask();
  }
  return count;
}

void ManualMusicQueue::advance(double seconds) {
  const double end = clock.nowMs() + seconds * 1000.0;
  runDue();
  while (true) {
    double next;
    {
      std::lock_guard lock(mutex);
      if (tasks.empty() || tasks.begin()->first > end) break;
      next = tasks.begin()->first;
    }
    // A task's wait() may already have moved the clock past next, or past end below; the clock
    // must not go back.
    if (next > clock.nowMs()) clock.setMs(next);
    runDue();
  }
  if (clock.nowMs() < end) clock.setMs(end);
}

size_t ManualMusicQueue::pendingCount() const {
  std::lock_guard lock(mutex);
  return tasks.size();
}

}  // namespace vornek
