// Pointer input of LControl: presses, capture, releases and clicks, the
// wheel's way up the tree, the drag gestures (moving, drag-and-drop,
// resizing, drag-scrolling with a fling) and the auto-scrolling that
// containers and drop targets do while something is dragged near their
// edges. Every timing reads the application's clock.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/Control.h"
#include "ControlBase/Layout.h"

namespace ZQ {

namespace {

// Up to this size a double still holds every whole pixel exactly. It also stands in for "no limit"
// where a gesture has no bounds.
constexpr double kDragLimit = 4503599627370496.0;  // 2^52
constexpr double kEdgeMargin = 30.0;
constexpr double kAutoScrollStep = 15.0;  // pixels per second per pixel into the margin
// A fling needs the last move to be less than this long before the release; a longer rest of the
// pointer means the content should stay.
constexpr int32_t kFlingWindowMs = 100;
constexpr double kFlingMinimumSpeed = 1000.0;
// A fling keeps its full speed for this long after the release before StepAutoScroll starts
// slowing it.
constexpr int32_t kFlingHoldMs = 1000;

int32_t Milliseconds() {
  LFrameworkApp* app = LFrameworkApp::GetApp();
  return app ? app->GetMilliseconds() : 0;
}

double Seconds() {
  LFrameworkApp* app = LFrameworkApp::GetApp();
  return app ? app->GetElapsedSeconds() : 0.0;
}

// Accepts exactly one button; a combination of button bits is rejected.
bool IsButton(int32_t b) { return b == kMouseLeft || b == kMouseMiddle || b == kMouseRight; }

double ClampDrag(double v) { return std::clamp(v, -kDragLimit, kDragLimit); }

double Axis(const PointT<double>& p, int32_t axis) { return axis == 0 ? p.x : p.y; }
double& Axis(PointT<double>& p, int32_t axis) { return axis == 0 ? p.x : p.y; }

// Keeps a control out of the point search while it lives, restoring the
// flag it had.
class HitTestExclusion {
 public:
  // Saving the earlier flag lets guards nest: FindDropTarget excludes the dragged control again
  // while DragMove already does, and the inner guard leaves it excluded. The pointer is not
  // counted, so the control has to outlive the guard.
  explicit HitTestExclusion(LControl* c) : control(c), was(c->IsExcludedFromHitTesting()) {
    control->SetExcludedFromHitTesting(true);
  }
  ~HitTestExclusion() { control->SetExcludedFromHitTesting(was); }
  HitTestExclusion(const HitTestExclusion&) = delete;
  HitTestExclusion& operator=(const HitTestExclusion&) = delete;

 private:
  LControl* control;
  bool was;
};

}  // namespace

// --- UITarget: pointer ----------------------------------------------------------

ZQRESULT LControl::OnMouseEnter(const RCPtr<LPointWithModifiersParam>& p) {
  (void)p;
  const RCPtr<LControl> self(this);
  // OnMouseUp reads this flag, so a button released away from the control makes no click.
  pointerOver = true;
  UpdateConditions();
  return ZQ_S_OK;
}

ZQRESULT LControl::OnMouseLeave(const RCPtr<LPointWithModifiersParam>& p) {
  (void)p;
  const RCPtr<LControl> self(this);
  pointerOver = false;
  UpdateConditions();
  return ZQ_S_OK;
}

// The first press moves the focus and starts the capture. A further button pressed during the
// capture only runs its hook and sends the notification.
ZQRESULT LControl::OnMouseDown(const RCPtr<LMouseButtonParam>& p) {
  if (!p || !IsButton(p->button)) return ZQ_E_INVALIDARG;
  const RCPtr<LControl> self(this);
  const bool wasCaptured = capture;
  if (!wasCaptured) {
    if (!IsVisible(true) || !IsEnabled(false) || (parent && !parent->IsEnabled(true))) return ZQ_S_FALSE;
    // The focus goes to this control, or to the nearest ancestor that may
    // hold it.
    if (notFocusable || (parent && !focusIndependent && parent->IsNotFocusable(true))) {
      if (parent) parent->RequestFocus(this);
    } else {
      TakeFocus(true);
    }
  }
  switch (p->button) {
    case kMouseLeft:
      // Kept for the whole gesture; OnCaptureLost drops it.
      lastLeftDown = p;
      OnLeftButtonDown(p);
      break;
    case kMouseMiddle:
      OnMiddleButtonDown(p);
      break;
    default:
      OnRightButtonDown(p);
      break;
  }
  SendNotification(LNotification::Create(u"NID_MOUSE_DOWN", RCPtr<LRefCountedObject>(p)));
  // Decided by the state at entry, because the hooks and notification handlers above may have
  // changed the capture.
  if (!wasCaptured) static_cast<UITarget*>(this)->OnMouseButtonDown(p);
  return ZQ_S_OK;
}

ZQRESULT LControl::OnMouseButtonDown(const RCPtr<LMouseButtonParam>& p) {
  if (!p || !IsButton(p->button)) return ZQ_E_INVALIDARG;
  if (!IsVisible(true) || !IsEnabled(true) || capture) return ZQ_S_FALSE;
  LRootWindow* root = GetRootWindowSlot()->Get();
  // The handlers of the press ran before this. If the button is no longer down by now, no capture
  // is started, as its release would not arrive to end it.
  if (!root || (root->GetMouseButtons() & p->button) == 0) return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  // Held in the parent's coordinates, so it stays valid while the control itself moves: a press at
  // 10 inside a control at 100 is stored as 110.
  pressPoint = PointT<double>(p->x + rect.x, p->y + rect.y);
  pendingDelta = PointT<double>();
  // A press stops a fling before anything else moves.
  for (int32_t axis = 0; axis < 2; ++axis) {
    if (autoScroll[axis].decelerating) StopAutoScroll(axis);
  }
  capture = true;
  previousMoveTicks = Milliseconds();
  dragVelocity = PointT<double>();
  root->SetCaptureControl(this);
  bool& pressed =
      p->button == kMouseLeft ? leftPressed : (p->button == kMouseMiddle ? middlePressed : rightPressed);
  bool& dragging =
      p->button == kMouseLeft ? leftDragging : (p->button == kMouseMiddle ? middleDragging : rightDragging);
  pressed = true;
  // Each left press starts without a gesture. DragMove runs only once a non-zero mode has been
  // set.
  if (p->button == kMouseLeft) dragMode = 0;
  UpdateConditions();
  // With a threshold of 0 the press is a drag at once. The DragMove below starts at the press
  // point, so its distance is zero.
  if (dragThreshold != 0) return ZQ_S_OK;
  pressed = false;
  dragging = true;
  UpdateConditions();
  if (leftDragging && dragMode != 0) DragMove(LPointWithModifiersParam::Create(PointT<LONG>(p->x, p->y), 0));
  return ZQ_S_OK;
}

ZQRESULT LControl::OnMouseMove(const RCPtr<LPointWithModifiersParam>& p) {
  if (!p) return ZQ_E_INVALIDARG;
  const RCPtr<LControl> self(this);
  lastMoveTicks = Milliseconds();
  if (leftPressed || middlePressed || rightPressed) {
    // Back to the control's own coordinates, to compare with the pointer.
    const PointT<int32_t> press = RoundPoint(PointT<double>(pressPoint.x - rect.x, pressPoint.y - rect.y));
    const int64_t dx = std::llabs(static_cast<int64_t>(p->x) - press.x);
    const int64_t dy = std::llabs(static_cast<int64_t>(p->y) - press.y);
    // The larger of the two distances counts, not their sum: with a threshold of 4, a move by (3,
    // 3) is still a press and (4, 0) is a drag.
    if (std::max(dx, dy) >= dragThreshold) {
      // Replays a move at the press point first, so the handlers see the gesture begin where the
      // button went down. Its distance is 0, below a positive threshold, so it does not start the
      // drag itself.
      static_cast<UITarget*>(this)->OnMouseMove(
          LPointWithModifiersParam::Create(PointT<LONG>(press.x, press.y), p->modifiers));
      // One button becomes the dragging one, left before middle before right. The presses of the
      // others are dropped below.
      if (leftPressed) {
        leftDragging = true;
      } else if (middlePressed) {
        middleDragging = true;
      } else {
        rightDragging = true;
      }
      leftPressed = middlePressed = rightPressed = false;
      UpdateConditions();
    }
  }
  OnPointerMove(p);
  SendNotification(LNotification::Create(u"NID_MOUSE_MOVE", RCPtr<LRefCountedObject>(p)));
  if (leftDragging && dragMode != 0) DragMove(p);
  // Set after DragMove, which needs the time between the two moves for its velocity.
  previousMoveTicks = lastMoveTicks;
  return ZQ_S_OK;
}

ZQRESULT LControl::OnMouseUp(const RCPtr<LMouseButtonParam>& p) {
  if (!p || !IsButton(p->button)) return ZQ_E_INVALIDARG;
  // A captured control takes the release even when it was hidden or disabled meanwhile, since
  // otherwise the capture would not end.
  if (!capture && (!IsVisible(true) || !IsEnabled(true))) return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  bool click = false;
  switch (p->button) {
    case kMouseLeft:
      OnLeftButtonUp(p);
      // Worked out before OnCaptureLost clears the flags. A drag that never got a mode still
      // counts as a click; one that moved, resized or scrolled something does not.
      click = pointerOver && (leftPressed || (leftDragging && dragMode == 0));
      break;
    case kMouseMiddle:
      OnMiddleButtonUp(p);
      click = pointerOver && (middlePressed || (middleDragging && dragMode == 0));
      break;
    default:
      OnRightButtonUp(p);
      click = pointerOver && (rightPressed || (rightDragging && dragMode == 0));
      break;
  }
  if (p->button == kMouseLeft && leftDragging && dragMode == 6) {
    releaseTicks = Milliseconds();
    // With the last move 40 ms before the release the content keeps going; after a rest of 150 ms
    // it stays where it is.
    if (releaseTicks - previousMoveTicks < kFlingWindowMs) {
      const RectT<double> range = GetDefaultRect();
      if ((dragFlags == 1 || dragFlags == 3) && std::fabs(dragVelocity.x) >= kFlingMinimumSpeed) {
        // No control is driven along, as nothing is being dragged any more. StartAutoScroll does
        // not touch decelerating, so the flag is set separately to mark a fling.
        StartAutoScroll(0, dragVelocity.x, range.width, 0, nullptr);
        autoScroll[0].decelerating = true;
      }
      if ((dragFlags == 2 || dragFlags == 3) && std::fabs(dragVelocity.y) >= kFlingMinimumSpeed) {
        StartAutoScroll(1, dragVelocity.y, range.height, 0, nullptr);
        autoScroll[1].decelerating = true;
      }
    }
  }
  SendNotification(LNotification::Create(u"NID_MOUSE_UP", RCPtr<LRefCountedObject>(p)));
  // The capture lasts until the last button is up.
  if (capture && p->buttons == 0) static_cast<UITarget*>(this)->OnCaptureLost();
  // The click comes after the capture has ended, and enabled is asked again because the handlers
  // above may have disabled the control.
  if (click && IsEnabled(true)) OnClick(p);
  return ZQ_S_OK;
}

ZQRESULT LControl::OnCaptureLost() {
  if (!capture) return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  // Cleared before the root window is called, so a nested call of this method returns at once.
  capture = false;
  leftPressed = middlePressed = rightPressed = false;
  leftDragging = middleDragging = rightDragging = false;
  LRootWindow* root = GetRootWindowSlot()->Get();
  const ZQRESULT result = root ? root->ReleaseCaptureControl(this) : ZQ_S_FALSE;
  UpdateConditions();
  lastLeftDown = nullptr;
  return result;
}

// --- Clicks ---------------------------------------------------------------------

ZQRESULT LControl::OnClick(const RCPtr<LMouseButtonParam>& p) {
  if (!p) return ZQ_E_INVALIDARG;
  switch (p->button) {
    case kMouseLeft:
      return LeftClick(p);
    case kMouseMiddle:
      return MiddleClick(p);
    case kMouseRight:
      return RightClick(p);
    default:
      return ZQ_E_INVALIDARG;
  }
}

namespace {

// The click's hook, then its notification.
template <class Hook>
ZQRESULT SendClick(LControl& c, const RCPtr<LMouseButtonParam>& p, Hook hook, const wchar* name) {
  if (!p) return ZQ_E_INVALIDARG;
  const RCPtr<LControl> self(&c);
  hook();
  c.SendNotification(LNotification::Create(name, RCPtr<LRefCountedObject>(p)));
  return ZQ_S_OK;
}

}  // namespace

ZQRESULT LControl::LeftClick(const RCPtr<LMouseButtonParam>& p) {
  return SendClick(
      *this, p, [&] { OnLeftClick(p); }, u"NID_LEFT_CLICK");
}

ZQRESULT LControl::MiddleClick(const RCPtr<LMouseButtonParam>& p) {
  return SendClick(
      *this, p, [&] { OnMiddleClick(p); }, u"NID_MIDDLE_CLICK");
}

ZQRESULT LControl::RightClick(const RCPtr<LMouseButtonParam>& p) {
  const RCPtr<LControl> self(this);
  const ZQRESULT result = SendClick(
      *this, p, [&] { OnRightClick(p); }, u"NID_RIGHT_CLICK");
  if (result < 0) return result;
  const RCPtr<LMenuDescriptor> menu = GetContextMenu();
  if (menu) OpenContextMenu(menu);
  return ZQ_S_OK;
}

// --- Wheel ------------------------------------------------------------------------

ZQRESULT LControl::RouteMouseWheel(const RCPtr<LMouseWheelParam>& p) {
  if (!p) return -1;
  const bool vertical = p->IsVertical();
  RCPtr<LControl> c(this);
  std::vector<RCPtr<LControl>> excluded;
  ZQRESULT result = ZQ_S_FALSE;
  while (c) {
    result = vertical ? c->OnMouseWheel(p) : c->OnMouseHorizontalWheel(p);
    if (result != ZQ_S_FALSE) break;
    // A control counts as floating here when it, or its parent, is not clipped. Its parent is then
    // not necessarily what the user sees behind it, so the point search decides who is next.
    if (!c->IsClipped() || (c->parent && !c->parent->IsClipped())) {
      // A floating control passes the wheel to what lies beneath it.
      LRootWindow* root = c->GetRootWindowSlot()->Get();
      if (!root) break;
      // Every floating control passed so far is left out of the search, not just the current one,
      // so two that overlap are not found in turn.
      excluded.push_back(c);
      std::vector<bool> was;
      for (const RCPtr<LControl>& e : excluded) {
        was.push_back(e->excludedFromHitTesting);
        e->excludedFromHitTesting = true;
      }
      LControl* beneath = root->GetControlAtPoint(PointT<double>(p->x, p->y), nullptr, true);
      // The flags are put back before the next control gets the wheel, so no handler runs with
      // them changed.
      for (size_t i = 0; i < excluded.size(); ++i) excluded[i]->excludedFromHitTesting = was[i];
      c = RCPtr<LControl>(beneath);
    } else {
      c = RCPtr<LControl>(c->parent);
    }
  }
  return result;
}

// --- Dragging ------------------------------------------------------------------------

ZQRESULT LControl::SetDragThreshold(int32_t pixels) {
  if (pixels < 0) return ZQ_E_INVALIDARG;
  dragThreshold = pixels;
  return ZQ_S_OK;
}

// Records where the drag starts, for DragMove to add its distances to. For mode 1 it also lifts
// the control out of its parent's clipping and scrolling, which EndDrag reverses.
ZQRESULT LControl::BeginDrag(const RCPtr<LMouseButtonParam>& p) {
  (void)p;
  if (!layout) layout = RCPtr<LLayoutDescriptor>(new LLayoutDescriptor());
  const PointT<double> parentScroll = parent ? parent->scrollOffset : PointT<double>();
  if (leftDragging) {
    dragStart.size = PointT<double>(rect.width, rect.height);
    dragStart.parentScroll = parentScroll;
  }
  if (leftDragging && dragMode == 1) {
    dropTarget = nullptr;
    // Remembered before clipping is switched off, so that EndDrag restores it only where it was
    // on.
    dragStart.wasNotClipping = !layout->ClipToParent;
    SetClipToParent(false);
    dragStart.xDocked = layout->XIsDocked;
    dragStart.yDocked = layout->YIsDocked;
    // Placed against the visible area while it floats over the others.
    const bool docked[2] = {dragStart.xDocked, dragStart.yDocked};
    for (int32_t axis = 0; axis < 2; ++axis) {
      if (docked[axis]) continue;
      LPositionSpec position;
      LSizeSpec size;
      GetPlacement(axis, position, size);
      position.docked = true;
      // A docked position does not follow the parent's scrolling, so the offset is taken out: a
      // control at 250 in a parent scrolled by 200 is placed at 50.
      position.abs = axis == 0 ? rect.x - parentScroll.x : rect.y - parentScroll.y;
      SetPlacement(axis, position, size);
      if (parent) parent->children.Touch();
    }
  }
  // Read after the docking above, so the start position is in the same coordinates that DragMove
  // writes.
  dragStart.xPosition = layout->XPositionAbs;
  dragStart.yPosition = layout->YPositionAbs;
  dragStart.xSize = layout->XSizeAbs;
  dragStart.ySize = layout->YSizeAbs;
  return ZQ_S_OK;
}

// Starts measuring afresh in the middle of a drag. The press point moves by the distance already
// applied, for example from 110 to 135 after 25 pixels, and the present placement becomes the new
// start. A second call with no DragMove in between would shift the press point twice.
ZQRESULT LControl::DragStep() {
  pressPoint.x += pendingDelta.x;
  pressPoint.y += pendingDelta.y;
  dragStart.size = PointT<double>(rect.width, rect.height);
  dragStart.parentScroll = parent ? parent->scrollOffset : PointT<double>();
  if (layout) {
    dragStart.xPosition = layout->XPositionAbs;
    dragStart.yPosition = layout->YPositionAbs;
    dragStart.xSize = layout->XSizeAbs;
    dragStart.ySize = layout->YSizeAbs;
  }
  return ZQ_S_OK;
}

// Works out the distance from the press, limits it to what the parent shows, then applies it as a
// position, a size or a scroll offset according to dragMode. Last it starts or stops the
// auto-scrolling, which calls back here after every step.
ZQRESULT LControl::DragMove(const RCPtr<LPointWithModifiersParam>& p) {
  if (!p) return ZQ_E_INVALIDARG;
  if (!layout) layout = RCPtr<LLayoutDescriptor>(new LLayoutDescriptor());
  const RCPtr<LControl> self(this);
  // The control lies under the pointer for the whole drag, so the point search would find it and
  // not the target below. Declared after self, so the flag is restored while the control is still
  // alive.
  const HitTestExclusion dragged(this);
  inDragMove = true;
  // The pointer in the window, from where the control is before this step
  // moves it.
  const PointT<double> origin = GetRootPosition();
  const PointT<double> pointer(origin.x + p->x, origin.y + p->y);
  // Distance in the parent's coordinates: with the control at 100, the pointer at 40 inside it and
  // a press at 110, d is 30. Once the control has moved to 130 the same pointer is at 10 inside
  // it, and d is still 30.
  PointT<double> d(ClampDrag(rect.x + p->x - pressPoint.x), ClampDrag(rect.y + p->y - pressPoint.y));
  PointT<double> dMin(-kDragLimit, -kDragLimit), dMax(kDragLimit, kDragLimit);
  RectT<double> visible, bounds;
  const PointT<double> parentScroll = parent ? parent->scrollOffset : PointT<double>();
  if (dragMode != 1 && parent) {
    const RectT<double> client = parent->GetClientRect();
    visible =
        RectT<double>(client.x + parentScroll.x, client.y + parentScroll.y, client.width, client.height);
    bounds = visible;
    // The hook may narrow or widen the area. The limits below follow the adjusted bounds, while
    // visible keeps the real edges.
    AdjustDragBounds(bounds);
    // Turns the bounds into limits for the distance: bounds from 0 to 400 and a press at 110 allow
    // -110 to 290.
    dMin = PointT<double>(bounds.x - pressPoint.x, bounds.y - pressPoint.y);
    dMax = PointT<double>(bounds.Right() - pressPoint.x, bounds.Bottom() - pressPoint.y);
  }
  const bool resizing = dragMode == 4 || dragMode == 5;
  if (resizing) {
    // A side never becomes smaller than one pixel.
    if (dragFlags & 4) {
      // Here the far side moves and the size is start plus distance: from 80 pixels, d may fall to
      // -79, leaving 1. In the other branch the near side moves and the size is start minus
      // distance, so d may rise to 79.
      if (dMin.x <= -dragStart.size.x) dMin.x = 1 - dragStart.size.x;
    } else if ((dragFlags & 8) && dMax.x >= dragStart.size.x) {
      dMax.x = dragStart.size.x - 1;
    }
    if (dragFlags & 0x20) {
      if (dMin.y <= -dragStart.size.y) dMin.y = 1 - dragStart.size.y;
    } else if ((dragFlags & 0x10) && dMax.y >= dragStart.size.y) {
      dMax.y = dragStart.size.y - 1;
    }
  }
  const bool axisMoves[2] = {(dragFlags & (1 | 4 | 8)) != 0, (dragFlags & (2 | 0x10 | 0x20)) != 0};
  bool scrolls[2] = {false, false};
  double speeds[2] = {0, 0};
  if ((dragMode == 3 || dragMode == 5) && parent) {
    // Near an edge of the visible part of the parent, the parent scrolls.
    for (int32_t axis = 0; axis < 2; ++axis) {
      if (!axisMoves[axis]) continue;
      const double dv = Axis(d, axis);
      const double pointer = Axis(pressPoint, axis) + dv;
      const double vNear = axis == 0 ? visible.x : visible.y;
      const double vFar = axis == 0 ? visible.Right() : visible.Bottom();
      const double bNear = axis == 0 ? bounds.x : bounds.y;
      const double bFar = axis == 0 ? bounds.Right() : bounds.Bottom();
      // The half of the visible area that holds the pointer decides which edge can scroll, so in a
      // small parent the two margins do not compete.
      if (pointer >= vNear + (vFar - vNear) / 2) {
        // The margin shrinks as the bounds reach past the visible edge: 30 when they coincide, 20
        // when the bounds extend 10 further, 0 from 30 on.
        const double m = std::clamp(vFar - bFar + kEdgeMargin, 0.0, kEdgeMargin);
        if (dv >= Axis(dMax, axis) - m) {
          scrolls[axis] = true;
          // The deeper into the margin, the faster: with a limit of 290, a margin of 30 and d at
          // 270, (270 - 260 + 1) * 15 gives 165 pixels per second. The 1 makes the margin's first
          // pixel scroll too.
          speeds[axis] = (dv - (Axis(dMax, axis) - m) + 1) * kAutoScrollStep;
        }
      } else {
        const double m = std::clamp(bNear - vNear + kEdgeMargin, 0.0, kEdgeMargin);
        if (dv <= Axis(dMin, axis) + m) {
          scrolls[axis] = true;
          speeds[axis] = -(Axis(dMin, axis) + m - dv + 1) * kAutoScrollStep;
        }
      }
    }
  }
  if (dragMode >= 2 && dragMode <= 5) {
    for (int32_t axis = 0; axis < 2; ++axis) {
      double& dv = Axis(d, axis);
      // The inner max keeps the upper limit from falling below the lower one, which std::clamp
      // does not allow.
      const double clamped = std::clamp(dv, Axis(dMin, axis), std::max(Axis(dMin, axis), Axis(dMax, axis)));
      // Once the distance has to be cut back, the pointer is outside the bounds and this axis does
      // not scroll.
      if (clamped != dv) scrolls[axis] = false;
      dv = clamped;
    }
    pendingDelta = d;
  }
  // Scrolling the parent by 50 under a resting pointer adds 50 to d. A docked control does not
  // move with the content, so that part is taken out again and it stays under the pointer.
  const double xCorrection = layout->XIsDocked ? parentScroll.x - dragStart.parentScroll.x : 0;
  const double yCorrection = layout->YIsDocked ? parentScroll.y - dragStart.parentScroll.y : 0;
  if (dragMode >= 1 && dragMode <= 5) {
    LPositionSpec xPosition, yPosition;
    LSizeSpec xSize, ySize;
    GetPlacement(0, xPosition, xSize);
    GetPlacement(1, yPosition, ySize);
    if (!resizing) {
      if (dragFlags & 1) xPosition.abs = dragStart.xPosition + d.x - xCorrection;
      if (dragFlags & 2) yPosition.abs = dragStart.yPosition + d.y - yCorrection;
    } else {
      if (dragFlags & 4) {
        xSize.abs = dragStart.xSize + d.x;
      } else if (dragFlags & 8) {
        // Dragging the near side changes position and size in opposite directions so that the far
        // side stays: position 100 and size 80 with d at 20 become 120 and 60, both ending at 180.
        xPosition.abs = dragStart.xPosition + d.x - xCorrection;
        xSize.abs = dragStart.xSize - d.x;
      }
      if (dragFlags & 0x20) {
        ySize.abs = dragStart.ySize + d.y;
      } else if (dragFlags & 0x10) {
        yPosition.abs = dragStart.yPosition + d.y - yCorrection;
        ySize.abs = dragStart.ySize - d.y;
      }
    }
    SetLayout(xPosition, xSize, yPosition, ySize);
  } else if (dragMode == 6) {
    const double dt = (lastMoveTicks - previousMoveTicks) / 1000.0;
    // Without elapsed time there is no velocity. The step is skipped and pendingDelta left alone,
    // so the next move covers this distance too. That happens on the move that starts a drag,
    // because the replayed move has just set both tick fields to the same value.
    if (dt > 0) {
      const RectT<double> range = parent ? parent->GetDefaultRect() : GetDefaultRect();
      PointT<double> offset = scrollOffset;
      bool moved = false;
      for (int32_t axis = 0; axis < 2; ++axis) {
        // The content follows the pointer, so the offset grows as the pointer goes back: from -10
        // to -25 is a change of 15.
        const double change = Axis(pendingDelta, axis) - Axis(d, axis);
        double velocity = change / dt;
        const double old = Axis(dragVelocity, axis);
        // Averages with the previous speed to even out jitter: 15 pixels in 10 ms is 1500, and
        // with an old speed of 1000 it becomes 1250. After a gap of 0.2 seconds or more the old
        // speed is ignored.
        if (old != 0 && dt < 0.2) velocity = 0.5 * velocity + 0.5 * old;
        Axis(dragVelocity, axis) = velocity;
        const bool enabled = dragFlags == 3 || (axis == 0 ? dragFlags == 1 : dragFlags == 2);
        if (enabled && change != 0) {
          const double start = axis == 0 ? range.x : range.y;
          const double end = axis == 0 ? range.Right() : range.Bottom();
          Axis(offset, axis) = std::clamp(Axis(offset, axis) + change, start, std::max(start, end));
          moved = true;
        }
      }
      if (moved) SetScrollOffset(offset);
      pendingDelta = d;
    }
  }
  LControl* scroller = nullptr;
  if (dragMode == 3 || dragMode == 5) scroller = parent;
  if (dragMode == 1) {
    LRootWindow* root = GetRootWindowSlot()->Get();
    if (root) {
      LControl* under = root->GetControlAtPoint(pointer, nullptr, false);
      const RCPtr<LControl> accepting(under ? under->FindDropTarget(this, pointer) : nullptr);
      // Enter, leave and the cursor are handled only when the target changes. The old target stops
      // scrolling and is left before the new one is entered.
      if (accepting != dropTarget) {
        if (const RCPtr<LControl> old = dropTarget) {
          old->StopAutoScroll(0);
          old->StopAutoScroll(1);
          old->OnDragLeave(this);
        }
        dropTarget = accepting;
        root->SetCursor(GetAppCursor(accepting ? u"UI_CURSOR_DROP_MOVE" : u"UI_CURSOR_NO_DROP"));
        if (accepting) accepting->OnDragEnter(this);
      }
      // A reference of its own, because the hooks called on the target may replace dropTarget.
      if (const RCPtr<LControl> target = dropTarget) {
        target->OnDragOver(this, pointer);
        const int32_t edges = target->GetAutoScrollEdges(this);
        const PointT<double> at = target->GetRootPosition();
        const RectT<double> client = target->GetLookClientRect(-1);
        const RectT<double> area(at.x + client.x, at.y + client.y, client.width, client.height);
        const double nearEdge[2] = {area.x, area.y};
        const double farEdge[2] = {area.Right(), area.Bottom()};
        const int32_t farBit[2] = {4, 0x20};
        const int32_t nearBit[2] = {8, 0x10};
        for (int32_t axis = 0; axis < 2; ++axis) {
          const double v = Axis(pointer, axis);
          // The target chooses by bits which of its edges scroll. If the pointer is within both
          // margins of a small area, the far edge wins.
          if ((edges & farBit[axis]) && v >= farEdge[axis] - kEdgeMargin) {
            scrolls[axis] = true;
            speeds[axis] = (v - (farEdge[axis] - kEdgeMargin) + 1) * kAutoScrollStep;
          } else if ((edges & nearBit[axis]) && v <= nearEdge[axis] + kEdgeMargin) {
            scrolls[axis] = true;
            // Negative speed scrolls back: with the near edge at 100 and the pointer at 110, -(130
            // - 110 + 1) * 15 is -315.
            speeds[axis] = -(nearEdge[axis] + kEdgeMargin - v + 1) * kAutoScrollStep;
          }
        }
        scroller = target.Get();
      }
    }
  }
  if (scroller) {
    const RCPtr<LControl> keep(scroller);
    const RectT<double> range = scroller->GetDefaultRect();
    for (int32_t axis = 0; axis < 2; ++axis) {
      if (scrolls[axis]) {
        // Called on every move; while the axis is already scrolling this only renews speed and
        // limits. Passing self lets StepAutoScroll move the dragged control after each step.
        scroller->StartAutoScroll(axis, speeds[axis], axis == 0 ? range.Right() : range.Bottom(),
                                  axis == 0 ? range.x : range.y, self);
      } else {
        scroller->StopAutoScroll(axis);
      }
    }
  }
  OnDragMoved(p);
  // Cleared after OnDragMoved, so the hook still sees the flag set.
  inDragMove = false;
  return ZQ_S_OK;
}

ZQRESULT LControl::EndDrag() {
  const RCPtr<LControl> self(this);
  if (dragMode != 1) {
    // In the other modes only the parent can have been scrolling for this drag.
    if (parent) {
      const RCPtr<LControl> owner(parent);
      owner->StopAutoScroll(0);
      owner->StopAutoScroll(1);
    }
    return ZQ_S_OK;
  }
  if (LRootWindow* root = GetRootWindowSlot()->Get()) root->SetCursor(GetAppCursor(u"UI_CURSOR_ARROW"));
  if (!dragStart.wasNotClipping) SetClipToParent(true);
  const PointT<double> parentScroll = parent ? parent->scrollOffset : PointT<double>();
  const bool docked[2] = {dragStart.xDocked, dragStart.yDocked};
  for (int32_t axis = 0; axis < 2 && layout; ++axis) {
    if (docked[axis]) continue;
    LPositionSpec position;
    LSizeSpec size;
    GetPlacement(axis, position, size);
    // The parent's present offset is added, not the one from the start, so the control stays where
    // it is seen even if the parent scrolled: 50 in a parent now at 300 becomes 350.
    position.abs += axis == 0 ? parentScroll.x : parentScroll.y;
    position.docked = false;
    SetPlacement(axis, position, size);
    if (parent) parent->children.Touch();
  }
  // Comes after the placement has been restored, so OnDrop finds the control in the parent's
  // content coordinates. The target is told of the drop before the leave.
  if (const RCPtr<LControl> target = dropTarget) {
    target->StopAutoScroll(0);
    target->StopAutoScroll(1);
    target->OnDrop(this);
    target->OnDragLeave(this);
    dropTarget = nullptr;
  }
  return ZQ_S_OK;
}

// Asks this control, then its ancestors. At a floating control the search goes on with what lies
// under the point. Null when nobody accepts the drop.
LControl* LControl::FindDropTarget(LControl* dragged, const PointT<double>& point) {
  std::vector<LControl*> skipped;
  LControl* c = this;
  while (c) {
    if (c->AcceptsDrop(dragged)) return c;
    if (c->IsClipped()) {
      c = c->parent;
      continue;
    }
    // A floating control: look beneath it (and beneath every one skipped).
    skipped.push_back(c);
    LRootWindow* root = dragged ? dragged->GetRootWindowSlot()->Get() : c->GetRootWindowSlot()->Get();
    if (!root) return nullptr;
    // The guards last for one turn of the loop, so the flags are back before AcceptsDrop is called
    // on the control found.
    std::vector<std::unique_ptr<HitTestExclusion>> scope;
    if (dragged) scope.push_back(std::make_unique<HitTestExclusion>(dragged));
    for (LControl* s : skipped) scope.push_back(std::make_unique<HitTestExclusion>(s));
    c = root->GetControlAtPoint(PointT<double>(LLayout::Round(point.x), LLayout::Round(point.y)), nullptr,
                                false);
  }
  return nullptr;
}

// --- Auto-scrolling -------------------------------------------------------------------

ZQRESULT LControl::StartAutoScroll(int32_t axis, double speed, double maxOffset, double minOffset,
                                   const RCPtr<LControl>& redriven) {
  AutoScrollAxis& a = autoScroll[axis & 1];
  a.speed = speed;
  a.maxOffset = maxOffset;
  a.minOffset = minOffset;
  a.redriven = redriven;
  // Idle notifications are begun once per active axis, paired with the end in StopAutoScroll. A
  // running axis keeps its lastStepTime, so a new speed does not lose the time since the last
  // step.
  if (!a.active) {
    a.active = true;
    a.lastStepTime = Seconds();
    BeginIdleNotifications();
  }
  return ZQ_S_OK;
}

ZQRESULT LControl::StopAutoScroll(int32_t axis) {
  AutoScrollAxis& a = autoScroll[axis & 1];
  // Released even on an inactive axis, so no reference to the dragged control stays behind.
  a.redriven = nullptr;
  if (!a.active) return ZQ_S_FALSE;
  a.active = false;
  a.decelerating = false;
  EndIdleNotifications();
  return ZQ_S_OK;
}

// Moves by speed times the time since the last step, so the pace does not depend on how often it
// is called.
void LControl::StepAutoScroll(int32_t axis) {
  AutoScrollAxis& a = autoScroll[axis & 1];
  if (!a.active) return;
  const double now = Seconds();
  const double dt = now - a.lastStepTime;
  a.lastStepTime = now;
  const double step = LLayout::Round(a.speed * dt);
  if (step != 0) {
    PointT<double> offset = scrollOffset;
    Axis(offset, axis) =
        std::clamp(Axis(offset, axis) + step, a.minOffset, std::max(a.minOffset, a.maxOffset));
    SetScrollOffset(offset);
    // A copy, because DragMove may stop this axis and clear the field while the control is still
    // in use.
    const RCPtr<LControl> redriven = a.redriven;
    LRootWindow* root = GetRootWindowSlot()->Get();
    if (redriven && root) {
      // The dragged control follows the pointer over the moved content.
      const PointT<LONG> at = root->GetCursorPos();
      const PointT<double> origin = redriven->GetRootPosition();
      const PointT<int32_t> local = RoundPoint(PointT<double>(at.x - origin.x, at.y - origin.y));
      redriven->DragMove(
          LPointWithModifiersParam::Create(PointT<LONG>(local.x, local.y), root->GetModifierKeys()));
    }
  }
  // Active is tested again because the calls above may have stopped the axis.
  if (a.active && a.decelerating && Milliseconds() - releaseTicks > kFlingHoldMs) {
    const double slowdown = LLayout::Round(deceleration * dt);
    // Stops when the remaining speed is no more than one slowdown, since subtracting it would
    // reverse the direction: with a slowdown of 20, a speed of 35 goes to 15 and then ends.
    if (std::fabs(a.speed) <= slowdown) {
      StopAutoScroll(axis);
    } else {
      a.speed += a.speed > 0 ? -slowdown : slowdown;
    }
  }
}

void LControl::SetCursor(CursorHandle cursor) {
  if (cursor == cursorId) return;
  const CursorHandle old = cursorId;
  cursorId = cursor;
  LRootWindow* root = GetRootWindowSlot()->Get();
  // Without the pointer over the control only the value is stored, and the cursor on screen is
  // left alone.
  if (!pointerOver || !root) return;
  const CursorHandle replaced = root->SetCursor(cursor ? cursor : GetAppCursor(u"UI_CURSOR_ARROW"));
  // Saved only on going from no cursor to one of its own. Changing from one own cursor to another
  // keeps the cursor that was there before the first.
  if (!old) previousCursor = replaced;
}

}  // namespace ZQ
