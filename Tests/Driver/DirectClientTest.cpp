// The half-buffer protocol of a direct client on the simulated device loop:
// a host with double buffers in memory and two events, answering every event
// the way the ASIO driver does (read the finished input half, fill the other
// output half, BufferDone).
#include "DirectClientRig.h"

namespace {

using namespace direct_rig;

class DirectClientTest : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    client = std::make_unique<DirectClientStream>(audio.get(), &model);
  }
  void TearDown() override {
    client.reset();
    HostRig::TearDown();
  }
  // A host of `frames` per half with its buffers and events registered.
  void Open(ULONG frames, ULONG bufferSize) {
    host = std::make_unique<Host>(*client, frames);
    ASSERT_EQ(host->Register(), STATUS_SUCCESS);
    client->SetBufferSize(bufferSize);
  }

  std::unique_ptr<DirectClientStream> client;
};

TEST_F(DirectClientTest, EventsAlternateAndTheDataCrossesBitExact) {
  Open(128, 128);
  EXPECT_EQ(client->Flags(), kDirectInputMapped | kDirectOutputMapped | kDirectEventsRegistered);
  ASSERT_NE(client->Stream(), nullptr);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  // The priming period set the event of half 1 at position 0.
  host->Poll();
  Run(600);

  ExpectAlternating(128);
  ASSERT_GE(host->received.size(), 128u * 150);
  ExpectContinuousInput();
  ExpectOutput(128);
  for (NTSTATUS s : host->results) ASSERT_EQ(s, STATUS_SUCCESS);
  EXPECT_EQ(client->Status(), 0u);
}

TEST_F(DirectClientTest, ABufferLongerThanTheEnginePeriodRunsInSubBlocks) {
  // 2048 frames over an engine period of 512: four sub-blocks, one event
  // every four periods.
  Open(2048, 2048);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  EXPECT_EQ(client->SubBlockCount(), 4u);
  EXPECT_EQ(client->FramesPerPeriod(), 512u);
  host->Poll();
  Run(2500);

  ExpectAlternating(2048);
  ASSERT_GE(host->received.size(), 2048u * 20);
  ExpectContinuousInput();
  ExpectOutput(2048);
}

TEST_F(DirectClientTest, PeriodsNeverExceedAHalf) {
  // Without a size of its own the open runs at the driver's 512 frames,
  // longer than the host's halves: refused until the size fits.
  Open(128, 0);
  EXPECT_EQ(client->MaximumFramesPerPeriod(), 128u);
  EXPECT_EQ(client->Start(), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(client->Started());
  client->SetBufferSize(256);
  EXPECT_EQ(client->Start(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(audio->ActiveCount(), 0);
  client->SetBufferSize(128);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  EXPECT_EQ(client->FramesPerPeriod(), 128u);
}

TEST_F(DirectClientTest, AReconfigurationNeverRunsPeriodsLongerThanAHalf) {
  // 4096 frames of the open's own over an engine period of 512: 8 sub-blocks
  // of 256 frames over halves of 2048.
  Open(2048, 4096);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  EXPECT_EQ(client->FramesPerPeriod(), 256u);
  host->Poll();
  Run(50);
  int raised = model.controlEvents;

  // A new configuration with an engine period of 4096: one sub-block of the
  // open's 4096 frames would run past the halves. The stream stops and
  // stays unconfigured.
  config.record.generation = 1;
  config.record.bufferSize = 4096;
  ASSERT_EQ(engine.ApplyConfiguration(config.Record(), 3), kStreamOk);
  Run(5);
  EXPECT_FALSE(client->Started());
  EXPECT_EQ(audio->ActiveCount(), 0);
  EXPECT_EQ(client->FramesPerPeriod(), 0u);
  EXPECT_GT(model.controlEvents, raised);
  EXPECT_EQ(client->Start(), STATUS_UNSUCCESSFUL);

  // A size that fits runs again.
  client->SetBufferSize(1024);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  EXPECT_EQ(client->FramesPerPeriod(), 1024u);
  EXPECT_EQ(client->Stream()->generation, 1u);
}

TEST_F(DirectClientTest, BufferSizeValidation) {
  struct Case {
    LONG granularity;
    ULONG request;
    ULONG valid;
  } cases[] = {
      {32, 10, 64},     {32, 64, 64},     {32, 100, 96},    {32, 112, 128},  // tie: the upper one
      {32, 128, 128},   {32, 5000, 4096}, {0, 100, 128},    {0, 96, 128},    // doubling: 64, 128
      {0, 90, 64},      {0, 1500, 1024},  {0, 4000, 4096},  {-1, 256, 256},
  };
  for (const Case& c : cases) {
    model.bufferGranularity = c.granularity;
    EXPECT_EQ(client->ValidateBufferSize(c.request), c.valid) << c.granularity << " " << c.request;
  }
  // Registered halves bound the maximum; a running stream keeps its size.
  model.bufferGranularity = 32;
  Open(1024, 128);
  EXPECT_EQ(client->ValidateBufferSize(2048), 1024u);
  EXPECT_EQ(client->ValidateBufferSize(1000), 992u);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  EXPECT_EQ(client->ValidateBufferSize(512), 128u);
}

TEST_F(DirectClientTest, BufferDoneFailsWhileStatusBitsWait) {
  Open(128, 128);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  host->Poll();
  Run(20);
  EXPECT_EQ(client->BufferDone(2), STATUS_UNSUCCESSFUL);

  struct Case {
    ULONG posted;
    ULONG clock;
    ULONG reported;
  } cases[] = {
      {0x10, 1, 0x10},   // buffer size changed
      {0x20, 1, 0x20},   // reset needed
      {0, 0, 0x80},      // clock status 0
      {0, 2, 0x40},      // clock status 2
      {0x110, 1, 0x10},  // a restart stays inside the driver
  };
  for (const Case& c : cases) {
    client->PostStatus(c.posted);
    model.clockStatus = c.clock;
    ULONG half = client->HalfIndex() ^ 1;
    EXPECT_EQ(client->BufferDone(half), STATUS_UNSUCCESSFUL) << c.posted;
    model.clockStatus = 1;
    EXPECT_EQ(client->Status(), c.reported) << c.posted;
    EXPECT_EQ(client->Status(), 0u);
    EXPECT_EQ(client->BufferDone(half), STATUS_SUCCESS) << c.posted;
  }
}

TEST_F(DirectClientTest, APendingRestartRunsAtBufferDoneOfHalfOne) {
  Open(128, 128);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  host->Poll();
  Run(100);
  size_t before = host->seen.size();
  client->PostStatus(0x100);
  EXPECT_EQ(client->Status(), 0u);
  // Half 0 leaves it pending; half 1 restarts: position 0, half 1 first.
  client->BufferDone(0);
  EXPECT_NE(client->Position(), 0u);
  ASSERT_EQ(client->BufferDone(1), STATUS_SUCCESS);
  EXPECT_TRUE(client->Started());
  EXPECT_EQ(client->Position(), 0u);
  EXPECT_EQ(client->HalfIndex(), 1u);
  host->Poll();
  Run(100);
  ExpectAlternating(128, before);
}

TEST_F(DirectClientTest, ALateBufferDoneStillPlaysAndAMissingOneIsReported) {
  Open(128, 128);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  host->Poll();
  // The host reports every half only after the driver reached it, before
  // the next device period: the output is handed at once and plays in its
  // place.
  host->deferDone = true;
  Run(400);
  ExpectOutput(128);
  EXPECT_EQ(client->Status(), 0u);

  // A BufferDone that never comes: that half plays silence, the stream
  // reports the skipped output, and BufferDone fails until Status is read.
  host->deferDone = false;
  host->DoDeferred();
  host->skipDone = true;
  while (host->skipDone) Run(1);
  Run(60);
  EXPECT_EQ(client->Status() & kClientStatusLate, kClientStatusLate);
  ASSERT_FALSE(host->results.empty());
  EXPECT_EQ(host->results.back(), STATUS_UNSUCCESSFUL);
  Run(60);
  EXPECT_EQ(host->results.back(), STATUS_SUCCESS);
}

// A host that loses one report (as when the ASIO driver's two boundaries
// coalesce) and is on time again from the next event on: the half goes by
// in silence, and its next report comes in the other half's turn, where a
// late report of the missed turn would come too; that one is dropped (a
// late report played there plays a buffer late, or torn as the host writes
// the half again). From then on every half plays again: the device plays
// the host's frames in the order written, none twice, and the last second
// without a gap.
TEST_F(DirectClientTest, AfterALostReportTheHalvesPlayAgainInOrder) {
  Open(128, 128);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  host->Poll();
  Run(200);
  host->skipDone = true;
  while (host->skipDone) Run(1);
  Run(1000);
  // From the first frame played to the last: the host's frames in order,
  // none twice, silent for at most the lost half and the one after it.
  const size_t from = FirstSound();
  size_t last = from;
  for (size_t k = from; k < output.size(); ++k)
    if (output[k][0]) last = k;
  long previous = -1;
  size_t silent = 0;
  for (size_t k = from; k <= last; ++k) {
    const uint32_t v = output[k][0];
    if (v == 0) {
      ++silent;
      continue;
    }
    ASSERT_EQ(v >> 24, RenderValue(3, 0, 0) >> 24) << k;
    const long frame = long(v & 0xFFFFFF);
    ASSERT_GT(frame, previous) << "frame " << frame << " played after " << previous;
    previous = frame;
  }
  EXPECT_LE(silent, size_t(2 * 128));
  // The newest frames written may not have played yet.
  EXPECT_LE(host->expected.size() / kOutputs - size_t(previous), size_t(4 * 128));
}

TEST_F(DirectClientTest, StopAndStartAgain) {
  Open(128, 128);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  host->Poll();
  Run(100);
  int raised = model.controlEvents;
  EXPECT_NE(client->Position(), 0u);
  ASSERT_EQ(client->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(model.controlEvents, raised + 1);
  EXPECT_EQ(client->Position(), 0u);  // a stopped stream reports 0
  EXPECT_EQ(audio->ActiveCount(), 0);
  EXPECT_EQ(client->BufferDone(0), STATUS_UNSUCCESSFUL);
  size_t before = host->seen.size();
  Run(50);
  EXPECT_EQ(host->seen.size(), before);

  // Both input halves hold the first run's capture. The host reads half 0
  // at the start's first event, before the driver captured anything into
  // it: it reads silence, not the first run's frames.
  ASSERT_NE(host->in[0][0][0], 0u);
  host->received.clear();
  ULONG startedAt = inputFrame;
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  for (ULONG c = 0; c < kInputs; ++c) {
    for (ULONG f = 0; f < 128; ++f) ASSERT_EQ(host->in[0][c][f], 0u) << c << " " << f;
  }
  host->Poll();
  Run(300);
  ExpectAlternating(128, before);
  ExpectContinuousInput();
  EXPECT_GE(host->received[0][0] & 0xFFFFFF, startedAt);

  model.pnpStarted = false;
  EXPECT_EQ(client->Stop(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(client->Start(), STATUS_UNSUCCESSFUL);
}

struct Waiting {
  PIRP irp = nullptr;
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 1;
};

NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* w = static_cast<Waiting*>(context);
  w->completed = true;
  w->status = irp->IoStatus.Status;
  w->information = irp->IoStatus.Information;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(DirectClientTest, WaitsCompleteOldestFirstAndAllAtDestruction) {
  Waiting waits[3];
  for (auto& w : waits) {
    w.irp = IoAllocateIrp(1, FALSE);
    IoSetCompletionRoutine(w.irp, &RecordCompletion, &w, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(w.irp);
  }
  EXPECT_EQ(client->ReleaseWait(), STATUS_SUCCESS);  // none pended
  for (auto& w : waits) ASSERT_EQ(client->PendWait(w.irp), STATUS_PENDING);
  ASSERT_EQ(client->ReleaseWait(), STATUS_SUCCESS);
  EXPECT_TRUE(waits[0].completed);
  EXPECT_EQ(waits[0].status, STATUS_SUCCESS);
  EXPECT_EQ(waits[0].information, 0u);
  EXPECT_FALSE(waits[1].completed);
  // A cancelled wait leaves the queue by itself.
  EXPECT_TRUE(IoCancelIrp(waits[1].irp));
  EXPECT_EQ(waits[1].status, STATUS_CANCELLED);
  client.reset();
  EXPECT_TRUE(waits[2].completed);
  EXPECT_EQ(waits[2].status, STATUS_SUCCESS);
  for (auto& w : waits) IoFreeIrp(w.irp);

  model.pnpStarted = false;
  DirectClientStream other(audio.get(), &model);
  PIRP irp = IoAllocateIrp(1, FALSE);
  IoSetNextIrpStackLocation(irp);
  EXPECT_EQ(other.PendWait(irp), STATUS_UNSUCCESSFUL);
  IoFreeIrp(irp);
}

TEST(DirectClientPorts, SharedPortsCountInTableOrderUpToThirtyTwo) {
  std::vector<LONG> values(40, -1);
  values[1] = 5;  // not shared
  EXPECT_EQ(DirectClientPortCount(values.data(), 3), 2u);
  EXPECT_EQ(DirectClientPortIndex(values.data(), 3, 1), 2);
  EXPECT_EQ(DirectClientPortIndex(values.data(), 3, 2), -1);
  // 39 shared outputs: the count and the reachable ports stop at 32.
  EXPECT_EQ(DirectClientPortCount(values.data(), 40), 32u);
  EXPECT_EQ(DirectClientPortIndex(values.data(), 40, 31), 32);
  EXPECT_EQ(DirectClientPortIndex(values.data(), 40, 32), -1);
  EXPECT_EQ(DirectClientPortCount(nullptr, 4), 0u);
}

TEST_F(DirectClientTest, RegistrationRules) {
  host = std::make_unique<Host>(*client, 256);
  EXPECT_EQ(client->MapInputBuffers(host->inPointers, 0), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(client->MapInputBuffers(host->inPointers, host->Bytes()), STATUS_SUCCESS);
  EXPECT_EQ(client->MapInputBuffers(host->inPointers, host->Bytes()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(client->Stream(), nullptr);  // until both kinds are mapped
  EXPECT_EQ(client->FramesPerHalf(), 256u);

  // A second output set is ignored; the smaller length sets the half.
  ASSERT_EQ(client->MapOutputBuffers(host->outPointers, 128 * 4), STATUS_SUCCESS);
  EXPECT_EQ(client->FramesPerHalf(), 128u);
  ASSERT_NE(client->Stream(), nullptr);
  BYTE* other[kDirectChannels][2] = {};
  BYTE spare[64];
  other[0][0] = other[0][1] = spare;
  EXPECT_EQ(client->MapOutputBuffers(other, sizeof spare), STATUS_SUCCESS);
  EXPECT_EQ(client->FramesPerHalf(), 128u);

  // Nor may a set without buffers be replaced by a shorter one.
  BYTE* none[kDirectChannels][2] = {};
  DirectClientStream empty(audio.get(), &model);
  ASSERT_EQ(empty.MapInputBuffers(none, 128 * 4), STATUS_SUCCESS);
  EXPECT_EQ(empty.MapInputBuffers(other, sizeof spare), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(empty.MapOutputBuffers(none, 128 * 4), STATUS_SUCCESS);
  EXPECT_EQ(empty.MapOutputBuffers(other, sizeof spare), STATUS_SUCCESS);
  EXPECT_EQ(empty.FramesPerHalf(), 128u);
  // An unknown handle registers neither event.
  EXPECT_NE(empty.RegisterEvents(Host::Handle(0), reinterpret_cast<HANDLE>(uintptr_t(0x99))), STATUS_SUCCESS);
  EXPECT_EQ(references, 0);
  EXPECT_EQ(empty.Flags() & kDirectEventsRegistered, 0u);

  ASSERT_EQ(client->RegisterEvents(Host::Handle(0), Host::Handle(1)), STATUS_SUCCESS);
  EXPECT_EQ(client->RegisterEvents(Host::Handle(1), Host::Handle(0)), STATUS_SUCCESS);
  EXPECT_EQ(client->Event(0), &host->events[0]);
  EXPECT_EQ(references, 2);

  // Releasing one kind removes the stream; releasing both clears the half.
  client->SetBufferSize(128);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  client->ReleaseOutputBuffers();
  EXPECT_EQ(client->Stream(), nullptr);
  EXPECT_EQ(audio->ActiveCount(), 0);
  EXPECT_EQ(client->FramesPerHalf(), 128u);
  EXPECT_EQ(client->Start(), STATUS_UNSUCCESSFUL);
  client->ReleaseInputBuffers();
  EXPECT_EQ(client->FramesPerHalf(), 0u);
  client->ReleaseEvents();
  EXPECT_EQ(references, 0);
  EXPECT_EQ(client->Flags(), 0u);
}

}  // namespace
