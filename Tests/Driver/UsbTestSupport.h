// Shared pieces of the USB transport tests: the simulated controller on the
// virtual bus, and a driver thread that runs while the test moves the clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "SimClock.h"
#include "SimHostController.h"
#include "SimUsbDevice.h"
#include "UsbSimSupport.h"
#include "UsbTransport.h"
#include "kr_kernel_sim.h"

namespace UsbTest {

// The controller's interface table: audio control, the two streaming
// interfaces at alternate 1, MIDI streaming at alternate 0.
inline const UsbInterfaceTableEntry kTableEntries[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}};
inline const UsbInterfaceTable kTable = {4, kTableEntries};

inline constexpr WCHAR kRegistryPath[] =
    u"\\Registry\\Machine\\Software\\WOW6432Node\\Halvorn\\Audio\\Drivers\\{f4032bc1-5036-4556-a305-7022ad85a20f}";

// A simulated controller plugged into the virtual bus, and a transport bound
// to it.
class UsbFixture {
 public:
  explicit UsbFixture(SimUsb::DeviceOptions options = {}) {
    KrKernel::WaitIdle();
    Sim::Clock::Instance().Reset(0);
    KrKernel::ClearAllocationFailures();
    device = std::make_unique<SimUsb::Kr4400Device>(options);
    bus = std::make_unique<SimUsb::HostController>(*device);
    baseline = KrKernel::PoolUsageTotal();
    contiguousBaseline = KrKernel::ContiguousUsage();
    transport = std::make_unique<UsbTransport>();
    transport->Bind({bus->PhysicalDevice(), bus->PhysicalDevice(), nullptr, kRegistryPath});
  }
  ~UsbFixture() {
    transport.reset();
    KrKernel::WaitIdle();
    bus.reset();
    device.reset();
  }

  NTSTATUS Open() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunDriver([&] { status = transport->TransportOpen(kTable); });
    return status;
  }
  void Close() {
    RunDriver([&] { transport->TransportClose(); });
  }
  // No pool or contiguous block is left over from the transport.
  bool LedgerClean() const {
    return KrKernel::PoolUsageTotal() == baseline && KrKernel::ContiguousUsage() == contiguousBaseline;
  }

  std::unique_ptr<SimUsb::Kr4400Device> device;
  std::unique_ptr<SimUsb::HostController> bus;
  std::unique_ptr<UsbTransport> transport;
  KrKernel::PoolUsage baseline;
  KrKernel::PoolUsage contiguousBaseline;
};

}  // namespace UsbTest
