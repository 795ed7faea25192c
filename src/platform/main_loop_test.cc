#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/uptime_clock.h"

namespace vornek {
namespace {

using namespace std::chrono_literals;

TEST(PumpableMainLoop, RunsPostedTasksOnlyWhenPumped) {
  PumpableMainLoop loop;
  std::vector<int> order;
  loop.post([&] { order.push_back(1); });
  std::thread other([&] { loop.post([&] { order.push_back(2); }); });
  other.join();
  EXPECT_TRUE(order.empty());
  loop.post([&] {
    order.push_back(3);
    loop.post([&] { order.push_back(4); });  // posted by a task: same pump
  });
  EXPECT_EQ(loop.runPending(), 4u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(loop.isMainThread());
}

TEST(PumpableMainLoop, DelayedTasksWaitForTheirTime) {
  PumpableMainLoop loop;
  std::vector<int> order;
  loop.postAfter(40ms, [&] { order.push_back(2); });
  loop.postAfter(10ms, [&] { order.push_back(1); });
  loop.runPending();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(loop.runUntil([&] { return order.size() == 2; }, 2s));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
}

TEST(PumpableMainLoop, RunForWakesForWorkPostedWhileItSleeps) {
  // runFor sleeps rather than polls: a task posted, or a delayed one falling due, during that
  // sleep must still run when due, not when the sleep ends.
  PumpableMainLoop loop;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Clock::time_point posted{}, delayed{};
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    loop.post([&] { posted = Clock::now(); });
    std::this_thread::sleep_for(20ms);  // the loop is asleep again, until its deadline
    loop.postAfter(20ms, [&] { delayed = Clock::now(); });
  });
  loop.runFor(3s);
  other.join();
  ASSERT_NE(posted, Clock::time_point{});
  ASSERT_NE(delayed, Clock::time_point{});
  EXPECT_LT(posted - start, 1s);
  EXPECT_LT(delayed - start, 1s)
      << "a delayed task posted from another thread waited out the sleep";
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(500);
  EXPECT_EQ(clock.nowMs(), 500);
  clock.advanceMs(250);
  EXPECT_EQ(clock.nowSeconds(), 0.75);
  const double a = UptimeClock::system().nowMs();
  std::this_thread::sleep_for(2ms);
  EXPECT_GT(UptimeClock::system().nowMs(), a);
}

}  // namespace
}  // namespace vornek
