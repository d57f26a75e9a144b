// Tagged pool and contiguous memory, with a per-tag ledger and fault injection.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "KernelInternal.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature. The test
// stays nested because a compiler without __has_feature could not parse the call in a combined
// condition.
#define KR_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR_POOL_ASAN 1
#endif
#endif
#ifdef KR_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace KrKernel {
namespace {

// New blocks are filled with this byte, so code that reads memory it never
// wrote sees garbage, as it would on the platform, and not reliable zeros.
constexpr int kFreshFill = 0xC5;
// Larger requests fail as the platform's pool would.
constexpr SIZE_T kMaxBlock = SIZE_T(1) << 30;

// Ledger entry of one live block, keyed by the address the caller holds. bytes is the requested
// size and feeds the usage counts; span is the rounded size and is what gets unpoisoned on free.
struct Block {
  ULONG tag;
  SIZE_T bytes;
  bool paged;
  bool contiguous;
  void* base;   // what was allocated (the block may lie at its end)
  SIZE_T span;  // bytes allocated from base
};

// Only the first character of the variable counts: "1" and "on" enable the guard, "0" disables it.
// Unset or empty falls back to the build's default, on with AddressSanitizer and off without.
bool TailGuardDefault() {
  const char* v = std::getenv("KR_POOL_TAIL_GUARD");
  if (v != nullptr && *v != 0) return *v != '0';
#ifdef KR_POOL_ASAN
  return true;
#else
  return false;
#endif
}

// The environment is read once, at first use; after that only SetContiguousTailGuard changes the
// value.
std::atomic<bool>& TailGuard() {
  static std::atomic<bool> on{TailGuardDefault()};
  return on;
}

void Poison(void* p, SIZE_T n) {
#ifdef KR_POOL_ASAN
  if (n != 0) ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void Unpoison(void* p, SIZE_T n) {
#ifdef KR_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// A pending failure: remaining counts down on each matching allocation, and the one that brings it
// to 0 fails. It must start above 0, or the decrement would wrap.
struct Injection {
  uint64_t remaining;
  ULONG tag;
};

// All ledger state, guarded by mutex. Contiguous blocks have their own totals and never appear in
// byTag.
struct Pool {
  std::mutex mutex;
  std::unordered_map<void*, Block> blocks;
  std::map<ULONG, PoolUsage> byTag;
  PoolUsage contiguous;
  std::vector<Injection> injections;
  uint64_t injected = 0;

  // Counts one allocation against the pending injections; true when it must fail.
  bool CountAndCheck(ULONG tag, bool isContiguous) {
    bool fail = false;
    for (auto it = injections.begin(); it != injections.end();) {
      // Contiguous allocations carry no meaningful tag, so only a kAnyTag injection can hit them.
      if (it->tag == kAnyTag || (!isContiguous && it->tag == tag)) {
        // With remaining at 3, two matching allocations pass (2, then 1) and the third fails. The
        // spent entry is erased, so an injection fires once.
        if (--it->remaining == 0) {
          fail = true;
          it = injections.erase(it);
          continue;
        }
      }
      ++it;
    }
    // Several injections may run out on the same allocation; that is still one failed allocation
    // and counts once.
    if (fail) ++injected;
    return fail;
  }
};

// Never destroyed, so blocks can still be freed while other static objects are torn down at exit.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

// The common path of the allocators. The lock is dropped while the memory is obtained and filled,
// then taken again to enter the block in the ledger. A null result leaves the ledger unchanged.
PVOID Allocate(SIZE_T bytes, ULONG tag, bool paged, bool contiguous, bool zero) {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mutex);
    // Counted before the size check, so an oversized request also uses up a step of a pending
    // injection.
    if (pool.CountAndCheck(tag, contiguous)) return nullptr;
  }
  if (bytes > kMaxBlock) return nullptr;
  // A zero-byte request still gets a distinct address that can be freed, but the ledger records 0
  // bytes for it. The kMaxBlock test above also keeps the rounding below from overflowing.
  SIZE_T size = bytes ? bytes : 1;
  void* base;
  void* p;
  if (contiguous) {
    // aligned_alloc wants a multiple of the alignment. With 4096-byte pages, 5000 bytes become
    // 8192, and the tail guard then poisons the last 3192.
    size = (size + PAGE_SIZE - 1) & ~SIZE_T(PAGE_SIZE - 1);
    base = std::aligned_alloc(PAGE_SIZE, size);
    if (!base) return nullptr;
    std::memset(base, zero ? 0 : kFreshFill, size);
    p = base;
    // The block keeps its page alignment; the rest of its last page is off
    // limits, so the block ends where its page would end for the sanitizer.
    if (TailGuard().load()) Poison(static_cast<char*>(p) + bytes, size - bytes);
  } else {
    // Rounds up to 16-byte units: 20 bytes take 32. This slack is not poisoned.
    size = (size + 15) & ~SIZE_T(15);
    base = p = std::aligned_alloc(16, size);
    if (!p) return nullptr;
    std::memset(p, zero ? 0 : kFreshFill, size);
  }
  std::lock_guard lock(pool.mutex);
  pool.blocks.emplace(p, Block{tag, bytes, paged, contiguous, base, size});
  PoolUsage& usage = contiguous ? pool.contiguous : pool.byTag[tag];
  usage.blocks++;
  // Adds the requested bytes, not the rounded size; Free must subtract the same figure.
  usage.bytes += bytes;
  return p;
}

// Frees a ledgered block. checkTag: the tag must match. Reports a bug check
// for a pointer that is not a live block of the right kind.
void Free(PVOID p, ULONG tag, bool checkTag, bool contiguous, const char* routine) {
  Pool& pool = ThePool();
  std::unique_lock lock(pool.mutex);
  // Null is treated like an unknown pointer, so freeing it is reported and not ignored.
  auto it = p ? pool.blocks.find(p) : pool.blocks.end();
  if (it == pool.blocks.end() || it->second.contiguous != contiguous) {
    // The mutex is not recursive and a test hook may run inside the report. Unlocking first lets
    // the hook read the ledger without deadlock.
    lock.unlock();
    ReportBugCheck(BAD_POOL_CALLER, 0x46, ULONG_PTR(p), 0, 0, routine);
    return;
  }
  if (checkTag && it->second.tag != tag) {
    ULONG stored = it->second.tag;
    lock.unlock();
    ReportBugCheck(BAD_POOL_CALLER, 0x0A, ULONG_PTR(p), stored, tag, routine);
    return;
  }
  // The callers admit DISPATCH_LEVEL, but paged blocks need APC_LEVEL or lower, which is known
  // only once the block is found. IrqlAtMost then makes the report, and the block stays live.
  if (it->second.paged && Self().irql > APC_LEVEL) {
    lock.unlock();
    IrqlAtMost(APC_LEVEL, routine);
    return;
  }
  Block block = it->second;
  // The entry must go before the memory does. Otherwise another thread could be given the same
  // address while the old entry still stood, and its emplace would do nothing.
  pool.blocks.erase(it);
  if (contiguous) {
    pool.contiguous.blocks--;
    pool.contiguous.bytes -= block.bytes;
  } else {
    auto usage = pool.byTag.find(block.tag);
    usage->second.blocks--;
    usage->second.bytes -= block.bytes;
    // Dropping empty tags means that PoolLedger lists only tags with live blocks.
    if (usage->second.blocks == 0) pool.byTag.erase(usage);
  }
  lock.unlock();
  // Covers the whole span, so a poisoned tail is lifted before the memory returns to the
  // allocator.
  Unpoison(block.base, block.span);
  std::free(block.base);
}

// The low bit marks the paged types: PagedPool is 1, NonPagedPool is 0.
bool IsPaged(POOL_TYPE type) { return (int(type) & 1) != 0; }

}  // namespace

// Returns the previous setting so a caller can restore it. Blocks already allocated keep the tail
// they have.
bool SetContiguousTailGuard(bool on) { return TailGuard().exchange(on); }

// Non-paged and zeroed; IoAllocateMdl relies on the zeros for the fields it does not set.
PVOID AllocateSystemPool(SIZE_T bytes, ULONG tag) { return Allocate(bytes, tag, false, false, true); }
void FreeSystemPool(PVOID block, ULONG tag) { Free(block, tag, true, false, "ExFreePoolWithTag"); }

PoolUsage PoolUsageOfTag(ULONG tag) {
  std::lock_guard lock(ThePool().mutex);
  // Uses find, since indexing would add an empty entry for a tag that was only asked about.
  auto it = ThePool().byTag.find(tag);
  return it == ThePool().byTag.end() ? PoolUsage{} : it->second;
}

// Sums the tagged pool only; contiguous memory is reported by ContiguousUsage.
PoolUsage PoolUsageTotal() {
  std::lock_guard lock(ThePool().mutex);
  PoolUsage total;
  for (auto& [tag, usage] : ThePool().byTag) {
    total.blocks += usage.blocks;
    total.bytes += usage.bytes;
  }
  return total;
}

std::map<ULONG, PoolUsage> PoolLedger() {
  std::lock_guard lock(ThePool().mutex);
  return ThePool().byTag;
}

PoolUsage ContiguousUsage() {
  std::lock_guard lock(ThePool().mutex);
  return ThePool().contiguous;
}

void FailNthAllocation(uint64_t nth, ULONG tag) {
  // There is no zeroth allocation, and a stored 0 would wrap to a huge count at the first
  // decrement.
  if (nth == 0) return;
  std::lock_guard lock(ThePool().mutex);
  ThePool().injections.push_back({nth, tag});
}

void ClearAllocationFailures() {
  std::lock_guard lock(ThePool().mutex);
  ThePool().injections.clear();
}

uint64_t InjectedFailureCount() {
  std::lock_guard lock(ThePool().mutex);
  return ThePool().injected;
}

}  // namespace KrKernel

using namespace KrKernel;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  bool paged = IsPaged(PoolType);
  if (!IrqlAtMost(paged ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag")) return nullptr;
  // The block is filled with kFreshFill, not zeros, unlike the default of ExAllocatePool2.
  return Allocate(NumberOfBytes, Tag, paged, false, false);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, TagFromText("None"));
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
  bool paged = (Flags & POOL_FLAG_PAGED) != 0;
  bool nonPaged = (Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE)) != 0;
  // The two flags are equal both when neither pool is named and when both are.
  if (paged == nonPaged) {  // exactly one pool must be named
    ReportBugCheck(BAD_POOL_CALLER, 0x9B, ULONG_PTR(Flags), NumberOfBytes, Tag, "ExAllocatePool2");
    return nullptr;
  }
  if (!IrqlAtMost(paged ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePool2")) return nullptr;
  return Allocate(NumberOfBytes, Tag, paged, false, (Flags & POOL_FLAG_UNINITIALIZED) == 0);
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "ExFreePoolWithTag")) return;
  Free(P, Tag, true, false, "ExFreePoolWithTag");
}

// Skips the tag comparison, so it accepts a pool block of whatever tag; a contiguous block is
// still reported.
void ExFreePool(PVOID P) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "ExFreePool")) return;
  Free(P, 0, false, false, "ExFreePool");
}

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                             MEMORY_CACHING_TYPE CacheType) {
  // The simulated machine has no physical address space: every range is acceptable.
  (void)LowestAcceptableAddress;
  (void)HighestAcceptableAddress;
  (void)BoundaryAddressMultiple;
  (void)CacheType;
  if (!IrqlAtMost(DISPATCH_LEVEL, "MmAllocateContiguousMemorySpecifyCache")) return nullptr;
  if (NumberOfBytes == 0) return nullptr;
  return Allocate(NumberOfBytes, 0, false, true, false);
}

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress) {
  PHYSICAL_ADDRESS zero{};
  return MmAllocateContiguousMemorySpecifyCache(NumberOfBytes, zero, HighestAcceptableAddress, zero,
                                                MmCached);
}

void MmFreeContiguousMemory(PVOID BaseAddress) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "MmFreeContiguousMemory")) return;
  Free(BaseAddress, 0, false, true, "MmFreeContiguousMemory");
}
