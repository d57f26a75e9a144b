// The reference-counted, taggable string: list-box items, clipboard text and
// notification payloads. It is made from a string (sharing its buffer) with
// no tag, and its text form is the string itself. Included by StringT.h, so
// that every user of StringToString sees this form of the wrapper.
#pragma once

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/TaggableObject.h"
#include "ObjectBase/Wrapper.h"

namespace ZQ {

template <>
class LWrapperStringable<WString, &StringToString, LTaggableObject> : public WString, public virtual LTaggableObject {
 public:
  LWrapperStringable() = default;
  explicit LWrapperStringable(const WString& text) : WString(text) {}

  WString ToString() const override { return StringToString(*this); }

  static RCPtr<LWrapperStringable> Create(const WString& text) {
    return RCPtr<LWrapperStringable>(new LWrapperStringable(text));
  }
  static RCPtr<LTaggableObject> CreateAsTaggable(const WString& text) {
    return RCPtr<LTaggableObject>(new LWrapperStringable(text));
  }
};

using LStringObject = LWrapperStringable<WString, &StringToString, LTaggableObject>;

}  // namespace ZQ
