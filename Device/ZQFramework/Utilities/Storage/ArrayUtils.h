// ZQ::ArrayUtils: sorting a range of any IArray<T> in place, or an array of
// indices over one. Sorting is unstable: callers that need a fixed order for
// equal elements make their comparison total (the index comparisons break
// ties by index).
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "ObjectBase/Exception.h"
#include "Utilities/Storage/Array.h"

namespace ZQ {

class ArrayUtils {
 public:
  // Sorts elements first to first + count - 1 of array with the strict weak
  // order less(const T&, const T&). A range ending beyond the array's count
  // raises the out-of-range error and leaves the array unchanged.
  template <class T, class Less>
  static void Sort(IArray<T>& array, unsigned int first, unsigned int count, Less less) {
    if (count < 2) return;
    if (static_cast<uint64_t>(first) + count > static_cast<uint64_t>(std::max(array.GetCount(), 0)))
      ZQ_THROW_AS(std::out_of_range, "ZQ::ArrayUtils::Sort");
    T* data = array.GetData() + first;
    std::sort(data, data + count, less);
  }

  // Makes indices hold first, first + 1, ..., first + count - 1 and sorts them
  // with less(unsigned int a, unsigned int b), which compares the source
  // elements that a and b name. Only the source's count is read. A range
  // ending beyond the source's count raises the out-of-range error and leaves
  // indices unchanged.
  template <class T, class Less>
  static void SortIndecies(IArray<unsigned int>& indices, const IArray<T>& source, unsigned int first,
                           unsigned int count, Less less) {
    if (static_cast<uint64_t>(first) + count > static_cast<uint64_t>(std::max(source.GetCount(), 0)))
      ZQ_THROW_AS(std::out_of_range, "ZQ::ArrayUtils::SortIndecies");
    // count fits an int here, being at most the source's count.
    if (indices.SetCount(static_cast<int>(count)) != static_cast<int>(count))
      ZQ_THROW(std::bad_alloc);  // no room for the entries: none are written
    unsigned int* data = indices.GetData();
    for (unsigned int i = 0; i < count; ++i) data[i] = first + i;
    if (count < 2) return;
    std::sort(data, data + count, less);
  }
};

}  // namespace ZQ
