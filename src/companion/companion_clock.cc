/*
 * Reads the process-wide uptime clock and turns a wait in seconds into a delayed post on the
 * caller's queue, through one stateless instance created at first use.
 */
#include "companion/companion_clock.h"

namespace vornek {
namespace {

class SystemCompanionClock : public CompanionClock {
 public:
  double uptimeSeconds() const override { return UptimeClock::system().nowSeconds(); }
  void callAfter(SerialQueue& queue, double seconds, Task task) override {
    queue.postAfter(
        std::chrono::duration_cast<SerialQueue::Duration>(std::chrono::duration<double>(seconds)),
        std::move(task));
  }
};

}  // namespace

CompanionClock& CompanionClock::system() {
  static SystemCompanionClock clock;
  return clock;
}

}  // namespace vornek
