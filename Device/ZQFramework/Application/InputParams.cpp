#include "Application/InputParams.h"

#include <new>

namespace ZQ {

ZQ_DEFINE_POOLED_ALLOCATION(LPointWithModifiersParam, 4, true)
ZQ_DEFINE_POOLED_ALLOCATION(LMouseButtonParam, 4, true)
ZQ_DEFINE_POOLED_ALLOCATION(LMouseWheelParam, 4, true)

namespace {

// An empty pointer when the memory cannot be had.
template <class T, class... A>
RCPtr<T> Make(A&&... args) {
  try {
    return RCPtr<T>(new T(static_cast<A&&>(args)...));
  } catch (const std::bad_alloc&) {
    return RCPtr<T>();
  }
}

}  // namespace

RCPtr<LPointWithModifiersParam> LPointWithModifiersParam::Create(PointT<LONG> point, int32_t modifiers) {
  return Make<LPointWithModifiersParam>(point, modifiers);
}

RCPtr<LMouseButtonParam> LMouseButtonParam::Create(int32_t button, PointT<LONG> point, int32_t modifiers,
                                                   bool doubleClick, int32_t buttons) {
  return Make<LMouseButtonParam>(button, point, modifiers, doubleClick, buttons);
}

RCPtr<LMouseWheelParam> LMouseWheelParam::Create(PointT<LONG> point, int32_t modifiers, int32_t direction) {
  return Make<LMouseWheelParam>(point, modifiers, direction);
}

RCPtr<LKeyParam> LKeyParam::Create(const KeyCode& key, bool fromWindow) {
  return Make<LKeyParam>(key, fromWindow);
}

LKeyParam::~LKeyParam() = default;

}  // namespace ZQ
