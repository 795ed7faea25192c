#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/uptime_clock.h"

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
  // The time postAfter() measures delays on; components that schedule by due time read it here
  // so that a test's clock governs them too. The GLib loop's timeouts run on the monotonic
  // clock, which is the steady clock.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }
};

// A loop that runs tasks only when the owner pumps it. Delayed tasks become due, in order of
// their due time, on the loop's clock: the system's monotonic clock, or a ManualClock that the
// test and runFor() move, so that code waiting seconds of loop time runs in no time at all.
class PumpableMainLoop : public MainLoop {
 public:
  // On the system's monotonic clock: runFor() waits in real time.
  PumpableMainLoop();
  // On `clock`, which must outlive the loop. Time moves only when runFor() or the test moves
  // it; runPending() then runs whatever fell due.
  explicit PumpableMainLoop(ManualClock& clock);

  void post(Task task) override;
  void postAfter(std::chrono::milliseconds delay, Task task) override;
  bool isMainThread() const override;
  std::chrono::steady_clock::time_point now() const override;

  // Runs every task that is due now, including ones posted by those tasks. Returns the count.
  size_t runPending();
  // Pumps until pred() is true or `timeout` of real time elapses; returns pred()'s last value.
  // For waiting on other threads, so the timeout is always on the wall clock and only bounds a
  // failure: a manual clock does not move meanwhile.
  bool runUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Pumps for the given loop time, running tasks as they become due. On a manual clock it
  // moves the clock from one due task to the next and returns at once.
  void runFor(std::chrono::milliseconds duration);

 private:
  // Waits on `wake` until a task is ready, a delayed one is due, or untilMs (loop time, a real
  // wait on the system clock) has passed; `lock` holds mutex.
  void waitLocked(std::unique_lock<std::mutex>& lock, double untilMs);

  const UptimeClock& clock;     // constant
  ManualClock* const manual;    // constant; the same clock when it is a manual one
  std::thread::id ownerThread;  // the thread that constructed the loop
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;               // guarded by mutex
  std::multimap<double, Task> delayed;  // by due time in ms of `clock`; guarded by mutex
};

}  // namespace vornek
