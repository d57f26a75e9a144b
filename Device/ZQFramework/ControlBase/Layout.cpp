#include "ControlBase/Layout.h"

#include "ControlBase/Control.h"

#include <algorithm>
#include <climits>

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

namespace {

constexpr double kTiny = 2.220446049250313e-16;  // 2^-52

struct LimitSpec {
  bool named;
  const WString* name;
  float rel;
  double abs;
};

LimitSpec MinimumOf(const LLayoutDescriptor& l, int axis) {
  if (axis == 0) return {l.xMinSizeToControl, &l.xMinSizeControl, l.XMinSizeRel, l.XMinSizeAbs};
  return {l.yMinSizeToControl, &l.yMinSizeControl, l.YMinSizeRel, l.YMinSizeAbs};
}

LimitSpec MaximumOf(const LLayoutDescriptor& l, int axis) {
  if (axis == 0) return {l.xMaxSizeToControl, &l.xMaxSizeControl, l.XMaxSizeRel, l.XMaxSizeAbs};
  return {l.yMaxSizeToControl, &l.yMaxSizeControl, l.YMaxSizeRel, l.YMaxSizeAbs};
}

bool IsChildrenName(const WString& name) { return name == u"Children"; }

// A child's rectangle in the parent coordinates of control, placed at
// position.
RectT<double> InControlParent(const LControl& control, const LControl& child, const PointT<double>& position) {
  const RectT<double> client = control.GetLookClientRect(-1);
  const PointT<double> scroll = control.GetScrollOffset();
  RectT<double> r = child.GetRect();
  r.x += client.x - scroll.x + position.x;
  r.y += client.y - scroll.y + position.y;
  if (const LLayoutDescriptor* l = child.GetLayout().Get()) {
    if (l->XIsDocked) r.x -= scroll.x;
    if (l->YIsDocked) r.y -= scroll.y;
  }
  return r;
}

// The reference of a named minimum or maximum: the control's child of that
// name, else for "Children" the union of the children that count (the
// first always; the others only when clipped, in the minimum pass; in the
// maximum pass all, unless the first is docked on both axes). false: none.
bool NamedReference(LControl& control, const WString& name, bool maximum, const PointT<double>& position,
                    RectT<double>& out, bool& isUnion) {
  isUnion = false;
  if (const RCPtr<LControl>& child = control.FindChildControl(name)) {
    out = InControlParent(control, *child, position);
    return true;
  }
  if (!IsChildrenName(name)) return false;
  const LControl::ChildControlList& children = control.GetChildren();
  if (children.GetCount() == 0) return false;
  if (maximum) {
    const LLayoutDescriptor* first = children.GetAt(0, 0)->GetLayout().Get();
    if (first && first->XIsDocked && first->YIsDocked) return false;
  }
  for (int32_t i = 0; i < children.GetCount(); ++i) {
    const LControl& child = *children.GetAt(i, 0);
    if (!maximum && i > 0 && !child.IsClipped()) continue;
    const RectT<double> r = InControlParent(control, child, position);
    if (i == 0) {
      out = r;
    } else {
      const double left = std::min(out.x, r.x), top = std::min(out.y, r.y);
      const double right = std::max(out.x + out.width, r.x + r.width);
      const double bottom = std::max(out.y + out.height, r.y + r.height);
      out = RectT<double>(left, top, right - left, bottom - top);
    }
  }
  isUnion = true;
  return true;
}

// The reference's origin and extent on one axis; a union's origin is the
// control's position minus the anchor's share of the union's extent.
Frame AxisOfReference(const RectT<double>& r, bool isUnion, double position, float anchor, int axis) {
  const double extent = Extent(r, axis);
  return {isUnion ? position - anchor * extent : Origin(r, axis), extent};
}

// Adds the non-client border of the current look to every axis whose
// limit (minimum or maximum) names "Children".
void AddChildrenBorder(const LControl& control, const LLayoutDescriptor& layout, bool maximum, PointT<double>& size) {
  const RectT<double> client = control.GetLookClientRect(-1);
  const RectT<double> whole = control.GetRect();
  for (int axis = 0; axis < 2; ++axis) {
    const LimitSpec limit = maximum ? MaximumOf(layout, axis) : MinimumOf(layout, axis);
    if (!limit.named || !IsChildrenName(*limit.name)) continue;
    (axis == 0 ? size.x : size.y) += Extent(whole, axis) - Extent(client, axis);
  }
}

// ceil(deficit / share) as an integer; no growth for a share of 0 or less
// (a text box of absolute offsets) or a growth beyond int32.
double Growth(double deficit, float share) {
  if (!(share > 0.0f)) return 0;
  const double grow = std::ceil(deficit / static_cast<double>(share));
  if (!(grow >= -2147483648.0) || grow > 2147483647.0) return 0;
  return static_cast<double>(static_cast<int32_t>(grow));
}

// The minimum an "Expand" axis needs for the text of the current look:
// the current minimum when the text fits. X switches the text's wrapping
// off to measure, and on when a "Self" maximum caps the growth.
double TextMinimum(LControl& control, const LLayoutDescriptor& layout, int axis, double minimum,
                   const PointT<double>& size) {
  const int32_t overflow = axis == 0 ? layout.textOverflowX : layout.textOverflowY;
  if (overflow != kOverflowExpand) return minimum;
  const RCPtr<LLook>& look = control.GetLook(-1);
  if (!look || !look->GetText()) return minimum;
  LFontText& text = *look->GetText();
  const LTextProperties& box = look->GetDescriptor()->text;
  // Whole pixels within int32 (a skin's relative size can reach far).
  auto pixels = [](double v) {
    const double r = LLayout::Round(v);
    return !(r >= -2147483648.0) ? INT32_MIN : (r > 2147483647.0 ? INT32_MAX : static_cast<int32_t>(r));
  };
  const PointT<int32_t> lookSize(pixels(size.x), pixels(size.y));
  const RectT<float> area = look->GetTextArea(lookSize);
  if (axis == 0) {
    text.SetWrap(false);
    const double deficit = std::ceil(static_cast<double>(text.GetMaxLineWidth()) - area.width);
    if (deficit > 0) minimum = std::max(minimum, size.x + Growth(deficit, box.textRightRel - box.textLeftRel));
    if (!layout.xMaxSizeToControl && layout.XMaxSizeAbs > 0 && minimum > layout.XMaxSizeAbs) {
      minimum = layout.XMaxSizeAbs;
      text.SetWrap(true);
    }
    return minimum;
  }
  const double height = static_cast<double>(text.GetTextHeight(static_cast<int32_t>(std::trunc(area.width))));
  const double deficit = std::ceil(height - area.height);
  if (deficit > 0) minimum = std::max(minimum, size.y + Growth(deficit, box.textBottomRel - box.textTopRel));
  return minimum;
}

}  // namespace

ZQRESULT LLayout::ResolveAxisSizeAndPosition(LControl& control, PointT<double>& position, PointT<double>& size) {
  const RCPtr<LLayoutDescriptor>& layout = control.GetLayout();
  if (!layout) return ZQ_E_INVALIDARG;
  ZQRESULT result = ZQ_S_FALSE;
  bool failed = false;
  for (int axis = 0; axis < 2; ++axis) {
    const float a = Axis(*layout, axis).anchor;
    const LimitSpec limit = MinimumOf(*layout, axis);
    double& pos = axis == 0 ? position.x : position.y;
    double& extent = axis == 0 ? size.x : size.y;
    if (!limit.named) {
      const double minimum = TextMinimum(control, *layout, axis, limit.abs, size);
      if (minimum > extent) {
        pos -= Round(a * (minimum - extent));
        extent = minimum;
        result = ZQ_S_OK;
      }
      continue;
    }
    if (control.GetChildren().GetCount() == 0) continue;
    RectT<double> reference;
    bool isUnion = false;
    if (!NamedReference(control, *limit.name, false, position, reference, isUnion)) continue;
    const Frame ref = AxisOfReference(reference, isUnion, pos, a, axis);
    if (!(ref.extent > 0)) continue;
    const double far = limit.rel * ref.extent + ref.origin + limit.abs;
    if (pos <= far && pos + extent < far) {
      if (!(a >= 0 && a < 1)) {
        failed = true;  // the values stay; the other axis goes on
        continue;
      }
      pos -= Round(a * (far - (pos + extent)) / (1 - a));
      extent = Round(far) - pos;
      result = ZQ_S_OK;
    } else if (pos > far) {
      if (!(a > 0 && a <= 1)) {
        failed = true;
        continue;
      }
      extent += Round((pos - far) / a);
      pos = far;
      result = ZQ_S_OK;
    }
    AddChildrenBorder(control, *layout, false, size);
  }
  return failed ? ZQ_E_FAIL : result;
}

ZQRESULT LLayout::ResolveAxisSize(LControl& control, PointT<double>& position, PointT<double>& size) {
  const RCPtr<LLayoutDescriptor>& layout = control.GetLayout();
  if (!layout) return ZQ_E_INVALIDARG;
  ZQRESULT result = ZQ_S_FALSE;
  for (int axis = 0; axis < 2; ++axis) {
    const float a = Axis(*layout, axis).anchor;
    const LimitSpec limit = MaximumOf(*layout, axis);
    double& pos = axis == 0 ? position.x : position.y;
    double& extent = axis == 0 ? size.x : size.y;
    if (!limit.named) {
      if (limit.abs != 0 && extent > limit.abs) {
        pos -= Round(a * (limit.abs - extent));
        extent = limit.abs;
        result = ZQ_S_OK;
      }
      continue;
    }
    if (control.GetChildren().GetCount() == 0) continue;
    RectT<double> reference;
    bool isUnion = false;
    if (!NamedReference(control, *limit.name, true, position, reference, isUnion)) continue;
    if (!(reference.width > kTiny && reference.height > kTiny)) continue;
    const Frame ref = AxisOfReference(reference, isUnion, pos, a, axis);
    const double L = limit.rel * ref.extent + ref.origin + limit.abs;
    if (L > pos && pos + extent > L) {
      // The anchor is compared with the limit coordinate itself.
      if (a > L) {
        extent += Round((pos - L) / a);
        pos = Round(L);
      } else if (a < L) {
        pos -= Round(a * (L - (pos + extent)));
        extent = Round(L) - pos;
      } else {
        pos = a;
        extent = 0;
      }
      result = ZQ_S_OK;
    }
    AddChildrenBorder(control, *layout, true, size);
  }
  return result;
}

}  // namespace ZQ
