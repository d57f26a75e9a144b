// The audio interface: direct-client writes with credit and pending writes,
// activity and streaming requests, reconfiguration, rate selection, argument
// checks and the order of its locks under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AudioInterfaceRig.h"

namespace {

using rig::AudioRig;
using rig::CaptureOwner;
using rig::InSample;
using rig::RenderOwner;
using rig::RenderValue;

using AudioInterfaceTest = AudioRig;

// The device played the writer's frames 0 .. frames-1 back to back.
void ExpectPlayed(const std::vector<std::vector<uint32_t>>& output, size_t first, size_t frames, ULONG seed) {
  ASSERT_GE(output.size(), first + frames);
  for (size_t k = 0; k < frames; ++k) {
    for (ULONG c = 0; c < 4; ++c) ASSERT_EQ(output[first + k][c], RenderValue(seed, k, c)) << k << " " << c;
  }
}

TEST_F(AudioInterfaceTest, ADirectWriterReachesTheDeviceBitExact) {
  RenderOwner w(*audio, 128);
  w.Create();
  ASSERT_NE(w.record, nullptr);
  w.Configure();

  // The first buffer activates the record with a lead of the minimum; with
  // no position yet it waits for the period and the core is asked to
  // resynchronise.
  EXPECT_EQ(w.Submit(), kStreamStale);
  EXPECT_EQ(w.record->credit, -64);
  EXPECT_EQ(w.record->writePending, 1);
  EXPECT_EQ(core.starts, 2);
  EXPECT_EQ(core.lastStartMode, 2u);
  EXPECT_EQ(device.states, std::vector<bool>{true});
  EXPECT_EQ(audio->ActiveCount(), 1);
  // A second buffer while one is pending is refused.
  EXPECT_EQ(audio->SubmitDirect(w.record), kStreamRefused);

  // The first period places and writes it; the writer's next buffer is then
  // ahead of its credit and waits for the following period.
  loop.Tick();
  EXPECT_EQ(w.periods, 1);
  EXPECT_EQ(w.record->credit, -64 - 44 + 128);
  ASSERT_EQ(w.results.size(), 2u);
  EXPECT_EQ(w.results[1], kStreamStale);
  EXPECT_EQ(loop.LastPeriodResult(), 1u);

  Ticks(300);
  for (size_t i = 2; i < w.results.size(); ++i) EXPECT_TRUE(w.results[i] == kStreamStale || w.results[i] == 0) << i;
  EXPECT_TRUE(w.statuses.empty());
  size_t first = FirstSound();
  size_t written = size_t(w.periods) * 128;
  ASSERT_GT(output.size(), first + written / 2);
  ExpectPlayed(output, first, std::min(written, output.size() - first), 1);
}

TEST_F(AudioInterfaceTest, ALateWriteIsReportedAsStatusOneAndMovesOn) {
  RenderOwner w(*audio, 128);
  w.Create();
  w.Configure();
  w.Submit();
  Ticks(20);
  ASSERT_EQ(w.record->writePending, 1);
  Ticks(3);  // the pending write goes out
  w.keepWriting = false;
  // Wait until the device has read past the writer's position.
  MultiChannelRing& ring = engine.RenderRing();
  ULONG capacity = ring.Capacity();
  for (int t = 0; t < 100; ++t) {
    ULONG behind = (ring.ReadIndex() + capacity - ULONG(w.record->position)) % capacity;
    if (behind > 0 && behind < 300) break;
    loop.Tick();
  }
  LONG before = w.record->position;
  EXPECT_EQ(w.Submit(), kStreamLate);
  EXPECT_EQ(w.Count(rig::kLate), 1u);
  EXPECT_EQ(w.record->position, LONG((ULONG(before) + 128) % capacity));
  EXPECT_EQ(w.record->writePending, 0);
}

TEST_F(AudioInterfaceTest, ARestartPeriodMarksDirectRecordsAndWritesNothing) {
  RenderOwner w(*audio, 128);
  w.Create();
  w.Configure();
  CaptureOwner a(*audio, 4, 1, 0, 64);
  ASSERT_EQ(a.Create(), kStreamOk);
  ASSERT_EQ(a.Start(), kStreamOk);
  w.Submit();
  Ticks(10);
  ASSERT_EQ(w.record->writePending, 1);
  int periods = w.periods;
  engine.PrepareStart();
  loop.Tick();
  EXPECT_EQ(w.record->restartSeen, 1);
  EXPECT_EQ(w.record->writePending, 1);
  EXPECT_EQ(w.periods, periods);
  EXPECT_EQ(a.Count(kStatusRestart), 1u);
}

// A capture stream that joins a running stream, or starts again after it
// stopped with captured frames held for it, receives only input captured
// after its activation, frame after frame: nothing left from before.
TEST_F(AudioInterfaceTest, ACaptureStreamThatJoinsReceivesNoFramesFromBeforeItsActivation) {
  // The input frame of every received frame of a one-channel stream on
  // channel 0; each is checked to be the device's channel 0.
  auto frames = [](const CaptureOwner& owner) {
    std::vector<ULONG> n;
    for (const auto& frame : owner.received) {
      EXPECT_EQ(frame[0] >> 24, 1u);
      n.push_back(frame[0] & 0xFFFFFF);
    }
    return n;
  };
  auto expectFreshAndContiguous = [&](const CaptureOwner& owner, ULONG activatedAt, const char* what) {
    std::vector<ULONG> n = frames(owner);
    ASSERT_FALSE(n.empty()) << what;
    EXPECT_GE(n[0], activatedAt) << what;
    for (size_t k = 1; k < n.size(); ++k) ASSERT_EQ(n[k], n[0] + k) << what << " frame " << k;
  };

  CaptureOwner running(*audio, 4, 1, 0, 64), joiner(*audio, 4, 1, 0, 64);
  ASSERT_EQ(running.Create(), kStreamOk);
  ASSERT_EQ(joiner.Create(), kStreamOk);
  ASSERT_EQ(running.Start(), kStreamOk);
  Ticks(50);
  expectFreshAndContiguous(running, 0, "first stream");

  // A second stream joins the running one.
  ULONG joinedAt = inputFrame;
  ASSERT_EQ(joiner.Start(), kStreamOk);
  Ticks(20);
  expectFreshAndContiguous(joiner, joinedAt, "joining stream");

  // The joiner falls behind: its owner keeps its full buffer, and what the
  // device captures meanwhile is held for it. It stops and starts again.
  joiner.late = true;
  Ticks(10);
  ASSERT_TRUE(joiner.due);
  ASSERT_GT(joiner.stream->held, 0u);
  ASSERT_EQ(audio->SetStreamActive(joiner.stream, false), kStreamOk);
  Ticks(10);
  joiner.late = false;
  joiner.received.clear();
  ULONG restartedAt = inputFrame;
  ASSERT_EQ(joiner.Start(), kStreamOk);
  Ticks(20);
  expectFreshAndContiguous(joiner, restartedAt, "stream started again");
  // The stream that ran throughout lost nothing.
  expectFreshAndContiguous(running, 0, "first stream");
  EXPECT_TRUE(running.statuses.empty());
}

// A record still waiting for its place when the restart period comes is
// placed by the period after it; that placement stands (a restart-seen mark
// left on it would have its owner drop the placement and write its next
// buffer over this one).
TEST_F(AudioInterfaceTest, ARecordPlacedAfterTheRestartKeepsItsPlace) {
  RenderOwner w(*audio, 128);
  w.Create();
  w.Configure();
  w.keepWriting = false;
  engine.PrepareStart();
  ASSERT_EQ(w.Submit(), kStreamStale);
  ASSERT_EQ(w.record->position, -1);
  loop.Tick();
  ASSERT_EQ(w.record->restartSeen, 1);
  ASSERT_EQ(w.record->position, -1);
  ASSERT_EQ(w.periods, 0);
  loop.Tick();
  EXPECT_EQ(w.periods, 1);
  EXPECT_NE(w.record->position, -1);
  EXPECT_EQ(w.record->writePending, 0);
  EXPECT_EQ(w.record->restartSeen, 0);
}

TEST_F(AudioInterfaceTest, ActivityStartsAndStopsStreamingWithTheFirstAndLastClient) {
  CaptureOwner small(*audio, 4, 1, 0, 32), a(*audio, 4, 1, 0, 64), b(*audio, 2, 2, 0, 96),
      c(*audio, 2, 2, 0, 64);
  ASSERT_EQ(small.Create(), kStreamOk);
  ASSERT_EQ(a.Create(), kStreamOk);
  ASSERT_EQ(b.Create(), kStreamOk);
  ASSERT_EQ(c.Create(), kStreamOk);
  // A buffer below the minimum of 64 frames is refused.
  EXPECT_EQ(small.Start(), kStreamRefused);
  EXPECT_EQ(audio->ActiveCount(), 0);
  EXPECT_EQ(core.starts, 0);

  ASSERT_EQ(a.Start(), kStreamOk);
  EXPECT_EQ(core.starts, 1);
  EXPECT_EQ(core.lastStartMode, 1u);
  EXPECT_TRUE(engine.IsRunRequested());
  Ticks(10);
  // A further client asks with mode 2 (the device core keeps a running
  // stream as it is and the client is placed at the next period).
  ASSERT_EQ(b.Start(), kStreamOk);  // while streaming
  EXPECT_EQ(core.starts, 2);
  EXPECT_EQ(core.lastStartMode, 2u);
  EXPECT_EQ(audio->SetStreamActive(b.stream, true), kStreamOk);  // already active: nothing
  EXPECT_EQ(audio->ActiveCount(), 2);
  Ticks(10);
  EXPECT_FALSE(a.received.empty());
  EXPECT_FALSE(b.received.empty());
  // Later on, the same.
  Ticks(200);
  ASSERT_EQ(c.Start(), kStreamOk);
  EXPECT_EQ(core.starts, 3);
  EXPECT_EQ(core.lastStartMode, 2u);
  ASSERT_EQ(audio->SetStreamActive(c.stream, false), kStreamOk);

  a.late = true;
  Ticks(3);
  EXPECT_GT(audio->StreamAvailable(a.stream), 0u);
  ASSERT_EQ(audio->SetStreamActive(a.stream, false), kStreamOk);
  EXPECT_EQ(core.stops, 0);
  // Deactivation empties the stream: ring, counters, buffers.
  EXPECT_EQ(audio->StreamAvailable(a.stream), 0u);
  EXPECT_EQ(a.stream->framesCaptured, 0u);
  EXPECT_EQ(a.stream->position, -1);
  size_t got = a.received.size();
  Ticks(10);
  EXPECT_EQ(a.received.size(), got);
  ASSERT_EQ(audio->SetStreamActive(b.stream, false), kStreamOk);
  EXPECT_EQ(core.stops, 1);
  EXPECT_FALSE(engine.IsRunRequested());
  EXPECT_EQ(device.states, (std::vector<bool>{true, false}));
  EXPECT_FALSE(audio->IsActive());
  loop.Tick();
  EXPECT_EQ(loop.LastPeriodResult(), 44u);  // rate / 1000 with no active client

  // Active again after the stop, from an empty ring.
  a.late = false;
  ASSERT_EQ(a.Start(), kStreamOk);
  EXPECT_EQ(core.lastStartMode, 1u);
  Ticks(5);
  EXPECT_GT(a.received.size(), got);
}

TEST_F(AudioInterfaceTest, AReconfigurationTellsEveryActiveClientOnceAndStaleOnesEveryPeriod) {
  CaptureOwner a(*audio, 4, 2, 0, 64), stale(*audio, 4, 1, 0, 64);
  RenderOwner w(*audio, 128);
  ASSERT_EQ(a.Create(), kStreamOk);
  ASSERT_EQ(stale.Create(), kStreamOk);
  w.Create();
  w.Configure();
  a.restartOnChange = true;
  w.restartOnChange = true;
  ASSERT_EQ(a.Start(), kStreamOk);
  w.Submit();
  Ticks(20);
  // Configured from the snapshot as it was, activated after the change.
  StreamSnapshot old;
  audio->CopySnapshot(&old);
  ASSERT_EQ(audio->ConfigureStream(stale.stream, old.record, 64, 4, 1, 0), kStreamOk);

  config.record.generation = 1;
  ASSERT_EQ(engine.ApplyConfiguration(config.Record(), 3), kStreamOk);
  StreamSnapshot now;
  audio->CopySnapshot(&now);
  EXPECT_EQ(now.record.generation, 1u);
  EXPECT_EQ(now.record.inputGroups.groups, now.inputGroups);  // the copy points at its own tables
  // Told from the change itself; the owners set themselves up again from the
  // callback (deactivate, configure, activate).
  EXPECT_EQ(a.told, std::vector<ULONG>{1});
  EXPECT_EQ(w.told, std::vector<ULONG>{1});
  EXPECT_EQ(a.restarted, 1);
  EXPECT_EQ(w.record->active, 0);
  EXPECT_EQ(w.record->generation, 1u);

  ASSERT_EQ(audio->SetCaptureBuffer(stale.stream, nullptr, 64), kStreamBadArgument);
  stale.Hand();
  ASSERT_EQ(audio->SetStreamActive(stale.stream, true), kStreamOk);
  size_t got = a.received.size();
  w.Submit();
  Ticks(20);
  EXPECT_EQ(a.told, std::vector<ULONG>{1});
  EXPECT_EQ(w.told, std::vector<ULONG>{1});
  EXPECT_GT(a.received.size(), got + 64 * 10);
  EXPECT_GT(w.periods, 5);
  // The stale stream hears of the generation every period and gets nothing.
  EXPECT_EQ(stale.told.size(), 20u);
  EXPECT_TRUE(stale.received.empty());
  EXPECT_EQ(stale.stream->generation, 0u);

  // A writer still holding the old generation is refused and the core asked
  // to resynchronise.
  RenderOwner late(*audio, 128, 3);
  late.Create();
  late.Configure();
  KLOCK_QUEUE_HANDLE h;
  KeAcquireInStackQueuedSpinLock(&late.record->lock, &h);
  late.record->generation = 0;
  KeReleaseInStackQueuedSpinLock(&h);
  int starts = core.starts;
  Ticks(1);
  EXPECT_EQ(late.Submit(), kStreamStale);
  EXPECT_EQ(core.starts, starts + 2);  // a further client, then the resynchronisation
  Ticks(1);
  EXPECT_EQ(late.told, std::vector<ULONG>{1});
  EXPECT_EQ(late.record->position, -1);
  EXPECT_EQ(late.record->credit, 0);
}

TEST_F(AudioInterfaceTest, TheRateIsSelectedOnlyWithoutActiveClientsAndSetsTheMinimum) {
  config.rates = {44100, 48000};
  config.captureOffsets = {46, 50};
  config.perRateValues = {64, 96};
  config.record.generation = 1;
  ASSERT_EQ(engine.ApplyConfiguration(config.Record(), 3), kStreamOk);
  EXPECT_EQ(audio->GetBufferMinimum(), 64u);

  CaptureOwner a(*audio, 4, 1, 0, 64);
  ASSERT_EQ(a.Create(), kStreamOk);
  ASSERT_EQ(a.Start(), kStreamOk);
  ULONG generation = 0;  // stale: overwritten
  EXPECT_EQ(audio->RateOrSelect(&generation, 1), 44100u);
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(core.rateSwitches, 0);

  ASSERT_EQ(audio->SetStreamActive(a.stream, false), kStreamOk);
  EXPECT_EQ(audio->RateOrSelect(&generation, 1), 48000u);
  EXPECT_EQ(core.rateSwitches, 1);
  EXPECT_EQ(device.rates.back(), 48000u);
  EXPECT_EQ(audio->GetBufferMinimum(), 96u);
  // The 64-frame stream is now below the minimum.
  EXPECT_EQ(audio->SetStreamActive(a.stream, true), kStreamRefused);
  EXPECT_EQ(audio->RateOrSelect(nullptr, 0), 0u);
}

TEST_F(AudioInterfaceTest, EveryCallChecksItsRecordAndArguments) {
  StreamSnapshot s;
  audio->CopySnapshot(&s);
  BYTE* buffers[1] = {nullptr};
  EXPECT_EQ(audio->SubmitDirect(nullptr), kStreamBadArgument);
  EXPECT_EQ(audio->SetDirectSource(nullptr, buffers, 1), kStreamBadArgument);
  EXPECT_EQ(audio->DeactivateDirectClient(nullptr), kStreamBadArgument);
  EXPECT_EQ(audio->RemoveDirectClient(nullptr), kStreamBadArgument);
  EXPECT_EQ(audio->SetStreamActive(nullptr, true), kStreamBadArgument);
  EXPECT_EQ(audio->ConfigureStream(nullptr, s.record, 64, 4, 1, 0), kStreamBadArgument);
  EXPECT_EQ(audio->SetCaptureBuffer(nullptr, buffers, 64), kStreamBadArgument);
  EXPECT_EQ(audio->SetClientBuffers(nullptr, buffers, buffers, 64), kStreamBadArgument);
  EXPECT_EQ(audio->RemoveClientStream(nullptr), kStreamBadArgument);
  EXPECT_EQ(audio->StreamAvailable(nullptr), 0u);
  EXPECT_EQ(audio->InsertClientStream(nullptr), kStreamBadArgument);

  // A record that is not one (cleared signature), and one that is not linked.
  ClientStream* loose = ClientStream::Create(nullptr);
  ASSERT_NE(loose, nullptr);
  EXPECT_EQ(audio->RemoveClientStream(loose), kStreamBadArgument);
  loose->signature = 0;
  EXPECT_EQ(audio->SetStreamActive(loose, true), kStreamBadArgument);
  EXPECT_EQ(audio->InsertClientStream(loose), kStreamBadArgument);
  loose->signature = kClientSignature;
  EXPECT_EQ(audio->InsertClientStream(loose), kStreamOk);
  EXPECT_EQ(audio->InsertClientStream(loose), kStreamRefused);  // once only
  EXPECT_EQ(audio->RemoveClientStream(loose), kStreamOk);

  // Unconfigured: no activation; a direct record without a source: no write.
  ClientStream* stream = audio->AddClientStream(nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->render, 1);
  EXPECT_EQ(audio->SetStreamActive(stream, true), kStreamRefused);
  // Render buffers come one per client render channel, none of them null.
  ASSERT_EQ(audio->ConfigureStream(stream, s.record, 64, 4, 0, 0), kStreamOk);
  std::vector<BYTE> b(64 * 4);
  BYTE* four[4] = {b.data(), b.data(), nullptr, b.data()};
  EXPECT_EQ(audio->SetClientBuffers(stream, four, nullptr, 0), kStreamBadArgument);
  four[2] = b.data();
  EXPECT_EQ(audio->SetClientBuffers(stream, four, nullptr, 0), kStreamOk);
  EXPECT_EQ(stream->renderState, kRenderReady);
  DirectClientRecord* record = audio->AddDirectClient(nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(audio->SubmitDirect(record), kStreamBadArgument);
  EXPECT_EQ(audio->SetDirectSource(record, nullptr, 1), kStreamBadArgument);
  EXPECT_EQ(audio->ActiveCount(), 0);

  // A failed allocation links nothing.
  KrKernel::FailNthAllocation(1, kTagGeneral);
  EXPECT_EQ(audio->AddClientStream(nullptr), nullptr);
  KrKernel::FailNthAllocation(1, kTagGeneral);
  EXPECT_EQ(audio->AddDirectClient(nullptr), nullptr);
  EXPECT_EQ(audio->RemoveClientStream(stream), kStreamOk);
  EXPECT_EQ(audio->RemoveDirectClient(record), kStreamOk);
  EXPECT_EQ(audio->RemoveDirectClient(record) == kStreamBadArgument, true) << "a removed record is not linked";
}

// Owners that act on their records from the callbacks, on buffers that never
// move, so that the test can run them from several threads.
class BusyOwner final : public rig::CountingOwner {
 public:
  explicit BusyOwner(AudioInterface& audio) : audio_(audio) {
    for (ULONG c = 0; c < 6; ++c) pointers_[c] = storage_[c];
  }
  LONG Start() {
    StreamSnapshot s;
    audio_.CopySnapshot(&s);
    LONG r = audio_.ConfigureStream(stream, s.record, 64, 4, 0, 0);
    if (r == kStreamOk) r = audio_.SetCaptureBuffer(stream, pointers_, 64);
    if (r == kStreamOk) r = audio_.SetStreamActive(stream, true);
    return r;
  }
  void OnClientPeriod(ClientRecord*) override {
    ++periods;
    audio_.SetCaptureBuffer(stream, pointers_, 64);
  }
  LONG Reconfigure(ULONG) override {
    audio_.SetStreamActive(stream, false);
    return Start();
  }
  ClientStream* stream = nullptr;
  std::atomic<int> periods{0};

 private:
  AudioInterface& audio_;
  BYTE storage_[6][64 * 4] = {};
  BYTE* pointers_[6] = {};
};

TEST_F(AudioInterfaceTest, PeriodsClientsAndReconfigurationsRunConcurrentlyWithoutDeadlock) {
  BusyOwner steady(*audio), toggled(*audio);
  steady.stream = ClientStream::Create(&steady);
  toggled.stream = ClientStream::Create(&toggled);
  ASSERT_EQ(audio->InsertClientStream(steady.stream), kStreamOk);
  ASSERT_EQ(audio->InsertClientStream(toggled.stream), kStreamOk);
  ASSERT_EQ(steady.Start(), kStreamOk);

  // The generation changes under the clients; the layout stays, so the
  // device loop's buffers keep their sizes. Packets are copied out of the
  // ring under the engine's lock, as the device core sends them: a ring
  // address is not valid across a configuration.
  loop.SetForceCopy(true);
  std::atomic<bool> done{false};
  std::thread device([&] {
    for (int i = 0; i < 3000; ++i) loop.Tick();
    done = true;
  });
  std::thread clients([&] {
    while (!done) {
      toggled.Start();
      audio->SetStreamActive(toggled.stream, false);
    }
  });
  std::thread model([&] {
    for (ULONG g = 1; !done && g < 200; ++g) {
      config.record.generation = g;
      engine.ApplyConfiguration(config.Record(), 3);
      std::this_thread::yield();
    }
  });
  device.join();
  clients.join();
  model.join();
  EXPECT_GT(steady.periods.load(), 100);
  EXPECT_EQ(audio->ActiveCount(), steady.stream->active ? 1 : 0);
}

}  // namespace
