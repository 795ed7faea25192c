#include "platform/serial_queue.h"

#include <pthread.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "platform/serial_queue_asio.h"

namespace vornek {

struct SerialQueue::Impl {
  Impl() : work(asio::make_work_guard(io)) {}

  void scheduleRepeat(const std::shared_ptr<TaskHandle::State>& state);

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;  // constant after construction
  std::thread::id threadId;
};

SerialQueue::Impl& implOf(SerialQueue& queue) { return *queue.impl; }

asio::io_context& ioContext(SerialQueue& queue) { return implOf(queue).io; }

struct TaskHandle::State {
  explicit State(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;  // touched only on the queue's thread
  std::atomic<bool> isCancelled{false};
  SerialQueue::Task task;
  SerialQueue::Duration interval{};
};

void TaskHandle::cancel() {
  if (!state) return;
  if (state->isCancelled.exchange(true)) return;
  // The timer belongs to the queue's thread; the flag alone already stops the task, cancelling
  // the timer only releases the wait early.
  auto s = state;
  asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
}

bool TaskHandle::cancelled() const { return state && state->isCancelled.load(); }

SerialQueue::SerialQueue(std::string label)
    : queueLabel(std::move(label)), impl(std::make_shared<Impl>()) {
  std::promise<std::thread::id> started;
  auto startedId = started.get_future();
  // Thread names are limited to 15 characters; keep the distinctive tail of the label.
  std::string name =
      queueLabel.size() > 15 ? queueLabel.substr(queueLabel.size() - 15) : queueLabel;
  // The thread holds the state it runs on, not the queue: it may outlive the queue.
  impl->thread = std::thread([state = impl, name, &started] {
    pthread_setname_np(pthread_self(), name.c_str());
    started.set_value(std::this_thread::get_id());
    state->io.run();
  });
  impl->threadId = startedId.get();
}

SerialQueue::~SerialQueue() {
  impl->work.reset();
  impl->io.stop();
  if (!impl->thread.joinable()) return;
  if (std::this_thread::get_id() == impl->threadId) {
    // Destroyed by one of its own tasks: a thread cannot join itself. The stopped context
    // returns from run() once that task returns, and the thread, which holds the state, ends.
    impl->thread.detach();
  } else {
    impl->thread.join();
  }
}

void SerialQueue::post(Task task) {
  // Asio wakes the queue's thread after releasing its lock, so the task may run, and drop the
  // last reference to the queue, before this call has returned: the state stays alive until it
  // has.
  std::shared_ptr<Impl> keep = impl;
  asio::post(keep->io, std::move(task));
}

TaskHandle SerialQueue::postAfter(Duration delay, Task task) {
  auto state = std::make_shared<TaskHandle::State>(impl->io);
  state->task = std::move(task);
  asio::post(impl->io, [state, delay] {
    if (state->isCancelled) return;
    state->timer.expires_after(delay);
    state->timer.async_wait([state](const std::error_code& ec) {
      if (ec || state->isCancelled) return;
      auto run = std::move(state->task);
      run();
    });
  });
  return TaskHandle(state);
}

TaskHandle SerialQueue::repeat(Duration firstDelay, Duration interval, Duration /*leeway*/,
                               Task task) {
  auto state = std::make_shared<TaskHandle::State>(impl->io);
  state->task = std::move(task);
  state->interval = interval > Duration::zero() ? interval : std::chrono::milliseconds(1);
  Impl* queue = impl.get();
  asio::post(impl->io, [queue, state, firstDelay] {
    if (state->isCancelled) return;
    state->timer.expires_after(firstDelay);
    queue->scheduleRepeat(state);
  });
  return TaskHandle(state);
}

void SerialQueue::Impl::scheduleRepeat(const std::shared_ptr<TaskHandle::State>& state) {
  state->timer.async_wait([this, state](const std::error_code& ec) {
    if (ec || state->isCancelled) return;
    state->task();
    if (state->isCancelled) return;
    // Advancing from the previous due time keeps the average rate exact even when one run is
    // late; a timer that fell more than one interval behind restarts from now instead of
    // firing a burst.
    auto next = state->timer.expiry() + state->interval;
    auto now = std::chrono::steady_clock::now();
    state->timer.expires_at(next < now ? now + state->interval : next);
    scheduleRepeat(state);
  });
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  asio::post(impl->io, [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == impl->threadId; }

}  // namespace vornek
