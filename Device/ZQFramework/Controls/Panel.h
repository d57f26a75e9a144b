// ZQ::LPanel: the plain container, and the base of the composite controls
// and pages. It is a scroll view that adds the keyboard behaviour of nested
// containers: a key no child handles travels up the chain of panels (a top
// panel hands it to the application's hot keys); Tab focus movement goes on
// in the parent when a nested panel runs out of children; a nested panel
// answers its parent's sibling keys on behalf of its own children.
#pragma once

#include "Controls/ScrollView.h"

namespace ZQ {

class LPanel : public LScrollView {
 public:
  LPanel(const RCPtr<LControl>& parent, const WString& name) : LScrollView(parent, name) {}
  ~LPanel() override;

  // 72: the next focusable child; a nested panel does not wrap around (null
  // past its last child, or before its first going backwards).
  LControl* FindFocusableChild(LControl* current, bool backward) override;
  // 75: the own children's key bindings, then the parent panel, then (a top
  // panel) the application's hot keys.
  ZQRESULT ProcessKey(const RCPtr<LKeyParam>& key) override;
  // 76: Tab among the children, then on in the parent.
  ZQRESULT MoveFocus(const RCPtr<LKeyParam>& key) override;
  // 85: the scroll view's initialisation, then (with a parent) the
  // subscription to the parent's sibling keys; E_FAIL when that fails.
  ZQRESULT Initialize() override;

  // The parent's "NID_SIBLING_KEY": offered to the own key-bound children,
  // their answer stored in the parameter. 1.
  int OnSiblingKey(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n);

  // Its own table, then the scroll view's, then LControl's.
  void Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) override;

  const RCPtr<LNotificationHandler<LPanel>>& GetPanelHandler() const { return panelHandler; }

 private:
  RCPtr<LNotificationHandler<LPanel>> panelHandler;
};

}  // namespace ZQ
