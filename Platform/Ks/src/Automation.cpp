// Requests through a filter's automation table: properties, methods,
// enabling and disabling events; event generation.
#include <algorithm>
#include <utility>

#include "KsInternal.h"

namespace KrKs {
namespace {

// The client's request and data, probed (for a user-mode caller) and copied
// into one pool block: the data first, then the request.
struct Copied {
  // This pointer alone owns memory; data and request point inside the same block. A null block
  // makes the destructor do nothing, and RunHandler relies on that when a pending request takes
  // the block with it.
  PVOID block = nullptr;
  PVOID data = nullptr;
  PKSIDENTIFIER request = nullptr;
  ~Copied() {
    if (block) ExFreePoolWithTag(block, kRequestTag);
  }
};

// Every touch of the caller's two buffers happens under the exception handler, so an unmapped or
// changed page becomes a status. On failure the block may already be allocated; the caller's
// Copied object frees it.
NTSTATUS CopyIn(PIRP irp, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength, Copied* copy) {
  // The data room is rounded up to a multiple of 8 so the request behind it starts aligned: 13
  // bytes of output give (13 + 7) & ~7 = 16, and 0 bytes give 0, which puts the request at the
  // block's start.
  size_t dataRoom = (size_t(outputLength) + 7) & ~size_t(7);
  __try {
    // Probing raises for addresses outside the user range, so it must be skipped for kernel-mode
    // callers, whose buffers lie there legitimately.
    if (irp->RequestorMode == UserMode) {
      ProbeForRead(input, inputLength, 1);
      if (outputLength) ProbeForWrite(output, outputLength, 1);
    }
    copy->block = ExAllocatePoolWithTag(NonPagedPoolNx, dataRoom + inputLength, kRequestTag);
    if (!copy->block) return STATUS_INSUFFICIENT_RESOURCES;
    copy->data = outputLength ? copy->block : nullptr;
    copy->request = reinterpret_cast<PKSIDENTIFIER>(static_cast<char*>(copy->block) + dataRoom);
    std::memcpy(copy->request, input, inputLength);
    // The output buffer is copied in as well, because for a set property it carries the value that
    // the handler reads.
    if (outputLength) std::memcpy(copy->data, output, outputLength);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    return GetExceptionCode();
  }
  // Set only once both copies have succeeded, so a failed copy never leaves the request pointing
  // at a block that Copied is about to free.
  irp->AssociatedIrp.SystemBuffer = copy->block;
  return STATUS_SUCCESS;
}

NTSTATUS CopyOut(PIRP irp, const Copied& copy, PVOID output, ULONG outputLength) {
  // Information is what the handler says it wrote. It is capped by the caller's room: a handler
  // that reports 100 bytes for a 64-byte buffer has 64 copied and 64 reported.
  ULONG_PTR count = std::min<ULONG_PTR>(irp->IoStatus.Information, outputLength);
  irp->IoStatus.Information = count;
  if (!count) return STATUS_SUCCESS;
  __try {
    std::memcpy(output, copy.data, count);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    // The copy may fail halfway, so no byte count is reported with the exception's status.
    irp->IoStatus.Information = 0;
    return GetExceptionCode();
  }
  return STATUS_SUCCESS;
}

// The size rule of the request's data: 0 bytes asks for the size.
NTSTATUS CheckData(PIRP irp, ULONG outputLength, ULONG minData) {
  // With minData 16, a length of 0 gives STATUS_BUFFER_OVERFLOW and a length of 8 gives
  // STATUS_BUFFER_TOO_SMALL, both with Information 16. A minData of 0 accepts any length,
  // including none.
  if (outputLength >= minData) return STATUS_SUCCESS;
  irp->IoStatus.Information = minData;
  return outputLength == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
}

// The item of a set and id in one of a table's arrays of sets.
template <class Set, class Item>
const Item* Find(const Set* sets, ULONG setCount, ULONG itemSize, const KSIDENTIFIER& head, ULONG Set::*count,
                 const Item* Set::*items, ULONG Item::*id, const Set** foundSet = nullptr) {
  // A table may leave its item size 0, meaning the plain item type. A larger size is the stride
  // between items that carry extra fields behind the standard ones, which is why the items are
  // walked by bytes and not by array index.
  if (!itemSize) itemSize = sizeof(Item);
  for (ULONG s = 0; sets && s < setCount; ++s) {
    const Set& set = sets[s];
    // A set without a GUID is passed over. A matching set that lacks the id doesn't end the
    // search, so one GUID may be spread over several sets of the array; the first item with the id
    // wins.
    if (!set.Set || *set.Set != head.Set) continue;
    for (ULONG i = 0; i < set.*count; ++i) {
      auto* item = reinterpret_cast<const Item*>(reinterpret_cast<const char*>(set.*items) + size_t(i) * itemSize);
      if (item->*id == head.Id) {
        if (foundSet) *foundSet = &set;
        return item;
      }
    }
  }
  return nullptr;
}

// Reads the identifier at the head of a request.
NTSTATUS ReadHead(PIRP irp, PVOID input, ULONG inputLength, KSIDENTIFIER* head) {
  if (inputLength < sizeof(KSIDENTIFIER)) return STATUS_INVALID_BUFFER_SIZE;
  __try {
    if (irp->RequestorMode == UserMode) ProbeForRead(input, sizeof *head, 1);
    std::memcpy(head, input, sizeof *head);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    return GetExceptionCode();
  }
  return STATUS_SUCCESS;
}

// Size checks, copies, the handler, the copy back.
NTSTATUS RunHandler(PIRP irp, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength, ULONG minRequest,
                    ULONG minData, bool answers, PFNKSHANDLER handler) {
  // The item's minimum may be smaller than an identifier, or 0, so the larger of the two is
  // required.
  if (inputLength < std::max<ULONG>(minRequest, sizeof(KSIDENTIFIER))) return STATUS_INVALID_BUFFER_SIZE;
  NTSTATUS status = CheckData(irp, outputLength, minData);
  if (status != STATUS_SUCCESS) return status;
  Copied copy;
  status = CopyIn(irp, input, inputLength, output, outputLength, &copy);
  if (!NT_SUCCESS(status)) return status;
  // Preset to the full length, so a handler that fills the whole buffer need not set it; one that
  // writes less lowers it.
  irp->IoStatus.Information = answers ? outputLength : 0;
  // A handler may keep the request pending and complete it later: the copy
  // then goes with the request, as a buffered reply that its completion
  // copies back to the caller's buffer (never more than it holds) and frees.
  constexpr ULONG kBuffered = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
  irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (answers && outputLength ? IRP_INPUT_OPERATION : 0);
  irp->UserBuffer = output;
  irp->Overlay.AllocationSize.QuadPart = outputLength;
  // Ownership leaves the Copied object before the handler runs. Were it still held at a pending
  // return, the destructor would free a block that the request still uses.
  PVOID block = std::exchange(copy.block, nullptr);
  status = handler(irp, copy.request, copy.data);
  // Pending: the request (and the copy) may already be gone.
  if (status == STATUS_PENDING) return status;
  // The handler finished in place, so the block is taken back and freed on return. The flags and
  // SystemBuffer must be cleared too, or completing the request would copy from the block and free
  // it a second time.
  copy.block = block;
  irp->Flags &= ~kBuffered;
  irp->AssociatedIrp.SystemBuffer = nullptr;
  if (!answers) {
    irp->IoStatus.Information = 0;
  } else if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
    NTSTATUS copied = CopyOut(irp, copy, output, outputLength);
    if (!NT_SUCCESS(copied)) return copied;
  }
  return status;
}

NTSTATUS Property(const KSAUTOMATION_TABLE* table, PIRP irp, PVOID input, ULONG inputLength, PVOID output,
                  ULONG outputLength) {
  KSPROPERTY head;
  NTSTATUS status = ReadHead(irp, input, inputLength, &head);
  if (!NT_SUCCESS(status)) return status;
  const KSPROPERTY_ITEM* item =
      table ? Find(table->PropertySets, table->PropertySetsCount, table->PropertyItemSize, head,
                   &KSPROPERTY_SET::PropertiesCount, &KSPROPERTY_SET::PropertyItem, &KSPROPERTY_ITEM::PropertyId)
            : nullptr;
  if (!item) return STATUS_NOT_FOUND;
  // The topology bit is only a modifier and is masked off. What is left must be exactly get or
  // exactly set; both bits together, or any further flag, are refused.
  ULONG type = head.Flags & ~ULONG(KSPROPERTY_TYPE_TOPOLOGY);
  if (type != KSPROPERTY_TYPE_GET && type != KSPROPERTY_TYPE_SET) return STATUS_INVALID_PARAMETER;
  PFNKSHANDLER handler = type == KSPROPERTY_TYPE_GET ? item->GetPropertyHandler : item->SetPropertyHandler;
  if (!handler) return STATUS_NOT_FOUND;
  // For a get the output buffer receives the answer; for a set it holds the value, so RunHandler
  // is told not to copy anything back.
  return RunHandler(irp, input, inputLength, output, outputLength, item->MinProperty, item->MinData,
                    type == KSPROPERTY_TYPE_GET, handler);
}

// Unlike a property, the direction comes from the table item's flags and not from the flags in the
// request.
NTSTATUS Method(const KSAUTOMATION_TABLE* table, PIRP irp, PVOID input, ULONG inputLength, PVOID output,
                ULONG outputLength) {
  KSMETHOD head;
  NTSTATUS status = ReadHead(irp, input, inputLength, &head);
  if (!NT_SUCCESS(status)) return status;
  const KSMETHOD_ITEM* item =
      table ? Find(table->MethodSets, table->MethodSetsCount, table->MethodItemSize, head,
                   &KSMETHOD_SET::MethodsCount, &KSMETHOD_SET::MethodItem, &KSMETHOD_ITEM::MethodId)
            : nullptr;
  if (!item || !item->MethodHandler) return STATUS_NOT_FOUND;
  // A method that reads answers data; one that only writes answers none.
  return RunHandler(irp, input, inputLength, output, outputLength, item->MinMethod, item->MinData,
                    (item->Flags & KSMETHOD_TYPE_READ) != 0, item->MethodHandler);
}

// The entry must already be off its list. The remove handler comes first, since it is given the
// entry and may still use its event; then the event's reference is dropped, and last the memory is
// freed.
void ReleaseEntry(EventImpl* entry) {
  if (entry->pub.EventItem && entry->pub.EventItem->RemoveHandler)
    entry->pub.EventItem->RemoveHandler(entry->pub.FileObject, &entry->pub);
  if (entry->pub.Reserved) ObDereferenceObject(entry->pub.Reserved);
  ExFreePoolWithTag(entry, kEventTag);
}

NTSTATUS EnableEvent(const KSAUTOMATION_TABLE* table, PIRP irp, PVOID input, ULONG inputLength, PVOID output,
                     ULONG outputLength) {
  KSEVENT head;
  NTSTATUS status = ReadHead(irp, input, inputLength, &head);
  if (!NT_SUCCESS(status)) return status;
  const KSEVENT_SET* eventSet = nullptr;
  const KSEVENT_ITEM* item =
      table ? Find(table->EventSets, table->EventSetsCount, table->EventItemSize, head, &KSEVENT_SET::EventsCount,
                   &KSEVENT_SET::EventItem, &KSEVENT_ITEM::EventId, &eventSet)
            : nullptr;
  if (!item) return STATUS_NOT_FOUND;
  // Only a plain enable is served, with or without the topology bit.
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
  // The handle is resolved with the caller's own mode and asks only for the right to signal. The
  // reference keeps the event alive after the client closes its handle, until ReleaseEntry drops
  // it.
  status = ObReferenceObjectByHandle(data.EventHandle.Event, EVENT_MODIFY_STATE, *ExEventObjectType,
                                              irp->RequestorMode, &event, nullptr);
  if (!NT_SUCCESS(status)) return status;
  // The table item can ask for extra bytes behind the entry for its handlers' use; they are zeroed
  // along with the rest.
  ULONG size = ULONG(sizeof(EventImpl)) + item->ExtraEntryData;
  auto* entry = static_cast<EventImpl*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kEventTag));
  if (!entry) {
    ObDereferenceObject(event);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(entry, 0, size);
  InitializeListHead(&entry->pub.ListEntry);
  entry->data = data;
  // The client's address serves as the key of this entry: DisableEvent finds it by comparing this
  // pointer. The address is kept for comparison, while the data itself is used from the entry's
  // copy.
  entry->userData = output;
  entry->size = size;
  entry->pub.EventData = &entry->data;
  entry->pub.NotificationType = data.NotificationType;
  // The entry points into the automation table and doesn't copy from it, so the table must outlive
  // the entry; KsGenerateEvents and ReleaseEntry both read through these pointers.
  entry->pub.EventSet = eventSet;
  entry->pub.EventItem = item;
  entry->pub.FileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
  entry->pub.Reserved = event;
  // An item's own add handler takes over the job of putting the entry on a list; without one, the
  // entry goes on the list of the object behind the file.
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
void TakeEntries(EventList* events, PFILE_OBJECT file, bool all, PVOID userData, std::vector<EventImpl*>* out) {
  if (!events) return;
  KIRQL irql;
  KeAcquireSpinLock(&events->lock, &irql);
  for (PLIST_ENTRY e = events->head.Flink; e != &events->head;) {
    auto* entry = reinterpret_cast<EventImpl*>(e);
    // The step to the next entry must come before the unlinking, because the entry's links are
    // then reset to point at itself and the loop would never leave it.
    e = e->Flink;
    if (entry->pub.FileObject != file || (!all && entry->userData != userData)) continue;
    RemoveEntryList(&entry->pub.ListEntry);
    InitializeListHead(&entry->pub.ListEntry);
    out->push_back(entry);
    // A single disable takes just the first match. If the same address was enabled twice, the
    // second entry stays for another disable.
    if (!all) break;
  }
  KeReleaseSpinLock(&events->lock, irql);
}

// An empty input disables all the file's events and succeeds even if there were none. Otherwise
// the input must be the address that was given when enabling; it is only compared and never read.
NTSTATUS DisableEvent(PIRP irp, PVOID input, ULONG inputLength) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  EventList* events = EventsOf(file ? file->FsContext : nullptr);
  std::vector<EventImpl*> taken;
  if (inputLength == 0) {
    TakeEntries(events, file, true, nullptr, &taken);
  } else {
    if (inputLength < sizeof(KSEVENTDATA)) return STATUS_INVALID_BUFFER_SIZE;
    TakeEntries(events, file, false, input, &taken);
    if (taken.empty()) return STATUS_UNSUCCESSFUL;
  }
  for (EventImpl* entry : taken) ReleaseEntry(entry);
  return STATUS_SUCCESS;
}

}  // namespace

// Nothing is completed here: the caller completes the request with the returned status, except for
// STATUS_PENDING, when the handler has kept it.
NTSTATUS DispatchAutomation(const KSAUTOMATION_TABLE* table, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto& p = stack->Parameters.DeviceIoControl;
  PVOID input = p.Type3InputBuffer;
  PVOID output = irp->UserBuffer;
  // A null pointer forces its length to 0, so the later length checks also cover missing buffers.
  ULONG inputLength = input ? p.InputBufferLength : 0;
  ULONG outputLength = output ? p.OutputBufferLength : 0;
  irp->IoStatus.Information = 0;
  switch (p.IoControlCode) {
    case IOCTL_KS_PROPERTY:
      return Property(table, irp, input, inputLength, output, outputLength);
    case IOCTL_KS_METHOD:
      return Method(table, irp, input, inputLength, output, outputLength);
    case IOCTL_KS_ENABLE_EVENT:
      return EnableEvent(table, irp, input, inputLength, output, outputLength);
    case IOCTL_KS_DISABLE_EVENT:
      return DisableEvent(irp, input, inputLength);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

// Does the same buffer setup as DispatchAutomation for a property that is answered outside a
// table. The result says whether the head could be read; the buffers are kept in the request for a
// later RunOwnHandler.
bool ReadPropertyHead(PIRP irp, PropertyRequest* request, NTSTATUS* status) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto& p = stack->Parameters.DeviceIoControl;
  request->input = p.Type3InputBuffer;
  request->output = irp->UserBuffer;
  request->inputLength = request->input ? p.InputBufferLength : 0;
  request->outputLength = request->output ? p.OutputBufferLength : 0;
  *status = ReadHead(irp, request->input, request->inputLength, &request->head);
  return NT_SUCCESS(*status);
}

NTSTATUS RunOwnHandler(PIRP irp, const PropertyRequest& r, ULONG minProperty, ULONG minData, bool get,
                       PFNKSHANDLER handler) {
  return RunHandler(irp, r.input, r.inputLength, r.output, r.outputLength, minProperty, minData, get, handler);
}

// Must run while the object that holds the list still exists, as the lock and the list head are
// part of it.
void FreeFileEvents(EventList* events, PFILE_OBJECT file) {
  std::vector<EventImpl*> taken;
  TakeEntries(events, file, true, nullptr, &taken);
  for (EventImpl* entry : taken) ReleaseEntry(entry);
}

}  // namespace KrKs

using namespace KrKs;

NTSTATUS KsDefaultAddEventHandler(PIRP Irp, PKSEVENTDATA EventData, PKSEVENT_ENTRY EventEntry) {
  (void)EventData;
  PFILE_OBJECT file = Irp ? IoGetCurrentIrpStackLocation(Irp)->FileObject : nullptr;
  EventList* events = EventsOf(file ? file->FsContext : nullptr);
  if (!events) return STATUS_INVALID_PARAMETER;
  // A non-null list implies that there was a file, so file can be followed here without another
  // check.
  EventEntry->Object = file->FsContext;
  KIRQL irql;
  KeAcquireSpinLock(&events->lock, &irql);
  InsertTailList(&events->head, &EventEntry->ListEntry);
  KeReleaseSpinLock(&events->lock, irql);
  return STATUS_SUCCESS;
}

// A null EventSet matches entries of any set, but the id must always match. Signalled entries stay
// on the list, so each later call signals them again.
void KsGenerateEvents(PVOID Object, const GUID* EventSet, ULONG EventId, ULONG DataSize, PVOID Data,
                      PFNKSGENERATEEVENTCALLBACK CallBack, PVOID CallBackContext) {
  (void)DataSize;
  (void)Data;
  EventList* events = EventsOf(Object);
  if (!events) return;
  KIRQL irql;
  // Holding the lock keeps entries alive during the walk, since TakeEntries needs it to unlink one
  // before release. The callback therefore runs at DISPATCH_LEVEL and must not wait, nor enable or
  // disable events on this object.
  KeAcquireSpinLock(&events->lock, &irql);
  for (PLIST_ENTRY e = events->head.Flink; e != &events->head; e = e->Flink) {
    auto* entry = reinterpret_cast<EventImpl*>(e);
    if (EventSet && (!entry->pub.EventSet->Set || *entry->pub.EventSet->Set != *EventSet)) continue;
    if (entry->pub.EventItem->EventId != EventId) continue;
    if (CallBack && !CallBack(CallBackContext, &entry->pub)) continue;
    KeSetEvent(static_cast<PRKEVENT>(entry->pub.Reserved), IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&events->lock, irql);
}
