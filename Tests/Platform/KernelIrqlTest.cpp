/*
 * Checks how a thread's IRQL rises and falls, how the spin locks change it and keep threads apart,
 * and what the interlocked functions return. Tests of misuse put a BugCheckCatcher in scope first,
 * which records the codes and lets the faulty call return; without one the process ends, as the
 * death test shows. Raised levels nest, so they are restored in reverse order.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "KernelTestSupport.h"

using namespace KernelTest;

namespace {

class IrqlTest : public KernelFixture {};

// PAGED_CODE objects to any level above APC_LEVEL. Its own function lets the tests run the same
// check at different levels.
void PagedRoutine() { PAGED_CODE(); }

TEST_F(IrqlTest, IrqlIsPerThreadAndRaisedAndLowered) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // 99 is not a valid level, so the comparison proves that the call stored the old one.
  KIRQL old = 99;
  KeRaiseIrql(APC_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KIRQL other = 99;
  // The new thread starts at PASSIVE_LEVEL although this one is at DISPATCH_LEVEL.
  std::thread([&] { other = KeGetCurrentIrql(); }).join();
  EXPECT_EQ(other, PASSIVE_LEVEL);
  KeLowerIrql(APC_LEVEL);
  KeLowerIrql(old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IrqlTest, WrongDirectionAndPagedCodeAtDispatchAreBugChecks) {
  BugCheckCatcher catcher;
  PagedRoutine();  // fine at PASSIVE_LEVEL
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  PagedRoutine();
  KIRQL ignored;
  KeRaiseIrql(APC_LEVEL, &ignored);  // lower through raise
  // The refused raise left the level as it was; had it taken effect, this would be APC_LEVEL.
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeLowerIrql(old);
  KeLowerIrql(DISPATCH_LEVEL);  // raise through lower
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(catcher.Codes(), (std::vector<ULONG>{IRQL_NOT_LESS_OR_EQUAL, IRQL_NOT_GREATER_OR_EQUAL,
                                                 IRQL_NOT_LESS_OR_EQUAL}));
}

TEST(IrqlDeathTest, UncaughtBugCheckStopsTheMachine) {
  // This style runs the test program afresh for the child instead of relying on a bare fork, which
  // is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        PagedRoutine();
      },
      "STOP: 0x0000000A");
}

TEST_F(IrqlTest, SpinLocksRaiseToDispatchAndRestore) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // The try variant reports a lock that is already held, even by the same thread, instead of
  // spinning on it.
  EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KLOCK_QUEUE_HANDLE handle;
  KIRQL apcOld;
  KeRaiseIrql(APC_LEVEL, &apcOld);
  // The handle keeps the level found here, so the release returns to APC_LEVEL and not to
  // PASSIVE_LEVEL.
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseInStackQueuedSpinLock(&handle);
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  KeLowerIrql(apcOld);
}

TEST_F(IrqlTest, SpinLockMisuseIsABugCheck) {
  BugCheckCatcher catcher;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // The bug check leaves the lock free, so the regular acquire below succeeds without a report.
  KeAcquireSpinLockAtDpcLevel(&lock);  // at PASSIVE_LEVEL
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  KeAcquireSpinLockAtDpcLevel(&lock);  // already owned: would deadlock
  std::thread([&] {
    KIRQL o;
    // Raised first, so that ownership is the only rule the release breaks.
    KeRaiseIrql(DISPATCH_LEVEL, &o);
    KeReleaseSpinLockFromDpcLevel(&lock);  // not the owner
    KeLowerIrql(o);
  }).join();
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(catcher.Codes(), (std::vector<ULONG>{IRQL_NOT_GREATER_OR_EQUAL, SPIN_LOCK_ALREADY_OWNED,
                                                 SPIN_LOCK_NOT_OWNED}));
  EXPECT_EQ(lock, 0u);
}

// Unsynchronised read-modify-write under each kind of lock: any lost update
// means the lock let two threads in.
TEST_F(IrqlTest, LocksExcludeEachOtherAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  KSPIN_LOCK spin;
  KeInitializeSpinLock(&spin);
  EX_SPIN_LOCK ex = 0;
  // Reading and writing are separate steps, so two threads inside at once can lose an increment.
  // The volatile keeps the compiler from merging the rounds into one addition.
  volatile long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The parity of i + t makes each thread alternate and neighbouring threads start on
        // different paths. Both paths take spin, which is what guards the counter.
        if ((i + t) % 2 == 0) {
          KLOCK_QUEUE_HANDLE handle;
          KeAcquireInStackQueuedSpinLock(&spin, &handle);
          counter = counter + 1;
          KeReleaseInStackQueuedSpinLock(&handle);
        } else {
          KIRQL old = ExAcquireSpinLockExclusive(&ex);
          KLOCK_QUEUE_HANDLE handle;
          KeAcquireInStackQueuedSpinLockAtDpcLevel(&spin, &handle);
          counter = counter + 1;
          KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
          ExReleaseSpinLockExclusive(&ex, old);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads of 20000 rounds must give exactly 80000.
  EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST_F(IrqlTest, ExecutiveSpinLockSharesReadersAndExcludesWriters) {
  EX_SPIN_LOCK lock = 0;
  KIRQL old1 = ExAcquireSpinLockShared(&lock);
  // The variants for DPC level do not raise, so they rely on the first acquire having done it.
  // That is also why its release, which restores the level, comes last.
  ExAcquireSpinLockSharedAtDpcLevel(&lock);
  EXPECT_TRUE(ExTryAcquireSpinLockSharedAtDpcLevel(&lock));
  EXPECT_FALSE(ExTryAcquireSpinLockExclusiveAtDpcLevel(&lock));
  ExReleaseSpinLockSharedFromDpcLevel(&lock);
  ExReleaseSpinLockSharedFromDpcLevel(&lock);
  ExReleaseSpinLockShared(&lock, old1);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KIRQL old2 = ExAcquireSpinLockExclusive(&lock);
  EXPECT_FALSE(ExTryAcquireSpinLockSharedAtDpcLevel(&lock));
  EXPECT_FALSE(ExTryAcquireSpinLockExclusiveAtDpcLevel(&lock));
  ExReleaseSpinLockExclusive(&lock, old2);
  EXPECT_EQ(lock, 0);
}

TEST_F(IrqlTest, InterlockedOperationsReturnThePlatformsValues) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  // Increment and decrement return the new value, the other operations the old one. The add before
  // this returned 9 and left 12, which does not match 7, so v stays 12.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedOr(&v, 6), 1);
  // The preceding OR turned 1 into 7, which is returned here, and 7 & 3 leaves 3.
  EXPECT_EQ(InterlockedAnd(&v, 3), 7);
  EXPECT_EQ(v, 3);
  // A value above 32 bits shows that the full width is counted and compared.
  LONG64 w = LONG64(1) << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (LONG64(1) << 40) + 1);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 0, (LONG64(1) << 40) + 1), (LONG64(1) << 40) + 1);
  EXPECT_EQ(w, 0);
  int a = 0, b = 0;
  PVOID p = &a;
  EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
  // p already holds &b, so the comparison with &a fails and the pointer is left alone.
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &a), &b);
  EXPECT_EQ(p, &b);
}

}  // namespace
