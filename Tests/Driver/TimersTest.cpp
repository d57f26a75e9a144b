// The periodic (work-item) timer and the DPC timer on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>

#include "SimClock.h"
#include "Formats.h"
#include "Timers.h"
#include "kr_kernel_sim.h"

namespace {

constexpr ULONG kLockTag = PoolTag("TmTs");

// Each test gets a reset clock, a new driver object and one started device. The timers under test
// share that device's remove lock, so its count shows which holds a timer has taken and whether
// they were given back.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sim::Clock::Instance().Reset();
    KrKernel::ClearAllocationFailures();
    driver = KrKernel::CreateDriverObject(u"\\Driver\\TimerTest");
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device.deviceObject),
              STATUS_SUCCESS);
    IoInitializeRemoveLock(&device.removeLock, kLockTag, 0, 0);
    device.state = kDeviceStateStarted;
    // Blocks with this tag are compared with this baseline in TearDown, so a tick context that is
    // not freed fails the test that caused it.
    workBefore = KrKernel::PoolUsageOfTag(kTagTimerWork).blocks;
  }
  void TearDown() override {
    // Queued work must finish before the blocks are counted, or a context still in use would look
    // like a leak.
    KrKernel::WaitIdle();
    KrKernel::ClearAllocationFailures();
    EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagTimerWork).blocks, workBefore);
    IoDeleteDevice(device.deviceObject);
    KrKernel::DeleteDriverObject(driver);
  }
  // Returns only after the work items queued by the move have run, so a test can check the call
  // count right after it.
  void Advance(Sim::Nanos ms) {
    Sim::Clock::Instance().Advance(ms * Sim::kMillisecond);
    KrKernel::WaitIdle();
  }

  // The fields are atomic because the callback may run on a worker thread while the test thread
  // reads them. The -1 values tell a callback that did not run from a real count or level of 0.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<LONG> lockCount{-1};
    std::atomic<int> irql{-1};
    std::atomic<bool> onWorker{false};
    DeviceRecord* device = nullptr;
  };
  // The call count goes up last, so whoever sees the new count also sees the values recorded by
  // that call.
  static void Callback(PVOID context) {
    auto* seen = static_cast<Seen*>(context);
    seen->lockCount = KrKernel::RemoveLockCount(&seen->device->removeLock);
    seen->irql = KeGetCurrentIrql();
    seen->onWorker = KrKernel::OnWorkerThread();
    ++seen->calls;
  }

  PDRIVER_OBJECT driver = nullptr;
  DeviceRecord device;
  size_t workBefore = 0;
};

TEST_F(TimerTest, PeriodicTimerTicksInAWorkItemHoldingTheRemoveLock) {
  Seen seen;
  seen.device = &device;
  PeriodicTimer timer;
  timer.Construct(&device, 750, &Callback, &seen);
  // Zero keeps the period given to Construct: no tick after 749 ms, the first one at 750.
  ASSERT_TRUE(timer.Start(0));
  EXPECT_EQ(KrKernel::RemoveLockCount(&device.removeLock), 1);
  EXPECT_TRUE(timer.Start(0));  // already started: nothing more taken
  EXPECT_EQ(KrKernel::RemoveLockCount(&device.removeLock), 1);
  Advance(749);
  EXPECT_EQ(seen.calls, 0);
  Advance(1);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.lockCount, 2);  // the timer's own hold and the tick's
  EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
  EXPECT_TRUE(seen.onWorker);
  // Two more periods of 750 ms bring the count from 1 to 3.
  Advance(1500);
  EXPECT_EQ(seen.calls, 3);
  EXPECT_EQ(KrKernel::RemoveLockCount(&device.removeLock), 1);
  timer.Stop();
  EXPECT_EQ(KrKernel::RemoveLockCount(&device.removeLock), 0);
  Advance(1500);
  EXPECT_EQ(seen.calls, 3);
}

TEST_F(TimerTest, PeriodicTimerSkipsTicksItCannotServe) {
  Seen seen;
  seen.device = &device;
  PeriodicTimer timer;
  timer.Construct(&device, 10, &Callback, &seen);
  ASSERT_TRUE(timer.Start(0));
  // The work context cannot be allocated: the tick is skipped, the lock given back.
  KrKernel::FailNthAllocation(1, kTagTimerWork);
  // The count of 1 below is the hold taken by Start; only the tick's own hold has gone.
  Advance(10);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(KrKernel::RemoveLockCount(&device.removeLock), 1);
  // The work item cannot be allocated.
  KrKernel::FailNthAllocation(1, KrKernel::kWorkItemTag);
  Advance(10);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(KrKernel::RemoveLockCount(&device.removeLock), 1);
  // A device that is not started gets no callback.
  device.state = 0;
  Advance(10);
  EXPECT_EQ(seen.calls, 0);
  device.state = kDeviceStateStarted;
  // The three ticks lost before are not made up for: the count goes to 1, not 4, and the failures
  // did not stop the timer.
  Advance(10);
  EXPECT_EQ(seen.calls, 1);
  // A new period takes effect on the next start.
  timer.Stop();
  ASSERT_TRUE(timer.Start(20));
  EXPECT_EQ(timer.PeriodMs(), 20u);
  Advance(10);
  EXPECT_EQ(seen.calls, 1);
  Advance(10);
  EXPECT_EQ(seen.calls, 2);
  timer.Stop();
}

TEST_F(TimerTest, TimersDoNotStartWhileTheDeviceIsBeingRemoved) {
  // The releasing wait gives up a hold of its caller, so one is taken first. Once it returns, the
  // lock refuses new holds, which is what makes both Start calls fail.
  ASSERT_EQ(IoAcquireRemoveLock(&device.removeLock, &device), STATUS_SUCCESS);
  IoReleaseRemoveLockAndWait(&device.removeLock, &device);
  Seen seen;
  seen.device = &device;
  PeriodicTimer timer;
  timer.Construct(&device, 750, &Callback, &seen);
  EXPECT_FALSE(timer.Start(0));
  EXPECT_FALSE(timer.IsStarted());
  DpcTimer dpc;
  dpc.Construct(&device, &Callback, &seen);
  EXPECT_FALSE(dpc.Start(10000, 1));
  Advance(1000);
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(TimerTest, DpcTimerRunsAtDispatchLevel) {
  Seen seen;
  seen.device = &device;
  DpcTimer timer;
  timer.Construct(&device, &Callback, &seen);
  // The due time of 10000 is in units of 100 ns, so the first call comes after 1 ms. The second
  // argument is the period in milliseconds, which gives four more calls in the next 4 ms.
  ASSERT_TRUE(timer.Start(10000, 1));
  EXPECT_TRUE(timer.IsPending());
  Advance(1);
  EXPECT_EQ(seen.calls, 1);
  // Pending turns false once the first call has run, although the periodic timer goes on.
  EXPECT_FALSE(timer.IsPending());
  EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
  EXPECT_EQ(seen.lockCount, 2);
  Advance(4);
  EXPECT_EQ(seen.calls, 5);
  EXPECT_TRUE(timer.Stop());  // a periodic timer is still queued
  EXPECT_EQ(KrKernel::RemoveLockCount(&device.removeLock), 0);
  EXPECT_FALSE(timer.Stop());
  Advance(5);
  EXPECT_EQ(seen.calls, 5);
}

}  // namespace
