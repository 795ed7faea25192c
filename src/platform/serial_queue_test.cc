#include "platform/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vornek {
namespace {

using namespace std::chrono_literals;

// Collects values from the queue's thread.
struct Recorder {
  std::mutex m;
  std::vector<int> values;
  void add(int v) {
    std::lock_guard<std::mutex> g(m);
    values.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> g(m);
    return values;
  }
};

// Waits until pred() holds. The wall-clock bound only ends a failing test; a passing one
// returns as soon as the queue got there.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Returns once every delayed task due within `delay` from now has had its turn: delayed tasks
// run in order of their due time, so a marker due later runs after all of them.
bool passDueTime(SerialQueue& q, SerialQueue::Duration delay) {
  auto marker = std::make_shared<std::promise<void>>();
  auto reached = marker->get_future();
  q.postAfter(delay, [marker] { marker->set_value(); });
  return reached.wait_for(20s) == std::future_status::ready;
}

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThread) {
  SerialQueue q("com.zentrolabs.eq.test");
  Recorder r;
  std::atomic<bool> onQueue{true};
  for (int i = 0; i < 100; ++i) {
    q.post([&, i] {
      onQueue = onQueue && q.isCurrent();
      r.add(i);
    });
  }
  q.sync([] {});
  auto v = r.get();
  ASSERT_EQ(v.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(v[i], i);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(q.isCurrent());
  bool inline_ = false;
  q.sync([&] { q.sync([&] { inline_ = true; }); });  // nested sync runs inline
  EXPECT_TRUE(inline_);
}

// The owner of a queue may drop the last reference inside one of the queue's own tasks (the
// engine does when its last user lets go on its queue): the task goes on to its end, later
// tasks are dropped, and the thread ends by itself.
TEST(SerialQueue, DestroyedFromItsOwnTask) {
  auto q = std::make_shared<SerialQueue>("com.zentrolabs.eq.test");
  SerialQueue* raw = q.get();
  std::promise<void> taskEnded, stateFreed;
  std::atomic<bool> laterRan{false};
  // Dropped with the queue's state, which the thread frees as it ends.
  std::shared_ptr<void> sentinel(nullptr, [&](void*) { stateFreed.set_value(); });
  raw->post([&, owner = std::move(q), sentinel = std::move(sentinel)]() mutable {
    owner->post([&, sentinel] { laterRan = true; });
    owner.reset();  // the destructor runs here, on the queue's own thread, and returns
    taskEnded.set_value();
  });
  EXPECT_EQ(taskEnded.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stateFreed.get_future().wait_for(5s), std::future_status::ready)
      << "the thread ended and freed what the dropped task held";
  EXPECT_FALSE(laterRan);
}

TEST(SerialQueue, DelayedTasksFireInDueOrderAndCancelledOnesNever) {
  SerialQueue q("com.zentrolabs.eq.test");
  Recorder r;
  auto c = q.postAfter(30ms, [&] { r.add(3); });
  q.postAfter(20ms, [&] { r.add(2); });
  auto cancelled = q.postAfter(10ms, [&] { r.add(99); });
  q.postAfter(5ms, [&] { r.add(1); });
  cancelled.cancel();
  cancelled.cancel();  // idempotent
  EXPECT_TRUE(cancelled.cancelled());
  EXPECT_FALSE(c.cancelled());
  // The last one due has run, so the cancelled one, due earlier, had its turn.
  ASSERT_TRUE(waitFor([&] { return r.get().size() >= 3; }));
  q.sync([] {});
  EXPECT_EQ(r.get(), (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, CancelFromTheQueueItselfStopsALaterTask) {
  SerialQueue q("com.zentrolabs.eq.test");
  Recorder r;
  TaskHandle later = q.postAfter(20ms, [&] { r.add(2); });
  q.post([&] {
    later.cancel();
    r.add(1);
  });
  ASSERT_TRUE(passDueTime(q, 25ms));
  EXPECT_EQ(r.get(), (std::vector<int>{1}));
}

TEST(SerialQueue, RepeatingTimerRunsUntilCancelled) {
  SerialQueue q("com.zentrolabs.eq.test");
  std::atomic<int> ticks{0};
  auto timer = q.repeat(5ms, 5ms, 1ms, [&] { ticks++; });
  ASSERT_TRUE(waitFor([&] { return ticks >= 5; }));
  timer.cancel();
  q.sync([] {});
  int atCancel = ticks;
  ASSERT_TRUE(passDueTime(q, 25ms));  // five more periods
  EXPECT_EQ(ticks.load(), atCancel);

  // A timer that cancels itself from its own task stops at once.
  std::atomic<int> selfTicks{0};
  TaskHandle self;
  std::mutex m;
  {
    std::lock_guard<std::mutex> g(m);
    self = q.repeat(1ms, 1ms, 0ms, [&] {
      selfTicks++;
      std::lock_guard<std::mutex> g2(m);
      self.cancel();
    });
  }
  ASSERT_TRUE(waitFor([&] { return selfTicks >= 1; }));
  ASSERT_TRUE(passDueTime(q, 10ms));  // ten more periods
  EXPECT_EQ(selfTicks.load(), 1);
}

TEST(SerialQueue, DestructionDropsPendingWork) {
  std::atomic<int> ran{0};
  {
    SerialQueue q("com.zentrolabs.eq.test");
    q.postAfter(1h, [&] { ran++; });
    q.repeat(1h, 1h, 0ms, [&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace vornek
