#pragma once

#include <atomic>

namespace vornek {

// Monotonic time since an arbitrary origin, as the telemetry and the engine's timing rules
// use it. Components take a clock so tests can substitute ManualClock.
class UptimeClock {
 public:
  virtual ~UptimeClock() = default;
  virtual double nowMs() const = 0;
  double nowSeconds() const { return nowMs() / 1000.0; }

  // CLOCK_MONOTONIC; lives for the whole process.
  static const UptimeClock& system();
};

// A clock that moves only when told. Thread-safe.
class ManualClock : public UptimeClock {
 public:
  explicit ManualClock(double startMs = 1000.0) : ms(startMs) {}
  double nowMs() const override { return ms.load(); }
  void setMs(double value) { ms.store(value); }
  void advanceMs(double delta) {
    double cur = ms.load();
    while (!ms.compare_exchange_weak(cur, cur + delta)) {
    }
  }

 private:
  std::atomic<double> ms;
};

}  // namespace vornek
