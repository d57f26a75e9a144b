// Intrusive smart pointers over LRefCountedObject.
//
// ConstRCPtr<T> gives const access, RCPtr<T> mutable access; the counting
// is written once, in ConstRCPtr. Taking a pointer means: store it, call the
// object's AddRef, and when the object is not shareable, Unshare: replace it
// by a private copy while anybody else holds it. A holder built from a
// holder of an unrelated class takes the result of a dynamic cast (null when
// the object is not a T).
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/TypeName.h"

namespace ZQ {

template <class T>
class ConstRCPtr {
 public:
  ConstRCPtr() noexcept = default;
  ConstRCPtr(std::nullptr_t) noexcept {}
  ConstRCPtr(const T* p) : ptr(const_cast<T*>(p)) { Take(); }
  ConstRCPtr(const ConstRCPtr& other) : ptr(other.ptr) { Take(); }
  template <class U>
  ConstRCPtr(const ConstRCPtr<U>& other) : ptr(Convert(other.ptr)) {
    Take();
  }
  ~ConstRCPtr() { Drop(ptr); }

  ConstRCPtr& operator=(const ConstRCPtr& other) {
    Store(other.ptr);
    return *this;
  }
  template <class U>
  ConstRCPtr& operator=(const ConstRCPtr<U>& other) {
    ConstRCPtr temporary(other);
    Store(temporary.ptr);
    return *this;
  }
  ConstRCPtr& operator=(std::nullptr_t) {
    Store(nullptr);
    return *this;
  }

  const T* Get() const noexcept { return ptr; }
  const T* operator->() const noexcept { return ptr; }
  const T& operator*() const noexcept { return *ptr; }
  explicit operator bool() const noexcept { return ptr != nullptr; }
  bool IsNull() const noexcept { return ptr == nullptr; }

  template <class U>
  bool operator==(const ConstRCPtr<U>& other) const noexcept {
    return ptr == other.ptr;
  }
  bool operator==(std::nullptr_t) const noexcept { return ptr == nullptr; }
  bool operator==(const T* p) const noexcept { return ptr == p; }

  // Counts this holder on the held object; unshares it when the object's
  // shareable flag is off.
  void AddRef();
  // Replaces a shared, unshareable object by a private copy.
  void Unshare();

 protected:
  template <class U>
  friend class ConstRCPtr;

  // The counted part, reached through the object's layout.
  static LRefCountedObject* Counted(T* p) noexcept { return p; }

  template <class U>
  static T* Convert(U* p) {
    if constexpr (std::is_convertible_v<U*, T*>) {
      return p;
    } else {
      return dynamic_cast<T*>(p);
    }
  }

  // Constructors: count the new holder; when unsharing fails the holder
  // lets go of whatever it took, so no count is left behind.
  void Take() {
    if (!ptr) return;
    try {
      AddRef();
    } catch (...) {
      T* held = ptr;
      ptr = nullptr;
      Drop(held);
      throw;
    }
  }

  // Assignment: store and count the new pointer, then release the old one
  // (also when unsharing the new one fails).
  void Store(T* p) {
    if (p == ptr) return;
    T* old = ptr;
    ptr = p;
    try {
      AddRef();
    } catch (...) {
      Drop(old);
      throw;
    }
    Drop(old);
  }

  static void Drop(T* p) {
    if (p) Counted(p)->Release();
  }

  T* ptr = nullptr;
};

template <class T>
class RCPtr : public ConstRCPtr<T> {
  using Base = ConstRCPtr<T>;

 public:
  RCPtr() noexcept = default;
  RCPtr(std::nullptr_t) noexcept {}
  RCPtr(T* p) : Base(p) {}
  RCPtr(const RCPtr& other) : Base(other) {}
  template <class U>
  RCPtr(const RCPtr<U>& other) : Base(other) {}

  RCPtr& operator=(const RCPtr& other) {
    Base::operator=(other);
    return *this;
  }
  template <class U>
  RCPtr& operator=(const RCPtr<U>& other) {
    Base::operator=(other);
    return *this;
  }
  RCPtr& operator=(std::nullptr_t) {
    Base::operator=(nullptr);
    return *this;
  }

  T* Get() const noexcept { return this->ptr; }
  T* operator->() const noexcept { return this->ptr; }
  T& operator*() const noexcept { return *this->ptr; }
};

template <class T>
void ConstRCPtr<T>::AddRef() {
  if (!ptr) return;
  LRefCountedObject* counted = Counted(ptr);
  counted->AddRef();
  if (!counted->IsShareable()) Unshare();
}

template <class T>
void ConstRCPtr<T>::Unshare() {
  if (!ptr || Counted(ptr)->GetRefCount() <= 1) return;
  {
    RCPtr<LRefCountedObject> copy = Counted(ptr)->CreateCopy();
    ConstRCPtr<T> typed(copy);
    *this = typed;
  }
  if (!ptr) {
    const std::string typeName = GetClassTypeName(typeid(T));
    ZQ_THROW_AS(std::logic_error, "ZQ::ConstRCPtr<" + typeName + ">::Unshare", typeName);
  }
}

}  // namespace ZQ
