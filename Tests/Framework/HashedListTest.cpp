/*
 * Checks the hashed list and the object-keyed map built on the same ideas: how a key is cut down
 * to a bucket number, when adding replaces, and what a miss returns. A list gets its key out of
 * the stored value through a function given as a template argument, and a second such function
 * picks the bucket, so the tests choose ids that collide on purpose. Reference counts and a tally
 * of living items show who owns a value after an add, replace, remove or destruction. The map
 * tests then use object addresses as keys, null included. The last test covers how keys are
 * written as text.
 */
#include "Utilities/Storage/HashedList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "CountedItem.h"
#include "Utilities/Storage/RCPtrMap.h"

namespace {

using ZQ::ConstRCPtr;
using ZQ::RCPtr;
using ZQTest::Item;
using ZQTest::Tally;

// Cache-entry values keyed by an entry id, as the renderers' caches are.
struct Entry {
  int id;
  int payload;
};
// The list reads the key from the value itself, so the payload plays no part: two entries with the
// same id are one key, whatever else they hold.
int EntryId(const Entry& e) { return e.id; }
using EntryList = ZQ::HashedList<Entry, int, &EntryId, 8, &ZQ::GetBits<8, 4, int>>;

// Counted values keyed by their value, bucket bits 0 to 7.
long ItemKey(const RCPtr<Item>& item) { return item->value; }
using ItemList = ZQ::HashedList<RCPtr<Item>, long, &ItemKey, 8, &ZQ::GetBits<8, 0, long>>;

// Here the value is its own key, which lets a test put chosen addresses into a list without making
// objects at them.
uintptr_t Identity(const uintptr_t& v) { return v; }

// Bits below the shift and above the eight taken must not count. For 0x1010, shifting by 4 gives
// 0x101 and keeping eight bits gives 0x01, the same bucket as 0x10. The negative keys check that
// the result stays within 0 to 255 and is not sign-extended.
TEST(HashedList, BucketFunctionsTakeTheirEightBits) {
  struct Case {
    unsigned int got;
    unsigned int expected;
  };
  const Case cases[] = {
      {ZQ::GetBits<8, 4, int>(0x10), 0x01},
      {ZQ::GetBits<8, 4, int>(0x1010), 0x01},
      {ZQ::GetBits<8, 4, int>(0x11), 0x01},
      {ZQ::GetBits<8, 4, int>(0x0F), 0x00},
      {ZQ::GetBits<8, 4, int>(0xFF0), 0xFF},
      {ZQ::GetBits<8, 4, int>(-1), 0xFF},
      {ZQ::GetBits<8, 0, long>(0x1234), 0x34},
      {ZQ::GetBits<8, 0, long>(-2), 0xFE},
      {ZQ::RCPtrHalfMapHelper::GetHandleBits(0x12345678), 0x67},
      {ZQ::RCPtrHalfMapHelper::GetHandleBits(uintptr_t{0x10} << 32 | 0xAB0), 0xAB},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
}

TEST(HashedList, AKeyIsStoredOnceAndSharesItsBucketWithOthers) {
  EntryList list;
  EXPECT_TRUE(list.Add({0x10, 1}));
  EXPECT_FALSE(list.Add({0x10, 2}));  // the same key: the value is replaced
  EXPECT_EQ(list.GetCount(), 1);
  // An assertion that stops the test, because the next line reads through the pointer.
  ASSERT_NE(list.Find(0x10, nullptr), nullptr);
  EXPECT_EQ(list.Find(0x10, nullptr)->payload, 2);

  // 0x10, 0x1010 and 0x11 share bucket 1 and stay three keys.
  EXPECT_TRUE(list.Add({0x1010, 3}));
  EXPECT_TRUE(list.Add({0x11, 4}));
  EXPECT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list.Find(0x10, nullptr)->payload, 2);
  EXPECT_EQ(list.Find(0x1010, nullptr)->payload, 3);
  EXPECT_EQ(list.Find(0x11, nullptr)->payload, 4);

  // A missing key gives exactly the default passed in.
  Entry fallback{-1, -1};
  // 0x12 also falls in bucket 1, where three keys already sit, so this miss has to come from
  // comparing whole keys. 0x20 falls in bucket 2, which is empty, and covers the other way to
  // miss.
  EXPECT_EQ(list.Find(0x12, &fallback), &fallback);
  EXPECT_EQ(list.Find(0x20, nullptr), nullptr);

  EXPECT_FALSE(list.Remove(0x12));
  EXPECT_EQ(list.GetCount(), 3);
  // Removing one key from a shared bucket must leave its neighbours reachable, so both remaining
  // keys are looked up again below.
  EXPECT_TRUE(list.Remove(0x1010));
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.Find(0x1010, nullptr), nullptr);
  EXPECT_EQ(list.Find(0x10, nullptr)->payload, 2);
  EXPECT_EQ(list.Find(0x11, nullptr)->payload, 4);
  EXPECT_FALSE(list.Remove(0x1010));

  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(list.Find(0x10, nullptr), nullptr);
  // The return value is true because the key counts as new again: RemoveAll leaves a list that can
  // go on being used.
  EXPECT_TRUE(list.Add({0x10, 5}));
  EXPECT_EQ(list.GetCount(), 1);
}

TEST(HashedList, PointerValuesAreHeldByReference) {
  Tally tally;
  {
    // The list lives in an inner scope so that the tally, declared outside, is still there to be
    // read after the list is destroyed.
    ItemList list;
    RCPtr<Item> first = Item::Make(tally, 7);
    EXPECT_TRUE(list.Add(first));
    // One reference is the local pointer, the other the list's.
    EXPECT_EQ(first->GetRefCount(), 2);
    RCPtr<Item> second = Item::Make(tally, 7);
    EXPECT_FALSE(list.Add(second));  // replaces first, which the list releases
    EXPECT_EQ(first->GetRefCount(), 1);
    EXPECT_EQ(second->GetRefCount(), 2);
    EXPECT_EQ(list.Find(7, nullptr)->Get(), second.Get());
    first = nullptr;
    second = nullptr;
    // With both locals gone, the first item has no owner left and the second is kept alive by the
    // list alone.
    EXPECT_EQ(tally.alive, 1);
    // Keys 0 to 599 go into 256 buckets: 0 to 87 get three values and the rest two. Key 7 is
    // already stored, so its item is replaced and the count ends at 600, not 601.
    for (int v = 0; v < 600; ++v) list.Add(Item::Make(tally, v));  // several per bucket
    EXPECT_EQ(list.GetCount(), 600);
    EXPECT_EQ(tally.alive, 600);
    for (int v = 0; v < 600; v += 2) EXPECT_TRUE(list.Remove(v));
    EXPECT_EQ(tally.alive, 300);
    for (int v = 0; v < 600; ++v) EXPECT_EQ(list.Find(v, nullptr) != nullptr, v % 2 == 1) << v;
    list.RemoveAll();
    EXPECT_EQ(tally.alive, 0);
    // Leaves one value in the list, so that its destruction has something to release.
    list.Add(Item::Make(tally, 1));
  }
  EXPECT_EQ(tally.alive, 0);  // the list's destruction releases its values
}

TEST(HashedList, KeysDifferingOnlyAboveThirtyTwoBitsStayApart) {
  static_assert(
      std::is_same_v<decltype(ZQ::RCPtrHalfMapHelper::GetKey<ZQ::RCPtrMapPair<Item, Item>>(nullptr)),
                     uintptr_t>);
  static_assert(sizeof(uintptr_t) == sizeof(void*));

  // The map's keys are whole addresses.
  Tally tally;
  RCPtr<Item> item = Item::Make(tally, 1);
  RCPtr<ZQ::RCPtrMapPair<Item, Item>> pair(new ZQ::RCPtrMapPair<Item, Item>(item, nullptr));
  // The key is the address of the LRefCountedObject base, so the expected value goes through the
  // same cast; converting to a base class can change a pointer's address.
  const auto* counted = static_cast<const ZQ::LRefCountedObject*>(item.Get());
  EXPECT_EQ(ZQ::RCPtrHalfMapHelper::GetKey(pair), reinterpret_cast<uintptr_t>(counted));
  EXPECT_EQ(ZQ::RCPtrHalfMapHelper::GetKey(RCPtr<ZQ::RCPtrMapPair<Item, Item>>()), 0u);

  ZQ::HashedList<uintptr_t, uintptr_t, &Identity, 8, &ZQ::RCPtrHalfMapHelper::GetHandleBits> wide;
  const uintptr_t low = 0x10;
  // Both addresses fall in bucket 1 and have the same low 32 bits. A key cut to 32 bits would make
  // the second Add a replacement and the count 1.
  const uintptr_t high = (uintptr_t{1} << 32) | 0x10;
  EXPECT_TRUE(wide.Add(low));
  EXPECT_TRUE(wide.Add(high));
  EXPECT_EQ(wide.GetCount(), 2);
  EXPECT_EQ(*wide.Find(high, nullptr), high);
  EXPECT_TRUE(wide.Remove(low));
  EXPECT_NE(wide.Find(high, nullptr), nullptr);
}

// An item with its own text, so that the tests can tell a key object's ToString from the default
// one, which gives the class name.
class Font : public Item {
 public:
  using Item::Item;
  ZQ::WString ToString() const override { return ZQ::WString(u"font"); }
};

using FontMap = ZQ::RCPtrMap<Font, Item, 8>;

TEST(RCPtrMap, KeysAreObjectsNotTheirContents) {
  Tally tally;
  FontMap map;
  RCPtr<Font> a(new Font(tally, 1));
  RCPtr<Font> twin(new Font(tally, 1));  // equal by content
  RCPtr<Item> va = Item::Make(tally, 10);
  RCPtr<Item> vt = Item::Make(tally, 20);

  EXPECT_TRUE(map.Set(a, va));
  EXPECT_TRUE(map.Set(twin, vt));
  EXPECT_EQ(map.GetCount(), 2);
  EXPECT_EQ(map.Lookup(a).Get(), va.Get());
  EXPECT_EQ(map.Lookup(twin).Get(), vt.Get());

  // Setting a key again replaces its pair.
  RCPtr<Item> replacement = Item::Make(tally, 30);
  EXPECT_FALSE(map.Set(a, replacement));
  EXPECT_EQ(map.GetCount(), 2);
  EXPECT_EQ(map.Lookup(a).Get(), replacement.Get());
  // Only the local pointer is left.
  EXPECT_EQ(va->GetRefCount(), 1);  // the old pair and its value were let go

  // Adding the stored pair itself changes nothing; a null pair is refused.
  RCPtr<FontMap::Pair> stored = map.FindPair(a);
  // This pointer shares ownership of the pair with the map, which matters for the counts at the
  // end of the test.
  ASSERT_FALSE(stored.IsNull());
  EXPECT_EQ(stored->first.Get(), a.Get());
  EXPECT_FALSE(map.Add(stored));
  EXPECT_EQ(map.FindPair(a).Get(), stored.Get());
  EXPECT_FALSE(map.Add(RCPtr<FontMap::Pair>()));
  EXPECT_EQ(map.GetCount(), 2);

  EXPECT_TRUE(map.RemoveKey(ConstRCPtr<Font>(twin)));
  EXPECT_FALSE(map.RemoveKey(ConstRCPtr<Font>(twin)));
  EXPECT_EQ(map.GetCount(), 1);
  EXPECT_TRUE(map.FindPair(twin).IsNull());
  map.RemoveAll();
  EXPECT_EQ(map.GetCount(), 0);
  // The pair outlives RemoveAll through this pointer and still holds the replacement value. It has
  // to go before the value's count can drop to 1.
  stored = nullptr;
  EXPECT_EQ(replacement->GetRefCount(), 1);
}

TEST(RCPtrMap, LookupOfAnUnknownKeyGivesANullThatCannotBeChanged) {
  static_assert(
      std::is_same_v<decltype(std::declval<FontMap&>().Lookup(ConstRCPtr<Font>())), const RCPtr<Item>&>);
  Tally tally;
  FontMap map;
  RCPtr<Font> never(new Font(tally, 1));
  const RCPtr<Item>& none = map.Lookup(never);
  EXPECT_TRUE(none.IsNull());
  EXPECT_EQ(never->GetRefCount(), 1);  // the key was held only during the search
  EXPECT_TRUE(map.Lookup(ConstRCPtr<Font>()).IsNull());

  // A null key object is a key like any other.
  RCPtr<Item> value = Item::Make(tally, 5);
  EXPECT_TRUE(map.Set(ConstRCPtr<Font>(), value));
  EXPECT_EQ(map.Lookup(ConstRCPtr<Font>()).Get(), value.Get());
  // An unknown key stays unknown even while a null key is stored: the miss does not fall back to
  // the null key's value.
  EXPECT_TRUE(map.Lookup(never).IsNull());
}

TEST(RCPtrMap, PairsReadAsTheirKeyObject) {
  Tally tally;
  RCPtr<Font> font(new Font(tally, 1));
  EXPECT_TRUE(ZQ::ToString(ConstRCPtr<Font>(font)) == ZQ::WString(u"font"));
  EXPECT_TRUE(ZQ::ToString(ConstRCPtr<Font>()).IsEmpty());
  RCPtr<Item> plain = Item::Make(tally, 2);
  EXPECT_TRUE(ZQ::ToString(plain) == ZQ::WString(u"class ZQTest::Item"));

  FontMap map;
  map.Set(font, plain);
  EXPECT_TRUE(map.FindPair(font)->ToString() == ZQ::WString(u"font"));
  map.Set(ConstRCPtr<Font>(), plain);
  EXPECT_TRUE(map.FindPair(ConstRCPtr<Font>())->ToString().IsEmpty());
}

}  // namespace

namespace {

ZQ::WString KeyText(const int& key) { return key == 0x10 ? ZQ::WString(u"sixteen") : ZQ::WString(u"other"); }

TEST(HashedList, PairsWriteTheirKeyThroughTheListsKeyText) {
  using Named = ZQ::HashedList<Entry, int, &EntryId, 8, &ZQ::GetBits<8, 4, int>, &KeyText>;
  EXPECT_EQ(Named::Entry(0x10, Entry{0x10, 1}).ToString(), ZQ::WString(u"sixteen"));
  EXPECT_EQ(Named::Entry(0x20, Entry{0x20, 1}).ToString(), ZQ::WString(u"other"));
  // By default an integral key reads as the address it names.
  EXPECT_EQ(EntryList::Entry(0x1A0, Entry{0x1A0, 1}).ToString(), ZQ::WString(u"0x1A0"));
  EXPECT_EQ(EntryList::Entry(0, Entry{0, 1}).ToString(), ZQ::WString(u"0x0"));
  // Sign extension to 64 bits would give sixteen digits here.
  EXPECT_EQ(EntryList::Entry(-1, Entry{-1, 1}).ToString(), ZQ::WString(u"0xFFFFFFFF"));  // an int's 32 bits
  EXPECT_EQ(ZQ::HashedListPairText<uintptr_t>(uintptr_t{0xDEADBEEF00}), ZQ::WString(u"0xDEADBEEF00"));
}

}  // namespace
