// The records every pointer and key event reaches a control as. Fields are
// fixed at creation; coordinates are whole pixels in the receiving control's
// coordinates (the wheel's point stays in window coordinates); modifier
// words are those of KeyCode.h.
//
// The pointer records are made for every mouse move, so each of the three
// classes takes its memory from a pool of its own (LParamPool): a request of
// the class's exact size reuses the most recently freed block, any other size
// (a derived class) goes to the heap. The pools are locked, since a record
// may travel in a notification to another thread and be released there.
#pragma once

#include <cstdint>

#include "Application/KeyCode.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Storage/RCPtrArray.h"
#include "Utilities/Storage/ReuseAllocator.h"

namespace ZQ {

// The fixed-size pool of one input-record class.
template <class T>
using LParamPool = ReuseAllocator<T, 4>;

// Buttons of the pointer records.
enum : int32_t { kMouseLeft = 1, kMouseMiddle = 2, kMouseRight = 4 };

class LPointParam : public virtual LRefCountedObject {
 public:
  LPointParam(int32_t x, int32_t y) : x(x), y(y) {}
  PointT<LONG> GetPoint() const { return PointT<LONG>(x, y); }

  const int32_t x;
  const int32_t y;
};

class LPointWithModifiersParam : public LPointParam {
  ZQ_POOLED_ALLOCATION(LPointWithModifiersParam, 4);

 public:
  static RCPtr<LPointWithModifiersParam> Create(PointT<LONG> point, int32_t modifiers);
  LPointWithModifiersParam(PointT<LONG> point, int32_t modifiers)
      : LPointParam(point.x, point.y), modifiers(modifiers) {}

  const int32_t modifiers;
};

class LMouseButtonParam : public LPointWithModifiersParam {
  ZQ_POOLED_ALLOCATION(LMouseButtonParam, 4);

 public:
  // button: kMouseLeft, kMouseMiddle or kMouseRight; doubleClick: the press
  // is a double click's second, or the release ends one; buttons: those held
  // when the record was made.
  static RCPtr<LMouseButtonParam> Create(int32_t button, PointT<LONG> point, int32_t modifiers,
                                         bool doubleClick, int32_t buttons);
  LMouseButtonParam(int32_t button, PointT<LONG> point, int32_t modifiers, bool doubleClick, int32_t buttons)
      : LPointWithModifiersParam(point, modifiers),
        button(button),
        doubleClick(doubleClick),
        buttons(buttons) {}

  const int32_t button;
  const bool doubleClick;
  const int32_t buttons;
};

class LMouseWheelParam : public LPointWithModifiersParam {
  ZQ_POOLED_ALLOCATION(LMouseWheelParam, 4);

 public:
  // Directions: 0 vertical towards the user, 1 away; 2 horizontal left, 3 right.
  enum : int32_t { kTowardsUser = 0, kAwayFromUser = 1, kLeft = 2, kRight = 3 };
  static RCPtr<LMouseWheelParam> Create(PointT<LONG> point, int32_t modifiers, int32_t direction);
  LMouseWheelParam(PointT<LONG> point, int32_t modifiers, int32_t direction)
      : LPointWithModifiersParam(point, modifiers), direction(direction) {}

  bool IsVertical() const { return direction == kTowardsUser || direction == kAwayFromUser; }

  const int32_t direction;
};

class LKeyParam : public virtual LRefCountedObject {
 public:
  // fromWindow: the key came from the window system's messages.
  static RCPtr<LKeyParam> Create(const KeyCode& key, bool fromWindow);
  LKeyParam(const KeyCode& key, bool fromWindow) : key(key), fromWindow(fromWindow) {}
  ~LKeyParam() override;

  const KeyCode key;
  const bool fromWindow;
  // The controls that passed the key on, each appending itself. (Held as
  // their reference-counted base: the record is made below the control core.)
  RCPtrArray<LRefCountedObject> path;
};

}  // namespace ZQ
