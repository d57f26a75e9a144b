// LWrapper<T, Base> makes a value type reference-counted: it is a T (copied
// at construction) with a fresh counted part. LWrapperStringable adds a text
// form, ToStringFn of the T part.
#pragma once

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/ZQChar.h"
#include "ObjectBase/DeferredType.h"

namespace ZQ {

template <class T, class Base = LRefCountedObject>
class LWrapper : public T, public virtual Base {
 public:
  LWrapper() = default;
  explicit LWrapper(const T& value) : T(value) {}
};

template <class T, auto ToStringFn, class Base = LRefCountedObject>
class LWrapperStringable : public T, public virtual Base {
 public:
  LWrapperStringable() = default;
  explicit LWrapperStringable(const T& value) : T(value) {}

  typename DeferredType<WString, T>::type ToString() const override { return ToStringFn(static_cast<const T&>(*this)); }
};

}  // namespace ZQ
