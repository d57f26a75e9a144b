/*
 * Exercises the simulated pool and contiguous-memory allocators through the kernel calls a driver
 * makes, then checks the result through the KrKernel ledger, failure injector and bug-check hook.
 * The ledger is state shared by the whole process, so most checks read a baseline first and
 * compare differences against it. An armed failure is shared in the same way, and the fixture
 * clears it before and after a test. Blocks must go back under the tag they were allocated with,
 * because a wrong one raises a bug check.
 */
#include "KernelTestSupport.h"

using namespace KernelTest;
using KrKernel::PoolUsage;
using KrKernel::TagFromText;

namespace {

const ULONG kTagA = TagFromText("TstA");
const ULONG kTagB = TagFromText("TstB");

class PoolTest : public KernelFixture {};

TEST_F(PoolTest, LedgerCountsLiveBlocksAndBytesPerTag) {
  // Baselines are read before the first allocation, so the expected values are differences: 100 +
  // 28 gives 128 bytes in two blocks for kTagA, and 28 bytes in one block remain once a1 is freed.
  PoolUsage baseA = KrKernel::PoolUsageOfTag(kTagA);
  PoolUsage baseB = KrKernel::PoolUsageOfTag(kTagB);
  void* a1 = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTagA);
  void* a2 = ExAllocatePoolWithTag(PagedPool, 28, kTagA);
  void* b1 = ExAllocatePoolWithTag(NonPagedPool, 7, kTagB);
  ASSERT_TRUE(a1 && a2 && b1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a1) % 16, 0u);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagA), (PoolUsage{baseA.blocks + 2, baseA.bytes + 128}));
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagB), (PoolUsage{baseB.blocks + 1, baseB.bytes + 7}));
  EXPECT_EQ(KrKernel::PoolLedger()[kTagA].blocks, baseA.blocks + 2);

  ExFreePoolWithTag(a1, kTagA);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagA), (PoolUsage{baseA.blocks + 1, baseA.bytes + 28}));
  // This free names no tag, yet kTagA must fall back to its baseline, so the ledger has to find
  // the tag from the address alone.
  ExFreePool(a2);
  ExFreePoolWithTag(b1, kTagB);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagA), baseA);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagB), baseB);
}

TEST_F(PoolTest, FreshBlocksAreNotZeroUnlessAskedFor) {
  auto raw = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTagA));
  auto zeroed = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTagA));
  auto uninit = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_PAGED | POOL_FLAG_UNINITIALIZED, 64, kTagA));
  ASSERT_TRUE(raw && zeroed && uninit);
  // The two flags ask opposite questions: one non-zero byte is enough to clear rawAllZero, while
  // zeroedAllZero survives only if all 64 bytes are zero.
  bool rawAllZero = true, zeroedAllZero = true;
  for (int i = 0; i < 64; ++i) {
    rawAllZero &= raw[i] == 0;
    zeroedAllZero &= zeroed[i] == 0;
  }
  EXPECT_FALSE(rawAllZero);
  EXPECT_TRUE(zeroedAllZero);
  ExFreePoolWithTag(raw, kTagA);
  ExFreePoolWithTag(zeroed, kTagA);
  ExFreePoolWithTag(uninit, kTagA);
}

TEST_F(PoolTest, NthAllocationFailsAnyTagOrOneTag) {
  struct Case {
    const char* name;
    ULONG injectTag;
    // Counted from the moment of arming, and only over allocations that match injectTag.
    uint64_t nth;
    std::vector<ULONG> sequence;  // tags allocated in order
    // Zero-based position in sequence. For "second of tag B" the B allocations sit at 1, 3 and 4,
    // so index 3 fails and the B at 4 succeeds again.
    int failingIndex;             // which of them fails
  };
  const std::vector<Case> cases = {
      {"next of any tag", KrKernel::kAnyTag, 1, {kTagA, kTagB}, 0},
      {"third of any tag", KrKernel::kAnyTag, 3, {kTagA, kTagB, kTagB, kTagA}, 2},
      {"second of tag B", kTagB, 2, {kTagA, kTagB, kTagA, kTagB, kTagB}, 3},
      {"first of tag A", kTagA, 1, {kTagB, kTagB, kTagA}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t injectedBefore = KrKernel::InjectedFailureCount();
    KrKernel::FailNthAllocation(c.nth, c.injectTag);
    std::vector<std::pair<void*, ULONG>> blocks;
    for (size_t i = 0; i < c.sequence.size(); ++i) {
      void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, c.sequence[i]);
      EXPECT_EQ(p == nullptr, int(i) == c.failingIndex) << "allocation " << i;
      // The tag is kept beside the pointer because the free below must name the same one.
      if (p) blocks.push_back({p, c.sequence[i]});
    }
    // Exactly one failure per arming shows that the injection is used up and cannot spill into the
    // next case.
    EXPECT_EQ(KrKernel::InjectedFailureCount(), injectedBefore + 1);
    for (auto& [p, tag] : blocks) ExFreePoolWithTag(p, tag);
  }
}

TEST_F(PoolTest, InjectionCoversContiguousMemoryAndIsClearedOnRequest) {
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  high.QuadPart = 0xFFFFFFFF;
  // With no tag given, the contiguous allocator has to consume the injected failure too, not just
  // the pool calls.
  KrKernel::FailNthAllocation(1);
  EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(4096, low, high, boundary, MmCached), nullptr);

  // Armed and then cleared, so the very next allocation, which would have been the failing one,
  // must succeed.
  KrKernel::FailNthAllocation(1);
  KrKernel::ClearAllocationFailures();
  void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
  EXPECT_NE(p, nullptr);
  ExFreePoolWithTag(p, kTagA);
}

TEST_F(PoolTest, ContiguousMemoryIsPageAlignedAndLedgeredApart) {
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  high.QuadPart = 0xFFFFFFFF;
  PoolUsage base = KrKernel::ContiguousUsage();
  PoolUsage poolBase = KrKernel::PoolUsageTotal();
  void* p = MmAllocateContiguousMemorySpecifyCache(10000, low, high, boundary, MmCached);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PAGE_SIZE, 0u);
  // Touches the last requested byte, to show that the full length is writable.
  static_cast<char*>(p)[9999] = 1;
  // The ledger records the 10000 bytes asked for, not a size rounded up to whole pages, and the
  // pool total must not move.
  EXPECT_EQ(KrKernel::ContiguousUsage(), (PoolUsage{base.blocks + 1, base.bytes + 10000}));
  EXPECT_EQ(KrKernel::PoolUsageTotal(), poolBase);
  MmFreeContiguousMemory(p);
  EXPECT_EQ(KrKernel::ContiguousUsage(), base);
}

#if defined(__SANITIZE_ADDRESS__)
#define KR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test has its own nested #if because a preprocessor that lacks __has_feature could
// not parse the call in a combined condition.
#define KR_TEST_ASAN 1
#endif
#endif
#ifdef KR_TEST_ASAN
// In a sanitizer build a write past a contiguous block is caught, even
// inside the page its size was rounded to.
TEST(PoolTailGuardDeathTest, AWritePastAContiguousBlockIsCaught) {
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  high.QuadPart = -1;
  // Volatile keeps the compiler from dropping the stores, which nothing reads back.
  auto* p = static_cast<volatile char*>(MmAllocateContiguousMemorySpecifyCache(400, low, high, boundary, MmCached));
  ASSERT_NE(p, nullptr);
  p[399] = 1;
  // The death test runs the bad store in a child process, so the block in this process stays
  // intact and can be freed below.
  EXPECT_DEATH(p[400] = 1, "use-after-poison|heap-buffer-overflow");
  MmFreeContiguousMemory(const_cast<char*>(p));
}
#endif

TEST_F(PoolTest, BadFreesAreBugChecksAndLeaveTheLedgerAlone) {
  // Without a catcher the first bad free would abort the test program.
  BugCheckCatcher catcher;
  void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagA);
  PoolUsage usage = KrKernel::PoolUsageOfTag(kTagA);
  int local = 0;

  ExFreePoolWithTag(p, kTagB);  // wrong tag
  ExFreePool(&local);           // never allocated
  ExFreePool(nullptr);
  MmFreeContiguousMemory(p);  // pool block given to the contiguous free
  EXPECT_EQ(catcher.Codes(), (std::vector<ULONG>{BAD_POOL_CALLER, BAD_POOL_CALLER, BAD_POOL_CALLER,
                                                 BAD_POOL_CALLER}));
  // A refused free must leave p allocated, which is why the correct free that follows works and
  // adds no fifth bug check.
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagA), usage);
  ExFreePoolWithTag(p, kTagA);
  EXPECT_EQ(catcher.Count(), 4u);
}

TEST_F(PoolTest, PagedPoolAboveApcLevelIsRefused) {
  BugCheckCatcher catcher;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // The refusal has two visible effects: a null result here and the bug check code read at the
  // end. Non-paged pool stays usable at the same level.
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 16, kTagA), nullptr);
  void* nonPaged = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagA);
  EXPECT_NE(nonPaged, nullptr);
  ExFreePoolWithTag(nonPaged, kTagA);
  // Lowered again before the test ends, so that the fixture's teardown does not run at
  // DISPATCH_LEVEL.
  KeLowerIrql(old);
  EXPECT_EQ(catcher.Codes(), std::vector<ULONG>{IRQL_NOT_LESS_OR_EQUAL});
}

TEST_F(PoolTest, OversizedRequestFailsCleanly) {
  // The largest SIZE_T value: adding even a small header or rounding it up would wrap round to a
  // tiny size.
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T(-1), kTagA), nullptr);
  // Compared with zero and not with a baseline, so a kTagA block left behind by an earlier test in
  // the same process would show up here.
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagA).blocks, 0u);
}

}  // namespace
