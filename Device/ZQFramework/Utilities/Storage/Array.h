// The framework's array interface and the two value arrays.
//
// IArray<T> is the one interface every array class fills in: 26 virtual
// operations in a fixed order. Operations answer an int: a count or an index
// on success, a negative ZQRESULT on failure.
//
// Array<T> keeps its elements in a contiguous store and copies, assigns and
// destroys them as T does; element access by index is checked.
// ArrayBuffer<T, G, S> keeps them as raw bytes in a BufferT with granularity
// G and slack S counted in elements, moves them bitwise and zero-fills new
// slots; element access by index is not checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "ObjectBase/Exception.h"
#include "ObjectBase/ZQResult.h"
#include "Utilities/Storage/Allocator.h"
#include "Utilities/Storage/Buffer.h"

namespace ZQ {

template <class T>
class IArray;

// A position in an array, moved and dereferenced only through the array.
template <class T>
struct ArrayIterator {
  IArray<T>* array = nullptr;
  T* position = nullptr;

  T& operator*() const { return array->Deref(position); }
  ArrayIterator& operator++() {
    position = array->Advance(position, 1);
    return *this;
  }
  bool operator==(const ArrayIterator& other) const { return position == other.position; }
};

template <class T>
struct ConstArrayIterator {
  const IArray<T>* array = nullptr;
  T* position = nullptr;

  const T& operator*() const { return array->Deref(position); }
  ConstArrayIterator& operator++() {
    position = const_cast<IArray<T>*>(array)->Advance(position, 1);
    return *this;
  }
  bool operator==(const ConstArrayIterator& other) const { return position == other.position; }
};

template <class T>
class IIterable {
 public:
  using Iterator = ArrayIterator<T>;
  using ConstIterator = ConstArrayIterator<T>;

 protected:
  ~IIterable() = default;
};

template <class T>
class IArray : public IIterable<T> {
 public:
  using Iterator = ArrayIterator<T>;
  using ConstIterator = ConstArrayIterator<T>;
  static constexpr int MaxCount = 0x7FFFFFFF;

  // 0
  virtual int GetCount() const = 0;
  // 1
  virtual int GetMaxCount() const { return MaxCount; }
  // 2
  virtual ConstIterator Begin() const { return {this, const_cast<IArray*>(this)->Begin().position}; }
  // 3
  virtual Iterator Begin() { return {this, GetFirst()}; }
  // 4
  virtual ConstIterator End() const { return {this, const_cast<IArray*>(this)->End().position}; }
  // 5
  virtual Iterator End() { return {this, GetEnd()}; }
  // 6
  virtual const T& Deref(T* position) const { return const_cast<IArray*>(this)->Deref(position); }
  // 7
  virtual T& Deref(T* position) { return *position; }
  // 8: the address of element index, through GetData.
  virtual T* GetAtPtr(int index) { return GetData() + index; }
  // 9: the address of element index, through GetConstData.
  virtual const T* GetAtConstPtr(int index) const { return GetConstData() + index; }
  // 10: position moved by n elements, then clamped to [GetFirst, GetEnd].
  virtual T* Advance(T* position, int n) {
    T* first = GetFirst();
    T* end = GetEnd();
    const intptr_t at = reinterpret_cast<intptr_t>(position);
    const intptr_t step = static_cast<intptr_t>(n) * static_cast<intptr_t>(sizeof(T));
    intptr_t moved = 0;
    if (__builtin_add_overflow(at, step, &moved))
      moved = step < 0 ? std::numeric_limits<intptr_t>::min() : std::numeric_limits<intptr_t>::max();
    if (moved < reinterpret_cast<intptr_t>(first)) return first;
    if (moved > reinterpret_cast<intptr_t>(end)) return end;
    return reinterpret_cast<T*>(moved);
  }
  // 11
  virtual T* GetFirst() { return GetCount() == 0 ? nullptr : GetData(); }
  // 12
  virtual T* GetEnd() {
    const int count = GetCount();
    return count == 0 ? nullptr : GetData() + count;
  }
  // 13
  virtual int SetCount(int n) = 0;
  // 14
  virtual int InsertEmpty(int index, int n) = 0;
  // 15
  virtual int Remove(int index, int n) = 0;
  // 16
  virtual int Clear() { return SetCount(0) == 0 ? ZQ_S_OK : ZQ_E_FAIL; }
  // 17: one empty slot, then the element assigned to it; answers what
  // InsertEmpty answered.
  virtual int Insert(int index, const T& element) {
    const T copy(element);  // the element may live in this array
    const int result = InsertEmpty(index, 1);
    if (result < 0) return result;
    *GetAtPtr(index) = copy;
    return result;
  }
  // 18
  virtual int RemoveItem(int index, T& out) {
    out = *GetAtPtr(index);
    return Remove(index, 1);
  }
  // 19: the other array's elements after this array's, in order.
  virtual int Append(const IArray& other) {
    IArray& source = const_cast<IArray&>(other);
    const int count = GetCount();
    const int n = source.GetCount();
    const int64_t total = static_cast<int64_t>(count) + n;
    if (total <= count) return static_cast<int>(total);
    if (total > MaxCount || SetCount(static_cast<int>(total)) != total) return ZQ_E_FAIL;
    Iterator at = source.Begin();
    for (int i = 0; i < n; ++i) {
      const T& element = source.Deref(at.position);
      at.position = source.Advance(at.position, 1);
      *GetAtPtr(count + i) = element;
    }
    return static_cast<int>(total);
  }
  // 20
  virtual int Add(const T& element) { return Insert(GetCount(), element); }
  // 21
  virtual int RemoveLast(T& out) { return RemoveItem(GetCount() - 1, out); }
  // 22: exactly the other array's elements. Assigning an array to itself
  // leaves it as it is.
  virtual int Assign(const IArray& other) {
    if (&other == this) return GetCount();
    SetCount(0);
    return Append(other);
  }
  // 23
  virtual int Swap(int a, int b) {
    const int count = GetCount();
    if (a < 0 || b < 0 || a >= count || b >= count) return ZQ_E_INVALIDARG;
    if (a == b) return ZQ_S_OK;
    T copy(*GetAtPtr(a));
    *GetAtPtr(a) = *GetAtPtr(b);
    *GetAtPtr(b) = copy;
    return ZQ_S_OK;
  }
  // 24
  virtual const T* GetConstData() const { return const_cast<IArray*>(this)->GetData(); }
  // 25
  virtual T* GetData() = 0;

 protected:
  ~IArray() = default;
};

template <class T>
class Array : public IArray<T> {
  static_assert(!std::is_same_v<T, bool>, "an array of bool is an ArrayBuffer<bool>");

 public:
  Array() = default;
  Array(const Array& other) : items(other.items) {}
  Array& operator=(const Array& other) {
    this->Assign(other);
    return *this;
  }

  int GetCount() const override { return static_cast<int>(items.size()); }
  T* GetAtPtr(int index) override { return &items[Checked(index)]; }
  const T* GetAtConstPtr(int index) const override { return &items[Checked(index)]; }
  int SetCount(int n) override {
    if (n < 0) return ZQ_E_INVALIDARG;
    items.resize(static_cast<size_t>(n));
    return n;
  }
  int InsertEmpty(int index, int n) override {
    const int count = GetCount();
    if (index < 0 || index > count || n < 0) return ZQ_E_INVALIDARG;
    if (static_cast<int64_t>(count) + n > IArray<T>::MaxCount) return ZQ_E_INVALIDARG;
    items.insert(items.begin() + index, static_cast<size_t>(n), T());
    return GetCount();
  }
  int Remove(int index, int n) override {
    const int count = GetCount();
    if (index < 0 || index >= count) return ZQ_E_INVALIDARG;
    if (n < 0 || n > count - index) return ZQ_E_INVALIDARG;
    items.erase(items.begin() + index, items.begin() + index + n);
    return GetCount();
  }
  int Insert(int index, const T& element) override {
    if (index < 0 || index > GetCount()) return ZQ_E_INVALIDARG;
    items.insert(items.begin() + index, element);
    return index;
  }
  int RemoveItem(int index, T& out) override {
    out = items[Checked(index)];
    return Remove(index, 1);
  }
  const T* GetConstData() const override { return items.empty() ? nullptr : &items[0]; }
  T* GetData() override { return items.empty() ? nullptr : &items[0]; }
  // 26
  virtual ~Array() = default;

 private:
  size_t Checked(int index) const {
    if (index < 0 || index >= GetCount()) ZQ_THROW(std::out_of_range, "invalid array index");
    return static_cast<size_t>(index);
  }

  std::vector<T> items;
};

template <class T, uint32_t G = 1, uint32_t S = 0, int X = 1, int A = 8, IAllocator* (*Alloc)() = &GetSystemAllocator>
class ArrayBuffer : public IArray<T>, public BufferT<G * sizeof(T), S * sizeof(T), A, T*, Alloc> {
  static_assert(std::is_trivially_copyable_v<T>, "ArrayBuffer moves its elements as bytes");
  using Storage = BufferT<G * sizeof(T), S * sizeof(T), A, T*, Alloc>;
  static constexpr int64_t MaxBytes = std::numeric_limits<uint32_t>::max();

 public:
  using Storage::GetData;

  ArrayBuffer() = default;

  int GetCount() const override { return static_cast<int>(this->size / sizeof(T)); }
  T* GetAtPtr(int index) override { return this->data + index; }
  const T* GetAtConstPtr(int index) const override { return this->data + index; }
  int SetCount(int n) override {
    const int count = GetCount();
    const int result = Resize(n);
    if (result >= 0 && n > count) {
      const uint32_t from = static_cast<uint32_t>(count) * sizeof(T);
      std::memset(this->Bytes() + from, 0, this->size - from);
    }
    return result;
  }
  int InsertEmpty(int index, int n) override {
    const int count = GetCount();
    if (n == 0) return count;
    if (index < 0 || index > count || n < 0) return ZQ_E_INVALIDARG;
    if (static_cast<int64_t>(count) + n > IArray<T>::MaxCount) return ZQ_E_INVALIDARG;
    if (index == count) return SetCount(count + n);
    const int result = Resize(count + n);
    if (result < 0) return result;
    T* at = this->data + index;
    std::memmove(static_cast<void*>(at + n), static_cast<const void*>(at), (count - index) * sizeof(T));
    std::memset(static_cast<void*>(at), 0, static_cast<size_t>(n) * sizeof(T));
    return count + n;
  }
  int Remove(int index, int n) override {
    const int count = GetCount();
    if (n == 0) return count;
    if (index < 0 || n < 0 || static_cast<int64_t>(index) + n > count) return ZQ_E_INVALIDARG;
    T* at = this->data + index;
    std::memmove(static_cast<void*>(at), static_cast<const void*>(at + n), (count - index - n) * sizeof(T));
    return Resize(count - n);
  }
  int Insert(int index, const T& element) override {
    T copy;  // the element may live in this buffer, which may move
    std::memcpy(static_cast<void*>(&copy), static_cast<const void*>(&element), sizeof(T));
    const int result = InsertEmpty(index, 1);
    if (result < 0) return result;
    std::memcpy(static_cast<void*>(this->data + index), static_cast<const void*>(&copy), sizeof(T));
    return result;
  }
  int RemoveItem(int index, T& out) override {
    if (index < 0 || index >= GetCount()) return ZQ_E_INVALIDARG;
    std::memcpy(static_cast<void*>(&out), static_cast<const void*>(this->data + index), sizeof(T));
    return Remove(index, 1);
  }
  int Swap(int a, int b) override {
    const int count = GetCount();
    if (a < 0 || b < 0 || a >= count || b >= count) return ZQ_E_INVALIDARG;
    unsigned char copy[sizeof(T)];
    std::memcpy(copy, static_cast<const void*>(this->data + a), sizeof(T));
    std::memmove(static_cast<void*>(this->data + a), static_cast<const void*>(this->data + b), sizeof(T));
    std::memcpy(static_cast<void*>(this->data + b), copy, sizeof(T));
    return ZQ_S_OK;
  }
  const T* GetConstData() const override { return this->data; }
  T* GetData() override { return this->data; }
  // 26: the byte size set to n elements; answers the new count. A count
  // whose bytes do not fit the buffer's 32-bit size cannot be allocated.
  virtual int Resize(int n) {
    if (n < 0) return ZQ_E_INVALIDARG;
    if (static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(T)) > MaxBytes) ZQ_THROW(std::bad_alloc);
    return static_cast<int>(this->SetSize(static_cast<uint32_t>(n) * sizeof(T)) / sizeof(T));
  }
};

}  // namespace ZQ
