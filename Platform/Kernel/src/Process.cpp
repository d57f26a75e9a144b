// The user process as the kernel sees it: its valid memory, its bitness,
// its handles; memory descriptors and probes over it; raised status.
#include <map>
#include <mutex>

#include "KernelInternal.h"

namespace KrKernel {
namespace {

// The user half starts above the first 64 KB, so null and small offsets from it fail InUserHalf.
constexpr uintptr_t kLowestUserAddress = 0x10000;
constexpr uintptr_t kUserProbeAddress = sizeof(void*) == 8 ? uintptr_t(0x7FFFFFFF0000ull) : uintptr_t(0x7FFF0000u);

struct Range {
  size_t length;
  bool writable;
};

// The default process, used by threads that act for no client. Its mutex guards the other fields.
struct Process {
  std::mutex mutex;
  std::map<uintptr_t, Range> ranges;  // by base
  bool is32Bit = false;
  UserHandleTable handles;
};

// The address of this object also serves as a mark: a descriptor whose Process equals &P() was
// locked for the default process and not for a client.
Process& P() {
  static Process* process = new Process;  // never destroyed
  return *process;
}

// A region that a client knows by one address and this process by another; mapped is the address
// here.
struct Shared {
  size_t length;
  uintptr_t mapped;
};

// The client the calling thread acts for, set by ProcessScope; null means the default process. It
// is a plain pointer and keeps nothing alive.
thread_local UserProcess* tlProcess = nullptr;

}  // namespace

class UserProcess {
 public:
  std::mutex mutex;
  bool is32Bit = false;
  std::map<uintptr_t, Range> ranges;   // by base, this process's addresses
  std::map<uintptr_t, Shared> shared;  // by the client's base
};

namespace {

// Finds the entry that holds all of [start, start + length), or end(). Only the entry with the
// nearest base at or below start is tried, so a span over two adjoining entries is not found. The
// caller holds the mutex that guards the map.
template <class Map>
auto Containing(Map& map, uintptr_t start, size_t length) -> decltype(map.begin()) {
  auto it = map.upper_bound(start);
  if (it == map.begin()) return map.end();
  --it;
  uintptr_t offset = start - it->first;
  // Compares by subtraction, as start + length could wrap. For an entry of length 0x1000 and an
  // offset of 0xF00, a length of 0x100 fits and 0x101 does not.
  if (offset > it->second.length || length > it->second.length - offset) return map.end();
  return it;
}

// Where the acting client process's memory at start is seen here (0: it
// has none there).
uintptr_t Translate(UserProcess& p, uintptr_t start, size_t length, bool write) {
  std::lock_guard lock(p.mutex);
  auto range = Containing(p.ranges, start, length);
  // Reads as (!write || writable) ? start : 0. The client's own ranges have the same address here.
  // A read-only range refuses a write at once, without a look at the shared regions.
  if (range != p.ranges.end()) return !write || range->second.writable ? start : 0;
  auto shared = Containing(p.shared, start, length);
  // A region with client base 0x50000 mapped at 0x900000 turns 0x50010 into 0x900010.
  if (shared != p.shared.end()) return shared->second.mapped + (start - shared->first);
  return 0;
}

bool InUserHalf(uintptr_t base, size_t length) {
  // The order matters: base must be known to be at or below the limit before it is subtracted, or
  // the difference would wrap. A range that ends exactly at the limit passes.
  return base >= kLowestUserAddress && base <= kUserProbeAddress && length <= kUserProbeAddress - base;
}

}  // namespace

// The first range added changes the rule for the default process: until then the whole user half
// is valid, afterwards only the listed ranges. A second call with the same base replaces the
// entry.
void AddUserRange(const void* base, size_t length, bool writable) {
  std::lock_guard lock(P().mutex);
  P().ranges[reinterpret_cast<uintptr_t>(base)] = Range{length, writable};
}

void RemoveUserRange(const void* base) {
  std::lock_guard lock(P().mutex);
  P().ranges.erase(reinterpret_cast<uintptr_t>(base));
}

// With no ranges left, IsValidUserRange accepts the whole user half again.
void ClearUserRanges() {
  std::lock_guard lock(P().mutex);
  P().ranges.clear();
}

// A new client has no valid memory until ranges or shared regions are added; the accept-all rule
// for an empty list holds for the default process only.
std::shared_ptr<UserProcess> CreateUserProcess(bool is32Bit) {
  auto p = std::make_shared<UserProcess>();
  p->is32Bit = is32Bit;
  return p;
}

void AddProcessRange(UserProcess& process, const void* base, size_t length, bool writable) {
  std::lock_guard lock(process.mutex);
  process.ranges[reinterpret_cast<uintptr_t>(base)] = Range{length, writable};
}

void RemoveProcessRange(UserProcess& process, const void* base) {
  std::lock_guard lock(process.mutex);
  process.ranges.erase(reinterpret_cast<uintptr_t>(base));
}

// Records the address only. The caller keeps the mapping alive for as long as the entry can be
// used.
void AddSharedRegion(UserProcess& process, uintptr_t clientBase, size_t length, void* mapped) {
  std::lock_guard lock(process.mutex);
  process.shared[clientBase] = Shared{length, reinterpret_cast<uintptr_t>(mapped)};
}

void RemoveSharedRegion(UserProcess& process, uintptr_t clientBase) {
  std::lock_guard lock(process.mutex);
  process.shared.erase(clientBase);
}

// Saves the thread's current client and restores it on destruction, so scopes can nest. A scope
// must end on the thread that opened it, and the process must outlive it.
ProcessScope::ProcessScope(UserProcess* process) : previous_(tlProcess) { tlProcess = process; }
ProcessScope::~ProcessScope() { tlProcess = previous_; }

bool IsValidUserRange(const void* base, size_t length, bool write) {
  uintptr_t start = reinterpret_cast<uintptr_t>(base);
  // For a client, Translate alone decides, and an empty range is valid at every address.
  if (tlProcess) return length == 0 || Translate(*tlProcess, start, length, write) != 0;
  if (!InUserHalf(start, length)) return false;
  std::lock_guard lock(P().mutex);
  // No ranges registered means no restriction beyond the user half.
  if (P().ranges.empty()) return true;
  auto it = P().ranges.upper_bound(start);
  if (it == P().ranges.begin()) return false;
  --it;
  uintptr_t offset = start - it->first;
  if (offset > it->second.length || length > it->second.length - offset) return false;
  return !write || it->second.writable;
}

void SetProcessIs32Bit(bool is32Bit) {
  std::lock_guard lock(P().mutex);
  P().is32Bit = is32Bit;
}

// One table serves all threads, also inside a ProcessScope, as UserProcess has no handles of its
// own.
void SetUserHandleTable(UserHandleTable table) {
  std::lock_guard lock(P().mutex);
  P().handles = std::move(table);
}

}  // namespace KrKernel

using namespace KrKernel;

// Raised as a C++ exception, so control does not come back; the probes and MmProbeAndLockPages
// depend on that to stop.
void ExRaiseStatus(NTSTATUS Status) { throw RaisedStatus{Status}; }

// ---- Probes ---------------------------------------------------------------------

namespace {
void Probe(const volatile void* address, SIZE_T length, ULONG alignment, bool write) {
  // An empty probe succeeds before address or alignment is looked at.
  if (length == 0) return;
  // The mask works for powers of two: with alignment 4, address 0x10002 leaves 2 and raises.
  // Alignment is tested first, so a misaligned bad address reports misalignment.
  if (alignment > 1 && (reinterpret_cast<uintptr_t>(address) & (alignment - 1)) != 0)
    ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
  if (!IsValidUserRange(const_cast<const void*>(address), length, write)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}
}  // namespace

void ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
  Probe(Address, Length, Alignment, false);
}

void ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
  Probe(Address, Length, Alignment, true);
}

BOOLEAN IoIs32bitProcess(PIRP Irp) {
  (void)Irp;  // the process the calling thread acts for
  // Read without the client's mutex because the flag is set once, in CreateUserProcess, before the
  // process is handed out.
  if (tlProcess) return tlProcess->is32Bit ? TRUE : FALSE;
  std::lock_guard lock(P().mutex);
  return P().is32Bit ? TRUE : FALSE;
}

// ---- Memory descriptors -------------------------------------------------------------

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
  (void)ChargeQuota;
  if (!IrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl")) return nullptr;
  // The upper bound keeps the page offset plus the length within a ULONG.
  if (Length == 0 || Length > ULONG(-1) - PAGE_SIZE) return nullptr;
  auto mdl = static_cast<PMDL>(AllocateSystemPool(sizeof(MDL), kMdlTag));
  if (!mdl) return nullptr;
  uintptr_t va = reinterpret_cast<uintptr_t>(VirtualAddress);
  mdl->Size = sizeof(MDL);
  // Splits the address into page base and offset: with 4096-byte pages, 0x12345 becomes 0x12000
  // and 0x345. Next, MdlFlags, Process and MappedSystemVa stay zero from the pool.
  mdl->StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t(PAGE_SIZE - 1));
  mdl->ByteOffset = ULONG(va & (PAGE_SIZE - 1));
  mdl->ByteCount = Length;
  if (Irp) {
    // A primary descriptor takes over MdlAddress, replacing the pointer there. A secondary one
    // goes to the end of the chain, or becomes its head when the chain is empty.
    if (!SecondaryBuffer || !Irp->MdlAddress) {
      Irp->MdlAddress = mdl;
    } else {
      PMDL last = Irp->MdlAddress;
      while (last->Next) last = last->Next;
      last->Next = mdl;
    }
  }
  return mdl;
}

void IoFreeMdl(PMDL Mdl) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl")) return;
  // A locked descriptor is reported and stays allocated. Null passes this test and is then
  // reported by FreeSystemPool as no live block.
  if (Mdl && (Mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(Mdl), 0, 0, 0,
                   "IoFreeMdl: the pages are still locked");
    return;
  }
  FreeSystemPool(Mdl, kMdlTag);
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
  PMDL mdl = MemoryDescriptorList;
  if (!IrqlAtMost(AccessMode == UserMode ? APC_LEVEL : DISPATCH_LEVEL, "MmProbeAndLockPages")) return;
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(mdl), 1, 0, 0,
                   "MmProbeAndLockPages: already locked");
    return;
  }
  // Everything but a pure read needs writable memory, so a modify operation counts as a write.
  bool write = Operation != IoReadAccess;
  if (AccessMode == UserMode && tlProcess) {
    // A client process's pages: where this process sees them is kept with
    // the descriptor (what its mapping answers).
    uintptr_t seen = Translate(*tlProcess, reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl)), mdl->ByteCount,
                               write);
    // Raised before a field is changed, so the descriptor stays unlocked and can be freed.
    if (!seen) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    // The bitwise OR yields an int, hence the cast back to the type of the flags.
    mdl->MdlFlags = CSHORT(mdl->MdlFlags | MDL_PAGES_LOCKED | (write ? MDL_WRITE_OPERATION : 0));
    mdl->Process = tlProcess;
    mdl->MappedSystemVa = reinterpret_cast<PVOID>(seen);
    return;
  }
  // Only user-mode requests are checked against the ranges; a kernel-mode lock takes the address
  // as it is.
  if (AccessMode == UserMode && !IsValidUserRange(MmGetMdlVirtualAddress(mdl), mdl->ByteCount, write))
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  mdl->MdlFlags = CSHORT(mdl->MdlFlags | MDL_PAGES_LOCKED | (write ? MDL_WRITE_OPERATION : 0));
  // Null marks a kernel-mode lock. Mapping and unmapping tell a client's pages by a Process that
  // is neither null nor &P().
  mdl->Process = AccessMode == UserMode ? &P() : nullptr;
}

void MmUnlockPages(PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  if (!IrqlAtMost(DISPATCH_LEVEL, "MmUnlockPages")) return;
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(mdl), 2, 0, 0, "MmUnlockPages: not locked");
    return;
  }
  // Also ends a system mapping that was not undone. MDL_SOURCE_IS_NONPAGED_POOL is left set, since
  // it does not depend on the lock.
  mdl->MdlFlags = CSHORT(mdl->MdlFlags & ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA));
  mdl->MappedSystemVa = nullptr;
  mdl->Process = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
  (void)CacheType;
  (void)RequestedAddress;
  (void)BugCheckOnFailure;
  (void)Priority;
  PMDL mdl = MemoryDescriptorList;
  if (!IrqlAtMost(AccessMode == UserMode ? APC_LEVEL : DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache"))
    return nullptr;
  // Non-paged pool never needs locking, so a descriptor from MmBuildMdlForNonPagedPool may be
  // mapped directly.
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
    ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(mdl), 3, 0, 0,
                   "MmMapLockedPagesSpecifyCache: pages not locked");
    return nullptr;
  }
  // A client process's pages are seen where the lock found them.
  const bool client = mdl->Process && mdl->Process != &P() && (mdl->MdlFlags & MDL_PAGES_LOCKED);
  PVOID address = client ? mdl->MappedSystemVa : MmGetMdlVirtualAddress(mdl);
  // Only kernel-mode mappings are recorded; a user-mode one just returns the address, and
  // unmapping it changes nothing.
  if (AccessMode == KernelMode) {
    mdl->MappedSystemVa = address;
    mdl->MdlFlags = CSHORT(mdl->MdlFlags | MDL_MAPPED_TO_SYSTEM_VA);
  }
  return address;
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  // Another address, or a descriptor with no recorded mapping, is ignored. For a client's locked
  // pages only the flag goes: clearing MappedSystemVa too would make a second mapping under the
  // same lock return null.
  if (BaseAddress == mdl->MappedSystemVa && (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
    mdl->MdlFlags = CSHORT(mdl->MdlFlags & ~MDL_MAPPED_TO_SYSTEM_VA);
    // A client process's locked pages keep where they are seen.
    if (!mdl->Process || mdl->Process == &P()) mdl->MappedSystemVa = nullptr;
  }
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  // The memory is already visible at its own address, so no mapping has to be made.
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags = CSHORT(mdl->MdlFlags | MDL_SOURCE_IS_NONPAGED_POOL);
}

// ---- Object references ---------------------------------------------------------------

namespace {
// Only the address of gEventType matters: it identifies the event type, and nothing reads through
// the pointer.
struct _EventTypeTag {};
_EventTypeTag gEventType;
POBJECT_TYPE gEventTypePointer = reinterpret_cast<POBJECT_TYPE>(&gEventType);
}  // namespace

POBJECT_TYPE* ExEventObjectType = &gEventTypePointer;

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
  (void)AccessMode;
  if (!IrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle")) return STATUS_INVALID_DEVICE_STATE;
  if (!Object) return STATUS_INVALID_PARAMETER;
  *Object = nullptr;
  UserHandleTable table;
  {
    std::lock_guard lock(P().mutex);
    // Works on a copy so the callbacks run without the process mutex and may themselves call
    // functions that take it.
    table = P().handles;
  }
  if (!table.reference || !Handle) return STATUS_INVALID_HANDLE;
  bool eventsOnly = ObjectType && ObjectType == *ExEventObjectType;
  // The event type is the only one that can be asked for by name; a null ObjectType accepts every
  // kind the table knows.
  if (ObjectType && !eventsOnly) return STATUS_OBJECT_TYPE_MISMATCH;
  PVOID object = table.reference(Handle, eventsOnly);
  if (!object) {
    if (eventsOnly) {
      // A valid handle of another kind is a type mismatch, not a bad handle.
      if (PVOID other = table.reference(Handle, false)) {
        // The second lookup took a reference only to learn that the handle exists, so it is given
        // back here.
        if (table.dereference) table.dereference(other);
        return STATUS_OBJECT_TYPE_MISMATCH;
      }
    }
    return STATUS_INVALID_HANDLE;
  }
  *Object = object;
  if (HandleInformation) {
    HandleInformation->HandleAttributes = 0;
    // Echoes the requested access; no rights are checked.
    HandleInformation->GrantedAccess = DesiredAccess;
  }
  return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID Object) {
  auto device = static_cast<PDEVICE_OBJECT>(Object);
  // Device objects are the only kind counted here; null and everything else is reported.
  if (device && device->Type == 3 /* device object */) {
    InterlockedIncrement(&device->ReferenceCount);
    return;
  }
  ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(Object), 4, 0, 0,
                 "ObReferenceObject: not a referencable object");
}

void ObDereferenceObject(PVOID Object) {
  UserHandleTable table;
  {
    std::lock_guard lock(P().mutex);
    table = P().handles;
  }
  // The handle table is asked first, so an object it recognizes is not read as a device object.
  // Only when it declines is the device count tried.
  if (table.dereference && table.dereference(Object)) return;
  auto device = static_cast<PDEVICE_OBJECT>(Object);
  // The count must be above zero, so an unmatched dereference is reported and does not drive it
  // negative.
  if (device && device->Type == 3 && device->ReferenceCount > 0) {
    InterlockedDecrement(&device->ReferenceCount);
    return;
  }
  ReportBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(Object), 5, 0, 0,
                 "ObDereferenceObject: no reference held");
}
