/*
 * Checks kernel timers and DPCs against a virtual clock that moves only when a test advances it,
 * so due times can be compared exactly. A timer that comes due queues its DPC, which runs on one
 * of the simulator's DPC threads and notes the time, IRQL and thread in a shared log. The tests
 * read that log straight after advancing, which relies on the clock not moving on until the DPCs
 * of a due time have run. The tests of DPC queueing use real threads and finish with an idle wait
 * or a flush before their local state goes away.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "KernelTestSupport.h"

using namespace KernelTest;

namespace {

// Records every run of a DPC: when, at which IRQL, on which DPC thread.
struct DpcLog {
  // Guards the three containers in Routine, because DPCs may run on more than one thread.
  std::mutex mutex;
  std::vector<Sim::Nanos> times;
  std::vector<KIRQL> irqls;
  std::set<int> threads;

  // The context must be the DpcLog given to KeInitializeDpc, and it has to outlive any queued run.
  static void Routine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* log = static_cast<DpcLog*>(context);
    std::lock_guard lock(log->mutex);
    log->times.push_back(Sim::Clock::Instance().Now());
    log->irqls.push_back(KeGetCurrentIrql());
    log->threads.insert(KrKernel::CurrentDpcThread());
  }
};

class TimerDpcTest : public KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, DpcLog::Routine, &log);
  }
  // The timer is cancelled first because it lives in this object: left set, it would leave the
  // clock referring to memory that is about to be destroyed.
  void TearDown() override {
    KeCancelTimer(&timer);
    KernelFixture::TearDown();
  }
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
};

TEST_F(TimerDpcTest, OneShotTimerRunsItsDpcAtTheDueTime) {
  EXPECT_FALSE(KeSetTimer(&timer, Relative(10 * Sim::kMillisecond), &dpc));
  // One nanosecond before the due time, to show that the timer does not fire early.
  clock.AdvanceTo(10 * Sim::kMillisecond - 1);
  EXPECT_TRUE(log.times.empty());
  EXPECT_FALSE(KeReadStateTimer(&timer));
  // Jumps far past the due time, yet the log must show 10 ms: the clock stops at each due time on
  // the way instead of running the DPC at the end of the jump.
  clock.Advance(Sim::kSecond);
  EXPECT_EQ(log.times, std::vector<Sim::Nanos>{10 * Sim::kMillisecond});
  EXPECT_EQ(log.irqls, std::vector<KIRQL>{DISPATCH_LEVEL});
  EXPECT_TRUE(KeReadStateTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));  // already expired
}

TEST_F(TimerDpcTest, PeriodicTimerFiresAtEveryPeriodUntilCancelled) {
  // The first run comes after 5 ms and later ones every 2 ms, giving 5, 7, 9 and 11; the next, at
  // 13, lies beyond the 12 ms reached.
  KeSetTimerEx(&timer, Relative(5 * Sim::kMillisecond), 2, &dpc);
  clock.AdvanceTo(12 * Sim::kMillisecond);
  const std::vector<Sim::Nanos> expected = {5 * Sim::kMillisecond, 7 * Sim::kMillisecond,
                                            9 * Sim::kMillisecond, 11 * Sim::kMillisecond};
  EXPECT_EQ(log.times, expected);
  EXPECT_TRUE(KeCancelTimer(&timer));  // still queued for its next period
  EXPECT_FALSE(KeCancelTimer(&timer));
  clock.Advance(Sim::kSecond);
  EXPECT_EQ(log.times.size(), 4u);
}

TEST_F(TimerDpcTest, PeriodicTimerDueInThePastDoesNotReplayMissedPeriods) {
  clock.AdvanceTo(Sim::kSecond);
  LARGE_INTEGER boot;
  boot.QuadPart = KrKernel::BootSystemTime();  // long past
  // The due time is a whole second in the past. The timer fires once immediately and then each
  // millisecond from now, so 3 ms give four runs and not a thousand more for the missed periods.
  KeSetTimerEx(&timer, boot, 1, &dpc);
  clock.Advance(3 * Sim::kMillisecond);
  const std::vector<Sim::Nanos> expected = {Sim::kSecond, Sim::kSecond + Sim::kMillisecond,
                                            Sim::kSecond + 2 * Sim::kMillisecond, Sim::kSecond + 3 * Sim::kMillisecond};
  EXPECT_EQ(log.times, expected);
}

TEST_F(TimerDpcTest, AbsoluteDueTimeIsSystemTime) {
  LARGE_INTEGER due;
  KeQuerySystemTime(&due);
  // A positive due time is absolute and a negative one relative. 30000 units of 100 ns added to
  // the current time make 3 ms.
  due.QuadPart += 30000;  // 3 ms
  KeSetTimer(&timer, due, &dpc);
  clock.Advance(Sim::kSecond);
  EXPECT_EQ(log.times, std::vector<Sim::Nanos>{3 * Sim::kMillisecond});
}

TEST_F(TimerDpcTest, ResettingReplacesTheOldDueTime) {
  KeSetTimer(&timer, Relative(10 * Sim::kMillisecond), &dpc);
  clock.Advance(4 * Sim::kMillisecond);
  // Set again at 4 ms for another 10, so the single run comes at 14 ms and the old due time of 10
  // ms passes without one.
  EXPECT_TRUE(KeSetTimer(&timer, Relative(10 * Sim::kMillisecond), &dpc));  // was queued
  clock.Advance(Sim::kSecond);
  EXPECT_EQ(log.times, std::vector<Sim::Nanos>{14 * Sim::kMillisecond});
}

TEST_F(TimerDpcTest, CancelledTimerNeverFiresAndReinitialisedMemoryIsQuiet) {
  KeSetTimer(&timer, Relative(Sim::kMillisecond), &dpc);
  EXPECT_TRUE(KeCancelTimer(&timer));
  KeSetTimer(&timer, Relative(2 * Sim::kMillisecond), &dpc);
  // Initialising must also withdraw the earlier setting, or the clock would later fire into memory
  // that now holds a different timer.
  KeInitializeTimer(&timer);  // memory reused for a new timer while the old was set
  clock.Advance(Sim::kSecond);
  EXPECT_TRUE(log.times.empty());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(TimerDpcTest, TimerIsWaitableAndSynchronizationTimerResetsOnWait) {
  KTIMER sync;
  KeInitializeTimerEx(&sync, SynchronizationTimer);
  KeSetTimer(&sync, Relative(Sim::kMillisecond), nullptr);
  KeSetTimer(&timer, Relative(Sim::kMillisecond), nullptr);
  clock.Advance(Sim::kMillisecond);
  // A zero time-out only polls. A real wait could block for good, as nothing else moves the
  // virtual clock.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // The first wait used up the signal of the synchronization timer, so this one times out. The
  // notification timer below stays signalled for both of its waits.
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
}

TEST_F(TimerDpcTest, QueuedDpcRunsOnceAndCanBeRemovedBeforeItRuns) {
  // Hold both DPC threads busy so the queue state is observable.
  std::atomic<bool> release{false};
  std::atomic<int> blockers{0};
  auto blocker = [](PKDPC, PVOID context, PVOID, PVOID) {
    auto* state = static_cast<std::pair<std::atomic<bool>*, std::atomic<int>*>*>(context);
    (*state->second)++;
    while (!*state->first) std::this_thread::yield();
  };
  std::pair<std::atomic<bool>*, std::atomic<int>*> state{&release, &blockers};
  // One blocker per DPC thread, so that no thread is left to pick up the DPC under test.
  std::vector<KDPC> blockerDpcs(KrKernel::DpcThreadCount());
  for (auto& b : blockerDpcs) {
    KeInitializeDpc(&b, blocker, &state);
    KeInsertQueueDpc(&b, nullptr, nullptr);
  }
  while (blockers < KrKernel::DpcThreadCount()) std::this_thread::yield();

  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // already queued
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  release = true;
  KrKernel::WaitIdle();
  // Two inserts succeeded after the refused one is set aside, but the first was removed again,
  // which leaves one run.
  EXPECT_EQ(log.times.size(), 1u);
  EXPECT_EQ(clock.ActivityCount(), 0);
}

// Two DPCs that each wait (spinning, as a DPC may) until the other has
// started: they finish only when two DPC threads run them at once.
TEST_F(TimerDpcTest, DpcsRunConcurrentlyOnSeveralThreads) {
  struct Meeting {
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    std::mutex mutex;
    std::set<int> threads;
  } meeting;
  auto routine = [](PKDPC, PVOID context, PVOID, PVOID) {
    auto* m = static_cast<Meeting*>(context);
    {
      std::lock_guard lock(m->mutex);
      m->threads.insert(KrKernel::CurrentDpcThread());
    }
    m->arrived++;
    // Measured on the real clock, because the virtual one stands still here. With only one DPC
    // thread the first routine would otherwise spin forever; this way the test fails on the count
    // of met instead.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m->arrived < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    if (m->arrived >= 2) m->met++;
  };
  KDPC first, second;
  KeInitializeDpc(&first, routine, &meeting);
  KeInitializeDpc(&second, routine, &meeting);
  KeInsertQueueDpc(&first, nullptr, nullptr);
  KeInsertQueueDpc(&second, nullptr, nullptr);
  // Both DPCs and the meeting are locals, so they must have finished before the results are read
  // and the function returns.
  KrKernel::WaitIdle();
  EXPECT_EQ(meeting.met, 2);
  EXPECT_EQ(meeting.threads.size(), 2u);
  EXPECT_EQ(meeting.threads.count(-1), 0u);
}

TEST_F(TimerDpcTest, FlushWaitsForQueuedDpcs) {
  std::atomic<int> runs{0};
  auto routine = [](PKDPC, PVOID context, PVOID, PVOID) {
    // A real delay, so that work is still queued or running when the flush is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (*static_cast<std::atomic<int>*>(context))++;
  };
  KDPC dpcs[4];
  for (auto& d : dpcs) {
    KeInitializeDpc(&d, routine, &runs);
    KeInsertQueueDpc(&d, nullptr, nullptr);
  }
  // Nothing else waits here, so a count of 4 is reached only if the flush itself waits for the
  // routines to finish, not merely to start.
  KeFlushQueuedDpcs();
  EXPECT_EQ(runs, 4);
}

}  // namespace
