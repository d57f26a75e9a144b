// The placement operations of LControl: one axis of the layout descriptor
// copied out, written back with a new layout, and the preferred size.
#include "ControlBase/Control.h"

namespace ZQ {

ZQRESULT LControl::GetPlacement(int32_t axis, LPositionSpec& position, LSizeSpec& size) const {
  if (!layout) return ZQ_E_INVALIDARG;
  return layout->GetAxisPlacement(axis, position, size);
}

bool LControl::SetPlacement(int32_t axis, const LPositionSpec& position, const LSizeSpec& size) {
  LPositionSpec oldPosition;
  LSizeSpec oldSize;
  if (GetPlacement(axis, oldPosition, oldSize) < 0) return false;
  if (oldPosition == position && oldSize == size) return false;
  layout->SetAxisPlacement(axis, position, size);
  RecalculateLayout();
  return true;
}

bool LControl::SetLayout(const LPositionSpec& xPosition, const LSizeSpec& xSize, const LPositionSpec& yPosition,
                         const LSizeSpec& ySize) {
  LPositionSpec oldX, oldY;
  LSizeSpec oldXSize, oldYSize;
  if (GetPlacement(0, oldX, oldXSize) < 0 || GetPlacement(1, oldY, oldYSize) < 0) return false;
  if (oldX == xPosition && oldXSize == xSize && oldY == yPosition && oldYSize == ySize) return false;
  layout->SetAxisPlacement(0, xPosition, xSize);
  layout->SetAxisPlacement(1, yPosition, ySize);
  RecalculateLayout();
  return true;
}

bool LControl::SetSizeLimits(int32_t axis, const LSizeLimitSpec& minimum, const LSizeLimitSpec& maximum) {
  if (!layout) return false;
  LSizeLimitSpec oldMinimum, oldMaximum;
  if (layout->GetAxisSizeLimits(axis, oldMinimum, oldMaximum) < 0) return false;
  if (oldMinimum == minimum && oldMaximum == maximum) return false;
  layout->SetAxisSizeLimits(axis, minimum, maximum);
  RecalculateLayout();
  return true;
}

PointT<double> LControl::GetPreferredSize() {
  double extent[2] = {0, 0};
  for (int32_t axis = 0; axis < 2; ++axis) {
    LPositionSpec position;
    LSizeSpec size;
    if (GetPlacement(axis, position, size) < 0) return PointT<double>();
    LSizeSpec self = size;
    self.reference = kRefSelf;
    self.abs = 0;
    SetPlacement(axis, position, self);
    extent[axis] = axis == 0 ? rect.width : rect.height;
    SetPlacement(axis, position, size);
  }
  return PointT<double>(extent[0], extent[1]);
}

}  // namespace ZQ
