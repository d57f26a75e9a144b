// LPair<A, B, ToStringFn>: a reference-counted pair whose text form is
// ToStringFn(first).
#pragma once

#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/ZQChar.h"
#include "ObjectBase/DeferredType.h"

namespace ZQ {

template <class A, class B, auto ToStringFn>
class LPair : public virtual LRefCountedObject {
 public:
  LPair() = default;
  LPair(const A& a, const B& b) : first(a), second(b) {}

  typename DeferredType<WString, A>::type ToString() const override { return ToStringFn(first); }

  A first{};
  B second{};
};

}  // namespace ZQ
