// The kernel programming interface of the simulated machine: the subset the
// drivers use, with the platform's names, layouts and semantics.
#pragma once

#include <cstddef>
#include <cstring>

#include "devioctl.h"
#include "kr_interlocked.h"
#include "ntstatus.h"
#include "platform_types.h"

// ---------------------------------------------------------------------------
// Base kernel types

typedef char CCHAR;
typedef short CSHORT;
typedef CCHAR* PCCHAR;
typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
typedef LONG KPRIORITY;
typedef ULONG_PTR KAFFINITY;
// Signed 64-bit value, passed by value to the contiguous-memory routines. An unlimited highest
// address is therefore written as the largest positive QuadPart; all bits set would read as -1.
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
// Levels are compared as plain numbers, so their order matters: a check such as
// CheckIrqlAtMost(APC_LEVEL) passes at 0 and 1 and fails from DISPATCH_LEVEL (2) upwards.
// LOW_LEVEL is a second name for the same level as PASSIVE_LEVEL.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

typedef CCHAR KPROCESSOR_MODE;
// Stored in the one-byte KPROCESSOR_MODE, for example in an IRP's RequestorMode. KernelMode is 0,
// so a zeroed request reads as one from the kernel; a request made for a user-mode caller has to
// set UserMode explicitly, because the probing of user buffers depends on it.
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

// Cache-aligned kinds are the plain kind plus 4: NonPagedPool 0 gives 4, PagedPool 1 gives 5,
// NonPagedPoolNx 512 gives 516. NonPagedPoolExecute equals NonPagedPool, so the two cannot be told
// apart and may not both be cases of one switch.
typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  NonPagedPoolExecute = NonPagedPool,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = NonPagedPoolNx + 4,
} POOL_TYPE;

// A bit mask for ExAllocatePool2, not interchangeable with POOL_TYPE although an enum value
// converts silently: PagedPool (1) would read as POOL_FLAG_USE_QUOTA, and NonPagedPool (0) would
// name no pool at all. One of the pool-selecting flags (0x40, 0x80, 0x100) has to be present,
// combined with the modifiers by OR.
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

typedef enum _MEMORY_CACHING_TYPE {
  MmNotMapped = -1,
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2,
  MmHardwareCoherentCached = 3,
  MmNonCachedUnordered = 4,
  MmUSWCCached = 5,
  MmMaximumCacheType = 6,
} MEMORY_CACHING_TYPE;

// Numbered without a break from Executive (0) to WrUserRequest (13); MaximumWaitReason is fixed at
// 37, so the values 14 to 36 have no name here and a table indexed by reason needs room for them.
typedef enum _KWAIT_REASON {
  Executive = 0,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
  WrFreePage,
  WrPageIn,
  WrPoolAllocation,
  WrDelayExecution,
  WrSuspended,
  WrUserRequest,
  MaximumWaitReason = 37
} KWAIT_REASON;

// WaitAll is 0, so a zeroed wait type asks for all objects, not any. The wait routines describe
// results for WaitAny and WaitAll; the other two names complete the platform's numbering.
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;

// A notification event stays signalled, and lets every waiter through, until it is reset; a
// synchronization event is reset by the one wait it satisfies. Picking the wrong one shows up as
// lost wakeups or as waits that no longer block.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

// Bounds the index a WaitAny can report: STATUS_WAIT_0 to STATUS_WAIT_0 + 63. STATUS_WAIT_0 has
// the same value as STATUS_SUCCESS, so a WaitAny satisfied by object 0 looks just like a satisfied
// WaitAll.
#define MAXIMUM_WAIT_OBJECTS 64
#define THREAD_WAIT_OBJECTS 3

// Priority increments (accepted and ignored: the simulated machine has no
// scheduler of its own).
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1
#define IO_SOUND_INCREMENT 8
#define SEMAPHORE_INCREMENT 1

// ---------------------------------------------------------------------------
// Bug checks. A violation of a kernel rule (wrong IRQL, freeing what was not
// allocated, a stack overrun of an IRP) is a bug check; see kr_kernel_sim.h
// for how a test catches one.

#define IRQL_NOT_GREATER_OR_EQUAL 0x00000009
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
#define MAXIMUM_WAIT_OBJECTS_EXCEEDED 0x0000000C
#define SPIN_LOCK_ALREADY_OWNED 0x0000000F
#define SPIN_LOCK_NOT_OWNED 0x00000010
#define THREAD_NOT_MUTEX_OWNER 0x00000011
#define KMODE_EXCEPTION_NOT_HANDLED 0x0000001E
#define NO_MORE_IRP_STACK_LOCATIONS 0x00000035
#define MULTIPLE_IRP_COMPLETE_REQUESTS 0x00000044
#define INVALID_WORK_QUEUE_ITEM 0x00000096
#define BAD_POOL_CALLER 0x000000C2
#define DRIVER_VERIFIER_DETECTED_VIOLATION 0x000000C4

// Debugger output (printf-style): kept for the simulation's hooks and, with
// KR_DEBUG_PRINT set in the environment, written to stderr.
ULONG DbgPrint(const char* Format, ...) __attribute__((format(printf, 1, 2)));

// Declared noreturn, so callers need no return statement after it and the compiler may discard
// whatever follows. An implementation must therefore end the process on every path; coming back
// would be undefined behaviour.
[[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                               ULONG_PTR BugCheckParameter2, ULONG_PTR BugCheckParameter3,
                               ULONG_PTR BugCheckParameter4);

namespace KrKernel {
// Raises IRQL_NOT_LESS_OR_EQUAL when the current IRQL is above maxIrql
// (the check behind PAGED_CODE and the routines that must run at a low IRQL).
void CheckIrqlAtMost(KIRQL maxIrql, const char* routine);
}  // namespace KrKernel

// Expands to an ordinary call that reports the enclosing function's name. At DISPATCH_LEVEL (2 >
// APC_LEVEL 1) it raises the bug check; when a test's hook swallows that, only the check itself
// returns early and the body after the macro still runs.
#define PAGED_CODE() ::KrKernel::CheckIrqlAtMost(APC_LEVEL, __func__)
#define PAGED_CODE_LOCKED() ((void)0)

// ---------------------------------------------------------------------------
// Memory and list helpers

#define RtlCopyMemory(Destination, Source, Length) std::memcpy((Destination), (Source), (Length))
// Allows the two ranges to overlap, as when shifting data within one buffer. RtlCopyMemory is
// memcpy, whose result is undefined for overlapping ranges.
#define RtlMoveMemory(Destination, Source, Length) std::memmove((Destination), (Source), (Length))
// The length comes before the fill byte, the reverse of memset, which the macro reorders. Code
// moved between the two forms has to swap these arguments; both are integers, so the compiler will
// not notice.
#define RtlFillMemory(Destination, Length, Fill) std::memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) std::memset((Destination), 0, (Length))
// True when the ranges match, the opposite sense of memcmp's zero. A zero Length always compares
// equal.
#define RtlEqualMemory(Destination, Source, Length) (!std::memcmp((Destination), (Source), (Length)))

// Returns how many leading bytes match, not an ordering: equality is a result equal to Length, and
// 0 means that the first byte already differs. Treating it like memcmp inverts the test.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// ---------------------------------------------------------------------------
// System version

typedef struct _OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
} RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

// Starts with the same six fields as RTL_OSVERSIONINFOW, so its address can be cast and passed to
// RtlGetVersion. The caller fills in dwOSVersionInfoSize first, as that is the only way to tell
// the records apart: with two-byte characters the short one has 5 * 4 + 256 = 276 bytes and this
// one 8 more, 284.
typedef struct _OSVERSIONINFOEXW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
} RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;

#define VER_PLATFORM_WIN32_NT 2

// Fills the record with the running system's version; the extended record
// (its size in dwOSVersionInfoSize) also gets the service pack. Any other
// size: STATUS_INVALID_PARAMETER.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// An empty list is a head that points at itself in both directions. A merely zeroed head is not
// empty to IsListEmpty, since null differs from the head's address, and an insertion would then
// write through a null pointer; each head needs this call before its first use.
inline void InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }
// Joins the two neighbours and returns TRUE when the list is now empty, which shows as both
// neighbours being the head. With head H and entries A, B, removing A sees B and H and gives
// FALSE; removing B next sees H twice and gives TRUE. The entry keeps its old links, so removing
// it a second time writes into former neighbours, unless it was reinitialised to point at itself.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
  PLIST_ENTRY flink = Entry->Flink;
  PLIST_ENTRY blink = Entry->Blink;
  blink->Flink = flink;
  flink->Blink = blink;
  return flink == blink;
}
// Never returns null: on an empty list the head's Flink is the head, so the head itself comes
// back. Test IsListEmpty first, under the same lock, before converting the result to its
// containing record.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY entry = ListHead->Flink;
  RemoveEntryList(entry);
  return entry;
}
// The counterpart at the other end, with the same rule for an empty list: the result is then the
// list head and not an entry.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY entry = ListHead->Blink;
  RemoveEntryList(entry);
  return entry;
}
// Links the entry between the last one and the head; with RemoveHeadList this gives first-in,
// first-out order. On an empty list blink is the head itself, so both of the head's links end up
// at Entry. The entry must not be on a list already, because its old links are overwritten, and
// concurrent callers need a lock of their own.
inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY blink = ListHead->Blink;
  Entry->Flink = ListHead;
  Entry->Blink = blink;
  blink->Flink = Entry;
  ListHead->Blink = Entry;
}
// Mirror image of InsertTailList: the entry becomes the next one RemoveHeadList returns, which
// gives stack order or puts back an entry that was taken too early.
inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY flink = ListHead->Flink;
  Entry->Flink = flink;
  Entry->Blink = ListHead;
  flink->Blink = Entry;
  ListHead->Flink = Entry;
}

// ---------------------------------------------------------------------------
// IRQL

KIRQL KeGetCurrentIrql();
// Stores the level to go back to in *OldIrql, and KeLowerIrql must later be given exactly that
// value. Nested raises are undone in reverse order, so each needs a variable of its own.
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---------------------------------------------------------------------------
// Pool and contiguous memory

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// Zeroed unless POOL_FLAG_UNINITIALIZED.
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
// The tag given here should be the one used for the allocation, as the pool ledger accounts for
// blocks by tag.
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

// Contiguous blocks carry no tag: they are counted by ContiguousUsage, and only an injected
// failure with tag 0 can refuse them. They take whole pages, so 5000 bytes occupy two pages
// (8192). A zero BoundaryAddressMultiple means no boundary restriction. Callers must handle a NULL
// result.
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes,
                                             PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                             MEMORY_CACHING_TYPE CacheType);
PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
void MmFreeContiguousMemory(PVOID BaseAddress);

// PAGE_SIZE is 1 << PAGE_SHIFT (1 << 12 = 4096); the two constants have to change together, since
// callers use one for masks and the other for page counts.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12

// ---------------------------------------------------------------------------
// Spin locks

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

typedef struct _KSPIN_LOCK_QUEUE {
  struct _KSPIN_LOCK_QUEUE* volatile Next;
  PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// Storage the caller provides for one acquisition, usually on its stack. Release takes nothing but
// this handle, which is why it records both the lock and the old IRQL; it must stay in place and
// unshared until then.
typedef struct _KLOCK_QUEUE_HANDLE {
  KSPIN_LOCK_QUEUE LockQueue;
  KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
// NewIrql is the value the matching acquire delivered. Releasing with a guessed level would leave
// the thread at the wrong IRQL, for example back at PASSIVE_LEVEL inside a DPC.
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// Leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL, as in a DPC. It pairs
// with KeReleaseSpinLockFromDpcLevel; mixing it with KeReleaseSpinLock would lower a level that
// was never raised.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// Executive (reader/writer) spin locks.
typedef LONG volatile EX_SPIN_LOCK;
typedef EX_SPIN_LOCK* PEX_SPIN_LOCK;

KIRQL ExAcquireSpinLockExclusive(PEX_SPIN_LOCK SpinLock);
void ExReleaseSpinLockExclusive(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql);
void ExAcquireSpinLockExclusiveAtDpcLevel(PEX_SPIN_LOCK SpinLock);
void ExReleaseSpinLockExclusiveFromDpcLevel(PEX_SPIN_LOCK SpinLock);
// Several threads may hold the lock shared at once, while an exclusive holder excludes them all. A
// shared holder must not ask for the exclusive form, as it would wait for its own release.
KIRQL ExAcquireSpinLockShared(PEX_SPIN_LOCK SpinLock);
void ExReleaseSpinLockShared(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql);
void ExAcquireSpinLockSharedAtDpcLevel(PEX_SPIN_LOCK SpinLock);
void ExReleaseSpinLockSharedFromDpcLevel(PEX_SPIN_LOCK SpinLock);
// Try forms (at DISPATCH_LEVEL): TRUE when taken.
BOOLEAN ExTryAcquireSpinLockExclusiveAtDpcLevel(PEX_SPIN_LOCK SpinLock);
BOOLEAN ExTryAcquireSpinLockSharedAtDpcLevel(PEX_SPIN_LOCK SpinLock);

// ---------------------------------------------------------------------------
// Threads and dispatcher objects

typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PRKTHREAD;
typedef struct _KTHREAD* PETHREAD;  // one thread object serves both views here

PKTHREAD KeGetCurrentThread();

// Header.Type of the dispatcher objects.
typedef enum _KOBJECTS {
  // The first two values equal EVENT_TYPE, so an event's header type is its EVENT_TYPE unchanged.
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
  // Value 7 is skipped. The timer types are TIMER_TYPE plus 8: NotificationTimer (0) gives 8 and
  // SynchronizationTimer (1) gives 9.
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
} KOBJECTS;

// Common head of every waitable object. The wait lists live with the
// dispatcher (kr_dispatcher.h), so an object that nobody waits on may simply
// be freed, as on the platform.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Signalling;
  UCHAR Size;
  UCHAR Reserved1;
  // One field serves every object kind: zero or non-zero for events and timers, the remaining
  // count for a semaphore, and for a mutex 1 when free and less when owned, as on the platform.
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

// An event is nothing but its header. The other dispatcher objects start with the header too,
// which is what lets the wait routines accept a bare PVOID and learn the kind of object from
// Header.Type.
typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTANT {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  PKTHREAD OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
  DISPATCHER_HEADER Header;
  // Only the ceiling is kept here; the current count lives in Header.SignalState.
  LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  PKTHREAD Thread;
  PVOID Object;
  struct _KWAIT_BLOCK* NextWaitBlock;
  USHORT WaitKey;
  UCHAR WaitType;
  UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

// On 64-bit builds the header is four one-byte fields, a 4-byte state and two 8-byte links: 4 + 4
// + 16 = 24. The first operand makes the check pass on builds with other pointer sizes, where
// these numbers do not hold.
static_assert(sizeof(void*) != 8 || sizeof(DISPATCHER_HEADER) == 24, "dispatcher header layout");
static_assert(sizeof(void*) != 8 || sizeof(KEVENT) == 24, "event layout");

// Has to run before the event is first set, read or waited for, and not again while a thread may
// be waiting, because it overwrites the state. State TRUE lets the first wait through at once.
void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous signal state.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
void KeClearEvent(PRKEVENT Event);
// A snapshot that consumes nothing. For a synchronization event a non-zero answer does not promise
// that a following wait succeeds, since another thread's wait may take the signal in between;
// polling is sound for a notification event that is set once, as KernelRequest::Done does.
LONG KeReadStateEvent(PRKEVENT Event);

// Recursive; owned by the thread whose wait acquired it.
void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// One release is needed for every acquisition, by the owning thread. The result is the previous
// state: as on the platform, a free mutex is 1, one wait makes it 0 and a nested one -1, so the
// inner release returns -1 and the outer one, which frees the mutex, returns 0.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

// Count must lie between 0 and Limit. Starting at 1 with a limit of 4, a release with Adjustment 2
// returns 1 and leaves 3; another release of 2 would exceed the limit.
void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Returns the previous count; raising it above the limit is a bug check.
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Timeout: NULL waits forever; negative is relative, positive is absolute
// system time, both in 100 ns units; zero polls. Time follows the simulated
// clock. Returns STATUS_WAIT_0 + index (WaitAny, the lowest signalled
// index), STATUS_SUCCESS (WaitAll) or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// WaitAll acquires nothing until all objects can be taken together, so a thread does not sit on
// half of them. On the platform, more than THREAD_WAIT_OBJECTS (3) objects require a
// WaitBlockArray with one block per object, so portable driver code passes one.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
// Interval follows the convention of a wait's time-out, in units of 100 ns: a relative delay of 1
// ms is -10000. A positive number is an absolute system time and, when small, already lies in the
// past.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// ---------------------------------------------------------------------------
// DPCs and timers

typedef struct _KDPC* PKDPC;
typedef struct _KDPC* PRKDPC;
// A function type, so a driver can declare its routine as KDEFERRED_ROUTINE MyDpc and have the
// signature checked. DeferredContext is fixed when the DPC is initialised, while the two system
// arguments belong to each queueing.
typedef void KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  // Taken from the KeInsertQueueDpc call that actually queued the DPC. Ten inserts before it runs
  // give one run with the first call's arguments, so a routine has to process all work waiting for
  // it rather than one item per call.
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-NULL while queued
} KDPC;

// Prepares storage the driver owns. It must not be repeated while the DPC is queued, and the
// structure must outlive the run; remove or flush the DPC before freeing the memory it lies in.
void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
// FALSE when the DPC was already queued (it then keeps its first arguments).
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE when the DPC was queued and is now removed (it will not run).
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// Waits until every DPC queued so far has run (PASSIVE_LEVEL).
void KeFlushQueuedDpcs();

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;  // interrupt time of the next expiry, 100 ns
  LIST_ENTRY TimerListEntry;
  struct _KDPC* Dpc;
  ULONG Processor;
  LONG Period;  // milliseconds, 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

// Makes a notification timer, which stays signalled after it expires until it is set again;
// KeInitializeTimerEx is needed for one that a satisfied wait resets.
void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Both return TRUE when the timer was already queued (it is re-armed).
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// The units differ: DueTime counts 100 ns (negative is relative) while Period counts milliseconds.
// First expiry after 10 ms and then every 10 ms is DueTime -100000 with Period 10. Dpc may be NULL
// when the timer is only waited for.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was queued.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------------------
// Time (all from the simulated clock)

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
ULONGLONG KeQueryInterruptTime();
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Counts ticks, not time: multiply by KeQueryTimeIncrement for units of 100 ns. With an increment
// of 156250 a tick is 15.625 ms, so 64 ticks make one second.
void KeQueryTickCount(PLARGE_INTEGER CurrentCount);
ULONG KeQueryTimeIncrement();

// ---------------------------------------------------------------------------
// Devices, drivers, files and IRPs

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
struct _FILE_OBJECT;
struct _MDL;
typedef struct _MDL* PMDL;

// Status shares its storage with a pointer, so on 64-bit builds Information starts at offset 8.
// Writing Status sets only the low four bytes there, so Pointer must not be read back afterwards.
typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject,
                                   struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef void DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef void DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef void DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// The return value decides who owns the IRP next. STATUS_MORE_PROCESSING_REQUIRED stops completion
// and leaves the IRP with the routine's owner, as KernelRequest does so that its destructor can
// free it; any other status lets completion continue to the drivers above.
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                       PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The highest valid major code, not a count: the same value as IRP_MJ_PNP. A dispatch table
// therefore has 0x1b + 1 = 28 entries, and a loop that fills it must include this index.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_DEVICE_ENUMERATED 0x19

// These minor codes belong to IRP_MJ_POWER and reuse numbers of the plug and play set above: 0x02
// is IRP_MN_SET_POWER here and IRP_MN_REMOVE_DEVICE there. Look at the major code before
// interpreting a minor one.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// IRP flags.
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
// The same bit as IRP_PAGING_IO; which meaning applies follows from the kind of request, not from
// the flag.
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040

// Stack-location control bits.
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
// The three invoke bits are independent and select the outcomes for which a location's completion
// routine is called. With none set the routine is skipped even if its pointer is filled in.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// Device object flags and characteristics.
#define DO_VERIFY_VOLUME 0x00000002
// Buffered or direct I/O for reads and writes is chosen here per device. Control requests ignore
// these two flags, as their transfer method is part of the control code.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
// Set on a new device; a driver that creates one in AddDevice clears it once the device is ready,
// and until then others cannot open or attach to it on the platform.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000
#define FILE_DEVICE_SECURE_OPEN 0x00000100
// Belongs in Characteristics, not in Flags, where the same number 0x80 means
// DO_DEVICE_INITIALIZING.
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

typedef enum _DEVICE_RELATION_TYPE {
  BusRelations,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation,
  SingleBusRelations,
  TransportRelations
} DEVICE_RELATION_TYPE;

typedef enum _BUS_QUERY_ID_TYPE {
  BusQueryDeviceID = 0,
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4,
  BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined,
  DeviceUsageTypePaging,
  DeviceUsageTypeHibernation,
  DeviceUsageTypeDumpFile,
  DeviceUsageTypeBoot,
  DeviceUsageTypePostDisplay
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef enum _SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  // Values are one above the number in the name (D0 is 1, D3 is 4), and a larger value means less
  // power. "Deeper than D0" is thus a plain greater-than, but only once PowerDeviceUnspecified (0)
  // has been ruled out.
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE;

// The union does not know which member is valid; the POWER_STATE_TYPE beside it in the request
// does. The value 4 is PowerSystemSleeping3 read one way and PowerDeviceD3 read the other.
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject,
  PowerActionDisplayOff
} POWER_ACTION;

// The head of every interface handed out by IRP_MN_QUERY_INTERFACE.
typedef void (*PINTERFACE_REFERENCE)(PVOID Context);
typedef void (*PINTERFACE_DEREFERENCE)(PVOID Context);
// Specific interfaces begin with these fields and append their functions. Size and Version let
// both sides agree on the layout, and Context is handed back on each call; whoever receives an
// interface balances its reference with InterfaceDereference.
typedef struct _INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

typedef struct _DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved1 : 1;
  ULONG WakeFromInterrupt : 1;
  ULONG SecureDevice : 1;
  ULONG ChildOfVgaEnabledBridge : 1;
  ULONG DecodeIoOnBoot : 1;
  // Pads the flags to one ULONG: 23 one-bit fields and these 9 make 32. A new flag has to take its
  // bit from here, or Address and everything after it moves.
  ULONG Reserved : 9;
  ULONG Address;
  ULONG UINumber;
  // Indexed by SYSTEM_POWER_STATE, 0 to 6: the lightest device state possible in each system
  // state, so DeviceState[PowerSystemWorking] is entry 1.
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

struct _DEVICE_RELATIONS;
struct _CM_RESOURCE_LIST;
struct _IO_SECURITY_CONTEXT;

typedef struct _DEVOBJ_EXTENSION {
  CSHORT Type;
  USHORT Size;
  struct _DEVICE_OBJECT* DeviceObject;
  struct _DEVICE_OBJECT* AttachedTo;  // the device below this one in its stack
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

// The links of a device stack run both ways: AttachedDevice leads up, and AttachedTo in the device
// object extension leads down. NextDevice is unrelated to the stack and chains the devices of one
// driver.
typedef struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  struct _DRIVER_OBJECT* DriverObject;
  struct _DEVICE_OBJECT* NextDevice;      // next device of the same driver
  struct _DEVICE_OBJECT* AttachedDevice;  // the device above this one in its stack
  struct _IRP* CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // Number of stack locations an IRP sent to this device needs, one for each driver from here
  // down. Senders allocate with the top device's value, as KernelRequest::Send does; too small a
  // count runs out of locations on the way down.
  CCHAR StackSize;
  ULONG AlignmentRequirement;
  struct _DEVOBJ_EXTENSION* DeviceObjectExtension;
  PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // first of the driver's devices
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID Vpb;
  // This field and FsContext2 are free for the driver that handles the open; state for one open is
  // attached at create and released at close.
  PVOID FsContext;
  PVOID FsContext2;
  PVOID SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  struct _FILE_OBJECT* RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
} FILE_OBJECT, *PFILE_OBJECT;

// One driver's view of a request. MajorFunction, and MinorFunction for plug and play and power,
// decide which member of Parameters is valid; the members overlap, so reading another one yields
// unrelated bytes.
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      struct _IO_SECURITY_CONTEXT* SecurityContext;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      const GUID* InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      struct _DEVICE_CAPABILITIES* Capabilities;
    } DeviceCapabilities;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      BUS_QUERY_ID_TYPE IdType;
    } QueryId;
    struct {
      DEVICE_TEXT_TYPE DeviceTextType;
      ULONG LocaleId;
    } QueryDeviceText;
    struct {
      BOOLEAN InPath;
      BOOLEAN Reserved[3];
      DEVICE_USAGE_NOTIFICATION_TYPE Type;
    } UsageNotification;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
      POWER_ACTION ShutdownType;
    } Power;
    struct {
      struct _CM_RESOURCE_LIST* AllocatedResources;
      struct _CM_RESOURCE_LIST* AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  // This field and Context must stay last: IoCopyCurrentIrpStackLocationToNext copies the bytes
  // before this offset, so a field added after it would silently not reach the lower driver.
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// The header of a request; its stack locations follow in the same block, StackCount of them. The
// driver currently holding the IRP owns it, and after passing it down or completing it must not
// touch it again unless its own completion routine kept it.
typedef struct _IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    struct _IRP* MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  // Counts down as the request descends and has to move in step with
  // Tail.Overlay.CurrentStackLocation. For two locations it starts at 3, one past the last; the
  // first IoCallDriver makes it 2 and the next one 1.
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PVOID UserApcRoutine;
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  // Exchanged atomically by IoSetCancelRoutine; a plain store would lose the race between a driver
  // completing the request and a thread cancelling it.
  PDRIVER_CANCEL volatile CancelRoutine;
  PVOID UserBuffer;
  union {
    struct {
      union {
        struct {
          // Scratch space for the driver that holds the IRP at the moment, typically while it is
          // queued; the contents do not survive handing the IRP on.
          PVOID DriverContext[4];
        };
      };
      PETHREAD Thread;  // set for requests the I/O manager completes itself
      PCHAR AuxiliaryBuffer;
      struct {
        LIST_ENTRY ListEntry;
        union {
          struct _IO_STACK_LOCATION* CurrentStackLocation;
          ULONG PacketType;
        };
      };
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
} IRP, *PIRP;

// Bytes for the IRP and its trailing stack locations. The result is narrowed to USHORT to suit
// IoInitializeIrp's PacketSize and the IRP's Size field, so the total has to stay below 65536.
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation;
}
// Locations are used from the highest address down, so the next driver's lies just below the
// current one. The caller must have a location left; in the last driver's hands this address is
// outside the array.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Steps back up so that the step down in IoCallDriver lands on the same location: CurrentLocation
// 2 becomes 3 and then 2 again. The lower driver thus sees this driver's parameters unchanged. Set
// no completion routine after this, because the next location is now the current one and the
// routine registered by the driver above would be overwritten.
inline void IoSkipCurrentIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoSetNextIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
}
// Hands this driver's parameters, device and file object to the next driver without its completion
// routine and context, which belong to the driver above. Clearing Control keeps the pending and
// invoke bits from being inherited. Call this before IoSetCompletionRoutine, whose invoke bits it
// would otherwise erase.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
  PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION nextIrpSp = IoGetNextIrpStackLocation(Irp);
  std::memcpy(nextIrpSp, irpSp, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  nextIrpSp->Control = 0;
}
// Has to be paired with returning STATUS_PENDING from the dispatch routine. Mark the IRP before
// queuing it or letting another thread see it: once it can complete, the current location may have
// moved or the IRP may be gone.
inline void IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
// The routine is stored in the next location, so it is called when the driver below completes the
// request. Needs a location below the current one and must come after copying the parameters. All
// three conditions TRUE give Control 0x40 | 0x80 | 0x20 = 0xE0; all FALSE leave 0, and the routine
// never runs.
inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                   BOOLEAN InvokeOnCancel) {
  PIO_STACK_LOCATION irpSp = IoGetNextIrpStackLocation(Irp);
  irpSp->CompletionRoutine = CompletionRoutine;
  irpSp->Context = Context;
  irpSp->Control = 0;
  if (InvokeOnSuccess) irpSp->Control = SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) irpSp->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) irpSp->Control |= SL_INVOKE_ON_CANCEL;
}
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                  PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel);
// Swaps the routine and returns the old one in a single atomic step, which settles the race with
// cancellation. A driver that passes NULL and gets its routine back may complete the IRP; if it
// gets NULL although it had set one, cancellation has taken the routine and will finish the
// request.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL NewCancelRoutine) {
  return __atomic_exchange_n(&Irp->CancelRoutine, NewCancelRoutine, __ATOMIC_SEQ_CST);
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches SourceDevice on top of TargetDevice's stack; returns the device it
// now sits on (the former top of that stack), or NULL.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// Takes the device below, the one IoAttachDeviceToDeviceStack returned, and not the caller's own.
// Detach before deleting the upper device, so that the lower one does not keep a link to it.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice);

// Returns NULL when memory runs out or a test injects a failure for kIrpTag, so each caller needs
// a path for it. Pass the StackSize of the device the IRP will be sent to.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
void IoFreeIrp(PIRP Irp);
void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// The I/O manager owns the request: it completes it (copying a buffered
// reply, setting *IoStatusBlock and the event) and frees it. Direct-I/O
// control codes are not supported here and yield NULL.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
// Moves to the next stack location and calls the dispatch routine of the target's driver. The
// request may already be completed and freed on return, so the caller works with the returned
// status, not with the IRP.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
#define IofCallDriver IoCallDriver
// IoStatus must be filled in first, as completion routines and the sender read it. The cancel
// routine has to be cleared before this, and no lock that a completion routine might take may be
// held.
void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IofCompleteRequest IoCompleteRequest
// TRUE means that a cancel routine was found and called, not that the request has completed; the
// sender still waits for its completion. FALSE leaves the IRP marked as cancelled for the driver
// to notice.
BOOLEAN IoCancelIrp(PIRP Irp);
void IoAcquireCancelSpinLock(PKIRQL Irql);
void IoReleaseCancelSpinLock(KIRQL Irql);

typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  DevicePropertyBootConfiguration = 3,
  DevicePropertyBootConfigurationTranslated = 4,
  DevicePropertyClassName = 5,
  DevicePropertyClassGuid = 6,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyManufacturer = 8,
  DevicePropertyFriendlyName = 9,
  DevicePropertyLocationInformation = 10,
  DevicePropertyPhysicalDeviceObjectName = 11,
  DevicePropertyBusTypeGuid = 12,
  DevicePropertyLegacyBusType = 13,
  DevicePropertyBusNumber = 14,
  DevicePropertyEnumeratorName = 15,
  DevicePropertyAddress = 16,
  DevicePropertyUINumber = 17,
  DevicePropertyInstallState = 18,
  DevicePropertyRemovalPolicy = 19,
  DevicePropertyResourceRequirements = 20,
  DevicePropertyAllocatedResources = 21,
  DevicePropertyContainerID = 22
} DEVICE_REGISTRY_PROPERTY;

// Answers from the bottom device of DeviceObject's stack; STATUS_BUFFER_TOO_SMALL
// with *ResultLength set when the buffer is short.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

// ---------------------------------------------------------------------------
// Device interfaces
//
// A symbolic link reads "\??\<instance path, '#' for '\'>#{class}" and, with a
// reference string, "\<reference string>" after it; user mode opens the same
// path with "\\?\" in place of "\??\". The interface's key lies under its
// class's key in Control\DeviceClasses.

// Registers (or finds) the interface of a physical device; *SymbolicLinkName
// receives a pool copy of its link (free it with RtlFreeUnicodeString).
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// STATUS_OBJECT_NAME_NOT_FOUND for an unknown link or for disabling a
// disabled interface; enabling an enabled one answers STATUS_OBJECT_NAME_EXISTS.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey);
// For strings whose buffer came from the pool, such as the link from IoRegisterDeviceInterface. A
// string set up by RtlInitUnicodeString only points at the caller's text and must not be passed
// here.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
// The top of the stack the device is in, referenced (ObDereferenceObject).
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);

// ---------------------------------------------------------------------------
// Work items

typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef void IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
// Unlike the plain form, this routine receives the work item itself, so it can free the item when
// it is done without finding it through the context.
typedef void IO_WORKITEM_ROUTINE_EX(PVOID IoObject, PVOID Context, PIO_WORKITEM IoWorkItem);
typedef IO_WORKITEM_ROUTINE_EX* PIO_WORKITEM_ROUTINE_EX;

typedef enum _WORK_QUEUE_TYPE {
  CriticalWorkQueue,
  DelayedWorkQueue,
  HyperCriticalWorkQueue,
  NormalWorkQueue,
  BackgroundWorkQueue,
  RealTimeWorkQueue,
  SuperCriticalWorkQueue,
  MaximumWorkQueue
} WORK_QUEUE_TYPE;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
// Only for an item that is not queued; its routine has to have started or never been queued.
void IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
// Queuing an item that is already queued is a bug check, as on the platform.
void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                     WORK_QUEUE_TYPE QueueType, PVOID Context);
void IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine,
                       WORK_QUEUE_TYPE QueueType, PVOID Context);

// ---------------------------------------------------------------------------
// Remove locks

typedef struct _IO_REMOVE_LOCK_COMMON_BLOCK {
  BOOLEAN Removed;
  BOOLEAN Reserved[3];
  // Holds a bias of one for the lock itself besides the acquisitions. After initialisation it is 1
  // and with two holders 3; IoReleaseRemoveLockAndWaitEx drops the caller's share and the bias,
  // leaving 1, and the last holder's release reaches 0 and sets RemoveEvent.
  LONG volatile IoCount;
  KEVENT RemoveEvent;
} IO_REMOVE_LOCK_COMMON_BLOCK;

typedef struct _IO_REMOVE_LOCK {
  IO_REMOVE_LOCK_COMMON_BLOCK Common;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;
// One flag byte, three reserved bytes, a 4-byte count and a 24-byte event: 1 + 3 + 4 + 24 = 32 on
// 64-bit builds.
static_assert(sizeof(void*) != 8 || sizeof(IO_REMOVE_LOCK) == 32, "remove lock layout");

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                              ULONG HighWatermark, ULONG RemlockSize);
// STATUS_SUCCESS, or STATUS_DELETE_PENDING once removal has started.
NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                               ULONG RemlockSize);
void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
// Marks the lock removed, drops the caller's acquisition and waits until
// every other holder has released it.
void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);

#define IoInitializeRemoveLock(Lock, Tag, Maxmin, HighWater) \
  IoInitializeRemoveLockEx(Lock, Tag, Maxmin, HighWater, sizeof(IO_REMOVE_LOCK))
#define IoAcquireRemoveLock(RemoveLock, Tag) \
  IoAcquireRemoveLockEx(RemoveLock, Tag, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(RemoveLock, Tag) IoReleaseRemoveLockEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))
// The caller must hold an acquisition of its own with this tag, because the call gives that one up
// as well; on the platform this is done while handling IRP_MN_REMOVE_DEVICE, before detaching and
// deleting the device.
#define IoReleaseRemoveLockAndWait(RemoveLock, Tag) \
  IoReleaseRemoveLockAndWaitEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))

// ---------------------------------------------------------------------------
// Strings and the registry

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Stores the pointers it is given and copies nothing, so the name string and its buffer must stay
// valid until the call that uses the attributes returns. With a root handle r the name is relative
// to that key; without one it is a full path.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING n, ULONG a, HANDLE r,
                                       PVOID s) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = r;
  p->Attributes = a;
  p->ObjectName = n;
  p->SecurityDescriptor = s;
  p->SecurityQualityOfService = nullptr;
}

// Registry value types and access rights (the user-mode headers use the same values).
#ifndef REG_NONE
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11
#endif
#ifndef KEY_QUERY_VALUE
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
// Removing SYNCHRONIZE leaves 0x20019 here, 0x20006 for KEY_WRITE and 0xF003F for KEY_ALL_ACCESS,
// where STANDARD_RIGHTS_ALL brings that bit in.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_ALL_ACCESS                                                                           \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |                 \
    KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &                                     \
   (~SYNCHRONIZE))
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L
#endif

typedef enum _KEY_INFORMATION_CLASS {
  KeyBasicInformation,
  KeyNodeInformation,
  KeyFullInformation,
} KEY_INFORMATION_CLASS;

// A header with the name running on past its one-element array. Allocate the offset of Name plus
// NameLength: a name of 5 two-byte characters needs 16 + 10 = 26 bytes. The name has no
// terminator, so its length must be used.
typedef struct _KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_NODE_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;

typedef struct _KEY_FULL_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG SubKeys;
  // The maxima in this record let a caller size one buffer for a whole enumeration; they describe
  // the moment of the query, so a later call can still report a buffer that is too short.
  ULONG MaxNameLen;
  ULONG MaxClassLen;
  ULONG Values;
  ULONG MaxValueNameLen;
  ULONG MaxValueDataLen;
  WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation,
  KeyValueFullInformation,
  KeyValuePartialInformation,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  // Counted in bytes from the start of this structure, not from Name, as the data follows the
  // variable-length name.
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

// The form to use when the value's name is already known. Data begins at offset 12, so a REG_DWORD
// needs 12 + 4 = 16 bytes. Check Type and DataLength before reading Data, as a value can be stored
// with any type and length.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
// Commonly called twice, first to learn the size from *ResultLength and then with a buffer of that
// size. The value may grow between the calls, so the second one can fail for size too.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       PVOID Data, ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Index counts from 0 until STATUS_NO_MORE_ENTRIES. Adding or deleting subkeys during the loop
// shifts the positions, so collect the names first and change the key afterwards.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwClose(HANDLE Handle);

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
#define RTL_REGISTRY_MAXIMUM 6
// Flags combined by OR with the RelativeTo values above. With this one the Path argument is really
// an open key handle cast to a string pointer.
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength);

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey);

// ---------------------------------------------------------------------------
// Raised status (structured exceptions)
//
// A routine that raises (ExRaiseStatus, the probes below) throws; a driver
// catches it with the platform's __try / __except (EXCEPTION_EXECUTE_HANDLER)
// form and reads the status with GetExceptionCode(). The filter expression is
// not evaluated here: every raised status is handled.

namespace KrKernel {
struct RaisedStatus {
  NTSTATUS code;
};
}  // namespace KrKernel

// Leaves by a C++ exception, so the caller's code after it does not run and a lock held at that
// point stays held unless a handler releases it. It must not pass through a noexcept function,
// which would end the process.
[[noreturn]] void ExRaiseStatus(NTSTATUS Status);

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#ifndef __try
// Defined only when no earlier header has done so, since a C++ standard library may use the same
// name for the same purpose.
#define __try try
#endif
// Catches RaisedStatus and nothing else; other C++ exceptions travel on. GetExceptionCode reads
// the variable declared here, so it compiles only inside such a handler, and in nested ones it
// gives the innermost status.
#define __except(filter) catch (const ::KrKernel::RaisedStatus& krRaisedStatus)
#define GetExceptionCode() (krRaisedStatus.code)

// ---------------------------------------------------------------------------
// Memory descriptor lists and user buffers
//
// The simulated machine has one address space: a locked user buffer's system
// address is the buffer's own address. Which addresses a user-mode caller
// may hand the kernel is the process model's business (kr_kernel_sim.h).

typedef struct _MDL {
  struct _MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PVOID Process;
  PVOID MappedSystemVa;
  // A buffer's address is split at the page boundary: 0x12345 is kept as StartVa 0x12000 and
  // ByteOffset 0x345. ByteCount is counted from the buffer's first byte, not from the page, so a
  // short buffer can still span two pages.
  PVOID StartVa;  // page-aligned start
  ULONG ByteCount;
  ULONG ByteOffset;  // of the buffer in its first page
} MDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_WRITE_OPERATION 0x0080
#define MDL_MAPPING_CAN_FAIL 0x2000

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

// Attaches the descriptor to Irp (as its MdlAddress, or at the end of its
// chain for a secondary buffer) when Irp is given. NULL on failure.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp);
void IoFreeMdl(PMDL Mdl);
// Raises STATUS_ACCESS_VIOLATION when a user-mode buffer is not valid user
// memory (writable memory for IoWriteAccess / IoModifyAccess).
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
// Undoes MmProbeAndLockPages and has to come before IoFreeMdl; a descriptor set up by
// MmBuildMdlForNonPagedPool was never locked and does not need it.
void MmUnlockPages(PMDL MemoryDescriptorList);
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);

// By integer arithmetic: a buffer in the first page has a null StartVa.
inline PVOID MmGetMdlVirtualAddress(PMDL Mdl) {
  return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(Mdl->StartVa) + Mdl->ByteOffset);
}
inline ULONG MmGetMdlByteCount(PMDL Mdl) { return Mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(PMDL Mdl) { return Mdl->ByteOffset; }
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  // Reuses an existing mapping, so repeated calls return the same address and map once. Otherwise
  // it maps now, with BugCheckOnFailure FALSE, so a failure comes back as NULL and the caller must
  // check for it.
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}

// Raise STATUS_ACCESS_VIOLATION for a range that is not valid user memory
// and STATUS_DATATYPE_MISALIGNMENT for a misaligned one; a zero length is
// never checked.
void ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment);
// Checks the range only at the moment of the call, and raises instead of returning a status. Call
// it inside __try, and keep the later accesses to the buffer there too.
void ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment);

// TRUE when the process that sent the request (the current process when
// Irp is NULL) is a 32-bit process.
BOOLEAN IoIs32bitProcess(PIRP Irp);

// ---------------------------------------------------------------------------
// Object references

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
// A pointer to the type pointer, so callers pass *ExEventObjectType to ObReferenceObjectByHandle.
extern POBJECT_TYPE* ExEventObjectType;

typedef struct _OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

#ifndef EVENT_MODIFY_STATE
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
// STANDARD_RIGHTS_ALL (0x1F0000) together with the query (1) and modify (2) rights.
#define EVENT_ALL_ACCESS 0x1F0003
#endif

// A user-mode handle of a dispatcher object (see kr_kernel_sim.h for the
// user-mode layer's side). ObjectType *ExEventObjectType accepts events
// only; NULL accepts any dispatcher object. STATUS_INVALID_HANDLE or
// STATUS_OBJECT_TYPE_MISMATCH on failure.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
// References of device objects (ReferenceCount) and of objects referenced by handle.
void ObReferenceObject(PVOID Object);
// Gives back exactly one reference, whether it came from a handle, from ObReferenceObject or from
// IoGetAttachedDeviceReference. The object may be gone afterwards, so the pointer must not be used
// again.
void ObDereferenceObject(PVOID Object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject
