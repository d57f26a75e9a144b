// ZQ::LScrollView: the scrolling container. Its content (its children, or
// what a derived class draws) may be larger than its client area; an
// optional horizontal and vertical scroll bar ("hBar", "vBar") and a corner
// ("corner") come from its skin's parts. It keeps the client extent (the
// size of the content), the scroll offset and the bars' ranges, steps,
// thumbs and visibility in step.
//
// A bar is usable when it exists, its layout says visible and both its
// width and height are above 0. The vertical axis can scroll in whole units
// of verticalUnit pixels (verticalUnitMode); the horizontal axis always
// scrolls by pixels.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "Controls/Scrollbar.h"

namespace ZQ {

class LScrollView : public LControl {
 public:
  // autoExtent bits.
  enum : int32_t { kAutoWidth = 1, kAutoHeight = 2 };
  // Axes of slot 94.
  enum : int32_t { kHorizontal = 0, kVertical = 1 };

  LScrollView(const RCPtr<LControl>& parent, const WString& name);
  ~LScrollView() override;

  // --- Added virtual operations, after LControl's ------------------------
  // 92: the bars follow the new extent.
  virtual void OnClientExtentChanged();
  // 93
  virtual void OnClientAreaChanged() {}
  // 94
  virtual void OnScrollBarVisibilityChanged(int32_t axis) { (void)axis; }

  // --- LControl overrides --------------------------------------------------
  // 4, 5: the bars follow a change of the view's bounds.
  void OnBoundsChanging() override;
  void OnBoundsChanged() override;
  // 6: the bars follow an offset set from elsewhere, without coming back.
  ZQRESULT ScrollContent(const PointT<double>& oldOffset, const PointT<double>& newOffset) override;
  // 7: a child's resize: the bars (docked on both axes) or the automatic
  // extent (any other) follow, unless the view is moving things itself.
  ZQRESULT OnResized(LControl* child) override;
  // 9
  PointT<double> SetScrollOffset(const PointT<double>& offset) override;
  // 24: the range of the scroll offset: the extent minus the client size
  // on each axis with an extent, else 2^52.
  RectT<double> GetDefaultRect() override;
  // 25: the current look's client rectangle without the usable bars.
  RectT<double> GetClientRect() override;
  // 34: nothing (derived classes call it as their base).
  void OnConditionsChanged(const RCPtr<LConditionsParam>& p) override { (void)p; }
  // 37: a removed child no longer counts for the automatic extent.
  void OnChildRemoved(LControl* child, int32_t index) override;
  // 48: a re-skin finds the bars' thickness again (no second subscription).
  ZQRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override;
  // 62, 63: 1 when no bar is usable, else the chosen bar moves: 0.
  ZQRESULT OnMouseWheel(const RCPtr<LMouseWheelParam>& p) override;
  ZQRESULT OnMouseHorizontalWheel(const RCPtr<LMouseWheelParam>& p) override;
  // 85: the parts, then ConnectScrollBars.
  ZQRESULT Initialize() override;
  // 86: AUTO_CLIENT_EXTENT_X and AUTO_CLIENT_EXTENT_Y.
  ZQRESULT ReadProperties() override;
  // 91
  RectT<double> GetLookBounds() override;

  // --- Extent and bars ------------------------------------------------------
  // 1 when both values are within 2.220446049250313e-15 of the current ones;
  // else stored, slot 92, "NID_CLIENT_EXTENT_CHANGE", 0.
  ZQRESULT SetClientExtent(const PointT<double>& extent);
  PointT<double> GetClientExtent() const { return PointT<double>(extentWidth, extentHeight); }
  // The automatic-extent flags and the extra space added to the children's
  // extent. 0.
  ZQRESULT SetScrollRange(int32_t flags, int32_t extraWidth, int32_t extraHeight);
  // Vertical unit scrolling (mode not 0) by unit pixels.
  void SetVerticalUnit(int32_t mode, int32_t unit) {
    verticalUnitMode = mode;
    verticalUnit = unit;
  }
  // The space the bars take: the corner's size, else the vertical bar's
  // width and the horizontal bar's height (0 for a missing one).
  PointT<double> GetScrollBarSpace() const;
  // The largest right and bottom edges of the children, each axis without
  // the children docked on it.
  PointT<int32_t> GetChildrenExtent() const;
  // 1 without automatic extent; else the extent follows the children.
  ZQRESULT UpdateAutoExtent();
  // The bars' thickness and subscriptions, then SyncScrollBars. 0.
  ZQRESULT ConnectScrollBars();
  // Shows the bars the extent needs and sets their ranges; 1 when already
  // under way, else 0.
  ZQRESULT SyncScrollBars();
  // Gives one bar (or the corner) its thickness, or 0 to hide it.
  void ShowScrollBar(int32_t axis, bool show);
  // The bars' ranges, steps and thumbs from the extent and the client size.
  void UpdateScrollBars();
  bool IsBarUsable(const RCPtr<LScrollbar>& bar) const;
  // A bar moved: the offset follows its value. 1.
  int OnScrollBarValueChange(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n);

  // Its own table, then LControl's.
  void Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) override;

  const RCPtr<LScrollbar>& GetHorizontalBar() const { return hBar; }
  const RCPtr<LScrollbar>& GetVerticalBar() const { return vBar; }
  const RCPtr<LControl>& GetCorner() const { return corner; }
  double GetVerticalBarWidth() const { return vBarWidth; }
  double GetHorizontalBarHeight() const { return hBarHeight; }
  int32_t GetAutoExtent() const { return autoExtent; }
  bool IsSyncingBars() const { return syncingBars; }

 protected:
  // A bar for an axis, or null.
  const RCPtr<LScrollbar>& BarOf(int32_t axis) const { return axis == kHorizontal ? hBar : vBar; }
  ZQRESULT Wheel(const RCPtr<LMouseWheelParam>& p, bool horizontalWheel);

  RCPtr<LNotificationHandler<LScrollView>> viewHandler;
  bool syncingBars = false;
  bool settingOffset = false;
  RCPtr<LScrollbar> hBar, vBar;
  RCPtr<LControl> corner;
  double extentWidth = 0, extentHeight = 0;
  double vBarWidth = 0, hBarHeight = 0;
  int32_t verticalUnitMode = 0;
  int32_t verticalUnit = 0;
  int32_t autoExtent = 0;
  int32_t extraWidth = 0, extraHeight = 0;
};

}  // namespace ZQ
