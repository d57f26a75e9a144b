// The isochronous engine on the simulated controller, driven through a
// stand-in for the device core's callbacks: it fills every output transfer
// with the encoded signal (channel, running frame counter), decodes every
// input period and counts what breaks, and on a stop request restarts the
// stream from a work item as the core does (or only counts it).
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "IsoStreamEngine.h"
#include "SimHostController.h"
#include "SimUsbDevice.h"
#include "UsbSimSupport.h"
#include "UsbTransport.h"
#include "kr_kernel_sim.h"

namespace IsoTest {

// Builds a simulated device, bus, transport and streaming engine for one test and hands the engine
// static callbacks whose context is the rig. Tests call Open, then StartStream and StopStream.
// Meanwhile Fill numbers the outgoing frames, and Period checks the incoming ones and records its
// findings in seen. A mutex per direction guards the running counters, while the totals are
// atomics that a test can read during streaming.
inline const UsbInterfaceTableEntry kEntries[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}};
// The 4 must follow the number of rows in kEntries.
inline const UsbInterfaceTable kTable = {4, kEntries};
inline constexpr WCHAR kRegistryPath[] = u"\\Registry\\Machine\\Software\\KrIsoTest";
constexpr ULONG kLockTag = 0x6F734B49;  // "IKso"

// What the core stand-in saw.
struct CoreCounters {
  // Periods without input count here but add nothing to inFrames.
  std::atomic<uint64_t> periods{0};
  std::atomic<uint64_t> inFrames{0};
  std::atomic<uint64_t> gaps{0};           // IN counter not one more than the last
  std::atomic<uint64_t> channelErrors{0};  // a sample of another channel
  std::atomic<uint64_t> silentFrames{0};
  std::atomic<uint32_t> errorBits{0};
  std::atomic<int> stops{0};
  std::atomic<int> restarts{0};
  std::atomic<uint64_t> outFrames{0};
  std::atomic<uint64_t> transfersDone{0};
};

class IsoRig {
 public:
  explicit IsoRig(SimUsb::DeviceOptions options = {}) {
    // Work left from an earlier rig has to finish before the clock and the failure settings it may
    // use are reset.
    KrKernel::WaitIdle();
    Sim::Clock::Instance().Reset(0);
    KrKernel::ClearAllocationFailures();
    device = std::make_unique<SimUsb::Kr4400Device>(options);
    bus = std::make_unique<SimUsb::HostController>(*device);
    // Taken after the device and bus exist but before the transport and engine, so LedgerClean
    // compares against a state without the latter two.
    baseline = KrKernel::PoolUsageTotal();
    IoInitializeRemoveLock(&removeLock, kLockTag, 0, 0);
    transport = std::make_unique<UsbTransport>();
    transport->Bind({bus->PhysicalDevice(), bus->PhysicalDevice(), &removeLock, kRegistryPath});
    engine = std::make_unique<IsoStreamEngine>(*transport);
    IsoCallbacks c{};
    c.context = this;
    c.fillOutput = &IsoRig::Fill;
    c.transferDone = &IsoRig::Done;
    c.period = &IsoRig::Period;
    c.stop = &IsoRig::Stop;
    engine->SetCallbacks(c);
    engine->SetPeriodUnit(1);
  }
  ~IsoRig() {
    if (engine->Streaming()) StopStream();
    // RestartWork uses the engine, so queued work must drain before the engine is destroyed.
    // Teardown then runs against the order of construction, because the engine refers to the
    // transport, the transport to the bus, and the bus to the device.
    KrKernel::WaitIdle();
    engine.reset();
    UsbTest::RunDriver([&] { transport->TransportClose(); });
    transport.reset();
    KrKernel::WaitIdle();
    bus.reset();
    device.reset();
  }

  NTSTATUS Open(const UsbInterfaceTable& table = kTable) {
    // Starts as a failure, so a call that never ran cannot pass for success.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    UsbTest::RunDriver([&] { status = transport->TransportOpen(table); });
    return status;
  }
  NTSTATUS StartStream() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    UsbTest::RunDriver([&] { status = engine->StartIsoStream(); });
    return status;
  }
  // Stops the stream; returns the virtual time it took.
  Sim::Nanos StopStream() {
    Sim::Nanos begin = Sim::Clock::Instance().Now();
    UsbTest::RunDriver([&] { engine->StopIsoStream(); }, Sim::kMillisecond);
    return Sim::Clock::Instance().Now() - begin;
  }
  LONG InFlight(UCHAR endpoint) const { return engine->PipeInFlight(endpoint); }
  LONG RemoveLocks() const { return KrKernel::RemoveLockCount(&removeLock); }
  bool LedgerClean() const { return KrKernel::PoolUsageTotal() == baseline; }

  // Restart the stream on a stop request (as the core does) or only count it.
  std::atomic<bool> restartOnStop{true};
  // Channel counts of the OUT data pipe (for the signal written).
  uint32_t outChannels = 4;
  // Period steps through the input by this many 32-bit samples: with 6, frame 2 begins at sample
  // 12. Neither channel count is atomic, so set both before the stream starts.
  uint32_t inChannels = 6;
  CoreCounters seen;
  // Keeps every received IN sample (interleaved), up to keepLimit frames.
  bool keepInput = false;
  size_t keepLimit = 100000;
  // Filled under the private decodeMutex_, so read it once the stream has stopped.
  std::vector<uint32_t> keptInput;

  std::unique_ptr<SimUsb::Kr4400Device> device;
  std::unique_ptr<SimUsb::HostController> bus;
  std::unique_ptr<UsbTransport> transport;
  std::unique_ptr<IsoStreamEngine> engine;
  IO_REMOVE_LOCK removeLock{};
  KrKernel::PoolUsage baseline;

 private:
  static void Fill(PVOID context, ULONG, ULONG frames, ULONG channelOffset, PUCHAR buffer, ULONG, const USHORT*,
                   ULONG) {
    auto* self = static_cast<IsoRig*>(context);
    // Held for the whole transfer, so its frames get consecutive counters even if another fill
    // runs at the same time.
    std::lock_guard lock(self->fillMutex_);
    auto* out = reinterpret_cast<uint32_t*>(buffer);
    for (ULONG f = 0; f < frames; ++f) {
      for (uint32_t c = 0; c < self->outChannels; ++c) {
        uint32_t v = SimUsb::StreamingSide::Encode(channelOffset + c, self->outCounter_);
        std::memcpy(out + f * self->outChannels + c, &v, 4);
      }
      // Advances once per frame, so all channels of a frame carry the same number. It is not reset
      // by a restart.
      ++self->outCounter_;
    }
    self->seen.outFrames += frames;
  }
  static void Done(PVOID context, ULONG, ULONG, ULONG, PUCHAR) { ++static_cast<IsoRig*>(context)->seen.transfersDone; }
  static void Period(PVOID context, ULONG, ULONG frames, ULONG channelOffset, PUCHAR input, ULONG errorBits, ULONG,
                     ULONG) {
    auto* self = static_cast<IsoRig*>(context);
    self->seen.periods++;
    self->seen.errorBits |= errorBits;
    if (input == nullptr) return;
    std::lock_guard lock(self->decodeMutex_);
    const auto* in = reinterpret_cast<const uint32_t*>(input);
    if (self->keepInput && self->keptInput.size() < self->keepLimit * self->inChannels) {
      self->keptInput.insert(self->keptInput.end(), in, in + size_t(frames) * self->inChannels);
    }
    for (ULONG f = 0; f < frames; ++f) {
      uint32_t first;
      std::memcpy(&first, in + f * self->inChannels, 4);
      // A zero first sample marks the whole frame as silent and its other channels go unchecked.
      // Forgetting the last counter keeps the first frame after silence from counting as a gap.
      if (first == 0) {
        self->seen.silentFrames++;
        self->haveLast_ = false;
        continue;
      }
      uint32_t counter = SimUsb::StreamingSide::DecodeCounter(first);
      // The counter wraps at 24 bits, so 0 after 0xFFFFFF is no gap. The received value becomes
      // the new reference, so 10, 11, 15, 16 counts one gap, not two.
      if (self->haveLast_ && counter != ((self->lastCounter_ + 1) & 0xFFFFFF)) self->seen.gaps++;
      self->lastCounter_ = counter;
      self->haveLast_ = true;
      for (uint32_t c = 0; c < self->inChannels; ++c) {
        uint32_t v;
        std::memcpy(&v, in + f * self->inChannels + c, 4);
        // A counter that differs from the frame's first sample counts here too: six right channels
        // with counters 7 7 7 8 8 8 give three errors.
        if (SimUsb::StreamingSide::DecodeChannel(v) != channelOffset + c ||
            SimUsb::StreamingSide::DecodeCounter(v) != counter) {
          self->seen.channelErrors++;
        }
      }
    }
    self->seen.inFrames += frames;
  }
  static void Stop(PVOID context) {
    auto* self = static_cast<IsoRig*>(context);
    self->seen.stops++;
    if (!self->restartOnStop) return;
    PIO_WORKITEM item = IoAllocateWorkItem(self->bus->PhysicalDevice());
    if (item == nullptr) return;
    // Only the counting happens inside the engine's callback; stopping and starting the engine is
    // left to the work item.
    IoQueueWorkItemEx(item, &IsoRig::RestartWork, DelayedWorkQueue, self);
  }
  static void RestartWork(PVOID, PVOID context, PIO_WORKITEM item) {
    auto* self = static_cast<IsoRig*>(context);
    self->engine->StopIsoStream();
    // Only successful starts count, so restarts can stay below stops. The item is freed either
    // way.
    if (NT_SUCCESS(self->engine->StartIsoStream())) self->seen.restarts++;
    IoFreeWorkItem(item);
  }

  std::mutex fillMutex_;
  uint64_t outCounter_ = 0;
  std::mutex decodeMutex_;
  uint32_t lastCounter_ = 0;
  bool haveLast_ = false;
};

}  // namespace IsoTest
