// What the control core drives of the control library's classes: the push
// button's switches that containers set on their parts, the tooltip it
// shows for a control and the popup menu it opens on a right click. The
// library's classes derive from these; the core finds them by a dynamic
// cast of a control created from the skin.
#pragma once

#include "ControlBase/Control.h"
#include "ControlBase/MenuDescriptor.h"

namespace ZQ {

class LButton : public LControl {
 public:
  using LControl::LControl;

  // While held, "NID_BUTTON_AUTOREPEAT" from the button: at the press, after
  // AutoRepeatDelay, then every AutoRepeatInterval (seconds, application
  // clock). Whoever switches it on also clears AutoRepeatActive.
  bool AutoRepeat = false;
  bool AutoRepeatActive = false;
  // The pressed look stays while the button holds the capture, also with
  // the pointer outside it.
  bool PressedWhileCaptured = false;
  double AutoRepeatInterval = 0.1;
  double AutoRepeatDelay = 0.3;
};

class LToolTip : public LControl {
 public:
  using LControl::LControl;

  // Sizes the tip to its text, kept inside the root window.
  virtual ZQRESULT UpdateLayout() = 0;
  // Hides the tip, stamps the time and removes it from its parent.
  virtual ZQRESULT Dismiss() = 0;
};

class LPopupMenu : public LControl {
 public:
  using LControl::LControl;

  // E_INVALIDARG for none; else the rows of the menu.
  virtual ZQRESULT SetMenu(const RCPtr<LMenuDescriptor>& menu) = 0;
  // At its anchor, kept inside the root window, and shown.
  virtual ZQRESULT PlaceInWindow() = 0;
};

}  // namespace ZQ
