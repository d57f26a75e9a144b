// ZQ::LRCPtrArray<T, G, S>: a pointer array that is itself a reference-
// counted, taggable object, so that a whole list can be shared through
// RCPtr and unshared by copy. The copy holds the same objects, each with a
// reference of its own, and the same tag.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/TaggableObject.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace ZQ {

template <class T, uint32_t G = 1, uint32_t S = 0>
class LRCPtrArray : public RCPtrArray<T, G, S>, public LTaggableObject {
 public:
  explicit LRCPtrArray(int count = 0, int capacity = 0) : RCPtrArray<T, G, S>(count, capacity) {}
  ~LRCPtrArray() override = default;

  RCPtr<LRefCountedObject> CreateCopy() const override {
    RCPtr<LRCPtrArray> copy(new LRCPtrArray(0, this->GetCount()));
    copy->Append(const_cast<LRCPtrArray&>(*this));
    copy->tag = tag;
    return RCPtr<LRefCountedObject>(copy);
  }
};

}  // namespace ZQ
