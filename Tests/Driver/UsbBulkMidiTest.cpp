// The transport's bulk MIDI pipes against the simulated controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "UsbTestSupport.h"

using UsbTest::RunDriver;
using UsbTest::Step;
using UsbTest::UsbFixture;

namespace {

using Bytes = std::vector<uint8_t>;

// Completions run on the thread that moves the clock, which need not be the thread that reads the
// results, so the lists are guarded by the mutex. Both lists grow together: levels[i] belongs to
// transfers[i].
struct Received {
  std::mutex mutex;
  std::vector<Bytes> transfers;
  std::vector<KIRQL> levels;
  static void Callback(PVOID context, const UCHAR* bytes, ULONG length) {
    auto* self = static_cast<Received*>(context);
    std::lock_guard lock(self->mutex);
    // The bytes are copied here, so the test does not depend on the transfer buffer after the
    // callback returns, when the read may be submitted again.
    self->transfers.emplace_back(bytes, bytes + length);
    self->levels.push_back(KeGetCurrentIrql());
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return transfers.size();
  }
};

// The fixture opens the transport and registers the callback before a test starts reading, so the
// first transfer already has a receiver.
class BulkMidiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f.Open(), STATUS_SUCCESS);
    f.transport->SetMidiInputCallback(&Received::Callback, &received);
  }
  void TearDown() override {
    // The pipes are stopped before Close so that the check for zero pending requests tests the
    // stop itself and not the cleanup done by closing.
    RunDriver([&] { f.transport->StopBulkPipes(); });
    EXPECT_EQ(f.bus->PendingRequests(), 0u);
    f.Close();
    EXPECT_TRUE(f.LedgerClean());
  }
  // The status starts as a failure, so a start that did not run cannot pass for a success. The
  // count is the number of reads kept in flight on the input pipe.
  NTSTATUS StartReading(ULONG count) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunDriver([&] { status = f.transport->StartBulkRead(f.transport->MidiInPipe(), count); });
    return status;
  }
  UsbFixture f;
  Received received;
};

TEST_F(BulkMidiTest, ReceivedTransfersReachTheCallbackAtDispatchLevelAndReadingGoesOn) {
  ASSERT_EQ(StartReading(2), STATUS_SUCCESS);
  EXPECT_EQ(f.transport->MidiInPipe()->inFlight, 2);
  EXPECT_EQ(f.bus->PendingRequests(), 2u);
  f.device->QueueMidiIn({0x09, 0x90, 0x3C, 0x40});
  f.device->QueueMidiIn({0x08, 0x80, 0x3C, 0x00, 0x0B, 0xB0, 0x07, 0x64});
  Step(Sim::kMillisecond);
  ASSERT_EQ(received.Count(), 2u);
  EXPECT_EQ(received.transfers[0], (Bytes{0x09, 0x90, 0x3C, 0x40}));
  // The second transfer holds two four-byte packets but arrives in one call: the transport passes
  // on whole transfers and does not split them.
  EXPECT_EQ(received.transfers[1], (Bytes{0x08, 0x80, 0x3C, 0x00, 0x0B, 0xB0, 0x07, 0x64}));
  EXPECT_EQ(received.levels[0], DISPATCH_LEVEL);
  // Both transfers went down again.
  EXPECT_EQ(f.bus->PendingRequests(), 2u);
  EXPECT_EQ(f.transport->MidiInPipe()->inFlight, 2);
}

// A transfer without data (a zero-length packet) is no MIDI; reading goes on.
TEST_F(BulkMidiTest, AnEmptyTransferIsNoDataAndReadingGoesOn) {
  ASSERT_EQ(StartReading(2), STATUS_SUCCESS);
  f.device->QueueMidiIn({});
  f.device->QueueMidiIn({0x09, 0x90, 0x3C, 0x40});
  Step(Sim::kMillisecond);
  // Two transfers completed but only one reached the callback. The empty one still had to go down
  // again, or only one read would be in flight below.
  ASSERT_EQ(received.Count(), 1u);
  EXPECT_EQ(received.transfers[0], (Bytes{0x09, 0x90, 0x3C, 0x40}));
  EXPECT_EQ(f.transport->MidiInPipe()->inFlight, 2);
}

TEST_F(BulkMidiTest, StopCancelsTheReadsAndLeavesThePipeIdle) {
  ASSERT_EQ(StartReading(2), STATUS_SUCCESS);
  RunDriver([&] { f.transport->StopBulkPipes(); });
  EXPECT_EQ(f.transport->MidiInPipe()->inFlight, 0);
  // The idle event must be signalled once the last read has ended, as it is what a waiter on the
  // pipe would see.
  EXPECT_EQ(KeReadStateEvent(&f.transport->MidiInPipe()->idleEvent), 1);
  EXPECT_EQ(f.bus->PendingRequests(), 0u);
  // Reading starts again after a stop.
  ASSERT_EQ(StartReading(1), STATUS_SUCCESS);
  f.device->QueueMidiIn({0x0F, 0xF8, 0, 0});
  Step(Sim::kMillisecond);
  EXPECT_EQ(received.Count(), 1u);
}

// Failures outside the stop list are retried, but a pipe that keeps failing
// is not resubmitted forever: the read ends after a few in a row.
TEST_F(BulkMidiTest, RepeatedFailuresEndTheReadTransientOnesDoNot) {
  // One failure short of the limit: the single read must survive all of them and still be waiting
  // for data after 10 ms.
  f.bus->FailTransfers(SimUsb::kMidiInEndpoint, STATUS_DEVICE_DATA_ERROR, USBD_STATUS_CRC, kUsbBulkInMaxFailures - 1);
  ASSERT_EQ(StartReading(1), STATUS_SUCCESS);
  Step(10 * Sim::kMillisecond);
  EXPECT_EQ(f.transport->MidiInPipe()->inFlight, 1);
  f.device->QueueMidiIn({0x09, 0x90, 0x3C, 0x40});
  Step(Sim::kMillisecond);
  EXPECT_EQ(received.Count(), 1u);

  // With -1 the failures do not run out. The packet queued next still arrives, and only after it
  // do the failures in a row end the read.
  f.bus->FailTransfers(SimUsb::kMidiInEndpoint, STATUS_DEVICE_DATA_ERROR, USBD_STATUS_CRC, -1);
  f.device->QueueMidiIn({0x09, 0x90, 0x3E, 0x40});
  Step(Sim::kMillisecond);
  EXPECT_EQ(received.Count(), 2u);
  Step(100 * Sim::kMillisecond);
  EXPECT_EQ(f.transport->MidiInPipe()->inFlight, 0);
  EXPECT_EQ(f.bus->PendingRequests(), 0u);
  EXPECT_EQ(KeReadStateEvent(&f.transport->MidiInPipe()->idleEvent), 1);
}

TEST_F(BulkMidiTest, StopStatusEndsTheReadAtOnce) {
  // A stall (STATUS_UNSUCCESSFUL) is on the stop list: no resubmission.
  f.bus->FailTransfers(SimUsb::kMidiInEndpoint, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 1);
  ASSERT_EQ(StartReading(1), STATUS_SUCCESS);
  Step(Sim::kMillisecond);
  EXPECT_EQ(f.transport->MidiInPipe()->inFlight, 0);
  // Unplugging completes pending reads with the device gone.
  ASSERT_EQ(StartReading(2), STATUS_SUCCESS);
  EXPECT_EQ(f.transport->MidiInPipe()->inFlight, 2);
  f.bus->Unplug();
  Step(Sim::kMillisecond);
  EXPECT_EQ(f.transport->MidiInPipe()->inFlight, 0);
  EXPECT_EQ(received.Count(), 0u);
}

TEST_F(BulkMidiTest, OutputEventsAreGatheredInTheStandardLayoutAndFlushed) {
  EXPECT_EQ(f.transport->MidiLayout(), MidiPacketLayout::Standard);
  LONG appended[3] = {};
  RunDriver([&] {
    KIRQL old;
    // At DISPATCH_LEVEL the flush cannot wait for its transfer, so it returns with the transfer
    // still in flight and the count of 1 can be seen. The data reaches the device only when the
    // clock moves.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    appended[0] = f.transport->AppendMidiEvent(MidiEvent{0x9, {0x90, 0x3C, 0x40}}, 0);
    appended[1] = f.transport->AppendMidiEvent(MidiEvent{0xF, {0xF8, 0x00, 0x00}}, 1);
    f.transport->FlushMidiOut();
    appended[2] = static_cast<LONG>(f.transport->MidiOutTransfersInFlight());
    KeLowerIrql(old);
  });
  EXPECT_EQ(appended[0], 0);
  EXPECT_EQ(appended[1], 0);
  EXPECT_EQ(appended[2], 1);
  Step(Sim::kMillisecond);
  // The first byte of each packet holds the cable in its high four bits and the event code in the
  // low four: cable 1 with code 0xF gives 0x1F. The MIDI bytes follow unchanged.
  EXPECT_EQ(f.device->TakeMidiOut(), (Bytes{0x09, 0x90, 0x3C, 0x40, 0x1F, 0xF8, 0x00, 0x00}));
  EXPECT_EQ(f.transport->MidiOutTransfersInFlight(), 0u);

  // A full transfer (512 bytes at high speed: 128 packets) is sent by the
  // append that fills it.
  std::vector<LONG> results;
  // Indexes 0 to 127 fill 128 * 4 = 512 bytes, so results[127] is the one append that returns 1.
  // The 129th packet starts a new transfer, which the flush sends.
  RunDriver([&] {
    for (int i = 0; i < 129; ++i) {
      results.push_back(f.transport->AppendMidiEvent(MidiEvent{0x8, {0x80, UCHAR(i & 0x7F), 0}}, 0));
    }
    f.transport->FlushMidiOut();
  });
  ASSERT_EQ(results.size(), 129u);
  EXPECT_EQ(std::count(results.begin(), results.end(), 1), 1);
  EXPECT_EQ(results[127], 1);
  Step(Sim::kMillisecond);
  Bytes out = f.device->TakeMidiOut();
  ASSERT_EQ(out.size(), 129u * 4);
  // The last packet carries index 128, masked to 0, which shows that the short second transfer
  // came after the full one.
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0x08, 0x80, 128 & 0x7F, 0}));
}

// At PASSIVE_LEVEL the submitter waits for the transfer: at most 500 ms, then
// it is cancelled; a stalled transfer ends at once.
TEST_F(BulkMidiTest, BulkOutAtPassiveLevelWaitsAtMostHalfASecond) {
  Sim::Clock& clock = Sim::Clock::Instance();
  // A held transfer does not complete, so the only way out of the wait is the time limit followed
  // by the cancel.
  f.bus->HoldTransfers(SimUsb::kMidiOutEndpoint, true);
  Sim::Nanos elapsed = 0;
  RunDriver(
      [&] {
        Sim::Nanos start = clock.Now();
        f.transport->AppendMidiEvent(MidiEvent{0x9, {0x90, 0x3C, 0x40}}, 0);
        f.transport->FlushMidiOut();
        elapsed = clock.Now() - start;
      },
      Sim::kMillisecond);
  EXPECT_EQ(elapsed, 500 * Sim::kMillisecond);
  EXPECT_EQ(f.transport->MidiOutTransfersInFlight(), 0u);
  EXPECT_EQ(f.bus->PendingRequests(), 0u);
  // The hold must end before the next part, where the halted endpoint and not the time limit has
  // to finish the transfer.
  f.bus->HoldTransfers(SimUsb::kMidiOutEndpoint, false);

  f.device->HaltEndpoint(SimUsb::kMidiOutEndpoint);
  RunDriver([&] {
    Sim::Nanos start = clock.Now();
    f.transport->AppendMidiEvent(MidiEvent{0x9, {0x90, 0x3C, 0x40}}, 0);
    f.transport->FlushMidiOut();
    elapsed = clock.Now() - start;
  });
  // The stall ends the wait with the first microframe, far below the 500 ms limit, and the packet
  // is not delivered.
  EXPECT_EQ(elapsed, Sim::kMicroframe);
  EXPECT_TRUE(f.device->TakeMidiOut().empty());
  EXPECT_EQ(f.transport->MidiOutTransfersInFlight(), 0u);
}

// Completions run on the thread that moves the clock while a thread outside
// the clock's accounting feeds data and stops the pipes: no transfer is lost
// track of, nothing leaks.
TEST(BulkMidiConcurrency, StopWhileDataFlowsLeavesThePipesIdle) {
  for (int round = 0; round < 5; ++round) {
    UsbFixture f;
    ASSERT_EQ(f.Open(), STATUS_SUCCESS);
    Received received;
    f.transport->SetMidiInputCallback(&Received::Callback, &received);
    Sim::Clock& clock = Sim::Clock::Instance();
    ASSERT_EQ(f.transport->StartBulkRead(f.transport->MidiInPipe(), 2), STATUS_SUCCESS);
    std::atomic<bool> finished{false};
    std::thread worker([&] {
      // Over the five rounds the first stop comes after packet 40, 70, 100, 130 and 160 of 200, so
      // it meets different states of the pipes.
      const int stopAfter = 40 + 30 * round;
      for (int i = 0; i < 200; ++i) {
        f.device->QueueMidiIn({0x09, 0x90, uint8_t(i & 0x7F), 0x40});
        KIRQL old;
        // The raised level keeps append and flush from waiting for a transfer. It is lowered again
        // before the stop, which has to wait for completions.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        f.transport->AppendMidiEvent(MidiEvent{0x8, {0x80, uint8_t(i & 0x7F), 0}}, 0);
        if (i % 7 == 0) f.transport->FlushMidiOut();
        KeLowerIrql(old);
        if (i == stopAfter) f.transport->StopBulkPipes();
        std::this_thread::yield();
      }
      // Appends and flushes went on after the first stop and may have put new output in flight, so
      // a second stop is needed before the pipes can be idle.
      f.transport->StopBulkPipes();
      // Set only after the last stop has returned. Until then the other thread must keep moving
      // the clock, since the stop may depend on completions that run there.
      finished = true;
    });
    while (!finished) clock.Advance(Sim::kMicroframe);
    worker.join();
    KrKernel::WaitIdle();
    EXPECT_EQ(f.transport->MidiInPipe()->inFlight, 0);
    EXPECT_EQ(f.transport->MidiOutPipe()->inFlight, 0);
    EXPECT_EQ(f.bus->PendingRequests(), 0u);
    f.Close();
    EXPECT_TRUE(f.LedgerClean()) << "round " << round;
  }
}

// A vendor MIDI interface (class 255) speaks the byte-count layout: the MIDI
// bytes first, then the cable and the byte count.
TEST(BulkMidiVendor, OutputUsesTheByteCountLayout) {
  UsbFixture f;
  Bytes c = f.device->ConfigurationDescriptor();
  for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
    // Offset 2 of an interface descriptor is its number and offset 5 its class. Each alternate
    // setting of interface 3 is changed, and the walk goes on by each descriptor's own length.
    if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[at + 2] == 3) c[at + 5] = USB_DEVICE_CLASS_VENDOR_SPECIFIC;
  }
  // The device must serve the edited bytes before Open, which is when the transport reads them and
  // chooses the layout.
  f.device->SetConfigurationDescriptor(c);
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  EXPECT_EQ(f.transport->MidiLayout(), MidiPacketLayout::ByteCount);
  ASSERT_NE(f.transport->MidiOutPipe(), nullptr);
  RunDriver([&] {
    f.transport->AppendMidiEvent(MidiEvent{0x9, {0x90, 0x3C, 0x40}}, 2);
    f.transport->AppendMidiEvent(MidiEvent{0xC, {0xC0, 0x05, 0x00}}, 0);
    f.transport->FlushMidiOut();
  });
  // The last byte holds the cable in the high four bits and the byte count in the low four. Cable
  // 2 with three bytes gives 0x23; the two-byte program change on cable 0 gives 0x02, with its
  // third byte left as zero padding.
  EXPECT_EQ(f.device->TakeMidiOut(), (Bytes{0x90, 0x3C, 0x40, 0x23, 0xC0, 0x05, 0x00, 0x02}));
  f.Close();
  EXPECT_TRUE(f.LedgerClean());
}

}  // namespace
