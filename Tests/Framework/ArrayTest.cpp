// Array<T> and ArrayBuffer<T> side by side through the one IArray<T>
// interface: the same operations, the results where the classes differ,
// and the bounds of every index and count.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "Utilities/Storage/Array.h"

namespace {

using namespace ZQ;

// Counts and positions are never negative, so this value cannot be mistaken for one. It lets a
// throwing operation share the int result columns with those that return a code.
constexpr int kThrows = INT_MIN;  // the operation raised std::out_of_range

// Copies the elements out through the interface, so one EXPECT_EQ compares count, order and values
// together.
std::vector<int> Contents(IArray<int>& array) {
  std::vector<int> out;
  for (int i = 0; i < array.GetCount(); ++i) out.push_back(*array.GetAtConstPtr(i));
  return out;
}

// Emptying the array first makes this a replacement. Add's return value is ignored because the two
// classes answer differently: an index from Array, the new count from ArrayBuffer.
void Fill(IArray<int>& array, const std::vector<int>& values) {
  array.SetCount(0);
  for (int v : values) array.Add(v);
}

// Both classes, each starting with the same elements.
struct Pair {
  // Two separate objects, so an operation on one cannot show up in the other.
  Array<int> values;
  ArrayBuffer<int> bytes;
  explicit Pair(const std::vector<int>& start) {
    Fill(values, start);
    Fill(bytes, start);
  }
};

// Receives removed elements in the table below. It sits at namespace scope so that lambdas without
// captures can name it; its value is checked in a separate test.
int lastOut = 0;

// Each row runs one operation on both classes and checks its result and the elements left behind.
// A refused operation must leave the start contents as they were, which is why the failing rows
// repeat them.
TEST(IArray, OperationsAnswerTheSameThroughTheInterface) {
  // The rows that capture by reference use this vector when they run, so it has to outlive the
  // table.
  const std::vector<int> other3 = {4, 5, 6};
  const struct {
    const char* name;
    std::vector<int> start;
    std::function<int(IArray<int>&)> op;
    // The result columns are separate because the classes differ: Insert(1, 9) into three elements
    // answers the index 1 from Array but the new count 4 from ArrayBuffer. Likewise, Remove(3, 0)
    // is refused by Array and answers the unchanged count 3 from ArrayBuffer.
    int arrayResult;
    int bufferResult;
    std::vector<int> arrayAfter;
    std::vector<int> bufferAfter;
  } cases[] = {
      {"GetCount", {1, 2, 3}, [](IArray<int>& a) { return a.GetCount(); }, 3, 3, {1, 2, 3}, {1, 2, 3}},
      {"GetMaxCount", {}, [](IArray<int>& a) { return a.GetMaxCount(); }, 0x7FFFFFFF, 0x7FFFFFFF, {}, {}},
      {"InsertEmpty at count", {1, 2, 3}, [](IArray<int>& a) { return a.InsertEmpty(3, 2); }, 5, 5,
       {1, 2, 3, 0, 0}, {1, 2, 3, 0, 0}},
      {"InsertEmpty inside", {1, 2, 3}, [](IArray<int>& a) { return a.InsertEmpty(1, 2); }, 5, 5,
       {1, 0, 0, 2, 3}, {1, 0, 0, 2, 3}},
      {"InsertEmpty past count", {1, 2, 3}, [](IArray<int>& a) { return a.InsertEmpty(4, 1); }, ZQ_E_INVALIDARG,
       ZQ_E_INVALIDARG, {1, 2, 3}, {1, 2, 3}},
      {"InsertEmpty none far past count", {1, 2, 3}, [](IArray<int>& a) { return a.InsertEmpty(8, 0); },
       ZQ_E_INVALIDARG, 3, {1, 2, 3}, {1, 2, 3}},
      {"InsertEmpty negative index", {1, 2, 3}, [](IArray<int>& a) { return a.InsertEmpty(-1, 1); },
       ZQ_E_INVALIDARG, ZQ_E_INVALIDARG, {1, 2, 3}, {1, 2, 3}},
      {"InsertEmpty negative count", {1, 2, 3}, [](IArray<int>& a) { return a.InsertEmpty(1, -2); },
       ZQ_E_INVALIDARG, ZQ_E_INVALIDARG, {1, 2, 3}, {1, 2, 3}},
      {"InsertEmpty beyond the maximum count", {1, 2, 3}, [](IArray<int>& a) { return a.InsertEmpty(1, INT_MAX); },
       ZQ_E_INVALIDARG, ZQ_E_INVALIDARG, {1, 2, 3}, {1, 2, 3}},
      {"Remove none", {1, 2, 3}, [](IArray<int>& a) { return a.Remove(1, 0); }, 3, 3, {1, 2, 3}, {1, 2, 3}},
      {"Remove none at count", {1, 2, 3}, [](IArray<int>& a) { return a.Remove(3, 0); }, ZQ_E_INVALIDARG, 3,
       {1, 2, 3}, {1, 2, 3}},
      {"Remove two", {1, 2, 3}, [](IArray<int>& a) { return a.Remove(1, 2); }, 1, 1, {1}, {1}},
      {"Remove all", {1, 2, 3}, [](IArray<int>& a) { return a.Remove(0, 3); }, 0, 0, {}, {}},
      {"Remove past the end", {1, 2, 3}, [](IArray<int>& a) { return a.Remove(2, 2); }, ZQ_E_INVALIDARG,
       ZQ_E_INVALIDARG, {1, 2, 3}, {1, 2, 3}},
      {"Remove wrapping count", {1, 2, 3}, [](IArray<int>& a) { return a.Remove(1, INT_MAX); }, ZQ_E_INVALIDARG,
       ZQ_E_INVALIDARG, {1, 2, 3}, {1, 2, 3}},
      {"Remove negative", {1, 2, 3}, [](IArray<int>& a) { return a.Remove(-1, 1); }, ZQ_E_INVALIDARG,
       ZQ_E_INVALIDARG, {1, 2, 3}, {1, 2, 3}},
      {"Insert", {1, 2, 3}, [](IArray<int>& a) { return a.Insert(1, 9); }, 1, 4, {1, 9, 2, 3}, {1, 9, 2, 3}},
      {"Insert past count", {1, 2, 3}, [](IArray<int>& a) { return a.Insert(4, 9); }, ZQ_E_INVALIDARG,
       ZQ_E_INVALIDARG, {1, 2, 3}, {1, 2, 3}},
      {"Add", {1, 2, 3}, [](IArray<int>& a) { return a.Add(7); }, 3, 4, {1, 2, 3, 7}, {1, 2, 3, 7}},
      {"Swap", {1, 2, 3}, [](IArray<int>& a) { return a.Swap(0, 2); }, 0, 0, {3, 2, 1}, {3, 2, 1}},
      {"Swap with itself", {1, 2, 3}, [](IArray<int>& a) { return a.Swap(1, 1); }, 0, 0, {1, 2, 3}, {1, 2, 3}},
      {"Swap at count", {1, 2, 3}, [](IArray<int>& a) { return a.Swap(0, 3); }, ZQ_E_INVALIDARG, ZQ_E_INVALIDARG,
       {1, 2, 3}, {1, 2, 3}},
      {"Swap negative", {1, 2, 3}, [](IArray<int>& a) { return a.Swap(-1, 0); }, ZQ_E_INVALIDARG, ZQ_E_INVALIDARG,
       {1, 2, 3}, {1, 2, 3}},
      {"SetCount grows with zeros", {1, 2}, [](IArray<int>& a) { return a.SetCount(5); }, 5, 5, {1, 2, 0, 0, 0},
       {1, 2, 0, 0, 0}},
      {"SetCount shrinks", {1, 2}, [](IArray<int>& a) { return a.SetCount(1); }, 1, 1, {1}, {1}},
      {"SetCount negative", {1, 2}, [](IArray<int>& a) { return a.SetCount(-1); }, ZQ_E_INVALIDARG, ZQ_E_INVALIDARG,
       {1, 2}, {1, 2}},
      {"Clear", {1, 2, 3}, [](IArray<int>& a) { return a.Clear(); }, ZQ_S_OK, ZQ_S_OK, {}, {}},
      {"RemoveItem", {1, 2, 3}, [](IArray<int>& a) { return a.RemoveItem(1, lastOut); }, 2, 2, {1, 3}, {1, 3}},
      {"RemoveItem at count", {1, 2, 3}, [](IArray<int>& a) { return a.RemoveItem(3, lastOut); }, kThrows,
       ZQ_E_INVALIDARG, {1, 2, 3}, {1, 2, 3}},
      {"RemoveItem negative", {1, 2, 3}, [](IArray<int>& a) { return a.RemoveItem(-1, lastOut); }, kThrows,
       ZQ_E_INVALIDARG, {1, 2, 3}, {1, 2, 3}},
      {"RemoveLast", {1, 2, 3}, [](IArray<int>& a) { return a.RemoveLast(lastOut); }, 2, 2, {1, 2}, {1, 2}},
      {"RemoveLast empty", {}, [](IArray<int>& a) { return a.RemoveLast(lastOut); }, kThrows, ZQ_E_INVALIDARG, {},
       {}},
      {"Append", {1, 2}, [&](IArray<int>& a) {
         Array<int> o;
         Fill(o, other3);
         return a.Append(o);
       },
       5, 5, {1, 2, 4, 5, 6}, {1, 2, 4, 5, 6}},
      {"Append an ArrayBuffer", {1, 2}, [&](IArray<int>& a) {
         // The source's class is fixed while the target's varies, so together with the row above
         // both same-class and mixed-class appends are covered.
         ArrayBuffer<int> o;
         Fill(o, other3);
         return a.Append(o);
       },
       5, 5, {1, 2, 4, 5, 6}, {1, 2, 4, 5, 6}},
      {"Append empty", {1, 2, 3}, [](IArray<int>& a) { return a.Append(Array<int>()); }, 3, 3, {1, 2, 3}, {1, 2, 3}},
      {"Append itself", {1, 2, 3}, [](IArray<int>& a) { return a.Append(a); }, 6, 6, {1, 2, 3, 1, 2, 3},
       {1, 2, 3, 1, 2, 3}},
      {"Assign", {1, 2, 3}, [&](IArray<int>& a) {
         // Two elements replace three, so the old tail must go as well: the count drops to 2.
         ArrayBuffer<int> o;
         Fill(o, {8, 9});
         return a.Assign(o);
       },
       2, 2, {8, 9}, {8, 9}},
      {"Assign itself", {1, 2, 3}, [](IArray<int>& a) { return a.Assign(a); }, 3, 3, {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    // A fresh pair for each row keeps one operation's changes out of the next.
    Pair pair(c.start);
    // These three arrays run in parallel: position 0 is the Array, position 1 the ArrayBuffer.
    IArray<int>* arrays[] = {&pair.values, &pair.bytes};
    const int expected[] = {c.arrayResult, c.bufferResult};
    const std::vector<int>* after[] = {&c.arrayAfter, &c.bufferAfter};
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(std::string(c.name) + (k == 0 ? " (Array)" : " (ArrayBuffer)"));
      int result;
      // Only std::out_of_range becomes a result. Another exception type leaves the loop and fails
      // the test.
      try {
        result = c.op(*arrays[k]);
      } catch (const std::out_of_range&) {
        result = kThrows;
      }
      EXPECT_EQ(result, expected[k]);
      EXPECT_EQ(Contents(*arrays[k]), *after[k]);
    }
  }
}

// The elements go 1, 2, 3, then 1, 3 after RemoveItem(1), then 1 after RemoveLast, so the out
// values are 2 and 3.
TEST(IArray, RemovedElementGoesToTheOutParameter) {
  Pair pair({1, 2, 3});
  for (IArray<int>* a : {static_cast<IArray<int>*>(&pair.values), static_cast<IArray<int>*>(&pair.bytes)}) {
    int out = 0;
    a->RemoveItem(1, out);
    EXPECT_EQ(out, 2);
    a->RemoveLast(out);
    EXPECT_EQ(out, 3);
    out = 42;
    // Only ArrayBuffer reports a bad index by return code. Array throws here, which would end the
    // test.
    if (a == &pair.bytes) {
      a->RemoveItem(5, out);
      EXPECT_EQ(out, 42);  // unchanged on a bad index
    }
  }
}

TEST(IArray, IteratorsWalkAndClamp) {
  Pair pair({1, 2, 3});
  for (IArray<int>* a : {static_cast<IArray<int>*>(&pair.values), static_cast<IArray<int>*>(&pair.bytes)}) {
    std::vector<int> seen;
    for (auto it = a->Begin(); !(it == a->End()); ++it) seen.push_back(*it);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    // A const reference requires Begin and End to work on an array that may not be changed.
    const IArray<int>& constant = *a;
    int sum = 0;
    for (auto it = constant.Begin(); !(it == constant.End()); ++it) sum += *it;
    EXPECT_EQ(sum, 6);
    int* first = a->GetFirst();
    // Advance stops at the ends: ten steps from the first of three elements give the end position,
    // and ten back from the end give the first.
    EXPECT_EQ(a->Advance(first, 10), a->GetEnd());
    EXPECT_EQ(a->Advance(a->GetEnd(), -10), first);
    EXPECT_EQ(a->Advance(first, 2), first + 2);
    // With the extreme offsets, adding first and comparing afterwards would overflow the pointer,
    // so the offset has to be limited against the distance that remains.
    EXPECT_EQ(a->Advance(first, INT_MAX), a->GetEnd());
    EXPECT_EQ(a->Advance(first, INT_MIN), first);
    EXPECT_EQ(&a->Deref(first + 1), a->GetAtPtr(1));
  }
}

// Begin and End are both null on an empty array and so compare equal, which makes a loop over it
// run zero times. Advance must keep null as null whatever the offset, instead of computing an
// address from it.
TEST(IArray, EmptyArraysHaveNullPositions) {
  Array<int> values;
  ArrayBuffer<int> bytes;
  for (IArray<int>* a : {static_cast<IArray<int>*>(&values), static_cast<IArray<int>*>(&bytes)}) {
    EXPECT_EQ(a->Begin().position, nullptr);
    EXPECT_EQ(a->End().position, nullptr);
    EXPECT_EQ(a->GetFirst(), nullptr);
    EXPECT_EQ(a->GetEnd(), nullptr);
    EXPECT_EQ(a->Advance(nullptr, 5), nullptr);
    EXPECT_EQ(a->Advance(nullptr, -5), nullptr);
    EXPECT_EQ(a->GetData(), nullptr);
  }
}

TEST(Array, IndexedAccessIsChecked) {
  Array<std::string> names;
  names.Add("a");
  EXPECT_EQ(*names.GetAtPtr(0), "a");
  // Index 1 equals the count and is the first one refused. This line asks for the framework's own
  // exception type, the next for the standard one that callers can catch.
  EXPECT_THROW(names.GetAtPtr(1), Exception<std::out_of_range>);
  EXPECT_THROW(names.GetAtConstPtr(-1), std::out_of_range);
  // A failed removal must check the index before it writes to the out parameter or shifts
  // elements.
  std::string out = "kept";
  EXPECT_THROW(names.RemoveItem(1, out), std::out_of_range);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(names.GetCount(), 1);
}

// Strings own their characters, so copying elements as raw bytes would leave two strings owning
// one block. A hundred characters are too many for the in-object buffer of the common libraries,
// which puts that block on the heap.
TEST(Array, ElementsAreCopiedAndDestroyedAsTheirType) {
  Array<std::string> names;
  names.Add("first");
  names.Insert(0, std::string(100, 'x'));
  // The argument refers into the array that is being shifted or reallocated, so its value must
  // survive the move. The array then holds the long string twice, followed by "first".
  names.Insert(1, *names.GetAtPtr(0));  // an element of the same array
  EXPECT_EQ(*names.GetAtPtr(1), std::string(100, 'x'));
  Array<std::string> copy(names);
  // Swapping after the copy shows that the two arrays share no elements: names now starts with
  // "first", the copy still with the long string.
  names.Swap(0, 2);
  EXPECT_EQ(*names.GetAtPtr(0), "first");
  EXPECT_EQ(*copy.GetAtPtr(0), std::string(100, 'x'));
  copy = names;
  EXPECT_EQ(*copy.GetAtPtr(0), "first");
  EXPECT_EQ(copy.GetCount(), 3);
}

TEST(ArrayBuffer, GrowsByGranularityAndKeepsSlack) {
  ArrayBuffer<uint32_t, 256, 256> queue;  // 1024-byte steps, 1024 spare bytes
  queue.SetCount(1);
  EXPECT_EQ(queue.GetCapacity(), 1024u);
  // 257 elements need 1028 bytes, which rounds up to two steps of 1024.
  queue.SetCount(257);
  EXPECT_EQ(queue.GetCapacity(), 2048u);
  // One element uses 4 of the 2048 bytes. The 2044 left over exceed the 1024 spare ones allowed,
  // so the storage shrinks to one step.
  queue.SetCount(1);
  EXPECT_EQ(queue.GetCapacity(), 1024u);

  ArrayBuffer<uint32_t, 1, 1600> freeList;
  freeList.SetCount(100);
  // The 400 bytes freed here lie below the allowed slack of 1600 elements, 6400 bytes, so even a
  // count of 0 keeps the block.
  freeList.SetCount(0);
  EXPECT_EQ(freeList.GetCount(), 0);
  EXPECT_NE(freeList.GetData(), nullptr);  // storage kept within the slack

  ArrayBuffer<double> doubles;
  EXPECT_EQ(doubles.Resize(3), 3);
  // GetSize counts bytes, not elements: 3 doubles of 8 bytes.
  EXPECT_EQ(doubles.GetSize(), 24u);
}

TEST(ArrayBuffer, AddingItsOwnElementSurvivesReallocation) {
  ArrayBuffer<int> bytes;  // reallocates on every change of count
  bytes.Add(11);
  // Each Add passes a reference into the block it is about to replace, so the value has to be read
  // before the old block goes. The first pass makes the count 2, hence i + 2.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes.Add(*bytes.GetAtPtr(0)), i + 2);
  EXPECT_EQ(*bytes.GetAtPtr(64), 11);
  // Index 64 is the last of 65 elements, and inserting at 1 moves it as well as the block.
  bytes.Insert(1, *bytes.GetAtPtr(64));
  EXPECT_EQ(*bytes.GetAtPtr(1), 11);
}

TEST(ArrayBuffer, CountsBeyondThe32BitBufferAreRefused) {
  ArrayBuffer<double> doubles;
  doubles.SetCount(2);
  // In 32 bits this byte size would wrap to 0, and a request for it could pass as a tiny one. The
  // refusal therefore has to come before the multiplication is trusted.
  EXPECT_THROW(doubles.Resize(0x20000000), Exception<std::bad_alloc>);  // 2^32 bytes
  EXPECT_EQ(doubles.Resize(-1), ZQ_E_INVALIDARG);
  // Neither the exception nor the error code may alter the count.
  EXPECT_EQ(doubles.GetCount(), 2);
}

}  // namespace
