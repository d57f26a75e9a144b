// The KS device context: creation, PnP and power, the operations the other
// parts of the driver call, the pin-name categories and the endpoint formats.
#include "DeviceObject.h"

#include <new>

#include "ControlFilter.h"
#include "DriverControlProtocol.h"
#include "QueuedLock.h"

namespace {

constexpr WCHAR kDriverKeyRoot[] = u"\\Registry\\Machine\\";
constexpr WCHAR kDriverKeyFamily[] = u"Software\\Wow6432Node\\Halvorn\\Audio\\Drivers";
constexpr WCHAR kDriverKeyName[] = u"{f4032bc1-5036-4556-a305-7022ad85a20f}";
// The most acquisitions that may be outstanding at once; checked builds of the remove lock watch
// this limit.
constexpr ULONG kRemoveLockHighWater = 1000;

// Length in UTF-16 units without the terminator. Callers multiply by sizeof(WCHAR) where the
// system wants bytes.
ULONG Units(PCWSTR text) {
  ULONG n = 0;
  while (text[n]) ++n;
  return n;
}

// Appends text to a buffer of `capacity` units (terminator included);
// false when it does not fit (the buffer then holds what did).
bool Append(WCHAR* buffer, ULONG capacity, ULONG* used, PCWSTR text) {
  // One unit is kept back for the terminator. With a capacity of 4, appending four letters to an
  // empty buffer stores three, puts the zero at index 3 and returns false.
  for (ULONG i = 0; text[i]; ++i) {
    if (*used + 1 >= capacity) {
      buffer[*used] = 0;
      return false;
    }
    buffer[(*used)++] = text[i];
  }
  buffer[*used] = 0;
  return true;
}

// Waiting on a mutex and the registry calls below need PASSIVE_LEVEL; callers that may run higher
// test this and defer the work.
bool AtPassive() { return KeGetCurrentIrql() == PASSIVE_LEVEL; }

// The work item of the deferred operations: it holds the remove lock from
// queueing until it ends.
struct DeviceWork {
  // Allocated together with this record and freed by WorkRoutine after the routine has run.
  PIO_WORKITEM item;
  DeviceObject* device;
  void (*routine)(DeviceObject*, ULONG);
  ULONG argument;
  // Marks a power change, which is counted in powerWorkCount until its routine has returned.
  bool power;
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

NTSTATUS DeviceObject::Create(PKSDEVICE device) {
  // Nonpaged, because the object holds spin locks, events and list heads that are used above
  // PASSIVE_LEVEL.
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DeviceObject), kTagDeviceObject);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(memory, sizeof(DeviceObject));
  auto* object = new (memory) DeviceObject;
  object->osVersion = kNoOsVersion;
  object->powerWorkCount = 0;
  KeInitializeMutex(&object->powerMutex, 0);
  object->ksDevice = device;
  // The device mutex guards the object bag while the item is added.
  KsAcquireDevice(device);
  NTSTATUS status = KsAddItemToObjectBag(device->Bag, object, &DeviceObject::Free);
  KsReleaseDevice(device);
  if (!NT_SUCCESS(status)) {
    // The bag did not take the object, so it is destroyed here. Once added, it belongs to the bag,
    // which calls Free itself; freeing it by hand as well would release it twice.
    Free(object);
    return status;
  }
  device->Context = object;
  return object->Initialize();
}

void DeviceObject::Free(PVOID object) {
  auto* self = static_cast<DeviceObject*>(object);
  self->~DeviceObject();
  ExFreePoolWithTag(self, kTagDeviceObject);
}

// Returns success even when an allocation fails. The missing part stays null and OnStart then
// refuses with STATUS_INSUFFICIENT_RESOURCES, while the destructor copes with each pointer being
// null.
NTSTATUS DeviceObject::Initialize() {
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // These two events begin signaled because no filter is open yet. As notification events they
  // stay signaled until they are cleared, so a wait for the last close passes at once on a fresh
  // device.
  KeInitializeEvent(&noControlFilterOpen, NotificationEvent, TRUE);
  KeInitializeEvent(&allMidiFiltersClosed, NotificationEvent, TRUE);
  InitializeListHead(&controlClients);
  KeInitializeSpinLock(&controlListLock);
  KeInitializeMutex(&controlListMutex, 0);
  InitializeListHead(&audioFilters);
  InitializeListHead(&midiFilters);
  KeInitializeSpinLock(&audioListLock);
  KeInitializeSpinLock(&midiListLock);
  state = previousState = kPnpCreated;
  // Copied from the KS device now because the model's Bind and ReadHardwareId below already use
  // them.
  deviceObject = ksDevice->FunctionalDeviceObject;
  lowerDevice = ksDevice->NextDeviceObject;
  physicalDevice = ksDevice->PhysicalDeviceObject;
  IoInitializeRemoveLockEx(&removeLock, kTagRemoveLock, 0, kRemoveLockHighWater, sizeof(IO_REMOVE_LOCK));

  ULONG used = 0;
  // The chain stops at the first piece that does not fit, so the path is never continued after a
  // cut.
  Append(driverKeyPath, kDriverKeyPathUnits + 1, &used, kDriverKeyRoot) &&
      Append(driverKeyPath, kDriverKeyPathUnits + 1, &used, kDriverKeyFamily) &&
      Append(driverKeyPath, kDriverKeyPathUnits + 1, &used, u"\\") &&
      Append(driverKeyPath, kDriverKeyPathUnits + 1, &used, kDriverKeyName);

  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DeviceModel), kTagDeviceObject);
  // The audio and MIDI interfaces are built on engines inside the model's core, so without a model
  // neither is created.
  if (memory) {
    RtlZeroMemory(memory, sizeof(DeviceModel));
    model = new (memory) DeviceModel(this, driverKeyPath);
    // Set before Bind and Start, so that no event of the model finds the sink missing.
    model->SetEventSink(this);
    // A failed bind keeps the model but leaves hardwarePresent unset.
    if (NT_SUCCESS(model->Bind())) hardwarePresent = TRUE;
    memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AudioInterface), kTagDeviceObject);
    if (memory) {
      audio = new (memory) AudioInterface;
      audio->Construct(&model->GetUsbCore()->Engine(), this);
    }
    memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiInterface), kTagDeviceObject);
    if (memory) midi = new (memory) MidiInterface(&model->GetUsbCore()->MidiEngine(), model->MidiModel());
  }
  ReadHardwareId();
  if (GetOsVersion() >= 0x06000000) RegisterPinNames();
  return STATUS_SUCCESS;
}

// Asks for the size first, then for the data. The property is a list of zero-terminated strings,
// of which Units sees the first. On any failure the pointers stay null, and UpdateEndpointFormats
// later refuses for want of a prefix.
void DeviceObject::ReadHardwareId() {
  ULONG size = 0;
  NTSTATUS status = IoGetDeviceProperty(physicalDevice, DevicePropertyHardwareID, 0, nullptr, &size);
  // The probe with an empty buffer is expected to fail with exactly this status. The upper bound
  // keeps an absurd size from reaching the allocation.
  if (status != STATUS_BUFFER_TOO_SMALL || size == 0 || size > 0x10000) return;
  // The two extra bytes, zeroed below, guarantee a terminator even if the property comes without
  // one.
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, size + 2, kTagDeviceMisc));
  if (!buffer) return;
  RtlZeroMemory(buffer, size + 2);
  if (!NT_SUCCESS(IoGetDeviceProperty(physicalDevice, DevicePropertyHardwareID, size, buffer, &size))) {
    ExFreePoolWithTag(buffer, kTagDeviceMisc);
    return;
  }
  hardwareId = buffer;
  // A prefix only from an ID that has all of its units.
  if (Units(buffer) < kHardwareIdPrefixUnits) return;
  auto* prefix = static_cast<PWSTR>(
      ExAllocatePoolWithTag(NonPagedPoolNx, (kHardwareIdPrefixUnits + 1) * sizeof(WCHAR), kTagDeviceMisc));
  if (!prefix) return;
  RtlCopyMemory(prefix, buffer, kHardwareIdPrefixUnits * sizeof(WCHAR));
  prefix[kHardwareIdPrefixUnits] = 0;
  hardwareIdPrefix = prefix;
}

// The order matters: the audio and MIDI interfaces point into engines inside the model, so they go
// first and the model last. The objects were built with placement new, so each destructor is
// called by hand before its pool is freed.
DeviceObject::~DeviceObject() {
  if (hardwareId) ExFreePoolWithTag(hardwareId, kTagDeviceMisc);
  if (hardwareIdPrefix) ExFreePoolWithTag(hardwareIdPrefix, kTagDeviceMisc);
  if (audio) {
    audio->Detach();
    audio->~AudioInterface();
    ExFreePoolWithTag(audio, kTagDeviceObject);
  }
  if (midi) {
    midi->~MidiInterface();
    ExFreePoolWithTag(midi, kTagDeviceObject);
  }
  if (model) {
    // A model that is still running is stopped before its core is destroyed; one already stopped
    // by OnStop is left alone.
    if (model->IsStarted()) model->Stop(kStopReasonGone);
    model->~DeviceModel();
    ExFreePoolWithTag(model, kTagDeviceObject);
  }
}

// ---------------------------------------------------------------------------
// PnP

NTSTATUS DeviceObject::OnStart() {
  previousState = state;
  state = kPnpStarted;
  if (ksDevice->Started) return STATUS_SUCCESS;
  // This is where a failed allocation in Initialize comes to light.
  if (!model || !audio || !midi) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = model->ReadDeviceSetting();
  if (NT_SUCCESS(status)) status = model->Start();
  if (!NT_SUCCESS(status)) {
    // Also reached when only ReadDeviceSetting failed, so Stop may meet a model that was never
    // started.
    model->Stop(kStopReasonStartFailed);
    return status;
  }
  deviceReady = TRUE;
  BuildFilterSet();
  return status;
}

// After a surprise removal the hardware is gone: the model is told so, and client waits are
// completed because no transfer will ever end them. In either case the filter factories are then
// disabled and the clients' reset events set.
void DeviceObject::OnStop() {
  if (state != kPnpSurpriseRemoved) {
    if (model) model->Stop(kStopReasonStop);
  } else {
    if (model) model->Stop(kStopReasonGone);
    state = kPnpGone;
    SignalClientResetEvents();
    CompleteClientWaits();
  }
  deviceReady = FALSE;
  // Holds the device mutex so that the list of filter factories cannot change during the walk.
  KsAcquireDevice(ksDevice);
  auto header = *static_cast<KSDEVICE_HEADER*>(ksDevice->FunctionalDeviceObject->DeviceExtension);
  for (PKSFILTERFACTORY f = KsDeviceGetFirstChildFilterFactory(ksDevice); f;
       f = KsFilterFactoryGetNextSiblingFilterFactory(f)) {
    KsFilterFactorySetDeviceClassesState(f, FALSE);
    // An audio factory normally carries an AudioFactoryRecord as its context. One whose context is
    // the device object itself is passed over, since the cast below would treat the device object
    // as a record.
    if (f->FilterDescriptor && f->FilterDescriptor->ReferenceGuid &&
        *f->FilterDescriptor->ReferenceGuid == kAudioFilterReference && f->Context != this)
      static_cast<AudioFactoryRecord*>(f->Context)->enabled = false;
    // Removes the create items that refer to this factory, unless keepCreateItems asks for them to
    // remain.
    if (!keepCreateItems) KsFreeObjectCreateItemsByContext(header, f);
  }
  KsReleaseDevice(ksDevice);
  SignalClientResetEvents();
  previousState = state;
  state = kPnpStopped;
}

void DeviceObject::OnRemove() {
  previousState = state;
  state = kPnpRemoved;
  // Only a lock actually taken is given back; the wait covers every holder.
  if (IoAcquireRemoveLockEx(&removeLock, this, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK)) == STATUS_SUCCESS)
    IoReleaseRemoveLockAndWaitEx(&removeLock, this, sizeof(IO_REMOVE_LOCK));
  hardwarePresent = FALSE;
}

// At raised IRQL only the state and the flag change. OnStop later finds kPnpSurpriseRemoved and
// does the rest. At PASSIVE_LEVEL the work is done here and the state moves on to kPnpGone, so
// OnStop takes its ordinary path.
void DeviceObject::OnSurpriseRemoval() {
  previousState = state;
  state = kPnpSurpriseRemoved;
  hardwarePresent = FALSE;
  if (AtPassive()) {
    if (model) model->Stop(kStopReasonGone);
    state = kPnpGone;
    SignalClientResetEvents();
    CompleteClientWaits();
  }
}

// ---------------------------------------------------------------------------
// Power

void DeviceObject::OnSetPower(DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  bool up;
  // Only a change into or out of D0 matters. D0 to D3 stops the model and D3 to D0 starts it,
  // while D2 to D3 returns without doing anything.
  if (to == PowerDeviceD0 && from != PowerDeviceD0)
    up = true;
  else if (from == PowerDeviceD0 && to != PowerDeviceD0)
    up = false;
  else
    return;
  // Applied directly only when no queued power change is outstanding; otherwise this one could
  // overtake an older one and leave the model in the wrong state.
  if (AtPassive() && powerWorkCount.load() == 0) {
    ApplyPower(up);
    return;
  }
  if (QueueWork([](DeviceObject* self, ULONG argument) { self->ApplyPower(argument != 0); }, up ? 1 : 0, true) ==
      Queued::NoWorkItem) {
    // Without a work item the change is applied here when that is allowed,
    // so the model never keeps running at D3.
    if (AtPassive()) ApplyPower(up);
  }
}

// The mutex keeps a queued change and a direct one from stopping and starting the model at the
// same time. Waiting for it without a timeout requires an IRQL below DISPATCH_LEVEL.
void DeviceObject::ApplyPower(bool up) {
  KeWaitForSingleObject(&powerMutex, Executive, KernelMode, FALSE, nullptr);
  if (!up) {
    // The model stops before the state says powered down; on the way up the state is set first and
    // the model started afterwards.
    if (model) model->Stop(kStopReasonPowerDown);
    previousState = state;
    state = kPnpPoweredDown;
  } else {
    previousState = state;
    state = kPnpStarted;
    if (model && NT_SUCCESS(model->ReadDeviceSetting())) model->Start();
  }
  KeReleaseMutex(&powerMutex, FALSE);
}

// Queues routine(argument) on the delayed queue under the remove lock.
DeviceObject::Queued DeviceObject::QueueWork(void (*routine)(DeviceObject*, ULONG), ULONG argument, bool power) {
  // The lock keeps removal waiting until WorkRoutine has finished. The result tells the two
  // failures apart: NoLock means the device is going away and the work is pointless, NoWorkItem
  // means the caller may still do it itself.
  if (!AcquireDeviceRemoveLock()) return Queued::NoLock;  // removal under way: dropped
  auto* work = static_cast<DeviceWork*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DeviceWork), kTagDeviceMisc));
  PIO_WORKITEM item = work ? IoAllocateWorkItem(deviceObject) : nullptr;
  if (!item) {
    if (work) ExFreePoolWithTag(work, kTagDeviceMisc);
    ReleaseDeviceRemoveLock();
    return Queued::NoWorkItem;
  }
  *work = DeviceWork{item, this, routine, argument, power};
  // Raised before queueing, because the worker may run and lower the count before IoQueueWorkItem
  // returns.
  if (power) ++powerWorkCount;
  IoQueueWorkItem(item, &DeviceObject::WorkRoutine, DelayedWorkQueue, work);
  return Queued::Yes;
}

void DeviceObject::WorkRoutine(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<DeviceWork*>(context);
  DeviceObject* self = work->device;
  work->routine(self, work->argument);
  // Lowered only after the routine has returned, so OnSetPower does not take its direct path while
  // a queued change is still being applied.
  if (work->power) --self->powerWorkCount;
  IoFreeWorkItem(work->item);
  ExFreePoolWithTag(work, kTagDeviceMisc);
  // Must come last: once the lock is given back, OnRemove can proceed and the device object may be
  // freed. The record and the work item are therefore released before it.
  self->ReleaseDeviceRemoveLock();
}

// ---------------------------------------------------------------------------
// Operations

bool DeviceObject::AcquireDeviceRemoveLock() {
  // The null tag must match the one used for the release. Fails once removal has begun, and then
  // there is nothing to give back.
  return IoAcquireRemoveLockEx(&removeLock, nullptr, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK)) == STATUS_SUCCESS;
}

void DeviceObject::ReleaseDeviceRemoveLock() { IoReleaseRemoveLockEx(&removeLock, nullptr, sizeof(IO_REMOVE_LOCK)); }

bool DeviceObject::IsDeviceStarted() { return model && model->IsStarted(); }

// The list lock is held for the whole walk, so a client cannot leave the list while its stream is
// being examined.
bool DeviceObject::IsDirectClientActive() {
  QueuedLock list(&controlListLock);
  for (PLIST_ENTRY e = controlClients.Flink; e != &controlClients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, ControlClient, link);
    if (client->directClient && client->directClient->active) return true;
  }
  return false;
}

namespace {
// Locks are taken in a fixed order, list before filter, and released in reverse. Both are spin
// locks, so IsActive runs at DISPATCH_LEVEL and must not wait. With stopAtFirst false every pin is
// asked, even after an active one was found.
bool AnyPinActive(PLIST_ENTRY head, KSPIN_LOCK* listLock, bool stopAtFirst) {
  bool active = false;
  KLOCK_QUEUE_HANDLE listHandle;
  KeAcquireInStackQueuedSpinLock(listLock, &listHandle);
  for (PLIST_ENTRY e = head->Flink; e != head && !(active && stopAtFirst); e = e->Flink) {
    auto* filter = CONTAINING_RECORD(e, ListedFilter, link);
    KLOCK_QUEUE_HANDLE filterHandle;
    KeAcquireInStackQueuedSpinLock(&filter->lock, &filterHandle);
    for (FilterPinEntry* list : filter->pins)
      for (FilterPinEntry* p = list; p && !(active && stopAtFirst); p = p->next)
        if (p->pin && p->pin->IsActive()) active = true;
    KeReleaseInStackQueuedSpinLock(&filterHandle);
  }
  KeReleaseInStackQueuedSpinLock(&listHandle);
  return active;
}
}  // namespace

bool DeviceObject::IsAudioPinActive() { return AnyPinActive(&audioFilters, &audioListLock, false); }
bool DeviceObject::IsMidiPinActive() { return AnyPinActive(&midiFilters, &midiListLock, true); }

// An external clock also counts as busy, even with no client and no audio pin active. MIDI pins
// are not considered.
bool DeviceObject::IsDeviceBusy() {
  return IsDirectClientActive() || IsAudioPinActive() || (model && model->IsExternalClock());
}

ULONG DeviceObject::GetOsVersion() {
  if (osVersion == kNoOsVersion) {
    // The newest of the versions this driver knows that the running system
    // reaches (major, minor, service pack), else the oldest.
    static constexpr ULONG kKnown[] = {0x06020000, 0x06010000, 0x06000100, 0x06000000, 0x05020000, 0x05010000};
    RTL_OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ULONG running = 0;
    if (NT_SUCCESS(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)))) {
      // Each part is capped at 0xFF so that it stays within its byte of the packed number and
      // cannot spill into the next.
      const ULONG major = info.dwMajorVersion > 0xFF ? 0xFF : info.dwMajorVersion;
      const ULONG minor = info.dwMinorVersion > 0xFF ? 0xFF : info.dwMinorVersion;
      const ULONG pack = info.wServicePackMajor > 0xFF ? 0xFF : info.wServicePackMajor;
      // Windows 7 with service pack 1 is 6.1.1 and packs to 0x06010100. That is below 0x06020000
      // but reaches 0x06010000, which becomes the result. Version 10.0 gives 0x0A000000 and is
      // reported as 0x06020000. If the query failed, running is 0 and the oldest version results.
      running = major << 24 | minor << 16 | pack << 8;
    }
    ULONG version = 0x05000000;
    for (ULONG known : kKnown) {
      if (running >= known) {
        version = known;
        break;
      }
    }
    osVersion = version;
  }
  return osVersion;
}

// Raises event 0 of the given set on each control filter, without data: a client learns that
// something changed, not what. The list lock is a spin lock, so this also works when called at
// DISPATCH_LEVEL.
void DeviceObject::RaiseDriverEvent(const GUID& eventSet) {
  QueuedLock list(&controlListLock);
  for (PLIST_ENTRY e = controlClients.Flink; e != &controlClients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, ControlClient, link);
    if (client->filter) KsGenerateEvents(client->filter, &eventSet, 0, 0, nullptr, nullptr, nullptr);
  }
}

void DeviceObject::SignalClientResetEvents() {
  // Under the lock: a client woken by its event may close its open at once.
  QueuedLock list(&controlListLock);
  for (PLIST_ENTRY e = controlClients.Flink; e != &controlClients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, ControlClient, link);
    if (client->resetEvent) KeSetEvent(client->resetEvent, 8, FALSE);
  }
}

// Goes through ForEachControlFilter rather than the client list, and acts only on opens that have
// a direct stream.
void DeviceObject::CompleteClientWaits() {
  ForEachControlFilter(this, [](ControlFilterContext* open) {
    if (DirectClientStream* direct = open->Direct()) direct->CompleteWaits();
  });
}

// A stopped client changes the driver's size for everyone; a running one changes only its own.
// With a driver size of 256, a stopped client asking for 512 moves both the driver and itself to
// 512, whereas a running client takes 512 alone and the driver stays at 256.
NTSTATUS DeviceObject::SetClientBufferSize(ControlFilterContext* context, ULONG frames) {
  DirectClientStream* client = context ? context->Direct() : nullptr;
  // A size is acceptable only if validation returns it unchanged; an adjusted size counts as a
  // refusal.
  if (!client || client->ValidateBufferSize(frames) != frames) return STATUS_UNSUCCESSFUL;
  bool driverSizeChanged = false;
  if (frames != bufferSize && !client->Started()) {
    ChangeBufferSize(frames);
    driverSizeChanged = true;
  }
  // The open takes the size when the driver's size just became it (so its
  // own size, which the buffer-size GET reports, never lags behind), or when
  // it runs with another size.
  if (driverSizeChanged || (client->Started() && context->ownBufferSize != frames)) {
    context->ownBufferSize = frames;
    client->SetBufferSize(frames);
    RaiseDriverEvent(KSEVENTSETID_DriverControl);
  }
  return STATUS_SUCCESS;
}

// The size is stored before the clients are told, so one that reacts at once already reads the new
// value. The caller raises the driver event.
void DeviceObject::ChangeBufferSize(ULONG frames) {
  bufferSize = frames;
  ForEachControlFilter(this, [](ControlFilterContext* open) {
    if (DirectClientStream* other = open->Direct()) other->PostStatus(DriverControl::kStatusBufferSizeChanged);
  });
}

NTSTATUS DeviceObject::SetDriverBufferSize(ULONG frames) {
  ULONG minimum = 0, maximum = 0;
  LONG step = 0;
  GetBufferLimits(&minimum, &maximum, &step);
  // A minimum of 0 must be refused here: without a positive step the search below would double
  // zero forever.
  if (minimum == 0 || frames < minimum || frames > maximum) return STATUS_INVALID_PARAMETER;
  // Walks the permitted sizes from the minimum until it reaches or passes the request. From 64
  // with a step of 32 the sizes are 64, 96, 128, so 96 is accepted. With a step below 1 they
  // double, 64, 128, 256, so 192 ends at 256 and is refused. The 64-bit type keeps the last step
  // from wrapping.
  ULONGLONG size = minimum;
  while (size < frames) size = step >= 1 ? size + ULONGLONG(step) : size * 2;
  if (size != frames) return STATUS_INVALID_PARAMETER;
  // Checked after the range, so a bad size is reported as such even while a client is active.
  // Setting the current size again is refused too in that case.
  if (IsDirectClientActive()) return STATUS_DEVICE_BUSY;
  if (frames != bufferSize) {
    ChangeBufferSize(frames);
    RaiseDriverEvent(KSEVENTSETID_DriverControl);
  }
  return STATUS_SUCCESS;
}

// The rate is only remembered here; OnStreamingState applies it when streaming ends. A stopped
// client whose own buffer size no longer validates is moved to one that does.
NTSTATUS DeviceObject::SetRequestedRate(ControlFilterContext* context, ULONG rate) {
  requestedRate = rate;
  DirectClientStream* client = context ? context->Direct() : nullptr;
  if (!client || client->Started()) return STATUS_SUCCESS;
  const ULONG own = context->ownBufferSize;
  if (client->ValidateBufferSize(own) == own) return STATUS_SUCCESS;
  const ULONG driverSize = bufferSize;
  // The driver's size is preferred when it validates, so the open agrees with the rest. If the
  // open has 512 and the driver 256, and only 256 passes, it gets 256; if neither passes, it gets
  // what validation makes of 512.
  SetClientBufferSize(context,
                      client->ValidateBufferSize(driverSize) == driverSize ? driverSize : client->ValidateBufferSize(own));
  return STATUS_SUCCESS;
}

void DeviceObject::CloseClientContext(ControlFilterContext* context) {
  if (context && context->stream) context->stream->Close();
}

// ---------------------------------------------------------------------------
// Event sink and audio-interface owner

void DeviceObject::OnClockChanged(const ClockSourceInfo&, ULONG, ULONG) { RaiseDriverEvent(KSEVENTSETID_DriverControl); }
void DeviceObject::OnConfigurationChanged() { RebuildFilterSet(); }
void DeviceObject::OnRateChanged() { RaiseDriverEvent(KSEVENTSETID_DriverControl); }
void DeviceObject::OnStarted() { RaiseDriverEvent(KSEVENTSETID_Extension); }

// Applies the rate stored by SetRequestedRate once streaming has ended. While streaming is active,
// or when the stored rate is 0, only the event is raised.
void DeviceObject::OnStreamingState(bool active) {
  RaiseDriverEvent(KSEVENTSETID_DriverControl);
  if (active || !requestedRate || !audio) return;
  StreamSnapshot snapshot;
  audio->CopySnapshot(&snapshot);
  // The count comes from the snapshot's record, so it is capped before it is used as an index into
  // the rates.
  ULONG count = snapshot.record.rateCount < kMaxRingBlocks ? snapshot.record.rateCount : kMaxRingBlocks;
  for (ULONG i = 0; i < count; ++i) {
    // The engine is given the position of the rate, not the rate in hertz. A rate missing from the
    // list leaves the current one in place.
    if (snapshot.rates[i] == requestedRate) {
      ULONG generation = 0;
      audio->RateOrSelect(&generation, i);
      break;
    }
  }
}

// Clearing the cached version makes GetOsVersion query the system again before the endpoint
// formats are rewritten.
void DeviceObject::OnStreamRateChanged(ULONG, ULONG rate) {
  osVersion = kNoOsVersion;
  GetOsVersion();
  UpdateEndpointFormats(rate);
}

// ---------------------------------------------------------------------------
// Pin-name categories

namespace {
struct PinNameCategory {
  GUID guid;
  PCWSTR name;
};
// The categories share everything but their first two fields, so the table only has to give those.
constexpr GUID Category(ULONG head, USHORT second) {
  return GUID{head, second, 0x4684, {0x80, 0x8A, 0x6E, 0x48, 0x1F, 0x5F, 0xA0, 0x41}};
}
// "ADAT (1)" names two categories, as the names were given to the system.
const PinNameCategory kPinNameCategories[24] = {
    {Category(0x6E7982E0, 0x055C), u"Multichannel"}, {Category(0x6E7982E1, 0x055C), u"Line 1/2"},
    {Category(0x6E7982E2, 0x055C), u"Line 3/4"},     {Category(0x6E7982E3, 0x055C), u"Line 5/6"},
    {Category(0x6E7982E4, 0x055C), u"Line 7/8"},     {Category(0x6E7982EC, 0x055C), u"Line 9/10"},
    {Category(0x6E7982ED, 0x055C), u"Line 11/12"},   {Category(0x6E7982EE, 0x055C), u"Line 13/14"},
    {Category(0x6E7982EF, 0x055C), u"Line 15/16"},   {Category(0x6E7982E5, 0x055C), u"ADAT"},
    {Category(0x6E7982E6, 0x055C), u"S/PDIF"},       {Category(0x6E7982E7, 0x055C), u"Monitor"},
    {Category(0x6E7982E8, 0x055C), u"ADAT (1)"},     {Category(0x6E7982E9, 0x055C), u"ADAT (1)"},
    {Category(0x6E7982EA, 0x055C), u"ADAT (3)"},     {Category(0x6E7982EB, 0x055C), u"ADAT (4)"},
    {Category(0x6E7982EB, 0x155C), u"Output"},       {Category(0x6E7982EB, 0x255C), u"Input"},
    {Category(0x6E7982E0, 0x2550), u"Reamp Out 1/2"}, {Category(0x6E7982E1, 0x2550), u"Main Out 1/2"},
    {Category(0x6E7982E2, 0x2550), u"Guitar In"},    {Category(0x6E7982E3, 0x2550), u"Mic In"},
    {Category(0x6E7982E4, 0x2550), u"Rig In"},       {Category(0x6E7982E5, 0x2550), u"Line In"},
};

// Writes 1 brace, 8, 4, 4, 4 and 12 digits with 4 dashes between them and the closing brace, 38
// units in all, so out must have room for 39.
void GuidText(const GUID& g, WCHAR* out) {  // 38 units and a terminator
  static const char kHex[] = "0123456789ABCDEF";
  ULONG n = 0;
  auto hex = [&](ULONGLONG v, int digits) {
    for (int d = digits - 1; d >= 0; --d) out[n++] = WCHAR(kHex[(v >> (4 * d)) & 0xF]);
  };
  out[n++] = u'{';
  hex(g.Data1, 8);
  out[n++] = u'-';
  hex(g.Data2, 4);
  out[n++] = u'-';
  hex(g.Data3, 4);
  out[n++] = u'-';
  hex(g.Data4[0], 2);
  hex(g.Data4[1], 2);
  out[n++] = u'-';
  for (int i = 2; i < 8; ++i) hex(g.Data4[i], 2);
  out[n++] = u'}';
  out[n] = 0;
}
}  // namespace

// Compares whole names, case included, and returns the first match: asking for ADAT (1) gives the
// entry with 0x6E7982E8, not the second of that name. The pointer refers to the static table and
// must not be freed.
const GUID* PinNameCategoryGuid(PCWSTR name) {
  for (const auto& c : kPinNameCategories) {
    ULONG i = 0;
    while (c.name[i] && c.name[i] == name[i]) ++i;
    if (!c.name[i] && !name[i]) return &c.guid;
  }
  return nullptr;
}

void DeviceObject::RegisterPinNames() {
  for (const auto& c : kPinNameCategories) {
    // The prefix takes 16 units and the GUID 38, so 55 with the terminator; the two appends cannot
    // be cut.
    WCHAR path[64];
    ULONG used = 0;
    WCHAR guid[39];
    GuidText(c.guid, guid);
    Append(path, 64, &used, u"MediaCategories\\");
    Append(path, 64, &used, guid);
    // The category's key under MediaCategories, which the system has.
    WCHAR full[128];
    ULONG fullUsed = 0;
    if (Append(full, 128, &fullUsed, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\") &&
        Append(full, 128, &fullUsed, path)) {
      // The registry takes a counted string, with the length in bytes and without the terminator.
      UNICODE_STRING name{USHORT(fullUsed * sizeof(WCHAR)), USHORT(fullUsed * sizeof(WCHAR)), full};
      OBJECT_ATTRIBUTES attributes;
      InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
      HANDLE key = nullptr;
      // Opens the key if it exists and creates it otherwise. The handle is not needed, since the
      // values below are written by path.
      if (NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr))) ZwClose(key);
    }
    // The path is relative to the Control key of the current control set, which is why it omits
    // the root used above. The length includes the terminator, as REG_SZ expects.
    RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, path, u"Name", REG_SZ, const_cast<PWSTR>(c.name),
                          (Units(c.name) + 1) * sizeof(WCHAR));
    ULONG zero = 0;
    RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, path, u"Display", REG_DWORD, &zero, sizeof zero);
  }
}

// ---------------------------------------------------------------------------
// Endpoint formats

namespace {
// Case folds the ASCII letters only; every other unit compares as it stands.
WCHAR FoldLetter(WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c + (u'a' - u'A')) : c; }
}  // namespace

// Skips the first four units of the instance text and compares the next kHardwareIdPrefixUnits
// with the prefix, ignoring the case of ASCII letters. A shorter text is refused first, so the
// loop never reads beyond it; a zero within the range also means no match.
bool EndpointMatchesHardwareId(const WCHAR* instance, ULONG instanceUnits, const WCHAR* prefix) {
  if (!instance || !prefix || instanceUnits < 4 + kHardwareIdPrefixUnits) return false;
  for (ULONG i = 0; i < kHardwareIdPrefixUnits; ++i) {
    WCHAR a = instance[4 + i], b = prefix[i];
    if (!a || !b) return false;
    if (FoldLetter(a) != FoldLetter(b)) return false;
  }
  return true;
}

// At raised IRQL the work is queued and success is returned at once, so the result does not say
// that the formats were written.
NTSTATUS DeviceObject::UpdateEndpointFormats(ULONG rate) {
  if (!hardwareIdPrefix) return STATUS_UNSUCCESSFUL;
  if (!AtPassive()) {
    QueueWork(
        [](DeviceObject* self, ULONG argument) {
          // The device may have been stopped between queueing and running; the formats are then
          // left alone.
          if (self->state == kPnpStarted) self->UpdateEndpointFormatsNow(argument);
        },
        rate, false);
    return STATUS_SUCCESS;
  }
  UpdateEndpointFormatsNow(rate);
  return STATUS_SUCCESS;
}

namespace {

// After the 16 bytes that precede the name, this leaves room for 259 units of it.
constexpr ULONG kEndpointKeyInfoBytes = 534;
// 175 units with the terminator. The Capture root has 83, so a key name of 38 units gives 83 + 1 +
// 38 + 11 = 133 and fits.
constexpr ULONG kEndpointPathBytes = 350;
constexpr ULONG kFormatValueBytes = 64;
constexpr ULONG kFormatHeaderBytes = 8;
constexpr ULONG kWaveFormatBytes = 18;  // WAVEFORMATEX up to its extra-size field

PCWSTR const kEndpointRoots[] = {
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture",
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render",
};
PCWSTR const kInstanceValue = u"{b3f8fa53-0004-438e-9003-51a46e139bfc},2";
PCWSTR const kFormatValues[3] = {
    u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0",
    u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0",
    u"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},2",
};

// Opens an existing key and never creates one. The length is given in bytes, so the path need not
// be terminated.
NTSTATUS OpenKey(PCWSTR path, ULONG pathBytes, HANDLE* key) {
  UNICODE_STRING name{USHORT(pathBytes), USHORT(pathBytes), const_cast<PWSTR>(path)};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenKey(key, KEY_ALL_ACCESS, &attributes);
}

// A value of at most `capacity` bytes: its type and length, the data in out.
struct ValueBuffer {
  KEY_VALUE_PARTIAL_INFORMATION info;
  UCHAR more[256];
};
// False for a missing value as well as for one longer than capacity, because a truncated read is
// not a success status. The type is left for the caller to check.
bool QueryValue(HANDLE key, PCWSTR valueName, ValueBuffer* buffer, ULONG capacity) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  ULONG length = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer,
                                    ULONG(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)) + capacity, &length);
  return NT_SUCCESS(status) && buffer->info.DataLength <= capacity;
}

// Bytes are combined one by one, lowest first, so neither the alignment of the data nor the
// machine's byte order matters.
ULONG Read32(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
USHORT Read16(const UCHAR* p) { return USHORT(p[0] | p[1] << 8); }
void Write32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = UCHAR(v >> (8 * i));
}
void Write16(UCHAR* p, USHORT v) {
  p[0] = UCHAR(v);
  p[1] = UCHAR(v >> 8);
}

// Rewrites one stored format: its rate (and the bytes per second), and for
// the engine's own format also a sample width other than 32 bits.
void UpdateFormatValue(HANDLE key, PCWSTR valueName, ULONG rate, bool widen) {
  ValueBuffer buffer{};
  if (!QueryValue(key, valueName, &buffer, kFormatValueBytes)) return;
  // At least 26 bytes are needed, the 8 of the header and 18 of the format, so the fixed fields
  // read below lie within the data.
  if (buffer.info.Type != REG_BINARY || buffer.info.DataLength < kFormatHeaderBytes + kWaveFormatBytes) return;
  UCHAR* format = buffer.info.Data + kFormatHeaderBytes;
  bool changed = false;
  // In the format the channel count is at offset 2, the rate at 4, the bytes per second at 8, the
  // frame size at 12 and the bits per sample at 14. A stored rate of 0 is left as it is.
  ULONG storedRate = Read32(format + 4);
  if (storedRate != 0 && storedRate != rate) {
    Write32(format + 4, rate);
    storedRate = rate;
    changed = true;
  }
  if (widen && Read16(format + 14) != 32) {
    USHORT channels = Read16(format + 2);
    Write16(format + 14, 32);
    // Four bytes per sample at 32 bits: two channels give a frame of 8 bytes.
    Write16(format + 12, USHORT(channels * 4));
    // An extensible format's valid bits follow its extra-size field.
    if (Read16(format) == 0xFFFE && buffer.info.DataLength >= kFormatHeaderBytes + kWaveFormatBytes + 2)
      Write16(format + kWaveFormatBytes, 32);
    changed = true;
  }
  // An unchanged value is not written back, which spares the registry a needless write.
  if (!changed) return;
  // Computed last because it depends on both edits. Stereo at 16 bits set to 96000 gives 4 * 96000
  // = 384000 without widening and 8 * 96000 = 768000 with it.
  Write32(format + 8, ULONG(Read16(format + 12)) * storedRate);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  ZwSetValueKey(key, &name, 0, buffer.info.Type, buffer.info.Data, buffer.info.DataLength);
}

}  // namespace

// Walks the capture and render endpoints and rewrites the formats of those that belong to this
// device. Uses paged pool and registry calls, so it must run at PASSIVE_LEVEL. A root that cannot
// be opened does not keep the other from being handled.
void DeviceObject::UpdateEndpointFormatsNow(ULONG rate) {
  for (PCWSTR root : kEndpointRoots) {
    HANDLE rootKey = nullptr;
    ULONG rootUnits = Units(root);
    if (!NT_SUCCESS(OpenKey(root, rootUnits * sizeof(WCHAR), &rootKey))) continue;
    auto* info = static_cast<PKEY_BASIC_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, kEndpointKeyInfoBytes, kTagEndpointKey));
    auto* path = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kEndpointPathBytes, kTagEndpointPath));
    // Without both buffers the loop body never runs, and the cleanup below still frees the one
    // that was obtained. An endpoint that cannot be used is skipped with continue; only a failed
    // enumeration ends the walk.
    for (ULONG index = 0; info && path; ++index) {
      ULONG length = 0;
      RtlZeroMemory(info, kEndpointKeyInfoBytes);
      if (!NT_SUCCESS(ZwEnumerateKey(rootKey, index, KeyBasicInformation, info, kEndpointKeyInfoBytes, &length)))
        break;
      // The name is counted in bytes and not terminated, so its length has to be carried along.
      ULONG nameUnits = info->NameLength / sizeof(WCHAR);
      ULONG nameLimit = (kEndpointKeyInfoBytes - ULONG(offsetof(KEY_BASIC_INFORMATION, Name))) / sizeof(WCHAR);
      if (nameUnits > nameLimit) continue;
      // root \ name \Properties, cut paths skipped.
      const ULONG capacity = kEndpointPathBytes / sizeof(WCHAR);
      ULONG used = 0;
      bool fits = Append(path, capacity, &used, root) && Append(path, capacity, &used, u"\\");
      // Copies the name unit by unit, because Append wants terminated text. A zero inside the name
      // makes the path unusable and the endpoint is skipped.
      for (ULONG i = 0; fits && i < nameUnits; ++i) {
        WCHAR unit[2] = {info->Name[i], 0};
        fits = unit[0] && Append(path, capacity, &used, unit);
      }
      fits = fits && Append(path, capacity, &used, u"\\Properties");
      if (!fits) continue;
      HANDLE key = nullptr;
      if (!NT_SUCCESS(OpenKey(path, used * sizeof(WCHAR), &key))) continue;
      ValueBuffer instance{};
      if (QueryValue(key, kInstanceValue, &instance, sizeof instance.more) && instance.info.Type == REG_SZ) {
        auto* text = reinterpret_cast<const WCHAR*>(instance.info.Data);
        ULONG units = instance.info.DataLength / sizeof(WCHAR);
        // A REG_SZ value may be stored without its terminator, so the scan is bounded by the data
        // length as well.
        ULONG n = 0;
        while (n < units && text[n]) ++n;
        if (EndpointMatchesHardwareId(text, n, hardwareIdPrefix)) {
          // Only the last of the three values is also widened to 32 bits; the first two just get
          // the new rate.
          for (ULONG v = 0; v < 3; ++v) UpdateFormatValue(key, kFormatValues[v], rate, v == 2);
        }
      }
      ZwClose(key);
    }
    if (info) ExFreePoolWithTag(info, kTagEndpointKey);
    if (path) ExFreePoolWithTag(path, kTagEndpointPath);
    ZwClose(rootKey);
  }
}
