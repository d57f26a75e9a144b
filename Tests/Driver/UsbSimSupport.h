// Running driver code against the simulated machine without a test
// framework: a driver thread that runs while the caller moves the virtual
// clock, and clock steps that let the machine settle.
#pragma once

#include <atomic>
#include <future>
#include <thread>

#include "SimClock.h"

namespace UsbTest {

// A driver thread at PASSIVE_LEVEL, counted as an activity of the machine
// from before the constructor returns, so the clock waits for it.
class DriverThread {
 public:
  template <class F>
  explicit DriverThread(F fn) {
    std::promise<void> started;
    thread_ = std::thread([this, fn, &started]() mutable {
      Sim::Clock::Instance().BeginActivity();
      started.set_value();
      fn();
      done_ = true;
      Sim::Clock::Instance().EndActivity();
    });
    started.get_future().wait();
  }
  ~DriverThread() { Join(); }
  bool Done() const { return done_; }
  // Advances the clock in steps until the thread has finished.
  void Finish(Sim::Nanos step = Sim::kMicroframe, Sim::Nanos limit = 120 * Sim::kSecond) {
    Sim::Clock& clock = Sim::Clock::Instance();
    Sim::Nanos end = clock.Now() + limit;
    for (;;) {
      clock.WaitIdle();
      if (done_ || clock.Now() >= end) break;
      clock.Advance(step);
    }
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Runs fn on a driver thread and advances the virtual clock in steps while
// it runs.
template <class F>
void RunDriver(F fn, Sim::Nanos step = Sim::kMicroframe, Sim::Nanos limit = 120 * Sim::kSecond) {
  DriverThread driver(fn);
  driver.Finish(step, limit);
}

// Advances the clock by d in steps, letting the machine settle after each.
inline void Step(Sim::Nanos d, Sim::Nanos step = Sim::kMicroframe) {
  Sim::Clock& clock = Sim::Clock::Instance();
  for (Sim::Nanos end = clock.Now() + d; clock.Now() < end;) {
    clock.WaitIdle();
    clock.Advance(step);
  }
  clock.WaitIdle();
}

}  // namespace UsbTest
