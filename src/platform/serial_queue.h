#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// A serial queue: one named thread running an asio::io_context. Tasks run one at a time in the
// order they were posted; delayed tasks run in order of their due time (ties in posting order).
//
// Thread safety: every method may be called from any thread. The destructor stops the thread,
// drops tasks not yet started and joins; it must not be called from the queue's own thread.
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

  // For sockets and timers of components bound to this queue.
  asio::io_context& context() { return io; }

 private:
  void scheduleRepeat(std::shared_ptr<TaskHandle::State> state, Duration delay);

  const std::string queueLabel;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;  // constant after construction
  std::thread::id threadId;
};

}  // namespace vornek
