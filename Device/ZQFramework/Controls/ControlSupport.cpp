/*
 * Helpers through which control classes change one axis of a placement, read the clock, find their
 * window, convert points and edit look regions. The placement helpers read the full specification,
 * change what they need and write it back, so the other values survive. The region helpers check
 * the look index before they touch a look.
 */
#include "Controls/ControlSupport.h"

#include <cmath>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"

namespace ZQ::Controls {

ZQRESULT SetAbsoluteSize(LControl& control, int32_t axis, double value) {
  LPositionSpec position;
  LSizeSpec size;
  if (ZQ_FAILED(control.GetPlacement(axis, position, size))) return ZQ_E_FAIL;
  size.reference = kRefSelf;
  size.abs = value;
  return control.SetPlacement(axis, position, size) ? ZQ_S_OK : ZQ_S_FALSE;
}

ZQRESULT SetAbsolutePosition(LControl& control, int32_t axis, double value) {
  LPositionSpec position;
  LSizeSpec size;
  if (ZQ_FAILED(control.GetPlacement(axis, position, size))) return ZQ_E_FAIL;
  position.abs = value;
  return control.SetPlacement(axis, position, size) ? ZQ_S_OK : ZQ_S_FALSE;
}

double AppSeconds() {
  LFrameworkApp* app = LFrameworkApp::GetApp();
  return app ? app->GetElapsedSeconds() : 0.0;
}

LRootWindow* RootWindowOf(const LControl& control) {
  // Climbs to the topmost ancestor, which is the control itself when it has no parent, and asks
  // only that one for the window.
  const LControl* top = &control;
  while (top->GetParent()) top = top->GetParent();
  const RCPtr<LRootWindow>* root = const_cast<LControl*>(top)->GetRootWindowSlot();
  return root ? root->Get() : nullptr;
}

PointT<int32_t> MapPointTo(const LControl& from, const LControl& to, PointT<int32_t> point) {
  const PointT<int32_t> a = RoundPoint(from.GetRootPosition());
  const PointT<int32_t> b = RoundPoint(to.GetRootPosition());
  // With origins 10.5 and 4.4, x = 3 maps to 3 + 11 - 4 = 10.
  return PointT<int32_t>(point.x + a.x - b.x, point.y + a.y - b.y);
}

ZQRESULT ClearLookRegion(LControl& control, int32_t index) {
  if (index < 0 || index >= control.GetLookCount() || !control.GetLook(index)) return ZQ_E_INVALIDARG;
  control.GetLook(index)->SetPaintRegion(LRectList());
  return ZQ_S_OK;
}

void ClearLookRegions(LControl& control) {
  // The result is ignored on purpose of the loop: an index whose look is null is passed over and
  // the rest are still cleared.
  for (int32_t i = 0; i < control.GetLookCount(); ++i) ClearLookRegion(control, i);
}

ZQRESULT SetLookRegionOutside(LControl& control, int32_t a, const EdgeRect& region) {
  if (a < 0 || a >= control.GetLookCount() || !control.GetLook(a)) return ZQ_E_INVALIDARG;
  const RectT<double> r = control.GetRect();
  LRectList whole;
  // Rounds the control's size to whole pixels, so a width of 100.6 gives 101.
  whole.AddRect(EdgeRect{0, 0, static_cast<LONG>(std::trunc(r.width + 0.5)), static_cast<LONG>(std::trunc(r.height + 0.5))});
  whole.CutOut(region);
  whole.Normalize();
  return control.SetLookRegion(a, whole);
}

}  // namespace ZQ::Controls
