// Events, waits, threads, Sleep, critical sections and interlocked lists of
// the user-mode layer, on the virtual clock.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "SimClock.h"
#include "kr_win32.h"
#include "wdm.h"
#include "windows.h"

namespace {

using Sim::kMillisecond;

// The virtual clock is one shared object, so each test starts by resetting it. Handles passed
// through Keep are closed at teardown, so a test that closes a handle itself must create it
// directly and not through Keep, Event or Start.
class Win32Sync : public ::testing::Test {
 protected:
  void SetUp() override { Sim::Clock::Instance().Reset(); }
  void TearDown() override {
    // Closing a thread's handle does not end the thread. Threads here use locals of the test by
    // reference, so each test has to wait for its threads before it returns.
    for (HANDLE h : handles_) CloseHandle(h);
  }
  HANDLE Keep(HANDLE h) {
    EXPECT_NE(h, nullptr);
    handles_.push_back(h);
    return h;
  }
  HANDLE Event(bool manual, bool initial = false) { return Keep(CreateEventW(nullptr, manual, initial, nullptr)); }
  // Starts a thread that runs fn and returns its handle.
  template <class F>
  HANDLE Start(F fn, DWORD flags = 0, DWORD* id = nullptr) {
    // CreateThread takes only a plain function and one pointer, so the callable is moved to the
    // heap and reached through that pointer. It may outlive this call; the new thread owns it and
    // deletes it after taking the result.
    auto* heap = new F(std::move(fn));
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          F* f = static_cast<F*>(p);
          DWORD code = (*f)();
          delete f;
          return code;
        },
        heap, flags, id);
    return Keep(h);
  }
  std::vector<HANDLE> handles_;
};

// One event kind, a list of operations and the wait results they give.
TEST_F(Win32Sync, EventWaitSemantics) {
  enum Op { Set, Reset, Wait };
  struct Case {
    const char* name;
    bool manual, initial;
    // The second value is read for Wait only; the 0 beside Set and Reset is a filler.
    std::vector<std::pair<Op, DWORD>> steps;  // (op, expected wait result)
  } cases[] = {
      {"auto-reset releases one wait", false, false,
       {{Wait, WAIT_TIMEOUT}, {Set, 0}, {Wait, WAIT_OBJECT_0}, {Wait, WAIT_TIMEOUT}}},
      {"auto-reset set twice is one signal", false, false, {{Set, 0}, {Set, 0}, {Wait, WAIT_OBJECT_0}, {Wait, WAIT_TIMEOUT}}},
      {"auto-reset initially signalled", false, true, {{Wait, WAIT_OBJECT_0}, {Wait, WAIT_TIMEOUT}}},
      {"manual-reset stays signalled", true, false,
       {{Set, 0}, {Wait, WAIT_OBJECT_0}, {Wait, WAIT_OBJECT_0}, {Reset, 0}, {Wait, WAIT_TIMEOUT}}},
      {"manual-reset initially signalled", true, true, {{Wait, WAIT_OBJECT_0}, {Reset, 0}, {Wait, WAIT_TIMEOUT}}},
  };
  for (const Case& c : cases) {
    // The event is made directly and closed at the end of its round, so it must not be in the
    // fixture's list too.
    HANDLE e = CreateEventA(nullptr, c.manual, c.initial, nullptr);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      auto [op, expected] = c.steps[i];
      if (op == Set) {
        EXPECT_TRUE(SetEvent(e));
      } else if (op == Reset) {
        EXPECT_TRUE(ResetEvent(e));
      } else {
        // A time-out of 0 only polls, so the wait cannot block and the virtual clock need not
        // move.
        EXPECT_EQ(WaitForSingleObject(e, 0), expected) << c.name << " step " << i;
      }
    }
    CloseHandle(e);
  }
}

TEST_F(Win32Sync, WaitAnyTakesLowestSignalledIndex) {
  HANDLE e[3] = {Event(false), Event(false), Event(true)};
  // The signals are given in the reverse of the index order, so a result of 1 shows that the index
  // decides and not which event was set first.
  SetEvent(e[2]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);  // the auto event is taken
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);  // the manual one stays
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
  SetEvent(e[0]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0);
  ResetEvent(e[2]);
  // Events 0 and 1 were reset by the waits that took them, and event 2 was reset by hand, so
  // nothing is left to take.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(Win32Sync, WaitAllTakesNothingUntilAllAreSignalled) {
  HANDLE e[2] = {Event(false), Event(false)};
  SetEvent(e[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);  // still set: the failed wait took nothing
  // The single wait above used up this event's signal, so both have to be set again before the
  // wait for all can succeed.
  SetEvent(e[0]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // both taken
}

TEST_F(Win32Sync, BadWaitsFail) {
  HANDLE e = Event(false);
  HANDLE twice[2] = {e, e};
  HANDLE bogus = reinterpret_cast<HANDLE>(0x7777);
  HANDLE withBogus[2] = {e, bogus};
  // One more than the 64 handles a Win32 wait accepts. All of them are valid, so only the count
  // can be at fault.
  std::vector<HANDLE> many(65, e);
  // Each row breaks one rule: no handles, too many, no array, the same handle twice in a wait for
  // all, and an unknown handle beside a good one. The duplicate is refused only when all is TRUE,
  // as the last wait of the test shows.
  struct Case {
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {0, twice, FALSE, ERROR_INVALID_PARAMETER},  {65, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {2, nullptr, FALSE, ERROR_INVALID_PARAMETER}, {2, twice, TRUE, ERROR_INVALID_PARAMETER},
      {2, withBogus, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED) << c.count;
    EXPECT_EQ(GetLastError(), c.error) << c.count;
  }
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(bogus));
  // The same event twice in a wait-any is fine.
  SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

TEST_F(Win32Sync, TimeOutsFollowTheVirtualClock) {
  HANDLE e = Event(false);
  // 12345 is no wait result, so as long as it stands the wait has not returned.
  std::atomic<DWORD> result{12345};
  std::atomic<int> slept{0};
  HANDLE waiter = Start([&]() -> DWORD {
    result = WaitForSingleObject(e, 10);
    Sleep(5);
    slept = 1;
    return 0;
  });
  // The wait runs out at 10 ms and the sleep then lasts until 15 ms. The clock is stopped at 9,
  // 10, 14 and 15, one step before and exactly on each deadline, so a time-out that is early or
  // late by 1 ms shows up.
  Sim::Clock& clock = Sim::Clock::Instance();
  clock.WaitIdle();  // the thread has begun to wait: its time-out counts from 0
  clock.Advance(9 * kMillisecond);
  EXPECT_EQ(result.load(), 12345u);  // time has not run out yet
  clock.Advance(1 * kMillisecond);
  EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_TIMEOUT));  // Advance returned after the thread moved on
  clock.Advance(4 * kMillisecond);
  EXPECT_EQ(slept.load(), 0);
  clock.Advance(1 * kMillisecond);
  EXPECT_EQ(slept.load(), 1);
  // The thread has no further timed step, so this wait ends without another advance of the clock.
  EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
}

TEST_F(Win32Sync, WokenThreadRunsBeforeTheClockMovesOn) {
  // A clock timer (as a driver's DPC would) sets the event; the thread's
  // work after waking is done by the time Advance returns.
  HANDLE e = Event(false);
  std::atomic<int> rounds{0};
  std::atomic<bool> stop{false};
  // The flag is looked at only after a wake-up, so stopping takes both the flag and one more
  // signal. That last wake-up is not counted as a round.
  HANDLE worker = Start([&]() -> DWORD {
    while (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0 && !stop) ++rounds;
    return 7;
  });
  Sim::Clock& clock = Sim::Clock::Instance();
  // The worker has to be waiting before the first timer is set, so that each signal meets a
  // blocked thread. Two signals on an auto-reset event that nobody took in between would count as
  // one.
  clock.WaitIdle();
  for (int i = 1; i <= 5; ++i) {
    // The handle is captured by value, and the callback runs during the Advance below.
    clock.ScheduleAfter(2 * kMillisecond, [e] { SetEvent(e); });
    clock.Advance(2 * kMillisecond);
    EXPECT_EQ(rounds.load(), i);
  }
  // The flag goes first: with the signal first, the worker could wake, see false and go back to a
  // wait that nobody ends.
  stop = true;
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(worker, &code));
  EXPECT_EQ(code, 7u);
}

TEST_F(Win32Sync, ThreadLifecycle) {
  std::atomic<DWORD> seenId{0};
  std::atomic<bool> ran{false};
  DWORD id = 0;
  HANDLE t = Start(
      [&]() -> DWORD {
        seenId = GetCurrentThreadId();
        ran = true;
        return 99;
      },
      CREATE_SUSPENDED, &id);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(t), id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // A thread that was created suspended already counts as active, and its handle is not signalled.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  Sim::Clock::Instance().WaitIdle();  // a suspended thread is not running
  EXPECT_FALSE(ran);
  // ResumeThread returns the suspend count from before the call: 1 means that this call set the
  // thread going. The 0 further down means that there was nothing to resume.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(seenId.load(), id);
  EXPECT_NE(GetCurrentThreadId(), id);
  EXPECT_EQ(ResumeThread(t), 0u);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 99u);
  // The count is read only after the clock reports idle, since a wait on the handle does not by
  // itself promise that the clock has already let go of the thread.
  Sim::Clock::Instance().WaitIdle();  // the ended thread's activity is over
  EXPECT_EQ(Sim::Clock::Instance().ActivityCount(), 0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// What a thread keeps for itself (its thread-local objects) is gone when
// a wait on its handle returns.
std::atomic<bool> gThreadStateGone{false};
// The destructor sleeps in real time, not on the virtual clock. The 30 ms hold the thread between
// the return of its function and its real end, so a handle signalled too early would be seen while
// the flag is still false.
struct SlowThreadState {
  ~SlowThreadState() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gThreadStateGone = true;
  }
};

TEST_F(Win32Sync, TheHandleIsSignalledOnlyOnceTheThreadHasEnded) {
  // The flag is global and keeps its value when the test is repeated in one process, so it is
  // cleared first.
  gThreadStateGone = false;
  HANDLE t = Start([]() -> DWORD {
    // A thread-local object is built when control passes its declaration and destroyed as the
    // thread ends; without this line there would be no destructor to wait for.
    thread_local SlowThreadState state;
    return 7;
  });
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(gThreadStateGone);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  Sim::Clock::Instance().WaitIdle();
  EXPECT_EQ(Sim::Clock::Instance().ActivityCount(), 0);
}

TEST_F(Win32Sync, ThreadPriorities) {
  // The closed gate keeps the thread alive while its priority is changed. It has to be opened
  // before the final wait, or that wait would not end.
  HANDLE gate = Event(true);
  HANDLE t = Start([&]() -> DWORD { return WaitForSingleObject(gate, INFINITE); });
  // The accepted values are not one range: -2 to 2 are allowed along with the two extremes, -15
  // and 15. So 3 and -3 lie just outside the middle, and 14 falls into the gap below
  // time-critical.
  struct Case {
    int priority;
    bool ok;
  } cases[] = {{THREAD_PRIORITY_TIME_CRITICAL, true}, {THREAD_PRIORITY_IDLE, true}, {THREAD_PRIORITY_LOWEST, true},
               {THREAD_PRIORITY_HIGHEST, true},       {3, false},                   {-3, false},
               {14, false}};
  for (const Case& c : cases) {
    // Each row starts from normal, so a refused value must leave exactly normal behind, not the
    // priority of the row before.
    EXPECT_EQ(SetThreadPriority(t, THREAD_PRIORITY_NORMAL), TRUE);
    EXPECT_EQ(SetThreadPriority(t, c.priority) != FALSE, c.ok) << c.priority;
    EXPECT_EQ(GetThreadPriority(t), c.ok ? c.priority : THREAD_PRIORITY_NORMAL) << c.priority;
  }
  EXPECT_TRUE(SetThreadPriorityBoost(t, TRUE));
  // The pseudo-handle names the calling thread.
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_NE(GetThreadPriority(t), THREAD_PRIORITY_ABOVE_NORMAL);
  // The calling thread goes on to run other tests, so its priority is put back.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  SetEvent(gate);
  WaitForSingleObject(t, INFINITE);
}

// Whether this process may raise a thread's priority on the host (a nice
// value below 0), and the SCHED_FIFO priority its real-time allowance gives.
bool HostMayRaise() {
  rlimit nice{};
  // Linux stores this limit as 20 minus the lowest nice value allowed, so 35 stands for -15, the
  // lowest one expected below. The superuser is not bound by it.
  return ::geteuid() == 0 || (::getrlimit(RLIMIT_NICE, &nice) == 0 && nice.rlim_cur >= 35);
}
int HostFifo() {
  rlimit rt{};
  if (::getrlimit(RLIMIT_RTPRIO, &rt) != 0 || rt.rlim_cur == 0) return 0;
  // The allowance is capped at 10: a limit of 99 gives 10 and a limit of 4 gives 4. A result of 0
  // means no real-time scheduling, and the time-critical row then expects a nice value.
  return rt.rlim_cur >= 10 ? 10 : int(rt.rlim_cur);
}

TEST_F(Win32Sync, PrioritiesReachTheHostWhereTheProcessMay) {
  HANDLE gate = Event(true);
  std::atomic<long> tid{0};
  HANDLE t = Start([&]() -> DWORD {
    // The host's calls need the kernel's thread id, which only the thread itself can ask for here.
    // The main thread spins until it is no longer 0.
    tid = ::syscall(SYS_gettid);
    return WaitForSingleObject(gate, INFINITE);
  });
  while (tid == 0) std::this_thread::yield();
  // The output is cleared after the thread has started, so the counts below cover only the
  // priority changes.
  KrWin32::ClearDebugOutput();
  if (!HostMayRaise()) {
    // Refused raises leave the thread as it was and are said once.
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(tid.load())), 0);
    EXPECT_EQ(KrWin32::DebugOutput().size(), 1u);
  } else {
    struct Row {
      int priority;
      int policy;
      int nice;  // under SCHED_OTHER
    };
    const int fifo = HostFifo();
    // The order matters. The row after time-critical shows that the thread leaves real-time
    // scheduling again, and the second normal row shows that it comes back from 19 to 0, which on
    // the host is a raise too.
    const Row rows[] = {
        {THREAD_PRIORITY_TIME_CRITICAL, fifo ? SCHED_FIFO : SCHED_OTHER, fifo ? 0 : -15},
        {THREAD_PRIORITY_HIGHEST, SCHED_OTHER, -10},
        {THREAD_PRIORITY_ABOVE_NORMAL, SCHED_OTHER, -5},
        {THREAD_PRIORITY_NORMAL, SCHED_OTHER, 0},
        {THREAD_PRIORITY_BELOW_NORMAL, SCHED_OTHER, 5},
        {THREAD_PRIORITY_IDLE, SCHED_OTHER, 19},
        {THREAD_PRIORITY_NORMAL, SCHED_OTHER, 0},
    };
    for (const Row& row : rows) {
      EXPECT_TRUE(SetThreadPriority(t, row.priority)) << row.priority;
      EXPECT_EQ(::sched_getscheduler(pid_t(tid.load())), row.policy) << row.priority;
      // The nice value plays no part under SCHED_FIFO, so the real-time priority is compared
      // instead.
      if (row.policy == SCHED_FIFO) {
        sched_param param{};
        ASSERT_EQ(::sched_getparam(pid_t(tid.load()), &param), 0);
        EXPECT_EQ(param.sched_priority, fifo);
      } else {
        EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(tid.load())), row.nice) << row.priority;
      }
    }
    EXPECT_TRUE(KrWin32::DebugOutput().empty());
  }
  SetEvent(gate);
  WaitForSingleObject(t, INFINITE);
}

TEST_F(Win32Sync, HandlesCloseDuplicateAndCount) {
  // Three handles are opened below and all three are closed, one of them by DuplicateHandle
  // itself, so the count has to return to this value.
  size_t before = KrWin32::OpenHandleCount();
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(dup, e);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));  // twice
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // This is a manual-reset event, so the one signal given here is still there for the wait on the
  // moved handle further down.
  EXPECT_TRUE(SetEvent(dup));  // the duplicate keeps the event
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  HANDLE moved = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), dup, GetCurrentProcess(), &moved, 0, FALSE,
                              DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
  // DUPLICATE_CLOSE_SOURCE closed the source during the copy, so the old handle is refused while
  // the event lives on through the new one.
  EXPECT_FALSE(SetEvent(dup));
  EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(moved));
  EXPECT_EQ(KrWin32::OpenHandleCount(), before);
}

TEST_F(Win32Sync, NamedEventsAreShared) {
  HANDLE a = Keep(CreateEventA(nullptr, TRUE, FALSE, "KrSharedEvent"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE b = Keep(CreateEventW(nullptr, TRUE, FALSE, u"KrSharedEvent"));
  // Both calls return a usable handle, so the last error is the only sign that the event already
  // existed. The narrow and the wide spelling lead to the same name.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
}

TEST_F(Win32Sync, MutexesAreOwnedRecursivelyAndNamed) {
  // Created as owned, the mutex has a count of 1, and the wait below makes it 2. Opening it again
  // by name adds nothing, although that call asks for ownership too. So exactly two releases free
  // it and the third fails.
  HANDLE m = Keep(CreateMutexW(nullptr, TRUE, u"KrSingleInstance"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // the owner enters again
  HANDLE second = Keep(CreateMutexA(nullptr, TRUE, "KrSingleInstance"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // a second instance would quit here
  std::atomic<DWORD> other{0};
  std::atomic<BOOL> released{TRUE};
  HANDLE t = Start([&]() -> DWORD {
    // The wait polls with 0, as the main thread keeps the mutex until this thread has ended and a
    // longer wait could not succeed.
    other = WaitForSingleObject(second, 0);
    released = ReleaseMutex(second);
    return 0;
  });
  WaitForSingleObject(t, INFINITE);
  EXPECT_EQ(other.load(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(released.load(), FALSE);  // not the owner
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));  // no longer owned
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  HANDLE t2 = Start([&]() -> DWORD {
    other = WaitForSingleObject(second, 0);
    // The thread gives the mutex back before it ends, so it is free again and not left with an
    // owner that is gone.
    released = ReleaseMutex(second);
    return 0;
  });
  WaitForSingleObject(t2, INFINITE);
  EXPECT_EQ(other.load(), WAIT_OBJECT_0);
  EXPECT_EQ(released.load(), TRUE);
  // The name belongs to a mutex: an event cannot take it.
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "KrSingleInstance"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Win32Sync, KernelSeesTheUserEvent) {
  // The driver's view of a user event handle: the same dispatcher object,
  // alive after the program closed its handle.
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The reference taken here keeps the object alive once the handle is closed. It is given back
  // exactly once; a second dereference is refused.
  auto* kevent = static_cast<PKEVENT>(KrWin32::ReferenceDispatcherObject(e, true));
  ASSERT_NE(kevent, nullptr);
  KeSetEvent(kevent, 0, FALSE);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  // The first wait took the signal that came from the kernel side, which shows that both sides
  // work on one state and not on a copy.
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(e);
  KeSetEvent(kevent, 0, FALSE);  // still a live object
  // KeReadStateEvent only looks at the state and does not reset the event.
  EXPECT_EQ(KeReadStateEvent(kevent), 1);
  EXPECT_TRUE(KrWin32::DereferenceDispatcherObject(kevent));
  EXPECT_FALSE(KrWin32::DereferenceDispatcherObject(kevent));
  HANDLE t = Start([]() -> DWORD { return 0; });
  EXPECT_EQ(KrWin32::ReferenceDispatcherObject(t, true), nullptr);  // a thread is not an event
  EXPECT_EQ(KrWin32::ReferenceDispatcherObject(reinterpret_cast<HANDLE>(0x7777), false), nullptr);
  WaitForSingleObject(t, INFINITE);
}

TEST_F(Win32Sync, CriticalSectionIsRecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner enters again
  std::atomic<int> otherGot{-1};
  // A thread joined at once is simply another owner, with no race involved. It has to try and not
  // enter, because entering would block for as long as this thread holds the section and waits in
  // join.
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_EQ(otherGot.load(), FALSE);
  std::thread([&] { LeaveCriticalSection(&cs); }).join();  // not the owner: ignored
  // The count was 2, and this takes it to 1. Had the other thread's leave counted, it would now be
  // 0 and the next try would succeed.
  LeaveCriticalSection(&cs);
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_EQ(otherGot.load(), FALSE);  // still held once
  LeaveCriticalSection(&cs);
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&cs);
    // Only the owner can leave, so the thread that got the section gives it back itself. The
    // section is then free when it is deleted.
    if (otherGot) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_EQ(otherGot.load(), TRUE);
  DeleteCriticalSection(&cs);
}

// On 64-bit Windows list entries must lie on 16-byte boundaries, and the alignment also rounds up
// the size, so each element of an array fits. The link has to stay the first member because an
// entry pointer is cast back to its Item.
struct alignas(16) Item {
  SLIST_ENTRY link;
  int value;
};

TEST_F(Win32Sync, SListIsLastInFirstOut) {
  SLIST_HEADER head;
  InitializeSListHead(&head);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
  EXPECT_EQ(InterlockedFlushSList(&head), nullptr);
  Item items[4];
  for (int i = 0; i < 4; ++i) {
    items[i].value = i;
    PSLIST_ENTRY previous = InterlockedPushEntrySList(&head, &items[i].link);
    // A push returns the entry that was on top before, which is null for the first one.
    EXPECT_EQ(previous, i ? &items[i - 1].link : nullptr);
  }
  EXPECT_EQ(QueryDepthSList(&head), 4);
  EXPECT_EQ(InterlockedPopEntrySList(&head), &items[3].link);
  EXPECT_EQ(InterlockedPopEntrySList(&head), &items[2].link);
  EXPECT_EQ(QueryDepthSList(&head), 2);
  // The flush takes the whole chain in one step and leaves its links intact, newest first: item 1,
  // then item 0, then null.
  PSLIST_ENTRY chain = InterlockedFlushSList(&head);
  ASSERT_EQ(chain, &items[1].link);
  EXPECT_EQ(chain->Next, &items[0].link);
  EXPECT_EQ(chain->Next->Next, nullptr);
  EXPECT_EQ(QueryDepthSList(&head), 0);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
}

TEST_F(Win32Sync, SListLosesNothingUnderContention) {
  // Items move between two lists on several threads; none is lost or
  // doubled (a pop that raced with a pop-and-push of its entry retries).
  constexpr int kItems = 64, kThreads = 4, kMoves = 20000;
  SLIST_HEADER a, b;
  InitializeSListHead(&a);
  InitializeSListHead(&b);
  // The lists hold pointers into this vector, so it gets its full size at once and must not grow
  // while they are in use.
  std::vector<Item> items(kItems);
  for (int i = 0; i < kItems; ++i) {
    items[i].value = i;
    InterlockedPushEntrySList(&a, &items[i].link);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Odd threads begin by taking from a and even ones from b. The roles swap after every step,
      // so items flow both ways and the same entries keep returning to each list, which is what
      // puts the pop to the test.
      PSLIST_HEADER from = t % 2 ? &a : &b, to = t % 2 ? &b : &a;
      for (int m = 0; m < kMoves; ++m) {
        // A list may be empty at that moment, and the step is then skipped. Between pop and push
        // an entry belongs to this thread alone, so once all threads have joined, every entry
        // should be back in one of the lists.
        if (PSLIST_ENTRY e = InterlockedPopEntrySList(from)) InterlockedPushEntrySList(to, e);
        std::swap(from, to);
      }
    });
  for (auto& th : threads) th.join();
  std::set<int> seen;
  for (PSLIST_HEADER h : {&a, &b})
    while (PSLIST_ENTRY e = InterlockedPopEntrySList(h)) {
      // Insert reports false for a value seen before, which would be a doubled item. With no
      // doubles, 64 values in the set mean that none was lost.
      EXPECT_TRUE(seen.insert(reinterpret_cast<Item*>(e)->value).second);
    }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kItems));
}

}  // namespace
