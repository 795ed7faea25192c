#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vornek {

// The main thread's loop as components see it: they post completions and callbacks here so
// that the shell only ever runs on one thread. The program uses the GLib main context; tests
// use PumpableMainLoop and decide when tasks run.
//
// Thread safety: post and postAfter may be called from any thread.
class MainLoop {
 public:
  using Task = std::function<void()>;
  virtual ~MainLoop() = default;
  virtual void post(Task task) = 0;
  virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;
  // True on the thread that runs this loop's tasks.
  virtual bool isMainThread() const = 0;
};

// A loop that runs tasks only when the owner pumps it. Delayed tasks use the steady clock and
// become due in order of their due time.
class PumpableMainLoop : public MainLoop {
 public:
  PumpableMainLoop();

  void post(Task task) override;
  void postAfter(std::chrono::milliseconds delay, Task task) override;
  bool isMainThread() const override;

  // Runs every task that is due now, including ones posted by those tasks. Returns the count.
  size_t runPending();
  // Pumps until pred() is true or timeout elapses; returns pred()'s last value.
  bool runUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Pumps for the given time, running tasks as they become due.
  void runFor(std::chrono::milliseconds duration);

 private:
  using Clock = std::chrono::steady_clock;
  std::thread::id ownerThread;  // the thread that constructed the loop
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;                          // guarded by mutex
  std::multimap<Clock::time_point, Task> delayed;  // guarded by mutex
};

}  // namespace vornek
