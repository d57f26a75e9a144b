/*
 * Checks an array of counted pointers that can be used through a mutable and a const face over the
 * same slots. A test makes items that report to a Tally, edits the array, then compares the slot
 * values, the reference counts and the number of items alive. Return values are checked as well,
 * and they mean different things: Add and Insert give an index, while Append, Assign, Remove and
 * SetCount give the new count. The Tally is declared ahead of the arrays and pointers, so it is
 * destroyed after the items that report to it. The last test covers a counted list that is itself
 * held by pointer.
 */
#include "Utilities/Storage/RCPtrArray.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CountedItem.h"
#include "ThrownMessage.h"
#include "Utilities/Storage/LRCPtrArray.h"

namespace {

using ZQ::ConstRCPtr;
using ZQ::RCPtr;
using ZQ::ZQ_E_FAIL;
using ZQ::ZQ_E_INVALIDARG;
using ZQ::ZQ_S_OK;
using ZQTest::Item;
using ZQTest::Tally;

using Items = ZQ::RCPtrArray<Item>;
using ConstFace = ZQ::IArray<ConstRCPtr<Item>>;
using Face = ZQ::IArray<RCPtr<Item>>;

// The values of the slots, -1 for a null slot, read through one face.
template <class A>
std::vector<int> Values(A& array) {
  std::vector<int> out;
  for (int i = 0; i < array.GetCount(); ++i) {
    // Binding the slot by reference takes no extra reference on the item, so calling Values does
    // not disturb the counts a test checks next. Since -1 stands for null, the items here use
    // values from 0 up.
    const auto& slot = *array.GetAtPtr(i);
    out.push_back(slot ? slot->value : -1);
  }
  return out;
}

TEST(RCPtrArray, BothFacesSeeOneSetOfSlots) {
  Tally tally;
  Items array;
  Face& mutableFace = array;
  ConstFace& constFace = array;
  RCPtr<Item> a = Item::Make(tally, 1);
  RCPtr<Item> b = Item::Make(tally, 2);

  EXPECT_EQ(mutableFace.Add(a), 0);
  EXPECT_EQ(constFace.Add(ConstRCPtr<Item>(b)), 1);
  // Inserting in front shifts the rest: {1, 2} becomes {2, 1, 2}.
  EXPECT_EQ(constFace.Insert(0, ConstRCPtr<Item>(b)), 0);
  EXPECT_EQ(Values(mutableFace), (std::vector<int>{2, 1, 2}));
  EXPECT_EQ(Values(constFace), (std::vector<int>{2, 1, 2}));
  EXPECT_EQ(constFace.GetCount(), 3);
  // The two faces have different element types, so the addresses are compared as void pointers.
  // Equal addresses show that the const face reads the slots in place and not a converted copy.
  EXPECT_EQ(static_cast<const void*>(constFace.GetData()), static_cast<const void*>(mutableFace.GetData()));
  EXPECT_EQ(a->GetRefCount(), 2);
  EXPECT_EQ(b->GetRefCount(), 3);  // the same object in two slots: two references

  // An element taken out through one face leaves the other face's view.
  ConstRCPtr<Item> out;
  EXPECT_EQ(constFace.RemoveItem(0, out), 2);
  EXPECT_EQ(out.Get(), b.Get());
  // Before the removal the references were b and two slots; now they are b, out and one slot.
  EXPECT_EQ(b->GetRefCount(), 3);  // moved, not counted again
  out = nullptr;
  EXPECT_EQ(b->GetRefCount(), 2);
  EXPECT_EQ(Values(mutableFace), (std::vector<int>{1, 2}));
  EXPECT_EQ(mutableFace.Swap(0, 1), ZQ_S_OK);
  EXPECT_EQ(Values(constFace), (std::vector<int>{2, 1}));
  EXPECT_EQ(a->GetRefCount(), 2);
  EXPECT_EQ(b->GetRefCount(), 2);

  // Iteration through either face walks the same slots.
  std::vector<int> walked;
  for (auto at = constFace.Begin(); !(at == constFace.End()); ++at) walked.push_back((*at)->value);
  EXPECT_EQ(walked, (std::vector<int>{2, 1}));
}

TEST(RCPtrArray, StoringTakesAReferenceUnderTheUnshareRule) {
  Tally tally;
  Items array;
  RCPtr<Item> shared = Item::Make(tally, 1);
  // The third argument makes the item unshareable, which decides whether Add stores the pointer
  // itself or a copy.
  RCPtr<Item> single = Item::Make(tally, 2, true);

  array.Add(shared);
  EXPECT_EQ(array.GetAtPtr(0)->Get(), shared.Get());
  EXPECT_EQ(shared->GetRefCount(), 2);

  // An unshareable object held elsewhere is stored as a private copy.
  array.Add(single);
  EXPECT_NE(array.GetAtPtr(1)->Get(), single.Get());
  EXPECT_EQ(array.GetAtPtr(1)->Get()->value, 2);
  EXPECT_EQ(single->GetRefCount(), 1);
  EXPECT_EQ(tally.copies, 1);
  // The three are shared, single and the copy that belongs to slot 1.
  EXPECT_EQ(tally.alive, 3);

  // Storing the pointer a slot already holds changes no count.
  *array.GetAtPtr(0) = shared;
  EXPECT_EQ(shared->GetRefCount(), 2);
  // Overwriting a slot releases its old object.
  *array.GetAtPtr(1) = shared;
  // Slot 1 held the one reference to the copy, so overwriting it destroys the copy and leaves
  // shared and single.
  EXPECT_EQ(tally.alive, 2);
  EXPECT_EQ(shared->GetRefCount(), 3);

  // A null pointer makes a null slot.
  EXPECT_EQ(array.Insert(1, nullptr), 1);
  EXPECT_EQ(Values(array), (std::vector<int>{1, -1, 1}));

  // Inserting an element of the array itself, which moves as it grows.
  EXPECT_EQ(array.Insert(0, *array.GetAtPtr(2)), 0);
  EXPECT_EQ(Values(array), (std::vector<int>{1, 1, -1, 1}));
  // One reference for the local pointer and three for the slots. The argument was a reference into
  // the array's own storage, so Insert has to secure the pointer before it shifts or reallocates
  // that storage.
  EXPECT_EQ(shared->GetRefCount(), 4);
}

TEST(RCPtrArray, CountChangesReleaseWhatTheyRemove) {
  Tally tally;
  {
    // The first constructor argument is a starting count: two null slots exist before the first
    // Add, which therefore lands at index 2.
    Items array(2, 8);
    EXPECT_EQ(Values(array), (std::vector<int>{-1, -1}));
    for (int v = 0; v < 4; ++v) array.Add(Item::Make(tally, v));
    EXPECT_EQ(Values(array), (std::vector<int>{-1, -1, 0, 1, 2, 3}));

    EXPECT_EQ(array.InsertEmpty(3, 0), 6);  // nothing to insert: the count
    // Positions from 0 up to the count are accepted. With six slots 7 is refused, while further
    // down 8 is accepted because the count is 8 by then.
    EXPECT_EQ(array.InsertEmpty(7, 1), ZQ_E_INVALIDARG);
    EXPECT_EQ(array.InsertEmpty(-1, 1), ZQ_E_INVALIDARG);
    EXPECT_EQ(array.InsertEmpty(2, 2), 8);
    EXPECT_EQ(Values(array), (std::vector<int>{-1, -1, -1, -1, 0, 1, 2, 3}));
    EXPECT_EQ(array.InsertEmpty(8, 1), 9);  // at the end: SetCount
    // Drops the four leading null slots; 9 - 4 = 5 is the new count.
    EXPECT_EQ(array.Remove(0, 4), 5);
    EXPECT_EQ(Values(array), (std::vector<int>{0, 1, 2, 3, -1}));
    EXPECT_EQ(array.SetCount(2), 2);
    // Shrinking from five slots to two released items 2 and 3, leaving 0 and 1.
    EXPECT_EQ(tally.alive, 2);
    EXPECT_EQ(array.SetCount(2), 2);
    // Growing again yields a null slot; the item that was once at index 2 does not reappear.
    EXPECT_EQ(array.SetCount(3), 3);
    EXPECT_EQ(Values(array), (std::vector<int>{0, 1, -1}));
    EXPECT_EQ(array.SetCount(-1), ZQ_E_INVALIDARG);
    // Unlike InsertEmpty, Swap needs both indexes below the count, so 3 is refused in an array of
    // three.
    EXPECT_EQ(array.Swap(0, 3), ZQ_E_INVALIDARG);
    EXPECT_EQ(array.Swap(-1, 0), ZQ_E_INVALIDARG);
    EXPECT_EQ(array.Swap(2, 0), ZQ_S_OK);
    EXPECT_EQ(Values(array), (std::vector<int>{-1, 1, 0}));
    EXPECT_EQ(array.Clear(), ZQ_S_OK);
    EXPECT_EQ(array.GetCount(), 0);
    EXPECT_EQ(tally.alive, 0);
    // Clear leaves no storage behind, not merely a count of zero.
    EXPECT_EQ(array.GetData(), nullptr);

    // Destruction releases whatever is left.
    for (int v = 0; v < 3; ++v) array.Add(Item::Make(tally, v));
    EXPECT_EQ(tally.alive, 3);
  }
  // The inner scope ends the array's life before the tally is read.
  EXPECT_EQ(tally.alive, 0);
}

TEST(RCPtrArray, RemoveLastEmptiesOutFirst) {
  Tally tally;
  Items array;
  RCPtr<Item> out = Item::Make(tally, 9);
  // A failed call still nulls out. Item 9 had no other owner, so it is destroyed here and the
  // tally falls to 0.
  EXPECT_EQ(array.RemoveLast(out), ZQ_E_FAIL);
  EXPECT_TRUE(out.IsNull());
  EXPECT_EQ(tally.alive, 0);

  array.Add(Item::Make(tally, 1));
  array.Add(Item::Make(tally, 2));
  ConstRCPtr<Item> last;
  EXPECT_EQ(static_cast<ConstFace&>(array).RemoveLast(last), 1);
  ASSERT_FALSE(last.IsNull());
  EXPECT_EQ(last->value, 2);
  // The array's reference went over to last; a count of 2 would mean the slot had kept one.
  EXPECT_EQ(last->GetRefCount(), 1);
  EXPECT_EQ(array.RemoveLast(out), 0);
  EXPECT_EQ(out->value, 1);
  EXPECT_EQ(out->GetRefCount(), 1);
}

TEST(RCPtrArray, RemovingAtABadIndexNamesTheFaceCalled) {
  Tally tally;
  Items array;
  array.Add(Item::Make(tally, 1));
  array.Add(Item::Make(tally, 2));
  RCPtr<Item> held = Item::Make(tally, 7);
  RCPtr<Item> out = held;
  ConstRCPtr<Item> constOut(held);

  // With two elements, 2 is the first index out of range.
  const std::string viaArray = ZQTest::ThrownMessage<std::out_of_range>([&] { array.RemoveItem(2, out); });
  const std::string viaConst = ZQTest::ThrownMessage<std::out_of_range>(
      [&] { static_cast<ConstFace&>(array).RemoveItem(2, constOut); });
  const std::string negative = ZQTest::ThrownMessage<std::out_of_range>([&] { array.RemoveItem(-1, out); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // two numbers in the name are the template's step arguments, here the defaults.
  EXPECT_EQ(viaArray.rfind("Out of Range : ZQ::RCPtrArray<class ZQTest::Item,1,0>::RemoveItem : ", 0), 0u)
      << viaArray;
  EXPECT_NE(viaArray.find("Utilities/Storage/RCPtrArray.h : Line "), std::string::npos) << viaArray;
  EXPECT_EQ(viaConst.rfind("Out of Range : ZQ::ConstRCPtrArray<class ZQTest::Item,1,0>::RemoveItem : ", 0),
            0u)
      << viaConst;
  EXPECT_NE(viaConst.find("Utilities/Storage/ConstRCPtrArray.h : Line "), std::string::npos) << viaConst;
  // The text ends up the same for -1 and 2, so it does not carry the index.
  EXPECT_EQ(negative, viaArray);
  // The array and out are unchanged.
  EXPECT_EQ(Values(array), (std::vector<int>{1, 2}));
  EXPECT_EQ(out.Get(), held.Get());
  EXPECT_EQ(constOut.Get(), held.Get());
  // held, out and constOut; a failing call that touched its output would have lowered this.
  EXPECT_EQ(held->GetRefCount(), 3);

  // A range running past the end removes what exists, then raises.
  array.Add(Item::Make(tally, 3));
  const std::string pastEnd = ZQTest::ThrownMessage<std::out_of_range>([&] { array.Remove(1, 5); });
  // Two elements existed from index 1 on and are gone, although five were asked for. The message
  // names the const class even though the call was made on the mutable one.
  EXPECT_EQ(pastEnd.rfind("Out of Range : ZQ::ConstRCPtrArray<", 0), 0u) << pastEnd;
  EXPECT_EQ(Values(array), (std::vector<int>{1}));
  EXPECT_EQ(tally.alive, 2);  // item 1 and the held one

  // With other steps the name carries them.
  ZQ::RCPtrArray<Item, 256, 256> stepped;
  const std::string steppedName =
      ZQTest::ThrownMessage<std::out_of_range>([&] { stepped.RemoveItem(0, out); });
  EXPECT_EQ(steppedName.rfind("Out of Range : ZQ::RCPtrArray<class ZQTest::Item,256,256>::RemoveItem : ", 0),
            0u)
      << steppedName;
}

TEST(RCPtrArray, IndexOfFindsTheFirstSlotHoldingTheObject) {
  Tally tally;
  Items array;
  RCPtr<Item> a = Item::Make(tally, 1);
  RCPtr<Item> b = Item::Make(tally, 2);
  RCPtr<Item> twin = Item::Make(tally, 1);  // equal by content, another object
  EXPECT_EQ(array.IndexOf(a), -1);
  array.Add(b);
  array.Add(a);
  array.Add(nullptr);
  array.Add(a);
  EXPECT_EQ(array.IndexOf(a), 1);
  // The search compares addresses, so a raw pointer works as well as a counted one, and twin is
  // not found despite its equal value.
  EXPECT_EQ(array.IndexOf(b.Get()), 0);
  EXPECT_EQ(array.IndexOf(twin), -1);
  // Null is searched for like another pointer and finds the null slot at index 2.
  EXPECT_EQ(array.IndexOf(nullptr), 2);
}

TEST(RCPtrArray, AppendAndAssignTakeAReferencePerElement) {
  Tally tally;
  Items source;
  for (int v = 0; v < 3; ++v) source.Add(Item::Make(tally, v));
  Items target;
  target.Add(Item::Make(tally, 9));
  EXPECT_EQ(target.Append(source), 4);
  EXPECT_EQ(Values(target), (std::vector<int>{9, 0, 1, 2}));
  EXPECT_EQ(source.GetAtPtr(0)->Get()->GetRefCount(), 2);
  EXPECT_EQ(target.Assign(source), 3);
  EXPECT_EQ(Values(target), (std::vector<int>{0, 1, 2}));
  // Assign released item 9 along with the references that Append had taken; what remains is the
  // three items shared with source.
  EXPECT_EQ(tally.alive, 3);
  source.SetCount(0);
  EXPECT_EQ(tally.alive, 3);  // the target's references keep them
  target.SetCount(0);
  EXPECT_EQ(tally.alive, 0);
}

TEST(LRCPtrArray, IsSharedWholeAndCopiedWhenUnshared) {
  Tally tally;
  using List = ZQ::LRCPtrArray<Item>;
  RCPtr<List> list(new List);
  list->Add(Item::Make(tally, 1));
  list->Add(Item::Make(tally, 2));
  RCPtr<Item> tagItem = Item::Make(tally, 5);
  list->tag = tagItem;

  RCPtr<List> sharer(list);
  // While the list is shareable, copying the pointer yields the same list.
  EXPECT_EQ(sharer.Get(), list.Get());
  sharer = nullptr;

  list->SetUnshareable(true);
  RCPtr<List> copy(list);
  // Once it is unshareable, the same pointer copy clones the list. The clone has its own slots but
  // refers to the same items and the same tag.
  ASSERT_NE(copy.Get(), list.Get());
  EXPECT_EQ(Values(*copy), (std::vector<int>{1, 2}));
  EXPECT_EQ(copy->GetAtPtr(0)->Get(), list->GetAtPtr(0)->Get());  // the same objects, two references
  EXPECT_EQ(list->GetAtPtr(0)->Get()->GetRefCount(), 2);
  EXPECT_EQ(copy->tag.Get(), tagItem.Get());
  list = nullptr;
  // Dropping list destroyed it and its slots, so the clone holds the remaining reference.
  EXPECT_EQ(copy->GetAtPtr(1)->Get()->GetRefCount(), 1);
  copy = nullptr;
  tagItem = nullptr;
  EXPECT_EQ(tally.alive, 0);
}

}  // namespace
