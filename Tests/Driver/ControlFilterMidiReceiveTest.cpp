// The receive request of a control-filter open's MIDI client over the
// simulated controller: what its MIDI IN brings (here the controller's
// loopback of what the open itself sent) reaches the caller's buffer, at once
// when it is already waiting, else by completing the kept request when it
// arrives; the port's close, a cancel and the open's end finish a kept
// request without data; bad requests are refused before anything is locked.
#include <sys/mman.h>

#include <cstring>
#include <memory>

#include "ControlFilterMidi.h"
#include "MidiDeviceRig.h"

namespace {

using namespace DriverControl;
using mididevice::Bytes;
using mididevice::MidiDeviceRig;

// A receive request as the kernel-streaming layer hands it to the handler:
// the reply is the request's system buffer.
struct Request {
  Request() {
    irp = IoAllocateIrp(1, FALSE);
    IoSetCompletionRoutine(irp, &Completed, this, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    irp->AssociatedIrp.SystemBuffer = &reply;
  }
  ~Request() { IoFreeIrp(irp); }
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Request*>(context);
    r->completed = true;
    r->status = irp->IoStatus.Status;
    r->information = irp->IoStatus.Information;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  PIRP irp;
  MidiReceiveReply reply{};
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

class ControlFilterMidiReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<MidiDeviceRig>();
    ASSERT_EQ(rig->opened, STATUS_SUCCESS);
    // The controller's one port in each direction, shared with the
    // control filter's clients: client port 0.
    shared[0] = -1;
    MidiConfiguration config{2, 1, rig->names, shared, 1, rig->names, shared, rig->rates};
    rig->core.state = kMidiStateStopped;  // a configuration is applied while MIDI is stopped
    ASSERT_EQ(rig->engine->ApplyConfiguration(config), 0);
    rig->core.state = kMidiStateRunning;
    rig->sim->SetLoopback(true);
    client = std::make_unique<ControlMidiClient>(rig->midi.get());
    ASSERT_EQ(Set(KSPROPERTY_MIDICLIENT_OPEN_OUTPUT, 0), STATUS_SUCCESS);
    ASSERT_EQ(Set(KSPROPERTY_MIDICLIENT_OPEN_INPUT, 0), STATUS_SUCCESS);
    mdlsBefore = Mdls();
  }
  void TearDown() override {
    client.reset();
    EXPECT_EQ(Mdls(), mdlsBefore);
    KrKernel::ClearUserRanges();
    KrKernel::SetProcessIs32Bit(false);
    rig.reset();
  }
  static size_t Mdls() { return KrKernel::PoolUsageOfTag(KrKernel::kMdlTag).blocks; }
  NTSTATUS Set(ULONG id, ULONG value) { return client->Property(nullptr, id, true, &value, sizeof value, true); }
  // Sends through the open's own output port and lets the loopback bring
  // the bytes back.
  void SendAndLoop(Bytes bytes) {
    MidiSendRequest r{0, 0, ULONG64(reinterpret_cast<ULONG_PTR>(bytes.data())), ULONG(bytes.size()), 0};
    ASSERT_EQ(client->Property(nullptr, KSPROPERTY_MIDICLIENT_SEND, true, &r, sizeof r, true), STATUS_SUCCESS);
    rig->Run(10 * Sim::kMillisecond);
  }
  NTSTATUS Receive(Request& r, ULONG port, const void* buffer, ULONG length, ULONG requestLength = 48,
                   bool ready = true) {
    BYTE request[sizeof(MidiReceiveRequest)] = {};
    MidiReceiveRequest m{};
    m.Port = port;
    m.Buffer = ULONG64(reinterpret_cast<ULONG_PTR>(buffer));
    m.Length = length;
    std::memcpy(request, &m, sizeof m);
    return client->Receive(r.irp, request, requestLength, &r.reply, sizeof r.reply, ready);
  }

  std::unique_ptr<MidiDeviceRig> rig;
  std::unique_ptr<ControlMidiClient> client;
  LONG shared[1] = {0};
  size_t mdlsBefore = 0;
};

TEST_F(ControlFilterMidiReceive, AKeptRequestCompletesWhenDataArrivesAndWaitingDataIsReadAtOnce) {
  Bytes buffer(64, 0xEE);
  Request kept;
  ASSERT_EQ(Receive(kept, 0, buffer.data(), ULONG(buffer.size())), STATUS_PENDING);
  EXPECT_EQ(Mdls(), mdlsBefore + 1);  // the buffer stays locked meanwhile
  Request second;
  EXPECT_EQ(Receive(second, 0, buffer.data(), ULONG(buffer.size())), STATUS_UNSUCCESSFUL);  // one per port
  const LONGLONG before = MidiNow100ns();
  SendAndLoop({0x90, 0x3C, 0x40});
  ASSERT_TRUE(kept.completed);
  EXPECT_EQ(kept.status, STATUS_SUCCESS);
  EXPECT_EQ(kept.information, sizeof(MidiReceiveReply));
  EXPECT_EQ(kept.reply.Delivered, 3u);
  EXPECT_EQ(kept.reply.ReadValue, 1u);  // a complete message
  LONGLONG time = 0;
  std::memcpy(&time, kept.reply.ReadInfo, sizeof time);
  EXPECT_GE(time, before - 20000);  // received packets are stamped 2 ms early
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{0x90, 0x3C, 0x40, 0xEE}));
  EXPECT_EQ(Mdls(), mdlsBefore);

  // Waiting data is read by the request itself; a length beyond 4096 bytes
  // locks only 4096 (the caller's memory here ends there).
  SendAndLoop({0xB0, 0x07, 0x64});
  Bytes large(4096, 0xEE);
  KrKernel::AddUserRange(large.data(), large.size());
  Request now;
  ASSERT_EQ(Receive(now, 0, large.data(), 8192), STATUS_SUCCESS);
  EXPECT_FALSE(now.completed);
  EXPECT_EQ(now.irp->IoStatus.Information, sizeof(MidiReceiveReply));
  EXPECT_EQ(now.reply.Delivered, 3u);
  EXPECT_EQ(Bytes(large.begin(), large.begin() + 4), (Bytes{0xB0, 0x07, 0x64, 0xEE}));
  EXPECT_EQ(Mdls(), mdlsBefore);
}

TEST_F(ControlFilterMidiReceive, AKeptRequestEndsWithoutDataOnCloseCancelAndTheOpensEnd) {
  enum class End { ClosePort, Cancel, OpenEnds };
  for (End end : {End::ClosePort, End::Cancel, End::OpenEnds}) {
    SCOPED_TRACE(int(end));
    Bytes buffer(16, 0xEE);
    Request kept;
    ASSERT_EQ(Receive(kept, 0, buffer.data(), ULONG(buffer.size())), STATUS_PENDING);
    switch (end) {
      case End::ClosePort:
        EXPECT_EQ(Set(KSPROPERTY_MIDICLIENT_CLOSE_INPUT, 0), STATUS_SUCCESS);
        break;
      case End::Cancel:
        EXPECT_TRUE(IoCancelIrp(kept.irp));
        break;
      case End::OpenEnds:
        client.reset();
        break;
    }
    ASSERT_TRUE(kept.completed);
    EXPECT_EQ(kept.status, end == End::Cancel ? STATUS_CANCELLED : STATUS_SUCCESS);
    EXPECT_EQ(kept.reply.Delivered, 0u);
    EXPECT_EQ(buffer, Bytes(16, 0xEE));
    EXPECT_EQ(Mdls(), mdlsBefore);
    if (client) {
      // The port takes a new request after its close or the cancel.
      Set(KSPROPERTY_MIDICLIENT_OPEN_INPUT, 0);
      SendAndLoop({0x80, 0x3C, 0x00});
      Request next;
      EXPECT_EQ(Receive(next, 0, buffer.data(), ULONG(buffer.size())), STATUS_SUCCESS);
      EXPECT_EQ(next.reply.Delivered, 3u);
    }
  }
}

TEST_F(ControlFilterMidiReceive, BadRequestsAreRefusedBeforeAnythingIsLocked) {
  Bytes buffer(16, 0xEE);
  KrKernel::AddUserRange(buffer.data(), buffer.size());
  static BYTE kernelBytes[16];
  struct Case {
    const char* name;
    ULONG port;
    const void* pointer;
    ULONG length;
    ULONG requestLength;
    bool ready;
    NTSTATUS expected;
  } cases[] = {
      {"port beyond the slots", 32, buffer.data(), 16, 48, true, STATUS_UNSUCCESSFUL},
      {"port not open", 1, buffer.data(), 16, 48, true, STATUS_UNSUCCESSFUL},
      {"no pointer", 0, nullptr, 16, 48, true, STATUS_UNSUCCESSFUL},
      {"no length", 0, buffer.data(), 0, 48, true, STATUS_UNSUCCESSFUL},
      {"device not ready", 0, buffer.data(), 16, 48, false, STATUS_UNSUCCESSFUL},
      {"request cut short", 0, buffer.data(), 16, 40, true, STATUS_BUFFER_TOO_SMALL},
      {"not the caller's memory", 0, kernelBytes, 16, 48, true, STATUS_INVALID_USER_BUFFER},
      {"one byte past the caller's memory", 0, buffer.data(), 17, 48, true, STATUS_INVALID_USER_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    EXPECT_EQ(Receive(r, c.port, c.pointer, c.length, c.requestLength, c.ready), c.expected);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(Mdls(), mdlsBefore);
  }
  EXPECT_EQ(buffer, Bytes(16, 0xEE));
}

TEST_F(ControlFilterMidiReceive, AThirtyTwoBitCallersPointerTakesFourBytes) {
  auto* page = static_cast<BYTE*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  ASSERT_NE(page, MAP_FAILED);
  SendAndLoop({0x90, 0x40, 0x7F});
  KrKernel::SetProcessIs32Bit(true);
  BYTE request[sizeof(MidiReceiveRequest)] = {};
  const ULONG pointer = ULONG(reinterpret_cast<ULONG_PTR>(page)), length = 16;
  std::memcpy(request + offsetof(MidiReceiveRequest, Buffer), &pointer, sizeof pointer);
  std::memset(request + offsetof(MidiReceiveRequest, Buffer) + 4, 0xCC, 4);  // anything
  std::memcpy(request + offsetof(MidiReceiveRequest, Length), &length, sizeof length);
  Request r;
  EXPECT_EQ(client->Receive(r.irp, request, sizeof request, &r.reply, sizeof r.reply, true), STATUS_SUCCESS);
  EXPECT_EQ(r.reply.Delivered, 3u);
  EXPECT_EQ(page[0], 0x90);
  munmap(page, 4096);
}

}  // namespace
