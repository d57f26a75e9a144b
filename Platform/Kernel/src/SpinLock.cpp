// Spin locks: a lock word holding its owner thread, so recursion and a
// release by a non-owner are caught.
#include <thread>

#include "KernelInternal.h"

namespace {

using KrKernel::ReportBugCheck;

// The address of the thread's own state serves as its tag. It is never zero, which leaves zero to
// mean a free lock.
ULONG_PTR SelfTag() { return reinterpret_cast<ULONG_PTR>(&KrKernel::Self()); }

// Gives up the processor on every 64th failed try, so a waiting thread does not keep the owner
// from running.
void Pause(unsigned& spins) {
  if (++spins % 64 == 0) std::this_thread::yield();
}

// Takes the lock at the current (already raised) IRQL.
void Acquire(PKSPIN_LOCK lock, const char* routine) {
  ULONG_PTR self = SelfTag();
  // A relaxed load is enough, because only this thread ever stores its own tag. Without the test a
  // recursive acquire would spin forever, waiting for itself.
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == self) {
    ReportBugCheck(SPIN_LOCK_ALREADY_OWNED, ULONG_PTR(lock), 0, 0, 0, routine);
    return;
  }
  unsigned spins = 0;
  for (;;) {
    // Must be reset on each pass, since a failed exchange overwrites it with the value found in
    // the lock.
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    Pause(spins);
  }
}

// Makes a single attempt. A lock already held by this thread simply gives false, with no bug
// check.
bool TryAcquire(PKSPIN_LOCK lock) {
  ULONG_PTR expected = 0;
  return __atomic_compare_exchange_n(lock, &expected, SelfTag(), false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

// The result tells the caller whether the lock was really given up, and KeReleaseSpinLock lowers
// the IRQL only then.
bool Release(PKSPIN_LOCK lock, const char* routine) {
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != SelfTag()) {
    ReportBugCheck(SPIN_LOCK_NOT_OWNED, ULONG_PTR(lock), 0, 0, 0, routine);
    return false;
  }
  // Release order pairs with the acquire exchange, so the next owner sees all writes made under
  // the lock.
  __atomic_store_n(lock, ULONG_PTR(0), __ATOMIC_RELEASE);
  return true;
}

// The sign bit marks an exclusive holder and the other bits count shared holders: 0 is free, 3 is
// three readers, and a negative word is held exclusively.
constexpr LONG kExclusive = LONG(0x80000000u);

// Succeeds only when the word is zero, so it waits for all readers to leave. Readers can still
// enter while it waits. The word records no owner, so recursion is not detected here.
void AcquireExclusive(PEX_SPIN_LOCK lock) {
  unsigned spins = 0;
  for (;;) {
    LONG expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, kExclusive, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return;
    Pause(spins);
  }
}

// Can also return false when no writer holds the lock, if another thread changes the count between
// the load and the exchange. AcquireShared simply tries again.
bool TryAcquireShared(PEX_SPIN_LOCK lock) {
  LONG value = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (value & kExclusive) return false;
  return __atomic_compare_exchange_n(lock, &value, value + 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

void AcquireShared(PEX_SPIN_LOCK lock) {
  unsigned spins = 0;
  while (!TryAcquireShared(lock)) Pause(spins);
}

void ReleaseExclusive(PEX_SPIN_LOCK lock, const char* routine) {
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != kExclusive) {
    // The second bug check parameter tells the cases apart: 1 for an exclusive release, 2 for a
    // shared one, 0 for a plain spin lock.
    ReportBugCheck(SPIN_LOCK_NOT_OWNED, ULONG_PTR(lock), 1, 0, 0, routine);
    return;
  }
  __atomic_store_n(lock, LONG(0), __ATOMIC_RELEASE);
}

void ReleaseShared(PEX_SPIN_LOCK lock, const char* routine) {
  LONG value = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (value <= 0) {  // not held shared (free, or held exclusive)
    ReportBugCheck(SPIN_LOCK_NOT_OWNED, ULONG_PTR(lock), 2, 0, 0, routine);
    return;
  }
  // A subtraction rather than a store, because other readers may change the count at the same
  // moment.
  __atomic_sub_fetch(lock, 1, __ATOMIC_RELEASE);
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  *OldIrql = KeGetCurrentIrql();
  if (!KrKernel::IrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock")) return;
  // The IRQL is raised before the lock is taken, and KeReleaseSpinLock frees the lock before
  // lowering it, so the lock is not held below DISPATCH_LEVEL in between.
  KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
  Acquire(SpinLock, "KeAcquireSpinLock");
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  KIRQL old;
  KeAcquireSpinLock(SpinLock, &old);
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  if (Release(SpinLock, "KeReleaseSpinLock")) KeLowerIrql(NewIrql);
}

// For callers already at DISPATCH_LEVEL or above. It leaves the IRQL alone, so pair it with
// KeReleaseSpinLockFromDpcLevel, which does the same.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  if (!KrKernel::IrqlAtLeast(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel")) return;
  Acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  Release(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  if (!KrKernel::IrqlAtLeast(DISPATCH_LEVEL, "KeTryToAcquireSpinLockAtDpcLevel")) return FALSE;
  return TryAcquire(SpinLock) ? TRUE : FALSE;
}

// No queue is formed: waiters spin on the same lock word as KeAcquireSpinLock, in no set order.
// The handle only carries the lock and the old IRQL to the release call, so it must stay intact
// until then.
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
  LockHandle->LockQueue.Next = nullptr;
  LockHandle->LockQueue.Lock = SpinLock;
  LockHandle->OldIrql = KeGetCurrentIrql();
  if (!KrKernel::IrqlAtMost(DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLock")) return;
  KeRaiseIrql(DISPATCH_LEVEL, &LockHandle->OldIrql);
  Acquire(SpinLock, "KeAcquireInStackQueuedSpinLock");
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
  if (Release(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLock"))
    KeLowerIrql(LockHandle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
  LockHandle->LockQueue.Next = nullptr;
  LockHandle->LockQueue.Lock = SpinLock;
  LockHandle->OldIrql = KeGetCurrentIrql();
  if (!KrKernel::IrqlAtLeast(DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLockAtDpcLevel")) return;
  Acquire(SpinLock, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
  Release(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
}

// Returns the IRQL from before the raise, which the caller must hand back to
// ExReleaseSpinLockExclusive.
KIRQL ExAcquireSpinLockExclusive(PEX_SPIN_LOCK SpinLock) {
  KIRQL old = KeGetCurrentIrql();
  if (!KrKernel::IrqlAtMost(DISPATCH_LEVEL, "ExAcquireSpinLockExclusive")) return old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  AcquireExclusive(SpinLock);
  return old;
}

void ExReleaseSpinLockExclusive(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql) {
  ReleaseExclusive(SpinLock, "ExReleaseSpinLockExclusive");
  KeLowerIrql(OldIrql);
}

void ExAcquireSpinLockExclusiveAtDpcLevel(PEX_SPIN_LOCK SpinLock) {
  if (!KrKernel::IrqlAtLeast(DISPATCH_LEVEL, "ExAcquireSpinLockExclusiveAtDpcLevel")) return;
  AcquireExclusive(SpinLock);
}

void ExReleaseSpinLockExclusiveFromDpcLevel(PEX_SPIN_LOCK SpinLock) {
  ReleaseExclusive(SpinLock, "ExReleaseSpinLockExclusiveFromDpcLevel");
}

KIRQL ExAcquireSpinLockShared(PEX_SPIN_LOCK SpinLock) {
  KIRQL old = KeGetCurrentIrql();
  if (!KrKernel::IrqlAtMost(DISPATCH_LEVEL, "ExAcquireSpinLockShared")) return old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  AcquireShared(SpinLock);
  return old;
}

void ExReleaseSpinLockShared(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql) {
  ReleaseShared(SpinLock, "ExReleaseSpinLockShared");
  KeLowerIrql(OldIrql);
}

void ExAcquireSpinLockSharedAtDpcLevel(PEX_SPIN_LOCK SpinLock) {
  if (!KrKernel::IrqlAtLeast(DISPATCH_LEVEL, "ExAcquireSpinLockSharedAtDpcLevel")) return;
  AcquireShared(SpinLock);
}

void ExReleaseSpinLockSharedFromDpcLevel(PEX_SPIN_LOCK SpinLock) {
  ReleaseShared(SpinLock, "ExReleaseSpinLockSharedFromDpcLevel");
}

// One attempt that fails if there is any holder, shared or exclusive. The IRQL is unchanged either
// way.
BOOLEAN ExTryAcquireSpinLockExclusiveAtDpcLevel(PEX_SPIN_LOCK SpinLock) {
  if (!KrKernel::IrqlAtLeast(DISPATCH_LEVEL, "ExTryAcquireSpinLockExclusiveAtDpcLevel")) return FALSE;
  LONG expected = 0;
  return __atomic_compare_exchange_n(SpinLock, &expected, kExclusive, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)
             ? TRUE
             : FALSE;
}

// FALSE may only mean that another thread changed the word at that moment, so it does not prove
// that a writer holds the lock.
BOOLEAN ExTryAcquireSpinLockSharedAtDpcLevel(PEX_SPIN_LOCK SpinLock) {
  if (!KrKernel::IrqlAtLeast(DISPATCH_LEVEL, "ExTryAcquireSpinLockSharedAtDpcLevel")) return FALSE;
  return TryAcquireShared(SpinLock) ? TRUE : FALSE;
}
