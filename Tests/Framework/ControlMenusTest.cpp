// Tooltips and context menus with the control library's doubles: a cut-off
// label shown as the tip of the skin's "toolTip", the menus of a control's
// "CONTEXT_MENU" entries, a right click opening the skin's "contextMenu",
// and menu commands that act as their hot keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InputScene.h"
#include "RecordingRenderer.h"

namespace {

using ZQ::KeyCode;
using ZQ::LControl;
using ZQ::LMenuDescriptor;
using ZQ::RCPtr;
using ZQ::WString;
using ZQTest::Narrow;
using ZQTest::Probe;
using ZQTest::Sub;

std::vector<std::string>* gLog = nullptr;

// A control whose properties a test gives, which records the popup it
// opens.
class MenuProbe : public Probe {
 public:
  using Probe::Probe;
  RCPtr<ZQ::LStringTable> GetProperties() override { return props ? props : LControl::GetProperties(); }
  void OnContextMenuOpening(ZQ::LPopupMenu* popup) override {
    opening = popup;
    placedWhenOpening = dynamic_cast<KrTest::TestPopupMenu*>(popup)->placed;
  }
  RCPtr<ZQ::LStringTable> props;
  ZQ::LPopupMenu* opening = nullptr;
  bool placedWhenOpening = true;
};

// The tree of a menu: "label=command", submenus in parentheses.
std::string Tree(const LMenuDescriptor& menu) {
  std::string out;
  for (int i = 0; i < menu.GetItemCount(); ++i) {
    const ZQ::LMenuItemDescriptor& item = *menu.GetItem(i);
    const std::string s = item.HasItems() ? Narrow(item.label) + "(" + Tree(item) + ")"
                                          : Narrow(item.label) + "=" + Narrow(item.command);
    out += (out.empty() ? "" : " ") + s;
  }
  return out;
}

class ControlMenus : public ZQTest::InputScene {
 protected:
  void SetUp() override {
    gLog = &log;
    app.RegisterControlLibraryDoubles();
    app.factory->RegisterControlClass(u"Menu", &ZQ::CreateControlOf<MenuProbe>);
  }
  void TearDown() override {
    InputScene::TearDown();
    gLog = nullptr;
  }

  // mainControl with a button "long" (a 40-pixel look, text box 4 pixels in
  // from each side, a label), a button "quiet" without label or tip, a
  // "holder" with a tip whose "inner" uses its parent's tip, and a menu
  // control "m"; the skin's top-level "toolTip" and "contextMenu".
  void LoadScene(bool withToolTip = true) {
    const std::string tip =
        withToolTip ? Sub("Framework.ToolTip", "toolTip", "XSizeAbs=\"10\" YSizeAbs=\"10\"") : "";
    Load(Sub("Menu", "mainControl", "XSizeAbs=\"300\" YSizeAbs=\"200\"",
             Sub("Framework.Button", "long",
                 "XPositionAbs=\"10\" YPositionAbs=\"10\" XSizeAbs=\"40\" YSizeAbs=\"20\"", "", "text") +
                 Sub("Framework.Button", "short",
                     "XPositionAbs=\"10\" YPositionAbs=\"150\" XSizeAbs=\"40\" YSizeAbs=\"20\"", "", "text") +
                 Sub("Framework.Button", "quiet",
                     "XPositionAbs=\"60\" YPositionAbs=\"10\" XSizeAbs=\"40\" YSizeAbs=\"20\"", "", "text") +
                 Sub("Menu", "holder",
                     "XPositionAbs=\"110\" YPositionAbs=\"10\" XSizeAbs=\"80\" YSizeAbs=\"80\"",
                     Sub("Menu", "inner",
                         "XPositionAbs=\"10\" YPositionAbs=\"10\" XSizeAbs=\"20\" YSizeAbs=\"20\"",
                         "<CreateParamList><CreateParam ID=\"USE_PARENT_TOOLTIP\">true</CreateParam>"
                         "</CreateParamList>")) +
                 Sub("Menu", "m",
                     "XPositionAbs=\"200\" YPositionAbs=\"100\" XSizeAbs=\"50\" YSizeAbs=\"50\"")) +
             tip + Sub("Framework.PopupMenu", "contextMenu", "XSizeAbs=\"80\" YSizeAbs=\"60\""),
         {{"Menu|long", {{"LABEL", "A label wider than the box"}, {"TOOLTIP", "unused"}}},
          {"Menu|short", {{"LABEL", "i"}, {"TOOLTIP", "Short"}}},
          {"Menu|holder", {{"TOOLTIP", "The holder"}}}});
    // Texts are measured by the recording renderer, a fixed width a
    // character.
    window->SetRenderer(renderer.Get());
    root->hotKeys = ZQ::LGlobalHotKeyManager::Create(
        RCPtr<ZQ::LNotificationReceiver>(new ZQTest::HotKeyTarget("root", &log)));
    root->hotKeys->GetBindings().Add(KeyCode::FromKey(0x70, true, false, 0), u"NID_PASTE");
    app.SetHotKeyTarget(RCPtr<ZQ::LNotificationReceiver>(new ZQTest::HotKeyTarget("app", &log)));
    app.GetHotKeyManager()->GetBindings().Add(KeyCode::FromKey(0x71, true, false, 0), u"NID_CUT");
  }
  MenuProbe* M() { return dynamic_cast<MenuProbe*>(Find(u"m")); }
  KrTest::TestToolTip* TipOf(const char16_t* name) {
    return dynamic_cast<KrTest::TestToolTip*>(Find(name)->FindChildControl(u"toolTip").Get());
  }

  std::vector<std::string> log;
  RCPtr<ZQTest::LRecordingRenderer> renderer{new ZQTest::LRecordingRenderer()};
};

TEST_F(ControlMenus, ACutOffLabelBecomesTheTooltip) {
  LoadScene();
  LControl* cut = Find(u"long");
  LControl* quiet = Find(u"quiet");
  ASSERT_TRUE(dynamic_cast<KrTest::TestButton*>(cut));
  EXPECT_TRUE(cut->IsTextTruncated());
  EXPECT_FALSE(quiet->IsTextTruncated());  // no label: no width
  EXPECT_FALSE(Find(u"short")->IsTextTruncated());
  EXPECT_EQ(Find(u"short")->GetToolTip(), u"Short");
  EXPECT_FALSE(top->IsTextTruncated());  // no label in a look without a text box
  EXPECT_EQ(cut->GetToolTip(), u"A label wider than the box");

  root->MovePointer(At(20, 20));
  KrTest::TestToolTip* tip = TipOf(u"long");
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->GetLabel(), u"A label wider than the box");
  EXPECT_EQ(tip->layouts, 1);
  EXPECT_FALSE(tip->IsClipped());
  EXPECT_EQ(root->hover.Get(), cut);  // the tip is not under the pointer

  // Away from it, the tip is dismissed; an empty tip shows nothing.
  root->MovePointer(At(70, 20));
  EXPECT_FALSE(tip->IsVisible(false));
  EXPECT_GE(tip->dismissedAt, 0);
  EXPECT_FALSE(TipOf(u"quiet"));
  root->Idle();
  EXPECT_FALSE(TipOf(u"long"));  // closed at the tick

  // A control using its parent's tip shows the parent's.
  root->MovePointer(At(125, 25));
  EXPECT_EQ(root->hover.Get(), Find(u"inner"));
  ASSERT_TRUE(TipOf(u"holder"));
  EXPECT_EQ(TipOf(u"holder")->GetLabel(), u"The holder");
  EXPECT_FALSE(TipOf(u"inner"));
  root->MovePointer(At(150, 80));  // the holder itself: the same owner, the same tip
  ASSERT_TRUE(TipOf(u"holder"));
  EXPECT_EQ(TipOf(u"holder")->layouts, 1);
}

TEST_F(ControlMenus, NoToolTipWithoutTheSkinsDescriptor) {
  LoadScene(false);
  root->MovePointer(At(20, 20));
  EXPECT_EQ(Find(u"long")->GetChildren().GetCount(), 0);
  EXPECT_EQ(Find(u"long")->ShowToolTip(true), ZQ::ZQ_S_OK);
  EXPECT_EQ(Find(u"long")->GetChildren().GetCount(), 0);
}

TEST_F(ControlMenus, ContextMenusFromProperties) {
  struct Row {
    const char* name;
    std::map<WString, WString> entries;
    std::vector<std::string> menus;
  };
  const Row rows[] = {
      {"one menu", {{u"CONTEXT_MENU.0.a", u"A"}, {u"CONTEXT_MENU.1.b", u"B"}}, {"A=a B=b"}},
      {"paths without positions: one (empty) menu",
       {{u"CONTEXT_MENU.File.Open", u"O"}, {u"CONTEXT_MENU.File.Close", u"C"}},
       {""}},
      {"groups 2 and 1: two menus, group 1 first",
       {{u"CONTEXT_MENU2.0.b", u"B"}, {u"CONTEXT_MENU1.0.a", u"A"}},
       {"A=a", "B=b"}},
      {"groups 1 and 10 stay apart",
       {{u"CONTEXT_MENU1.0.a", u"A"}, {u"CONTEXT_MENU10.0.x", u"X"}, {u"CONTEXT_MENU10.1.y", u"Y"}},
       {"A=a", "X=x Y=y"}},
      {"the single form wins over groups",
       {{u"CONTEXT_MENU.0.a", u"A"}, {u"CONTEXT_MENU1.0.b", u"B"}},
       {"A=a"}},
      {"a key without a dot names no group", {{u"CONTEXT_MENUX", u"X"}}, {}},
      {"no entries", {{u"OTHER.0.a", u"A"}}, {}},
  };
  LoadScene();
  MenuProbe* m = M();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    m->props = ZQ::LStringTable::Create(r.entries);
    std::vector<RCPtr<LMenuDescriptor>> menus;
    EXPECT_EQ(m->BuildContextMenus(menus), ZQ::ZQ_S_FALSE);
    std::vector<std::string> trees;
    for (const RCPtr<LMenuDescriptor>& menu : menus) trees.push_back(Tree(*menu));
    EXPECT_EQ(trees, r.menus);
  }
}

TEST_F(ControlMenus, ARightClickOpensThePopupAndItsCommandsActAsHotKeys) {
  LoadScene();
  MenuProbe* m = M();
  const RCPtr<LMenuDescriptor> first = LMenuDescriptor::BuildFromPaths(
      {{u"0.NID_CUT", u"Cut|Cuts the selection"}, {u"1.NID_LOCAL", u"Local"}});
  const RCPtr<LMenuDescriptor> second = LMenuDescriptor::BuildFromPaths(
      {{u"0.NID_CUT", u"Cut"}, {u"1.Edit.", u"Edit"}, {u"Edit.0.NID_PASTE", u"Paste"}});
  const auto registered = [&](const char16_t* command) {
    return m->GetHandler()->HasHandler(nullptr, command);
  };

  // Only commands bound to hot keys are registered; a new menu's are
  // registered after the old one's were removed.
  EXPECT_EQ(m->SetContextMenu(first), ZQ::ZQ_S_OK);
  EXPECT_TRUE(registered(u"NID_CUT"));
  EXPECT_FALSE(registered(u"NID_LOCAL"));
  EXPECT_FALSE(registered(u"NID_PASTE"));
  EXPECT_EQ(m->SetContextMenu(second), ZQ::ZQ_S_OK);
  EXPECT_TRUE(registered(u"NID_CUT"));    // in both menus
  EXPECT_TRUE(registered(u"NID_PASTE"));  // from the submenu
  EXPECT_EQ(m->RegisterMenuCommands(nullptr, true), ZQ::ZQ_E_INVALIDARG);

  root->MovePointer(At(220, 120));
  root->PressButton(ZQ::kMouseRight, At(220, 120));
  root->ReleaseButton(ZQ::kMouseRight, At(220, 120));
  auto* popup = dynamic_cast<KrTest::TestPopupMenu*>(m->FindChildControl(u"contextMenu").Get());
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->GetMenu(), second);
  // Items show the names of their hot keys.
  EXPECT_EQ(second->GetItem(0)->shortcutText, u"VKEY_F2");
  EXPECT_EQ(second->GetItem(1)->GetItem(0)->shortcutText, u"VKEY_F1");
  EXPECT_EQ(m->opening, popup);
  EXPECT_FALSE(m->placedWhenOpening);  // the hook runs before it is placed
  EXPECT_TRUE(popup->placed);
  EXPECT_TRUE(popup->IsVisible(false));

  // Choosing an item does what its hot key does.
  EXPECT_EQ(popup->Choose(0), ZQ::ZQ_S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"app:NID_CUT"}));
  root->Idle();
  EXPECT_FALSE(m->FindChildControl(u"contextMenu"));

  root->PressButton(ZQ::kMouseRight, At(220, 120));
  root->ReleaseButton(ZQ::kMouseRight, At(220, 120));
  popup = dynamic_cast<KrTest::TestPopupMenu*>(m->FindChildControl(u"contextMenu").Get());
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->Choose(1), ZQ::ZQ_E_INVALIDARG);  // a submenu
  ZQ::PostNamedNotification(m, u"NID_PASTE", nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"app:NID_CUT", "root:NID_PASTE"}));

  // Dropping the menu drops its handlers.
  EXPECT_EQ(m->SetContextMenu(nullptr), ZQ::ZQ_S_OK);
  EXPECT_FALSE(registered(u"NID_CUT"));
  EXPECT_FALSE(registered(u"NID_PASTE"));
}

TEST_F(ControlMenus, APopupShowsItsItemsStatusText) {
  LoadScene();
  MenuProbe* m = M();
  const RCPtr<LMenuDescriptor> menu = LMenuDescriptor::BuildFromPaths(
      {{u"0.NID_CUT", u"Cut|Cuts the selection"}, {u"1.NID_LOCAL", u"Local"}});
  ASSERT_EQ(m->OpenContextMenu(menu), ZQ::ZQ_S_OK);
  auto* popup = dynamic_cast<KrTest::TestPopupMenu*>(m->FindChildControl(u"contextMenu").Get());
  ASSERT_TRUE(popup);
  popup->PointAt(0);
  EXPECT_EQ(app.statusText, u"Cuts the selection");
  popup->PointAt(1);  // no status text: the bar keeps what it shows
  EXPECT_EQ(app.statusText, u"Cuts the selection");
  EXPECT_EQ(popup->SetMenu(nullptr), ZQ::ZQ_E_INVALIDARG);
}

}  // namespace
