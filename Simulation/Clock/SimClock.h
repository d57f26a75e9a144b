// The simulated machine's one clock. All kernel and user-mode time of the
// simulated machine follows it.
//
// Two modes:
//  - Virtual (the default, for tests): time stands still until a test calls
//    Advance/AdvanceTo. Due timers fire in deadline order; after each one the
//    clock waits until the machine is idle (every activity ended), so what a
//    timer sets off (a DPC, a work item, a completion) has run before time
//    moves on. A test of timing is therefore deterministic on a loaded machine.
//  - RealTime (for programs): a clock thread fires timers as real time passes.
//
// Activity: an executor (a DPC thread, a worker thread, a host controller)
// brackets each piece of work with BeginActivity/EndActivity. A thread that
// blocks in a clock-timed wait while inside an activity must not hold the
// machine busy: the wait primitives call BlockActivity before blocking and
// the party that wakes the waiter hands the activity back with
// BeginActivity on its behalf (the waiter then calls AdoptActivity instead
// of BeginActivity). See the kernel's dispatcher objects.
#pragma once

#include <cstdint>
#include <functional>

namespace Sim {

using Nanos = int64_t;
constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;
constexpr Nanos kMicroframe = 125 * kMicrosecond;
constexpr Nanos kFrame = kMillisecond;

class Clock {
 public:
  enum class Mode { Virtual, RealTime };
  using TimerId = uint64_t;
  using Callback = std::function<void()>;

  // The process's one clock (every module of the process shares it).
  static Clock& Instance();

  // Switches the mode. Pending timers are kept; Now() continues from where
  // it was.
  void SetMode(Mode mode);
  Mode GetMode() const;

  // Current time in nanoseconds since the machine booted.
  Nanos Now() const;

  // Runs fn once when Now() reaches deadline (at once, on the next Advance,
  // for a deadline already passed). fn runs on the advancing thread
  // (virtual) or on the clock thread (real time), without any clock lock
  // held; it must not block on the clock. Returns an id for Cancel.
  TimerId ScheduleAt(Nanos deadline, Callback fn);
  TimerId ScheduleAfter(Nanos delay, Callback fn) { return ScheduleAt(Now() + delay, std::move(fn)); }

  // Removes a timer that has not fired. Returns true when it was removed
  // before firing; false when it already fired, is firing, or is unknown.
  bool Cancel(TimerId id);

  // Virtual mode only: waits for idle, fires every timer due up to Now()+d
  // (or t) in deadline order, waiting for idle after each, then sets Now()
  // to the end and waits for idle again. Timers scheduled meanwhile for a
  // deadline inside the range fire too.
  void Advance(Nanos d);
  void AdvanceTo(Nanos t);
  // Waits until no activity is running.
  void WaitIdle();

  // Activity accounting (see above).
  void BeginActivity();
  void EndActivity();
  // The current thread leaves its activity while it blocks; returns whether
  // it was inside one (then the waker must hand the activity back).
  bool BlockActivity();
  // The waker's side: accounts the activity of a woken waiter before waking it.
  void HandActivity();
  // The woken waiter's side: the activity handed to it is now its own.
  void AdoptActivity();
  // Queued work: the queueing party calls HandActivity for the work (so the
  // machine is busy while it waits in its queue); the executor that takes it
  // calls TakeActivity (the handed activity becomes the thread's own, as if
  // by BeginActivity without counting again) and EndActivity when done; work
  // removed from its queue before it ran gives its activity up with
  // WithdrawActivity.
  void TakeActivity();
  void WithdrawActivity();
  bool CurrentThreadActive() const;
  int ActivityCount() const;

  // Number of timers waiting to fire.
  size_t PendingTimers() const;

  // Tests: drops every timer, sets Now() to start, virtual mode.
  void Reset(Nanos start = 0);

  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

 private:
  Clock();
  ~Clock();
  struct Impl;
  Impl* impl_;
};

}  // namespace Sim
