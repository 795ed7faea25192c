#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/serial_queue.h"
#include "platform/uptime_clock.h"

namespace vornek {

// The controller's view of a serial queue: posting, delayed posting and a wait that blocks the
// queue (a skip waits for the player to settle). Separating the wait from the thread lets tests
// run the fade and skip timelines on a manual clock without sleeping.
class MusicTaskQueue {
 public:
  using Task = std::function<void()>;
  virtual ~MusicTaskQueue() = default;
  virtual void post(Task task) = 0;
  virtual void postAfter(double seconds, Task task) = 0;
  // Blocks the queue (called only from a task running on it).
  virtual void wait(double seconds) = 0;
};

// A SerialQueue underneath: the program's form.
class SerialMusicQueue : public MusicTaskQueue {
 public:
  explicit SerialMusicQueue(std::string label) : queue(std::move(label)) {}
  void post(Task task) override;
  void postAfter(double seconds, Task task) override;
  void wait(double seconds) override;

 private:
  SerialQueue queue;
};

// Tasks run only when the test says so, in order of due time on a ManualClock; wait() moves
// the clock. One instance may stand for all of a controller's queues: the test thread runs
// their tasks one at a time, which is what serial queues promise.
//
// Thread safety: post and postAfter from any thread; running from one thread.
class ManualMusicQueue : public MusicTaskQueue {
 public:
  explicit ManualMusicQueue(ManualClock& clock) : clock(clock) {}
  void post(Task task) override;
  void postAfter(double seconds, Task task) override;
  void wait(double seconds) override;

  // Runs every task due now, including ones they post. Returns how many ran.
  size_t runDue();
  // Moves the clock forward in steps to each due task within `seconds`, running them.
  void advance(double seconds);
  size_t pendingCount() const;
  // Called after every task, e.g. to pump the main loop so callbacks are seen in time order.
  std::function<void()> afterEachTask;

 private:
  ManualClock& clock;
  mutable std::mutex mutex;
  std::multimap<double, Task> tasks;  // due time in ms -> task; guarded by mutex
};

}  // namespace vornek
