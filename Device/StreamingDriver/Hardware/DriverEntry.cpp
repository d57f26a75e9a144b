// The driver's entry: registration with the KS class driver through one
// device descriptor (the control filter and the device dispatch table) and
// the device dispatch routines, which hand over to the device's context.
#include "DeviceObject.h"
#include "DriverControlProtocol.h"
#include "ksmedia.h"

namespace {

// The unload routine KsInitializeDriver leaves in the driver object, kept so the hook can pass the
// call on. It stays null when initialization fails.
PDRIVER_UNLOAD savedUnload = nullptr;

void DriverUnloadHook(PDRIVER_OBJECT driverObject) {
  PDRIVER_UNLOAD unload = savedUnload;
  savedUnload = nullptr;
  if (unload) unload(driverObject);
}

DeviceObject* Context(PKSDEVICE device) { return device ? DeviceObject::FromDevice(device) : nullptr; }

NTSTATUS DeviceAdd(PKSDEVICE device) { return DeviceObject::Create(device); }

NTSTATUS DeviceStart(PKSDEVICE device, PIRP, struct _CM_RESOURCE_LIST*, struct _CM_RESOURCE_LIST*) {
  DeviceObject* self = Context(device);
  return self ? self->OnStart() : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS DeviceReturnSuccess(PKSDEVICE) { return STATUS_SUCCESS; }

NTSTATUS DeviceQueryStop(PKSDEVICE device, PIRP) {
  if (DeviceObject* self = Context(device)) {
    // The state from before the query is kept, because the stop may yet be cancelled and
    // DeviceCancelStop then puts it back.
    self->previousState = self->state;
    self->state = kPnpStopPending;
  }
  return STATUS_SUCCESS;
}

void DeviceCancelStop(PKSDEVICE device, PIRP) {
  DeviceObject* self = Context(device);
  // Restores only from the pending state, so a cancel that arrives in another state changes
  // nothing.
  if (self && self->state == kPnpStopPending) self->state = self->previousState;
}

void DeviceStop(PKSDEVICE device, PIRP) {
  if (DeviceObject* self = Context(device)) self->OnStop();
}

NTSTATUS DeviceQueryRemove(PKSDEVICE device, PIRP) {
  if (DeviceObject* self = Context(device)) {
    self->previousState = self->state;
    self->state = kPnpRemovePending;
  }
  return STATUS_SUCCESS;
}

void DeviceCancelRemove(PKSDEVICE device, PIRP) {
  DeviceObject* self = Context(device);
  if (self && self->state == kPnpRemovePending) {
    self->previousState = kPnpRemovePending;
    self->state = kPnpStarted;
  }
}

void DeviceRemove(PKSDEVICE device, PIRP) {
  if (DeviceObject* self = Context(device)) self->OnRemove();
}

NTSTATUS DeviceQueryCapabilities(PKSDEVICE, PIRP, PDEVICE_CAPABILITIES capabilities) {
  // Declares that the device may be unplugged without being stopped first, so Windows doesn't warn
  // the user; DeviceSurpriseRemoval handles that case.
  if (capabilities) capabilities->SurpriseRemovalOK = 1;
  return STATUS_SUCCESS;
}

void DeviceSurpriseRemoval(PKSDEVICE device, PIRP) {
  if (DeviceObject* self = Context(device)) self->OnSurpriseRemoval();
}

NTSTATUS DeviceQueryPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE, DEVICE_POWER_STATE, SYSTEM_POWER_STATE,
                          SYSTEM_POWER_STATE, POWER_ACTION) {
  return STATUS_SUCCESS;
}

void DeviceSetPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  if (DeviceObject* self = Context(device)) self->OnSetPower(to, from);
}

// The entries are positional: KS calls them by slot, so each routine must stay in its place. The
// third slot runs after the start has finished, and the null last one installs no handler for
// interface queries.
const KSDEVICE_DISPATCH kDeviceDispatch = {
    &DeviceAdd,          &DeviceStart,        &DeviceReturnSuccess,     &DeviceQueryStop,
    &DeviceCancelStop,   &DeviceStop,         &DeviceQueryRemove,       &DeviceCancelRemove,
    &DeviceRemove,       &DeviceQueryCapabilities, &DeviceSurpriseRemoval, &DeviceQueryPower,
    &DeviceSetPower,     nullptr};

}  // namespace

// The control filter (ControlFilter.cpp) is published so clients can find
// the device.
namespace {
const KSFILTER_DESCRIPTOR* const kFilterDescriptors[] = {&kControlFilterDescriptor};
}

// The count of 1 must match the length of kFilterDescriptors. Audio and MIDI factories aren't
// listed, since DeviceObject::BuildFilterSet creates them at run time.
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 1, kFilterDescriptors, KSDEVICE_DESCRIPTOR_VERSION,
                                               0};

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  NTSTATUS status = KsInitializeDriver(driverObject, registryPath, &kDeviceDescriptor);
  if (NT_SUCCESS(status)) {
    // KS has installed its own unload routine by now, so it can be saved and replaced; set before
    // KsInitializeDriver, the hook would be overwritten.
    savedUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = &DriverUnloadHook;
  }
  return status;
}
