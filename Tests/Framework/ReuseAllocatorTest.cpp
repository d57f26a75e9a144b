/*
 * Exercises a pool that keeps freed blocks and hands them out again, checking it through the
 * addresses it returns and its block and free counts. Most tests call Allocate and Free directly
 * on a local pool, so their counts start at zero. The Param test goes through new and delete
 * instead and shares the class's one pool, so it compares against counts taken at its start. The
 * last test has several threads use one pool at once.
 */
#include "Utilities/Storage/ReuseAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Sample {
  double x;
  int y;
};

using Pool = ZQ::ReuseAllocator<Sample, 4>;

// A class whose objects live in its pool, and a bigger class derived from it.
class Param {
  ZQ_POOLED_ALLOCATION(Param, 4);

 public:
  explicit Param(int v) : value(v) {}
  // Must stay virtual: BigParam objects are deleted through a Param pointer, and the virtual
  // destructor is what makes delete use the size of the real object.
  virtual ~Param() = default;
  int value;
};
ZQ_DEFINE_POOLED_ALLOCATION(Param, 4, false)

class BigParam : public Param {
 public:
  BigParam() : Param(1) { std::memset(extra, 0x5A, sizeof(extra)); }
  char extra[64];
};

TEST(ReuseAllocator, HandsOutTheMostRecentlyFreedBlockFirst) {
  Pool pool;
  void* a = pool.Allocate(sizeof(Sample));
  void* b = pool.Allocate(sizeof(Sample));
  ASSERT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
  pool.Free(a);
  pool.Free(b);
  EXPECT_EQ(pool.Allocate(sizeof(Sample)), b);
  EXPECT_EQ(pool.Allocate(sizeof(Sample)), a);
  EXPECT_EQ(pool.GetBlockCount(), 2);
  EXPECT_EQ(pool.GetFreeCount(), 0);
}

TEST(ReuseAllocator, GrowsOnlyWhenEveryBlockIsInUse) {
  Pool pool;
  void* blocks[3];
  for (void*& block : blocks) block = pool.Allocate(sizeof(Sample));
  for (void* block : blocks) pool.Free(block);
  EXPECT_EQ(pool.GetBlockCount(), 3);
  EXPECT_EQ(pool.GetFreeCount(), 3);

  // A set, because the blocks come back in the reverse order of their release; only their identity
  // matters here.
  std::set<void*> reused;
  for (int i = 0; i < 3; ++i) reused.insert(pool.Allocate(sizeof(Sample)));
  EXPECT_EQ(reused, std::set<void*>(std::begin(blocks), std::end(blocks)));
  EXPECT_EQ(pool.GetBlockCount(), 3);
  EXPECT_EQ(pool.GetFreeCount(), 0);
  void* fourth = pool.Allocate(sizeof(Sample));
  EXPECT_EQ(reused.count(fourth), 0u);
  EXPECT_EQ(pool.GetBlockCount(), 4);
  for (void* block : reused) pool.Free(block);
  pool.Free(fourth);
  EXPECT_EQ(pool.GetFreeCount(), 4);
}

TEST(ReuseAllocator, OtherSizesAndForeignMemoryGoToTheHeap) {
  Pool pool;
  // With an 8-byte double and a 4-byte int a Sample takes 16 bytes, so this asks for 24 and the
  // pool makes no block.
  void* bigger = pool.Allocate(sizeof(Sample) + 8);
  EXPECT_EQ(pool.GetBlockCount(), 0);
  std::memset(bigger, 1, sizeof(Sample) + 8);
  pool.Free(bigger);  // back to the heap, the pool untouched
  EXPECT_EQ(pool.GetFreeCount(), 0);

  // Memory the pool never made is not read in front of, only freed.
  void* foreign = std::malloc(3);
  pool.Free(foreign);
  pool.Free(nullptr);
  EXPECT_EQ(pool.GetBlockCount(), 0);
  EXPECT_EQ(pool.GetFreeCount(), 0);

  // A pooled block is not taken for foreign memory by another pool.
  Pool other;
  void* mine = pool.Allocate(sizeof(Sample));
  EXPECT_EQ(other.GetBlockCount(), 0);
  pool.Free(mine);
  EXPECT_EQ(pool.GetFreeCount(), 1);
}

TEST(ReuseAllocator, ADoubleFreeIsCaughtAndTheBlockIsNotHandedOutTwice) {
  Pool pool;
  void* a = pool.Allocate(sizeof(Sample));
  pool.Free(a);
  try {
    pool.Free(a);
    ADD_FAILURE() << "no logic error";
  } catch (const ZQ::Exception<std::logic_error>& e) {
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Logic Error : block freed twice : ", 0), 0u) << e.what();
  }
  // Still 1, not 2: the refused second free must not enter the block in the free list again, or
  // the two allocations below would both return it.
  EXPECT_EQ(pool.GetFreeCount(), 1);
  void* first = pool.Allocate(sizeof(Sample));
  void* second = pool.Allocate(sizeof(Sample));
  EXPECT_EQ(first, a);
  EXPECT_NE(second, a);
  // A block handed out again can be freed again.
  pool.Free(first);
  pool.Free(second);
  EXPECT_EQ(pool.GetFreeCount(), 2);
}

TEST(ReuseAllocator, PooledClassesUseTheirPoolAndDerivedClassesTheHeap) {
  ZQ::ReuseAllocator<Param, 4>& pool = Param::Pool();
  const int blocks = pool.GetBlockCount();
  const int free = pool.GetFreeCount();
  Param* first = new Param(1);
  Param* second = new Param(2);
  // Only the shortfall is newly made: with 0 free blocks the pool grows by 2, with 1 by 1, with 2
  // or more not at all.
  EXPECT_EQ(pool.GetBlockCount(), blocks + std::max(0, 2 - free));
  EXPECT_EQ(second->value, 2);
  delete first;
  delete second;
  const int waiting = pool.GetFreeCount();
  Param* again = new Param(3);
  // second was deleted last, so its block is the first to be reused.
  EXPECT_EQ(static_cast<void*>(again), static_cast<void*>(second));
  EXPECT_EQ(pool.GetFreeCount(), waiting - 1);

  Param* big = new BigParam();
  EXPECT_EQ(pool.GetFreeCount(), waiting - 1);  // not from the pool
  EXPECT_EQ(static_cast<BigParam*>(big)->extra[63], 0x5A);
  delete big;  // back to the heap
  EXPECT_EQ(pool.GetFreeCount(), waiting - 1);
  delete again;
  EXPECT_EQ(pool.GetFreeCount(), waiting);
}

TEST(ReuseAllocator, ALockedPoolServesSeveralThreads) {
  ZQ::ReuseAllocator<Sample, 4> pool(true);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is shared by
    // reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto* held = static_cast<Sample*>(pool.Allocate(sizeof(Sample)));
        held->y = t;
        std::this_thread::yield();
        if (held->y != t) ++clashes;  // another thread was given the same block
        pool.Free(held);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  // Each thread holds at most one block at a time, so 4 threads never need more than 4 blocks,
  // however many rounds they run.
  EXPECT_LE(pool.GetBlockCount(), kThreads);
  EXPECT_EQ(pool.GetFreeCount(), pool.GetBlockCount());
}

}  // namespace
