/*
 * Checks a first-in, first-out queue that runs as a ring over the slots of a counted pointer
 * array. One slot stays unused, so a ring of N slots holds N - 1 items, and an Enqueue into a full
 * ring adds one slot. The tests compare Slots, the ring's size, with GetCount, the number of
 * queued items, and check the order against known values or a std::deque that receives the same
 * operations. Tallies show that Dequeue hands its reference to the caller and leaves none in the
 * ring.
 */
#include "Utilities/Storage/RCPtrQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CountedItem.h"
#include "ThrownMessage.h"
#include "Threads/Sync.h"

namespace {

using ZQ::RCPtr;
using ZQ::ZQ_S_OK;
using ZQTest::Item;
using ZQTest::Tally;

template <uint32_t N>
int Slots(const ZQ::RCPtrQueue<Item, N>& queue) {
  // The qualified name selects the array's GetCount, which the queue's own GetCount would
  // otherwise hide.
  return queue.ZQ::RCPtrArray<Item, N, N>::GetCount();  // the slots, not the queued count
}

TEST(RCPtrQueue, HoldsOneLessThanItsSlotsThenGrowsByOne) {
  Tally tally;
  ZQ::RCPtrQueue<Item, 256> queue;
  EXPECT_EQ(Slots(queue), 256);
  EXPECT_EQ(queue.GetCount(), 0);
  for (int v = 0; v < 255; ++v) EXPECT_EQ(queue.Enqueue(Item::Make(tally, v)), ZQ_S_OK);
  EXPECT_EQ(Slots(queue), 256);
  EXPECT_EQ(queue.GetCount(), 255);
  // The 255 items filled 256 slots, so this one forces the ring to 257 and the next one to 258.
  queue.Enqueue(Item::Make(tally, 255));
  EXPECT_EQ(Slots(queue), 257);
  EXPECT_EQ(queue.GetCount(), 256);
  queue.Enqueue(Item::Make(tally, 256));
  EXPECT_EQ(Slots(queue), 258);
  for (int v = 0; v < 257; ++v) {
    RCPtr<Item> item = queue.Dequeue();
    ASSERT_FALSE(item.IsNull());
    EXPECT_EQ(item->value, v);
  }
  EXPECT_EQ(queue.GetCount(), 0);
  EXPECT_EQ(tally.alive, 0);     // Dequeue leaves no reference behind
  EXPECT_EQ(Slots(queue), 258);  // the ring never shrinks
}

// Grows a four-slot ring once it is full, with head at 0 and tail at the
// last slot, and with head above tail after wrapping round.
TEST(RCPtrQueue, GrowthKeepsTheOrderWhereverHeadAndTailLie) {
  // Passing dequeuedFirst items through first moves head and tail along the ring. With 2, head is
  // at slot 2, and three more items carry tail round to slot 1; with 3, head is at 3 and tail at
  // 2.
  struct Case {
    const char* what;
    int dequeuedFirst;  // elements taken out before the ring is filled again
  };
  const Case cases[] = {{"head below tail", 0}, {"head above tail", 2}, {"head just above tail", 3}};
  for (const Case& c : cases) {
    Tally tally;
    ZQ::RCPtrQueue<Item, 4> queue(nullptr, 4);
    std::deque<int> model;
    int next = 0;
    auto put = [&] {
      queue.Enqueue(Item::Make(tally, next));
      model.push_back(next++);
    };
    // Returns nothing because ASSERT_FALSE can be used only in a void function.
    auto take = [&] {
      RCPtr<Item> item = queue.Dequeue();
      ASSERT_FALSE(item.IsNull()) << c.what;
      EXPECT_EQ(item->value, model.front()) << c.what;
      model.pop_front();
    };
    for (int i = 0; i < c.dequeuedFirst; ++i) {
      put();
      take();
    }
    for (int i = 0; i < 3; ++i) put();
    // Three items fill four slots, so growth has not started yet.
    EXPECT_EQ(Slots(queue), 4) << c.what;
    put();  // full: grows
    EXPECT_EQ(Slots(queue), 5) << c.what;
    put();
    EXPECT_EQ(Slots(queue), 6) << c.what;
    EXPECT_EQ(queue.GetCount(), 5) << c.what;
    while (!model.empty()) take();
    EXPECT_EQ(queue.GetCount(), 0) << c.what;
    EXPECT_EQ(tally.alive, 0) << c.what;
  }
}

TEST(RCPtrQueue, InterleavedUseStaysFirstInFirstOutAcrossGrowth) {
  Tally tally;
  ZQ::RCPtrQueue<Item, 8> queue(nullptr, 8);
  std::deque<int> model;
  uint32_t seed = 12345;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    // The fixed seed repeats the same run each time, and unsigned arithmetic wraps without
    // undefined behaviour. The decision below uses the upper 16 bits because the low bits of such
    // a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    // Enqueue a little more often than dequeue so that the ring wraps many
    // times while it grows.
    if ((seed >> 16) % 100 < 52 || model.empty()) {
      queue.Enqueue(Item::Make(tally, next));
      model.push_back(next++);
    } else {
      // Reached only when the model holds something, so Dequeue does not raise here.
      RCPtr<Item> item = queue.Dequeue();
      ASSERT_EQ(item->value, model.front()) << "step " << step;
      model.pop_front();
    }
    ASSERT_EQ(queue.GetCount(), static_cast<int>(model.size()));
  }
  // About 52 of 100 steps enqueue and 48 dequeue, a surplus near 800 items after 20000 steps,
  // while eight slots hold seven.
  EXPECT_GT(Slots(queue), 8);
  EXPECT_EQ(tally.alive, static_cast<int>(model.size()));
}

TEST(RCPtrQueue, DequeueOfAnEmptyQueueRaisesAndChangesNothing) {
  Tally tally;
  ZQ::RCPtrQueue<Item, 256> queue;
  const std::string message = ZQTest::ThrownMessage<std::runtime_error>([&] { queue.Dequeue(); });
  EXPECT_EQ(message.rfind("Runtime Error : ZQ::RCPtrQueue<class ZQTest::Item,256>::Dequeue : ", 0), 0u)
      << message;
  EXPECT_NE(message.find("Utilities/Storage/RCPtrQueue.h : Line "), std::string::npos) << message;
  queue.Enqueue(Item::Make(tally, 1));
  queue.Dequeue();
  // Empties the queue again after an item has passed through, when head and tail no longer need to
  // be where they started.
  ZQTest::ThrownMessage<std::runtime_error>([&] { queue.Dequeue(); });
  EXPECT_EQ(queue.GetCount(), 0);
  EXPECT_EQ(Slots(queue), 256);

  // A ring with no slots, or one, counts nothing and starts over with two.
  for (int capacity : {0, 1}) {
    ZQ::RCPtrQueue<Item, 4> small(nullptr, capacity);
    EXPECT_EQ(Slots(small), capacity);
    EXPECT_EQ(small.GetCount(), 0);
    ZQTest::ThrownMessage<std::runtime_error>([&] { small.Dequeue(); });
    small.Enqueue(Item::Make(tally, 7));
    small.Enqueue(Item::Make(tally, 8));
    // Two slots hold one item, so the second Enqueue adds a third.
    EXPECT_EQ(Slots(small), 3);
    // The temporary pointer releases the item at the end of the statement, which is why the tally
    // reaches 0.
    EXPECT_EQ(small.Dequeue()->value, 7);
    EXPECT_EQ(small.Dequeue()->value, 8);
  }
  EXPECT_EQ(tally.alive, 0);
}

TEST(RCPtrQueue, EnqueueTakesAReferenceUnderTheUnshareRule) {
  Tally tally;
  ZQ::RCPtrQueue<Item, 4> queue(nullptr, 4);
  RCPtr<Item> shared = Item::Make(tally, 1);
  RCPtr<Item> single = Item::Make(tally, 2, true);
  queue.Enqueue(shared);
  EXPECT_EQ(shared->GetRefCount(), 2);
  queue.Enqueue(single);  // held elsewhere: the queue keeps a copy
  EXPECT_EQ(single->GetRefCount(), 1);
  EXPECT_EQ(tally.copies, 1);

  RCPtr<Item> first = queue.Dequeue();
  EXPECT_EQ(first.Get(), shared.Get());
  EXPECT_EQ(shared->GetRefCount(), 2);  // the caller's and ours; the ring let go
  RCPtr<Item> second = queue.Dequeue();
  EXPECT_NE(second.Get(), single.Get());
  EXPECT_EQ(second->value, 2);
  second = nullptr;
  // The copy died with second; the items made at the start remain.
  EXPECT_EQ(tally.alive, 2);
}

TEST(RCPtrQueue, ProducersOnSeveralThreadsKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  Tally tally[kProducers];
  // Declared before the queue that is given its address, so it is destroyed after it.
  ZQ::Mutex mutex;
  ZQ::RCPtrQueue<Item, 256> queue(&mutex);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // The value encodes producer and sequence number: producer 2 sending its item 5 makes 4005,
      // which splits back into 4005 / 2000 = 2 and 4005 % 2000 = 5.
      for (int v = 0; v < kEach; ++v) queue.Enqueue(RCPtr<Item>(new Item(tally[p], p * kEach + v)));
    });
  }
  // Starting at -1 makes 0 the first number expected from a producer.
  int last[kProducers] = {-1, -1, -1, -1};
  int received = 0;
  std::vector<RCPtr<Item>> kept;  // released after the producers, whose tallies they touch
  while (received < kProducers * kEach) {
    // This thread is the sole consumer, so a count seen above zero cannot fall before the Dequeue
    // below.
    if (queue.GetCount() == 0) {
      std::this_thread::yield();
      continue;
    }
    RCPtr<Item> item = queue.Dequeue();
    const int p = item->value / kEach;
    const int v = item->value % kEach;
    // Items of different producers may interleave freely; within one producer the numbers must
    // rise by one without gaps.
    ASSERT_EQ(v, last[p] + 1);
    last[p] = v;
    ++received;
    // Keeping a reference stops the item from being destroyed here, where it would change a tally
    // that a running producer is also changing.
    kept.push_back(item);
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(queue.GetCount(), 0);
  // After the joins no other thread touches the tallies, so the items can be released.
  kept.clear();
  for (const Tally& t : tally) EXPECT_EQ(t.alive, 0);
}

}  // namespace
