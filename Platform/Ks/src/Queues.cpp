// Cancelable IRP queues, the completion of pended requests, reference clocks.
#include "KsInternal.h"

namespace {

// Keeps the queue's lock pointer in the IRP itself, because a cancel routine is handed only the
// IRP and has no other way to find the lock.
PKSPIN_LOCK& LockOf(PIRP irp) { return reinterpret_cast<PKSPIN_LOCK&>(irp->Tail.Overlay.DriverContext[3]); }

}  // namespace

void KsAddIrpToCancelableQueue(PLIST_ENTRY QueueHead, PKSPIN_LOCK SpinLock, PIRP Irp,
                               KSLIST_ENTRY_LOCATION ListLocation, PDRIVER_CANCEL DriverCancel) {
  if (!DriverCancel) DriverCancel = &KsCancelRoutine;
  LockOf(Irp) = SpinLock;
  KIRQL irql;
  KeAcquireSpinLock(SpinLock, &irql);
  if (ListLocation == KsListEntryHead)
    InsertHeadList(QueueHead, &Irp->Tail.Overlay.ListEntry);
  else
    InsertTailList(QueueHead, &Irp->Tail.Overlay.ListEntry);
  // IoCancelIrp sets Cancel before it takes the routine, so either it finds this routine or the
  // test below sees Cancel. A null from the second exchange means the cancel routine has already
  // been claimed; it waits for this lock, then unlinks and completes the IRP.
  IoSetCancelRoutine(Irp, DriverCancel);
  // Cancelled before the routine was in place: take it back out ourselves.
  if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr)) {
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(SpinLock, irql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return;
  }
  KeReleaseSpinLock(SpinLock, irql);
}

PIRP KsRemoveIrpFromCancelableQueue(PLIST_ENTRY QueueHead, PKSPIN_LOCK SpinLock, KSLIST_ENTRY_LOCATION ListLocation,
                                    KSIRP_REMOVAL_OPERATION RemovalOperation) {
  bool remove = RemovalOperation == KsAcquireAndRemove || RemovalOperation == KsAcquireAndRemoveOnlySingleItem;
  KIRQL irql;
  KeAcquireSpinLock(SpinLock, &irql);
  PIRP found = nullptr;
  for (PLIST_ENTRY e = ListLocation == KsListEntryHead ? QueueHead->Flink : QueueHead->Blink; e != QueueHead;
       e = ListLocation == KsListEntryHead ? e->Flink : e->Blink) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    // With a cancelled A ahead of a live B, KsAcquireAndRemove from the head returns B, while the
    // single-item operations stop at A and return null.
    if (irp->Cancel) {
      if (RemovalOperation == KsAcquireOnlySingleItem || RemovalOperation == KsAcquireAndRemoveOnlySingleItem) break;
      continue;
    }
    if (remove) {
      // Its cancel routine may be running: then it is not ours to take.
      if (!IoSetCancelRoutine(irp, nullptr)) continue;
      RemoveEntryList(e);
    }
    // Without removal the IRP stays linked with its cancel routine armed, so it can still be
    // cancelled once the lock is dropped.
    found = irp;
    break;
  }
  KeReleaseSpinLock(SpinLock, irql);
  return found;
}

void KsRemoveSpecificIrpFromCancelableQueue(PIRP Irp) {
  PKSPIN_LOCK lock = LockOf(Irp);
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  // Linked to itself, the entry can go through RemoveEntryList again without touching the queue.
  InitializeListHead(&Irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(lock, irql);
}

void KsCancelIo(PLIST_ENTRY QueueHead, PKSPIN_LOCK SpinLock) {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(SpinLock, &irql);
    PIRP victim = nullptr;
    for (PLIST_ENTRY e = QueueHead->Flink; e != QueueHead; e = e->Flink) {
      PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
      if (!irp->Cancel) {
        victim = irp;
        break;
      }
    }
    // The lock must be dropped first: IoCancelIrp calls the cancel routine on this thread, and
    // KsCancelRoutine takes the same lock. The list may change meanwhile, so each pass restarts at
    // the head.
    KeReleaseSpinLock(SpinLock, irql);
    if (!victim) return;
    IoCancelIrp(victim);
  }
}

void KsCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  (void)DeviceObject;
  // Cancel routines are entered holding the system-wide cancel spin lock, which must be released
  // at the IRQL saved in the IRP.
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  PKSPIN_LOCK lock = LockOf(Irp);
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(lock, irql);
  Irp->IoStatus.Status = STATUS_CANCELLED;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// IoStatus must be filled in beforehand, and the IRP not touched afterwards.
void KsCompletePendingRequest(PIRP Irp) { IoCompleteRequest(Irp, IO_NO_INCREMENT); }

