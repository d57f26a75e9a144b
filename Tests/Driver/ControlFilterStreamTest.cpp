// The stream-client requests of a control-filter open, sent as a host sends
// them: the wire records of a 64-bit or a 32-bit caller, the half-buffer
// protocol over them on the simulated device loop, and the refused requests.
#include <cstring>

#include "ControlFilterStream.h"
#include "DirectClientRig.h"

namespace {

using namespace direct_rig;
using namespace DriverControl;

// Fills bytes that a request should neither use nor change, so that a stray write can be seen.
constexpr BYTE kGuard = 0xA5;

class ControlFilterStreamTest : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    // Counted before the client exists and checked again after it is gone, so descriptors held at
    // any point of its life are covered.
    mdlsBefore = KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks;
    client = std::make_unique<ControlStreamClient>(audio.get(), &model);
  }
  void TearDown() override {
    // The client was given plain pointers to the rig's audio object and model, so it must be
    // destroyed before the rig is. Its destruction also unlocks what a test left mapped, which the
    // next check relies on.
    client.reset();
    EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks, mdlsBefore);
    KrKernel::ClearUserRanges();
    KrKernel::SetProcessIs32Bit(false);
    HostRig::TearDown();
  }
  NTSTATUS Send(ULONG id, bool set, void* data, ULONG length) {
    return client->Property(nullptr, id, set, data, length);
  }
  NTSTATUS SendValue(ULONG id, ULONG value) { return Send(id, true, &value, sizeof value); }
  ULONG GetValue(ULONG id) {
    ULONG v = 0xFFFFFFFF;
    // A value-returning helper cannot use ASSERT, which needs a void function; the preset value
    // keeps a failed read from looking like a valid 0 or 1.
    EXPECT_EQ(Send(id, false, &v, sizeof v), STATUS_SUCCESS);
    return v;
  }

  // The buffer record of a direct client as a caller of either width lays
  // it out, with `extra` guard bytes after it.
  std::vector<BYTE> BufferRecord(BYTE* const (*pointers)[2], ULONG length, bool wide, ULONG extra = 0) {
    // The vector really holds the extra bytes, so a test can declare a length other than the
    // record's own without the request reading past the allocation.
    std::vector<BYTE> bytes((wide ? sizeof(ClientBufferRecord) : sizeof(ClientBufferRecord32)) + extra, kGuard);
    if (wide) {
      ClientBufferRecord r{};
      // Every channel entry of the record is copied, whatever the host uses, so the caller's array
      // must have at least this many pairs.
      for (ULONG c = 0; c < kBufferRecordChannels; ++c) {
        for (ULONG h = 0; h < 2; ++h) r.Buffers[c][h] = reinterpret_cast<ULONG_PTR>(pointers[c][h]);
      }
      r.HalfLength = length;
      std::memcpy(bytes.data(), &r, sizeof r);
    } else {
      ClientBufferRecord32 r{};
      for (ULONG c = 0; c < kBufferRecordChannels; ++c) {
        for (ULONG h = 0; h < 2; ++h) {
          r.Buffers[c][h] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pointers[c][h]));
          // Checks that the cast to 4 bytes lost nothing. It fails when the host's memory lies
          // above 4 GiB, where a 32-bit caller could not have it.
          EXPECT_EQ(ULONG_PTR(r.Buffers[c][h]), reinterpret_cast<ULONG_PTR>(pointers[c][h]));
        }
      }
      r.HalfLength = length;
      std::memcpy(bytes.data(), &r, sizeof r);
    }
    return bytes;
  }
  std::vector<BYTE> EventRecord(bool wide) {
    // Sized for the wide pair in both cases. A narrow pair fills the first 8 bytes and leaves the
    // other 8 zero, so either length can be declared over it.
    std::vector<BYTE> bytes(sizeof(NotifyEventPair), 0);
    if (wide) {
      NotifyEventPair p{{ULONG64(ULONG_PTR(Host::Handle(0))), ULONG64(ULONG_PTR(Host::Handle(1)))}};
      std::memcpy(bytes.data(), &p, sizeof p);
    } else {
      NotifyEventPair32 p{{ULONG(ULONG_PTR(Host::Handle(0))), ULONG(ULONG_PTR(Host::Handle(1)))}};
      std::memcpy(bytes.data(), &p, sizeof p);
    }
    return bytes;
  }
  NTSTATUS MapInput(bool wide) { return MapInput(wide, host->Bytes()); }
  // Takes the half length separately so that a test can claim zero bytes or more than the host
  // owns.
  NTSTATUS MapInput(bool wide, ULONG length) {
    auto r = BufferRecord(host->inPointers, length, wide);
    return Send(KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, true, r.data(), ULONG(r.size()));
  }
  // Opens a host of `frames` per half the way the ASIO driver does: input
  // buffers, output buffers, the two events.
  void Open(ULONG frames, bool wide) {
    // Set before the first request, because the client chooses the record layout by the calling
    // process's width.
    KrKernel::SetProcessIs32Bit(!wide);
    // The flag is true for a narrow caller, whose buffer addresses have to survive the cast in
    // BufferRecord.
    host = std::make_unique<Host>(client->Direct(), frames, !wide);
    ASSERT_NE(host->Arena(), nullptr);
    // The host's completions and position reads go through requests from here on, so the streaming
    // loop exercises the property handlers and not just the direct client beneath them.
    host->done = [this](ULONG half) { return SendValue(KSPROPERTY_STREAMCLIENT_BUFFER_DONE, half); };
    host->position = [this] {
      StreamPosition p{};
      EXPECT_EQ(Send(KSPROPERTY_STREAMCLIENT_POSITION, false, &p, sizeof p), STATUS_SUCCESS);
      return ULONGLONG(p.Position);
    };
    ASSERT_EQ(MapInput(wide), STATUS_SUCCESS);
    auto out = BufferRecord(host->outPointers, host->Bytes(), wide);
    ASSERT_EQ(Send(KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS, true, out.data(), ULONG(out.size())), STATUS_SUCCESS);
    auto events = EventRecord(wide);
    ASSERT_EQ(Send(KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS, true, events.data(), ULONG(events.size())),
              STATUS_SUCCESS);
  }

  std::unique_ptr<ControlStreamClient> client;
  size_t mdlsBefore = 0;
};

// The parameter is the caller's width: true for 64-bit, false for 32-bit.
class ControlFilterStreamWidthTest : public ControlFilterStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ControlFilterStreamWidthTest, TenSecondsOfHalvesOverTheRequests) {
  const bool wide = GetParam();
  // The host's buffer size of 256 (the driver-control SET's work) before
  // it maps 6 input and 4 output half-buffer pairs.
  client->Direct().SetBufferSize(256);
  Open(256, wide);
  EXPECT_EQ(client->Direct().Flags(), kDirectInputMapped | kDirectOutputMapped | kDirectEventsRegistered);
  // One descriptor for each half of each channel: 2 * (6 + 4) = 20 more than before.
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks, mdlsBefore + 2 * (kInputs + kOutputs));

  BufferSizes sizes{};
  ASSERT_EQ(Send(KSPROPERTY_STREAMCLIENT_BUFFER_SIZES, false, &sizes, sizeof sizes), STATUS_SUCCESS);
  // The size used here fits these limits: 256 is the minimum 64 plus 6 steps of 32.
  EXPECT_EQ(sizes.Minimum, 64u);
  EXPECT_EQ(sizes.Maximum, 4096u);
  EXPECT_EQ(sizes.Preferred, 512u);
  EXPECT_EQ(sizes.Granularity, 32u);

  EXPECT_EQ(GetValue(KSPROPERTY_STREAMCLIENT_ACTIVE), 0u);
  ASSERT_EQ(SendValue(KSPROPERTY_STREAMCLIENT_START, 0), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(KSPROPERTY_STREAMCLIENT_ACTIVE), 1u);
  host->Poll();
  Run(10000);  // ten seconds of 1-ms device ticks

  ExpectAlternating(256);
  // In integers 44100 * 10 / 256 is 1722, so at least 1720 halves must have been seen; the two
  // spare ones allow for the start and the end of the run.
  ASSERT_GE(host->seen.size(), 44100u * 10 / 256 - 2);  // the default rate
  ExpectContinuousInput();
  ExpectOutput(256);
  for (NTSTATUS s : host->results) ASSERT_EQ(s, STATUS_SUCCESS);
  EXPECT_EQ(GetValue(KSPROPERTY_STREAMCLIENT_STATUS), 0u);

  // A reply is written within its own record.
  BYTE position[sizeof(StreamPosition) + 8];
  std::memset(position, kGuard, sizeof position);
  // The declared length includes the 8 guard bytes, so the client is offered more room than the
  // reply needs and must still stop at the end of its record.
  ASSERT_EQ(Send(KSPROPERTY_STREAMCLIENT_POSITION, false, position, sizeof position), STATUS_SUCCESS);
  for (size_t i = sizeof(StreamPosition); i < sizeof position; ++i) EXPECT_EQ(position[i], kGuard);

  ASSERT_EQ(SendValue(KSPROPERTY_STREAMCLIENT_STOP, 0), STATUS_SUCCESS);
  EXPECT_EQ(GetValue(KSPROPERTY_STREAMCLIENT_ACTIVE), 0u);
  EXPECT_EQ(SendValue(KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS, 0), STATUS_SUCCESS);
  EXPECT_EQ(SendValue(KSPROPERTY_STREAMCLIENT_RELEASE_OUTPUT_BUFFERS, 0), STATUS_SUCCESS);
  // Checked while the client still exists: the release requests themselves must unlock the
  // buffers, not its later destruction.
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks, mdlsBefore);
  // With both directions released no stream is left behind.
  EXPECT_EQ(client->Direct().Stream(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(CallerWidths, ControlFilterStreamWidthTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Caller64" : "Caller32"; });

TEST_F(ControlFilterStreamTest, RecordSizesFollowTheCallersWidth) {
  // One host serves the cases of both widths, so its memory is placed where narrow pointers reach
  // it too.
  host = std::make_unique<Host>(client->Direct(), 128, true);
  // Each case declares a length for the buffer record and one for the event pair, and both
  // requests must end alike. A wide caller is tried with the narrow sizes and with one byte too
  // few; an event pair takes 16 bytes wide and 8 narrow.
  struct Case {
    bool wide;
    ULONG bufferBytes;
    ULONG eventBytes;
    NTSTATUS expected;
  } cases[] = {
      // The 164-byte minimum covers only a 32-bit caller's records.
      {true, sizeof(ClientBufferRecord32), sizeof(NotifyEventPair32), STATUS_BUFFER_TOO_SMALL},
      {true, sizeof(ClientBufferRecord) - 1, sizeof(NotifyEventPair) - 1, STATUS_BUFFER_TOO_SMALL},
      {true, sizeof(ClientBufferRecord), sizeof(NotifyEventPair), STATUS_SUCCESS},
      {false, sizeof(ClientBufferRecord32), sizeof(NotifyEventPair32), STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wide << " " << c.bufferBytes);
    KrKernel::SetProcessIs32Bit(!c.wide);
    // The 64 extra bytes lie behind the record, so the declared length alone decides the outcome.
    auto record = BufferRecord(host->inPointers, host->Bytes(), c.wide, 64);
    EXPECT_EQ(Send(KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, true, record.data(), c.bufferBytes), c.expected);
    auto events = EventRecord(c.wide);
    EXPECT_EQ(Send(KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS, true, events.data(), c.eventBytes), c.expected);
    const bool taken = c.expected == STATUS_SUCCESS;
    // Either both requests took effect or neither did; a refused one must not leave a flag or a
    // descriptor.
    EXPECT_EQ(client->Direct().Flags(), taken ? kDirectInputMapped | kDirectEventsRegistered : 0u);
    EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks, mdlsBefore + (taken ? 2 * kInputs : 0));
    if (taken) {
      // Both halves of the first channel reach the stream at the caller's addresses.
      EXPECT_EQ(client->Direct().Event(0), &host->events[0]);
      EXPECT_EQ(client->Direct().Event(1), &host->events[1]);
    }
    // Puts the client back to its empty state for the next case. The releases also succeed after a
    // refused request, when there is nothing to release.
    EXPECT_EQ(SendValue(KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS, 0), STATUS_SUCCESS);
    EXPECT_EQ(SendValue(KSPROPERTY_STREAMCLIENT_RELEASE_NOTIFY_EVENTS, 0), STATUS_SUCCESS);
    EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks, mdlsBefore);
  }
}

TEST_F(ControlFilterStreamTest, AFaultingBufferUndoesEveryMappingOfTheRequest) {
  host = std::make_unique<Host>(client->Direct(), 128);
  // Only the host's own memory is valid user memory.
  KrKernel::AddUserRange(host->Arena(), host->ArenaBytes());
  // A copy is spoiled, so the host's own pointers stay good for the mapping at the end of the
  // test.
  BYTE* pointers[kDirectChannels][2] = {};
  std::memcpy(pointers, host->inPointers, sizeof pointers);
  static uint32_t kernelWords[128];
  // Channel 3, second half is entry 3 * 2 + 1 = 7 counting from zero, so seven buffers are already
  // locked when this one faults and all seven must be undone.
  pointers[3][1] = reinterpret_cast<BYTE*>(kernelWords);  // after seven good ones
  auto bad = BufferRecord(pointers, host->Bytes(), true);
  EXPECT_EQ(Send(KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, true, bad.data(), ULONG(bad.size())),
            STATUS_INVALID_USER_BUFFER);
  // The undo belongs to the failed request; waiting for the client's destruction would be too late
  // for this count.
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks, mdlsBefore);
  EXPECT_EQ(client->Direct().Flags(), 0u);

  // A buffer running past the host's memory faults the same way.
  EXPECT_EQ(MapInput(true, ULONG(host->ArenaBytes()) + 4), STATUS_INVALID_USER_BUFFER);
  // A zero length is refused before anything is locked.
  const uint64_t injected = KrKernel::InjectedFailureCount();
  // The injected failure serves as a tripwire: had the request tried to allocate a descriptor, the
  // failure count would have risen. It stays equal, so the length was checked first.
  KrKernel::FailNthAllocation(1, KrKernel::kMdlTag);
  EXPECT_EQ(MapInput(true, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KrKernel::InjectedFailureCount(), injected);
  // The unused failure is still armed and would otherwise hit the first descriptor of the good
  // mapping below.
  KrKernel::ClearAllocationFailures();
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks, mdlsBefore);

  // The host's own buffers are taken afterwards.
  EXPECT_EQ(MapInput(true), STATUS_SUCCESS);
  // The failed attempts left nothing that blocks a correct one.
  EXPECT_EQ(client->Direct().Flags(), kDirectInputMapped);
}

TEST_F(ControlFilterStreamTest, OnlyEventsAreTakenAsNotificationEvents) {
  host = std::make_unique<Host>(client->Direct(), 128);
  // A handle of another kind of dispatcher object: found only when any
  // object type is accepted.
  static KMUTEX mutex;
  const HANDLE other = reinterpret_cast<HANDLE>(ULONG_PTR(0x99));
  KrKernel::UserHandleTable table;
  // Replaces the rig's table with one that tells object types apart. The second argument says
  // whether the caller insists on an event object.
  table.reference = [&](HANDLE handle, bool eventsOnly) -> PVOID {
    // Only a lookup that accepts any type gets the mutex, and it is counted, so such a lookup
    // would show both in the status and in the reference count.
    if (handle == other && !eventsOnly) {
      ++references;
      return &mutex;
    }
    if (handle == Host::Handle(0) || handle == Host::Handle(1)) {
      ++references;
      // The comparison is the index: false picks event 0, true picks event 1.
      return &host->events[handle == Host::Handle(1)];
    }
    return nullptr;
  };
  table.dereference = [this](PVOID) {
    --references;
    return true;
  };
  KrKernel::SetUserHandleTable(table);
  NotifyEventPair pair{{ULONG64(ULONG_PTR(Host::Handle(0))), ULONG64(ULONG_PTR(other))}};
  EXPECT_EQ(Send(KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS, true, &pair, sizeof pair), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(client->Direct().Flags(), 0u);
  // The first handle was good, so any reference taken on it must be given back when the second one
  // fails.
  EXPECT_EQ(references, 0);
  pair.Events[1] = ULONG64(ULONG_PTR(Host::Handle(1)));
  EXPECT_EQ(Send(KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS, true, &pair, sizeof pair), STATUS_SUCCESS);
  // One reference per event is held while the pair stays registered.
  EXPECT_EQ(references, 2);
}

TEST_F(ControlFilterStreamTest, RequestsNeedTheStartedModel) {
  host = std::make_unique<Host>(client->Direct(), 128);
  model.modelStarted = false;
  // Mapping and starting are refused without a started model, while reading the active state still
  // succeeds and says 0.
  EXPECT_EQ(MapInput(true), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SendValue(KSPROPERTY_STREAMCLIENT_START, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(GetValue(KSPROPERTY_STREAMCLIENT_ACTIVE), 0u);
  model.modelStarted = true;
  ULONG v = 0;
  // The model is started again here, so the refusal comes from the reserved request itself, for
  // reading and writing alike.
  EXPECT_EQ(Send(KSPROPERTY_STREAMCLIENT_RESERVED2, false, &v, sizeof v), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Send(KSPROPERTY_STREAMCLIENT_RESERVED2, true, &v, sizeof v), STATUS_UNSUCCESSFUL);
  // The halves are numbered 0 and 1, so 2 is the first invalid one.
  EXPECT_EQ(SendValue(KSPROPERTY_STREAMCLIENT_BUFFER_DONE, 2), STATUS_UNSUCCESSFUL);
  // Buffers still mapped when the open goes are unlocked with it (the
  // fixture counts the descriptors).
  EXPECT_EQ(MapInput(true), STATUS_SUCCESS);
  // A second mapping is refused while the first is held; the first one remains in place and is
  // what the client's destruction has to unlock.
  EXPECT_EQ(MapInput(true), STATUS_UNSUCCESSFUL);
}

}  // namespace
