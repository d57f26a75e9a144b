/*
 * Turns pointer, button and key input on a channel, a thumb and two arrows into one normalized
 * value from 0 to 1, and draws that value back as the thumb's place. Initialize finds the parts
 * and subscribes to them; OnBoundsChanged then measures the track, which the thumb's size, its
 * place and the hit tests depend on. Paging, arrows and keys go through SetValue, which stores the
 * value and lets PositionThumb follow. A drag runs the other way: the thumb is moved first and
 * OnThumbMoved derives the value from it. The dragging flag keeps the two directions apart, and
 * pagingDirection, non-zero while a channel press is being served, ties the press, the idle ticks
 * and the highlight together.
 */
#include "Controls/Scrollbar.h"

#include <cmath>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/Layout.h"
#include "Controls/ControlSupport.h"

namespace ZQ {

namespace {

using Controls::Along;
using Controls::LengthAlong;
using Controls::PositionAlong;

// NaN is the one value unequal to itself and becomes 0; without that test it would fail both
// comparisons and come out unchanged.
double Clamp01(double v) {
  if (!(v == v)) return 0.0;
  return v < 0 ? 0.0 : (v > 1 ? 1.0 : v);
}

// True on the change itself, not while the condition lasts, so a handler told again about an
// unchanged bit does not start its action twice.
bool NewlySet(const LConditionsParam& p, uint32_t bit) {
  return (p.newConditions & bit) != 0 && (p.oldConditions & bit) == 0;
}

bool NewlyCleared(const LConditionsParam& p, uint32_t bit) {
  return (p.newConditions & bit) == 0 && (p.oldConditions & bit) != 0;
}

// Null for an empty notification and for one carrying another kind of parameter; callers must test
// the result.
const LConditionsParam* ConditionsOf(const RCPtr<LNotification>& n) {
  return n ? dynamic_cast<const LConditionsParam*>(n->GetParam().Get()) : nullptr;
}

// A part that exists but is not a button counts as missing.
RCPtr<LButton> ButtonPart(const RCPtr<LControl>& c) {
  return RCPtr<LButton>(c ? dynamic_cast<LButton*>(c.Get()) : nullptr);
}

}  // namespace

LScrollbar::LScrollbar(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {
  valueMinimum = 0;
  valueMaximum = 100;
  valueMapping = 0;
}

LScrollbar::~LScrollbar() {
  thumb = nullptr;
  barHandler = nullptr;
}

double LScrollbar::ChannelOrigin(int32_t axis) const {
  const RCPtr<LControl>& c = GetChannel();
  return c ? Along(PointT<double>(c->GetLookClientRect(-1).x, c->GetLookClientRect(-1).y), axis) : 0.0;
}

ZQRESULT LScrollbar::Initialize() {
  // The base goes first; the part lookups and subscriptions below are not reached when it fails.
  if (ZQ_FAILED(LControl::Initialize())) return ZQ_E_FAIL;
  if (!barHandler) barHandler = LNotificationHandler<LScrollbar>::Create(this);
  const RCPtr<LControl> channel = GetChannel();
  if (channel) {
    barHandler->AddHandler(&LScrollbar::OnChannelPress, channel, u"NID_LEFT_DRAG_CONDITION_CHANGE");
    barHandler->AddHandler(&LScrollbar::OnChannelHover, channel, u"NID_HOVER_CONDITION_CHANGE");
    thumb = ButtonPart(channel->FindChildControl(u"thumb"));
    if (thumb) {
      barHandler->AddHandler(&LScrollbar::OnThumbMouseMove, thumb, u"NID_MOUSE_MOVE");
      barHandler->AddHandler(&LScrollbar::OnThumbDrag, thumb, u"NID_LEFT_DRAG_CONDITION_CHANGE");
      thumb->PressedWhileCaptured = true;
    }
  }
  const RCPtr<LButton> dec = ButtonPart(FindChildControl(u"dec"));
  const RCPtr<LButton> inc = ButtonPart(FindChildControl(u"inc"));
  // A missing arrow is skipped here, but the orientation test below needs both; with one missing,
  // orientation keeps its default, vertical.
  for (const RCPtr<LButton>& arrow : {dec, inc}) {
    if (!arrow) continue;
    barHandler->AddHandler(&LScrollbar::OnStepButton, arrow, u"NID_BUTTON_AUTOREPEAT");
    arrow->AutoRepeat = true;
    arrow->AutoRepeatActive = false;
  }
  if (dec && inc) {
    const RectT<double> d = dec->GetRect();
    const RectT<double> i = inc->GetRect();
    // The axis on which the arrows lie further apart wins, a tie meaning vertical. With dec at (0,
    // 0) and inc at (0, 180), 0 <= 180 gives 1; with inc at (180, 0), 180 <= 0 fails and gives 0.
    orientation = (i.x - d.x) <= (i.y - d.y) ? 1 : 0;
  }
  // Must follow the orientation, which picks the axis measured. The qualified call runs this
  // class's version even if a derived class overrides it.
  LScrollbar::OnBoundsChanged();
  // Needs barHandler to exist, as SetKeyMask skips the subscription to the parent without it.
  SetKeyMask(0xFF);
  return ZQ_S_OK;
}

ZQRESULT LScrollbar::OnCreated() {
  SetNotFocusable(true);
  const RCPtr<LControl> channel = GetChannel();
  for (const RCPtr<LControl>& part : {FindChildControl(u"dec"), FindChildControl(u"inc"), channel}) {
    if (part) part->SetNotFocusable(true);
  }
  if (channel) {
    if (const RCPtr<LControl>& t = channel->FindChildControl(u"thumb")) t->SetNotFocusable(true);
  }
  // The size across the bar's axis becomes the shortest length along it, so a vertical thumb 16
  // wide does not get shorter than 16. The bounds pass below then sizes the thumb again with this
  // minimum in place of the one used during Initialize.
  if (thumb) minThumbLength = orientation == 1 ? thumb->GetRect().width : thumb->GetRect().height;
  LScrollbar::OnBoundsChanged();
  return ZQ_S_OK;
}

void LScrollbar::OnBoundsChanged() {
  // The base's flag only; its other work (none) is not wanted here.
  boundsChanging = false;
  const RCPtr<LControl>& channel = GetChannel();
  if (!thumb || !channel) return;
  const int32_t axis = GetAxis();
  const RectT<double> client = channel->GetLookClientRect(-1);
  // The track itself is measured from 0 in the channel's client area; trackOrigin holds where that
  // 0 lies in the bar, for converting pointer positions during a drag.
  trackOrigin = PositionAlong(channel->GetRect(), axis) + PositionAlong(client, axis);
  trackStart = 0;
  trackEnd = LengthAlong(client, axis);
  UpdateThumbSize();
  PositionThumb();
}

double LScrollbar::SetValue(double normalized) {
  // A value set from elsewhere must not pull the thumb from under the pointer. The last such value
  // replaces earlier ones and waits for OnThumbDrag; the caller gets the value still in force, not
  // the one it asked for.
  if (dragging) {
    pendingValue = normalized;
    return normalizedValue;
  }
  return ApplyValue(normalized);
}

double LScrollbar::ApplyValue(double normalized) {
  // Keeps the bar alive if a listener told of the new value drops its last other reference.
  const RCPtr<LControl> self(this);
  LControl::SetValue(Clamp01(normalized));
  PositionThumb();
  return normalizedValue;
}

ZQRESULT LScrollbar::SetValueRange(double minimum, double maximum, int32_t mapping) {
  // Read before the range changes, so that the mapped value is kept rather than the thumb's
  // fraction. With a linear mapping, 50 in 0..100 becomes the fraction 0.25 in 0..200. During a
  // drag that fraction is only left pending.
  const double mapped = NormalizedToValue(normalizedValue);
  const ZQRESULT result = LControl::SetValueRange(minimum, maximum, mapping);
  SetValue(ValueToNormalized(mapped));
  PositionThumb();
  return result;
}

void LScrollbar::UpdateThumbSize() {
  // Rounded to whole pixels. With a track of 200 and a minimum of 16, a ratio of 0.1 gives 20,
  // while 0.05 gives 10 and is raised to 16.
  thumbLength = std::trunc(std::max((trackEnd - trackStart) * thumbRatio, minThumbLength) + 0.5);
  if (thumb) Controls::SetAbsoluteSize(*thumb, GetAxis(), LLayout::Round(thumbLength));
  PositionThumb();
}

void LScrollbar::PositionThumb() {
  if (dragging || !thumb) return;
  const int32_t axis = GetAxis();
  // The thumb's leading edge travels the track less the thumb's own length: track 200, thumb 20
  // and value 0.25 give 180 * 0.25 = 45. OnThumbMoved is the inverse.
  const double p = LLayout::Round(trackStart + (trackEnd - trackStart - thumbLength) * normalizedValue);
  if (p != PositionAlong(thumb->GetRect(), axis)) Controls::SetAbsolutePosition(*thumb, axis, p);
}

ZQRESULT LScrollbar::SetKeyMask(int32_t mask) {
  // Subscribes on the step from no keys to some; changing one non-zero mask for another adds no
  // further subscription.
  if (mask != 0 && keyMask == 0 && parent && barHandler) {
    barHandler->AddHandler(&LScrollbar::OnSiblingKey, RCPtr<LNotificationDistributor>(parent), u"NID_SIBLING_KEY");
    // The same method is also entered in LControl's own handler, whose table takes members of
    // LControl, hence the cast.
    if (handler)
      handler->InsertHandler(static_cast<LNotificationHandler<LControl>::Member>(&LScrollbar::OnSiblingKey), nullptr,
                             u"NID_SIBLING_KEY");
  }
  // The low bits take effect even when the wider mask is reported as invalid.
  keyMask = mask & 0xFF;
  return (mask & ~0xFF) != 0 ? ZQ_E_INVALIDARG : ZQ_S_OK;
}

// Both edges count as beside the thumb. With a track of 0..200 and a thumb at 45 of length 20, 45
// gives 1, 50 gives 0 and 65 gives 2.
int32_t LScrollbar::HitTestChannel(double p) const {
  const double position = thumb ? PositionAlong(thumb->GetRect(), GetAxis()) : trackStart;
  if (trackStart <= p && p <= position) return 1;
  if (position + thumbLength <= p && p <= trackEnd) return 2;
  return 0;
}

void LScrollbar::OnThumbMoved() {
  // The distance the thumb can travel, also the divisor below: a thumb at 45 with a span of 180
  // gives 0.25.
  const double span = trackEnd - trackStart - thumbLength;
  // A thumb that fills its track has one place only: the value 0.
  const double v = span > 0 ? Clamp01((PositionAlong(thumb->GetRect(), GetAxis()) - trackStart) / span) : 0.0;
  // Goes straight to the base, because this runs during a drag, when the bar's own SetValue would
  // only keep the value pending.
  LControl::SetValue(v);
  PositionThumb();
}

bool LScrollbar::CursorInChannel(PointT<int32_t>& out) const {
  const RCPtr<LControl>& channel = GetChannel();
  if (!channel) return false;
  LRootWindow* root = Controls::RootWindowOf(*this);
  if (!root || !root->GetTopControl()) return false;
  const PointT<LONG> cursor = root->GetCursorPos();
  out = Controls::MapPointTo(*root->GetTopControl(), *channel, PointT<int32_t>(cursor.x, cursor.y));
  return true;
}

// Asks for the pointer's present position rather than using that of the press, since the thumb
// moves towards a resting pointer and may reach it. A direction of 0 would match a pointer on the
// thumb, so callers test for a non-zero direction first.
bool LScrollbar::IsPagingStillValid() const {
  const RCPtr<LControl>& channel = GetChannel();
  if (!channel || !(channel->GetConditions() & kPointerOver)) return false;
  PointT<int32_t> p;
  if (!CursorInChannel(p)) return false;
  return HitTestChannel(GetAxis() == 0 ? p.x : p.y) == pagingDirection;
}

void LScrollbar::UpdatePagingHighlight() {
  const RCPtr<LControl> channel = GetChannel();
  if (!channel) return;
  // The direction is kept when the highlight goes, so paging resumes if the pointer returns to the
  // same side with the button still held.
  if (!IsPagingStillValid()) {
    ClearChannelHighlight();
    return;
  }
  // A channel without a second look shows no highlight.
  if (ZQ_FAILED(channel->SetLookOpacity(1, 1.0f, false))) return;
  Controls::ClearLookRegion(*channel, 1);
  const RectT<double> look0 = channel->GetLookClientRect(0);
  const double ox = look0.x, oy = look0.y;
  const RectT<double> size = channel->GetRect();
  const RectT<double> t = thumb ? thumb->GetRect() : RectT<double>();
  auto px = [](double v) { return static_cast<LONG>(std::trunc(v + 0.5)); };
  EdgeRect r;
  // The thumb's place is relative to the client area, so the look's origin is added. For a
  // vertical channel 12 by 204 with origin 2 and a thumb at 45 of length 20, direction 1 covers y
  // from 0 to 47 and direction 2 from 67 to 204.
  if (pagingDirection == 1) {
    r = orientation == 1 ? EdgeRect{0, 0, px(size.width), px(t.y + oy)} : EdgeRect{0, 0, px(t.x + ox), px(size.height)};
  } else {
    r = orientation == 1 ? EdgeRect{0, px(t.y + t.height + oy), px(size.width), px(size.height)}
                         : EdgeRect{px(t.x + t.width + ox), 0, px(size.width), px(size.height)};
  }
  LRectList region;
  region.AddRect(r);
  region.Normalize();
  channel->SetLookRegion(1, region);
  Controls::SetLookRegionOutside(*channel, 0, r);
}

void LScrollbar::ClearChannelHighlight() {
  const RCPtr<LControl>& channel = GetChannel();
  if (!channel) return;
  Controls::ClearLookRegions(*channel);
  channel->SetLookOpacity(0, 1.0f, true);
}

int LScrollbar::OnChannelPress(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n) {
  (void)sender;
  const LConditionsParam* p = ConditionsOf(n);
  const RCPtr<LControl> channel = GetChannel();
  if (!p || !channel) return 1;
  const RCPtr<LControl> self(this);
  const int32_t axis = GetAxis();
  if (NewlySet(*p, kLeftPressed)) {
    const RectT<double> client = channel->GetLookClientRect(-1);
    const PointT<int32_t> press = RoundPoint(p->point);
    const PointT<int32_t> origin = RoundPoint(
        PointT<double>(channel->GetRect().x + client.x, channel->GetRect().y + client.y));
    // The press point is in the bar's coordinates; taking off the channel's place and its client
    // origin gives the track coordinate HitTestChannel expects.
    const double local = axis == 0 ? press.x - origin.x : press.y - origin.y;
    pagingDirection = HitTestChannel(local);
    // The first page is turned before the highlight is drawn, so the highlight is cut at the
    // thumb's new edge, or dropped if the thumb has reached the pointer.
    if (pagingDirection == 1) SetValue(normalizedValue - pageStep);
    if (pagingDirection == 2) SetValue(normalizedValue + pageStep);
    if (pagingDirection != 0) {
      UpdatePagingHighlight();
      lastRepeatTime = Controls::AppSeconds();
      repeatCountdown = repeatDelay;
      // Paired with the EndIdleNotifications below: both run only with a non-zero direction, and
      // the direction is zeroed at the end, so one press does not end them twice.
      BeginIdleNotifications();
    }
  } else if (NewlyCleared(*p, kCapture) && pagingDirection != 0) {
    pagingDirection = 0;
    ClearChannelHighlight();
    EndIdleNotifications();
  }
  if (pagingDirection != 0) UpdatePagingHighlight();
  return 1;
}

int LScrollbar::OnChannelHover(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n) {
  (void)sender;
  const LConditionsParam* p = ConditionsOf(n);
  // Restarts the clock on re-entry. OnTick leaves lastRepeatTime alone while the pointer is away,
  // so the absence would otherwise be charged to the countdown and could turn a page at once.
  if (p && NewlySet(*p, kHover)) lastRepeatTime = Controls::AppSeconds();
  if (pagingDirection != 0) UpdatePagingHighlight();
  return 1;
}

void LScrollbar::OnTick() {
  if (pagingDirection == 0 || !IsPagingStillValid()) return;
  const RCPtr<LControl> self(this);
  const double now = Controls::AppSeconds();
  repeatCountdown -= now - lastRepeatTime;
  lastRepeatTime = now;
  if (repeatCountdown > 0) return;
  // Set afresh instead of adding the interval to the remainder, so a tick arriving a second late
  // turns one page, not several.
  repeatCountdown = repeatInterval;
  SetValue(pagingDirection == 1 ? normalizedValue - pageStep : normalizedValue + pageStep);
  UpdatePagingHighlight();
}

int LScrollbar::OnThumbDrag(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n) {
  (void)sender;
  const LConditionsParam* p = ConditionsOf(n);
  if (!p || !thumb) return 1;
  const RCPtr<LControl> self(this);
  if (NewlySet(*p, kLeftDragging)) {
    dragging = true;
    const RectT<double> t = thumb->GetRect();
    // Where the thumb was grabbed: pressed at 52 with its edge at 45, the offset is 7, and the
    // drag keeps that point under the pointer.
    const PointT<int32_t> grab = RoundPoint(PointT<double>(p->point.x - t.x, p->point.y - t.y));
    grabOffsetX = grab.x;
    grabOffsetY = grab.y;
    pendingValue = -1.0;
  } else if (NewlyCleared(*p, kLeftDragging)) {
    // Cleared before ApplyValue, since PositionThumb does nothing while the flag is set.
    dragging = false;
    const double pending = pendingValue;
    pendingValue = -1.0;
    // The -1 that means nothing is pending fails this test. So does a value set outside 0..1
    // during the drag: it is dropped here, not clamped.
    if (applyPendingAtDragEnd && pending >= 0 && pending <= 1) ApplyValue(pending);
  }
  return 1;
}

int LScrollbar::OnThumbMouseMove(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n) {
  if (!thumb || !dragging || sender.Get() != static_cast<LNotificationDistributor*>(thumb.Get())) return 0;
  const LPointParam* move = n ? dynamic_cast<const LPointParam*>(n->GetParam().Get()) : nullptr;
  const RCPtr<LControl> channel = GetChannel();
  if (!move || !channel) return 0;
  const RCPtr<LControl> self(this);
  const int32_t axis = GetAxis();
  // The pointer from the thumb's coordinates into the bar's.
  const RectT<double> t = thumb->GetRect();
  const RectT<double> channelLook = channel->GetLookClientRect(-1);
  const PointT<int32_t> inChannel = RoundPoint(
      PointT<double>(move->x + t.x - channel->GetScrollOffset().x + channelLook.x,
                     move->y + t.y - channel->GetScrollOffset().y + channelLook.y));
  const RectT<double> c = channel->GetRect();
  const RectT<double> barLook = GetLookClientRect(-1);
  // Second step, from the channel into the bar, rounded to whole pixels like the first.
  const PointT<int32_t> inBar = RoundPoint(PointT<double>(inChannel.x + c.x - scrollOffset.x + barLook.x,
                                                          inChannel.y + c.y - scrollOffset.y + barLook.y));
  // Back to a track position for the thumb's edge. With no scrolling or look offsets, a thumb at
  // 45 in a channel at 10, grabbed at 7 and with the pointer now at 27 inside it: 27 + 45 = 72,
  // plus 10 is 82, less 10 and 7 is 65, a move of 20.
  double a = (axis == 0 ? inBar.x : inBar.y) - LLayout::Round(trackOrigin) -
             LLayout::Round(PositionAlong(barLook, axis)) - (axis == 0 ? grabOffsetX : grabOffsetY);
  if (a < trackStart) {
    a = std::trunc(trackStart);
  } else if (a > trackEnd - thumbLength) {
    a = std::trunc(trackEnd - thumbLength);
  }
  // Movement across the axis or beyond the track's end leaves the position as it is, and then no
  // value is set.
  if (a != LLayout::Round(PositionAlong(t, axis))) {
    Controls::SetAbsolutePosition(*thumb, axis, a);
    OnThumbMoved();
  }
  return 0;
}

int LScrollbar::OnStepButton(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n) {
  (void)n;
  const RCPtr<LControl> button(sender ? dynamic_cast<LControl*>(sender.Get()) : nullptr);
  if (!button) return 1;
  // Both arrows share this handler and are told apart by part name; a step past either end is
  // clamped by ApplyValue.
  if (button->GetName() == u"dec") SetValue(normalizedValue - lineStep);
  else if (button->GetName() == u"inc") SetValue(normalizedValue + lineStep);
  return 1;
}

ZQRESULT LScrollbar::ActOnKey(const KeyCode& key) {
  // A hidden bar leaves the key unused for others.
  if (!IsVisible(true)) return ZQ_S_FALSE;
  struct Row {
    uint32_t code;
    int32_t bit;
    int32_t orientation;  // 1 vertical, 0 horizontal, -1 either
    int32_t kind;         // -1/+1 line, -2/+2 page, 3 Home, 4 End
  };
  static constexpr Row kRows[] = {
      {KeyCode::kUp, kKeyUp, 1, -1},          {KeyCode::kDown, kKeyDown, 1, 1},
      {KeyCode::kLeft, kKeyLeft, 0, -1},      {KeyCode::kRight, kKeyRight, 0, 1},
      {KeyCode::kPageUp, kKeyPageUp, 1, -2},  {KeyCode::kPageDown, kKeyPageDown, 1, 2},
      {KeyCode::kHome, kKeyHome, -1, 3},      {KeyCode::kEnd, kKeyEnd, -1, 4},
  };
  for (const Row& row : kRows) {
    if (key.code != row.code || !(keyMask & row.bit)) continue;
    // Arrow and paging keys must fit the bar's direction, so Left does nothing on a vertical bar;
    // Home and End carry -1 and fit both.
    if (row.orientation != -1 && row.orientation != orientation) continue;
    const RCPtr<LControl> self(this);
    switch (row.kind) {
      case -1: SetValue(normalizedValue - lineStep); break;
      case 1: SetValue(normalizedValue + lineStep); break;
      case -2: SetValue(normalizedValue - pageStep); break;
      case 2: SetValue(normalizedValue + pageStep); break;
      case 3: SetValue(0.0); break;
      default: SetValue(1.0); break;
    }
    // The key counts as used even if the value was already at its end and did not change.
    return ZQ_S_OK;
  }
  return ZQ_S_FALSE;
}

int LScrollbar::OnSiblingKey(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n) {
  (void)sender;
  LSiblingKeyParam* p = n ? dynamic_cast<LSiblingKeyParam*>(n->GetParam().Get()) : nullptr;
  // The result is written only when a row acted; otherwise it stays as the sender or another
  // sibling left it.
  if (p && ActOnKey(p->key) == ZQ_S_OK) p->result = 0;
  return 0;
}

void LScrollbar::Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) {
  // LControl sees the notification only if the bar's own table did not take it.
  if (Controls::DispatchTo(barHandler, *this, sender, notification)) return;
  LControl::Receive(sender, notification);
}

}  // namespace ZQ
