// A minimal AVStream driver for the KS stand-in's tests: one control-like
// filter from the device descriptor (a topology interface named by its
// reference GUID) and one factory the driver makes at its first start (an
// audio interface "Wave", freed on stop); a small property set, an event
// set; every device and filter callback is written to a log. The fixture
// plugs it over the simulated bus with the PnP manager.
#pragma once

#include <gtest/gtest.h>
#include <ks.h>
#include <ksmedia.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimClock.h"
#include "SimHostController.h"
#include "SimPnp.h"
#include "kr_kernel_sim.h"

namespace KsTest {

KR_DEFINE_GUID(kControlGuid, 0x6a1e3f10, 0x2b4c, 0x4d5e, 0x8f, 0x60, 0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6);
KR_DEFINE_GUID(kTestSet, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
KR_DEFINE_GUID(kTestEvents, 0x99999999, 0x8888, 0x7777, 0x66, 0x66, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
KR_DEFINE_GUID(kUnknownSet, 0xdeadbeef, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);

// Property ids of kTestSet.
enum : ULONG {
  kValue = 0,    // GET and SET, 24 / 4: the driver's value
  kDoubled = 1,  // GET, 32 / 8: ULONG after the KSPROPERTY, answered doubled as a ULONGLONG
  kStarted = 2,  // SET, 24 / 0: STATUS_UNSUCCESSFUL unless the device is started
  kPended = 3,   // GET, 24 / 4: kept pending until the test (or the filter's close) completes it
};
// Event ids of kTestEvents.
enum : ULONG { kChanged = 0, kWithData = 1 /* needs 40 bytes of event data */ };

struct DriverState {
  std::mutex mutex;
  std::vector<std::string> log;
  ULONG value = 7;
  bool vetoQueryRemove = false;
  bool vetoQueryStop = false;
  bool failAdd = false;
  PKSFILTERFACTORY wave = nullptr;
  std::atomic<int> openFilters{0};
  std::vector<std::pair<DEVICE_POWER_STATE, DEVICE_POWER_STATE>> power;
  // The pended requests of kPended, cancelable.
  LIST_ENTRY pended;
  KSPIN_LOCK pendedLock = 0;
  DriverState() { InitializeListHead(&pended); }

  void Log(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mutex);
    return std::exchange(log, {});
  }
};

inline DriverState& State() {
  static DriverState* state = new DriverState;
  return *state;
}

constexpr ULONG kContextTag = 0x7478434b;  // "KCxt"

struct DeviceContext {
  PKSDEVICE device;
  bool started = false;
};

inline void FreeDeviceContext(PVOID context) {
  State().Log("FreeContext");
  ExFreePoolWithTag(context, kContextTag);
}

// ---- filter
inline NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
  PVOID marker = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kContextTag);
  if (!marker) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = KsAddItemToObjectBag(filter->Bag, marker, nullptr);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(marker, kContextTag);
    return status;
  }
  ++State().openFilters;
  State().Log("FilterCreate");
  return STATUS_SUCCESS;
}
// Completes the oldest pended request with `status` and, on success, the
// ULONG `value` as its reply; false when none is pended.
inline bool CompletePended(NTSTATUS status, ULONG value) {
  PIRP irp = KsRemoveIrpFromCancelableQueue(&State().pended, &State().pendedLock, KsListEntryHead, KsAcquireAndRemove);
  if (!irp) return false;
  if (NT_SUCCESS(status)) *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = value;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = NT_SUCCESS(status) ? sizeof(ULONG) : 0;
  KsCompletePendingRequest(irp);
  return true;
}
// The oldest pended request, left on the queue.
inline PIRP PeekPended() {
  return KsRemoveIrpFromCancelableQueue(&State().pended, &State().pendedLock, KsListEntryHead, KsAcquireOnly);
}

inline NTSTATUS FilterClose(PKSFILTER, PIRP) {
  // What is still pended ends with success and no data.
  for (;;) {
    PIRP irp = KsRemoveIrpFromCancelableQueue(&State().pended, &State().pendedLock, KsListEntryHead, KsAcquireAndRemove);
    if (!irp) break;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    KsCompletePendingRequest(irp);
  }
  --State().openFilters;
  State().Log("FilterClose");
  return STATUS_SUCCESS;
}

inline NTSTATUS GetValue(PIRP irp, PKSIDENTIFIER, PVOID data) {
  *static_cast<ULONG*>(data) = State().value;
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}
inline NTSTATUS SetValue(PIRP, PKSIDENTIFIER, PVOID data) {
  State().value = *static_cast<ULONG*>(data);
  return STATUS_SUCCESS;
}
inline NTSTATUS GetDoubled(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  ULONG index = reinterpret_cast<PKSP_PIN>(request)->PinId;
  *static_cast<ULONGLONG*>(data) = ULONGLONG(index) * 2;
  irp->IoStatus.Information = sizeof(ULONGLONG);
  return STATUS_SUCCESS;
}
inline NTSTATUS SetStarted(PIRP irp, PKSIDENTIFIER, PVOID) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (!filter) return STATUS_INVALID_PARAMETER_1;
  auto* context = static_cast<DeviceContext*>(KsGetDevice(filter)->Context);
  return context && context->started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

inline NTSTATUS GetPended(PIRP irp, PKSIDENTIFIER, PVOID) {
  IoMarkIrpPending(irp);
  KsAddIrpToCancelableQueue(&State().pended, &State().pendedLock, irp, KsListEntryTail, nullptr);
  return STATUS_PENDING;
}

inline const KSPROPERTY_ITEM kProperties[] = {
    {kValue, {&GetValue}, sizeof(KSPROPERTY), sizeof(ULONG), {&SetValue}, nullptr, 0, nullptr, nullptr, 0},
    {kDoubled, {&GetDoubled}, sizeof(KSP_PIN), sizeof(ULONGLONG), {nullptr}, nullptr, 0, nullptr, nullptr, 0},
    {kStarted, {nullptr}, sizeof(KSPROPERTY), 0, {&SetStarted}, nullptr, 0, nullptr, nullptr, 0},
    {kPended, {&GetPended}, sizeof(KSPROPERTY), sizeof(ULONG), {nullptr}, nullptr, 0, nullptr, nullptr, 0},
};
inline const KSPROPERTY_SET kPropertySets[] = {{&kTestSet, 4, kProperties, 0, nullptr}};

KR_DEFINE_GUID(kTestMethods, 0x24682468, 0x1357, 0x1357, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88);
enum : ULONG { kDouble = 0 /* MODIFY, 24 / 4: doubles the ULONG */, kForget = 1 /* WRITE, 24 / 4 */ };
inline NTSTATUS DoubleIt(PIRP irp, PKSIDENTIFIER, PVOID data) {
  *static_cast<ULONG*>(data) *= 2;
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}
inline const KSMETHOD_ITEM kMethods[] = {
    {kDouble, {&DoubleIt}, sizeof(KSMETHOD), sizeof(ULONG), nullptr, KSMETHOD_TYPE_MODIFY},
    {kForget, {&DoubleIt}, sizeof(KSMETHOD), sizeof(ULONG), nullptr, KSMETHOD_TYPE_WRITE},
};
inline const KSMETHOD_SET kMethodSets[] = {{&kTestMethods, 2, kMethods, 0, nullptr}};
inline const KSEVENT_ITEM kEvents[] = {
    {kChanged, sizeof(KSEVENTDATA), 0, nullptr, nullptr, nullptr},
    {kWithData, 40, 0, nullptr, nullptr, nullptr},
};
inline const KSEVENT_SET kEventSets[] = {{&kTestEvents, 2, kEvents}};
inline const KSAUTOMATION_TABLE kAutomation = {
    1, sizeof(KSPROPERTY_ITEM), kPropertySets, 1, sizeof(KSMETHOD_ITEM), kMethodSets, 1, sizeof(KSEVENT_ITEM),
    kEventSets, nullptr};
inline const KSFILTER_DISPATCH kFilterDispatch = {&FilterCreate, &FilterClose, nullptr, nullptr};
inline const GUID kTopologyCategories[] = {KSCATEGORY_TOPOLOGY};
inline const GUID kWaveCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};

inline const KSFILTER_DESCRIPTOR kControlFilter = {
    &kFilterDispatch, &kAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, &kControlGuid, 0, sizeof(KSPIN_DESCRIPTOR_EX),
    nullptr, 1, kTopologyCategories, 0, sizeof(KSNODE_DESCRIPTOR), nullptr, 0, nullptr, nullptr};
inline const KSFILTER_DESCRIPTOR kWaveFilter = {
    &kFilterDispatch, &kAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, nullptr, 0, sizeof(KSPIN_DESCRIPTOR_EX),
    nullptr, 2, kWaveCategories, 0, sizeof(KSNODE_DESCRIPTOR), nullptr, 0, nullptr, nullptr};

// ---- device
inline DeviceContext* ContextOf(PKSDEVICE device) { return static_cast<DeviceContext*>(device->Context); }

inline NTSTATUS DeviceAdd(PKSDEVICE device) {
  State().Log("Add");
  if (State().failAdd) return STATUS_INSUFFICIENT_RESOURCES;
  auto* context = static_cast<DeviceContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DeviceContext), kContextTag));
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  *context = DeviceContext{device};
  KsAcquireDevice(device);
  NTSTATUS status = KsAddItemToObjectBag(device->Bag, context, &FreeDeviceContext);
  KsReleaseDevice(device);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(context, kContextTag);
    return status;
  }
  device->Context = context;
  return STATUS_SUCCESS;
}
inline NTSTATUS DeviceStart(PKSDEVICE device, PIRP, struct _CM_RESOURCE_LIST*, struct _CM_RESOURCE_LIST*) {
  State().Log("Start");
  ContextOf(device)->started = true;
  if (!State().wave) {
    static WCHAR reference[] = u"Wave";
    NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, &kWaveFilter, reference, nullptr,
                                            KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, &State().wave);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}
inline NTSTATUS DevicePostStart(PKSDEVICE) {
  State().Log("PostStart");
  return STATUS_SUCCESS;
}
inline NTSTATUS DeviceQueryStop(PKSDEVICE, PIRP) {
  State().Log("QueryStop");
  return State().vetoQueryStop ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
inline void DeviceCancelStop(PKSDEVICE, PIRP) { State().Log("CancelStop"); }
// As a driver does at stop: every factory's interfaces go off (the start
// brings back those that still have their create items).
inline void DeviceStop(PKSDEVICE device, PIRP) {
  State().Log("Stop");
  ContextOf(device)->started = false;
  KsAcquireDevice(device);
  for (PKSFILTERFACTORY f = KsDeviceGetFirstChildFilterFactory(device); f;
       f = KsFilterFactoryGetNextSiblingFilterFactory(f))
    KsFilterFactorySetDeviceClassesState(f, FALSE);
  KsReleaseDevice(device);
}
inline NTSTATUS DeviceQueryRemove(PKSDEVICE, PIRP) {
  State().Log("QueryRemove");
  return State().vetoQueryRemove ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
inline void DeviceCancelRemove(PKSDEVICE, PIRP) { State().Log("CancelRemove"); }
inline void DeviceRemove(PKSDEVICE, PIRP) {
  State().Log("Remove");
  State().wave = nullptr;
}
inline NTSTATUS DeviceQueryCapabilities(PKSDEVICE, PIRP, PDEVICE_CAPABILITIES caps) {
  State().Log("QueryCapabilities");
  caps->SurpriseRemovalOK = 1;
  return STATUS_SUCCESS;
}
inline void DeviceSurpriseRemoval(PKSDEVICE, PIRP) { State().Log("SurpriseRemoval"); }
inline NTSTATUS DeviceQueryPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE, DEVICE_POWER_STATE, SYSTEM_POWER_STATE,
                                 SYSTEM_POWER_STATE, POWER_ACTION) {
  State().Log("QueryPower");
  return STATUS_SUCCESS;
}
inline void DeviceSetPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  State().Log("SetPower");
  std::lock_guard lock(State().mutex);
  State().power.emplace_back(to, from);
}

inline const KSDEVICE_DISPATCH kDeviceDispatch = {
    &DeviceAdd,         &DeviceStart,        &DevicePostStart,         &DeviceQueryStop,      &DeviceCancelStop,
    &DeviceStop,        &DeviceQueryRemove,  &DeviceCancelRemove,      &DeviceRemove,         &DeviceQueryCapabilities,
    &DeviceSurpriseRemoval, &DeviceQueryPower, &DeviceSetPower, nullptr};
inline const KSFILTER_DESCRIPTOR* const kFilters[] = {&kControlFilter};
inline const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 1, kFilters, KSDEVICE_DESCRIPTOR_VERSION, 0};

inline std::vector<KrKernel::DeviceInterfaceRecord> Enabled(const GUID& category) {
  return KrKernel::DeviceInterfaces(&category, true);
}

inline NTSTATUS AcceptPower(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// The driver loaded, the controller on the bus, the PnP manager for it
// (not yet plugged: tests call node->Plug()).
class KsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KrKernel::WaitIdle();
    Sim::Clock::Instance().Reset(0);
    KrKernel::ClearAllocationFailures();
    {
      std::lock_guard lock(State().mutex);
      State().log.clear();
      State().power.clear();
    }
    State().value = 7;
    State().vetoQueryRemove = State().vetoQueryStop = State().failAdd = false;
    State().wave = nullptr;
    devicesBefore = KrKernel::LiveDeviceCount();
    driver = KrKernel::CreateDriverObject(u"\\Driver\\KsTest");
    ASSERT_EQ(KsInitializeDriver(driver, nullptr, &kDeviceDescriptor), STATUS_SUCCESS);
    bus = std::make_unique<SimUsb::HostController>(device);
    // The simulated bus has no power dispatch of its own yet: its driver
    // accepts power requests here, as a bus driver does.
    bus->PhysicalDevice()->DriverObject->MajorFunction[IRP_MJ_POWER] = &AcceptPower;
    node = std::make_unique<SimPnp::DeviceNode>(driver, bus->PhysicalDevice());
  }
  void TearDown() override {
    node.reset();
    bus.reset();
    KrKernel::DeleteDriverObject(driver);
    KrKernel::WaitIdle();
    KrKernel::ClearAllocationFailures();
    EXPECT_EQ(KrKernel::LiveDeviceCount(), devicesBefore);
    // Nothing of the layer outlives the device: devices, factories, filters,
    // pins, stream pointers, bag entries, events, request copies, links.
    for (const char* tag : {"KsDv", "KsFf", "KsFl", "KsPi", "KsPs", "KsBg", "KsEv", "KsRq", "Stin", "KCxt"}) {
      char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
      EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::TagFromText(text)).blocks, 0u) << tag;
    }
  }

  PKSDEVICE KsDevice() { return KsGetDeviceForDeviceObject(node->Top()); }

  SimUsb::Kr4400Device device;
  std::unique_ptr<SimUsb::HostController> bus;
  std::unique_ptr<SimPnp::DeviceNode> node;
  PDRIVER_OBJECT driver = nullptr;
  size_t devicesBefore = 0;
};

}  // namespace KsTest
