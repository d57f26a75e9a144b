// ZQ::ConstRCPtrArray<T, G, S>: an IArray of ConstRCPtr<T> over one buffer
// of raw object pointers, one per slot. A non-null slot owns one reference
// to its object; new slots are null. The buffer grows in steps of G slots
// and shrinks only when more than S slots would be spare (S = 0: G - 1).
//
// Storing a pointer into a slot takes a reference under the unshare rule of
// ConstRCPtr (an object that is not shareable is copied while anybody else
// holds it), then releases the object the slot held; storing the pointer
// the slot already holds does nothing. Moving a slot into an out parameter
// hands over the slot's reference without touching the count.
//
// Element access by index (GetAtPtr, GetAtConstPtr) is not checked; callers
// keep the index below the count.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/TypeName.h"
#include "ObjectBase/ZQResult.h"
#include "Utilities/Storage/Array.h"
#include "Utilities/Storage/Buffer.h"

namespace ZQ {

namespace RCPtrSlots {

// Reaches the raw pointer inside any holder of T, so that a slot's
// reference can be handed to a holder, or taken from one, uncounted.
template <class T>
class Access : public ConstRCPtr<T> {
 public:
  Access() = default;
  // Counts a new holder on p (with the unshare rule).
  explicit Access(const T* p) : ConstRCPtr<T>(p) {}

  // Gives up the held reference to the caller.
  T* Detach() {
    T* p = this->ptr;
    this->ptr = nullptr;
    return p;
  }

  static T*& Raw(ConstRCPtr<T>& holder) { return holder.*(&Access::ptr); }
};

template <class T>
inline void Release(T* p) {
  if (p) static_cast<LRefCountedObject*>(p)->Release();
}

// "ZQ::ConstRCPtrArray<class ZQ::LNotification,1,0>::RemoveItem"
template <class T>
std::string MethodName(const char* array, uint32_t g, uint32_t s, const char* method) {
  return std::string("ZQ::") + array + "<" + GetClassTypeName(typeid(T)) + "," + std::to_string(g) + "," +
         std::to_string(s) + ">::" + method;
}

}  // namespace RCPtrSlots

template <class T, uint32_t G = 1, uint32_t S = 0>
class ConstRCPtrArray : public IArray<ConstRCPtr<T>>, public BufferT<G * sizeof(T*), S * sizeof(T*), 8, T**> {
  using Element = ConstRCPtr<T>;
  using Face = IArray<Element>;
  using Storage = BufferT<G * sizeof(T*), S * sizeof(T*), 8, T**>;
  static_assert(sizeof(ConstRCPtr<T>) == sizeof(T*) && sizeof(RCPtr<T>) == sizeof(T*),
                "a holder is exactly one pointer, so the slot array is an array of holders");

 public:
  // The largest count whose slots fit the buffer's 32-bit byte size.
  static constexpr int MaxSlots = static_cast<int>(std::numeric_limits<uint32_t>::max() / sizeof(T*));

  // count null slots; capacity slots of room when it is larger.
  explicit ConstRCPtrArray(int count = 0, int capacity = 0)
      : Storage(SlotBytes(count), SlotBytes(capacity), true) {}
  ConstRCPtrArray(const ConstRCPtrArray&) = delete;
  ConstRCPtrArray& operator=(const ConstRCPtrArray&) = delete;
  // Releases the elements first to last, then frees the slots. A release
  // that throws leaves the remaining references held; the slots are freed
  // all the same.
  ~ConstRCPtrArray() override {
    try {
      ConstRCPtrArray::SetCount(0);
    } catch (...) {
    }
  }

  using Storage::GetData;

  // 0
  int GetCount() const override { return SlotCount(); }
  // 8, 9
  Element* GetAtPtr(int index) override { return Holders() + index; }
  const Element* GetAtConstPtr(int index) const override { return Holders() + index; }
  // 11, 12
  Element* GetFirst() override { return SlotCount() == 0 ? nullptr : Holders(); }
  Element* GetEnd() override { return SlotCount() == 0 ? nullptr : Holders() + SlotCount(); }

  // 13: fewer slots release the elements removed; more slots are null.
  int SetCount(int n) override {
    const int count = SlotCount();
    if (n < 0) return ZQ_E_INVALIDARG;
    if (n < count) return ConstRCPtrArray::Remove(n, count - n);
    if (n == count) return n;
    this->SetSize(SlotBytes(n));
    std::memset(static_cast<void*>(this->data + count), 0, static_cast<size_t>(n - count) * sizeof(T*));
    return n;
  }

  // 14: n null slots at index, later slots moved up.
  int InsertEmpty(int index, int n) override {
    const int count = SlotCount();
    if (n == 0) return count;
    if (index < 0 || index > count || n < 0) return ZQ_E_INVALIDARG;
    if (static_cast<int64_t>(count) + n > MaxSlots) return ZQ_E_INVALIDARG;
    if (index == count) return ConstRCPtrArray::SetCount(count + n);
    this->SetSize(SlotBytes(count + n));
    T** at = this->data + index;
    std::memmove(static_cast<void*>(at + n), static_cast<const void*>(at),
                 static_cast<size_t>(count - index) * sizeof(T*));
    std::memset(static_cast<void*>(at), 0, static_cast<size_t>(n) * sizeof(T*));
    return count + n;
  }

  // 15: n times RemoveItem(index) into one temporary, which releases each
  // element removed. A range running past the end removes what exists and
  // then raises the out-of-range error.
  int Remove(int index, int n) override {
    Element removed;
    for (int i = 0; i < n; ++i) ConstRCPtrArray::RemoveItem(index, removed);
    return SlotCount();
  }

  // 16
  int Clear() override { return ConstRCPtrArray::SetCount(0) == 0 ? ZQ_S_OK : ZQ_E_FAIL; }

  // 17: a null slot at index holding p by the element rule; answers index.
  int Insert(int index, const Element& p) override {
    RCPtrSlots::Access<T> taken(p.Get());  // p may live in this array, which may move
    const int result = ConstRCPtrArray::InsertEmpty(index, 1);
    if (result < 0) return result;
    this->data[index] = taken.Detach();
    return index;
  }

  // 18: the slot's reference moved into out (whose old object is released),
  // later slots moved down; answers the new count.
  int RemoveItem(int index, Element& out) override {
    if (index < 0 || index >= SlotCount())
      ZQ_THROW_AS(std::out_of_range, RCPtrSlots::MethodName<T>("ConstRCPtrArray", G, S, "RemoveItem"));
    MoveOut(index, RCPtrSlots::Access<T>::Raw(out));
    return SlotCount();
  }

  // 20: at the end; answers the index of the new element.
  int Add(const Element& p) override { return ConstRCPtrArray::Insert(SlotCount(), p); }

  // 21: out null first; E_FAIL when there is no element.
  int RemoveLast(Element& out) override {
    out = nullptr;
    const int count = SlotCount();
    if (count == 0) return ZQ_E_FAIL;
    RCPtrSlots::Access<T>::Raw(out) = this->data[count - 1];
    this->data[count - 1] = nullptr;
    return ConstRCPtrArray::SetCount(count - 1);
  }

  // 23: the two pointers exchanged, each reference staying with its object.
  int Swap(int a, int b) override {
    const int count = SlotCount();
    if (a < 0 || b < 0 || a >= count || b >= count) return ZQ_E_INVALIDARG;
    T* held = this->data[a];
    this->data[a] = this->data[b];
    this->data[b] = held;
    return ZQ_S_OK;
  }

  // 24, 25
  const Element* GetConstData() const override { return Holders(); }
  Element* GetData() override { return Holders(); }

 protected:
  int SlotCount() const { return static_cast<int>(this->size / sizeof(T*)); }

  // The slot array seen as holders (one pointer each).
  Element* Holders() const { return reinterpret_cast<Element*>(this->data); }

  // Stores p in slot index by the element rule.
  void StoreSlot(int index, const T* p) {
    if (this->data[index] == p) return;
    RCPtrSlots::Access<T> taken(p);
    T* old = this->data[index];
    this->data[index] = taken.Detach();
    RCPtrSlots::Release(old);
  }

  // RemoveItem after the range check: out's old object released (out is
  // null while that happens), then the slot's reference moved into out.
  void MoveOut(int index, T*& out) {
    T* old = out;
    out = nullptr;
    RCPtrSlots::Release(old);
    const int count = SlotCount();
    T* taken = this->data[index];
    T** at = this->data + index;
    std::memmove(static_cast<void*>(at), static_cast<const void*>(at + 1),
                 static_cast<size_t>(count - index - 1) * sizeof(T*));
    this->data[count - 1] = nullptr;
    try {
      this->SetSize(SlotBytes(count - 1));
    } catch (...) {
      // The block could not shrink: the slot goes back where it was.
      std::memmove(static_cast<void*>(at + 1), static_cast<const void*>(at),
                   static_cast<size_t>(count - index - 1) * sizeof(T*));
      *at = taken;
      throw;
    }
    out = taken;
  }

  static uint32_t SlotBytes(int n) {
    if (n < 0 || n > MaxSlots) ZQ_THROW(std::bad_alloc);
    return static_cast<uint32_t>(n) * static_cast<uint32_t>(sizeof(T*));
  }
};

}  // namespace ZQ
