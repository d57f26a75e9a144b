// The device core's restarts: too-early stops, lost feedback, work items
// that cannot be queued.
#include "DeviceModelTestRig.h"

using ModelTest::ModelRig;
using ModelTest::RunDriver;
using ModelTest::Step;

namespace {

class CoreRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    rig.Core().Engine().SetListener(&listener);
    rig.StartStreaming();
    ASSERT_TRUE(rig.Core().IsStreaming());
  }
  void TearDown() override { rig.Core().Engine().SetListener(nullptr); }
  // Periods until the engine has started again (at most 40 ms).
  void RunUntilStarted() {
    for (int i = 0; i < 40 && !rig.Core().Engine().IsStarted(); ++i) rig.Period(44);
  }

  ModelRig rig;
  ModelTest::RecordingListener listener;
};

TEST_F(CoreRestartTest, AStopRightAfterTheStartIsTooEarlyAndTheWorkItemRetriesIt) {
  Step(50 * Sim::kMillisecond);
  LONG answer = 0;
  RunDriver([&] { answer = rig.Core().RestartAudio(kRestartStop, FALSE); });
  EXPECT_EQ(answer, kRestartTooEarly);
  EXPECT_TRUE(rig.Core().IsStreaming());

  // From DISPATCH_LEVEL the stop is queued, once.
  EXPECT_EQ(ModelRig::AtDispatch([&] { return rig.Core().RestartAudio(kRestartStop, FALSE); }), kRestartQueued);
  EXPECT_EQ(ModelRig::AtDispatch([&] { return rig.Core().RestartAudio(kRestartStop, FALSE); }), kRestartPending);
  // The item finds it too early (40 ms after the start), waits 100 ms and stops.
  Step(20 * Sim::kMillisecond);
  EXPECT_TRUE(rig.Core().IsStreaming());
  EXPECT_TRUE(rig.Core().WorkQueued(kRestartStop));
  Step(100 * Sim::kMillisecond);
  EXPECT_FALSE(rig.Core().IsStreaming());
  EXPECT_FALSE(rig.Core().WorkQueued(kRestartStop));
  EXPECT_EQ(rig.iso.stops, 1);

  // A forced stop is never too early.
  rig.StartStreaming();
  LONG forced = 0;
  RunDriver([&] { forced = rig.Core().RestartAudio(kRestartStop, TRUE); });
  EXPECT_EQ(forced, 0);
  EXPECT_EQ(rig.iso.stops, 2);
}

TEST_F(CoreRestartTest, LostFeedbackRestartsTheStreamAndTheClientsSeeItOnce) {
  RunUntilStarted();
  ASSERT_EQ(listener.restarts, 1);
  const int before = listener.periods;

  // The isochronous engine gives up on the feedback: its stop callback runs
  // in the completion DPC and queues the restart.
  ModelRig::AtDispatch([&] {
    rig.iso.callbacks.stop(rig.iso.callbacks.context);
    return 0;
  });
  Step(5 * Sim::kMillisecond);
  EXPECT_FALSE(rig.Core().WorkQueued(kRestartAfterError));
  EXPECT_EQ(rig.iso.stops, 1);
  EXPECT_EQ(rig.iso.starts, 2);
  EXPECT_TRUE(rig.Core().IsStreaming());
  EXPECT_FALSE(rig.Core().Engine().IsStarted());

  RunUntilStarted();
  for (int i = 0; i < 20; ++i) rig.Period(44);
  EXPECT_GT(listener.periods, before + 20);
  EXPECT_EQ(listener.restarts, 2);
}

TEST_F(CoreRestartTest, AWorkItemThatCannotBeAllocatedDoesNotWedgeLaterRestarts) {
  // The restart record is allocated, the work item is not.
  KrKernel::FailNthAllocation(1, KrKernel::kWorkItemTag);
  const LONG first = ModelRig::AtDispatch([&] {
    rig.iso.callbacks.stop(rig.iso.callbacks.context);
    return rig.Core().RestartAudio(kRestartAfterError, FALSE);
  });
  EXPECT_EQ(KrKernel::InjectedFailureCount() > 0, true);
  // The failed queueing left the kind free: the second request was queued.
  EXPECT_EQ(first, kRestartQueued);
  Step(5 * Sim::kMillisecond);
  EXPECT_EQ(rig.iso.stops, 1);
  EXPECT_EQ(rig.iso.starts, 2);
  EXPECT_FALSE(rig.Core().WorkQueued(kRestartAfterError));
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagWorkItem).blocks, 0u);
  EXPECT_EQ(KrKernel::RemoveLockCount(&rig.owner.removeLock), 0);

  // Every other kind recovers the same way.
  for (ULONG kind : {kRestartStop, kRestartAfterRateChange}) {
    KrKernel::FailNthAllocation(1, KrKernel::kWorkItemTag);
    EXPECT_EQ(ModelRig::AtDispatch([&] { return rig.Core().RestartAudio(kind, FALSE); }), kRestartRefused);
    EXPECT_FALSE(rig.Core().WorkQueued(kind)) << kind;
  }
}

}  // namespace
