// LTaggableObject: an object that can carry a tag, any reference-counted
// object; the tag is released with the object.
#pragma once

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"

namespace ZQ {

class LTaggableObject : public virtual LRefCountedObject {
 public:
  RCPtr<LRefCountedObject> tag;
};

}  // namespace ZQ
