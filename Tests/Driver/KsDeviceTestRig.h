// The driver loaded through its entry, the simulated controller on the bus
// and the PnP manager for it; registry helpers for the keys the device
// writes and reads.
#pragma once

#include <gtest/gtest.h>
#include <ks.h>
#include <ksmedia.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceObject.h"
#include "SimClock.h"
#include "SimHostController.h"
#include "SimPnp.h"
#include "UsbSimSupport.h"
#include "kr_kernel_sim.h"

// Brings the driver up on simulated hardware for each test and checks that taking it down leaves
// nothing allocated. The fixture builds in dependency order: driver object, DriverEntry, host
// controller, then a PnP node on the controller's physical device. Tests then plug the node and
// reach the KS device and its filter factories through it. PnP steps go through RunDriver, while
// the registry helpers are free functions that work on keys without the fixture. Teardown reverses
// the build and compares pool tags and device count with their state at the start.
const GUID* PinNameCategoryGuid(PCWSTR name);

namespace KsDeviceTest {

using UsbTest::RunDriver;

// Ends power IRPs at the bottom of the stack; SetUp installs it on the bus device's driver object.
// The status is returned as a constant because the IRP must not be touched once it is completed.
inline NTSTATUS AcceptPower(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Opens (or creates, level by level) a key of the machine's registry.
inline HANDLE OpenKey(const std::u16string& path, bool create) {
  HANDLE key = nullptr;
  // ZwCreateKey makes just the last level of a path, so creation walks it:
  // \Registry\Machine\System, then \Registry\Machine\System\CurrentControlSet, and so on. When
  // opening, the search starts at the end of the path, finds no separator, and the single pass
  // opens the whole path.
  size_t from = create ? std::u16string(u"\\Registry\\Machine\\").size() : path.size();
  for (size_t end = path.find(u'\\', from);; end = path.find(u'\\', end + 1)) {
    std::u16string part = path.substr(0, end == std::u16string::npos ? path.size() : end);
    // The lengths are in bytes, not characters, and leave out the terminator.
    UNICODE_STRING name{USHORT(part.size() * 2), USHORT(part.size() * 2), part.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // Each pass names its key by absolute path, so the parent's handle can go first. A failure
    // therefore returns null with nothing left open; on success the caller closes the key.
    if (key) ZwClose(key);
    key = nullptr;
    NTSTATUS status = create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                             : ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) return nullptr;
    if (end == std::u16string::npos) return key;
  }
}

struct Value {
  ULONG type = 0;
  std::vector<UCHAR> data;
};
inline bool ReadValue(HANDLE key, const std::u16string& valueName, Value* out) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName.c_str());
  // The buffer also holds the information header. A value too big for it makes the query fail,
  // which returns false and leaves out unchanged.
  std::vector<UCHAR> buffer(1024);
  ULONG length = 0;
  if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), ULONG(buffer.size()),
                                  &length)))
    return false;
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
  out->type = info->Type;
  out->data.assign(info->Data, info->Data + info->DataLength);
  return true;
}
inline void WriteValue(HANDLE key, const std::u16string& valueName, ULONG type, const void* data, ULONG length) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName.c_str());
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), length), STATUS_SUCCESS);
}
inline std::u16string ReadString(HANDLE key, const std::u16string& valueName) {
  Value v;
  if (!ReadValue(key, valueName, &v) || v.type != REG_SZ) return {};
  // Size is halved from bytes to characters, then trailing terminators go: six bytes holding A, B
  // and a null become the two characters AB.
  std::u16string text(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / 2);
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

inline std::vector<KrKernel::DeviceInterfaceRecord> Enabled(const GUID& category) {
  return KrKernel::DeviceInterfaces(&category, true);
}

inline std::u16string FriendlyName(const KrKernel::DeviceInterfaceRecord& record) {
  std::u16string link = record.symbolicLink;
  UNICODE_STRING name{USHORT(link.size() * 2), USHORT(link.size() * 2), link.data()};
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&name, KEY_READ, &key))) return {};
  std::u16string text = ReadString(key, u"FriendlyName");
  ZwClose(key);
  return text;
}

// Pool tags that must have no blocks before and after each test. A tag the driver uses but this
// list lacks goes unchecked.
inline constexpr ULONG kDriverTags[] = {kTagDeviceObject, kTagDeviceMisc,  kTagRemoveLock,
                                        kTagEndpointKey,  kTagEndpointPath, kTagMidiDescriptor};

class KsDeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KrKernel::WaitIdle();
    Sim::Clock::Instance().Reset(0);
    KrKernel::ClearAllocationFailures();
    // Counted before the driver and bus exist, so teardown can compare against it only after both
    // are gone.
    devicesBefore = KrKernel::LiveDeviceCount();
    for (ULONG tag : kDriverTags) ASSERT_EQ(KrKernel::PoolUsageOfTag(tag).blocks, 0u);
    // The machine's media categories key.
    HANDLE categories = OpenKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories", true);
    ASSERT_NE(categories, nullptr);
    ZwClose(categories);
    driver = KrKernel::CreateDriverObject(u"\\Driver\\KR4400");
    ASSERT_EQ(DriverEntry(driver, nullptr), STATUS_SUCCESS);
    bus = std::make_unique<SimUsb::HostController>(device);
    bus->PhysicalDevice()->DriverObject->MajorFunction[IRP_MJ_POWER] = &AcceptPower;
    node = std::make_unique<SimPnp::DeviceNode>(driver, bus->PhysicalDevice());
  }
  void TearDown() override {
    // The node goes first, since it was built on the bus's physical device, and the wait lets
    // queued work finish before the pool is counted.
    RunDriver([&] { node.reset(); });
    KrKernel::WaitIdle();
    // Nothing of the device object, its work items or its filter set is left.
    for (ULONG tag : kDriverTags) EXPECT_EQ(KrKernel::PoolUsageOfTag(tag).blocks, 0u) << std::hex << tag;
    bus.reset();
    KrKernel::DeleteDriverObject(driver);
    KrKernel::WaitIdle();
    KrKernel::ClearAllocationFailures();
    EXPECT_EQ(KrKernel::LiveDeviceCount(), devicesBefore);
  }

  NTSTATUS Run(NTSTATUS (SimPnp::DeviceNode::*step)()) {
    // Starts as a failure, so a step that never ran can't pass for a success.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunDriver([&] { status = (node.get()->*step)(); });
    return status;
  }
  NTSTATUS Plug() { return Run(&SimPnp::DeviceNode::Plug); }
  PKSDEVICE Ks() { return KsGetDeviceForDeviceObject(node->Top()); }
  DeviceObject* Self() { return Ks() ? DeviceObject::FromDevice(Ks()) : nullptr; }

  // The audio factories' records, in creation order.
  std::vector<AudioFactoryRecord*> AudioRecords() {
    std::vector<AudioFactoryRecord*> records;
    // The KS device mutex keeps the factory list from changing during the walk; it is released
    // before the records are used.
    KsAcquireDevice(Ks());
    for (PKSFILTERFACTORY f = KsDeviceGetFirstChildFilterFactory(Ks()); f;
         f = KsFilterFactoryGetNextSiblingFilterFactory(f))
      if (f->FilterDescriptor->ReferenceGuid && *f->FilterDescriptor->ReferenceGuid == kAudioFilterReference)
        records.push_back(static_cast<AudioFactoryRecord*>(f->Context));
    KsReleaseDevice(Ks());
    return records;
  }

  SimUsb::Kr4400Device device;
  // Members are destroyed in reverse order, so the bus must stay declared after the device it was
  // built with and before the node.
  std::unique_ptr<SimUsb::HostController> bus;
  std::unique_ptr<SimPnp::DeviceNode> node;
  PDRIVER_OBJECT driver = nullptr;
  size_t devicesBefore = 0;
};

}  // namespace KsDeviceTest
