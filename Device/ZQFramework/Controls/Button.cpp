/*
 * Runs a button's auto-repeat: a left press sends the first notification and asks for idle ticks,
 * OnTick sends the later ones, and the release ends them.
 */
#include "Controls/Button.h"

#include "Controls/ControlSupport.h"

namespace ZQ {

using Controls::AppSeconds;

void LButton::ClearRepeatState() {
  if (!repeating) return;
  repeating = false;
  EndIdleNotifications();
}

void LButton::SendRepeat() {
  const RCPtr<LControl> self(this);
  SendNotification(LNotification::Create(u"NID_BUTTON_AUTOREPEAT"));
}

void LButton::OnConditionsChanged(const RCPtr<LConditionsParam>& p) {
  LControl::OnConditionsChanged(p);
  if (!p || !autoRepeat) return;
  const bool pressedNow = (p->newConditions & kLeftPressed) != 0;
  const bool pressedBefore = (p->oldConditions & kLeftPressed) != 0;
  if (pressedNow && !pressedBefore && !repeating) {
    repeating = true;
    nextRepeat = AppSeconds() + repeatDelay;
    BeginIdleNotifications();
    SendRepeat();
  } else if (!pressedNow && pressedBefore) {
    ClearRepeatState();
  }
}

void LButton::OnTick() {
  if (!repeating) return;
  const double now = AppSeconds();
  if (now < nextRepeat) return;
  // Counts from now and not from the missed time, so a late tick sends one repeat and no burst.
  nextRepeat = now + repeatInterval;
  SendRepeat();
}

}  // namespace ZQ
