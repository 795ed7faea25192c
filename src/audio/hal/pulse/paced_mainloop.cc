#include "audio/hal/pulse/paced_mainloop.h"

#include <poll.h>
#include <pthread.h>
#include <pulse/mainloop.h>

namespace vornek {

PacedMainloop::PacedMainloop(std::string name, std::chrono::microseconds wake)
    : threadName(std::move(name)), minimumWake(wake) {
  loop = pa_mainloop_new();
  loopApi = pa_mainloop_get_api(loop);
  pa_mainloop_set_poll_func(loop, &PacedMainloop::poll, this);
}

PacedMainloop::~PacedMainloop() {
  stop();
  pa_mainloop_free(loop);
}

void PacedMainloop::start(std::function<void()> atThreadStart) {
  thread = std::thread([this, atThreadStart = std::move(atThreadStart)] {
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
    threadId = std::this_thread::get_id();
    if (atThreadStart) atThreadStart();
    std::lock_guard<std::recursive_mutex> held(mutex);
    int result = 0;
    while (pa_mainloop_iterate(loop, 1, &result) >= 0) {
    }
  });
}

void PacedMainloop::stop() {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::recursive_mutex> held(mutex);
    pa_mainloop_quit(loop, 0);  // wakes the poll
  }
  thread.join();
  threadId = std::thread::id{};
}

// Runs on the loop's thread between preparing and dispatching, the only time it lets go of
// the lock: other threads' operations get their turn here.
int PacedMainloop::poll(pollfd* fds, unsigned long count, int timeoutMs, void* userdata) {
  auto& self = *static_cast<PacedMainloop*>(userdata);
  self.mutex.unlock();
  int ready = 0;
  bool waited = false;
  const std::chrono::microseconds minimumWake = self.minimumWake;
  if (timeoutMs != 0 && minimumWake.count() > 0) {
    // Only a poll that would wait is held back: the client library reads one message from a
    // socket per pass, and the rest must follow at once.
    ready = ::poll(fds, count, 0);
    if (ready == 0) {
      using namespace std::chrono;
      auto rest = duration_cast<microseconds>(self.lastWake + minimumWake - steady_clock::now());
      if (timeoutMs > 0) rest = std::min<microseconds>(rest, milliseconds(timeoutMs));
      if (rest.count() > 0) {
        std::this_thread::sleep_for(rest);
        if (timeoutMs > 0) {
          timeoutMs = std::max<int>(0, timeoutMs - int(duration_cast<milliseconds>(rest).count()));
        }
      }
      ready = ::poll(fds, count, timeoutMs);
      waited = true;
    }
  } else {
    ready = ::poll(fds, count, timeoutMs);
    waited = timeoutMs != 0;
  }
  if (waited) self.lastWake = std::chrono::steady_clock::now();
  self.mutex.lock();
  return ready;
}

}  // namespace vornek
