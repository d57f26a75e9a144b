#include "Utilities/Storage/PurgableObjectCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CountedItem.h"

namespace {

using ZQ::RCPtr;
using ZQTest::Item;
using ZQTest::Tally;

// A caller-side shape whose handle is its key, as the polyline caches key.
struct Shape {
  int handle;
};
int ShapeHandle(const Shape& s) { return s.handle; }

using Cache = ZQ::PurgableObjectCache<Item, Shape, int, &ShapeHandle, 8, &ZQ::GetBits<8, 4, int>>;

// Lets a test place the use counter, to cross its 32-bit wrap without four
// billion lookups.
class WrappingCache : public Cache {
 public:
  using Cache::Cache;
  void SetUseCounter(uint32_t value) { useCounter = value; }
};

// Looks a shape up and builds its object when the slot is empty, as the
// renderers do. Answers whether the object was built (a miss or a rebuild).
bool Use(Cache& cache, Tally& tally, int handle) {
  RCPtr<Item>& object = cache.GetEntry(Shape{handle}, false);
  if (object) return false;
  object = Item::Make(tally, handle);
  return true;
}

// The handles the cache's slots hold objects for, in slot order (-1: none).
std::vector<int> Objects(const Cache& cache) {
  std::vector<int> out;
  for (int i = 0; i < cache.GetCapacity(); ++i) {
    const auto* slot = cache.GetSlot(i);
    out.push_back(slot->object ? slot->object->value : -1);
  }
  return out;
}

TEST(PurgableObjectCache, ReplacementTakesTheOldestThenFewerHitsThenTheLowerSlot) {
  // Handles are multiples of 16, so every key lies in a bucket of its own;
  // the rows marked "shared" put keys into one bucket (same bits 4..11).
  struct Case {
    const char* name;
    int capacity;
    std::vector<int> uses;      // lookups in order
    std::vector<int> expected;  // objects per slot afterwards
  };
  const Case cases[] = {
      // A, B, A, C in a cache of 2: B has the older stamp and goes.
      {"A B A C", 2, {0x10, 0x20, 0x10, 0x30}, {0x10, 0x30}},
      // Filling takes the slots in order; the first key out is the oldest.
      {"fill then one more", 3, {0x10, 0x20, 0x30, 0x40}, {0x40, 0x20, 0x30}},
      // Keys sharing a bucket behave as any others.
      {"shared bucket", 2, {0x10, 0x1010, 0x10, 0x2010}, {0x10, 0x2010}},
      // Repeated hits keep a slot young.
      {"recent use wins", 2, {0x10, 0x20, 0x20, 0x10, 0x30}, {0x10, 0x30}},
  };
  for (const Case& c : cases) {
    Tally tally;
    Cache cache(c.capacity);
    for (int handle : c.uses) Use(cache, tally, handle);
    EXPECT_EQ(Objects(cache), c.expected) << c.name;
    EXPECT_EQ(cache.GetKeyedCount(), c.capacity) << c.name;
    EXPECT_EQ(cache.GetUseCounter(), c.uses.size()) << c.name;
  }
}

TEST(PurgableObjectCache, EqualAgesGoToFewerHitsThenTheLowerIndex) {
  // The counter is set back before each lookup, so both slots carry the
  // same stamp and so the same age when the third key arrives.
  for (bool slot0HasMoreHits : {true, false}) {
    Tally tally;
    WrappingCache cache(2);
    cache.SetUseCounter(0xFFFFFF00u);
    Use(cache, tally, 0x10);
    if (slot0HasMoreHits) {
      cache.SetUseCounter(0xFFFFFF00u);
      Use(cache, tally, 0x10);  // slot 0: 2 hits, stamp 0xFFFFFF01
    }
    cache.SetUseCounter(0xFFFFFF00u);
    Use(cache, tally, 0x20);  // slot 1: 1 hit, stamp 0xFFFFFF01
    ASSERT_EQ(cache.GetSlot(0)->lastUse, cache.GetSlot(1)->lastUse);
    Use(cache, tally, 0x30);
    if (slot0HasMoreHits)
      EXPECT_EQ(Objects(cache), (std::vector<int>{0x10, 0x30})) << "fewer hits goes";
    else
      EXPECT_EQ(Objects(cache), (std::vector<int>{0x30, 0x20})) << "equal hits: the lower index goes";
  }
}

TEST(PurgableObjectCache, ResetAndPurgeDropObjectsAndKeepKeys) {
  Tally tally;
  Cache cache(4);
  for (int h : {0x10, 0x20, 0x30}) EXPECT_TRUE(Use(cache, tally, h));
  EXPECT_EQ(tally.alive, 3);

  // Reset on a present key: a null object to rebuild, hits 1.
  RCPtr<Item>& rebuilt = cache.GetEntry(Shape{0x20}, true);
  EXPECT_TRUE(rebuilt.IsNull());
  EXPECT_EQ(cache.GetSlot(1)->hits, 1u);
  EXPECT_EQ(tally.alive, 2);
  rebuilt = Item::Make(tally, 0x20);

  // ResetEntry: 1 for an absent key, 0 and an empty slot for a present one.
  EXPECT_EQ(cache.ResetEntry(Shape{0x40}), 1);
  EXPECT_EQ(cache.ResetEntry(Shape{0x30}), 0);
  EXPECT_EQ(cache.GetSlot(2)->hits, 0u);
  EXPECT_EQ(cache.GetSlot(2)->lastUse, 0u);
  EXPECT_EQ(cache.GetKeyedCount(), 3);

  // A mark above every stamp empties all objects (and counts the slots) and
  // keeps the keys: the next lookups find their old slots.
  EXPECT_EQ(cache.Purge(static_cast<int>(cache.GetUseCounter()) + 1), 4);
  EXPECT_EQ(tally.alive, 0);
  EXPECT_EQ(cache.GetKeyedCount(), 3);
  EXPECT_EQ(Objects(cache), (std::vector<int>{-1, -1, -1, -1}));
  EXPECT_TRUE(Use(cache, tally, 0x30));
  EXPECT_EQ(Objects(cache), (std::vector<int>{-1, -1, 0x30, -1}));
  EXPECT_EQ(cache.GetSlot(2)->hits, 1u);

  // A stamp equal to the mark or after it is not before the mark: kept.
  const int mark = static_cast<int>(cache.GetUseCounter());  // slot 2's stamp
  EXPECT_TRUE(Use(cache, tally, 0x10));
  EXPECT_EQ(cache.Purge(mark), 2);  // slots 1 and 3 (stamp 0)
  EXPECT_EQ(Objects(cache), (std::vector<int>{0x10, -1, 0x30, -1}));
}

TEST(PurgableObjectCache, PurgeAndAgesHoldAcrossTheCounterWrap) {
  Tally tally;
  WrappingCache cache(3);
  cache.SetUseCounter(0xFFFFFFF0u);
  Use(cache, tally, 0x10);  // stamp 0xFFFFFFF1
  Use(cache, tally, 0x20);  // stamp 0xFFFFFFF2
  cache.SetUseCounter(0xFFFFFFFEu);
  Use(cache, tally, 0x30);  // stamp 0xFFFFFFFF
  Use(cache, tally, 0x20);  // stamp 0 (wrapped)
  Use(cache, tally, 0x40);  // full, no free slot: the oldest is 0x10 (age 15)
  EXPECT_EQ(Objects(cache), (std::vector<int>{0x40, 0x20, 0x30}));
  EXPECT_EQ(cache.GetSlot(0)->lastUse, 1u);

  // A mark set before the wrap: every stamp after it survives.
  EXPECT_EQ(cache.Purge(static_cast<int>(0xFFFFFFFEu)), 0);
  // A mark between 0xFFFFFFFF and 0: the stamp 0xFFFFFFFF goes, 0 and 1 stay.
  EXPECT_EQ(cache.Purge(0), 1);
  EXPECT_EQ(Objects(cache), (std::vector<int>{0x40, 0x20, -1}));
  // A mark above every stamp, after the wrap: all objects go, keys stay.
  EXPECT_EQ(cache.Purge(2), 3);
  EXPECT_EQ(tally.alive, 0);
  EXPECT_EQ(cache.GetKeyedCount(), 3);
  EXPECT_TRUE(Use(cache, tally, 0x20));  // found in its old slot, rebuilt
  EXPECT_EQ(Objects(cache), (std::vector<int>{-1, 0x20, -1}));
}

TEST(PurgableObjectCache, AFreeKeyedSlotIsReusedBeforeAnyVictim) {
  Tally tally;
  Cache cache(3);
  for (int h : {0x10, 0x20, 0x30}) Use(cache, tally, h);
  Use(cache, tally, 0x10);  // 0x20 is now the oldest
  EXPECT_EQ(cache.ResetEntry(Shape{0x30}), 0);
  Use(cache, tally, 0x40);  // the free slot (0x30's) is taken, not 0x20's
  EXPECT_EQ(Objects(cache), (std::vector<int>{0x10, 0x20, 0x40}));
  EXPECT_EQ(cache.ResetEntry(Shape{0x30}), 1);  // its key left the index
  EXPECT_EQ(cache.GetKeyedCount(), 3);
}

TEST(PurgableObjectCache, HitsSaturate) {
  Tally tally;
  Cache cache(1);
  Use(cache, tally, 0x10);
  auto* slot = const_cast<Cache::Entry*>(cache.GetSlot(0));
  slot->hits = UINT32_MAX - 1;
  Use(cache, tally, 0x10);
  EXPECT_EQ(slot->hits, UINT32_MAX);
  Use(cache, tally, 0x10);
  EXPECT_EQ(slot->hits, UINT32_MAX);
}

}  // namespace
