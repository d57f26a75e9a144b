// Dispatcher objects and waits, kernel timers, and time.
//
// One dispatcher lock guards every object's signal state and the list of
// waiting threads, as the platform's dispatcher database does. A signal
// satisfies waiters on the spot (in the order they began to wait), so a
// synchronization event set once releases exactly one waiter.
#include <linux/futex.h>
#include <linux/time_types.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "KernelInternal.h"
#include "kr_dispatcher.h"

namespace KrKernel {
namespace {

struct Waiter {
  uint64_t id = 0;
  PKTHREAD thread = nullptr;
  ULONG count = 0;
  PVOID const* objects = nullptr;
  WAIT_TYPE type = WaitAny;
  bool done = false;
  NTSTATUS result = STATUS_TIMEOUT;
  bool blockedActivity = false;
  Sim::Clock::TimerId timer = 0;
  std::condition_variable wake;
  // A wait on an event signalled from another process sleeps on futex
  // words instead of wake: its own bell (rung by Wake) and the events' words.
  bool onWords = false;
  bool asleep = false;  // between its look at the words and its return
  std::atomic<uint32_t> bell{0};
};

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// A word another process moves for each signal of an event, and the value
// the event last took from it.
struct SignalWord {
  std::atomic<uint32_t>* word;
  uint32_t seen;
};

// Reserved1 of an event's header: its signal also goes elsewhere (the
// service's stand-in of a client's event), or it comes from elsewhere too.
constexpr UCHAR kForwardedMark = 0x46;
constexpr UCHAR kSignalWordMark = 0x57;

struct TimerEntry {
  uint64_t generation;
  Sim::Clock::TimerId clockTimer;
  Sim::Nanos due;
  Sim::Nanos period;
  PKDPC dpc;
};

struct Dispatcher {
  std::mutex lock;
  std::list<Waiter*> waiters;
  uint64_t nextWaiter = 1;
  std::unordered_map<PKTIMER, TimerEntry> timers;
  uint64_t nextTimerGeneration = 1;
  std::unordered_map<DISPATCHER_HEADER*, std::vector<SignalWord>> signalWords;
  LONGLONG bootSystemTime = 134116992000000000LL;  // 2026-01-01 00:00:00 UTC
};

Dispatcher& D() {
  static Dispatcher* dispatcher = new Dispatcher;  // never destroyed
  return *dispatcher;
}

Sim::Clock& Clock() { return Sim::Clock::Instance(); }

DISPATCHER_HEADER* HeaderOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

bool KnownType(UCHAR type) {
  switch (type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
      return true;
    default:
      return false;
  }
}

// Under the dispatcher lock.
bool SignaledFor(DISPATCHER_HEADER* h, PKTHREAD thread) {
  if (h->Type == MutantObject)
    return h->SignalState > 0 || reinterpret_cast<PKMUTEX>(h)->OwnerThread == thread;
  return h->SignalState > 0;
}

void AcquireFor(DISPATCHER_HEADER* h, PKTHREAD thread) {
  switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      h->SignalState = 0;
      break;
    case SemaphoreObject:
      h->SignalState--;
      break;
    case MutantObject:
      h->SignalState--;
      reinterpret_cast<PKMUTEX>(h)->OwnerThread = thread;
      break;
    default:
      break;
  }
}

bool TrySatisfy(Waiter& w) {
  if (w.count == 0) return false;
  if (w.type == WaitAny) {
    for (ULONG i = 0; i < w.count; ++i) {
      DISPATCHER_HEADER* h = HeaderOf(w.objects[i]);
      if (SignaledFor(h, w.thread)) {
        AcquireFor(h, w.thread);
        w.result = STATUS_WAIT_0 + NTSTATUS(i);
        return true;
      }
    }
    return false;
  }
  for (ULONG i = 0; i < w.count; ++i)
    if (!SignaledFor(HeaderOf(w.objects[i]), w.thread)) return false;
  for (ULONG i = 0; i < w.count; ++i) AcquireFor(HeaderOf(w.objects[i]), w.thread);
  w.result = STATUS_SUCCESS;
  return true;
}

// Under the dispatcher lock: ends a wait with result.
void Wake(Waiter& w, NTSTATUS result) {
  w.result = result;
  w.done = true;
  D().waiters.remove(&w);
  if (w.timer) Clock().Cancel(w.timer);
  // The waiter gave its activity up while blocked: hand it back before it
  // runs again, so the clock waits for what it does next.
  if (w.blockedActivity) Clock().HandActivity();
  if (w.onWords) {
    w.bell.fetch_add(1, std::memory_order_release);
    if (w.asleep) ::syscall(SYS_futex, &w.bell, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  } else {
    w.wake.notify_one();
  }
}

bool Mentions(const Waiter& w, DISPATCHER_HEADER* h) {
  for (ULONG i = 0; i < w.count; ++i)
    if (HeaderOf(w.objects[i]) == h) return true;
  return false;
}

void SignalWaitersLocked(DISPATCHER_HEADER* h) {
  for (auto it = D().waiters.begin(); it != D().waiters.end();) {
    Waiter* w = *it++;
    if (h->SignalState <= 0) return;  // nothing left for later waiters
    if (Mentions(*w, h) && TrySatisfy(*w)) Wake(*w, w->result);
  }
}

// Under the dispatcher lock: an event whose words moved since it last
// looked is signalled (its waiters satisfied as by KeSetEvent). True when
// the object takes signals from words at all.
bool TakeSignalWordsLocked(DISPATCHER_HEADER* h) {
  if (h->Reserved1 != kSignalWordMark) return false;
  auto it = D().signalWords.find(h);
  if (it == D().signalWords.end()) return false;
  bool moved = false;
  for (SignalWord& s : it->second) {
    uint32_t now = s.word->load(std::memory_order_acquire);
    if (now != s.seen) {
      s.seen = now;
      moved = true;
    }
  }
  if (moved) {
    h->SignalState = 1;
    SignalWaitersLocked(h);
  }
  return true;
}

// Blocks a waiter whose objects take signals from words until Wake ends
// its wait, a word's signal satisfies it, or (ownTimeout) until passes.
// Sleeps on its bell and the words (futex_waitv), each expected at the
// value last taken, so a signal after the look ends the sleep at once.
void SleepOnWords(Waiter& w, std::unique_lock<std::mutex>& lock, bool ownTimeout,
                  std::chrono::steady_clock::time_point until) {
  w.onWords = true;
  futex_waitv waits[FUTEX_WAITV_MAX];
  while (!w.done) {
    size_t n = 0;
    waits[n++] = futex_waitv{w.bell.load(std::memory_order_relaxed), uint64_t(uintptr_t(&w.bell)),
                             FUTEX_32 | FUTEX_PRIVATE_FLAG, 0};
    bool every = true;  // every word is among the waits
    for (ULONG i = 0; i < w.count; ++i) {
      DISPATCHER_HEADER* h = HeaderOf(w.objects[i]);
      if (h->Reserved1 != kSignalWordMark) continue;
      auto it = D().signalWords.find(h);
      if (it == D().signalWords.end()) continue;
      for (const SignalWord& s : it->second) {
        if (n == FUTEX_WAITV_MAX) {
          every = false;
          break;
        }
        waits[n++] = futex_waitv{s.seen, uint64_t(uintptr_t(s.word)), FUTEX_32, 0};
      }
    }
    auto wakeAt = ownTimeout ? until : std::chrono::steady_clock::time_point::max();
    // Words left out are looked at every millisecond.
    if (!every) wakeAt = std::min(wakeAt, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    const bool timed = ownTimeout || !every;
    w.asleep = true;
    lock.unlock();
    // The call takes the kernel's 64-bit time, also in a 32-bit process
    // (whose timespec is two 32-bit fields).
    __kernel_timespec at{};
    if (timed) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt.time_since_epoch()).count();
      at.tv_sec = ns / 1000000000;
      at.tv_nsec = ns % 1000000000;
    }
    long r = ::syscall(SYS_futex_waitv, waits, n, 0, timed ? &at : nullptr, CLOCK_MONOTONIC);
    if (r < 0 && errno == ENOSYS) {
      // A kernel without vector waits: the bell, looking at the words each millisecond.
      timespec step{0, 1000000};
      ::syscall(SYS_futex, &w.bell, FUTEX_WAIT_PRIVATE, waits[0].val, &step, nullptr, 0);
    }
    lock.lock();
    w.asleep = false;
    if (w.done) break;
    for (ULONG i = 0; i < w.count; ++i) TakeSignalWordsLocked(HeaderOf(w.objects[i]));
    if (w.done) break;
    if (ownTimeout && std::chrono::steady_clock::now() >= until) {
      w.result = STATUS_TIMEOUT;
      w.done = true;
      D().waiters.remove(&w);
      if (w.blockedActivity) Clock().HandActivity();
    }
  }
}

Sim::Nanos AddClamped(Sim::Nanos base, LONGLONG units100ns) {
  if (units100ns > (kNoDeadline - base) / 100) return kNoDeadline;
  return base + units100ns * 100;
}

void InitHeader(DISPATCHER_HEADER* h, UCHAR type, UCHAR size, LONG state) {
  h->Type = type;
  h->Signalling = 0;
  h->Size = size;
  h->Reserved1 = 0;
  h->SignalState = state;
  InitializeListHead(&h->WaitListHead);
}

void FireTimer(PKTIMER timer, uint64_t generation);

void ScheduleTimer(PKTIMER timer, TimerEntry& entry) {
  uint64_t generation = entry.generation;
  timer->DueTime.QuadPart = ULONGLONG(entry.due / 100);
  entry.clockTimer = Clock().ScheduleAt(entry.due, [timer, generation] { FireTimer(timer, generation); });
}

// Runs on the clock's thread; the timer may have been cancelled, re-armed or
// freed since (then it is no longer in the table under this generation).
void FireTimer(PKTIMER timer, uint64_t generation) {
  PKDPC dpc = nullptr;
  {
    std::lock_guard lock(D().lock);
    auto it = D().timers.find(timer);
    if (it == D().timers.end() || it->second.generation != generation) return;
    dpc = it->second.dpc;
    timer->Header.SignalState = 1;
    SignalWaitersLocked(&timer->Header);
    if (it->second.period > 0) {
      // Next period from the due time (no drift); periods already missed
      // (a due time in the past, a late real-time clock) are not replayed.
      Sim::Nanos next = it->second.due + it->second.period;
      Sim::Nanos now = Clock().Now();
      it->second.due = next > now ? next : now + it->second.period;
      ScheduleTimer(timer, it->second);
    } else {
      D().timers.erase(it);
    }
  }
  if (dpc) {
    ULONGLONG now = KeQueryInterruptTime();
    KeInsertQueueDpc(dpc, reinterpret_cast<PVOID>(ULONG_PTR(ULONG(now))),
                     reinterpret_cast<PVOID>(ULONG_PTR(ULONG(now >> 32))));
  }
}

}  // namespace

void SignalWaiters(DISPATCHER_HEADER* header) {
  std::lock_guard lock(D().lock);
  SignalWaitersLocked(header);
}

Sim::Nanos DeadlineFromTimeout(const LARGE_INTEGER* timeout) {
  if (!timeout) return kNoDeadline;
  LONGLONG t = timeout->QuadPart;
  Sim::Nanos now = Clock().Now();
  if (t == 0) return now;
  if (t < 0) {
    if (t == INT64_MIN) return kNoDeadline;
    return AddClamped(now, -t);
  }
  LONGLONG boot = BootSystemTime();
  if (t <= boot) return 0;
  return AddClamped(0, t - boot);
}

bool IsSignaled(PVOID object) {
  std::lock_guard lock(D().lock);
  TakeSignalWordsLocked(HeaderOf(object));
  return SignaledFor(HeaderOf(object), KeGetCurrentThread());
}

size_t BlockedWaiterCount() {
  std::lock_guard lock(D().lock);
  return D().waiters.size();
}

NTSTATUS WaitForObjects(ULONG count, PVOID const objects[], WAIT_TYPE waitType, Sim::Nanos deadline) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !objects) ||
      (waitType != WaitAny && waitType != WaitAll)) {
    ReportBugCheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, count, ULONG_PTR(waitType), 0, 0, "WaitForObjects");
    return STATUS_INVALID_PARAMETER;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (!objects[i] || !KnownType(HeaderOf(objects[i])->Type)) {
      ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(objects[i]), i, 0, 0,
                     "WaitForObjects: not a dispatcher object");
      return STATUS_INVALID_PARAMETER;
    }
  }
  Waiter w;
  w.thread = KeGetCurrentThread();
  w.count = count;
  w.objects = objects;
  w.type = waitType;
  std::unique_lock lock(D().lock);
  bool onWords = false;
  for (ULONG i = 0; i < count; ++i) onWords |= TakeSignalWordsLocked(HeaderOf(objects[i]));
  if (TrySatisfy(w)) return w.result;
  if (deadline != kNoDeadline && deadline <= Clock().Now()) return STATUS_TIMEOUT;
  w.id = D().nextWaiter++;
  D().waiters.push_back(&w);
  // On a clock that runs in real time the waiter times its own wait; a
  // virtual clock's time moves only when a test advances it, so there a
  // clock timer ends the wait.
  const bool ownTimeout = deadline != kNoDeadline && Clock().GetMode() == Sim::Clock::Mode::RealTime;
  if (deadline != kNoDeadline && !ownTimeout) {
    uint64_t id = w.id;
    w.timer = Clock().ScheduleAt(deadline, [id] {
      std::lock_guard timerLock(D().lock);
      for (Waiter* waiter : D().waiters) {
        if (waiter->id == id) {
          waiter->timer = 0;
          Wake(*waiter, STATUS_TIMEOUT);
          return;
        }
      }
    });
  }
  w.blockedActivity = Clock().BlockActivity();
  std::chrono::steady_clock::time_point until{};
  if (ownTimeout) {
    const Sim::Nanos left = std::min<Sim::Nanos>(deadline - Clock().Now(), Sim::Nanos(1) << 62);  // no overflow
    until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(left);
  }
  if (onWords) {
    SleepOnWords(w, lock, ownTimeout, until);
  } else if (ownTimeout) {
    if (!w.wake.wait_until(lock, until, [&] { return w.done; })) {
      // What a clock timer's Wake does, for the waiter itself.
      w.result = STATUS_TIMEOUT;
      w.done = true;
      D().waiters.remove(&w);
      if (w.blockedActivity) Clock().HandActivity();
    }
  } else {
    w.wake.wait(lock, [&] { return w.done; });
  }
  if (w.blockedActivity) Clock().AdoptActivity();
  return w.result;
}

void SetBootSystemTime(LONGLONG systemTime) {
  std::lock_guard lock(D().lock);
  D().bootSystemTime = systemTime;
}

LONGLONG BootSystemTime() {
  std::lock_guard lock(D().lock);
  return D().bootSystemTime;
}

}  // namespace KrKernel

using namespace KrKernel;

// ---- Events -------------------------------------------------------------------

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  InitHeader(&Event->Header,
             Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
             sizeof(KEVENT) / sizeof(LONG), State ? 1 : 0);
}

namespace {
std::atomic<KrKernel::EventForwarder> gForwarder{nullptr};
}  // namespace

void KrKernel::SetEventForwarder(EventForwarder forwarder) { gForwarder = forwarder; }
void KrKernel::MarkForwardedEvent(PRKEVENT event) { event->Header.Reserved1 = kForwardedMark; }

void KrKernel::AttachSignalWord(PRKEVENT event, std::atomic<uint32_t>* word) {
  std::lock_guard lock(D().lock);
  D().signalWords[&event->Header].push_back(SignalWord{word, word->load(std::memory_order_acquire)});
  event->Header.Reserved1 = kSignalWordMark;
}

void KrKernel::DetachSignalWord(PRKEVENT event, std::atomic<uint32_t>* word) {
  std::lock_guard lock(D().lock);
  auto it = D().signalWords.find(&event->Header);
  if (it == D().signalWords.end()) return;
  auto& words = it->second;
  auto w = std::find_if(words.begin(), words.end(), [&](const SignalWord& s) { return s.word == word; });
  if (w != words.end()) words.erase(w);
  if (words.empty()) {
    D().signalWords.erase(it);
    event->Header.Reserved1 = 0;
  }
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  (void)Increment;
  (void)Wait;
  if (!IrqlAtMost(DISPATCH_LEVEL, "KeSetEvent")) return 0;
  LONG previous;
  // Read before the signal: a waiter woken by it may free its event at once
  // (a forwarded event lives as long as its references).
  const bool forwarded = Event->Header.Reserved1 == kForwardedMark;
  {
    std::lock_guard lock(D().lock);
    previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    SignalWaitersLocked(&Event->Header);
  }
  if (forwarded)
    if (EventForwarder forward = gForwarder.load()) forward(Event);
  return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "KeResetEvent")) return 0;
  std::lock_guard lock(D().lock);
  TakeSignalWordsLocked(&Event->Header);  // a signal from before the reset ends with it
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard lock(D().lock);
  TakeSignalWordsLocked(&Event->Header);
  return Event->Header.SignalState;
}

// ---- Mutexes -------------------------------------------------------------------

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
  (void)Level;
  InitHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX) / sizeof(LONG), 1);
  InitializeListHead(&Mutex->MutantListEntry);
  Mutex->OwnerThread = nullptr;
  Mutex->Abandoned = FALSE;
  Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
  (void)Wait;
  if (!IrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex")) return 0;
  std::unique_lock lock(D().lock);
  LONG previous = Mutex->Header.SignalState;
  if (previous > 0 || Mutex->OwnerThread != KeGetCurrentThread()) {
    PKTHREAD owner = Mutex->OwnerThread;
    lock.unlock();
    ReportBugCheck(THREAD_NOT_MUTEX_OWNER, ULONG_PTR(Mutex), ULONG_PTR(owner),
                   ULONG_PTR(KeGetCurrentThread()), 0, "KeReleaseMutex");
    return previous;
  }
  if (++Mutex->Header.SignalState == 1) {
    Mutex->OwnerThread = nullptr;
    SignalWaitersLocked(&Mutex->Header);
  }
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
  std::lock_guard lock(D().lock);
  return Mutex->Header.SignalState;
}

// ---- Semaphores ------------------------------------------------------------------

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  InitHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE) / sizeof(LONG), Count);
  Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
  (void)Increment;
  (void)Wait;
  if (!IrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore")) return 0;
  std::unique_lock lock(D().lock);
  LONG previous = Semaphore->Header.SignalState;
  if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
    lock.unlock();
    ReportBugCheck(KMODE_EXCEPTION_NOT_HANDLED, ULONG_PTR(STATUS_SEMAPHORE_LIMIT_EXCEEDED),
                   ULONG_PTR(Semaphore), ULONG_PTR(Adjustment), 0, "KeReleaseSemaphore");
    return previous;
  }
  Semaphore->Header.SignalState = previous + Adjustment;
  SignalWaitersLocked(&Semaphore->Header);
  return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  std::lock_guard lock(D().lock);
  return Semaphore->Header.SignalState;
}

// ---- Waits ------------------------------------------------------------------------

namespace {
// A wait that may block needs IRQL <= APC_LEVEL; a poll may run at DISPATCH_LEVEL.
bool WaitIrqlOk(PLARGE_INTEGER Timeout, const char* routine) {
  bool poll = Timeout && Timeout->QuadPart == 0;
  return IrqlAtMost(poll ? DISPATCH_LEVEL : APC_LEVEL, routine);
}
}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  (void)WaitReason;
  (void)WaitMode;
  (void)Alertable;
  if (!WaitIrqlOk(Timeout, "KeWaitForSingleObject")) return STATUS_INVALID_PARAMETER;
  PVOID objects[1] = {Object};
  return WaitForObjects(1, objects, WaitAny, DeadlineFromTimeout(Timeout));
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                  PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
  (void)WaitReason;
  (void)WaitMode;
  (void)Alertable;
  if (!WaitIrqlOk(Timeout, "KeWaitForMultipleObjects")) return STATUS_INVALID_PARAMETER;
  if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray)) {
    ReportBugCheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, Count, ULONG_PTR(WaitBlockArray), 0, 0,
                   "KeWaitForMultipleObjects");
    return STATUS_INVALID_PARAMETER;
  }
  return WaitForObjects(Count, Object, WaitType, DeadlineFromTimeout(Timeout));
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
  (void)WaitMode;
  (void)Alertable;
  if (!IrqlAtMost(APC_LEVEL, "KeDelayExecutionThread")) return STATUS_INVALID_PARAMETER;
  if (!Interval) return STATUS_INVALID_PARAMETER;
  WaitForObjects(0, nullptr, WaitAny, DeadlineFromTimeout(Interval));
  return STATUS_SUCCESS;
}

// ---- Timers -------------------------------------------------------------------------

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  std::lock_guard lock(D().lock);
  // Memory of a timer that was freed while set may come back as a new timer:
  // the old expiry must not fire into it.
  auto it = D().timers.find(Timer);
  if (it != D().timers.end()) {
    Clock().Cancel(it->second.clockTimer);
    D().timers.erase(it);
  }
  InitHeader(&Timer->Header,
             Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject,
             sizeof(KTIMER) / sizeof(LONG), 0);
  Timer->DueTime.QuadPart = 0;
  InitializeListHead(&Timer->TimerListEntry);
  Timer->Dpc = nullptr;
  Timer->Processor = 0;
  Timer->Period = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx")) return FALSE;
  if (Period < 0) {
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(Timer), ULONG_PTR(LONG_PTR(Period)), 0,
                   0, "KeSetTimerEx: negative period");
    return FALSE;
  }
  Sim::Nanos due = DeadlineFromTimeout(&DueTime);
  std::lock_guard lock(D().lock);
  BOOLEAN wasSet = FALSE;
  auto it = D().timers.find(Timer);
  if (it != D().timers.end()) {
    Clock().Cancel(it->second.clockTimer);
    D().timers.erase(it);
    wasSet = TRUE;
  }
  Timer->Header.SignalState = 0;
  Timer->Dpc = Dpc;
  Timer->Period = Period;
  TimerEntry& entry = D().timers[Timer];
  entry = TimerEntry{D().nextTimerGeneration++, 0, due, Sim::Nanos(Period) * Sim::kMillisecond, Dpc};
  ScheduleTimer(Timer, entry);
  return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer")) return FALSE;
  std::lock_guard lock(D().lock);
  auto it = D().timers.find(Timer);
  if (it == D().timers.end()) return FALSE;
  Clock().Cancel(it->second.clockTimer);
  D().timers.erase(it);
  return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  std::lock_guard lock(D().lock);
  return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

// ---- Time ------------------------------------------------------------------------------

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  if (PerformanceFrequency) PerformanceFrequency->QuadPart = kPerformanceFrequency;
  LARGE_INTEGER counter;
  counter.QuadPart = Clock().Now() / (Sim::kSecond / kPerformanceFrequency);
  return counter;
}

ULONGLONG KeQueryInterruptTime() { return ULONGLONG(Clock().Now() / 100); }

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = BootSystemTime() + Clock().Now() / 100;
}

void KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
  CurrentCount->QuadPart = LONGLONG(KeQueryInterruptTime() / kTimeIncrement);
}

ULONG KeQueryTimeIncrement() { return kTimeIncrement; }
