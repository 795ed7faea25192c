#include "platform/uptime_clock.h"

#include <time.h>

namespace vornek {
namespace {

class SystemUptimeClock : public UptimeClock {
 public:
  double nowMs() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
};

}  // namespace

const UptimeClock& UptimeClock::system() {
  static const SystemUptimeClock clock;
  return clock;
}

}  // namespace vornek
