#include "platform/serial_queue.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <future>

namespace vornek {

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
    : queueLabel(std::move(label)), work(asio::make_work_guard(io)) {
  std::promise<std::thread::id> started;
  auto startedId = started.get_future();
  thread = std::thread([this, &started] {
    // Thread names are limited to 15 characters; keep the distinctive tail of the label.
    std::string name =
        queueLabel.size() > 15 ? queueLabel.substr(queueLabel.size() - 15) : queueLabel;
    pthread_setname_np(pthread_self(), name.c_str());
    started.set_value(std::this_thread::get_id());
    io.run();
  });
  threadId = startedId.get();
}

SerialQueue::~SerialQueue() {
  work.reset();
  io.stop();
  if (thread.joinable()) thread.join();
}

void SerialQueue::post(Task task) { asio::post(io, std::move(task)); }

TaskHandle SerialQueue::postAfter(Duration delay, Task task) {
  auto state = std::make_shared<TaskHandle::State>(io);
  state->task = std::move(task);
  asio::post(io, [state, delay] {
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
  auto state = std::make_shared<TaskHandle::State>(io);
  state->task = std::move(task);
  state->interval = interval > Duration::zero() ? interval : std::chrono::milliseconds(1);
  asio::post(io, [this, state, firstDelay] {
    if (state->isCancelled) return;
    state->timer.expires_after(firstDelay);
    scheduleRepeat(state, firstDelay);
  });
  return TaskHandle(state);
}

void SerialQueue::scheduleRepeat(std::shared_ptr<TaskHandle::State> state, Duration) {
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
    scheduleRepeat(state, state->interval);
  });
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  asio::post(io, [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == threadId; }

}  // namespace vornek
