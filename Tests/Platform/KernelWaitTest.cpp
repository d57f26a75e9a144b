/*
 * Checks the kernel's dispatcher objects and the waits on them, under a clock that the tests move
 * by hand unless they switch it to real time. A blocking test typically starts its wait on another
 * thread, calls UntilBlocked until that waiter is counted, then signals the object or advances the
 * clock and reads the status from a future. The UntilBlocked step matters: without it the signal
 * could come before the wait, and the test would pass through the polling path instead of a wake.
 * A second fixture adds words in shared memory, through which a forked child process signals an
 * event.
 */
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <future>
#include <thread>

#include "KernelTestSupport.h"
#include "kr_dispatcher.h"

using namespace KernelTest;

namespace {

class WaitTest : public KernelFixture {
 protected:
  // A time-out of zero makes a wait a poll: it answers at once with STATUS_SUCCESS or
  // STATUS_TIMEOUT.
  LARGE_INTEGER zero{};
};

// Waits on a separate thread; the result is read once the wait ended.
std::future<NTSTATUS> WaitAsync(PVOID object, LARGE_INTEGER* timeout) {
  // The async policy forces a thread of its own; a deferred call would not start until get() and
  // UntilBlocked would find no waiter. Only the pointers are captured, so the object and the
  // time-out must outlive the wait. The future's destructor joins the thread, so a wait nobody
  // ends hangs the test.
  return std::async(std::launch::async, [object, timeout] {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
  });
}

// A zero-length wait_for only looks at the future's state, so this never blocks the test thread.
bool Finished(std::future<NTSTATUS>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST_F(WaitTest, NotificationEventReleasesAllWaitersAndStaysSet) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  auto w1 = WaitAsync(&event, nullptr);
  auto w2 = WaitAsync(&event, nullptr);
  UntilBlocked(2);
  // KeSetEvent answers the state before the call, here 0 for not signalled.
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(w1.get(), STATUS_SUCCESS);
  EXPECT_EQ(w2.get(), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // The previous state is still 1, so neither the two waiters nor the zero wait consumed the
  // signal. After this reset the same zero wait times out.
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(WaitTest, SynchronizationEventReleasesOneWaiterPerSet) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      released++;
    });
  UntilBlocked(3);
  // Three waiters and three sets: the blocked count must read 2, 1 and 0. It is read straight
  // after KeSetEvent, with no pause, so the waiter has to be taken off the list inside the call
  // and not when its thread next runs.
  for (int set = 1; set <= 3; ++set) {
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // The set released exactly one waiter, at once.
    EXPECT_EQ(KrKernel::BlockedWaiterCount(), size_t(3 - set));
    EXPECT_EQ(KeReadStateEvent(&event), 0);  // consumed by the waiter it released
  }
  for (auto& t : waiters) t.join();
  // With nobody waiting the event stays set until one wait takes it.
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(WaitTest, WaitAnyAnswersTheLowestSignalledIndex) {
  struct Case {
    // Initial state of each of the three events, by index; a failed wait must leave these states
    // as they are.
    std::vector<bool> signalled;
    NTSTATUS expected;
  };
  const std::vector<Case> cases = {
      {{false, false, false}, STATUS_TIMEOUT},
      {{false, false, true}, STATUS_WAIT_0 + 2},
      {{false, true, true}, STATUS_WAIT_1},
      {{true, true, true}, STATUS_WAIT_0},
  };
  for (const Case& c : cases) {
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; ++i) {
      KeInitializeEvent(&events[i], SynchronizationEvent, c.signalled[i]);
      objects[i] = &events[i];
    }
    // Three objects fit in the thread's own wait blocks, so no array is passed.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              c.expected);
    // Only the event that satisfied the wait was consumed.
    for (int i = 0; i < 3; ++i) {
      // For {false, true, true} the answer is STATUS_WAIT_1, so only i == 1 counts as consumed:
      // the states read 0, 0 and 1 afterwards. Event 2 keeps its signal although it was set too. A
      // time-out consumes nothing.
      bool consumed = c.expected != STATUS_TIMEOUT && i == c.expected - STATUS_WAIT_0;
      EXPECT_EQ(KeReadStateEvent(&events[i]), c.signalled[i] && !consumed ? 1 : 0) << i;
    }
  }
}

TEST_F(WaitTest, WaitAllTakesNothingUntilEveryObjectIsSignalled) {
  KEVENT a, b;
  // The first object is ready and the second is not, so a wait that took objects one by one would
  // be caught having reset a.
  KeInitializeEvent(&a, SynchronizationEvent, TRUE);
  KeInitializeEvent(&b, SynchronizationEvent, FALSE);
  PVOID objects[2] = {&a, &b};
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateEvent(&a), 1);  // not consumed by the failed wait

  auto waiter = std::async(std::launch::async, [&] {
    return KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
  });
  UntilBlocked(1);
  // Setting b completes the pair: a was set all along and yet the waiter blocked. Both events are
  // then taken together.
  KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(waiter.get(), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&a), 0);
  EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST_F(WaitTest, RelativeAndAbsoluteTimeoutsExpireAtTheirVirtualTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // Starting at 5 ms separates the two kinds of time-out: a relative one wrongly counted from boot
  // would be due at 10 ms and not at 15 ms.
  clock.Advance(5 * Sim::kMillisecond);
  LARGE_INTEGER relative = Relative(10 * Sim::kMillisecond);  // due at 15 ms
  LARGE_INTEGER absolute;
  KeQuerySystemTime(&absolute);
  // System time counts units of 100 ns, so 10000 of them make a millisecond. 20 ms after the
  // current 5 ms gives 25 ms.
  absolute.QuadPart += 20 * 10000;  // due at 25 ms
  auto r = WaitAsync(&event, &relative);
  auto a = WaitAsync(&event, &absolute);
  UntilBlocked(2);
  // One step short of the deadline both waiters must still be blocked; the next step ends the
  // relative one only.
  clock.AdvanceTo(15 * Sim::kMillisecond - 1);
  EXPECT_EQ(KrKernel::BlockedWaiterCount(), 2u);
  clock.AdvanceTo(15 * Sim::kMillisecond);
  // Read before r.get(), so the expired waiter has to be off the list by the time AdvanceTo
  // returns.
  EXPECT_EQ(KrKernel::BlockedWaiterCount(), 1u);
  EXPECT_EQ(r.get(), STATUS_TIMEOUT);
  clock.AdvanceTo(25 * Sim::kMillisecond - 1);
  EXPECT_EQ(KrKernel::BlockedWaiterCount(), 1u);
  EXPECT_FALSE(Finished(a));
  clock.AdvanceTo(25 * Sim::kMillisecond);
  EXPECT_EQ(a.get(), STATUS_TIMEOUT);
}

TEST_F(WaitTest, PastDeadlinesAndZeroPollWithoutBlocking) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  clock.Advance(Sim::kSecond);
  LARGE_INTEGER past;
  past.QuadPart = KrKernel::BootSystemTime() + 1;  // 100 ns after boot: long gone
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  // The object is looked at before the deadline: a signalled event satisfies the wait even when
  // its time is long past.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_SUCCESS);
  // None of the polls may leave a timer behind on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(WaitTest, SignalBeforeTheDeadlineWinsAndRemovesTheTimer) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = Relative(Sim::kSecond);
  auto w = WaitAsync(&event, &timeout);
  UntilBlocked(1);
  // On the virtual clock a blocked timed wait is backed by one clock timer, which has to go away
  // when the signal wins. Left in place, it would fire for a wait that is already over.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(w.get(), STATUS_SUCCESS);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// On a clock running in real time a timed wait times itself: it ends at its
// deadline with no clock timer behind it, a signal before the deadline still
// ends it, and a waiter inside an activity has that activity back after
// its own timeout as after a wake.
TEST_F(WaitTest, OnARealTimeClockATimedWaitEndsItselfAtItsDeadline) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  clock.SetMode(Sim::Clock::Mode::RealTime);
  const Sim::Nanos start = clock.Now();
  LARGE_INTEGER shortWait = Relative(2 * Sim::kMillisecond);
  // Can run on the test thread itself because time passes by itself here. On the virtual clock
  // this call would block for good, as nobody would be left to advance it.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
  EXPECT_GE(clock.Now() - start, 2 * Sim::kMillisecond);
  EXPECT_EQ(KrKernel::BlockedWaiterCount(), 0u);

  // The deadline is a minute away, so the success below comes from the signal and not from a
  // time-out.
  LARGE_INTEGER longWait = Relative(60 * Sim::kSecond);
  auto w = WaitAsync(&event, &longWait);
  UntilBlocked(1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(w.get(), STATUS_SUCCESS);

  // The notification event is still set from the step before; without the reset the next wait
  // would succeed at once and not time out.
  KeResetEvent(&event);
  // The count is 1 before the wait and must be 1 again after it. If the wait gave the activity up
  // and did not take it back, EndActivity would not bring the count to 0.
  clock.BeginActivity();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
  EXPECT_EQ(clock.ActivityCount(), 1);
  clock.EndActivity();
  EXPECT_EQ(clock.ActivityCount(), 0);
  // Later steps that move the clock by hand need virtual mode again.
  clock.SetMode(Sim::Clock::Mode::Virtual);
}

TEST_F(WaitTest, MutexIsRecursiveAndOwnedByOneThread) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
  auto other = WaitAsync(&mutex, nullptr);
  UntilBlocked(1);
  // The state is 1 when free, 0 when held once and -1 when held twice, and a release answers the
  // state before it. The first release therefore gives -1 and leaves the mutex held; the second
  // gives 0 and hands it to the other thread.
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
  EXPECT_EQ(KrKernel::BlockedWaiterCount(), 1u);  // still held once
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  EXPECT_EQ(other.get(), STATUS_SUCCESS);
  EXPECT_NE(mutex.OwnerThread, KeGetCurrentThread());
  // The other thread ended owning it: a zero wait here fails, a release is a bug check.
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  // The catcher records bug check codes and lets the code run on, so the test can look at what the
  // failing call left behind.
  BugCheckCatcher catcher;
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_EQ(catcher.Codes(), std::vector<ULONG>{THREAD_NOT_MUTEX_OWNER});
}

TEST_F(WaitTest, SemaphoreCountsAndEnforcesItsLimit) {
  KSEMAPHORE semaphore;
  // Starts at 1 with a limit of 2. One wait takes it to 0 and the second times out; releasing 2
  // answers the old count 0 and fills it to 2.
  KeInitializeSemaphore(&semaphore, 1, 2);
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 2, FALSE), 0);
  BugCheckCatcher catcher;
  // One more would make 3, above the limit: the call raises a bug check and the count stays at 2.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 1, FALSE), 2);
  EXPECT_EQ(catcher.Codes(), std::vector<ULONG>{KMODE_EXCEPTION_NOT_HANDLED});
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
}

TEST_F(WaitTest, BlockingWaitsAboveApcLevelAreBugChecks) {
  BugCheckCatcher catcher;
  KEVENT event;
  // The event is set from the start, so the bug checks below are about the level and the time-out,
  // not about a missing signal.
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  LARGE_INTEGER timeout = Relative(Sim::kMillisecond);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Polling is allowed at DISPATCH_LEVEL, since a zero time-out cannot block.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // Three calls that could block, with a finite time-out, with none and as a plain delay, give one
  // code each, although the first two would have found the event set.
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  KeDelayExecutionThread(KernelMode, FALSE, &timeout);
  KeLowerIrql(old);
  EXPECT_EQ(catcher.Codes(), (std::vector<ULONG>(3, IRQL_NOT_LESS_OR_EQUAL)));
}

TEST_F(WaitTest, MoreThanThreeObjectsNeedAWaitBlockArray) {
  BugCheckCatcher catcher;
  KEVENT events[4];
  PVOID objects[4];
  for (int i = 0; i < 4; ++i) {
    KeInitializeEvent(&events[i], NotificationEvent, TRUE);
    objects[i] = &events[i];
  }
  // Four objects exceed the three built-in wait blocks. The caught bug check is followed by an
  // error status, and not by a wait on some of the objects.
  EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_INVALID_PARAMETER);
  KWAIT_BLOCK blocks[4];
  // With an array of four blocks the same call succeeds, and the list below still holds just the
  // one code from before.
  EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAll, Executive, KernelMode, FALSE, &zero, blocks),
            STATUS_SUCCESS);
  EXPECT_EQ(catcher.Codes(), std::vector<ULONG>{MAXIMUM_WAIT_OBJECTS_EXCEEDED});
}

TEST_F(WaitTest, DelayFollowsTheVirtualClock) {
  auto sleeper = std::async(std::launch::async, [] {
    LARGE_INTEGER interval = Relative(3 * Sim::kMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    return Sim::Clock::Instance().Now();
  });
  UntilBlocked(1);
  // 2 ms of the 3 ms have passed, so the sleeper must still be counted as blocked.
  clock.Advance(2 * Sim::kMillisecond);
  EXPECT_EQ(KrKernel::BlockedWaiterCount(), 1u);
  clock.Advance(10 * Sim::kMillisecond);
  // The sleeper reads the clock after it wakes, when it may already have moved on towards 12 ms,
  // so only the lower bound is fixed.
  EXPECT_GE(sleeper.get(), 3 * Sim::kMillisecond);
}

TEST_F(WaitTest, TimeQueriesFollowTheClock) {
  clock.AdvanceTo(1500 * Sim::kMillisecond);
  LARGE_INTEGER frequency;
  // The counter runs at 10,000,000 ticks a second, so 1.5 s gives 15,000,000. Interrupt time and
  // system time use the same 100 ns unit, system time with the boot time added.
  EXPECT_EQ(KeQueryPerformanceCounter(&frequency).QuadPart, 15000000);
  EXPECT_EQ(frequency.QuadPart, 10000000);
  EXPECT_EQ(KeQueryInterruptTime(), 15000000u);
  LARGE_INTEGER system;
  KeQuerySystemTime(&system);
  EXPECT_EQ(system.QuadPart, KrKernel::BootSystemTime() + 15000000);
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  // Whole ticks only: the integer division drops a tick that has begun but not ended.
  EXPECT_EQ(ticks.QuadPart, 15000000 / LONGLONG(KeQueryTimeIncrement()));
}

TEST_F(WaitTest, DispatcherApiSharesTheKernelsObjects) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  PVOID objects[1] = {&event};
  EXPECT_FALSE(KrKernel::IsSignaled(&event));
  // WaitForObjects takes an absolute clock time and not a relative time-out. A deadline of now has
  // already been reached, so this is a poll.
  EXPECT_EQ(KrKernel::WaitForObjects(1, objects, WaitAny, clock.Now()), STATUS_TIMEOUT);
  auto w = std::async(std::launch::async, [&] {
    return KrKernel::WaitForObjects(1, objects, WaitAny, KrKernel::kNoDeadline);
  });
  UntilBlocked(1);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(w.get(), STATUS_WAIT_0);
  LARGE_INTEGER relative = Relative(Sim::kMillisecond);
  EXPECT_EQ(KrKernel::DeadlineFromTimeout(&relative), clock.Now() + Sim::kMillisecond);
  EXPECT_EQ(KrKernel::DeadlineFromTimeout(nullptr), KrKernel::kNoDeadline);
}

// Words another process moves to signal an event (the machine service's
// signals of a client's events), in memory shared across a fork.
class SignalWordTest : public WaitTest {
 protected:
  void SetUp() override {
    WaitTest::SetUp();
    // MAP_SHARED keeps the page common to parent and child after a fork; with a private mapping
    // the child would move its own copy and the parent would never see it. Anonymous memory starts
    // zeroed.
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    words = static_cast<std::atomic<uint32_t>*>(p);
  }
  void TearDown() override {
    ::munmap(words, 4096);
    WaitTest::TearDown();
  }
  // What the other side does for a signal: move the word, wake its waiters.
  static void Move(std::atomic<uint32_t>* word) {
    // The word moves before the wake: a waiter woken first could find the old value and go back to
    // sleep. The futex call below leaves out the private flag, because the waiter may be in
    // another process.
    word->fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
  // The same from a child process.
  static void MoveFromAnotherProcess(std::atomic<uint32_t>* word) {
    // The child has only the forking thread, and locks held by others at that moment stay locked
    // in it. It therefore does no more than an atomic add and system calls, and leaves through
    // _exit so that the parent's exit handlers do not run twice.
    pid_t child = ::fork();
    if (child == 0) {
      Move(word);
      ::_exit(0);
    }
    int status = 0;
    // Reaping the child also means that the word has moved by the time this returns.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  NTSTATUS Poll(PRKEVENT event) { return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &zero); }
  std::atomic<uint32_t>* words = nullptr;
};

// A thread blocked on a local event and an event with a word wakes when
// another process moves the word, and still when the local event is set; a
// timed wait still times out on the clock.
TEST_F(SignalWordTest, AMoveInAnotherProcessWakesTheWaitingThread) {
  KEVENT local, remote;
  KeInitializeEvent(&local, SynchronizationEvent, FALSE);
  KeInitializeEvent(&remote, SynchronizationEvent, FALSE);
  KrKernel::AttachSignalWord(&remote, &words[3]);
  PVOID objects[2] = {&local, &remote};
  // The deadline is copied because it is this lambda's parameter and is gone once the lambda
  // returns; the objects outlive the future and are used by reference.
  auto wait = [&](Sim::Nanos deadline) {
    return std::async(std::launch::async,
                      [&, deadline] { return KrKernel::WaitForObjects(2, objects, WaitAny, deadline); });
  };
  // Repeated so that a move taken by one wait is seen not to satisfy the next one: each round must
  // block again before its own move.
  for (int round = 0; round < 3; ++round) {
    auto w = wait(KrKernel::kNoDeadline);
    UntilBlocked(1);
    MoveFromAnotherProcess(&words[3]);
    EXPECT_EQ(w.get(), STATUS_WAIT_1) << "round " << round;
    EXPECT_EQ(KeReadStateEvent(&remote), 0);  // taken by the wait
  }
  auto byLocal = wait(KrKernel::kNoDeadline);
  UntilBlocked(1);
  KeSetEvent(&local, IO_NO_INCREMENT, FALSE);
  // The index tells the two wake paths apart: 0 for the local event, 1 for the one with the word.
  EXPECT_EQ(byLocal.get(), STATUS_WAIT_0);

  auto timed = wait(clock.Now() + 10 * Sim::kMillisecond);
  UntilBlocked(1);
  clock.Advance(10 * Sim::kMillisecond);
  EXPECT_EQ(timed.get(), STATUS_TIMEOUT);
  EXPECT_EQ(KrKernel::BlockedWaiterCount(), 0u);
  // Detached before the event leaves the stack and TearDown unmaps the word.
  KrKernel::DetachSignalWord(&remote, &words[3]);
}

// Moves are sets of the event: one taken by the next wait, two before a
// look one set, a reset clears one not yet taken; a detached word signals
// nothing; of two words either signals.
TEST_F(SignalWordTest, MovesAreSetsOfTheEvent) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  KrKernel::AttachSignalWord(&event, &words[0]);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
  Move(&words[0]);
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
  // The word goes up by two, yet the first poll takes both moves as one set and the second times
  // out.
  Move(&words[0]);
  Move(&words[0]);
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
  Move(&words[0]);
  KeResetEvent(&event);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
  Move(&words[0]);
  // Reading the state notices a move without any wait, and takes nothing: the poll after it still
  // succeeds.
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_TRUE(KrKernel::IsSignaled(&event));
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);

  KrKernel::AttachSignalWord(&event, &words[1]);
  Move(&words[1]);
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
  // With words[0] detached its moves are ignored, while words[1] stays attached until its own
  // detach below.
  KrKernel::DetachSignalWord(&event, &words[0]);
  Move(&words[0]);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
  KrKernel::DetachSignalWord(&event, &words[1]);
  Move(&words[1]);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
  // Detached, it is an event as any other.
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
}

// On a clock running in real time a timed wait on words ends itself at its
// deadline, and a move before it ends it earlier.
TEST_F(SignalWordTest, OnARealTimeClockATimedWaitOnWordsEndsAtItsDeadline) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KrKernel::AttachSignalWord(&event, &words[7]);
  clock.SetMode(Sim::Clock::Mode::RealTime);
  const Sim::Nanos start = clock.Now();
  LARGE_INTEGER shortWait = Relative(2 * Sim::kMillisecond);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
  EXPECT_GE(clock.Now() - start, 2 * Sim::kMillisecond);
  EXPECT_EQ(KrKernel::BlockedWaiterCount(), 0u);

  LARGE_INTEGER longWait = Relative(60 * Sim::kSecond);
  auto w = WaitAsync(&event, &longWait);
  UntilBlocked(1);
  // With the deadline a minute off, the success shows that a move from another process also ends a
  // wait that times itself.
  MoveFromAnotherProcess(&words[7]);
  EXPECT_EQ(w.get(), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);  // a notification event stays set
  clock.SetMode(Sim::Clock::Mode::Virtual);
  KrKernel::DetachSignalWord(&event, &words[7]);
}

}  // namespace
