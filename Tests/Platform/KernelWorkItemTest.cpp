/*
 * Runs kernel work items on worker threads and checks their level, their waits and their order
 * against the clock. The tests queue a routine with a context on their own stack, then call
 * WaitIdle or advance the clock, which returns once the work has run or is blocked in a wait. Only
 * after that may they read the context, free the item or leave the scope.
 */
#include <atomic>
#include <thread>

#include "KernelTestSupport.h"

using namespace KernelTest;

namespace {

class WorkItemTest : public KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    driver = KrKernel::CreateDriverObject(u"\\Driver\\WorkItemTest");
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  }
  void TearDown() override {
    KernelFixture::TearDown();
    IoDeleteDevice(device);
    KrKernel::DeleteDriverObject(driver);
  }
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
};

// The test fills in event, timeout, useTimeout and self before queueing; Record writes the rest.
// The starting values mark a run that has not happened: finishedAt stays -1 until the routine is
// past its wait.
struct RunRecord {
  PDEVICE_OBJECT device = nullptr;
  KIRQL irql = 0xFF;
  bool onWorker = false;
  NTSTATUS waitStatus = -1;
  Sim::Nanos finishedAt = -1;
  PKEVENT event = nullptr;
  LARGE_INTEGER timeout{};
  bool useTimeout = false;
  PIO_WORKITEM self = nullptr;
};

void Record(PDEVICE_OBJECT device, PVOID context) {
  auto* r = static_cast<RunRecord*>(context);
  r->device = device;
  r->irql = KeGetCurrentIrql();
  r->onWorker = KrKernel::OnWorkerThread();
  if (r->event)
    r->waitStatus = KeWaitForSingleObject(r->event, Executive, KernelMode, FALSE,
                                          r->useTimeout ? &r->timeout : nullptr);
  // Taken after the wait, so it shows the clock time at which the item went on, not the time it
  // was queued.
  r->finishedAt = Sim::Clock::Instance().Now();
  // Comes last: an item that frees itself must not be touched by the test afterwards.
  if (r->self) IoFreeWorkItem(r->self);
}

TEST_F(WorkItemTest, RunsAtPassiveLevelOnAWorkerAndMayFreeItself) {
  // A baseline, because only the difference counts: one block more while the item exists, and the
  // same usage again after it freed itself.
  KrKernel::PoolUsage before = KrKernel::PoolUsageOfTag(KrKernel::kWorkItemTag);
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kWorkItemTag).blocks, before.blocks + 1);
  RunRecord record;
  record.self = item;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from DISPATCH_LEVEL, run at PASSIVE_LEVEL
  IoQueueWorkItem(item, Record, DelayedWorkQueue, &record);
  KeLowerIrql(old);
  KrKernel::WaitIdle();
  EXPECT_EQ(record.device, device);
  EXPECT_EQ(record.irql, PASSIVE_LEVEL);
  EXPECT_TRUE(record.onWorker);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kWorkItemTag), before);
}

// The clock must neither deadlock on a work item blocked in a timed wait nor
// run ahead of it: when Advance returns, the item has seen its time-out.
TEST_F(WorkItemTest, TimedWaitInsideAWorkItemEndsExactlyWhenTheClockGetsThere) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  RunRecord record;
  record.event = &never;
  record.useTimeout = true;
  record.timeout = Relative(5 * Sim::kMillisecond);
  IoQueueWorkItem(item, Record, DelayedWorkQueue, &record);
  // One step before the deadline the item must still be waiting, so finishedAt keeps its -1.
  clock.Advance(5 * Sim::kMillisecond - 1);
  EXPECT_EQ(record.finishedAt, -1);
  clock.Advance(1);
  EXPECT_EQ(record.waitStatus, STATUS_TIMEOUT);
  EXPECT_EQ(record.finishedAt, 5 * Sim::kMillisecond);
  IoFreeWorkItem(item);
}

// A timer's DPC sets the event a work item waits for: Advance waits for the
// whole chain.
TEST_F(WorkItemTest, DpcWakesAWaitingWorkItemWithinOneAdvance) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  RunRecord record;
  record.event = &event;
  IoQueueWorkItem(item, Record, CriticalWorkQueue, &record);

  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); },
      &event);
  KeSetTimer(&timer, Relative(2 * Sim::kMillisecond), &dpc);
  // The timer is due at 2 ms but the clock goes on to 10 ms. The recorded time of 2 ms proves that
  // the clock stood still while the DPC set the event and the work item woke and finished;
  // otherwise a later time could appear.
  clock.Advance(10 * Sim::kMillisecond);
  EXPECT_EQ(record.waitStatus, STATUS_SUCCESS);
  EXPECT_EQ(record.finishedAt, 2 * Sim::kMillisecond);
  IoFreeWorkItem(item);
}

// A work item blocked in a wait does not hold up the ones queued after it.
TEST_F(WorkItemTest, BlockedWorkerDoesNotStallTheQueue) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  constexpr int kBlocked = 6;
  PIO_WORKITEM waiters[kBlocked];
  RunRecord records[kBlocked];
  for (int i = 0; i < kBlocked; ++i) {
    waiters[i] = IoAllocateWorkItem(device);
    records[i].event = &event;
    IoQueueWorkItem(waiters[i], Record, DelayedWorkQueue, &records[i]);
  }
  // Queued behind six items that all wait for it. If they used up the workers, the setter would
  // never run and WaitIdle would not return.
  PIO_WORKITEM setter = IoAllocateWorkItem(device);
  IoQueueWorkItem(
      setter, [](PDEVICE_OBJECT, PVOID context) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); },
      DelayedWorkQueue, &event);
  KrKernel::WaitIdle();
  for (int i = 0; i < kBlocked; ++i) {
    EXPECT_EQ(records[i].waitStatus, STATUS_SUCCESS) << i;
    IoFreeWorkItem(waiters[i]);
  }
  IoFreeWorkItem(setter);
}

struct Chain {
  std::atomic<int> runs{0};
};

// Each run queues the same item again (allowed from its own routine) until
// it ran five times.
void Requeue(PVOID, PVOID context, PIO_WORKITEM item) {
  auto* chain = static_cast<Chain*>(context);
  // Keeps each run going for a moment, so that WaitIdle is likely to be waiting already when the
  // item is queued again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Runs 1 to 4 queue the item again and the fifth does not. The new run is queued before this one
  // ends, so there is no idle gap in which WaitIdle could return early.
  if (++chain->runs < 5) IoQueueWorkItemEx(item, Requeue, DelayedWorkQueue, context);
}

TEST_F(WorkItemTest, WaitIdleCoversWorkQueuedByWork) {
  Chain chain;
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  IoQueueWorkItemEx(item, Requeue, DelayedWorkQueue, &chain);
  KrKernel::WaitIdle();
  EXPECT_EQ(chain.runs, 5);
  IoFreeWorkItem(item);
}

TEST_F(WorkItemTest, AllocationCanBeMadeToFail) {
  // Makes the next allocation with this tag fail; the caller must get a null item and not a
  // half-made one.
  KrKernel::FailNthAllocation(1, KrKernel::kWorkItemTag);
  EXPECT_EQ(IoAllocateWorkItem(device), nullptr);
}

}  // namespace
