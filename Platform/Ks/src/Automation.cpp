// Requests through a filter's automation table: properties, methods,
// enabling and disabling events; event generation.
#include <algorithm>

#include "KsInternal.h"

namespace KrKs {
namespace {

// The client's request and data, probed (for a user-mode caller) and copied
// into one pool block: the data first, then the request.
struct Copied {
  PVOID block = nullptr;
  PVOID data = nullptr;
  PKSIDENTIFIER request = nullptr;
  ~Copied() {
    if (block) ExFreePoolWithTag(block, kRequestTag);
  }
};

NTSTATUS CopyIn(PIRP irp, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength, Copied* copy) {
  size_t dataRoom = (size_t(outputLength) + 7) & ~size_t(7);
  __try {
    if (irp->RequestorMode == UserMode) {
      ProbeForRead(input, inputLength, 1);
      if (outputLength) ProbeForWrite(output, outputLength, 1);
    }
    copy->block = ExAllocatePoolWithTag(NonPagedPoolNx, dataRoom + inputLength, kRequestTag);
    if (!copy->block) return STATUS_INSUFFICIENT_RESOURCES;
    copy->data = outputLength ? copy->block : nullptr;
    copy->request = reinterpret_cast<PKSIDENTIFIER>(static_cast<char*>(copy->block) + dataRoom);
    std::memcpy(copy->request, input, inputLength);
    if (outputLength) std::memcpy(copy->data, output, outputLength);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    return GetExceptionCode();
  }
  irp->AssociatedIrp.SystemBuffer = copy->block;
  return STATUS_SUCCESS;
}

NTSTATUS CopyOut(PIRP irp, const Copied& copy, PVOID output, ULONG outputLength) {
  ULONG_PTR count = std::min<ULONG_PTR>(irp->IoStatus.Information, outputLength);
  irp->IoStatus.Information = count;
  if (!count) return STATUS_SUCCESS;
  __try {
    std::memcpy(output, copy.data, count);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    irp->IoStatus.Information = 0;
    return GetExceptionCode();
  }
  return STATUS_SUCCESS;
}

// The size rule of the request's data: 0 bytes asks for the size.
NTSTATUS CheckData(PIRP irp, ULONG outputLength, ULONG minData) {
  if (outputLength >= minData) return STATUS_SUCCESS;
  irp->IoStatus.Information = minData;
  return outputLength == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
}

const KSAUTOMATION_TABLE* TableOf(FilterImpl* filter) { return filter->pub.Descriptor->AutomationTable; }

NTSTATUS Property(FilterImpl* filter, PIRP irp, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength) {
  if (inputLength < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
  KSPROPERTY head;
  __try {
    if (irp->RequestorMode == UserMode) ProbeForRead(input, sizeof head, 1);
    std::memcpy(&head, input, sizeof head);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    return GetExceptionCode();
  }
  const KSAUTOMATION_TABLE* table = TableOf(filter);
  const KSPROPERTY_ITEM* item = nullptr;
  for (ULONG s = 0; table && s < table->PropertySetsCount && !item; ++s) {
    const KSPROPERTY_SET& set = table->PropertySets[s];
    if (!set.Set || *set.Set != head.Set) continue;
    ULONG size = table->PropertyItemSize ? table->PropertyItemSize : sizeof(KSPROPERTY_ITEM);
    for (ULONG i = 0; i < set.PropertiesCount; ++i) {
      auto* candidate = reinterpret_cast<const KSPROPERTY_ITEM*>(
          reinterpret_cast<const char*>(set.PropertyItem) + size_t(i) * size);
      if (candidate->PropertyId == head.Id) {
        item = candidate;
        break;
      }
    }
  }
  if (!item) return STATUS_NOT_FOUND;
  ULONG type = head.Flags & ~ULONG(KSPROPERTY_TYPE_TOPOLOGY);
  if (type != KSPROPERTY_TYPE_GET && type != KSPROPERTY_TYPE_SET) return STATUS_INVALID_PARAMETER;
  PFNKSHANDLER handler = type == KSPROPERTY_TYPE_GET ? item->GetPropertyHandler : item->SetPropertyHandler;
  if (!handler) return STATUS_NOT_FOUND;
  if (inputLength < std::max<ULONG>(item->MinProperty, sizeof(KSPROPERTY))) return STATUS_INVALID_BUFFER_SIZE;
  NTSTATUS status = CheckData(irp, outputLength, item->MinData);
  if (status != STATUS_SUCCESS) return status;
  Copied copy;
  status = CopyIn(irp, input, inputLength, output, outputLength, &copy);
  if (!NT_SUCCESS(status)) return status;
  irp->IoStatus.Information = type == KSPROPERTY_TYPE_GET ? outputLength : 0;
  status = handler(irp, copy.request, copy.data);
  irp->AssociatedIrp.SystemBuffer = nullptr;
  if (type == KSPROPERTY_TYPE_GET && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)) {
    NTSTATUS copied = CopyOut(irp, copy, output, outputLength);
    if (!NT_SUCCESS(copied)) return copied;
  } else if (type == KSPROPERTY_TYPE_SET) {
    irp->IoStatus.Information = 0;
  }
  return status;
}

NTSTATUS Method(FilterImpl* filter, PIRP irp, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength) {
  if (inputLength < sizeof(KSMETHOD)) return STATUS_INVALID_BUFFER_SIZE;
  KSMETHOD head;
  __try {
    if (irp->RequestorMode == UserMode) ProbeForRead(input, sizeof head, 1);
    std::memcpy(&head, input, sizeof head);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    return GetExceptionCode();
  }
  const KSAUTOMATION_TABLE* table = TableOf(filter);
  const KSMETHOD_ITEM* item = nullptr;
  for (ULONG s = 0; table && s < table->MethodSetsCount && !item; ++s) {
    const KSMETHOD_SET& set = table->MethodSets[s];
    if (!set.Set || *set.Set != head.Set) continue;
    ULONG size = table->MethodItemSize ? table->MethodItemSize : sizeof(KSMETHOD_ITEM);
    for (ULONG i = 0; i < set.MethodsCount; ++i) {
      auto* candidate = reinterpret_cast<const KSMETHOD_ITEM*>(reinterpret_cast<const char*>(set.MethodItem) +
                                                               size_t(i) * size);
      if (candidate->MethodId == head.Id) {
        item = candidate;
        break;
      }
    }
  }
  if (!item || !item->MethodHandler) return STATUS_NOT_FOUND;
  if (inputLength < std::max<ULONG>(item->MinMethod, sizeof(KSMETHOD))) return STATUS_INVALID_BUFFER_SIZE;
  NTSTATUS status = CheckData(irp, outputLength, item->MinData);
  if (status != STATUS_SUCCESS) return status;
  Copied copy;
  status = CopyIn(irp, input, inputLength, output, outputLength, &copy);
  if (!NT_SUCCESS(status)) return status;
  // A method that reads answers data; one that only writes answers none.
  bool answers = (item->Flags & KSMETHOD_TYPE_READ) != 0;
  irp->IoStatus.Information = answers ? outputLength : 0;
  status = item->MethodHandler(irp, copy.request, copy.data);
  irp->AssociatedIrp.SystemBuffer = nullptr;
  if (answers && NT_SUCCESS(status)) {
    NTSTATUS copied = CopyOut(irp, copy, output, outputLength);
    if (!NT_SUCCESS(copied)) return copied;
  } else if (!answers) {
    irp->IoStatus.Information = 0;
  }
  return status;
}

void ReleaseEntry(EventImpl* entry) {
  if (entry->pub.EventItem && entry->pub.EventItem->RemoveHandler)
    entry->pub.EventItem->RemoveHandler(entry->pub.FileObject, &entry->pub);
  if (entry->pub.Reserved) ObDereferenceObject(entry->pub.Reserved);
  ExFreePoolWithTag(entry, kEventTag);
}

NTSTATUS EnableEvent(FilterImpl* filter, PIRP irp, PVOID input, ULONG inputLength, PVOID output,
                     ULONG outputLength) {
  if (inputLength < sizeof(KSEVENT)) return STATUS_INVALID_BUFFER_SIZE;
  KSEVENT head;
  __try {
    if (irp->RequestorMode == UserMode) ProbeForRead(input, sizeof head, 1);
    std::memcpy(&head, input, sizeof head);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    return GetExceptionCode();
  }
  const KSAUTOMATION_TABLE* table = TableOf(filter);
  const KSEVENT_SET* eventSet = nullptr;
  const KSEVENT_ITEM* item = nullptr;
  for (ULONG s = 0; table && s < table->EventSetsCount && !item; ++s) {
    const KSEVENT_SET& set = table->EventSets[s];
    if (!set.Set || *set.Set != head.Set) continue;
    ULONG size = table->EventItemSize ? table->EventItemSize : sizeof(KSEVENT_ITEM);
    for (ULONG i = 0; i < set.EventsCount; ++i) {
      auto* candidate = reinterpret_cast<const KSEVENT_ITEM*>(reinterpret_cast<const char*>(set.EventItem) +
                                                              size_t(i) * size);
      if (candidate->EventId == head.Id) {
        eventSet = &set;
        item = candidate;
        break;
      }
    }
  }
  if (!item) return STATUS_NOT_FOUND;
  if ((head.Flags & ~ULONG(KSEVENT_TYPE_TOPOLOGY)) != KSEVENT_TYPE_ENABLE) return STATUS_INVALID_PARAMETER;
  if (outputLength < std::max<ULONG>(sizeof(KSEVENTDATA), item->DataInput)) return STATUS_BUFFER_TOO_SMALL;
  KSEVENTDATA data;
  __try {
    if (irp->RequestorMode == UserMode) ProbeForRead(output, sizeof data, 1);
    std::memcpy(&data, output, sizeof data);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    return GetExceptionCode();
  }
  if (data.NotificationType != KSEVENTF_EVENT_HANDLE) return STATUS_NOT_SUPPORTED;
  PVOID event = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(data.EventHandle.Event, EVENT_MODIFY_STATE, *ExEventObjectType,
                                              irp->RequestorMode, &event, nullptr);
  if (!NT_SUCCESS(status)) return status;
  ULONG size = ULONG(sizeof(EventImpl)) + item->ExtraEntryData;
  auto* entry = static_cast<EventImpl*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kEventTag));
  if (!entry) {
    ObDereferenceObject(event);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(entry, 0, size);
  InitializeListHead(&entry->pub.ListEntry);
  entry->data = data;
  entry->userData = output;
  entry->size = size;
  entry->pub.EventData = &entry->data;
  entry->pub.NotificationType = data.NotificationType;
  entry->pub.EventSet = eventSet;
  entry->pub.EventItem = item;
  entry->pub.FileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
  entry->pub.Reserved = event;
  status = item->AddHandler ? item->AddHandler(irp, &entry->data, &entry->pub)
                            : KsDefaultAddEventHandler(irp, &entry->data, &entry->pub);
  if (!NT_SUCCESS(status)) {
    // Not on any list: no remove handler runs.
    entry->pub.EventItem = nullptr;
    ReleaseEntry(entry);
  }
  return status;
}

// Takes the entries of a file (all, or the one the client's address names)
// off the list.
void TakeEntries(FilterImpl* filter, PFILE_OBJECT file, bool all, PVOID userData, std::vector<EventImpl*>* out) {
  KIRQL irql;
  KeAcquireSpinLock(&filter->events.lock, &irql);
  for (PLIST_ENTRY e = filter->events.head.Flink; e != &filter->events.head;) {
    auto* entry = reinterpret_cast<EventImpl*>(e);
    e = e->Flink;
    if (entry->pub.FileObject != file || (!all && entry->userData != userData)) continue;
    RemoveEntryList(&entry->pub.ListEntry);
    InitializeListHead(&entry->pub.ListEntry);
    out->push_back(entry);
    if (!all) break;
  }
  KeReleaseSpinLock(&filter->events.lock, irql);
}

NTSTATUS DisableEvent(FilterImpl* filter, PIRP irp, PVOID input, ULONG inputLength) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  std::vector<EventImpl*> taken;
  if (inputLength == 0) {
    TakeEntries(filter, file, true, nullptr, &taken);
  } else {
    if (inputLength < sizeof(KSEVENTDATA)) return STATUS_INVALID_BUFFER_SIZE;
    TakeEntries(filter, file, false, input, &taken);
    if (taken.empty()) return STATUS_UNSUCCESSFUL;
  }
  for (EventImpl* entry : taken) ReleaseEntry(entry);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DispatchAutomation(FilterImpl* filter, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto& p = stack->Parameters.DeviceIoControl;
  PVOID input = p.Type3InputBuffer;
  PVOID output = irp->UserBuffer;
  ULONG inputLength = input ? p.InputBufferLength : 0;
  ULONG outputLength = output ? p.OutputBufferLength : 0;
  irp->IoStatus.Information = 0;
  switch (p.IoControlCode) {
    case IOCTL_KS_PROPERTY:
      return Property(filter, irp, input, inputLength, output, outputLength);
    case IOCTL_KS_METHOD:
      return Method(filter, irp, input, inputLength, output, outputLength);
    case IOCTL_KS_ENABLE_EVENT:
      return EnableEvent(filter, irp, input, inputLength, output, outputLength);
    case IOCTL_KS_DISABLE_EVENT:
      return DisableEvent(filter, irp, input, inputLength);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

void FreeFileEvents(FilterImpl* filter, PFILE_OBJECT file) {
  std::vector<EventImpl*> taken;
  TakeEntries(filter, file, true, nullptr, &taken);
  for (EventImpl* entry : taken) ReleaseEntry(entry);
}

}  // namespace KrKs

using namespace KrKs;

NTSTATUS KsDefaultAddEventHandler(PIRP Irp, PKSEVENTDATA EventData, PKSEVENT_ENTRY EventEntry) {
  (void)EventData;
  PFILE_OBJECT file = Irp ? IoGetCurrentIrpStackLocation(Irp)->FileObject : nullptr;
  Kind kind;
  if (!file || !KindOf(file->FsContext, &kind) || kind != Kind::Filter) return STATUS_INVALID_PARAMETER;
  auto* filter = static_cast<FilterImpl*>(file->FsContext);
  EventEntry->Object = &filter->pub;
  KIRQL irql;
  KeAcquireSpinLock(&filter->events.lock, &irql);
  InsertTailList(&filter->events.head, &EventEntry->ListEntry);
  KeReleaseSpinLock(&filter->events.lock, irql);
  return STATUS_SUCCESS;
}

void KsGenerateEvents(PVOID Object, const GUID* EventSet, ULONG EventId, ULONG DataSize, PVOID Data,
                      PFNKSGENERATEEVENTCALLBACK CallBack, PVOID CallBackContext) {
  (void)DataSize;
  (void)Data;
  Kind kind;
  if (!KindOf(Object, &kind) || kind != Kind::Filter) return;
  auto* filter = static_cast<FilterImpl*>(Object);
  KIRQL irql;
  KeAcquireSpinLock(&filter->events.lock, &irql);
  for (PLIST_ENTRY e = filter->events.head.Flink; e != &filter->events.head; e = e->Flink) {
    auto* entry = reinterpret_cast<EventImpl*>(e);
    if (EventSet && (!entry->pub.EventSet->Set || *entry->pub.EventSet->Set != *EventSet)) continue;
    if (entry->pub.EventItem->EventId != EventId) continue;
    if (CallBack && !CallBack(CallBackContext, &entry->pub)) continue;
    KeSetEvent(static_cast<PRKEVENT>(entry->pub.Reserved), IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&filter->events.lock, irql);
}
