/*
 * Keeps a scrollable content area, its offset and up to two scroll bars in agreement.
 * SyncScrollBars is the centre: it decides from extent and view size which bars are needed, shows
 * or hides them and lets UpdateScrollBars set their ranges. A bar's value change sets the offset
 * through OnScrollBarValueChange, and an offset set elsewhere reaches the bars through
 * ScrollContent. These paths call into one another, so syncingBars, settingOffset and the muted
 * handler entry stop them from going round in circles.
 */
#include "Controls/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "ControlBase/Layout.h"
#include "Controls/ControlSupport.h"

namespace ZQ {

namespace {

constexpr double kSameExtent = 2.220446049250313e-15;
constexpr double kUnbounded = 4503599627370496.0;  // 2^52
constexpr int32_t kModShift = 0x8;
constexpr int32_t kModAlt = 0x40;

// Sets a flag for the length of a scope.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag(flag) { flag = true; }
  // Clears the flag and does not restore its earlier value, so an inner scope on the same flag
  // would end the outer one early. SyncScrollBars returns before making a second scope.
  ~FlagScope() { flag = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag;
};

}  // namespace

LScrollView::LScrollView(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

LScrollView::~LScrollView() {
  corner = nullptr;
  vBar = nullptr;
  hBar = nullptr;
  viewHandler = nullptr;
}

ZQRESULT LScrollView::Initialize() {
  const ZQRESULT result = LControl::Initialize();
  if (ZQ_FAILED(result)) return result;
  // Must exist before ConnectScrollBars runs, which subscribes to the bars only when there is a
  // table.
  if (!viewHandler) viewHandler = LNotificationHandler<LScrollView>::Create(this);
  corner = FindChildControl(u"corner");
  // A child of that name which is not an LScrollbar gives null, and the view then treats the axis
  // as having no bar.
  hBar = RCPtr<LScrollbar>(dynamic_cast<LScrollbar*>(FindChildControl(u"hBar").Get()));
  vBar = RCPtr<LScrollbar>(dynamic_cast<LScrollbar*>(FindChildControl(u"vBar").Get()));
  return ConnectScrollBars();
}

ZQRESULT LScrollView::ReadProperties() {
  const ZQRESULT result = LControl::ReadProperties();
  const LStringTable* params = descriptor ? descriptor->createParams.Get() : nullptr;
  if (!params) return result;
  WString text;
  int32_t flags = 0;
  if (params->GetString(u"AUTO_CLIENT_EXTENT_X", text) && IsTrueText(text)) flags |= kAutoWidth;
  if (params->GetString(u"AUTO_CLIENT_EXTENT_Y", text) && IsTrueText(text)) flags |= kAutoHeight;
  // Replaces the whole mode: a parameter that is missing or not true switches its axis off.
  // Without a parameter table the function has returned and the old mode stays.
  autoExtent = flags;
  extraWidth = extraHeight = 0;
  UpdateAutoExtent();
  return result;
}

ZQRESULT LScrollView::ApplyDescriptor(const RCPtr<LControlDescriptor>& d) {
  if (!created) return LControl::ApplyDescriptor(d);
  const RCPtr<LControl> self(this);
  const int32_t saved = autoExtent;
  // Mode 0 makes UpdateAutoExtent return at once, so the extent does not follow children while the
  // descriptor is being applied.
  autoExtent = 0;
  const ZQRESULT result = LControl::ApplyDescriptor(d);
  // Applying a descriptor may change the children, so the three pointers are looked up again
  // before anything uses them.
  corner = FindChildControl(u"corner");
  hBar = RCPtr<LScrollbar>(dynamic_cast<LScrollbar*>(FindChildControl(u"hBar").Get()));
  vBar = RCPtr<LScrollbar>(dynamic_cast<LScrollbar*>(FindChildControl(u"vBar").Get()));
  ConnectScrollBars();
  autoExtent = saved;
  UpdateAutoExtent();
  SyncScrollBars();
  OnBoundsChanged();
  return result;
}

ZQRESULT LScrollView::ConnectScrollBars() {
  vBarWidth = hBarHeight = 0;
  // The thickness is taken from a layout, the descriptor's before the live one, because a hidden
  // bar's current size is 0 and would not tell how wide to show it again.
  if (corner) {
    const LLayoutDescriptor* l =
        corner->GetDescriptor() && corner->GetDescriptor()->layout ? corner->GetDescriptor()->layout.Get()
                                                                   : corner->GetLayout().Get();
    if (l) {
      vBarWidth = l->XSizeAbs;
      hBarHeight = l->YSizeAbs;
    }
  }
  for (const RCPtr<LScrollbar>& bar : {hBar, vBar}) {
    if (!bar) continue;
    // Subscribes only before creation is complete, so applying another descriptor later does not
    // add the same entry twice.
    if (!created && viewHandler)
      viewHandler->AddHandler(&LScrollView::OnScrollBarValueChange, bar, u"NID_VALUE_CHANGE");
  }
  // Without a thickness from the corner, the bar's present size is used.
  if (hBar && hBarHeight == 0) hBarHeight = hBar->GetRect().height;
  if (vBar && vBarWidth == 0) vBarWidth = vBar->GetRect().width;
  SyncScrollBars();
  return ZQ_S_OK;
}

bool LScrollView::IsBarUsable(const RCPtr<LScrollbar>& bar) const {
  if (!bar) return false;
  const RCPtr<LLayoutDescriptor>& l = bar->GetLayout();
  const RectT<double> r = bar->GetRect();
  // A bar without a layout counts as visible, but hiding works by setting the size to 0, so both
  // lengths are tested too.
  return (!l || l->IsVisible) && r.width > 0 && r.height > 0;
}

PointT<double> LScrollView::GetScrollBarSpace() const {
  // x is the room the vertical bar takes and y the room the horizontal bar takes; a corner stands
  // for both.
  if (corner) return PointT<double>(corner->GetRect().width, corner->GetRect().height);
  return PointT<double>(vBar ? vBar->GetRect().width : 0.0, hBar ? hBar->GetRect().height : 0.0);
}

PointT<int32_t> LScrollView::GetChildrenExtent() const {
  int32_t right = 0, bottom = 0;
  for (int32_t i = 0; i < children.GetCount(); ++i) {
    const LControl& c = *children.GetAt(i, 0);
    const RectT<LONG> r = c.GetRect().ToLong();
    const RCPtr<LLayoutDescriptor>& l = c.GetLayout();
    // A child docked on an axis does not count there: docked in x only, it adds its bottom edge
    // but not its right one. Starting from 0, children at negative positions never make the extent
    // negative.
    if (!l || !l->XIsDocked) right = std::max<int32_t>(right, r.x + r.width);
    if (!l || !l->YIsDocked) bottom = std::max<int32_t>(bottom, r.y + r.height);
  }
  return PointT<int32_t>(right, bottom);
}

ZQRESULT LScrollView::SetClientExtent(const PointT<double>& extent) {
  if (std::fabs(extent.x - extentWidth) < kSameExtent && std::fabs(extent.y - extentHeight) < kSameExtent)
    return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  extentWidth = extent.x;
  extentHeight = extent.y;
  // The bars are brought up to date before the notification goes out, so listeners normally find
  // them matching the new extent.
  OnClientExtentChanged();
  SendNotification(LNotification::Create(u"NID_CLIENT_EXTENT_CHANGE"));
  return ZQ_S_OK;
}

ZQRESULT LScrollView::SetScrollRange(int32_t flags, int32_t width, int32_t height) {
  autoExtent = flags;
  extraWidth = width;
  extraHeight = height;
  UpdateAutoExtent();
  return ZQ_S_OK;
}

ZQRESULT LScrollView::UpdateAutoExtent() {
  if (autoExtent == 0) return ZQ_S_FALSE;
  const PointT<int32_t> children = GetChildrenExtent();
  const double cw = static_cast<double>(children.x) + extraWidth;
  const double ch = static_cast<double>(children.y) + extraHeight;
  // The axis that is not automatic keeps its extent. SetClientExtent does nothing for an equal
  // extent, which ends the recursion through SyncScrollBars.
  switch (autoExtent) {
    case kAutoWidth: SetClientExtent(PointT<double>(cw, extentHeight)); break;
    case kAutoHeight: SetClientExtent(PointT<double>(extentWidth, ch)); break;
    case kAutoWidth | kAutoHeight: SetClientExtent(PointT<double>(cw, ch)); break;
    default: break;
  }
  return ZQ_S_OK;
}

void LScrollView::OnClientExtentChanged() { SyncScrollBars(); }

ZQRESULT LScrollView::SyncScrollBars() {
  // Showing a bar, changing the extent and laying out children can all lead back here; the outer
  // call finishes the work.
  if (syncingBars) return ZQ_S_FALSE;
  const RCPtr<LControl> self(this);
  FlagScope guard(syncingBars);
  const PointT<double> space = GetScrollBarSpace();
  const bool vShown = space.x > 0;
  const bool hShown = space.y > 0;
  const RectT<double> before = GetClientRect();
  // Adds back the room of the bars now shown, which gives the view's size as if it had none.
  // Deciding from the reduced size would make the result depend on the present state.
  const double vw = before.width + (vShown ? vBarWidth : 0.0);
  const double vh = before.height + (hShown ? hBarHeight : 0.0);
  UpdateAutoExtent();
  bool needV = extentHeight > vh;
  const bool needH = extentWidth > vw - (needV ? vBarWidth : 0.0);
  // A horizontal bar takes height and may make the vertical one necessary. With a 200 x 100 view,
  // bars of 16 and an extent of 210 x 90, 90 fits in 100, but 210 > 200 needs the horizontal bar,
  // and 90 > 84 then needs the vertical one too.
  if (needH && !needV) needV = extentHeight > vh - hBarHeight;
  ShowScrollBar(kVertical, needV);
  ShowScrollBar(kHorizontal, needH);
  // Comes after both bars are shown or hidden, because the ranges depend on the client area that
  // is left.
  UpdateScrollBars();
  if (IsBarUsable(vBar) != vShown) OnScrollBarVisibilityChanged(kVertical);
  if (IsBarUsable(hBar) != hShown) OnScrollBarVisibilityChanged(kHorizontal);
  if (!(GetClientRect() == before)) OnClientAreaChanged();
  // The new client area may have moved or resized children, so the automatic extent is measured
  // once more.
  UpdateAutoExtent();
  return ZQ_S_OK;
}

void LScrollView::ShowScrollBar(int32_t axis, bool show) {
  const RCPtr<LScrollbar> bar = BarOf(axis);
  // A bar already in the wanted state is left alone, which saves a new layout.
  if (!bar || IsBarUsable(bar) == show) return;
  // With a corner, it is the corner that is resized, the same control whose size GetScrollBarSpace
  // reports.
  LControl& target = corner ? *corner : *bar;
  // The horizontal bar's thickness is its height, the vertical bar's its
  // width.
  const int32_t cross = axis == kHorizontal ? 1 : 0;
  const double thickness = std::trunc(axis == kHorizontal ? hBarHeight : vBarWidth);
  Controls::SetAbsoluteSize(target, cross, show ? thickness : 0.0);
}

void LScrollView::UpdateScrollBars() {
  const RCPtr<LControl> self(this);
  for (int32_t axis : {kHorizontal, kVertical}) {
    const RCPtr<LScrollbar> bar = BarOf(axis);
    if (!bar || !bar->GetParent()) continue;
    const RectT<double> client = GetClientRect();
    const double s = Controls::LengthAlong(client, axis);
    const double e = axis == kHorizontal ? extentWidth : extentHeight;
    // A unit that could not be measured (0 or less) scrolls by pixels.
    if (axis == kVertical && verticalUnitMode != 0 && verticalUnit > 0) {
      const double u = verticalUnit;
      // In unit mode the bar counts whole units. An extent of 1000, units of 20 and a client
      // height of 205 give n = 50 and v = 10, so the range is 0 to 40, a line step is 1/40, a page
      // 0.25 and the thumb 0.2.
      const double n = std::trunc(extentHeight / u);
      const double v = std::trunc(client.height / u);
      const double line = n > v ? 1.0 / (n - v) : 1.0;
      bar->lineStep = line;
      bar->pageStep = std::min(v * line, 1.0);
      bar->thumbRatio = n > v ? v / n : 1.0;
      bar->UpdateThumbSize();
      // Read before the range changes, because the normalized value stays relative to the range.
      // Setting it again afterwards keeps the same first unit, limited to the new maximum.
      const double mapped = bar->GetMappedValue();
      const double maximum = std::max(n - v, 0.0);
      bar->SetValueRange(0, maximum, 0);
      bar->SetValue(bar->ValueToNormalized(std::min(mapped, maximum)));
      continue;
    }
    float thumb = 1.0f, page = 1.0f;
    if (e > s) {
      // An extent of 500 in a view of 200 gives a thumb of 0.4, a page of 200 / 300 = 0.67 and a
      // line of a tenth of that. Content that fits keeps 1 for thumb and page.
      thumb = static_cast<float>(s / e);
      page = static_cast<float>(std::clamp(s / (e - s), 0.0, 1.0));
    }
    bar->SetValueRange(0, e - s, 0);
    bar->thumbRatio = thumb;
    bar->UpdateThumbSize();
    bar->pageStep = page;
    bar->lineStep = page / 10.0;
    // The bar's relative position is kept and the offset follows it: at 0.5 with e - s = 300 the
    // offset becomes 150. Content smaller than the view gives a negative product, which becomes 0.
    double o = LLayout::Round((e - s) * bar->GetNormalizedValue());
    if (o < 0) o = 0;
    const PointT<double> offset = GetScrollOffset();
    if (Controls::Along(offset, axis) != o)
      SetScrollOffset(axis == kHorizontal ? PointT<double>(o, offset.y) : PointT<double>(offset.x, o));
  }
}

int LScrollView::OnScrollBarValueChange(const RCPtr<LNotificationDistributor>& sender,
                                        const RCPtr<LNotification>& n) {
  (void)n;
  LScrollbar* bar = sender ? dynamic_cast<LScrollbar*>(sender.Get()) : nullptr;
  if (!bar) return 1;
  const RCPtr<LControl> self(this);
  const PointT<double> offset = GetScrollOffset();
  if (bar == hBar.Get()) {
    SetScrollOffset(PointT<double>(LLayout::Round(bar->GetMappedValue()), offset.y));
  } else if (bar == vBar.Get()) {
    const double mapped = bar->GetMappedValue();
    // Unit mode stops at whole units: a mapped value of 3.7 with units of 20 scrolls to 60, not
    // 74.
    const double y = verticalUnitMode != 0 && verticalUnit > 0 ? std::trunc(mapped) * verticalUnit
                                                               : LLayout::Round(mapped);
    SetScrollOffset(PointT<double>(offset.x, y));
  }
  return 1;
}

PointT<double> LScrollView::SetScrollOffset(const PointT<double>& offset) {
  // While the flag is set, OnResized does not measure the extent again for children that report a
  // change during scrolling.
  FlagScope guard(settingOffset);
  return LControl::SetScrollOffset(offset);
}

ZQRESULT LScrollView::ScrollContent(const PointT<double>& oldOffset, const PointT<double>& newOffset) {
  const RectT<double> client = GetClientRect();
  for (int32_t axis : {kHorizontal, kVertical}) {
    const RCPtr<LScrollbar> bar = BarOf(axis);
    if (!bar) continue;
    const double e = axis == kHorizontal ? extentWidth : extentHeight;
    const double range = std::max(e - Controls::LengthAlong(client, axis), 0.0);
    // Turns the offset into the bar's 0 to 1 scale; with nothing to scroll the range is 0 and the
    // division is avoided.
    const double value = range > 0 ? Controls::Along(newOffset, axis) / range : 0.0;
    // A bar that shows the offset already (the offset came from it) would
    // neither change nor announce anything.
    if (!bar->IsDragging() && bar->GetNormalizedValue() == std::clamp(value, 0.0, 1.0)) continue;
    if (viewHandler && viewHandler->HasHandler(bar.Get(), u"NID_VALUE_CHANGE")) {
      // Mutes this view's own entry while the bar takes the value, since the handler would
      // otherwise set the offset again from inside this change.
      CAutoNotificationDisabler<LScrollView> quiet(viewHandler, bar, u"NID_VALUE_CHANGE");
      bar->SetValue(value);
    } else {
      bar->SetValue(value);
    }
  }
  return LControl::ScrollContent(oldOffset, newOffset);
}

RectT<double> LScrollView::GetDefaultRect() {
  const RectT<double> client = GetClientRect();
  // An extent that was never set is 0 and puts practically no limit on the offset; otherwise
  // scrolling ends where the content's far edge meets the view's, or at 0 when the content fits.
  const double w = extentWidth > 0 ? std::max(extentWidth - client.width, 0.0) : kUnbounded;
  const double h = extentHeight > 0 ? std::max(extentHeight - client.height, 0.0) : kUnbounded;
  return RectT<double>(0, 0, w, h);
}

RectT<double> LScrollView::GetClientRect() {
  RectT<double> r = GetLookClientRect(-1);
  const PointT<double> space = GetScrollBarSpace();
  // Each bar takes room on the axis across it, and only while usable. The lower limit of 0 covers
  // views narrower than the bar.
  if (IsBarUsable(vBar)) r.width = std::max(r.width - space.x, 0.0);
  if (IsBarUsable(hBar)) r.height = std::max(r.height - space.y, 0.0);
  return r;
}

RectT<double> LScrollView::GetLookBounds() {
  const RectT<double> look = GetLookClientRect(-1);
  const RectT<double> content = GetChildrenBounds();
  // Covers no more than the content or the look, whichever is smaller, but at least 1 so that the
  // bounds are never empty.
  const double w = std::max(std::min(look.width, content.x + content.width), 1.0);
  const double h = std::max(std::min(look.height, content.y + content.height), 1.0);
  return RectT<double>(std::max(scrollOffset.x, 0.0), std::max(scrollOffset.y, 0.0), w, h);
}

void LScrollView::OnBoundsChanging() { LControl::OnBoundsChanging(); }

void LScrollView::OnBoundsChanged() {
  LControl::OnBoundsChanged();
  UpdateAutoExtent();
  // A new size can change which bars are needed even when the extent stayed the same, so this runs
  // regardless of the update before it.
  SyncScrollBars();
}

ZQRESULT LScrollView::OnResized(LControl* child) {
  // Size changes caused by the view's own syncing, scrolling or resizing are skipped here; those
  // paths do their own updating.
  if (!syncingBars && !settingOffset && !boundsChanging) {
    const RCPtr<LLayoutDescriptor>* l = child ? &child->GetLayout() : nullptr;
    // A child docked on both axes adds nothing to the measured extent, so only the bars are
    // checked; for the others, or a null child, the extent is measured.
    if (l && *l && (*l)->XIsDocked && (*l)->YIsDocked) SyncScrollBars();
    else UpdateAutoExtent();
  }
  return LControl::OnResized(child);
}

void LScrollView::OnChildRemoved(LControl* child, int32_t index) {
  (void)child;
  (void)index;
  // A view whose tree has no root window skips the measuring.
  if (Controls::RootWindowOf(*this)) UpdateAutoExtent();
}

ZQRESULT LScrollView::Wheel(const RCPtr<LMouseWheelParam>& p, bool horizontalWheel) {
  if (!p) return ZQ_E_INVALIDARG;
  const bool h = IsBarUsable(hBar), v = IsBarUsable(vBar);
  if (!h && !v) return ZQ_S_FALSE;
  const bool alt = (p->modifiers & kModAlt) != 0;
  LScrollbar* bar;
  if (horizontalWheel) bar = h ? hBar.Get() : vBar.Get();
  else bar = (v && (!h || !alt)) ? vBar.Get() : hBar.Get();
  // Steps are fractions of the whole range, so Shift moves by a page and a plain turn by a line on
  // the same 0 to 1 scale.
  const double step = (p->modifiers & kModShift) ? bar->pageStep : bar->lineStep;
  const bool positive = p->direction == LMouseWheelParam::kTowardsUser || p->direction == LMouseWheelParam::kLeft;
  const RCPtr<LControl> self(this);
  bar->SetValue(bar->GetNormalizedValue() + (positive ? step : -step));
  return ZQ_S_OK;
}

ZQRESULT LScrollView::OnMouseWheel(const RCPtr<LMouseWheelParam>& p) { return Wheel(p, false); }

ZQRESULT LScrollView::OnMouseHorizontalWheel(const RCPtr<LMouseWheelParam>& p) { return Wheel(p, true); }

void LScrollView::Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) {
  // Stops at the first table that has an entry, so LControl does not see notifications handled
  // here.
  if (Controls::DispatchTo(viewHandler, *this, sender, notification)) return;
  LControl::Receive(sender, notification);
}

}  // namespace ZQ
