#include "SimClock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace Sim {

namespace {
thread_local int tlActivityDepth = 0;

Nanos SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

struct Clock::Impl {
  mutable std::mutex mutex;
  std::condition_variable timersChanged;  // the real-time thread waits on it
  std::condition_variable idle;
  Mode mode = Mode::Virtual;
  // Virtual time, or in real time the virtual time at realBase.
  Nanos now = 0;
  Nanos realBase = 0;
  // (deadline, sequence) -> timer; the sequence keeps equal deadlines in
  // the order they were scheduled.
  std::map<std::pair<Nanos, TimerId>, Callback> timers;
  std::map<TimerId, Nanos> deadlines;
  TimerId nextId = 1;
  int activity = 0;
  std::thread realThread;
  bool stopReal = false;

  Nanos NowLocked() const {
    if (mode == Mode::RealTime) return now + (SteadyNanos() - realBase);
    return now;
  }

  // Takes the earliest timer due at or before limit, if any.
  bool PopDue(Nanos limit, Callback& fn, Nanos& deadline) {
    if (timers.empty()) return false;
    auto it = timers.begin();
    if (it->first.first > limit) return false;
    deadline = it->first.first;
    fn = std::move(it->second);
    deadlines.erase(it->first.second);
    timers.erase(it);
    return true;
  }

  void RealLoop() {
    std::unique_lock lock(mutex);
    while (!stopReal) {
      Callback fn;
      Nanos deadline;
      if (PopDue(NowLocked(), fn, deadline)) {
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (timers.empty()) {
        timersChanged.wait(lock);
      } else {
        Nanos wait = timers.begin()->first.first - NowLocked();
        timersChanged.wait_for(lock, std::chrono::nanoseconds(wait));
      }
    }
  }

  void StopRealThread(std::unique_lock<std::mutex>& lock) {
    if (!realThread.joinable()) return;
    stopReal = true;
    timersChanged.notify_all();
    lock.unlock();
    realThread.join();
    lock.lock();
    stopReal = false;
  }
};

Clock& Clock::Instance() {
  static Clock* clock = new Clock();  // never destroyed: modules may outlive statics
  return *clock;
}

Clock::Clock() : impl_(new Impl) {}
Clock::~Clock() { delete impl_; }

void Clock::SetMode(Mode mode) {
  std::unique_lock lock(impl_->mutex);
  if (mode == impl_->mode) return;
  if (mode == Mode::RealTime) {
    impl_->realBase = SteadyNanos();
    impl_->mode = Mode::RealTime;
    impl_->realThread = std::thread([this] { impl_->RealLoop(); });
  } else {
    impl_->now = impl_->NowLocked();
    impl_->mode = Mode::Virtual;
    impl_->StopRealThread(lock);
  }
}

Clock::Mode Clock::GetMode() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->mode;
}

Nanos Clock::Now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->NowLocked();
}

Clock::TimerId Clock::ScheduleAt(Nanos deadline, Callback fn) {
  std::lock_guard lock(impl_->mutex);
  TimerId id = impl_->nextId++;
  impl_->timers.emplace(std::make_pair(deadline, id), std::move(fn));
  impl_->deadlines.emplace(id, deadline);
  impl_->timersChanged.notify_all();
  return id;
}

bool Clock::Cancel(TimerId id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->deadlines.find(id);
  if (it == impl_->deadlines.end()) return false;
  impl_->timers.erase(std::make_pair(it->second, id));
  impl_->deadlines.erase(it);
  return true;
}

void Clock::Advance(Nanos d) {
  AdvanceTo(Now() + (d > 0 ? d : 0));
}

void Clock::AdvanceTo(Nanos t) {
  if (GetMode() != Mode::Virtual) {
    std::fprintf(stderr, "Sim::Clock::Advance called in real-time mode\n");
    std::abort();
  }
  // What is already queued runs at the current time first (a work item
  // queued just before the call starts its timed wait before time moves).
  WaitIdle();
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    Callback fn;
    Nanos deadline;
    if (impl_->PopDue(t, fn, deadline)) {
      if (deadline > impl_->now) impl_->now = deadline;
      lock.unlock();
      fn();
      WaitIdle();
      lock.lock();
      continue;
    }
    if (t <= impl_->now) break;
    // Time reaches the end; what runs then may schedule timers due by t.
    impl_->now = t;
    lock.unlock();
    WaitIdle();
    lock.lock();
  }
}

void Clock::WaitIdle() {
  std::unique_lock lock(impl_->mutex);
  // The caller's own activity (a work item advancing the clock) does not count.
  int own = tlActivityDepth;
  impl_->idle.wait(lock, [&] { return impl_->activity <= own; });
}

void Clock::BeginActivity() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->activity;
  ++tlActivityDepth;
}

void Clock::EndActivity() {
  std::lock_guard lock(impl_->mutex);
  if (tlActivityDepth > 0) --tlActivityDepth;
  if (--impl_->activity <= 0) impl_->activity = 0;
  impl_->idle.notify_all();
}

void Clock::HandActivity() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->activity;
}

bool Clock::BlockActivity() {
  std::lock_guard lock(impl_->mutex);
  if (tlActivityDepth == 0) return false;
  --impl_->activity;
  impl_->idle.notify_all();
  return true;
}

void Clock::AdoptActivity() {
  // The count was raised by the waker; the thread's own depth is unchanged.
}

void Clock::TakeActivity() {
  std::lock_guard lock(impl_->mutex);
  ++tlActivityDepth;
}

void Clock::WithdrawActivity() {
  std::lock_guard lock(impl_->mutex);
  if (--impl_->activity <= 0) impl_->activity = 0;
  impl_->idle.notify_all();
}

bool Clock::CurrentThreadActive() const { return tlActivityDepth > 0; }

int Clock::ActivityCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->activity;
}

size_t Clock::PendingTimers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->timers.size();
}

void Clock::Reset(Nanos start) {
  std::unique_lock lock(impl_->mutex);
  impl_->StopRealThread(lock);
  impl_->mode = Mode::Virtual;
  impl_->timers.clear();
  impl_->deadlines.clear();
  impl_->now = start;
}

}  // namespace Sim
