// LHolder<T>: a reference-counted box for one value, the payload of
// notifications that carry one number.
#pragma once

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"

namespace ZQ {

template <class T>
class LHolder : public virtual LRefCountedObject {
 public:
  // The cell starts at zero (false, 0, 0.0, the first enumerator).
  LHolder() : value(new T()) {}
  LHolder(const LHolder&) = delete;
  LHolder& operator=(const LHolder&) = delete;
  ~LHolder() override { delete value; }

  static RCPtr<LHolder> Create() { return RCPtr<LHolder>(new LHolder()); }

  T* value;
};

}  // namespace ZQ
