// ZQ::LRootWindow: the window-side partner of a top-level control. It holds
// the top control, its platform window (OSWindow) and a hot-key table, routes
// the platform window's input to the controls, keeps the window's dirty
// region and draws the control tree into it.
//
// Every operation is virtual: the framework's root window and the test
// application's (Tests/Support/TestApplication) implement them. Rectangles
// and points are window (client) pixels.
#pragma once

#include <cstdint>

#include "Application/InputParams.h"
#include "Application/KeyBindings.h"
#include "Notification/NotificationDistributor.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Geometry/RectT.h"

namespace ZQ {

class LControl;
class LRectList;
class OSWindow;

using CursorHandle = HANDLE;

// As a distributor it sends "NID_IDLE" to the controls that asked for idle
// ticks.
class LRootWindow : public virtual LNotificationDistributor {
 public:
  // --- Parts ---
  virtual OSWindow* GetOSWindow() const = 0;
  virtual LControl* GetTopControl() const = 0;
  virtual LGlobalHotKeyManager* GetHotKeyManager() const = 0;
  // Creates the top control from the skin descriptor of that name, this
  // window as its owner (an empty name: no top control).
  virtual ZQRESULT SetTopControlByName(const wchar* name) = 0;

  // --- Capture, focus, hover ---
  // The previous holder is told that it lost the capture.
  virtual ZQRESULT SetCaptureControl(LControl* control) = 0;
  virtual ZQRESULT ReleaseCaptureControl(LControl* control) = 0;
  virtual LControl* GetCaptureControl() const = 0;
  virtual void SetFocusControl(LControl* control) = 0;
  // Forgets the holder and remembers it as the last focused control.
  virtual void ClearFocusControl(LControl* control) = 0;
  virtual LControl* GetFocusControl() const = 0;
  // While active and not modal: the focus to the next or previous control
  // (Shift bit of the key) or root window.
  virtual void CycleFocus(const LKeyParam& key) = 0;
  // Mouse-leave to the old hover control, mouse-enter to the new one, and the
  // new one's tooltip.
  virtual void SetHoverControl(LControl* control) = 0;

  // --- Pointer and keys ---
  // The cursor it replaced (0: the application's default).
  virtual CursorHandle SetCursor(CursorHandle cursor) = 0;
  // The pointer in client pixels: from the platform window when it is
  // active, else the last position the window saw.
  virtual PointT<LONG> GetCursorPos() const = 0;
  virtual int32_t GetModifierKeys() const = 0;
  // Buttons held now (kMouseLeft, kMouseMiddle, kMouseRight).
  virtual int32_t GetMouseButtons() const = 0;
  // The deepest control under the point and the point in its coordinates;
  // with makeHover it becomes the hover control.
  virtual LControl* GetControlAtPoint(PointT<double> point, PointT<double>* local, bool makeHover) = 0;

  // --- Geometry ---
  // The window's rectangle (x, y refreshed from the platform window).
  virtual RectT<LONG> GetBounds() = 0;
  // The client size as width (x) and height (y).
  virtual PointT<LONG> GetSize() const = 0;
  // Moves and resizes the platform window when the rectangle differs.
  virtual void SetBounds(const RectT<LONG>& bounds) = 0;

  // --- Painting ---
  // Clips to the window, rounds to whole pixels, adds to the dirty list and
  // asks the platform window to repaint.
  virtual void Invalidate(const RectT<LONG>& rect) = 0;
  // Moves the normalised dirty region into out (the whole window first when
  // a full redraw was asked for).
  virtual void TakeDirtyRegion(LRectList& out) = 0;
  // Draws the top control into the dirty region.
  virtual void Render(const LRectList& dirty) = 0;
};

}  // namespace ZQ
