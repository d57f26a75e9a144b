// ZQ::LButton: the push button of the framework's composite controls (the
// scroll bar's thumb and arrows). What is here is what those controls use:
// auto-repeat (while the left button holds it, "NID_BUTTON_AUTOREPEAT" from
// the button at the press and then on idle ticks, after repeatDelay and
// every repeatInterval of the application clock), clearing the repeat state,
// and keeping the pressed look while the left button drags, also with the
// pointer outside the button.
#pragma once

#include "ControlBase/Control.h"

namespace ZQ {

class LButton : public LControl {
 public:
  LButton(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  void SetAutoRepeat(bool value) { autoRepeat = value; }
  bool GetAutoRepeat() const { return autoRepeat; }
  // Stops a repeat under way.
  void ClearRepeatState();
  void SetKeepPressedWhileDragged(bool value) { keepPressedWhileDragged = value; }
  bool GetKeepPressedWhileDragged() const { return keepPressedWhileDragged; }
  bool IsRepeating() const { return repeating; }

  // 34: a left press starts the repeat, its end stops it.
  void OnConditionsChanged(const RCPtr<LConditionsParam>& p) override;
  // 81: the repeat.
  void OnTick() override;

  double repeatDelay = 0.4;
  double repeatInterval = 0.1;

 private:
  void SendRepeat();

  bool autoRepeat = false;
  bool keepPressedWhileDragged = false;
  bool repeating = false;
  double nextRepeat = 0;
};

}  // namespace ZQ
