// The MIDI client of a control-filter open over the MIDI interface and port
// engine: shared ports, the send slots and their "first byte inverted"
// hand-back, refused and faulting sends.
#include <sys/mman.h>

#include <cstring>
#include <memory>

#include "ControlFilterMidi.h"
#include "MidiTestRig.h"

namespace {

using namespace DriverControl;
using Bytes = std::vector<UCHAR>;

// The fixture's handle table knows this one handle and answers null for every other value, so a
// send or registration that mangles the handle finds no event.
const HANDLE kEventHandle = reinterpret_cast<HANDLE>(ULONG_PTR(0x77));

class ControlFilterMidiTest : public miditest::MidiRig {
 protected:
  void SetUp() override {
    miditest::MidiRig::SetUp();
    // Port 0 of each direction is not shared; port 1 is client port 0.
    inputValues[1] = outputValues[1] = -1;
    Apply(8);
    // A notification event stays signalled until it is cleared by hand, so a test can read its
    // state at leisure after a send.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KrKernel::UserHandleTable table;
    // The two hooks keep a running count: each resolved handle adds one, each dereference takes
    // one away. TearDown expects zero, which catches both a leaked and a doubled release.
    table.reference = [this](HANDLE handle, bool) -> PVOID {
      if (handle != kEventHandle) return nullptr;
      ++references;
      return &event;
    };
    table.dereference = [this](PVOID) {
      --references;
      return true;
    };
    KrKernel::SetUserHandleTable(table);
    client = std::make_unique<ControlMidiClient>(midi);
    // Taken with the client built but nothing sent, so any later difference is a descriptor held
    // for a send.
    mdlsBefore = KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks;
  }
  void TearDown() override {
    // The client goes first, while the handle table is still installed: its destruction has to
    // drop the event reference and any locked buffer before the two checks below count them.
    client.reset();
    EXPECT_EQ(references, 0);
    EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks, mdlsBefore);
    KrKernel::SetUserHandleTable({});
    KrKernel::ClearUserRanges();
    KrKernel::SetProcessIs32Bit(false);
    miditest::MidiRig::TearDown();
  }
  // The last argument tells the client that the device model is started;
  // OnlySharedPortsAreOpenToClients passes false there to reach the other case.
  NTSTATUS Set(ULONG id, ULONG value) { return client->Property(nullptr, id, true, &value, sizeof value, true); }
  ULONG Get(ULONG id) {
    // The preset value makes a request that succeeds without writing its reply show up as
    // 4294967295 instead of a plausible count.
    ULONG v = 0xFFFFFFFF;
    EXPECT_EQ(client->Property(nullptr, id, false, &v, sizeof v, true), STATUS_SUCCESS);
    return v;
  }
  NTSTATUS SendBytes(ULONG port, Bytes& bytes) { return SendAt(port, bytes.data(), ULONG(bytes.size())); }
  // Both widths send the full 64-bit record size; a narrow caller differs only in what the upper
  // half of the pointer field holds.
  NTSTATUS SendAt(ULONG port, const void* pointer, ULONG length, bool wide = true) {
    BYTE data[sizeof(MidiSendRequest)] = {};
    MidiSendRequest r{port, 0, ULONG64(reinterpret_cast<ULONG_PTR>(pointer)), length, 0};
    std::memcpy(data, &r, sizeof r);
    // The pointer field starts at byte 8, after two 4-byte fields, so bytes 12 to 15 are its upper
    // half. A client that read all 8 bytes would get an address beginning with 0xCCCCCCCC.
    if (!wide) {
      // A 32-bit caller's pointer takes 4 bytes; the next 4 hold anything.
      std::memset(data + 12, 0xCC, 4);
    }
    return client->Property(nullptr, KSPROPERTY_MIDICLIENT_SEND, true, data, sizeof data, true);
  }
  // Registers the event as an 8-byte handle and then opens client port 0, which the send tests
  // need before anything is accepted.
  void OpenPortWithEvent() {
    ULONG64 handle = ULONG_PTR(kEventHandle);
    ASSERT_EQ(client->Property(nullptr, KSPROPERTY_MIDICLIENT_NOTIFY_EVENT, true, &handle, sizeof handle, true),
              STATUS_SUCCESS);
    ASSERT_EQ(Set(KSPROPERTY_MIDICLIENT_OPEN_OUTPUT, 0), STATUS_SUCCESS);
  }

  KEVENT event;
  int references = 0;
  std::unique_ptr<ControlMidiClient> client;
  size_t mdlsBefore = 0;
};

TEST_F(ControlFilterMidiTest, TheClientLivesInTheTaggedPool) {
  const KrKernel::PoolUsage before = KrKernel::PoolUsageOfTag(kTagControlFilter);
  auto* second = new (std::nothrow) ControlMidiClient(midi);
  ASSERT_NE(second, nullptr);
  const KrKernel::PoolUsage during = KrKernel::PoolUsageOfTag(kTagControlFilter);
  EXPECT_EQ(during.blocks, before.blocks + 1);
  // Only a lower bound, so an allocation larger than the object passes too; the exact comparison
  // comes after the delete.
  EXPECT_GE(during.bytes, before.bytes + sizeof(ControlMidiClient));
  delete static_cast<ControlFilterPart*>(second);  // as the open deletes it
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagControlFilter), before);
}

TEST_F(ControlFilterMidiTest, OnlySharedPortsAreOpenToClients) {
  EXPECT_EQ(Get(KSPROPERTY_MIDICLIENT_OUTPUT_PORT_COUNT), 1u);
  EXPECT_EQ(Get(KSPROPERTY_MIDICLIENT_INPUT_PORT_COUNT), 1u);
  // One port is shared, so index 0 is the only valid one and 1 is the first past the end.
  EXPECT_EQ(Set(KSPROPERTY_MIDICLIENT_OPEN_OUTPUT, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Set(KSPROPERTY_MIDICLIENT_OPEN_OUTPUT, 0), STATUS_SUCCESS);
  EXPECT_EQ(Set(KSPROPERTY_MIDICLIENT_OPEN_OUTPUT, 0), STATUS_UNSUCCESSFUL);  // already open
  EXPECT_EQ(Set(KSPROPERTY_MIDICLIENT_OPEN_INPUT, 0), STATUS_SUCCESS);
  EXPECT_EQ(Get(KSPROPERTY_MIDICLIENT_OPEN_OUTPUTS), 1u);
  EXPECT_EQ(Get(KSPROPERTY_MIDICLIENT_OPEN_INPUTS), 1u);
  // The client's port 0 is the table's port 1.
  Bytes note = {0x90, 0x3C, 0x40};
  // Drops what was sent before, so that the single entry checked below is this note.
  ClearSent();
  EXPECT_EQ(SendBytes(0, note), STATUS_SUCCESS);
  Tick(2);
  ASSERT_EQ(Sent().size(), 1u);
  // The high half of a USB MIDI packet's first byte is the cable number: a note-on for cable 1
  // starts with 0x19, and 0x19 >> 4 is 1.
  EXPECT_EQ(Sent()[0][0] >> 4, 1);  // cable 1

  // Without the started model only releases and closes are served.
  ULONG v = 0;
  EXPECT_EQ(client->Property(nullptr, KSPROPERTY_MIDICLIENT_OPEN_OUTPUTS, false, &v, 4, false), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(client->Property(nullptr, KSPROPERTY_MIDICLIENT_CLOSE_ALL, true, &v, 4, false), STATUS_SUCCESS);
  EXPECT_EQ(Get(KSPROPERTY_MIDICLIENT_OPEN_OUTPUTS), 0u);
  EXPECT_EQ(Get(KSPROPERTY_MIDICLIENT_OPEN_INPUTS), 0u);
}

TEST_F(ControlFilterMidiTest, EverySendHandsItsBufferBackOnce) {
  OpenPortWithEvent();
  // Refused by the queue (the port's first send finds no memory
  // for a buffer reference): free at once and
  // reported as a failure.
  Bytes refused = {0xF0, 0x05, 0xF7};
  // Makes the next allocation with this tag fail, so the send is refused after its buffer was
  // taken. Such a buffer must still be handed back, or the host would wait for it forever.
  KrKernel::FailNthAllocation(1, kMidiTagGeneral);
  EXPECT_EQ(SendBytes(0, refused), STATUS_UNSUCCESSFUL);
  KrKernel::ClearAllocationFailures();
  // The hand-back mark is the first byte with all bits flipped: 0xF0 becomes 0x0F here, and the
  // note's 0x90 becomes 0x6F below.
  EXPECT_EQ(refused[0], 0x0F);
  EXPECT_EQ(client->LockedSends(0), 0u);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks, mdlsBefore);

  // Copied at once: never handed back by the interface, so completed with
  // the request.
  Bytes note = {0x90, 0x3C, 0x40};
  EXPECT_EQ(SendBytes(0, note), STATUS_SUCCESS);
  EXPECT_EQ(note[0], 0x6F);
  EXPECT_EQ(client->LockedSends(0), 0u);
  EXPECT_TRUE(KeReadStateEvent(&event));
  // Without this the signal left by the note would satisfy the event check after the SysEx as
  // well.
  KeClearEvent(&event);

  // A SysEx stays locked until its last byte has gone.
  Bytes sysex = {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7};
  EXPECT_EQ(SendBytes(0, sysex), STATUS_SUCCESS);
  EXPECT_EQ(client->LockedSends(0), 1u);
  // The first byte is still untouched while the slot is held, so the host can tell that it may not
  // reuse the buffer yet.
  EXPECT_EQ(sysex[0], 0xF0);
  Tick(3);
  EXPECT_EQ(sysex[0], 0x0F);
  EXPECT_EQ(client->LockedSends(0), 0u);
  EXPECT_TRUE(KeReadStateEvent(&event));

}

TEST_F(ControlFilterMidiTest, SixteenSlotsPerPortAndAClosedPortHandsThemBack) {
  OpenPortWithEvent();
  device.state = kMidiStateStopped;  // nothing leaves meanwhile
  // One buffer more than there are slots. The vector is not resized afterwards, so the addresses
  // the client holds stay valid.
  std::vector<Bytes> buffers(kMidiSendSlots + 1, Bytes{0xF0, 0x7E, 0x01, 0xF7});
  for (ULONG s = 0; s < kMidiSendSlots; ++s) ASSERT_EQ(SendBytes(0, buffers[s]), STATUS_SUCCESS) << s;
  EXPECT_EQ(client->LockedSends(0), kMidiSendSlots);
  // With every slot held the send fails before it takes the buffer, so the first byte stays 0xF0,
  // unlike a refusal by the queue.
  EXPECT_EQ(SendBytes(0, buffers[kMidiSendSlots]), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(buffers[kMidiSendSlots][0], 0xF0);  // never taken
  EXPECT_EQ(Set(KSPROPERTY_MIDICLIENT_CLOSE_OUTPUT, 0), STATUS_SUCCESS);
  EXPECT_EQ(client->LockedSends(0), 0u);
  for (ULONG s = 0; s < kMidiSendSlots; ++s) EXPECT_EQ(buffers[s][0], 0x0F) << s;
  device.state = kMidiStateRunning;
}

TEST_F(ControlFilterMidiTest, BadSendsAreRefusedBeforeAnythingIsLocked) {
  OpenPortWithEvent();
  Bytes note = {0x90, 0x3C, 0x40};
  // Once a range is registered, memory outside it counts as invalid for the caller, which is what
  // makes the last two cases fault.
  KrKernel::AddUserRange(note.data(), note.size());
  static UCHAR kernelBytes[4] = {0x90, 0x3C, 0x40, 0};
  struct Case {
    ULONG port;
    const void* pointer;
    ULONG length;
    NTSTATUS expected;
  } cases[] = {
      {1, note.data(), 3, STATUS_UNSUCCESSFUL},   // not open
      {32, note.data(), 3, STATUS_UNSUCCESSFUL},  // beyond the slots
      {0, nullptr, 3, STATUS_UNSUCCESSFUL},
      {0, note.data(), 0, STATUS_UNSUCCESSFUL},
      {0, kernelBytes, 3, STATUS_INVALID_USER_BUFFER},
      {0, note.data(), 4, STATUS_INVALID_USER_BUFFER},  // one byte past the caller's memory
  };
  // A bad port, null pointer or zero length gives the general failure, bad memory its own status.
  // Neither may leave a slot or a descriptor behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.port << " " << c.pointer << " " << c.length);
    EXPECT_EQ(SendAt(c.port, c.pointer, c.length), c.expected);
    EXPECT_EQ(client->LockedSends(0), 0u);
    EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks, mdlsBefore);
  }
  // A buffer that was never taken must not carry the hand-back mark.
  EXPECT_EQ(note[0], 0x90);
  EXPECT_EQ(kernelBytes[0], 0x90);
}

TEST_F(ControlFilterMidiTest, AThirtyTwoBitCallersPointerTakesFourBytes) {
  // The page has to lie low enough for its address to fit in 4 bytes, or the narrow pointer would
  // lose its upper part.
  auto* page = static_cast<UCHAR*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  ASSERT_NE(page, MAP_FAILED);
  const UCHAR note[] = {0x90, 0x3C, 0x40};
  std::memcpy(page, note, sizeof note);
  KrKernel::SetProcessIs32Bit(true);
  ULONG handle = ULONG(ULONG_PTR(kEventHandle));
  ASSERT_EQ(client->Property(nullptr, KSPROPERTY_MIDICLIENT_NOTIFY_EVENT, true, &handle, sizeof handle, true),
            STATUS_SUCCESS);
  ASSERT_EQ(Set(KSPROPERTY_MIDICLIENT_OPEN_OUTPUT, 0), STATUS_SUCCESS);
  EXPECT_EQ(SendAt(0, page, sizeof note, false), STATUS_SUCCESS);
  EXPECT_EQ(page[0], 0x6F);
  // The note was copied and handed back within the request, so no lock on the page is left.
  munmap(page, 4096);
}

}  // namespace
