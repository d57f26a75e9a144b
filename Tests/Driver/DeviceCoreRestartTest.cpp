// The device core's restarts: too-early stops, lost feedback, work items
// that cannot be queued.
#include "DeviceModelTestRig.h"
#include "kr_ex_timer.h"
#include "kr_kernel_sim.h"

#include <algorithm>
#include <string>
#include <vector>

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

// The last client leaves and a client joins at once, both at DISPATCH_LEVEL
// (a capture pin resynchronising does this), before either work item runs:
// the stop must not stop the stream the join keeps running, whichever item
// runs first, and whether the stop is too early (then it decides again) or
// not. (An item that runs before the join is even asked for stops the
// stream, and the join's starts it again: the table below covers orders.)
TEST_F(CoreRestartTest, AStopFollowedByAStartRequestLeavesTheStreamRunning) {
  struct Case {
    Sim::Nanos after;  // since the start
    bool join;         // a client joins right after the stop
    int stops;         // stream stops seen 200 ms later
  };
  const Case cases[] = {
      {200 * Sim::kMillisecond, false, 1},
      {200 * Sim::kMillisecond, true, 0},
      {30 * Sim::kMillisecond, true, 0},  // too early: the retry is dropped too
      {30 * Sim::kMillisecond, false, 1},
  };
  for (const Case& c : cases) {
    if (!rig.Core().IsStreaming()) rig.StartStreaming();
    ASSERT_TRUE(rig.Core().IsStreaming());
    const int stopsBefore = rig.iso.stops;
    Step(c.after);
    KrKernel::HoldWorkItems(true);
    ModelRig::AtDispatch([&] {
      rig.Core().Engine().RequestRun(0);
      if (c.join) rig.Core().Engine().RequestRun(1);
      return 0;
    });
    KrKernel::HoldWorkItems(false);
    Step(200 * Sim::kMillisecond);
    EXPECT_EQ(rig.iso.stops - stopsBefore, c.stops) << c.after << " " << c.join;
    EXPECT_EQ(rig.Core().IsStreaming(), c.stops == 0) << c.after << " " << c.join;
    EXPECT_FALSE(rig.Core().WorkQueued(kRestartStop));
  }
}

// Start and stop requests of the stream's clients against the order their
// work items run in: the work items are held and run in every order, and the
// stream ends in the state of the last request each time, with no start or
// stop beyond what that takes.
TEST_F(CoreRestartTest, StartAndStopRequestsEndInTheStateOfTheLastRequestWhateverOrderTheirItemsRun) {
  struct Case {
    const char* name;
    bool running;                   // at the first request (long enough after its start)
    std::vector<ULONG> requests;    // the engine's run modes, in order (0 leave, 1 first join, 2 further join)
    bool end;                       // the state of the last request
  };
  const Case cases[] = {
      {"leave then join", true, {0, 1}, true},
      {"join then leave", false, {1, 0}, false},
      {"two joins", false, {1, 2}, true},
      {"a further join and a resynchronisation", true, {2, 2}, true},
      {"leave, join, leave", true, {0, 1, 0}, false},
      {"join, leave, join", false, {1, 0, 1}, true},
  };
  UsbDeviceCore& core = rig.Core();
  for (const Case& c : cases) {
    std::vector<size_t> order(c.requests.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      std::string label = std::string(c.name) + ", items run in the order";
      for (size_t i : order) label += " " + std::to_string(i);
      // The state before the requests.
      if (c.running && !core.AudioRunning()) rig.StartStreaming();
      if (!c.running && core.AudioRunning()) RunDriver([&] { core.RestartAudio(kRestartStop, TRUE); });
      Step(150 * Sim::kMillisecond);
      ASSERT_EQ(core.AudioRunning(), c.running) << label;
      const int starts = rig.iso.starts, stops = rig.iso.stops;

      KrKernel::HoldWorkItems(true);
      for (ULONG mode : c.requests) {
        ModelRig::AtDispatch([&] { return rig.Core().Engine().RequestRun(mode); });
      }
      EXPECT_EQ(KrKernel::HeldWorkItemCount(), c.requests.size()) << label;
      std::vector<bool> released(order.size(), false);
      for (size_t item : order) {
        size_t index = 0;
        for (size_t j = 0; j < item; ++j) index += !released[j];
        ASSERT_TRUE(KrKernel::ReleaseHeldWorkItem(index)) << label;
        released[item] = true;
        Step(Sim::kMillisecond);
      }
      KrKernel::HoldWorkItems(false);
      Step(Sim::kMillisecond);

      EXPECT_EQ(core.AudioRunning(), c.end) << label;
      EXPECT_EQ(rig.iso.running, c.end) << label;
      EXPECT_EQ(core.AudioWanted(), c.end) << label;
      // Only what the change of state takes: a start from stopped, a stop
      // from running, nothing when the state stays.
      EXPECT_EQ(rig.iso.starts - starts, !c.running && c.end ? 1 : 0) << label;
      EXPECT_EQ(rig.iso.stops - stops, c.running && !c.end ? 1 : 0) << label;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A stop that finds itself too early (within 100 ms of the start) decides
// again when that time is up: a join asked for meanwhile keeps the stream,
// and without one the stream stops then, and only then.
TEST_F(CoreRestartTest, AStopThatFindsItselfTooEarlyDecidesAgainWhenItsTimeIsUp) {
  UsbDeviceCore& core = rig.Core();
  for (bool join : {false, true}) {
    if (!core.AudioRunning()) rig.StartStreaming();
    const int stops = rig.iso.stops;
    const ULONGLONG started = core.StartTime();
    Step(20 * Sim::kMillisecond);
    ModelRig::AtDispatch([&] { return core.Engine().RequestRun(0); });
    Step(30 * Sim::kMillisecond);
    EXPECT_TRUE(core.AudioRunning()) << join;  // too early
    if (join) ModelRig::AtDispatch([&] { return core.Engine().RequestRun(1); });
    // 101 ms after the start the stop decides again.
    while (KeQueryInterruptTime() - started < 99 * 10000ULL) Step(Sim::kMillisecond);
    EXPECT_TRUE(core.AudioRunning()) << join;
    Step(5 * Sim::kMillisecond);
    EXPECT_EQ(core.AudioRunning(), join) << join;
    EXPECT_EQ(rig.iso.stops - stops, join ? 0 : 1) << join;
    Step(200 * Sim::kMillisecond);
    EXPECT_EQ(core.AudioRunning(), join) << join;
  }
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

TEST_F(CoreRestartTest, AStreamThatRanBeforeADeviceStopStartsAgainWithTheDevice) {
  rig.Stop(kCoreStopReason);
  EXPECT_EQ(rig.iso.stops, 1);
  // The stop was forced: the stream is remembered as running.
  EXPECT_TRUE(rig.Core().IsStreaming());
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  EXPECT_EQ(rig.iso.starts, 2);
  EXPECT_TRUE(rig.iso.running);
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

namespace {

TEST(CorePeriod, FramesReceivedAreTheInputTransfersAndFramesConsumedTheMatchingOutputTransfers) {
  ModelRig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  rig.StartStreaming();
  StreamEngine& engine = rig.Core().Engine();
  std::vector<BYTE> out(64 * 16);
  std::vector<BYTE> in(64 * 24);
  struct Transfer {
    ULONG start, inFrames, outFrames;
    bool haveOut;
  };
  // The output transfer of frame 501 carries 45 frames while its input
  // brought 44; frame 502 has no output transfer: consumed = received.
  const Transfer transfers[] = {{500, 44, 44, true}, {501, 44, 45, true}, {502, 43, 0, false}};
  ULONG received = engine.FramesReceived(), consumed = engine.FramesConsumed();
  for (const Transfer& t : transfers) {
    ModelRig::AtDispatch([&] {
      if (t.haveOut) UsbDeviceCore::FillOutputCallback(&rig.Core(), t.start, t.outFrames, 0, out.data(), 500, nullptr, 1);
      UsbDeviceCore::CorePeriodCallback(&rig.Core(), t.start, t.inFrames, 0, in.data(), 0, t.inFrames, 440);
      if (t.haveOut) UsbDeviceCore::TransferDoneCallback(&rig.Core(), t.start, t.outFrames, 0, out.data());
      return 0;
    });
    received += t.inFrames;
    consumed += t.haveOut ? t.outFrames : t.inFrames;
    EXPECT_EQ(engine.FramesReceived(), received) << t.start;
    EXPECT_EQ(engine.FramesConsumed(), consumed) << t.start;
  }
  // Every output record went with its transfer.
  EXPECT_EQ(rig.Core().OutputRecordCount(), 0u);
  EXPECT_EQ(engine.OutputBounceCount(), 0u);
}

// A MIDI interface with one client open, so the pump keeps MIDI running.
class OneClient : public MidiPortListener {
 public:
  void OnConfigurationChanged(const MidiConfiguration&) override {}
  LONG OnInputPacket(ULONG, LONGLONG, ULONG, const MidiEvent&) override { return 0; }
  BOOLEAN HasActiveClients() override { return active; }
  BOOLEAN HasActiveSharedClients() override { return FALSE; }
  BOOLEAN HasOpenSharedClients() override { return FALSE; }
  void ReleaseClientData(PVOID, const void*) override {}
  void AddClientDataRefs(PVOID, ULONG, const void*) override {}
  MidiWriterState* GetWriterState(PVOID) override { return &state; }
  std::atomic<bool> active{true};
  MidiWriterState state{};
};

TEST(CoreMidi, TheTimerAndPipesFollowMidiStartAndTheDeviceStop) {
  ModelRig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  UsbDeviceCore& core = rig.Core();
  OneClient client;
  core.MidiEngine().SetListener(&client);
  ASSERT_EQ(core.MidiStateValue(), kMidiStateStopped);

  // A request at DISPATCH_LEVEL starts MIDI from a work item.
  ModelRig::AtDispatch([&] {
    core.MidiRequest(0);
    return 0;
  });
  Step(20 * Sim::kMillisecond);
  EXPECT_EQ(core.MidiStateValue(), kMidiStateRunning);
  EXPECT_TRUE(core.IsMidiRunning());
  EXPECT_EQ(KrKernel::TimerResolutionRequests(), 1);
  UsbPipe* in = core.Transport().MidiInPipe();
  ASSERT_NE(in, nullptr);
  EXPECT_GT(in->inFlight, 0);
  // Once running, a request only records itself.
  core.MidiRequest(5);
  EXPECT_EQ(core.MidiStateValue(), kMidiStateRunning);

  // The device stop keeps the state, so the next start runs MIDI again.
  rig.Stop(kCoreStopReason);
  EXPECT_EQ(core.MidiStateValue(), kMidiStateRunning);
  EXPECT_EQ(KrKernel::TimerResolutionRequests(), 0);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  EXPECT_EQ(KrKernel::TimerResolutionRequests(), 1);
  EXPECT_GT(core.Transport().MidiInPipe()->inFlight, 0);

  // The last client gone, the pump itself stops MIDI (through a work item).
  client.active = false;
  Step(20 * Sim::kMillisecond);
  EXPECT_EQ(core.MidiStateValue(), kMidiStateStopped);
  EXPECT_EQ(KrKernel::TimerResolutionRequests(), 0);
  EXPECT_EQ(core.Transport().MidiInPipe()->inFlight, 0);
  core.MidiEngine().SetListener(nullptr);
}

}  // namespace
