// ZQ::OSWindow: the platform window under a root window. It owns the
// window's renderer and render context, creates the root window, turns the
// window system's input into calls on it and drives painting.
//
// Every operation is virtual: the platform's window class and the test
// application's headless window (Tests/Support/TestApplication) implement
// them.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Geometry/RectT.h"
#include "platform_types.h"

namespace ZQ {

class LRenderer;
class LRootWindow;

class OSWindow {
 public:
  virtual ~OSWindow() = default;

  // Makes the renderer of the application's renderer type for the client
  // rectangle and this window, installs it (SetRenderer) and starts the
  // window's 33 ms timer.
  virtual ZQRESULT CreateRenderer(int32_t rendererType) = 0;
  // Keeps the renderer, asks it for this window's render context (the client
  // rectangle as viewport, offscreen 0) and creates the root window.
  virtual ZQRESULT SetRenderer(LRenderer* renderer) = 0;
  virtual LRenderer* GetRenderer() const = 0;
  virtual LRootWindow* GetRootWindow() const = 0;
  // The paint road: the update rectangle and the root window's dirty region
  // into the context's dirty list, RenderStart, the root window's Render,
  // RenderFinish.
  virtual void OnPaint() = 0;
  virtual ZQRESULT SetTitle(const WString& text) = 0;

  virtual RectT<LONG> GetClientRect() const = 0;
  virtual PointT<LONG> ClientToScreen(PointT<LONG> point) const = 0;
  virtual PointT<LONG> ScreenToClient(PointT<LONG> point) const = 0;
  // Asks the window system to repaint the rectangle (client pixels).
  virtual ZQRESULT InvalidateRect(const RectT<LONG>& rect) = 0;
  virtual void InvalidateAll() = 0;
  virtual bool IsActive() const = 0;
  virtual bool IsModal() const = 0;
  virtual HANDLE GetHandle() const = 0;
};

}  // namespace ZQ
