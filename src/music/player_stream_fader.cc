/*
 * Scales and restores the volumes of the sink inputs that belong to a process, over a libpulse
 * connection opened on first need and kept for later calls. capture() stores the matching streams'
 * volumes in `held`; setGain() and release() pass through apply(), which computes new volumes from
 * those stored ones. libpulse answers on its own thread, so a request is issued with the loop
 * locked and then waited for in timedWait() steps until its callback signals or the deadline
 * passes. `mutex` is taken before the loop lock.
 */
#include "music/player_stream_fader.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vornek {

namespace {

// A server that does not answer within this time is given up on for the call: a fade must
// never hold the music queue for long.
constexpr auto kServerTimeout = std::chrono::milliseconds(1500);

// The libpulse callbacks touch only the struct or loop handed to them, not `mutex`, so a method
// can hold `mutex` while it waits for them.
class PulseStreamFader : public PlayerStreamFader {
 public:
  PulseStreamFader() = default;
  ~PulseStreamFader() override {
    // release() locks `mutex` itself, and std::mutex is not recursive, so the lock for
    // disconnect() is taken only afterwards.
    release();
    std::lock_guard lock(mutex);
    disconnect();
  }

  bool capture(uint32_t pid) override {
    std::lock_guard lock(mutex);
    if (!connect()) return false;
    struct Found {
      uint32_t pid;
      std::map<uint32_t, pa_cvolume> streams;
      pa_threaded_mainloop* loop;
      bool done = false;
    } found{pid, {}, loop};
    auto onInfo = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
      auto* f = static_cast<Found*>(data);
      // The list arrives one call per stream, then a last call with a non-zero `eol`, which is
      // negative on an error. Both endings stop the wait.
      if (eol != 0 || !info) {
        f->done = true;
        pa_threaded_mainloop_signal(f->loop, 0);
        return;
      }
      // A stream whose volume can't be set is left out, so a process with only such streams makes
      // capture() return false.
      if (!info->has_volume || !info->volume_writable) return;
      const char* owner = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
      // The property is text, so the pid is compared as a whole string: 42 matches "42" but not
      // "420".
      if (owner && std::to_string(f->pid) == owner) f->streams[info->index] = info->volume;
    };
    pa_threaded_mainloop_lock(loop);
    pa_operation* op = pa_context_get_sink_input_info_list(context, onInfo, &found);
    bool ok = waitFor(op, [&found] { return found.done; });
    pa_threaded_mainloop_unlock(loop);
    if (!ok) return false;
    // Only a complete list reaches `held`; after a time-out nothing is added. Entries of streams
    // that have since ended stay until release().
    for (const auto& [index, volume] : found.streams) held.try_emplace(index, volume);
    return !found.streams.empty();
  }

  void setGain(double gain) override {
    std::lock_guard lock(mutex);
    if (held.empty() || !connect()) return;
    // PulseAudio volumes follow a cubic scale, so the linear gain is converted first: 0.125
    // becomes 0.5 of PA_VOLUME_NORM, and a channel at 65536 is set to 32768. A gain that is NaN or
    // infinite counts as 1, the remembered volume.
    const pa_volume_t factor =
        pa_sw_volume_from_linear(std::isfinite(gain) ? std::clamp(gain, 0.0, 1.0) : 1.0);
    apply([factor](const pa_cvolume& original) {
      // Scaling starts from the remembered volume, not the current one, so successive gains don't
      // multiply up. Channels are scaled one by one, which keeps their balance.
      pa_cvolume v = original;
      for (unsigned c = 0; c < v.channels; ++c)
        v.values[c] = pa_sw_volume_multiply(v.values[c], factor);
      return v;
    });
  }

  void release() override {
    std::lock_guard lock(mutex);
    if (!held.empty() && connect()) apply([](const pa_cvolume& original) { return original; });
    // Cleared even when the server can't be reached, so the next capture() remembers volumes
    // afresh.
    held.clear();
  }

 private:
  // Sends make(original) for each held stream in one batch, then waits for all the answers under a
  // single deadline. Needs `mutex` held and a connected context.
  template <typename Make>
  void apply(Make make) {
    struct Pending {
      int left;
      pa_threaded_mainloop* loop;
    } pending{0, loop};
    auto onDone = [](pa_context*, int, void* data) {
      auto* p = static_cast<Pending*>(data);
      --p->left;
      pa_threaded_mainloop_signal(p->loop, 0);
    };
    pa_threaded_mainloop_lock(loop);
    std::vector<pa_operation*> ops;
    for (const auto& [index, original] : held) {
      pa_cvolume v = make(original);
      // A stream that has gone fails its operation; the callback still runs.
      if (pa_operation* op =
              pa_context_set_sink_input_volume(context, index, &v, onDone, &pending)) {
        // Counting after the call is in time: onDone runs on the loop's thread and can't start
        // while this thread holds the loop lock.
        ++pending.left;
        ops.push_back(op);
      }
    }
    auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    while (pending.left > 0 && std::chrono::steady_clock::now() < deadline && contextUsable()) {
      timedWait(deadline);
    }
    // Operations still running keep a pointer to `pending`: cancel them before it goes.
    for (pa_operation* op : ops) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop);
  }

  bool contextUsable() const {
    return context && PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
  }

  // Waits with the loop locked; wakes at least every 50 ms so a deadline is kept even when
  // nothing signals.
  void timedWait(std::chrono::steady_clock::time_point deadline) {
    // pa_threaded_mainloop_wait has no time-out: a short timer event signals the loop instead.
    struct Tick {
      pa_threaded_mainloop* loop;
    } tick{loop};
    // The timer and its `tick` live only for this call; the timer is freed with the loop locked,
    // before `tick` goes out of scope.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        std::min<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                      std::chrono::milliseconds(50)));
    timeval tv;
    // A deadline already passed gives a negative remainder, which becomes 0 so that the timer
    // fires at once.
    pa_timeval_add(pa_gettimeofday(&tv),
                   static_cast<pa_usec_t>(std::max<int64_t>(0, left.count())));
    pa_time_event* timer = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
          pa_threaded_mainloop_signal(static_cast<Tick*>(data)->loop, 0);
        },
        &tick);
    // Gives up the loop lock while waiting and takes it back before returning. Any signal ends the
    // wait, so callers test their own condition again in a loop.
    pa_threaded_mainloop_wait(loop);
    api->time_free(timer);
  }

  // Waits for `op` and drops its reference. The loop must be locked. The operation is cancelled if
  // still running, since its callback holds a pointer to the caller's local data.
  template <typename Done>
  bool waitFor(pa_operation* op, Done done) {
    if (!op) return false;
    auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    while (!done() && std::chrono::steady_clock::now() < deadline && contextUsable()) {
      timedWait(deadline);
    }
    bool ok = done();
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // Connects once, and again after the server went away. Called with `mutex` held.
  bool connect() {
    // contextUsable() is also true while a connection is still being set up, so READY is tested as
    // well.
    if (contextUsable() && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    disconnect();
    loop = pa_threaded_mainloop_new();
    if (!loop) return false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "VORNEK EQ player fades");
    context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), nullptr, props);
    pa_proplist_free(props);
    if (!context) return false;
    pa_context_set_state_callback(
        context,
        [](pa_context*, void* data) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
        },
        loop);
    // A null server name picks the default server, and NOAUTOSPAWN keeps libpulse from starting
    // one. The context is set up before the loop's thread runs, so no loop lock is needed up to
    // here.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop) < 0) {
      disconnect();
      return false;
    }
    pa_threaded_mainloop_lock(loop);
    auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    while (contextUsable() && pa_context_get_state(context) != PA_CONTEXT_READY &&
           std::chrono::steady_clock::now() < deadline) {
      timedWait(deadline);
    }
    const bool ready = pa_context_get_state(context) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop);
    // Called after the unlock because stopping the loop joins its thread, which must not be done
    // with the loop lock held.
    if (!ready) disconnect();
    return ready;
  }

  // Stops the thread first, so the context can be taken down without the loop lock, and frees the
  // loop last because the context still uses it. Works on a half-built connection and when there
  // is none.
  void disconnect() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    if (loop) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
  }

  std::mutex mutex;
  pa_threaded_mainloop* loop = nullptr;  // guarded by mutex
  pa_context* context = nullptr;         // guarded by mutex
  std::map<uint32_t, pa_cvolume> held;   // sink input -> its own volume; guarded by mutex
};

}  // namespace

std::unique_ptr<PlayerStreamFader> makePulseStreamFader() {
  return std::make_unique<PulseStreamFader>();
}

}  // namespace vornek
