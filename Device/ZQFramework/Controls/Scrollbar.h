// ZQ::LScrollbar: the scroll bar. Its value is the control value (0..1,
// mapped into a range, "NID_VALUE_CHANGE" on a change). It is assembled from
// the skin's parts: a "channel" (the track) holding a "thumb" button, and
// "dec" and "inc" arrow buttons; a missing part only switches off what needs
// it. Dragging the thumb sets the value from its position; pressing the
// channel beside the thumb pages towards the pointer, once at once, again
// after repeatDelay and then every repeatInterval of the application clock,
// while the pointer stays on that side, highlighting the paged region with
// the channel's second look; the arrows step by lines with the buttons' own
// repeat; the arrow, paging, Home and End keys of the parent step, page or
// jump (keyMask says which).
//
// The axis is y for a vertical bar (orientation 1), x for a horizontal one.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "ControlBase/ControlLibrary.h"

namespace ZQ {

class LScrollbar : public LControl {
 public:
  // keyMask bits.
  enum KeyBit : int32_t {
    kKeyUp = 0x1,
    kKeyDown = 0x2,
    kKeyLeft = 0x4,
    kKeyRight = 0x8,
    kKeyPageUp = 0x10,
    kKeyPageDown = 0x20,
    kKeyHome = 0x40,
    kKeyEnd = 0x80,
  };

  LScrollbar(const RCPtr<LControl>& parent, const WString& name);
  ~LScrollbar() override;

  // 1: while the thumb is dragged the value is only kept pending; else
  // clamped, stored (the change announced) and the thumb placed. The
  // current normalized value.
  double SetValue(double normalized) override;
  // 3: mode 0 always, mode 1 with both ends above 0, else E_INVALIDARG and
  // the old range stays; either way the mapped value is set again through
  // the range in force.
  ZQRESULT SetValueRange(double minimum, double maximum, int32_t mapping) override;
  // 5: the track from the channel's look, then the thumb's size and place.
  void OnBoundsChanged() override;
  // 81: the paging repeat.
  void OnTick() override;
  // 85: the parts, their subscriptions, the orientation, all keys on.
  ZQRESULT Initialize() override;
  // 88: the bar and its parts not focusable; the thumb's thickness as its
  // shortest length.
  ZQRESULT OnCreated() override;

  // SetValue without the dragging test (the end of a drag).
  double ApplyValue(double normalized);
  // thumbLength from the track and thumbRatio (never below minThumbLength),
  // the thumb sized to it and placed.
  void UpdateThumbSize();
  // The thumb at its value's place along the track (not while dragging).
  void PositionThumb();
  // The low 8 bits become keyMask (the first non-zero mask subscribes to the
  // parent's sibling keys); E_INVALIDARG for a wider mask, else 0.
  ZQRESULT SetKeyMask(int32_t mask);
  // A coordinate in the channel's client area on the axis: 1 before the
  // thumb, 2 after it, 0 on it or outside the track.
  int32_t HitTestChannel(double p) const;
  // The key table: the first row whose code equals the key's exactly, whose
  // bit is in keyMask and which fits the orientation moves the value; 0
  // when a row acted, 1 when none did (or the bar or an ancestor is hidden).
  ZQRESULT ActOnKey(const KeyCode& key);

  // Notification handlers.
  int OnChannelPress(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n);
  int OnChannelHover(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n);
  int OnThumbDrag(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n);
  int OnThumbMouseMove(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n);
  int OnStepButton(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n);
  int OnSiblingKey(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n);

  // The bar's own table first, then LControl's.
  void Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) override;

  int32_t GetOrientation() const { return orientation; }
  int32_t GetAxis() const { return orientation == 1 ? 1 : 0; }
  const RCPtr<LButton>& GetThumb() const { return thumb; }
  // The "channel" part, a shared null slot without one.
  const RCPtr<LControl>& GetChannel() const { return FindChildControl(u"channel"); }
  double GetThumbLength() const { return thumbLength; }
  double GetTrackStart() const { return trackStart; }
  double GetTrackEnd() const { return trackEnd; }
  double GetTrackOrigin() const { return trackOrigin; }
  double GetMinThumbLength() const { return minThumbLength; }
  bool IsDragging() const { return dragging; }
  int32_t GetPagingDirection() const { return pagingDirection; }
  double GetPendingValue() const { return pendingValue; }
  int32_t GetKeyMask() const { return keyMask; }
  double GetMappedValue() const { return NormalizedToValue(normalizedValue); }
  double GetValueMinimum() const { return valueMinimum; }
  double GetValueMaximum() const { return valueMaximum; }
  const RCPtr<LNotificationHandler<LScrollbar>>& GetScrollbarHandler() const { return barHandler; }

  double lineStep = 0.02;
  double pageStep = 0.2;
  double thumbRatio = 0.1;
  double repeatInterval = 0.2;
  double repeatDelay = 0.4;
  bool applyPendingAtDragEnd = true;

 private:
  // The thumb's value from its place (0 when it fills its track), stored
  // without the dragging test.
  void OnThumbMoved();
  // The pointer over the channel on the paged side of the thumb.
  bool IsPagingStillValid() const;
  // The root window's pointer in the channel's coordinates; false without
  // a root window.
  bool CursorInChannel(PointT<int32_t>& out) const;
  void UpdatePagingHighlight();
  void ClearChannelHighlight();
  // The channel look's client origin on the axis.
  double ChannelOrigin(int32_t axis) const;

  RCPtr<LNotificationHandler<LScrollbar>> barHandler;
  int32_t orientation = 1;
  RCPtr<LButton> thumb;
  double minThumbLength = 10.0;
  double thumbLength = 0;
  double trackStart = 0, trackEnd = 0;
  double trackOrigin = 0;
  bool dragging = false;
  int32_t grabOffsetX = 0, grabOffsetY = 0;
  int32_t pagingDirection = 0;
  double lastRepeatTime = 0, repeatCountdown = 0;
  double pendingValue = -1.0;
  int32_t keyMask = 0;
};

}  // namespace ZQ
