// The half-buffer protocol of a direct client on the simulated device loop:
// a host with double buffers in memory and two events, answering every event
// the way the ASIO driver does (read the finished input half, fill the other
// output half, BufferDone).
#include <cstdint>
#include <utility>

#include "AudioInterfaceRig.h"
#include "DirectClientStream.h"

namespace {

using rig::InSample;
using rig::RenderValue;

constexpr ULONG kInputs = 6;   // the default configuration's client channels
constexpr ULONG kOutputs = 4;

class FakeDevice final : public DirectClientDevice {
 public:
  bool IsPnpStarted() override { return pnpStarted; }
  bool IsModelStarted() override { return modelStarted; }
  ULONG PollClockStatus() override { return clockStatus; }
  void RaiseControlEvent() override { ++controlEvents; }
  ULONG DriverBufferSize() override { return driverBufferSize; }
  void GetBufferLimits(ULONG* minimum, ULONG* maximum, LONG* granularity) override {
    *minimum = bufferMinimum;
    *maximum = bufferMaximum;
    *granularity = bufferGranularity;
  }

  bool pnpStarted = true;
  bool modelStarted = true;
  ULONG clockStatus = 1;
  int controlEvents = 0;
  ULONG driverBufferSize = 512;
  ULONG bufferMinimum = 64;
  ULONG bufferMaximum = 4096;
  LONG bufferGranularity = 32;
};

// The host side: double buffers of `frames` frames per half and channel.
class Host {
 public:
  Host(DirectClientStream& client, ULONG frames) : client_(client), frames_(frames) {
    for (ULONG h = 0; h < 2; ++h) {
      for (auto& c : in[h]) c.assign(frames, 0);
      for (auto& c : out[h]) c.assign(frames, 0);
    }
    for (ULONG h = 0; h < 2; ++h) {
      for (ULONG c = 0; c < kInputs; ++c) inPointers[c][h] = reinterpret_cast<BYTE*>(in[h][c].data());
      for (ULONG c = 0; c < kOutputs; ++c) outPointers[c][h] = reinterpret_cast<BYTE*>(out[h][c].data());
    }
    for (ULONG h = 0; h < 2; ++h) KeInitializeEvent(&events[h], NotificationEvent, FALSE);
  }
  ULONG Bytes() const { return frames_ * 4; }
  NTSTATUS Register() {
    NTSTATUS s = client_.MapInputBuffers(inPointers, Bytes());
    if (NT_SUCCESS(s)) s = client_.MapOutputBuffers(outPointers, Bytes());
    if (NT_SUCCESS(s)) s = client_.RegisterEvents(Handle(0), Handle(1));
    return s;
  }
  static HANDLE Handle(ULONG h) { return reinterpret_cast<HANDLE>(uintptr_t(0x40 + h)); }

  // After every device period: answers the event that is set, if any.
  void Poll() {
    bool set0 = KeReadStateEvent(&events[0]) != 0, set1 = KeReadStateEvent(&events[1]) != 0;
    ASSERT_FALSE(set0 && set1) << "two boundaries in one period";
    if (set0 || set1) OnEvent(set0 ? 0 : 1);
  }
  void OnEvent(ULONG h) {
    KeClearEvent(&events[h]);
    // A deferring host reports the half it finished only once the driver
    // has already moved on to it.
    if (deferDone) DoDeferred();
    seen.push_back({h, client_.Position()});
    ULONG other = h ^ 1;
    // The priming event (position 0) comes before anything was captured.
    if (client_.Position() != 0 && readInput) {
      for (ULONG f = 0; f < frames_; ++f) {
        std::vector<uint32_t> frame(kInputs);
        for (ULONG c = 0; c < kInputs; ++c) frame[c] = in[other][c][f];
        received.push_back(frame);
      }
    }
    for (ULONG f = 0; f < frames_; ++f) {
      for (ULONG c = 0; c < kOutputs; ++c) {
        out[other][c][f] = RenderValue(3, written_ + f, c);
        expected.push_back(out[other][c][f]);
      }
    }
    written_ += frames_;
    if (skipDone) {
      skipDone = false;
      return;
    }
    if (deferDone) {
      deferred.push_back(other);
      return;
    }
    results.push_back(client_.BufferDone(other));
  }
  void DoDeferred() {
    for (ULONG h : deferred) results.push_back(client_.BufferDone(h));
    deferred.clear();
  }

  KEVENT events[2];
  std::vector<uint32_t> in[2][kInputs];
  std::vector<uint32_t> out[2][kOutputs];
  BYTE* inPointers[kDirectChannels][2] = {};
  BYTE* outPointers[kDirectChannels][2] = {};
  std::vector<std::pair<ULONG, ULONGLONG>> seen;  // {event half, position when seen}
  std::vector<std::vector<uint32_t>> received;
  std::vector<uint32_t> expected;
  std::vector<NTSTATUS> results;
  std::vector<ULONG> deferred;
  bool readInput = true;
  bool skipDone = false;
  bool deferDone = false;

 private:
  DirectClientStream& client_;
  ULONG frames_;
  ULONGLONG written_ = 0;
};

class DirectClientTest : public rig::AudioRig {
 protected:
  void SetUp() override {
    rig::AudioRig::SetUp();
    KrKernel::UserHandleTable table;
    table.reference = [this](HANDLE handle, bool) -> PVOID {
      for (ULONG h = 0; h < 2; ++h) {
        if (host && handle == Host::Handle(h)) {
          ++references;
          return &host->events[h];
        }
      }
      return nullptr;
    };
    table.dereference = [this](PVOID) {
      --references;
      return true;
    };
    KrKernel::SetUserHandleTable(table);
    client = std::make_unique<DirectClientStream>(audio.get(), &model);
  }
  void TearDown() override {
    client.reset();
    EXPECT_EQ(references, 0);
    KrKernel::SetUserHandleTable({});
    rig::AudioRig::TearDown();
  }
  // A host of `frames` per half with its buffers and events registered.
  void Open(ULONG frames, ULONG bufferSize) {
    host = std::make_unique<Host>(*client, frames);
    ASSERT_EQ(host->Register(), STATUS_SUCCESS);
    client->SetBufferSize(bufferSize);
  }
  void Run(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      loop.Tick();
      host->Poll();
    }
  }
  // Events alternate from half 1, the position a multiple of `period` frames.
  void ExpectAlternating(ULONGLONG period, size_t from = 0) {
    ASSERT_GT(host->seen.size(), from + 4);
    for (size_t k = from; k < host->seen.size(); ++k) {
      EXPECT_EQ(host->seen[k].first, (k - from) % 2 == 0 ? 1u : 0u) << k;
      EXPECT_EQ(host->seen[k].second, (k - from) * period) << k;
    }
  }
  void ExpectContinuousInput() {
    ASSERT_GT(host->received.size(), 0u);
    ULONG n0 = host->received[0][0] & 0xFFFFFF;
    for (size_t k = 0; k < host->received.size(); ++k) {
      for (ULONG c = 0; c < kInputs; ++c) ASSERT_EQ(host->received[k][c], InSample(c, ULONG(n0 + k))) << k;
    }
  }
  // The device played the host's output halves back to back, bit-exact
  // (the last halves may not have played yet).
  void ExpectOutput(ULONG frames) {
    size_t first = FirstSound();
    size_t count = host->expected.size() / kOutputs - 4 * frames;
    ASSERT_GE(output.size(), first + count);
    for (size_t k = 0; k < count; ++k) {
      for (ULONG c = 0; c < kOutputs; ++c) {
        ASSERT_EQ(output[first + k][c], host->expected[k * kOutputs + c]) << k << " " << c;
      }
    }
  }

  FakeDevice model;
  std::unique_ptr<Host> host;
  std::unique_ptr<DirectClientStream> client;
  int references = 0;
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

  host->received.clear();
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  host->Poll();
  Run(300);
  ExpectAlternating(128, before);
  ExpectContinuousInput();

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
