// The descriptors a device sends: a configuration descriptor chain and the
// manufacturer and product strings, through the transport's open (reading,
// validation, configuration and interface selection, pipe records and their
// buffers) and, when the open succeeds, a short stream on the real
// isochronous engine with the device model's frame layout (6 x 4 bytes in,
// 4 x 4 out) on the simulated controller. The callbacks read and write
// exactly that layout, as the device core does, so a transfer buffer sized
// from a descriptor that disagrees is caught by the sanitizer.
//
// Input: a flags byte (bit 0 full speed, bit 1 the newer class layout),
// the string descriptor's length byte, that many string bytes, then the
// configuration descriptor.
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "FuzzSupport.h"
#include "IsoStreamEngine.h"
#include "SimHostController.h"
#include "SimUsbDevice.h"
#include "UsbSimSupport.h"
#include "UsbTransport.h"
#include "kr_kernel_sim.h"

namespace {

constexpr UsbInterfaceTableEntry kEntries[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}};
constexpr UsbInterfaceTable kTable = {4, kEntries};
constexpr WCHAR kRegistryPath[] = u"\\Registry\\Machine\\Software\\KrFuzz";
constexpr ULONG kOutFrameBytes = 4 * 4;
constexpr ULONG kInFrameBytes = 6 * 4;

// The simulated controller with the fuzzer's strings.
class FuzzDevice : public SimUsb::Kr4400Device {
 public:
  FuzzDevice(SimUsb::DeviceOptions options, std::vector<uint8_t> strings)
      : Kr4400Device(options), strings_(std::move(strings)) {}
  SimUsb::ControlReply Control(const SimUsb::SetupPacket& setup, const std::vector<uint8_t>& outData) override {
    const bool getString = setup.bmRequestType == 0x80 && setup.bRequest == 0x06 && (setup.wValue >> 8) == 0x03 &&
                           (setup.wValue & 0xFF) != 0;
    if (!getString) return Kr4400Device::Control(setup, outData);
    std::vector<uint8_t> reply = strings_;
    if (reply.size() > setup.wLength) reply.resize(setup.wLength);
    return SimUsb::ControlReply::Ack(reply);
  }

 private:
  std::vector<uint8_t> strings_;
};

// The transport is never deleted through its base.
class FuzzTransport final : public UsbTransport {};

struct Seen {
  std::atomic<uint64_t> periods{0};
  std::atomic<uint64_t> fills{0};
};

void Fill(PVOID context, ULONG, ULONG frames, ULONG, PUCHAR buffer, ULONG, const USHORT* packetFrames,
          ULONG packetCount) {
  auto* seen = static_cast<Seen*>(context);
  ULONG sum = 0;
  for (ULONG k = 0; k < packetCount; ++k) sum += packetFrames[k];
  FUZZ_CHECK(sum == frames);
  // As the core does: every frame of the model's layout.
  std::memset(buffer, 0x5A, size_t(frames) * kOutFrameBytes);
  ++seen->fills;
}

void Done(PVOID, ULONG, ULONG, ULONG, PUCHAR) {}

void Period(PVOID context, ULONG, ULONG frames, ULONG, PUCHAR input, ULONG, ULONG, ULONG) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->periods;
  if (input == nullptr) return;
  // As the core's metering does: every sample of every frame received.
  volatile uint32_t peak = 0;
  for (size_t i = 0; i < size_t(frames) * kInFrameBytes; ++i) peak = peak | input[i];
}

void Stop(PVOID) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  std::vector<uint8_t> strings = in.Bytes(in.Byte());
  std::vector<uint8_t> configuration = in.Rest();
  if (configuration.size() > 0x4000) return 0;

  KrKernel::WaitIdle();
  Sim::Clock::Instance().Reset(0);
  SimUsb::DeviceOptions options;
  options.highSpeed = (flags & 1) == 0;
  options.audioClass2Formats = (flags & 2) != 0;
  const KrKernel::PoolUsage baseline = KrKernel::PoolUsageTotal();
  const KrKernel::PoolUsage contiguous = KrKernel::ContiguousUsage();
  {
    auto device = std::make_unique<FuzzDevice>(options, std::move(strings));
    device->SetConfigurationDescriptor(configuration);
    auto bus = std::make_unique<SimUsb::HostController>(*device);
    auto transport = std::make_unique<FuzzTransport>();
    transport->Bind({bus->PhysicalDevice(), bus->PhysicalDevice(), nullptr, kRegistryPath});
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    UsbTest::RunDriver([&] { status = transport->TransportOpen(kTable); }, Sim::kMicroframe, 30 * Sim::kSecond);
    if (NT_SUCCESS(status)) {
      FUZZ_CHECK(transport->PipeCount() <= kUsbMaxPipes);
      auto engine = std::make_unique<IsoStreamEngine>(*transport);
      Seen seen;
      engine->SetCallbacks({&seen, &Fill, &Done, &Period, &Stop});
      engine->SetPeriodUnit(1);
      IsoFrameLayout layout{};
      layout.outCount = 1;
      layout.outBytes[0] = kOutFrameBytes;
      layout.inCount = 1;
      layout.inBytes[0] = kInFrameBytes;
      engine->SetFrameLayout(&layout);
      NTSTATUS started = STATUS_UNSUCCESSFUL;
      UsbTest::RunDriver([&] { started = engine->StartIsoStream(); });
      if (NT_SUCCESS(started)) UsbTest::Step(12 * Sim::kMillisecond, Sim::kMillisecond);
      UsbTest::RunDriver([&] { engine->StopIsoStream(); }, Sim::kMillisecond);
      KrKernel::WaitIdle();
      engine.reset();
      UsbTest::RunDriver([&] { transport->TransportClose(); });
    }
    transport.reset();
    KrKernel::WaitIdle();
    bus.reset();
    device.reset();
  }
  // Nothing of the transport or the engine is left behind.
  FUZZ_CHECK(KrKernel::PoolUsageTotal() == baseline);
  FUZZ_CHECK(KrKernel::ContiguousUsage() == contiguous);
  return 0;
}
