// Isochronous URBs through the host controller of the virtual bus: start
// frames (as soon as possible, given, too far, late), packet lengths from
// the offsets, malformed requests, cancellation, the completion contexts and
// their delay, and the frame and microframe counters.
#include <atomic>

#include "UsbTestSupport.h"

namespace {

using UsbTest::RunDriver;
using UsbTest::Step;
using UsbTest::UsbFixture;

// Holds one isochronous request: URB, IRP, data buffer and what the completion saw. A test adjusts
// fields through U(), calls Send() once, then moves the clock until done is set. The request must
// have completed before the object goes out of scope, because the destructor frees the IRP and
// URB, and Done writes into the object.
struct IsoRequest {
  explicit IsoRequest(UsbFixture& f, UCHAR endpoint, ULONG packets, ULONG packetBytes)
      : fixture(f), buffer(packets * packetBytes + 64, 0) {
    // The size macro covers the header plus one descriptor per packet. Zeroing leaves StartFrame,
    // packet lengths and statuses at 0 until a test or the controller sets them.
    urb = static_cast<PURB>(calloc(1, GET_ISO_URB_SIZE(packets)));
    irp = IoAllocateIrp(f.bus->PhysicalDevice()->StackSize, FALSE);
    auto& u = urb->UrbIsochronousTransfer;
    u.Hdr.Length = GET_ISO_URB_SIZE(packets);
    u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u.PipeHandle = f.transport->FindPipe(endpoint)->handle;
    u.TransferFlags = (endpoint & 0x80) ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    u.TransferBuffer = buffer.data();
    u.TransferBufferLength = packets * packetBytes;
    u.NumberOfPackets = packets;
    // Eight packets of 96 bytes get offsets 0, 96 up to 672. The last one has no following offset,
    // so the transfer length of 768 bounds it.
    for (ULONG k = 0; k < packets; ++k) u.IsoPacket[k].Offset = k * packetBytes;
  }
  ~IsoRequest() {
    IoFreeIrp(irp);
    free(urb);
  }
  // Returns when IoCallDriver has returned, which may be long before the transfer completes. Only
  // a request finished during the call has done set here.
  void Send() {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    // The three TRUE values ask for the callback on success, error and cancellation, so the
    // refused and cancelled requests are recorded too.
    IoSetCompletionRoutine(irp, &IsoRequest::Done, this, TRUE, TRUE, TRUE);
    RunDriver([&] { IoCallDriver(fixture.bus->PhysicalDevice(), irp); });
  }
  static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<IsoRequest*>(context);
    // The results are stored before the atomic done flag, so a test thread that sees done set also
    // sees the values belonging to it.
    self->status = irp->IoStatus.Status;
    self->irql = KeGetCurrentIrql();
    self->dpcThread = KrKernel::CurrentDpcThread();
    self->when = Sim::Clock::Instance().Now();
    self->done = true;
    // Stops further completion processing, which leaves the IRP with this object for the
    // destructor to free.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  _URB_ISOCH_TRANSFER& U() { return urb->UrbIsochronousTransfer; }

  UsbFixture& fixture;
  std::vector<uint8_t> buffer;
  PURB urb;
  PIRP irp;
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_PENDING;
  KIRQL irql = PASSIVE_LEVEL;
  // -2 means that Done has not run. The tests expect -1 for the controller's own context and 0 or
  // more for a DPC.
  int dpcThread = -2;
  Sim::Nanos when = 0;
};

SimUsb::DeviceOptions FullSpeed() {
  SimUsb::DeviceOptions o;
  o.highSpeed = false;
  o.reducedFullSpeed = true;
  return o;
}

TEST(UsbIsoTransfer, AsSoonAsPossibleAndGivenStartFrames) {
  UsbFixture f;
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  // At high speed eight packets fill one frame. The first request therefore occupies frame now + 2
  // and ends at now + 3 ms, and the second occupies now + 5 and ends at now + 6 ms.
  const ULONG now = f.bus->CurrentFrame();
  IsoRequest asap(f, SimUsb::kAudioOutEndpoint, 8, 96);
  asap.U().TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  asap.Send();
  EXPECT_EQ(asap.U().StartFrame, now + 2);
  // Lengths run from one offset to the next.
  for (ULONG k = 0; k < 8; ++k) EXPECT_EQ(asap.U().IsoPacket[k].Length, 96u);
  IsoRequest given(f, SimUsb::kAudioOutEndpoint, 8, 96);
  // Without the ASAP flag StartFrame is an input. With the flag the controller fills it in, which
  // is why the first request reads it back.
  given.U().StartFrame = now + 5;
  given.Send();
  EXPECT_EQ(given.U().StartFrame, now + 5);
  Step(3 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_TRUE(asap.done);
  EXPECT_FALSE(given.done);
  EXPECT_EQ(asap.status, STATUS_SUCCESS);
  EXPECT_EQ(asap.U().Hdr.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(asap.when, Sim::Nanos(now + 3) * Sim::kMillisecond);
  Step(3 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_TRUE(given.done);
  EXPECT_EQ(given.when, Sim::Nanos(now + 6) * Sim::kMillisecond);
  // Two requests of eight packets each reached the device.
  EXPECT_EQ(f.device->Streaming().Out().packets, 16u);
  EXPECT_EQ(f.device->Streaming().Out().misaligned, 0u);
}

TEST(UsbIsoTransfer, StartFramesTooFarOrPassed) {
  UsbFixture f(FullSpeed());
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  // Moves the frame counter well above 3, so that the subtraction for the late request does not go
  // below zero.
  Step(20 * Sim::kMillisecond, Sim::kMillisecond);
  const ULONG now = f.bus->CurrentFrame();
  IsoRequest far(f, SimUsb::kAudioInEndpoint, 1, 368);
  far.U().StartFrame = now + 2000;
  far.Send();
  EXPECT_TRUE(far.done);
  EXPECT_EQ(far.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(far.U().Hdr.Status, USBD_STATUS_BAD_START_FRAME);
  // A transfer that began 3 frames ago: its first packets missed the bus.
  IsoRequest keep(f, SimUsb::kAudioInEndpoint, 1, 368);  // keeps the schedule running
  keep.U().TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  keep.Send();
  Step(Sim::kMillisecond, Sim::kMillisecond);
  IsoRequest late(f, SimUsb::kAudioInEndpoint, 4, 368);
  // At full speed a packet takes a whole frame. With F as the current frame, the four packets
  // belong to F-3, F-2, F-1 and F, so packet 0 is too late while packet 3 can still go out.
  late.U().StartFrame = f.bus->CurrentFrame() - 3;
  late.Send();
  Step(3 * Sim::kMillisecond, Sim::kMillisecond);
  ASSERT_TRUE(late.done);
  // Late packets show in their own status and in ErrorCount, while the URB as a whole still
  // succeeds.
  EXPECT_EQ(late.status, STATUS_SUCCESS);
  EXPECT_EQ(late.U().IsoPacket[0].Status, USBD_STATUS_ISO_NA_LATE_USBPORT);
  EXPECT_EQ(late.U().IsoPacket[0].Length, 0u);
  EXPECT_EQ(late.U().IsoPacket[3].Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(late.U().IsoPacket[3].Length % 8, 0u);
  EXPECT_GT(late.U().IsoPacket[3].Length, 0u);
  EXPECT_GE(late.U().ErrorCount, 2u);
}

TEST(UsbIsoTransfer, MalformedRequestsAreRefused) {
  UsbFixture f;
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  struct Case {
    const char* what;
    void (*spoil)(IsoRequest&);
  };
  // Each entry spoils a request of eight 64-byte packets. Four packets are half a high-speed
  // frame; offset 1 for packet 3 lies before packet 2 at 128; offset 100000 lies beyond the
  // 512-byte transfer.
  const Case cases[] = {
      {"no packets", [](IsoRequest& r) { r.U().NumberOfPackets = 0; }},
      {"not whole frames at high speed", [](IsoRequest& r) { r.U().NumberOfPackets = 4; }},
      {"direction of the other way", [](IsoRequest& r) { r.U().TransferFlags = USBD_TRANSFER_DIRECTION_IN; }},
      {"offsets going back", [](IsoRequest& r) { r.U().IsoPacket[3].Offset = 1; }},
      {"offset past the buffer", [](IsoRequest& r) { r.U().IsoPacket[7].Offset = 100000; }},
      {"no buffer", [](IsoRequest& r) { r.U().TransferBuffer = nullptr; }},
      {"URB shorter than its packets", [](IsoRequest& r) { r.U().Hdr.Length = GET_ISO_URB_SIZE(2); }},
      {"a bulk pipe", [](IsoRequest& r) { r.U().PipeHandle = r.fixture.transport->MidiOutPipe()->handle; }},
  };
  for (const Case& c : cases) {
    IsoRequest r(f, SimUsb::kAudioOutEndpoint, 8, 64);
    r.U().TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
    c.spoil(r);
    r.Send();
    EXPECT_TRUE(r.done) << c.what;
    EXPECT_FALSE(NT_SUCCESS(r.status)) << c.what;
  }
  // A refused request must not stay queued, since its IRP and URB were freed at the end of its
  // loop pass.
  EXPECT_EQ(f.bus->PendingIsoTransfers(SimUsb::kAudioOutEndpoint), 0u);
}

TEST(UsbIsoTransfer, ContextsDelayCancelAndCounters) {
  UsbFixture f;
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  // Two frames before the 32-bit counter wraps, so an ASAP start at current + 2 lands on frame 0.
  f.bus->SetFrameNumber(0xFFFFFFFE);
  EXPECT_EQ(f.bus->CurrentFrame(), 0xFFFFFFFEu);
  // Eight times 0xFFFFFFFE, cut to 32 bits, is 0xFFFFFFF0. The position within the frame, 0 to 7,
  // is added to it.
  EXPECT_EQ(f.bus->CurrentMicroframe(), 0xFFFFFFF0u + ULONG(Sim::Clock::Instance().Now() / Sim::kMicroframe % 8));
  ULONG viaUrb = 0;
  RunDriver([&] { f.transport->GetCurrentFrame(&viaUrb); });
  EXPECT_EQ(viaUrb, f.bus->CurrentFrame());

  IsoRequest in(f, SimUsb::kAudioInEndpoint, 8, 168);
  in.U().TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  IsoRequest out(f, SimUsb::kAudioOutEndpoint, 8, 96);
  out.U().TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  f.bus->SetCompletionDelay(3 * Sim::kMillisecond);
  in.Send();
  out.Send();
  EXPECT_EQ(in.U().StartFrame, 0u);  // wrapped
  // Start two frames ahead, one frame of data, then the 3 ms delay. The clock is used because the
  // frame counter was shifted: from frame 0 the due time is 6 ms, so 5 ms is too early and 7 ms is
  // enough.
  const Sim::Nanos due = (Sim::Clock::Instance().Now() / Sim::kFrame + 3) * Sim::kFrame + 3 * Sim::kMillisecond;
  Step(5 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_FALSE(in.done);
  Step(2 * Sim::kMillisecond, Sim::kMillisecond);
  ASSERT_TRUE(in.done);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(in.when, due);
  EXPECT_EQ(in.irql, DISPATCH_LEVEL);
  EXPECT_EQ(out.irql, DISPATCH_LEVEL);
  EXPECT_EQ(in.dpcThread, -1);  // the controller's own context
  EXPECT_GE(out.dpcThread, 0);  // a DPC
  // An input sample frame is 6 channels of 4 bytes, 24 in all, and no packet may split one.
  for (ULONG k = 0; k < 8; ++k) EXPECT_EQ(in.U().IsoPacket[k].Length % 24, 0u);

  IsoRequest held(f, SimUsb::kAudioInEndpoint, 8, 168);
  held.U().TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  held.Send();
  EXPECT_EQ(f.bus->PendingIsoTransfers(SimUsb::kAudioInEndpoint), 1u);
  // Cancelled before the clock is stepped again, so the transfer is still queued. The cancel must
  // both complete the IRP and take it off the endpoint's list.
  RunDriver([&] { IoCancelIrp(held.irp); });
  EXPECT_TRUE(held.done);
  EXPECT_EQ(held.status, STATUS_CANCELLED);
  EXPECT_EQ(held.U().Hdr.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(f.bus->PendingIsoTransfers(SimUsb::kAudioInEndpoint), 0u);
}

}  // namespace
