// The PulseAudio thread's main loop: events run on its thread under its lock, waiters wake on a
// signal, and messages that arrive within one wake interval are handled in one pass.

#include "audio/hal/pulse/paced_mainloop.h"

#include <gtest/gtest.h>
#include <pulse/mainloop-api.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vornek {
namespace {

using namespace std::chrono_literals;

TEST(PacedMainloop, RunsEventsOnItsThreadAndWakesWaiters) {
  PacedMainloop loop("paced-test", 5ms);
  struct State {
    PacedMainloop* loop;
    bool fired = false;
    bool onLoopThread = false;
  } state{&loop};
  loop.start();
  loop.lock();
  pa_mainloop_api* api = loop.api();
  api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* e, void* userdata) {
        auto* s = static_cast<State*>(userdata);
        s->fired = true;
        s->onLoopThread = s->loop->inThread();
        a->defer_free(e);
        s->loop->signal();
      },
      &state);
  while (!state.fired) loop.wait();
  EXPECT_TRUE(state.onLoopThread);
  EXPECT_FALSE(loop.inThread());
  loop.unlock();
  loop.stop();
  loop.stop();  // twice is harmless
}

TEST(PacedMainloop, HandlesMessagesThatArriveWithinAWakeIntervalTogether) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PacedMainloop loop("paced-test", 200ms);
  struct State {
    int fd;
    int bytes = 0;
    int passes = 0;
  } state{fds[0]};
  loop.start();
  loop.lock();
  pa_io_event* io = loop.api()->io_new(
      loop.api(), fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
        auto* s = static_cast<State*>(userdata);
        char buffer[64];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
          s->bytes += int(n);
          s->passes++;
        }
      },
      &state);
  loop.unlock();
  // The first byte wakes the loop at once; the four that follow within the interval wait for
  // its end and are read together.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    std::this_thread::sleep_for(2ms);
  }
  for (int i = 0; i < 200; ++i) {
    loop.lock();
    const bool all = state.bytes == 5;
    loop.unlock();
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  loop.lock();
  EXPECT_EQ(state.bytes, 5);
  EXPECT_LE(state.passes, 3) << "one pass per byte is what pacing avoids";
  loop.api()->io_free(io);
  loop.unlock();
  loop.stop();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace vornek
