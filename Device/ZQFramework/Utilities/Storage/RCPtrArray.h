// ZQ::RCPtrArray<T, G, S>: the pointer array of ConstRCPtrArray with a
// second, primary face: IArray of RCPtr<T>. Both faces work on the one
// slot buffer, so a caller holding the array through either interface sees
// the same elements. Called on the array itself, the names are those of the
// RCPtr<T> face.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RCPtr.h"
#include "Utilities/Storage/Array.h"
#include "Utilities/Storage/ConstRCPtrArray.h"

namespace ZQ {

template <class T, uint32_t G = 1, uint32_t S = 0>
class RCPtrArray : public IArray<RCPtr<T>>, public ConstRCPtrArray<T, G, S> {
  using Element = RCPtr<T>;
  using Face = IArray<Element>;
  using Shared = ConstRCPtrArray<T, G, S>;

 public:
  explicit RCPtrArray(int count = 0, int capacity = 0) : Shared(count, capacity) {}
  ~RCPtrArray() override = default;

  using Face::Advance;
  using Face::Append;
  using Face::Assign;
  using Face::Begin;
  using Face::Deref;
  using Face::End;
  using Face::GetMaxCount;

  // The operations below serve both faces.
  int GetCount() const override { return Shared::GetCount(); }
  Element* GetAtPtr(int index) override { return Items() + index; }
  const Element* GetAtConstPtr(int index) const override { return Items() + index; }
  Element* GetFirst() override { return this->SlotCount() == 0 ? nullptr : Items(); }
  Element* GetEnd() override { return this->SlotCount() == 0 ? nullptr : Items() + this->SlotCount(); }
  int SetCount(int n) override { return Shared::SetCount(n); }
  int InsertEmpty(int index, int n) override { return Shared::InsertEmpty(index, n); }
  int Remove(int index, int n) override { return Shared::Remove(index, n); }
  int Clear() override { return Shared::Clear(); }
  int Swap(int a, int b) override { return Shared::Swap(a, b); }
  const Element* GetConstData() const override { return Items(); }
  Element* GetData() override { return Items(); }

  // The RCPtr<T> forms.
  int Insert(int index, const Element& p) override { return Shared::Insert(index, p); }
  int RemoveItem(int index, Element& out) override {
    if (index < 0 || index >= this->SlotCount())
      ZQ_THROW_AS(std::out_of_range, RCPtrSlots::MethodName<T>("RCPtrArray", G, S, "RemoveItem"));
    this->MoveOut(index, RCPtrSlots::Access<T>::Raw(out));
    return this->SlotCount();
  }
  int Add(const Element& p) override { return Shared::Insert(this->SlotCount(), p); }
  int RemoveLast(Element& out) override { return Shared::RemoveLast(out); }

  // The index of the first slot holding p, or -1.
  int IndexOf(const T* p) {
    int index = 0;
    const typename Face::Iterator end = Face::End();
    for (typename Face::Iterator at = Face::Begin(); !(at == end); ++at, ++index) {
      if ((*at).Get() == p) return index;
    }
    return -1;
  }
  int IndexOf(const ConstRCPtr<T>& p) { return IndexOf(p.Get()); }

 private:
  Element* Items() const { return reinterpret_cast<Element*>(this->data); }
};

}  // namespace ZQ
