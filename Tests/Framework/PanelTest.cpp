// The panel: Tab focus movement through nested panels, keys travelling up
// the chain of panels to the application's hot keys, a nested panel
// answering its parent's sibling keys for its own children, and the
// sibling-key subscription of a panel with and without parent.
#include <gtest/gtest.h>

#include <string>

#include "ControlProbe.h"
#include "Controls/Panel.h"
#include "Controls/ScrollView.h"
#include "Controls/Scrollbar.h"
#include "ScrollSkin.h"
#include "TestApplication.h"

namespace {

using ZQ::KeyCode;
using ZQ::LControl;
using ZQ::LPanel;
using ZQ::PointT;
using ZQ::RCPtr;

constexpr uint32_t kTab = 0x20090000u;

std::string Doc(const std::string& skins) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kelvra_Skin_Definitions><Application Name=\"App\"><Skins>"
         "<Skin Name=\"S\">" +
         skins + "</Skin></Skins></Application></Kelvra_Skin_Definitions>";
}

std::string Child(const char* cls, const char* name, int tabStop, const std::string& inside = "") {
  return std::string("<SubControl Class=\"") + cls + "\" Name=\"" + name + "\" TabStop=\"" + std::to_string(tabStop) +
         "\" XSizeAbs=\"20\" YSizeAbs=\"20\">" + inside + "</SubControl>";
}

// A top control of class cls holding a, a nested panel "inner" (x, y) and b,
// in that tab order.
std::string Tree(const char* cls, const char* name) {
  return Child(cls, name, 0,
               Child("Content", "a", 1) +
                   Child("Framework.Panel", "inner", 2, Child("Content", "x", 1) + Child("Content", "y", 2)) +
                   Child("Content", "b", 3));
}

class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string doc = Doc(Tree("Framework.Panel", "panelTop") + Tree("Content", "plainTop"));
    ASSERT_EQ(app.factory->ParseXML(doc.data(), doc.size()), ZQ::ZQ_S_OK);
    app.RegisterPlainControls();
    window = app.OpenWindow();
    root = window->GetTestRootWindow();
  }
  void TearDown() override {
    for (const auto& w : app.windows) w->GetTestRootWindow()->ReleaseTopControl();
  }
  LControl* Top(const char16_t* name) {
    EXPECT_EQ(root->SetTopControlByName(name), ZQ::ZQ_S_OK);
    return root->GetTopControl();
  }
  LControl* Find(LControl* top, const char16_t* path) {
    LControl* c = top;
    std::u16string rest(path);
    while (c && !rest.empty()) {
      const size_t dot = rest.find(u'.');
      c = c->FindChildControl(WStringOf(rest.substr(0, dot))).Get();
      rest = dot == std::u16string::npos ? u"" : rest.substr(dot + 1);
    }
    return c;
  }
  static ZQ::WString WStringOf(const std::u16string& s) { return ZQ::WString(s.c_str()); }
  std::string FocusName() const { return root->focus ? ZQTest::Narrow(root->focus->GetName()) : "-"; }

  KrTest::TestApplication app;
  KrTest::TestOSWindow* window = nullptr;
  KrTest::TestRootWindow* root = nullptr;
};

TEST_F(Panel, ClassNamesOfTheSkin) {
  // The skin's class names make the framework's containers.
  const struct {
    const char16_t* cls;
    bool panel;
  } rows[] = {{u"Framework.Panel", true},
              {u"Framework.ScrollChannel", true},
              {u"Framework.ComboSlider.DropDownPanel", true},
              {u"Framework.ScrollBar", false}};
  for (const auto& r : rows) {
    RCPtr<LControl> made = app.factory->CreateControl(ZQTest::Descriptor(r.cls, u"made"), nullptr);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->IsCreated());
    EXPECT_EQ(dynamic_cast<LPanel*>(made.Get()) != nullptr, r.panel) << ZQTest::Narrow(r.cls);
    EXPECT_EQ(dynamic_cast<ZQ::LScrollbar*>(made.Get()) != nullptr, !r.panel) << ZQTest::Narrow(r.cls);
  }
}

TEST_F(Panel, TabThroughNestedPanels) {
  struct Row {
    const char* what;
    const char16_t* top;
    const char16_t* from;
    uint32_t modifiers;
    const char* to;
  };
  const uint32_t shift = KeyCode::kShift;
  const Row rows[] = {
      {"within the nested panel", u"panelTop", u"inner.x", 0, "y"},
      {"from its last child to the control after it", u"panelTop", u"inner.y", 0, "b"},
      {"into the nested panel", u"panelTop", u"a", 0, "x"},
      {"a top-level panel wraps", u"panelTop", u"b", 0, "a"},
      {"Shift+Tab out of the nested panel backwards", u"panelTop", u"inner.x", shift, "a"},
      {"Shift+Tab wraps backwards at the top", u"panelTop", u"a", shift, "b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LControl* top = Top(r.top);
    ASSERT_TRUE(top);
    LControl* from = Find(top, r.from);
    ASSERT_TRUE(from);
    ASSERT_GE(from->TakeFocus(true), 0);
    ASSERT_EQ(root->focus, from);
    root->PressKey(KeyCode{kTab | r.modifiers, 0, false});
    EXPECT_EQ(FocusName(), r.to);
  }
}

TEST_F(Panel, CtrlTabLeavesANestedPanelAtOnce) {
  // Ctrl+Tab from x: the nested panel does not try y but hands the key up
  // at once; a top-level panel ends it there (the window's own focus
  // cycling is not the panel's).
  LControl* top = Top(u"panelTop");
  LControl* x = Find(top, u"inner.x");
  LControl* inner = Find(top, u"inner");
  ASSERT_GE(x->TakeFocus(true), 0);
  RCPtr<ZQ::LKeyParam> key = ZQ::LKeyParam::Create(KeyCode{kTab | KeyCode::kCtrl, 0, false}, true);
  key->path.Add(RCPtr<ZQ::LRefCountedObject>(x));
  EXPECT_EQ(inner->MoveFocus(key), ZQ::ZQ_S_FALSE);
  ASSERT_EQ(key->path.GetCount(), 3);
  EXPECT_EQ(key->path.GetAtConstPtr(1)->Get(), static_cast<ZQ::LRefCountedObject*>(inner));
  EXPECT_EQ(key->path.GetAtConstPtr(2)->Get(), static_cast<ZQ::LRefCountedObject*>(top));
  EXPECT_EQ(root->focus, x);
  // Under a plain control the key goes on up the same way.
  top = Top(u"plainTop");
  x = Find(top, u"inner.x");
  ASSERT_GE(x->TakeFocus(true), 0);
  root->PressKey(KeyCode{kTab | KeyCode::kCtrl, 0, false});
  EXPECT_NE(FocusName(), "y");
}

TEST_F(Panel, AHiddenStartStillEndsTheSearch) {
  // The start of the search (b) is hidden after the key set out; the only
  // other child shown (a) cannot hold the focus. The search comes back to a
  // and ends there instead of going round for ever.
  LControl* top = Top(u"panelTop");
  LControl* a = Find(top, u"a");
  LControl* b = Find(top, u"b");
  Find(top, u"inner")->SetVisible(false);
  a->SetNotFocusable(true);
  ASSERT_GE(b->TakeFocus(true), 0);
  b->SetVisible(false);
  LControl* focus = root->focus;
  RCPtr<ZQ::LKeyParam> key = ZQ::LKeyParam::Create(KeyCode{kTab, 0, false}, false);
  key->path.Add(RCPtr<ZQ::LRefCountedObject>(b));
  EXPECT_EQ(top->MoveFocus(key), ZQ::ZQ_S_FALSE);
  EXPECT_EQ(root->focus, focus);
}

TEST_F(Panel, KeysTravelUpThePanelsToTheHotKeys) {
  LControl* top = Top(u"panelTop");
  LControl* x = Find(top, u"inner.x");
  ASSERT_GE(x->TakeFocus(true), 0);
  const KeyCode f5{0x20740000u, 0, false};
  // Unbound: nobody takes it.
  EXPECT_EQ(root->PressKey(f5), ZQ::ZQ_S_FALSE);
  // Bound in the application's hot keys: the key gets there through both
  // panels.
  ASSERT_EQ(app.GetHotKeyManager()->GetBindings().Add(f5, u"CMD_REFRESH"), ZQ::ZQ_S_OK);
  RCPtr<ZQ::LKeyParam> key = ZQ::LKeyParam::Create(f5, true);
  key->path.Add(RCPtr<ZQ::LRefCountedObject>(x));
  EXPECT_EQ(Find(top, u"inner")->ProcessKey(key), ZQ::ZQ_S_OK);
  ASSERT_EQ(key->path.GetCount(), 2);
  EXPECT_EQ(key->path.GetAtConstPtr(1)->Get(), static_cast<ZQ::LRefCountedObject*>(Find(top, u"inner")));
  EXPECT_EQ(root->PressKey(f5), ZQ::ZQ_S_OK);
}

TEST_F(Panel, SubscriptionsToTheParentsSiblingKeys) {
  LControl* top = Top(u"panelTop");
  auto* panelTop = dynamic_cast<LPanel*>(top);
  auto* inner = dynamic_cast<LPanel*>(Find(top, u"inner"));
  ASSERT_TRUE(panelTop);
  ASSERT_TRUE(inner);
  // Without a parent nothing is subscribed.
  EXPECT_FALSE(panelTop->GetPanelHandler());
  ASSERT_TRUE(inner->GetPanelHandler());
  EXPECT_TRUE(inner->GetPanelHandler()->HasHandler(top, u"NID_SIBLING_KEY"));
}

TEST_F(Panel, ANestedViewsBarAnswersForItsPanel) {
  // A scrolled view nested in a panel: the key of a sibling of the view,
  // offered by their parent to its subscribers, reaches the view's bar
  // through the view.
  ZQTest::ScrollSkinOptions o;
  std::string doc = ZQTest::ScrollSkinDocument(o);
  const std::string viewOpen = "<SubControl Class=\"Framework.Panel\" Name=\"view\"";
  const size_t at = doc.find(viewOpen);
  doc.insert(at, "<SubControl Class=\"Framework.Panel\" Name=\"outer\" XSizeAbs=\"300\" YSizeAbs=\"200\">" +
                     Child("Content", "sibling", 1));
  const size_t end = doc.find("</Skin></Skins>");
  doc.insert(end, "</SubControl>");
  KrTest::TestApplication local;
  ASSERT_EQ(local.factory->ParseXML(doc.data(), doc.size()), ZQ::ZQ_S_OK);
  local.RegisterPlainControls();
  KrTest::TestOSWindow* w = local.OpenWindow();
  ASSERT_EQ(w->GetTestRootWindow()->SetTopControlByName(u"outer"), ZQ::ZQ_S_OK);
  LControl* outer = w->GetRootWindow()->GetTopControl();
  auto* view = dynamic_cast<ZQ::LScrollView*>(outer->FindChildControl(u"view").Get());
  ASSERT_TRUE(view);
  view->SetClientExtent(PointT<double>(0, 1000));
  LControl* sibling = outer->FindChildControl(u"sibling").Get();
  ASSERT_GE(sibling->TakeFocus(true), 0);
  EXPECT_EQ(w->GetTestRootWindow()->PressKey(KeyCode{KeyCode::kEnd, 0, false}), ZQ::ZQ_S_OK);
  EXPECT_EQ(view->GetVerticalBar()->GetNormalizedValue(), 1.0);
  EXPECT_EQ(view->GetScrollOffset().y, 900);
  w->GetTestRootWindow()->ReleaseTopControl();
}

}  // namespace
