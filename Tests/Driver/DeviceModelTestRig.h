// The device model on the simulated controller: the KS device object's part
// (a device object, its remove lock, its USB stack), a recording event sink,
// an isochronous stream stand-in that sends the rate requests to the device
// and lets a test complete transfers itself, and a stream listener that
// records the status bits of the periods.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "DeviceModel.h"
#include "UsbTestSupport.h"

namespace ModelTest {

using UsbTest::RunDriver;
using UsbTest::Step;

class RecordingSink : public DeviceEventSink {
 public:
  void OnClockChanged(const ClockSourceInfo& info, ULONG status, ULONG rate) override {
    ++clockChanges;
    lastInfo = info;
    lastStatus = status;
    lastRate = rate;
  }
  void OnConfigurationChanged() override { ++configurationChanges; }
  void OnRateChanged() override { ++rateChanges; }
  void OnStarted() override { ++starts; }

  std::atomic<int> clockChanges{0}, configurationChanges{0}, rateChanges{0}, starts{0};
  ClockSourceInfo lastInfo{};
  ULONG lastStatus = 0, lastRate = 0;
};

// Stands in for the isochronous engine: the rate goes to the device as the
// clock source's SET CUR and the selector's; start and stop are counted.
class TestIsoStream : public CoreIsoStream {
 public:
  void InstallCallbacks(const IsoCallbacks& c) override { callbacks = c; }
  void SetPeriodUnit(ULONG unit) override { periodUnit = unit; }
  NTSTATUS StartIsoStream() override {
    ++starts;
    running = true;
    return startStatus;
  }
  void StopIsoStream() override {
    ++stops;
    running = false;
  }
  NTSTATUS SetDeviceRate(ULONG rate) override {
    ++rateRequests;
    UCHAR bytes[4] = {UCHAR(rate), UCHAR(rate >> 8), UCHAR(rate >> 16), UCHAR(rate >> 24)};
    ULONG length = 4;
    NTSTATUS status = transport->ClassRequest(FALSE, 0x01, 0x0100, USHORT(transport->ClockSourceId() << 8), bytes,
                                              &length);
    if (NT_SUCCESS(status) && transport->ClockSelectorId()) {
      UCHAR pin = 0;
      length = 1;
      status = transport->ClassRequest(FALSE, 0x01, 0x0100, USHORT(transport->ClockSelectorId() << 8), &pin,
                                       &length);
    }
    if (NT_SUCCESS(status)) rate_ = rate;
    return status;
  }
  ULONG SampleRate() override { return rate_; }

  UsbTransport* transport = nullptr;
  IsoCallbacks callbacks{};
  ULONG periodUnit = 0;
  std::atomic<int> starts{0}, stops{0}, rateRequests{0};
  std::atomic<bool> running{false};
  NTSTATUS startStatus = STATUS_SUCCESS;
  ULONG rate_ = 0;
};

// Records what the stream engine hands its listener.
class RecordingListener : public StreamEngineListener {
 public:
  void OnConfigurationChanged(const StreamConfiguration&) override {}
  ULONG OnPeriod(ULONG, BYTE* const*, ULONG frames, ULONG, ULONG statusBits) override {
    ++periods;
    if (statusBits & kStatusRestart) ++restarts;
    return frames;
  }
  void OnRateChanged(ULONG, ULONG) override {}
  bool IsActive() override { return true; }

  std::atomic<int> periods{0}, restarts{0};
};

inline constexpr ULONG kLockTag = PoolTag("MdTs");

// The model with a way to stand on a clock source this controller does not
// offer (an external clock), for the branches that follow one.
class TestModel : public DeviceModel {
 public:
  using DeviceModel::DeviceModel;
  void UseClockSource(ULONG index) { clockSourceIndex_ = index; }
};

class ModelRig {
 public:
  // The device sits at `address` when one is given.
  // With realIso the core drives its own isochronous engine.
  explicit ModelRig(SimUsb::DeviceOptions options = {}, const USB_TOPOLOGY_ADDRESS* address = nullptr,
                    bool realIso = false) {
    KrKernel::WaitIdle();
    Sim::Clock::Instance().Reset(0);
    KrKernel::ClearAllocationFailures();
    device = std::make_unique<SimUsb::Kr4400Device>(options);
    bus = std::make_unique<SimUsb::HostController>(*device);
    if (address) bus->SetTopologyAddress(*address);
    driver = KrKernel::CreateDriverObject(u"\\Driver\\ModelTest");
    EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &owner.deviceObject),
              STATUS_SUCCESS);
    IoInitializeRemoveLock(&owner.removeLock, kLockTag, 0, 0);
    owner.state = kDeviceStateStarted;
    owner.lowerDevice = bus->PhysicalDevice();
    owner.physicalDevice = bus->PhysicalDevice();
    baseline = KrKernel::PoolUsageTotal();
    contiguousBaseline = KrKernel::ContiguousUsage();
    model = std::make_unique<TestModel>(&owner, UsbTest::kRegistryPath);
    iso.transport = &Core().Transport();
    if (!realIso) Core().SetIsoStream(&iso);
    model->SetEventSink(&sink);
    NTSTATUS bound = STATUS_UNSUCCESSFUL;
    RunDriver([&] {
      bound = model->Bind();
      model->ReadDeviceSetting();
    });
    EXPECT_EQ(bound, STATUS_SUCCESS);
  }
  ~ModelRig() {
    if (model && model->IsStarted()) Stop(kCoreStopReason);
    KrKernel::WaitIdle();
    model.reset();
    KrKernel::WaitIdle();
    // Nothing of the model, its core or its work items is left behind.
    EXPECT_EQ(KrKernel::PoolUsageTotal(), baseline);
    EXPECT_EQ(KrKernel::ContiguousUsage(), contiguousBaseline);
    EXPECT_EQ(KrKernel::RemoveLockCount(&owner.removeLock), 0);
    IoDeleteDevice(owner.deviceObject);
    KrKernel::DeleteDriverObject(driver);
    bus.reset();
    device.reset();
    KrKernel::ClearAllocationFailures();
  }

  UsbDeviceCore& Core() { return *model->GetCore(); }
  NTSTATUS Start() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunDriver([&] { status = model->Start(); });
    return status;
  }
  void Stop(ULONG reason) {
    RunDriver([&] { model->Stop(reason); });
  }
  // Runs fn at DISPATCH_LEVEL on the test thread.
  template <class F>
  static auto AtDispatch(F fn) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    auto result = fn();
    KeLowerIrql(old);
    return result;
  }
  // Streaming as a client at DISPATCH_LEVEL asks for it: through the work
  // item.
  void StartStreaming() {
    LONG answer = AtDispatch([&] { return Core().RestartAudio(kRestartAfterRateChange, FALSE); });
    EXPECT_EQ(answer, kRestartQueued);
    Step(5 * Sim::kMillisecond);
  }
  // One completed 1 ms input transfer of `frames` frames, as the
  // isochronous engine reports it at DISPATCH_LEVEL.
  void Period(ULONG frames = 44, ULONG errorBits = 0) {
    std::vector<BYTE> input(size_t(frames) * 6 * 4 + 64, 0);
    AtDispatch([&] {
      UsbDeviceCore::CorePeriodCallback(&Core(), frame_, frames, 0, input.data(), errorBits, frames, 0);
      return 0;
    });
    ++frame_;
  }

  std::unique_ptr<SimUsb::Kr4400Device> device;
  std::unique_ptr<SimUsb::HostController> bus;
  PDRIVER_OBJECT driver = nullptr;
  DeviceOwner owner;
  RecordingSink sink;
  TestIsoStream iso;
  std::unique_ptr<TestModel> model;
  ULONG frame_ = 100;
  KrKernel::PoolUsage baseline;
  KrKernel::PoolUsage contiguousBaseline;
};

}  // namespace ModelTest
