// Devices, PnP and power, filter factories and their interfaces, filters,
// object bags.
#include <cstdio>
#include <map>

#include "KsInternal.h"

namespace KrKs {
namespace {

// Shared by all drivers of this layer under one mutex. The first map records which addresses are
// live objects and of what kind, so a pointer from outside can be checked before it is cast; the
// second names the drivers and their descriptors.
struct Registry {
  std::mutex mutex;
  std::map<const void*, Kind> objects;
  std::map<PDRIVER_OBJECT, const KSDEVICE_DESCRIPTOR*> drivers;
};

Registry& R() {
  // Being a function's static, it is built on first use, whichever driver calls first.
  static Registry* registry = new Registry;  // never destroyed
  return *registry;
}

// Yields the device only if the driver is known and the extension names a registered device;
// otherwise null, which the dispatch routines answer with an error.
DeviceImpl* FromFdo(PDEVICE_OBJECT fdo) {
  if (!fdo || !fdo->DeviceExtension) return nullptr;
  {
    // Only the devices of drivers this layer runs have its extension.
    std::lock_guard lock(R().mutex);
    if (!R().drivers.count(fdo->DriverObject)) return nullptr;
  }
  // The lock above has to be released by now: KindOf takes the same mutex, which can't be locked
  // twice by one thread.
  auto* extension = static_cast<FdoExtension*>(fdo->DeviceExtension);
  Kind kind;
  if (!KindOf(extension->device, &kind) || kind != Kind::Device) return nullptr;
  return extension->device;
}

// Only the ASCII letters are folded, which covers the hexadecimal digits of a GUID; accented
// letters compare exactly.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::u16string GuidText(const GUID& g) {
  // The text takes 38 characters with its braces and hyphens, plus the terminator, so 40 bytes are
  // enough.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  // The text is pure ASCII, so widening it character by character gives correct UTF-16.
  return std::u16string(text, text + std::strlen(text));
}

// The status is returned from the parameter, because the request may be gone once it is completed.
// Information is overwritten, so callers with a byte count must pass it in.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops the completion here, which hands the request back to ForwardAndWait. Any other status
  // would let it finish while the dispatch routine still uses it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for the lower driver to complete it;
// the request is then the caller's again.
NTSTATUS ForwardAndWait(DeviceImpl* device, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The routine is set for success, error and cancellation alike; were one left out, that outcome
  // would never signal the event and the wait wouldn't end.
  IoSetCompletionRoutine(irp, &SignalOnCompletion, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(device->pub.NextDeviceObject, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The returned STATUS_PENDING says nothing of the outcome, so the final status is read from
    // the request.
    status = irp->IoStatus.Status;
  }
  return status;
}

// Hands over this driver's own stack location with no completion routine. The request must not be
// touched after the call, and the status to pass down must be set before it.
NTSTATUS ForwardAndForget(DeviceImpl* device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->pub.NextDeviceObject, irp);
}

// The individual results are ignored, and the flag records the state asked for.
// KsFilterFactorySetDeviceClassesState does the same work but reports failures.
void SetClasses(FactoryImpl* factory, bool enable) {
  for (auto& link : factory->links) IoSetDeviceInterfaceState(&link, enable);
  factory->classesEnabled = enable;
}

// The caller must have made sure that the device's list no longer leads here. Interfaces are
// switched off while their link names still exist, and the bag is emptied while the factory is
// still registered, so free routines can still look it up.
void FreeFactory(FactoryImpl* factory) {
  if (factory->classesEnabled) SetClasses(factory, false);
  for (auto& link : factory->links) RtlFreeUnicodeString(&link);
  factory->links.clear();
  factory->bag.FreeAll();
  Unregister(factory);
  PoolDelete(factory, kFactoryTag);
}

void FreeDevice(DeviceImpl* device) {
  // Both pointers are read out first, since the structure that holds them is freed before the last
  // two steps.
  PDEVICE_OBJECT fdo = device->pub.FunctionalDeviceObject;
  PDEVICE_OBJECT next = device->pub.NextDeviceObject;
  device->bag.FreeAll();
  Unregister(device);
  PoolDelete(device, kDeviceTag);
  // The next device is null if attaching failed, and then there is nothing to detach from. The
  // device object goes last, as its extension leads to the device until then.
  if (next) IoDetachDevice(next);
  IoDeleteDevice(fdo);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
  const KSDEVICE_DESCRIPTOR* descriptor = nullptr;
  {
    std::lock_guard lock(R().mutex);
    auto it = R().drivers.find(driver);
    if (it != R().drivers.end()) descriptor = it->second;
  }
  // Reached for a driver that didn't go through KsInitializeDriver.
  if (!descriptor) return STATUS_INVALID_DEVICE_REQUEST;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  DeviceImpl* device = PoolNew<DeviceImpl>(kDeviceTag);
  if (!device) {
    IoDeleteDevice(fdo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeMutex(&device->mutex, 0);
  device->pub.Descriptor = descriptor;
  device->pub.Bag = &device->bag;
  device->pub.FunctionalDeviceObject = fdo;
  device->pub.PhysicalDeviceObject = physical;
  device->pub.SystemPowerState = PowerSystemWorking;
  device->pub.DevicePowerState = PowerDeviceD0;
  auto* extension = static_cast<FdoExtension*>(fdo->DeviceExtension);
  extension->header = device;
  extension->device = device;
  // Registration has to come before the Add routine and the factories below: KsCreateFilterFactory
  // finds the device through FromFdo, which refuses unregistered ones.
  Register(device, Kind::Device);
  device->pub.NextDeviceObject = IoAttachDeviceToDeviceStack(fdo, physical);
  if (!device->pub.NextDeviceObject) {
    FreeDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags |= DO_POWER_PAGABLE;
  if (descriptor->Dispatch && descriptor->Dispatch->Add) {
    status = descriptor->Dispatch->Add(&device->pub);
    if (!NT_SUCCESS(status)) {
      FreeDevice(device);
      return status;
    }
  }
  // The descriptor's own filter factories, named by their reference GUIDs.
  for (ULONG i = 0; i < descriptor->FilterDescriptorsCount; ++i) {
    PKSFILTERFACTORY factory = nullptr;
    status = KsCreateFilterFactory(fdo, descriptor->FilterDescriptors[i], nullptr, nullptr, 0, nullptr, nullptr,
                                   &factory);
    if (!NT_SUCCESS(status)) {
      // The factories made so far are freed as a group. The call that failed has already freed its
      // own, which never reached the list.
      for (FactoryImpl* f : device->factories) FreeFactory(f);
      device->factories.clear();
      FreeDevice(device);
      return status;
    }
  }
  // The device accepts opens from here on, so the flag is cleared only when all the factories
  // exist.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Never returns null: without a table the callers get an empty one, so they need only test the
// single routine they want.
const KSDEVICE_DISPATCH* Dispatch(DeviceImpl* device) {
  static const KSDEVICE_DISPATCH kNone{};
  return device->pub.Descriptor->Dispatch ? device->pub.Descriptor->Dispatch : &kNone;
}

// Stop as the device sees it: the Stop routine, the free-on-stop create items.
void StopDevice(DeviceImpl* device, PIRP irp) {
  // Makes stopping happen once per start. A stop followed by a removal calls the Stop routine only
  // the first time.
  if (!device->pub.Started) return;
  if (Dispatch(device)->Stop) Dispatch(device)->Stop(&device->pub, irp);
  device->pub.Started = FALSE;
  KsAcquireDevice(&device->pub);
  // The factory itself remains on the list, with the filters already open; DispatchCreate merely
  // passes it over for new opens.
  for (FactoryImpl* f : device->factories)
    if (f->freeOnStop) f->createItem = false;
  KsReleaseDevice(&device->pub);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  DeviceImpl* device = FromFdo(fdo);
  if (!device) return Complete(irp, STATUS_NO_SUCH_DEVICE);
  const KSDEVICE_DISPATCH* d = Dispatch(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The lower drivers must have started the hardware before the Start routine touches it. If
      // they fail, Start isn't called and the device stays as it was.
      status = ForwardAndWait(device, irp);
      if (NT_SUCCESS(status) && d->Start) status = d->Start(&device->pub, irp, nullptr, nullptr);
      if (NT_SUCCESS(status)) {
        // Set before the mutex is taken, so a factory created at the same moment is enabled either
        // by KsCreateFilterFactory, which sees the flag, or by the walk below, which finds it on
        // the list.
        device->pub.Started = TRUE;
        device->pub.DevicePowerState = PowerDeviceD0;
        // Factories made while the device was not started get their
        // interfaces now.
        KsAcquireDevice(&device->pub);
        for (FactoryImpl* f : device->factories)
          if (!f->classesEnabled && f->createItem) SetClasses(f, true);
        KsReleaseDevice(&device->pub);
        // Called after the interfaces are on and the mutex is free, so the routine may itself
        // create factories or wait for clients.
        if (d->PostStart) d->PostStart(&device->pub);
      }
      return Complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      PFNKSDEVICEIRP query = stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? d->QueryStop : d->QueryRemove;
      // The device may veto before the lower drivers hear of the query. A refusal is completed
      // right here; without a routine the answer is yes.
      status = query ? query(&device->pub, irp) : STATUS_SUCCESS;
      if (!NT_SUCCESS(status)) return Complete(irp, status);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return ForwardAndForget(device, irp);
    }
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
      // As with a start, the lower drivers resume first. Their status is ignored, and the request
      // is completed as a success.
      ForwardAndWait(device, irp);
      PFNKSDEVICEIRPVOID cancel =
          stack->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE ? d->CancelStop : d->CancelRemove;
      if (cancel) cancel(&device->pub, irp);
      return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_STOP_DEVICE:
      // Stopping runs in the reverse order of starting: the device lets go before the bus below it
      // does.
      StopDevice(device, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return ForwardAndForget(device, irp);
    case IRP_MN_SURPRISE_REMOVAL: {
      device->surpriseRemoved = true;
      KsAcquireDevice(&device->pub);
      // New clients are kept from finding the device, but factories and open filters stay until
      // the remove request arrives.
      for (FactoryImpl* f : device->factories)
        if (f->classesEnabled) SetClasses(f, false);
      KsReleaseDevice(&device->pub);
      if (d->SurpriseRemoval) d->SurpriseRemoval(&device->pub, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return ForwardAndForget(device, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
      // A device still started is stopped first (as after a surprise removal).
      StopDevice(device, irp);
      KsAcquireDevice(&device->pub);
      std::list<FactoryImpl*> factories;
      // The list is emptied in one step under the mutex, so other threads see no factory that is
      // being freed. The freeing itself then runs without the mutex.
      factories.swap(device->factories);
      KsReleaseDevice(&device->pub);
      for (FactoryImpl* f : factories) FreeFactory(f);
      if (d->Remove) d->Remove(&device->pub, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      // Forwarding needs the pointer to the next device, so the device can be freed only
      // afterwards. The status is kept in a local, as the request may already be gone.
      status = ForwardAndForget(device, irp);
      FreeDevice(device);
      return status;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      // The lower drivers fill in the structure first; the device's routine then amends their
      // answer.
      status = ForwardAndWait(device, irp);
      if (NT_SUCCESS(status) && d->QueryCapabilities)
        status = d->QueryCapabilities(&device->pub, irp, stack->Parameters.DeviceCapabilities.Capabilities);
      return Complete(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_INTERFACE:
      if (d->QueryInterface) {
        status = d->QueryInterface(&device->pub, irp);
        // STATUS_NOT_SUPPORTED means that the interface is not the device's own, and the request
        // goes on down. Any other answer, even a failure, ends it here.
        if (status != STATUS_NOT_SUPPORTED) return Complete(irp, status, irp->IoStatus.Information);
      }
      return ForwardAndForget(device, irp);
    default:
      // Unhandled requests keep the status they came with, so the lower drivers see them
      // unchanged.
      return ForwardAndForget(device, irp);
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  DeviceImpl* device = FromFdo(fdo);
  if (!device) return Complete(irp, STATUS_NO_SUCH_DEVICE);
  const KSDEVICE_DISPATCH* d = Dispatch(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto& p = stack->Parameters.Power;
  // Only device power changes reach the driver's routines. No system change is in play, so the
  // current system state is passed as both the new and the old one.
  if (stack->MinorFunction == IRP_MN_QUERY_POWER && p.Type == DevicePowerState) {
    if (d->QueryPower) {
      NTSTATUS status = d->QueryPower(&device->pub, irp, p.State.DeviceState, device->pub.DevicePowerState,
                                      device->pub.SystemPowerState, device->pub.SystemPowerState, p.ShutdownType);
      if (!NT_SUCCESS(status)) return Complete(irp, status);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return ForwardAndForget(device, irp);
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER && p.Type == DevicePowerState) {
    // The old state is saved first, because on the way up the field is overwritten before SetPower
    // gets both values. On the way down it changes only after SetPower has returned.
    DEVICE_POWER_STATE to = p.State.DeviceState, from = device->pub.DevicePowerState;
    if (to == PowerDeviceD0) {
      // Up: the bus first, then the device.
      NTSTATUS status = ForwardAndWait(device, irp);
      if (NT_SUCCESS(status)) {
        device->pub.DevicePowerState = to;
        if (d->SetPower) d->SetPower(&device->pub, irp, to, from);
      }
      return Complete(irp, status);
    }
    // Down: the device first, then the bus.
    if (d->SetPower) d->SetPower(&device->pub, irp, to, from);
    device->pub.DevicePowerState = to;
    irp->IoStatus.Status = STATUS_SUCCESS;
    return ForwardAndForget(device, irp);
  }
  // A system power change is only noted for later QueryPower calls and passed on; it doesn't
  // change the device's own state.
  if (stack->MinorFunction == IRP_MN_SET_POWER && p.Type == SystemPowerState)
    device->pub.SystemPowerState = p.State.SystemState;
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
    irp->IoStatus.Status = STATUS_SUCCESS;
  return ForwardAndForget(device, irp);
}

// The name selects the factory, and the new filter becomes the file's FsContext, from which later
// requests find it.
NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp) {
  DeviceImpl* device = FromFdo(fdo);
  if (!device) return Complete(irp, STATUS_NO_SUCH_DEVICE);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!file) return Complete(irp, STATUS_INVALID_PARAMETER);
  // The name's length is in bytes, so it is divided by the character size: 10 bytes make 5
  // characters.
  std::u16string name(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / sizeof(WCHAR));
  // The leading backslash is dropped, since the factories' references are stored without one.
  if (!name.empty() && name[0] == u'\\') name.erase(0, 1);
  // An open relative to a filter makes one of its pins.
  if (file->RelatedFileObject) {
    Kind kind;
    void* parent = file->RelatedFileObject->FsContext;
    // The related file may be of another kind, such as a pin, so the kind is checked before the
    // cast.
    if (!KindOf(parent, &kind) || kind != Kind::Filter) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return Complete(irp, CreatePin(static_cast<FilterImpl*>(parent), irp, name));
  }
  KsAcquireDevice(&device->pub);
  FactoryImpl* factory = nullptr;
  // The loop doesn't stop at a match, so of several factories with the same reference the one
  // created last is used.
  for (FactoryImpl* f : device->factories)
    if (f->createItem && EqualNoCase(f->reference, name)) factory = f;
  if (!factory) {
    KsReleaseDevice(&device->pub);
    return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  }
  FilterImpl* filter = PoolNew<FilterImpl>(kFilterTag);
  if (!filter) {
    KsReleaseDevice(&device->pub);
    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  filter->pub.Descriptor = factory->pub.FilterDescriptor;
  filter->pub.Bag = &filter->bag;
  filter->pub.Context = factory->pub.Context;
  filter->factory = factory;
  filter->file = file;
  KeInitializeMutex(&filter->control, 0);
  Register(filter, Kind::Filter);
  // Done under the same mutex hold as the search. KsDeleteFilterFactory refuses a factory that has
  // filters, so it can't delete this one between the two steps.
  factory->filters.push_back(filter);
  file->FsContext = filter;
  KsReleaseDevice(&device->pub);
  // The Create routine runs without the device mutex and with the filter fully linked, so it can
  // already find it through the request. If it fails, each of those steps is undone.
  const KSFILTER_DISPATCH* fd = filter->pub.Descriptor->Dispatch;
  NTSTATUS status = (fd && fd->Create) ? fd->Create(&filter->pub, irp) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    KsAcquireDevice(&device->pub);
    factory->filters.remove(filter);
    KsReleaseDevice(&device->pub);
    file->FsContext = nullptr;
    filter->bag.FreeAll();
    Unregister(filter);
    PoolDelete(filter, kFilterTag);
  }
  return Complete(irp, status);
}

// Pins and filters both sit in FsContext, and the registry tells them apart. A pin's file gives
// null here.
FilterImpl* FilterOf(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!file || !file->FsContext) return nullptr;
  Kind kind;
  if (!KindOf(file->FsContext, &kind) || kind != Kind::Filter) return nullptr;
  return static_cast<FilterImpl*>(file->FsContext);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT fdo, PIRP irp) {
  DeviceImpl* device = FromFdo(fdo);
  // Pins are tried first, as they have a close path of their own.
  if (PKSPIN pin = KsGetPinFromIrp(irp); device && pin)
    return Complete(irp, ClosePin(reinterpret_cast<PinImpl*>(pin), irp));
  FilterImpl* filter = FilterOf(irp);
  // A file that isn't a filter, or whose device is gone, has nothing to release, and a close must
  // not fail.
  if (!device || !filter) return Complete(irp, STATUS_SUCCESS);
  const KSFILTER_DISPATCH* fd = filter->pub.Descriptor->Dispatch;
  if (fd && fd->Close) fd->Close(&filter->pub, irp);
  // The event list is part of the filter, so it is emptied before the filter is freed. The filter
  // is still registered at this point, which remove handlers may depend on when they look it up.
  FreeFileEvents(&filter->events, filter->file);
  KsAcquireDevice(&device->pub);
  // Taking the filter off the list is what lets KsDeleteFilterFactory succeed once the last one is
  // closed.
  filter->factory->filters.remove(filter);
  KsReleaseDevice(&device->pub);
  filter->file->FsContext = nullptr;
  filter->bag.FreeAll();
  Unregister(filter);
  PoolDelete(filter, kFilterTag);
  return Complete(irp, STATUS_SUCCESS);
}

// The last handle of a file is closed: a pin stops (its queued requests go
// back); a filter has nothing to do until its close.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT fdo, PIRP irp) {
  if (PKSPIN pin = KsGetPinFromIrp(irp); FromFdo(fdo) && pin)
    return Complete(irp, CleanupPin(reinterpret_cast<PinImpl*>(pin), irp));
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT fdo, PIRP irp) {
  if (!FromFdo(fdo)) return Complete(irp, STATUS_NO_SUCH_DEVICE);
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  if (PKSPIN pin = KsGetPinFromIrp(irp)) {
    status = PinDeviceControl(reinterpret_cast<PinImpl*>(pin), irp);
    if (status == STATUS_PENDING) return status;  // a stream request, completed with its frames
    return Complete(irp, status, irp->IoStatus.Information);
  }
  FilterImpl* filter = FilterOf(irp);
  if (!filter) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  bool handled = false;
  // Some properties are answered by the layer itself, before the descriptor's table is asked. If
  // handled stays false, the returned status is meaningless and the table decides.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_PROPERTY) {
    status = FilterOwnProperty(filter, irp, &handled);
    if (handled) return Complete(irp, status, irp->IoStatus.Information);
  }
  status = DispatchAutomation(filter->pub.Descriptor->AutomationTable, irp);
  // A handler that keeps the request completes it itself (or its cancel
  // routine does); it may be gone already.
  if (status == STATUS_PENDING) return status;
  // Complete overwrites Information, so the byte count that the handler left must be passed along.
  return Complete(irp, status, irp->IoStatus.Information);
}

}  // namespace

// Entries are taken off one at a time and freed without the lock, so a free routine may use the
// same bag. The head is read anew each round, so items added meanwhile are freed too. The newest
// item goes first.
void Bag::FreeAll() {
  for (;;) {
    BagEntry* entry;
    {
      std::lock_guard lock(mutex);
      entry = head;
      if (!entry) return;
      head = entry->next;
    }
    // An item added without a routine is taken to be plain pool memory.
    if (entry->free)
      entry->free(entry->item);
    else
      ExFreePool(entry->item);
    ExFreePoolWithTag(entry, kBagTag);
  }
}

void Register(const void* object, Kind kind) {
  std::lock_guard lock(R().mutex);
  R().objects[object] = kind;
}
void Unregister(const void* object) {
  std::lock_guard lock(R().mutex);
  R().objects.erase(object);
}
// The pointer is only looked up and never followed, so a null or already freed address simply
// gives false. In that case the kind is left unset.
bool KindOf(const void* object, Kind* kind) {
  std::lock_guard lock(R().mutex);
  auto it = R().objects.find(object);
  if (it == R().objects.end()) return false;
  *kind = it->second;
  return true;
}

}  // namespace KrKs

using namespace KrKs;

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                            const KSDEVICE_DESCRIPTOR* Descriptor) {
  (void)RegistryPathName;
  if (!DriverObject || !DriverObject->DriverExtension || !Descriptor || !Descriptor->Dispatch)
    return STATUS_INVALID_PARAMETER;
  // A count without an array would make AddDevice read through null.
  if (Descriptor->FilterDescriptorsCount && !Descriptor->FilterDescriptors) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard lock(R().mutex);
    // The descriptor is stored by pointer and must stay valid as long as the driver is loaded. The
    // entry is made before the routines are installed, as all of them look the driver up here.
    R().drivers[DriverObject] = Descriptor;
  }
  DriverObject->DriverExtension->AddDevice = &AddDevice;
  DriverObject->MajorFunction[IRP_MJ_PNP] = &DispatchPnp;
  DriverObject->MajorFunction[IRP_MJ_POWER] = &DispatchPower;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = &DispatchCreate;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = &DispatchCleanup;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = &DispatchClose;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &DispatchDeviceControl;
  return STATUS_SUCCESS;
}

// Guards the factory list, the filters' lists and the interface states. A kernel mutex may be
// taken again by the thread that owns it, but each acquire needs its own release.
void KsAcquireDevice(PKSDEVICE Device) {
  // The cast holds only while the public part is the first member of the implementation; the other
  // public calls depend on the same layout.
  auto* device = reinterpret_cast<DeviceImpl*>(Device);
  KeWaitForSingleObject(&device->mutex, Executive, KernelMode, FALSE, nullptr);
}

void KsReleaseDevice(PKSDEVICE Device) {
  auto* device = reinterpret_cast<DeviceImpl*>(Device);
  KeReleaseMutex(&device->mutex, FALSE);
}

PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject) {
  DeviceImpl* device = FromFdo(FunctionalDeviceObject);
  return device ? &device->pub : nullptr;
}

// Climbs from any registered object to its device: a pin goes to its filter, whose factory knows
// the device. An unregistered pointer gives null.
PKSDEVICE KsGetDevice(PVOID Object) {
  Kind kind;
  if (!KindOf(Object, &kind)) return nullptr;
  switch (kind) {
    case Kind::Device:
      return static_cast<PKSDEVICE>(Object);
    case Kind::Factory:
      return &static_cast<FactoryImpl*>(Object)->device->pub;
    case Kind::Filter:
      return &static_cast<FilterImpl*>(Object)->factory->device->pub;
    case Kind::Pin:
      return KsGetDevice(KsPinGetParentFilter(static_cast<PKSPIN>(Object)));
  }
  return nullptr;
}

// On failure the item remains the caller's to free. On success the bag owns it until it is
// removed.
NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free) {
  if (!ObjectBag || !Item) return STATUS_INVALID_PARAMETER;
  auto* bag = static_cast<Bag*>(ObjectBag);
  auto* entry = static_cast<BagEntry*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(BagEntry), kBagTag));
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  entry->item = Item;
  entry->free = Free;
  std::lock_guard lock(bag->mutex);
  // New entries go in front, which gives the newest-first order in which the bag is emptied.
  entry->next = bag->head;
  bag->head = entry;
  return STATUS_SUCCESS;
}

// Returns how many entries of the item remain. For an item added twice, the first call returns 1
// and leaves the item alive; the second returns 0 and frees it if asked. An item not in the bag
// gives 0 as well.
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free) {
  if (!ObjectBag) return 0;
  auto* bag = static_cast<Bag*>(ObjectBag);
  BagEntry* found = nullptr;
  ULONG left = 0;
  {
    std::lock_guard lock(bag->mutex);
    // The walk keeps the address of the link and not the entry, so removing the first entry needs
    // no special case.
    for (BagEntry** link = &bag->head; *link; link = &(*link)->next) {
      if ((*link)->item == Item) {
        found = *link;
        *link = found->next;
        break;
      }
    }
    for (BagEntry* e = bag->head; e; e = e->next)
      if (e->item == Item) ++left;
  }
  if (!found) return 0;
  // Reached with the lock released, so the free routine may use the bag. While entries remain, the
  // item must live on for them.
  if (Free && left == 0) {
    if (found->free)
      found->free(found->item);
    else
      ExFreePool(found->item);
  }
  ExFreePoolWithTag(found, kBagTag);
  return left;
}

NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT DeviceObject, const KSFILTER_DESCRIPTOR* Descriptor, PWSTR RefString,
                               PVOID SecurityDescriptor, ULONG CreateItemFlags,
                               PFNKSFILTERFACTORYPOWER SleepCallback, PFNKSFILTERFACTORYPOWER WakeCallback,
                               PKSFILTERFACTORY* FilterFactory) {
  (void)SecurityDescriptor;
  (void)SleepCallback;
  (void)WakeCallback;
  if (FilterFactory) *FilterFactory = nullptr;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  DeviceImpl* device = FromFdo(DeviceObject);
  if (!device || !Descriptor) return STATUS_INVALID_PARAMETER;
  if (Descriptor->CategoriesCount && !Descriptor->Categories) return STATUS_INVALID_PARAMETER;
  // The pin descriptor size is a stride, so it may be larger than the standard structure but never
  // smaller.
  if (Descriptor->PinDescriptorsCount &&
      (!Descriptor->PinDescriptors || Descriptor->PinDescriptorSize < sizeof(KSPIN_DESCRIPTOR_EX)))
    return STATUS_INVALID_PARAMETER;
  std::u16string reference;
  // An explicit string wins over the descriptor's GUID. With neither, the reference is empty, and
  // the factory answers opens that give no name.
  if (RefString) {
    reference = RefString;
  } else if (Descriptor->ReferenceGuid) {
    reference = GuidText(*Descriptor->ReferenceGuid);
  }
  FactoryImpl* factory = PoolNew<FactoryImpl>(kFactoryTag);
  if (!factory) return STATUS_INSUFFICIENT_RESOURCES;
  factory->pub.FilterDescriptor = Descriptor;
  factory->pub.Bag = &factory->bag;
  factory->pub.Context = device->pub.Context;
  factory->device = device;
  factory->reference = reference;
  factory->freeOnStop = (CreateItemFlags & KSCREATE_ITEM_FREEONSTOP) != 0;
  Register(factory, Kind::Factory);
  for (ULONG i = 0; i < Descriptor->CategoriesCount; ++i) {
    // Lengths are in bytes without a terminator: a GUID's 38 characters give 76.
    UNICODE_STRING ref{USHORT(reference.size() * sizeof(WCHAR)), USHORT(reference.size() * sizeof(WCHAR)),
                       reference.data()};
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(device->pub.PhysicalDeviceObject, &Descriptor->Categories[i],
                                                reference.empty() ? nullptr : &ref, &link);
    if (!NT_SUCCESS(status)) {
      // Frees the links already registered for earlier categories along with the factory. It isn't
      // on the device's list yet, so nothing needs unlinking.
      FreeFactory(factory);
      return status;
    }
    factory->links.push_back(link);
  }
  KsAcquireDevice(&device->pub);
  device->factories.push_back(factory);
  // Before the device starts, the interfaces are registered but stay off; the start request turns
  // them on.
  if (device->pub.Started) SetClasses(factory, true);
  KsReleaseDevice(&device->pub);
  if (FilterFactory) *FilterFactory = &factory->pub;
  return STATUS_SUCCESS;
}

NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY FilterFactory, BOOLEAN NewState) {
  Kind kind;
  if (!KindOf(FilterFactory, &kind) || kind != Kind::Factory) return STATUS_INVALID_PARAMETER;
  auto* factory = reinterpret_cast<FactoryImpl*>(FilterFactory);
  NTSTATUS result = STATUS_SUCCESS;
  // A failure doesn't end the loop, so the other interfaces still change state; the last failure
  // is the one returned.
  for (auto& link : factory->links) {
    NTSTATUS status = IoSetDeviceInterfaceState(&link, NewState);
    // Setting the state an interface already has is no failure.
    if (!NT_SUCCESS(status) && !(status == STATUS_OBJECT_NAME_NOT_FOUND && !NewState)) result = status;
  }
  factory->classesEnabled = NewState != FALSE;
  return result;
}

PUNICODE_STRING KsFilterFactoryGetSymbolicLink(PKSFILTERFACTORY FilterFactory) {
  Kind kind;
  if (!KindOf(FilterFactory, &kind) || kind != Kind::Factory) return nullptr;
  auto* factory = reinterpret_cast<FactoryImpl*>(FilterFactory);
  // Gives the link of the first category. The string belongs to the factory and is gone when that
  // is freed, so the caller must neither free it nor keep it longer.
  return factory->links.empty() ? nullptr : &factory->links.front();
}

void KsFreeObjectCreateItemsByContext(KSDEVICE_HEADER Header, PVOID Context) {
  Kind kind;
  if (!KindOf(Header, &kind) || kind != Kind::Device) return;
  auto* device = static_cast<DeviceImpl*>(Header);
  KsAcquireDevice(&device->pub);
  for (FactoryImpl* f : device->factories)
    if (&f->pub == Context) f->createItem = false;
  KsReleaseDevice(&device->pub);
}

NTSTATUS KsDeleteFilterFactory(PKSFILTERFACTORY FilterFactory) {
  Kind kind;
  if (!KindOf(FilterFactory, &kind) || kind != Kind::Factory) return STATUS_INVALID_PARAMETER;
  auto* factory = reinterpret_cast<FactoryImpl*>(FilterFactory);
  DeviceImpl* device = factory->device;
  KsAcquireDevice(&device->pub);
  // Checked under the device mutex, which DispatchCreate also holds while adding a filter. After
  // the removal below, no new open can find the factory, so it is freed without the mutex.
  if (!factory->filters.empty()) {
    KsReleaseDevice(&device->pub);
    return STATUS_DEVICE_BUSY;
  }
  device->factories.remove(factory);
  KsReleaseDevice(&device->pub);
  FreeFactory(factory);
  return STATUS_SUCCESS;
}

// Neither this nor the sibling and child calls below take a lock. The caller should hold the
// device mutex for the whole walk, as the lists change under it.
PKSFILTERFACTORY KsDeviceGetFirstChildFilterFactory(PKSDEVICE Device) {
  auto* device = reinterpret_cast<DeviceImpl*>(Device);
  return device->factories.empty() ? nullptr : &device->factories.front()->pub;
}

PKSFILTERFACTORY KsFilterFactoryGetNextSiblingFilterFactory(PKSFILTERFACTORY FilterFactory) {
  auto* factory = reinterpret_cast<FactoryImpl*>(FilterFactory);
  auto& list = factory->device->factories;
  // The object is searched for anew on each call, so a full walk of n objects takes on the order
  // of n squared steps. The last one, or one no longer listed, gives null.
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == factory) return ++it == list.end() ? nullptr : &(*it)->pub;
  return nullptr;
}

PKSFILTER KsFilterFactoryGetFirstChildFilter(PKSFILTERFACTORY FilterFactory) {
  auto* factory = reinterpret_cast<FactoryImpl*>(FilterFactory);
  return factory->filters.empty() ? nullptr : &factory->filters.front()->pub;
}

PKSFILTER KsFilterGetNextSiblingFilter(PKSFILTER Filter) {
  auto* filter = reinterpret_cast<FilterImpl*>(Filter);
  auto& list = filter->factory->filters;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == filter) return ++it == list.end() ? nullptr : &(*it)->pub;
  return nullptr;
}

PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER Filter) {
  return &reinterpret_cast<FilterImpl*>(Filter)->factory->pub;
}

PKSPIN KsFilterGetFirstChildPin(PKSFILTER Filter, ULONG PinId) {
  auto* filter = reinterpret_cast<FilterImpl*>(Filter);
  // The outer array is indexed by pin id, so an id beyond it is treated like an id with no open
  // pins.
  if (PinId >= filter->pins.size() || filter->pins[PinId].empty()) return nullptr;
  return reinterpret_cast<PKSPIN>(filter->pins[PinId].front());
}

ULONG KsFilterGetChildPinCount(PKSFILTER Filter, ULONG PinId) {
  auto* filter = reinterpret_cast<FilterImpl*>(Filter);
  return PinId < filter->pins.size() ? ULONG(filter->pins[PinId].size()) : 0;
}

void KsFilterAcquireControl(PKSFILTER Filter) {
  // Each filter has its own control mutex, apart from the device mutex, so work in one filter
  // doesn't hold up another.
  KeWaitForSingleObject(&reinterpret_cast<FilterImpl*>(Filter)->control, Executive, KernelMode, FALSE, nullptr);
}

void KsFilterReleaseControl(PKSFILTER Filter) { KeReleaseMutex(&reinterpret_cast<FilterImpl*>(Filter)->control, FALSE); }

PKSFILTER KsGetFilterFromIrp(PIRP Irp) {
  // Null for a null request, and also for one whose file is a pin.
  FilterImpl* filter = Irp ? FilterOf(Irp) : nullptr;
  return filter ? &filter->pub : nullptr;
}
