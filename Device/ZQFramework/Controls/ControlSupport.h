// Small helpers the control classes share: placing a part along one axis,
// the handler-table chain of a class with a table of its own, and the look
// regions of a part.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "ControlBase/Layout.h"
#include "Notification/NotificationHandler.h"
#include "Renderer/RectList.h"

namespace ZQ::Controls {

// The coordinate of a point or rectangle on an axis (0 x, 1 y).
inline double Along(const PointT<double>& p, int32_t axis) { return axis == 0 ? p.x : p.y; }
inline double PositionAlong(const RectT<double>& r, int32_t axis) { return axis == 0 ? r.x : r.y; }
inline double LengthAlong(const RectT<double>& r, int32_t axis) { return axis == 0 ? r.width : r.height; }

// Through the control's placement of one axis: its size becomes a "Self"
// size of value, or its absolute position value (reference and anchor
// stay); laid out again when that changed it. 1 when it was that already,
// E_FAIL without a layout descriptor.
ZQRESULT SetAbsoluteSize(LControl& control, int32_t axis, double value);
ZQRESULT SetAbsolutePosition(LControl& control, int32_t axis, double value);

// The application clock in seconds (0 without an application).
double AppSeconds();
// The root window of the control's tree, null when it has none.
LRootWindow* RootWindowOf(const LControl& control);

// The point of one control in another's coordinates: the two origins in
// window coordinates, each rounded half away from zero first.
PointT<int32_t> MapPointTo(const LControl& from, const LControl& to, PointT<int32_t> point);

// True when the table has an entry for the notification from sender (or one
// without a source).
template <class T>
bool HasEntryFor(const LNotificationHandler<T>& table, const RCPtr<LNotificationDistributor>& sender,
                 const RCPtr<LNotification>& notification) {
  if (!notification) return false;
  const NotificationID id = notification->GetNameID();
  return table.HasHandler(sender.Get(), id) || (sender && table.HasHandler(nullptr, id));
}

// One level of the dispatch chain: the table answers when it exists, the
// control is created and the table has an entry; true when it did.
template <class T>
bool DispatchTo(const RCPtr<LNotificationHandler<T>>& table, const LControl& control,
                const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) {
  if (!table || !control.IsCreated() || !HasEntryFor(*table, sender, notification)) return false;
  table->Dispatch(sender, notification);
  return true;
}

// Look regions of a part, refused (E_INVALIDARG) for a look index the
// control does not have: one look's region emptied, every look's emptied.
ZQRESULT ClearLookRegion(LControl& control, int32_t index);
void ClearLookRegions(LControl& control);
// Look a's region becomes the whole control minus region (normalised).
ZQRESULT SetLookRegionOutside(LControl& control, int32_t a, const EdgeRect& region);

}  // namespace ZQ::Controls
