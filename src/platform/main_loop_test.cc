#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <functional>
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

TEST(PumpableMainLoop, DelayedTasksFallDueOnTheLoopsClock) {
  ManualClock clock(1000);
  PumpableMainLoop loop(clock);
  const auto start = loop.now();
  std::vector<int> order;
  loop.postAfter(40ms, [&] { order.push_back(2); });
  loop.postAfter(10ms, [&] { order.push_back(1); });
  loop.postAfter(0ms, [&] { order.push_back(0); });
  loop.runPending();
  EXPECT_EQ(order, (std::vector<int>{0}));
  clock.advanceMs(9.5);
  loop.runPending();
  EXPECT_EQ(order, (std::vector<int>{0})) << "not before its time";
  clock.advanceMs(0.5);
  loop.runPending();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  loop.runFor(30ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(loop.now() - start, 40ms);
}

TEST(PumpableMainLoop, RunForOnAManualClockRunsEachTaskAtItsDueTime) {
  ManualClock clock(1000);
  PumpableMainLoop loop(clock);
  std::vector<double> ranAt;
  // A chain that reschedules itself, as a periodic timer does, and a task beyond the window.
  std::function<void()> tick = [&] {
    ranAt.push_back(clock.nowMs());
    if (ranAt.size() < 5) loop.postAfter(30ms, tick);
  };
  loop.postAfter(30ms, tick);
  bool late = false;
  loop.postAfter(200ms, [&] { late = true; });
  loop.runFor(100ms);
  EXPECT_EQ(ranAt, (std::vector<double>{1030, 1060, 1090}));
  EXPECT_EQ(clock.nowMs(), 1100);
  EXPECT_FALSE(late);
  loop.runFor(100ms);
  EXPECT_EQ(ranAt, (std::vector<double>{1030, 1060, 1090, 1120, 1150}));
  EXPECT_TRUE(late);
  // runUntil waits on the wall clock for other threads and leaves the manual clock alone.
  EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
  EXPECT_EQ(clock.nowMs(), 1200);
  std::thread other([&] { loop.post([&] { late = false; }); });
  EXPECT_TRUE(loop.runUntil([&] { return !late; }, 30s));
  other.join();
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
