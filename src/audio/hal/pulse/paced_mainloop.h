#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct pa_mainloop;
struct pa_mainloop_api;
struct pollfd;

namespace vornek {

// libpulse's main loop on a thread of its own, locked and signalled like pa_threaded_mainloop,
// with one difference: two waits for the server are at least `minimumWake` apart.
//
// A sound server hands a low-latency recording client every chunk its sink renders, every
// 2.5 ms or so, and answers each of our writes with a request and a memory release; on a
// virtual machine each of those wake-ups cost more than the audio work itself (about 1,300 a
// second while a player with a 10 ms buffer played). Waiting out the rest of the interval
// before polling lets the messages collect and be handled in one pass, as a client that runs
// on its own clock does, at the cost of at most `minimumWake` of latency. Polls that need not
// wait (work is already pending) are never held back.
class PacedMainloop {
 public:
  PacedMainloop(std::string threadName, std::chrono::microseconds minimumWake);
  ~PacedMainloop();  // stops the thread first if it still runs
  PacedMainloop(const PacedMainloop&) = delete;
  PacedMainloop& operator=(const PacedMainloop&) = delete;

  pa_mainloop_api* api() const { return loopApi; }

  // `atThreadStart` runs on the new thread before it takes the lock (real-time priority).
  void start(std::function<void()> atThreadStart = {});
  // Call without the lock, never from the loop's thread.
  void stop();

  // The loop's lock, held by the thread whenever it dispatches. Recursive, but `wait` must be
  // called with it held exactly once.
  void lock() { mutex.lock(); }
  void unlock() { mutex.unlock(); }
  // Wakes every thread blocked in `wait`; callable with the lock held, from any thread.
  void signal() { condition.notify_all(); }
  // Releases the lock until `signal` (or spuriously): callers check their condition in a loop.
  void wait() { condition.wait(mutex); }
  bool inThread() const { return std::this_thread::get_id() == threadId.load(); }
  // Zero: a wake-up for every message, as pa_threaded_mainloop does.
  void setMinimumWake(std::chrono::microseconds wake) { minimumWake = wake; }

 private:
  static int poll(pollfd* fds, unsigned long count, int timeoutMs, void* userdata);

  const std::string threadName;
  std::atomic<std::chrono::microseconds> minimumWake;
  pa_mainloop* loop = nullptr;
  pa_mainloop_api* loopApi = nullptr;
  std::recursive_mutex mutex;
  std::condition_variable_any condition;
  std::thread thread;
  std::atomic<std::thread::id> threadId{};
  std::chrono::steady_clock::time_point lastWake{};  // the loop's thread only
};

}  // namespace vornek
