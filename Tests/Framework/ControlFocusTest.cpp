// Focus and keys through the test application's root window: Tab and
// Ctrl+Tab in tab order, a press on a control that may not hold the focus,
// the sign of TabStop, and where a key ends: the focused control's own
// bindings, its siblings' (nearest before it first), the root window's and
// the application's hot keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InputScene.h"

namespace {

using ZQ::KeyCode;
using ZQ::LControl;
using ZQ::RCPtr;
using ZQ::WString;
using ZQTest::Narrow;
using ZQTest::Probe;
using ZQTest::Sub;

std::vector<std::string>* gLog = nullptr;  // what the controls and hot keys of a test did

// Records its key hook and the commands a test listens for.
class KeyProbe : public Probe {
 public:
  using Probe::Probe;
  ZQ::ZQRESULT OnKeyPressed(const RCPtr<ZQ::LKeyParam>& key) override {
    if (gLog) gLog->push_back("hook:" + Narrow(GetName()) + (key->key.GetVirtualKey() == 9 ? " tab" : ""));
    return 1;
  }
  int OnCommand(const RCPtr<ZQ::LNotificationDistributor>& sender, const RCPtr<ZQ::LNotification>& n) {
    (void)sender;
    if (gLog) gLog->push_back(Narrow(GetName()) + ":" + Narrow(WString(n->GetNameID())));
    return 0;
  }
  bool CanLoseFocus() override { return !keepsFocus; }
  bool keepsFocus = false;
  void ListenFor(const char16_t* command) {
    GetHandler()->InsertHandler(static_cast<ZQ::LNotificationHandler<LControl>::Member>(&KeyProbe::OnCommand),
                                nullptr, command);
  }
};

KeyCode Key(const char16_t* name, int32_t modifiers = 0) {
  return KeyCode::FromKey(ZQ::GetVirtualKeyByName(name), true, false, modifiers);
}
const KeyCode kTab = KeyCode::FromKey(9, true, false, 0);
const KeyCode kShiftTab = KeyCode::FromKey(9, true, false, KeyCode::kModShift);
const KeyCode kCtrlTab = KeyCode::FromKey(9, true, false, KeyCode::kModCtrl);

std::string Button(const std::string& name, int x, int tabStop, const std::string& params = "") {
  return Sub("Key", name,
             "XPositionAbs=\"" + std::to_string(x) +
                 "\" YPositionAbs=\"10\" XSizeAbs=\"40\" YSizeAbs=\"20\" "
                 "TabStop=\"" +
                 std::to_string(tabStop) + "\"",
             params.empty() ? "" : "<CreateParamList>" + params + "</CreateParamList>");
}

std::string Param(const std::string& id, const std::string& value) {
  return "<CreateParam ID=\"" + id + "\">" + value + "</CreateParam>";
}

class ControlFocus : public ZQTest::InputScene {
 protected:
  void SetUp() override {
    gLog = &log;
    app.factory->RegisterControlClass(u"Key", &ZQ::CreateControlOf<KeyProbe>);
  }
  void TearDown() override {
    InputScene::TearDown();
    gLog = nullptr;
  }

  // mainControl: "panel" with b3, b1, b2 (TabStops 3, 1, 2) and a label
  // that may not hold the focus; "side" with c1 and b9 (WANTS_TAB).
  // b1 and b3 bind F2, b2 and b3 bind F3, the panel binds F4; the root
  // window binds F8, the application F9.
  void LoadPanel() {
    Load(Sub("Key", "mainControl", "XSizeAbs=\"300\" YSizeAbs=\"200\"",
             Sub("Key", "panel", "XSizeAbs=\"300\" YSizeAbs=\"100\" TabStop=\"1\"",
                 Button("b3", 100, 3) + Button("b1", 10, 1) + Button("b2", 55, 2) +
                     Button("label", 150, 4, Param("NOT_FOCUSABLE", "True"))) +
                 Sub("Key", "side", "YPositionAbs=\"100\" XSizeAbs=\"300\" YSizeAbs=\"100\" TabStop=\"2\"",
                     Button("c1", 10, 0) + Button("b9", 200, 9, Param("WANTS_TAB", "true")))),
         {{"Key|b1", {{"LHK.NID_F2_B1", "VKEY_F2"}}},
          {"Key|b3", {{"LHK.NID_F2_B3", "VKEY_F2"}, {"LHK.NID_F3_B3", "VKEY_F3"}}},
          {"Key|b2", {{"LHK.NID_F3_B2", "VKEY_F3"}}},
          {"Key|panel", {{"LHK.NID_F4_PANEL", "VKEY_F4"}}}});
    for (const char16_t* name : {u"b1", u"b2", u"b3", u"panel"}) {
      for (const char16_t* command :
           {u"NID_F2_B1", u"NID_F2_B3", u"NID_F3_B3", u"NID_F3_B2", u"NID_F4_PANEL"})
        Get(name)->ListenFor(command);
    }
    root->hotKeys = ZQ::LGlobalHotKeyManager::Create(
        RCPtr<ZQ::LNotificationReceiver>(new ZQTest::HotKeyTarget("root", &log)));
    root->hotKeys->GetBindings().Add(Key(u"VKEY_F8"), u"NID_ROOT_KEY");
    app.SetHotKeyTarget(RCPtr<ZQ::LNotificationReceiver>(new ZQTest::HotKeyTarget("app", &log)));
    app.GetHotKeyManager()->GetBindings().Add(Key(u"VKEY_F9"), u"NID_APP_KEY");
    window->active = true;
  }
  KeyProbe* Get(const char16_t* name) { return dynamic_cast<KeyProbe*>(Find(name)); }
  std::string Focus() { return root->focus ? Narrow(root->focus->GetName()) : "none"; }

  std::vector<std::string> log;
};

// One table of keys: the control that has the focus, the keys pressed, and
// where the focus is after each, and what the keys did.
TEST_F(ControlFocus, KeysTravelFromTheFocusedControlToTheHotKeys) {
  struct Row {
    const char* name;
    const char16_t* focused;  // null: nothing has the focus
    std::vector<KeyCode> keys;
    std::vector<std::string> focus;  // after each key
    std::vector<std::string> did;
  };
  const Row rows[] = {
      {"Tab visits the TabStops 1, 2, 3 and wraps",
       u"b1",
       {kTab, kTab, kTab},
       {"b2", "b3", "b1"},
       {"hook:b1 tab", "hook:b2 tab", "hook:b3 tab"}},
      {"Shift+Tab the other way",
       u"b1",
       {kShiftTab, kShiftTab, kShiftTab},
       {"b3", "b2", "b1"},
       {"hook:b1 tab", "hook:b3 tab", "hook:b2 tab"}},
      {"WANTS_TAB keeps Tab", u"b9", {kTab}, {"b9"}, {"hook:b9 tab"}},
      {"Ctrl+Tab leaves the container", u"b1", {kCtrlTab}, {"c1"}, {"hook:b1 tab"}},
      {"own binding first", u"b1", {Key(u"VKEY_F2")}, {"b1"}, {"b1:NID_F2_B1"}},
      {"siblings before and after: the one before",
       u"b2",
       {Key(u"VKEY_F2")},
       {"b2"},
       {"hook:b2", "b1:NID_F2_B1"}},
      {"siblings both after: the higher tab position",
       u"b1",
       {Key(u"VKEY_F3")},
       {"b1"},
       {"hook:b1", "b3:NID_F3_B3"}},
      {"the root window's hot keys", u"b1", {Key(u"VKEY_F8")}, {"b1"}, {"hook:b1", "root:NID_ROOT_KEY"}},
      {"an unbound key ends at the application's hot keys",
       u"b1",
       {Key(u"VKEY_F9")},
       {"b1"},
       {"hook:b1", "app:NID_APP_KEY"}},
      {"keys of the top control skip its children's bindings",
       nullptr,
       {Key(u"VKEY_F4"), Key(u"VKEY_F9")},
       {"none", "none"},
       {"hook:mainControl", "hook:mainControl", "app:NID_APP_KEY"}},
      {"another container's bindings are not reached", u"c1", {Key(u"VKEY_F4")}, {"c1"}, {"hook:c1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoadPanel();
    if (r.focused) {
      ASSERT_GE(Get(r.focused)->TakeFocus(true), 0);
    }
    log.clear();
    std::vector<std::string> focus;
    for (const KeyCode& k : r.keys) {
      root->PressKey(k);
      focus.push_back(Focus());
    }
    EXPECT_EQ(focus, r.focus);
    EXPECT_EQ(log, r.did);
    Reset();
  }
}

TEST_F(ControlFocus, FocusPathFlagsFollowTheHolder) {
  LoadPanel();
  KeyProbe* b2 = Get(u"b2");
  KeyProbe* panel = Get(u"panel");
  ASSERT_GE(b2->TakeFocus(true), 0);
  EXPECT_TRUE(b2->HasFocus());
  EXPECT_TRUE(panel->ContainsFocus() && !panel->HasFocus());
  EXPECT_TRUE(top->ContainsFocus());
  EXPECT_EQ(panel->GetFocusPathChild(), b2);
  ASSERT_GE(Get(u"c1")->TakeFocus(true), 0);
  EXPECT_FALSE(b2->HasFocus());
  EXPECT_FALSE(panel->ContainsFocus());
  EXPECT_TRUE(Get(u"side")->ContainsFocus());
  EXPECT_EQ(root->lastFocus, b2);
  // Hiding the holder gives the focus to its container's first focusable
  // child; disabling a container that holds it moves it to the next one
  // that can.
  Get(u"c1")->SetVisible(false);
  EXPECT_EQ(Focus(), "b9");
  ASSERT_GE(Get(u"b3")->TakeFocus(true), 0);
  panel->SetEnabled(false);
  EXPECT_FALSE(Get(u"b3")->HasFocus());
  EXPECT_FALSE(panel->ContainsFocus());
  EXPECT_EQ(Focus(), "b9");
}

// A holder that refuses to lose the focus keeps it against Tab, a press and
// a direct request.
TEST_F(ControlFocus, AHolderMayRefuseToLoseTheFocus) {
  LoadPanel();
  KeyProbe* b1 = Get(u"b1");
  ASSERT_GE(b1->TakeFocus(true), 0);
  b1->keepsFocus = true;
  root->PressKey(kTab);
  EXPECT_EQ(Focus(), "b1");
  root->PressButton(ZQ::kMouseLeft, At(60, 20));
  root->ReleaseButton(ZQ::kMouseLeft, At(60, 20));
  EXPECT_EQ(Focus(), "b1");
  EXPECT_EQ(Get(u"c1")->TakeFocus(true), ZQ::ZQ_E_FAIL);
  EXPECT_TRUE(b1->HasFocus());
  b1->keepsFocus = false;
  root->PressKey(kTab);
  EXPECT_EQ(Focus(), "b2");
}

// A holder whose size becomes 0 hands the focus to its parent, which
// passes it to its first focusable child.
TEST_F(ControlFocus, AHolderShrunkToNothingHandsTheFocusOn) {
  LoadPanel();
  ASSERT_GE(Get(u"b2")->TakeFocus(true), 0);
  Get(u"b2")->GetLayout()->XSizeAbs = 0;
  EXPECT_EQ(Get(u"b2")->RecalculateLayout(), ZQ::ZQ_S_OK);
  EXPECT_FALSE(Get(u"b2")->HasFocus());
  EXPECT_EQ(Focus(), "b1");
}

// A holder closed while nothing else can take the focus leaves no holder
// behind in its window.
TEST_F(ControlFocus, AClosedHolderIsForgotten) {
  Load(Sub(
      "Key", "mainControl", "XSizeAbs=\"300\" YSizeAbs=\"200\"",
      "<CreateParamList>" + Param("NOT_FOCUSABLE", "True") + "</CreateParamList>" + Button("only", 10, 1)));
  LControl* only = Find(u"only");
  only->SetFocusIndependent(true);  // focusable under a top control that is not
  ASSERT_GE(only->TakeFocus(true), 0);
  ASSERT_EQ(root->focus, only);
  ASSERT_EQ(top->RemoveChildControl(RCPtr<LControl>(only)), ZQ::ZQ_S_OK);
  root->Idle();
  EXPECT_EQ(root->focus, nullptr);
  EXPECT_FALSE(top->ContainsFocus());
  EXPECT_EQ(root->PressKey(KeyCode::FromKey(0x71, true, false, 0)), ZQ::ZQ_S_FALSE);  // to the top control
}

// NOT_FOCUSABLE makes TabStop negative; focusable again, it is positive
// (0 becomes -1 and comes back as 1).
TEST_F(ControlFocus, NotFocusableFollowsTheSignOfTabStop) {
  struct Row {
    int32_t tabStop, whenNotFocusable, whenFocusableAgain;
  };
  const Row rows[] = {{0, -1, 1}, {3, -3, 3}, {-2, -2, 2}};
  LoadPanel();
  LControl* c = Get(u"b2");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tabStop);
    c->SetNotFocusable(r.tabStop < 0);
    c->GetLayout()->TabStop = r.tabStop;
    c->SetNotFocusable(true);
    EXPECT_EQ(c->GetLayout()->TabStop, r.whenNotFocusable);
    EXPECT_TRUE(c->IsNotFocusable(false));
    c->SetNotFocusable(false);
    EXPECT_EQ(c->GetLayout()->TabStop, r.whenFocusableAgain);
    EXPECT_FALSE(c->IsNotFocusable(false));
  }
  EXPECT_EQ(Get(u"label")->GetLayout()->TabStop, -4);  // from the create parameter
  // A control marked not focusable that has the focus gives it up.
  ASSERT_GE(c->TakeFocus(true), 0);
  c->SetNotFocusable(true);
  EXPECT_FALSE(c->HasFocus());
}

// A press on the label gives the panel's first focusable child (in tab
// order) the focus, unless another child already has it.
TEST_F(ControlFocus, PressOnALabelFocusesTheContainer) {
  LoadPanel();
  root->PressButton(ZQ::kMouseLeft, At(160, 20));
  root->ReleaseButton(ZQ::kMouseLeft, At(160, 20));
  EXPECT_EQ(Focus(), "b1");
  ASSERT_GE(Get(u"b3")->TakeFocus(true), 0);
  root->PressButton(ZQ::kMouseLeft, At(160, 20));
  root->ReleaseButton(ZQ::kMouseLeft, At(160, 20));
  EXPECT_EQ(Focus(), "b3");
  // A press on a focusable control takes the focus.
  root->PressButton(ZQ::kMouseLeft, At(60, 20));
  root->ReleaseButton(ZQ::kMouseLeft, At(60, 20));
  EXPECT_EQ(Focus(), "b2");
}

TEST_F(ControlFocus, KeysForHiddenOrDisabledControlsAreDropped) {
  LoadPanel();
  KeyProbe* b1 = Get(u"b1");
  ASSERT_GE(b1->TakeFocus(true), 0);
  log.clear();
  EXPECT_EQ(static_cast<ZQ::UITarget*>(b1)->OnKeyDown(nullptr), ZQ::ZQ_S_FALSE);
  Get(u"panel")->GetLayout()->enabled = false;  // behind the control's back: only the key sees it
  EXPECT_EQ(static_cast<ZQ::UITarget*>(b1)->OnKeyDown(ZQ::LKeyParam::Create(Key(u"VKEY_F2"), true)),
            ZQ::ZQ_S_FALSE);
  EXPECT_TRUE(log.empty());
  Get(u"panel")->GetLayout()->enabled = true;
  // Bindings are asked of the control's own table.
  EXPECT_TRUE(b1->HasKeyBinding(u"NID_F2_B1"));
  EXPECT_TRUE(b1->GetKeyBindings(u"NID_F2_B1").Matches(Key(u"VKEY_F2")));
  EXPECT_TRUE(b1->GetKeyBindings(u"NID_NONE").IsNoKey());
}

}  // namespace
