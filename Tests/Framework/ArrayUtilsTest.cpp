/*
 * Checks sorting a range of an array in place, and sorting a list of indices into an array that
 * itself stays unchanged. Each test loads its arrays with Fill, calls the sort with a first
 * position, a count and a comparison, and reads the outcome back through Contents as a vector.
 * Refused ranges must throw before anything is written, so those tests compare the contents
 * afterwards too.
 */
#include "Utilities/Storage/ArrayUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ThrownMessage.h"
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Dereferencing the data pointer yields a reference type, which a vector cannot hold, so the
// reference is stripped. An empty array is fine: the loop never touches its data pointer.
template <class A>
auto Contents(A& array) {
  using T = std::remove_reference_t<decltype(*array.GetData())>;
  std::vector<T> out;
  for (int i = 0; i < array.GetCount(); ++i) out.push_back(array.GetData()[i]);
  return out;
}

// ASSERT_EQ needs a void function and leaves only Fill, not the calling test. It stops the copy
// when the array did not take the full count, since std::copy writes into elements that must
// already exist.
template <class A, class T>
void Fill(A& array, const std::vector<T>& values) {
  ASSERT_EQ(array.SetCount(static_cast<int>(values.size())), static_cast<int>(values.size()));
  std::copy(values.begin(), values.end(), array.GetData());
}

TEST(ArrayUtils, SortOrdersOnlyTheGivenRange) {
  ZQ::Array<int> array;
  Fill(array, std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
  // The arguments are a first position and a count, not an end: 2 and 5 cover positions 2 to 6, so
  // 7, 6, 5, 4, 3 become 3, 4, 5, 6, 7.
  ZQ::ArrayUtils::Sort(array, 2, 5, std::less<int>());
  EXPECT_EQ(Contents(array), (std::vector<int>{9, 8, 3, 4, 5, 6, 7, 2, 1, 0}));
  ZQ::ArrayUtils::Sort(array, 5, 5, std::less<int>());  // the range ends at the count
  EXPECT_EQ(Contents(array), (std::vector<int>{9, 8, 3, 4, 5, 0, 1, 2, 6, 7}));
  ZQ::ArrayUtils::Sort(array, 0, 10, std::greater<int>());
  EXPECT_EQ(Contents(array), (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  // Ranges of one or zero elements are valid and change nothing.
  ZQ::ArrayUtils::Sort(array, 3, 1, std::less<int>());
  ZQ::ArrayUtils::Sort(array, 3, 0, std::less<int>());
  EXPECT_EQ(Contents(array), (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));

  ZQ::Array<int> empty;
  // A first position equal to the count is accepted when the range is empty.
  ZQ::ArrayUtils::Sort(empty, 0, 0, std::less<int>());
  EXPECT_EQ(empty.GetCount(), 0);
}

TEST(ArrayUtils, SortOfManyElementsGivesTheStandardOrder) {
  // Five thousand values in 50 close clusters: enough that partitioning, not
  // only the small-range sort, does the work.
  ZQ::ArrayBuffer<double> array;
  std::vector<double> values;
  // A fixed seed gives the same values on every run; the unsigned arithmetic below wraps by
  // definition.
  uint32_t seed = 7;
  for (int i = 0; i < 5000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The added part stays below 0.005, so the clusters do not overlap and no two values are
    // equal. Only one sorted order exists, and the result can be compared with std::sort's element
    // by element.
    values.push_back(static_cast<double>(seed % 50) + i * 1e-6);
  }
  Fill(array, values);
  ZQ::ArrayUtils::Sort(array, 0, 5000, std::less<double>());
  std::sort(values.begin(), values.end());
  EXPECT_EQ(Contents(array), values);
}

TEST(ArrayUtils, RangesBeyondTheCountAreRefusedAndChangeNothing) {
  ZQ::Array<int> array;
  Fill(array, std::vector<int>{3, 2, 1});
  const std::string message =
      ZQTest::ThrownMessage<std::out_of_range>([&] { ZQ::ArrayUtils::Sort(array, 1, 3, std::less<int>()); });
  EXPECT_THAT(message, StartsWith("Out of Range : ZQ::ArrayUtils::Sort : "));
  EXPECT_THAT(message, HasSubstr("Utilities/Storage/ArrayUtils.h : Line "));
  // first + count wrapping around 32 bits is still beyond the count.
  ZQTest::ThrownMessage<std::out_of_range>(
      [&] { ZQ::ArrayUtils::Sort(array, 0xffffffffu, 2, std::less<int>()); });
  EXPECT_EQ(Contents(array), (std::vector<int>{3, 2, 1}));

  ZQ::ArrayBuffer<unsigned int> indices;
  Fill(indices, std::vector<unsigned int>{42, 43});
  EXPECT_THAT(ZQTest::ThrownMessage<std::out_of_range>([&] {
                ZQ::ArrayUtils::SortIndecies(indices, array, 2, 2, [](unsigned, unsigned) { return false; });
              }),
              StartsWith("Out of Range : ZQ::ArrayUtils::SortIndecies : "));
  ZQTest::ThrownMessage<std::out_of_range>([&] {
    // 0xfffffffe + 3 wraps to 1 in 32 bits, which a plain sum check would accept.
    ZQ::ArrayUtils::SortIndecies(indices, array, 0xfffffffeu, 3, [](unsigned, unsigned) { return false; });
  });
  // An empty range is still refused when it starts past the count: 4 lies beyond the three
  // elements.
  ZQTest::ThrownMessage<std::out_of_range>(
      [&] { ZQ::ArrayUtils::SortIndecies(indices, array, 4, 0, [](unsigned, unsigned) { return false; }); });
  // The index array must be neither resized nor refilled before the range is checked.
  EXPECT_EQ(Contents(indices), (std::vector<unsigned int>{42, 43}));
}

TEST(ArrayUtils, SortIndeciesOrdersIndicesAndLeavesTheSourceAlone) {
  ZQ::Array<std::string> names;
  Fill(names, std::vector<std::string>{"delta", "alpha", "echo", "alpha", "charlie", "bravo"});
  // The comparison receives indices and looks the names up itself. Equal names fall back to the
  // lower index; without that, the order of the two "alpha" entries, 1 and 3, would be
  // unspecified.
  auto byName = [&](unsigned int a, unsigned int b) {
    const std::string& x = names.GetData()[a];
    const std::string& y = names.GetData()[b];
    return x != y ? x < y : a < b;
  };
  ZQ::ArrayBuffer<unsigned int> indices;
  Fill(indices, std::vector<unsigned int>{7, 7, 7, 7, 7, 7, 7, 7});  // replaced, count included

  // The entries are positions in the whole source, not offsets from the first one: the range
  // covers 1 to 5, and "alpha" at 1 leads.
  ZQ::ArrayUtils::SortIndecies(indices, names, 1, 5, byName);
  EXPECT_EQ(Contents(indices), (std::vector<unsigned int>{1, 3, 5, 4, 2}));
  ZQ::ArrayUtils::SortIndecies(indices, names, 0, 6, byName);
  EXPECT_EQ(Contents(indices), (std::vector<unsigned int>{1, 3, 5, 4, 0, 2}));
  EXPECT_EQ(Contents(names),
            (std::vector<std::string>{"delta", "alpha", "echo", "alpha", "charlie", "bravo"}));

  ZQ::ArrayUtils::SortIndecies(indices, names, 4, 1, byName);
  EXPECT_EQ(Contents(indices), (std::vector<unsigned int>{4}));
  // An empty range at the very end is valid and empties the index array.
  ZQ::ArrayUtils::SortIndecies(indices, names, 6, 0, byName);
  EXPECT_EQ(indices.GetCount(), 0);
}

// An index array that cannot hold more than two entries.
class TwoEntryArray : public ZQ::Array<unsigned int> {
 public:
  // Refuses by return code, without throwing and without touching the entries it has.
  int SetCount(int n) override { return n > 2 ? ZQ::ZQ_E_OUTOFMEMORY : ZQ::Array<unsigned int>::SetCount(n); }
};

TEST(ArrayUtils, SortIndeciesWritesNoEntryTheIndexArrayCouldNotTake) {
  ZQ::Array<int> source;
  Fill(source, std::vector<int>{1, 2, 3, 4});
  TwoEntryArray indices;
  Fill(indices, std::vector<unsigned int>{9, 9});
  // Four entries are needed and two fit. The sort must act on the refused SetCount, or it would
  // write past the storage.
  EXPECT_THROW(ZQ::ArrayUtils::SortIndecies(indices, source, 0, 4, std::less<unsigned int>()),
               ZQ::Exception<std::bad_alloc>);
  EXPECT_EQ(Contents(indices), (std::vector<unsigned int>{9, 9}));
  // Two entries do fit. The comparison here orders the indices themselves, so 2 and 3 come out as
  // 3, 2.
  ZQ::ArrayUtils::SortIndecies(indices, source, 2, 2, std::greater<unsigned int>());
  EXPECT_EQ(Contents(indices), (std::vector<unsigned int>{3, 2}));
}

}  // namespace
