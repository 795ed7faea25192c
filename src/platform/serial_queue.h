#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vornek {

// A cancellable delayed task or repeating timer. Cancelling is idempotent and safe from any
// thread; once cancel() has returned, the task will not start again (a run already in progress
// on the queue's thread finishes).
class TaskHandle {
 public:
  TaskHandle() = default;
  void cancel();
  bool cancelled() const;
  explicit operator bool() const { return state != nullptr; }

  struct State;

 private:
  friend class SerialQueue;
  explicit TaskHandle(std::shared_ptr<State> s) : state(std::move(s)) {}
  std::shared_ptr<State> state;
};

// A serial queue: one named thread running an asio::io_context. Asio stays inside the
// implementation (and platform/serial_queue_asio.h for the few files that bind sockets or timers
// to a queue): a file that only posts work does not compile it. Tasks run one at a time in the
// order they were posted; delayed tasks run in order of their due time (ties in posting order).
//
// Thread safety: every method may be called from any thread. The destructor stops the thread
// and drops tasks not yet started; called elsewhere it joins the thread, called from one of the
// queue's own tasks it returns at once and the thread ends when that task returns.
class SerialQueue {
 public:
  using Task = std::function<void()>;
  using Duration = std::chrono::steady_clock::duration;

  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return queueLabel; }

  void post(Task task);
  TaskHandle postAfter(Duration delay, Task task);
  // Runs task after firstDelay, then every interval. The leeway is the precision the caller
  // accepts; asio timers are exact enough that it only documents intent.
  TaskHandle repeat(Duration firstDelay, Duration interval, Duration leeway, Task task);

  // Runs task on the queue and waits for it. Runs inline when called from the queue itself.
  void sync(const Task& task);

  bool isCurrent() const;

  struct Impl;

 private:
  friend Impl& implOf(SerialQueue& queue);

  const std::string queueLabel;
  // Constant after construction; shared with the thread, which may outlive the queue when the
  // queue is destroyed from its own thread.
  std::shared_ptr<Impl> impl;
};

}  // namespace vornek
