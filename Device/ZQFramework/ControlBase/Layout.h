// ZQ::LLayout: the layout engine. A control's rectangle is computed from its
// layout descriptor against reference frames (its parent's whole rectangle,
// its parent's client area, a named sibling; for a top-level control the
// work area, the window's client area and the pointer), then the minimum and
// maximum sizes are applied (a maximum wins over a minimum).
//
// rnd() rounds half away from zero; a rectangle's edges are rounded and its
// extent rebuilt from them.
#pragma once

#include <cmath>

#include "ControlBase/SkinDescriptors.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Geometry/RectT.h"

namespace ZQ {

class LControl;

class LLayout {
 public:
  // Half away from zero, in doubles.
  static double Round(double v) { return std::trunc(v < 0.0 ? v - 0.5 : v + 0.5); }
  // Left and right edges rounded, the width their difference; the same for
  // top and bottom.
  static RectT<double> RoundEdges(const RectT<double>& r);

  // Both axes of the engine. parent: the frames of the parent's child
  // (null for a top-level control: then parentFrame is the work area in
  // window coordinates, clientExtent the window's client size and
  // namedPoint the pointer, of extent 0). E_INVALIDARG without a layout.
  static ZQRESULT ResolveAxisPosition(const LLayoutDescriptor* layout, LControl* parent,
                                      const RectT<double>& parentFrame, const PointT<double>& clientExtent,
                                      const PointT<double>& namedPoint, RectT<double>& out);
  // The minimum-size pass on both axes ("Self" with growth to fit the text
  // of an "Expand" axis, or a named child or "Children"): 0 changed, 1
  // unchanged, E_FAIL when a named minimum could not be met with the
  // control's anchor (that axis keeps its values, the other goes on).
  static ZQRESULT ResolveAxisSizeAndPosition(LControl& control, PointT<double>& position, PointT<double>& size);
  // The maximum-size pass on both axes ("Self", or a named child or
  // "Children"): 0 changed, 1 unchanged.
  static ZQRESULT ResolveAxisSize(LControl& control, PointT<double>& position, PointT<double>& size);
};

}  // namespace ZQ
