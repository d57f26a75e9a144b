#include "ControlBase/Layout.h"

#include "ControlBase/Control.h"

namespace ZQ {

namespace {

// One axis of a layout descriptor.
struct AxisSpec {
  float anchor;
  int32_t positionReference;
  const WString* positionControl;
  float positionRel;
  double positionAbs;
  int32_t sizeReference;
  const WString* sizeControl;
  float sizeRel;
  double sizeAbs;
  bool docked;
  double minSizeAbs;
  bool maxNamed;
  double maxSizeAbs;
};

AxisSpec Axis(const LLayoutDescriptor& l, int axis) {
  if (axis == 0)
    return {l.XPlacementAnchor, l.xPositionReference, &l.xPositionControl, l.XPositionRel, l.XPositionAbs,
            l.xSizeReference,   &l.xSizeControl,      l.XSizeRel,          l.XSizeAbs,     l.XIsDocked,
            l.XMinSizeAbs,      l.xMaxSizeToControl,  l.XMaxSizeAbs};
  return {l.YPlacementAnchor, l.yPositionReference, &l.yPositionControl, l.YPositionRel, l.YPositionAbs,
          l.ySizeReference,   &l.ySizeControl,      l.YSizeRel,          l.YSizeAbs,     l.YIsDocked,
          l.YMinSizeAbs,      l.yMaxSizeToControl,  l.YMaxSizeAbs};
}

double Along(const PointT<double>& p, int axis) { return axis == 0 ? p.x : p.y; }
double Origin(const RectT<double>& r, int axis) { return axis == 0 ? r.x : r.y; }
double Extent(const RectT<double>& r, int axis) { return axis == 0 ? r.width : r.height; }

struct Frame {
  double origin = 0;
  double extent = 0;
};

// The frames of one axis.
struct Frames {
  Frame parent, client;
  LControl* parentControl = nullptr;
  PointT<double> namedPoint;  // top-level controls
  int axis = 0;

  Frame Named(const WString& name) const {
    if (!parentControl) return {Along(namedPoint, axis), 0};
    const RCPtr<LControl>& sibling = parentControl->FindChildControl(name);
    if (!sibling) return {0, 0};
    const RectT<double> r = sibling->GetRect();
    double origin = Origin(r, axis);
    const RCPtr<LLayoutDescriptor>& l = sibling->GetLayout();
    if (l && (axis == 0 ? l->XIsDocked : l->YIsDocked)) origin -= Along(parentControl->GetScrollOffset(), axis);
    return {origin, Extent(r, axis)};
  }
};

}  // namespace

RectT<double> LLayout::RoundEdges(const RectT<double>& r) {
  const double left = Round(r.x);
  const double top = Round(r.y);
  return RectT<double>(left, top, Round(r.x + r.width) - left, Round(r.y + r.height) - top);
}

ZQRESULT LLayout::ResolveAxisPosition(const LLayoutDescriptor* layout, LControl* parent,
                                      const RectT<double>& parentFrame, const PointT<double>& clientExtent,
                                      const PointT<double>& namedPoint, RectT<double>& out) {
  if (!layout) return ZQ_E_INVALIDARG;
  double position[2];
  double size[2];
  for (int axis = 0; axis < 2; ++axis) {
    const AxisSpec s = Axis(*layout, axis);
    Frames f;
    f.axis = axis;
    f.parentControl = parent;
    f.namedPoint = namedPoint;
    f.parent = {Origin(parentFrame, axis), Extent(parentFrame, axis)};
    f.client = {0, Along(clientExtent, axis)};
    const double scroll = parent ? Along(parent->GetScrollOffset(), axis) : 0.0;
    const float a = s.anchor;

    double pos = 0;
    switch (s.positionReference) {
      case kRefParent:
        pos = Round(s.positionRel * f.parent.extent) + s.positionAbs + f.parent.origin;
        break;
      case kRefPositionNamed: {
        const Frame named = f.Named(*s.positionControl);
        pos = Round(s.positionRel * named.extent) + named.origin + s.positionAbs;
        break;
      }
      default:  // the client area
        pos = Round(s.positionRel * f.client.extent) + s.positionAbs;
        break;
    }

    double extent = 0;
    if (s.sizeReference == kRefSelf) {
      extent = s.sizeAbs < 0 ? 0 : s.sizeAbs;
    } else {
      const Frame ref = s.sizeReference == kRefParent   ? f.parent
                        : s.sizeReference == kRefClient ? f.client
                                                        : f.Named(*s.sizeControl);
      const double far = Round(s.sizeRel * ref.extent) + ref.origin + s.sizeAbs;
      const double d = far - pos;
      if (d > 0 && a >= 0 && a < 1) {
        extent = d * static_cast<double>(1.0f / (1.0f - a));
      } else if (d < 0 && a > 0 && a <= 1) {
        extent = d * static_cast<double>(1.0f / -a);
      }
    }
    pos -= a * extent;
    if (s.docked) pos += scroll;
    position[axis] = pos;
    size[axis] = extent;
  }
  out = RoundEdges(RectT<double>(position[0], position[1], size[0], size[1]));
  return ZQ_S_OK;
}

ZQRESULT LLayout::ResolveAxisSizeAndPosition(LControl& control, PointT<double>& position, PointT<double>& size) {
  const RCPtr<LLayoutDescriptor>& layout = control.GetLayout();
  if (!layout) return ZQ_E_INVALIDARG;
  ZQRESULT result = ZQ_S_FALSE;
  for (int axis = 0; axis < 2; ++axis) {
    const AxisSpec s = Axis(*layout, axis);
    double& pos = axis == 0 ? position.x : position.y;
    double& extent = axis == 0 ? size.x : size.y;
    const bool named = axis == 0 ? layout->xMinSizeToControl : layout->yMinSizeToControl;
    if (named) continue;  // sizes to a named control: not supported here
    const double minimum = s.minSizeAbs;
    if (minimum > extent) {
      pos -= Round(s.anchor * (minimum - extent));
      extent = minimum;
      result = ZQ_S_OK;
    }
  }
  return result;
}

ZQRESULT LLayout::ResolveAxisSize(LControl& control, PointT<double>& position, PointT<double>& size) {
  const RCPtr<LLayoutDescriptor>& layout = control.GetLayout();
  if (!layout) return ZQ_E_INVALIDARG;
  ZQRESULT result = ZQ_S_FALSE;
  for (int axis = 0; axis < 2; ++axis) {
    const AxisSpec s = Axis(*layout, axis);
    if (s.maxNamed) continue;  // sizes to a named control: not supported here
    double& pos = axis == 0 ? position.x : position.y;
    double& extent = axis == 0 ? size.x : size.y;
    if (s.maxSizeAbs != 0 && extent > s.maxSizeAbs) {
      pos -= Round(s.anchor * (s.maxSizeAbs - extent));
      extent = s.maxSizeAbs;
      result = ZQ_S_OK;
    }
  }
  return result;
}

}  // namespace ZQ
