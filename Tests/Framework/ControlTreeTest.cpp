// The control factory and the control tree: registration, creation from
// descriptors and skins, the child list's orders and errors, the unclipped
// counts and the reference bookkeeping between parents and children.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/MenuDescriptor.h"
#include "Controls/ScrollView.h"
#include "ControlProbe.h"
#include "RecordingRenderer.h"
#include "TestApplication.h"
#include "ThrownMessage.h"

namespace {

using ZQ::LControl;
using ZQ::LControlDescriptor;
using ZQ::LLayoutDescriptor;
using ZQ::RCPtr;
using ZQ::WString;
using ZQTest::Child;
using ZQTest::Descriptor;
using ZQTest::MakeFirst;
using ZQTest::MakeSecond;
using ZQTest::Narrow;
using ZQTest::Order;
using ZQTest::Probe;

std::string Doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kelvra_Skin_Definitions><Application Name=\"App\">" + body +
         "</Application></Kelvra_Skin_Definitions>";
}

class ControlTree : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(Probe::alive, 0) << "controls leaked"; }
  ZQ::LControlFactory& Factory() { return *app.factory; }
  void Parse(const std::string& doc) { ASSERT_EQ(Factory().ParseXML(doc.data(), doc.size()), ZQ::ZQ_S_OK); }

  // The team skin's main control, 420 x 460, centred on the work area
  // (1920 x 1040): a window whose client area lies there shows it at its
  // origin. Null when it cannot be made the window's top control.
  LControl* OpenMainControl(KrTest::TestOSWindow** windowOut) {
    if (app.LoadSkinSources(u"::", 0x0409) != ZQ::ZQ_S_OK) return nullptr;
    app.RegisterPlainControls();
    KrTest::TestOSWindow* window = app.OpenWindow(ZQ::RectT<LONG>(750, 290, 420, 460));
    *windowOut = window;
    if (window->GetTestRootWindow()->SetTopControlByName(u"mainControl") != ZQ::ZQ_S_OK) return nullptr;
    return window->GetRootWindow()->GetTopControl();
  }

  KrTest::TestApplication app;
};

TEST_F(ControlTree, FactoryRegistrationAndLookup) {
  // The first registration wins; the second changes nothing and answers 0.
  EXPECT_EQ(Factory().RegisterControlClass(u"Framework.Button", &MakeFirst), ZQ::ZQ_S_OK);
  EXPECT_EQ(Factory().RegisterControlClass(u"Framework.Button", &MakeSecond), ZQ::ZQ_S_OK);
  RCPtr<LControlDescriptor> d = Descriptor(u"Framework.Button", u"b");
  RCPtr<LControl> made = Factory().CreateControl(d, nullptr);
  ASSERT_TRUE(made);
  EXPECT_EQ(static_cast<Probe*>(made.Get())->madeBy, 1);
  EXPECT_TRUE(made->IsCreated());
  EXPECT_EQ(made->GetName(), u"b");
  EXPECT_EQ(d->createFunction, &MakeFirst);  // kept in the descriptor

  // Lookups are exact: another case is another class, and the message does
  // not carry the class name.
  for (const char16_t* cls : {u"framework.button", u"Framework.Button ", u"Missing"}) {
    EXPECT_EQ(ZQTest::ThrownMessage<std::runtime_error>(
                  [&] { Factory().CreateControl(Descriptor(cls, u"x"), nullptr); }),
              "Runtime Error : ZQ::LControlFactory::GetControlCreateFunction : ControlBase\\ControlFactory : Line 51");
  }
}

TEST_F(ControlTree, SubControlsSkipDeferredAndSurviveFailures) {
  Factory().RegisterControlClass(u"Probe", &ZQ::CreateControlOf<Probe>);
  RCPtr<LControlDescriptor> root = Descriptor(u"Probe", u"root");
  Descriptor(u"Probe", u"a", root.Get());
  struct Deferral {
    const char16_t* name;
    const char16_t* value;
    bool made;
  };
  // DEFER_CREATE is true only for "true" trimmed and lower-cased.
  const Deferral rows[] = {{u"d1", u" TRUE\n", false}, {u"d2", u"True", false}, {u"d3", u"yes", true},
                           {u"d4", u"1", true}};
  for (const Deferral& r : rows) {
    RCPtr<LControlDescriptor> d = Descriptor(u"Probe", r.name, root.Get());
    d->SetCreateParams(ZQ::LStringTable::Create({{WString(u"DEFER_CREATE"), WString(r.value)}}));
  }
  Descriptor(u"Unregistered", u"broken", root.Get());
  Descriptor(u"Probe", u"a", root.Get());  // the name is taken: refused
  Descriptor(u"Probe", u"z", root.Get());

  RCPtr<LControl> top = Factory().CreateControl(root, nullptr);
  ASSERT_TRUE(top);
  EXPECT_EQ(Order(*top, 0), "ad3d4z");
  EXPECT_FALSE(top->FindChildControl(u"broken"));
  EXPECT_FALSE(top->FindChildControl(u"d1"));
  EXPECT_EQ(top->FindChildControl(u"z")->GetParent(), top.Get());
  // Only direct children are found.
  EXPECT_FALSE(Factory().CreateControl(root, nullptr)->FindChildControl(u"root"));
}

TEST_F(ControlTree, TopLevelDescriptorsAndSkinFont) {
  // No skin: nothing is found and no font is named.
  EXPECT_FALSE(Factory().FindTopLevelDescriptor(u"mainControl"));
  WString face = u"keep";
  float size = 3;
  int32_t style = 7;
  EXPECT_TRUE(Factory().GetSkinFont(face, size, style));

  Parse(Doc("<Skins><Skin Name=\"S\" FontName=\"Arial\" FontSize=\"9\" FontStyle=\"0\">"
            "<SubControl Class=\"Probe\" Name=\"mainControl\" IsVisible=\"False\" XSizeAbs=\"10\"/>"
            "<SubControl Class=\"Probe\" Name=\"mainControl\" IsVisible=\"False\" XSizeAbs=\"20\"/>"
            "</Skin><Skin Name=\"T\" FontSize=\"0.5\"><SubControl Class=\"Probe\" Name=\"other\"/></Skin>"
            "<Skin Name=\"U\"/></Skins>"));
  Factory().RegisterControlClass(u"Probe", &ZQ::CreateControlOf<Probe>);

  Factory().SetCurrentSkinIndex(0);
  const RCPtr<LControlDescriptor>& later = Factory().FindTopLevelDescriptor(u"mainControl");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->layout->XSizeAbs, 20);
  EXPECT_FALSE(Factory().GetSkinFont(face, size, style));
  EXPECT_EQ(face, u"Arial");
  EXPECT_EQ(size, 9.0f);
  EXPECT_EQ(style, 0);

  // A top-level control is made visible, has no parent and holds its window.
  KrTest::TestOSWindow* window = app.OpenWindow();
  ASSERT_EQ(window->GetTestRootWindow()->SetTopControlByName(u"mainControl"), ZQ::ZQ_S_OK);
  LControl* top = window->GetRootWindow()->GetTopControl();
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->GetLayout()->IsVisible);
  EXPECT_EQ(top->GetLayout()->XSizeAbs, 20);
  EXPECT_EQ(top->GetRootWindowSlot()->Get(), window->GetRootWindow());
  EXPECT_EQ(window->GetTestRootWindow()->SetTopControlByName(u"absent"), ZQ::ZQ_E_FAIL);
  EXPECT_FALSE(window->GetRootWindow()->GetTopControl());

  // A size below 1 is not a font size; a skin naming nothing answers true.
  Factory().SetCurrentSkinIndex(1);
  face = u"keep";
  size = 3;
  style = 7;
  EXPECT_TRUE(Factory().GetSkinFont(face, size, style));
  EXPECT_EQ(face, u"keep");
  EXPECT_EQ(size, 3.0f);
  EXPECT_EQ(style, 7);
  EXPECT_FALSE(Factory().FindTopLevelDescriptor(u"mainControl"));
  EXPECT_EQ(Factory().ApplySkinToControl(nullptr), ZQ::ZQ_E_FAIL);
  Factory().SetCurrentSkinIndex(9);  // no such skin
  EXPECT_FALSE(Factory().FindTopLevelDescriptor(u"other"));
  EXPECT_TRUE(Factory().GetSkinFont(face, size, style));
}

TEST_F(ControlTree, ChildOrders) {
  RCPtr<LControl> top(new Probe(nullptr, u"top"));
  RCPtr<LControl> a = Child(top, u"A", [](LLayoutDescriptor& l) { l.Z_Order = 2; l.TabStop = 1; });
  RCPtr<LControl> b = Child(top, u"B", [](LLayoutDescriptor& l) { l.Z_Order = 1; l.TabStop = 1; });
  RCPtr<LControl> c = Child(top, u"C", [](LLayoutDescriptor& l) { l.Z_Order = 1; l.TabStop = 0; });
  EXPECT_EQ(Order(*top, 0), "ABC");
  EXPECT_EQ(Order(*top, 1), "BCA");
  EXPECT_EQ(Order(*top, 2), "CAB");  // equal TabStops keep insertion order
  c->SetClipToParent(false);
  EXPECT_EQ(Order(*top, 1), "BAC");
  EXPECT_EQ(top->GetChildren().IndexOf(c.Get(), 1), 2);
  EXPECT_EQ(top->GetChildren().IndexOf(c.Get(), 0), 2);
  EXPECT_EQ(top->GetChildren().IndexOf(top.Get(), 0), -1);

  // Docked on both axes comes after every clipped child docked on fewer,
  // whatever its Z_Order; an unclipped child still comes last.
  RCPtr<LControl> d = Child(top, u"D", [](LLayoutDescriptor& l) {
    l.Z_Order = -5;
    l.XIsDocked = true;
    l.YIsDocked = true;
  });
  RCPtr<LControl> e = Child(top, u"E", [](LLayoutDescriptor& l) {
    l.Z_Order = 9;
    l.XIsDocked = true;
  });
  EXPECT_EQ(Order(*top, 1), "BAEDC");
  // A control's placement change is seen at the next read.
  a->GetLayout()->Z_Order = 0;
  top->GetChildren().Touch();
  EXPECT_EQ(Order(*top, 1), "ABEDC");
}

TEST_F(ControlTree, ChildListErrorsAndNames) {
  RCPtr<LControl> top(new Probe(nullptr, u"top"));
  Child(top, u"A");
  RCPtr<LControl> b = Child(top, u"B", [](LLayoutDescriptor& l) { l.xPositionControl = u"A"; });
  RCPtr<LControl> c = Child(top, u"C", [](LLayoutDescriptor& l) {
    l.xPositionControl = u"B";
    l.ySizeControl = u"B";
    l.xMinSizeControl = u"B";
  });
  const LControl::ChildControlList& constList = top->GetChildren();
  LControl::ChildControlList& list = top->GetChildren();
  struct Row {
    int index, order;
    int line, constLine;
  };
  // The index is tested before the order.
  const Row rows[] = {{3, 0, 3276, 3304}, {3, 7, 3276, 3304}, {-1, 1, 3276, 3304}, {0, 3, 3296, 3324},
                      {0, -1, 3296, 3324}};
  for (const Row& r : rows) {
    EXPECT_EQ(ZQTest::ThrownMessage<std::runtime_error>([&] { list.GetAt(r.index, r.order); }),
              "Runtime Error : ZQ::LControl::ChildControlList::GetAt : ControlBase\\Control : Line " +
                  std::to_string(r.line));
    EXPECT_EQ(ZQTest::ThrownMessage<std::runtime_error>([&] { constList.GetAt(r.index, r.order); }),
              "Runtime Error : ZQ::LControl::ChildControlList::GetAt : ControlBase\\Control : Line " +
                  std::to_string(r.constLine));
  }

  // A taken name is refused and the list is unchanged; a null child too.
  RCPtr<LControl> twin(new Probe(nullptr, u"B"));
  EXPECT_EQ(list.Add(twin), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(list.Add(nullptr), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(Order(*top, 0), "ABC");
  EXPECT_EQ(twin->GetParent(), nullptr);
  RCPtr<LControl> refused(new Probe(top, u"A"));  // constructed under a parent that has an A
  EXPECT_EQ(refused->GetParent(), nullptr);
  EXPECT_EQ(refused->GetRefCount(), 1);

  // Renaming: the later children's four reference names follow.
  EXPECT_EQ(list.RenameChild(b.Get(), u"B"), ZQ::ZQ_S_FALSE);
  EXPECT_EQ(list.RenameChild(b.Get(), u"A"), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(list.RenameChild(twin.Get(), u"Q"), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(list.RenameChild(b.Get(), u"B2"), ZQ::ZQ_S_OK);
  EXPECT_EQ(top->FindChildControl(u"B2").Get(), b.Get());
  EXPECT_EQ(c->GetLayout()->xPositionControl, u"B2");
  EXPECT_EQ(c->GetLayout()->ySizeControl, u"B2");
  EXPECT_EQ(c->GetLayout()->xMinSizeControl, u"B");  // minimum and maximum names stay
  EXPECT_EQ(b->GetLayout()->xPositionControl, u"A");
  EXPECT_EQ(list.Add(twin), ZQ::ZQ_S_OK);  // the old name is free again
  EXPECT_EQ(list.Remove(twin.Get()), 3);
  EXPECT_EQ(list.Remove(twin.Get()), -1);
  EXPECT_EQ(list.Clear(), ZQ::ZQ_S_OK);
  EXPECT_EQ(list.Clear(), ZQ::ZQ_S_FALSE);
  EXPECT_EQ(b->GetParent(), nullptr);
}

TEST_F(ControlTree, UnclippedCountsAlongTheAncestors) {
  RCPtr<LControl> top(new Probe(nullptr, u"top"));
  RCPtr<LControl> upper = Child(top, u"upper", [](LLayoutDescriptor& l) { l.ClipToParent = false; });
  RCPtr<LControl> middle = Child(upper, u"middle", [](LLayoutDescriptor& l) { l.ClipToParent = false; });
  RCPtr<LControl> bottom = Child(middle, u"bottom", [](LLayoutDescriptor& l) { l.ClipToParent = false; });
  EXPECT_EQ(top->GetUnclippedCount(), 3);
  EXPECT_EQ(upper->GetUnclippedCount(), 2);
  EXPECT_EQ(middle->GetUnclippedCount(), 1);
  EXPECT_EQ(middle->SetClipToParent(true), true);
  EXPECT_EQ(top->GetUnclippedCount(), 2);
  EXPECT_EQ(upper->GetUnclippedCount(), 1);
  EXPECT_EQ(middle->GetUnclippedCount(), 1);
  EXPECT_EQ(middle->SetClipToParent(true), true);  // unchanged
  EXPECT_EQ(top->GetUnclippedCount(), 2);

  // A subtree carries its count to a new parent and takes it away again.
  RCPtr<LControl> other(new Probe(nullptr, u"other"));
  EXPECT_EQ(upper->SetParent(other), ZQ::ZQ_S_OK);
  EXPECT_EQ(top->GetUnclippedCount(), 0);
  EXPECT_EQ(other->GetUnclippedCount(), 2);
  EXPECT_EQ(upper->SetParent(other), ZQ::ZQ_S_FALSE);
  EXPECT_EQ(upper->SetParent(nullptr), ZQ::ZQ_S_OK);
  EXPECT_EQ(other->GetUnclippedCount(), 0);
  EXPECT_EQ(upper->GetUnclippedCount(), 1);
}

TEST_F(ControlTree, ReferenceLedger) {
  // A parent held only by its children is freed, and the children lose it.
  RCPtr<LControl> kept;
  {
    RCPtr<LControl> top(new Probe(nullptr, u"top"));
    kept = Child(top, u"a");
    Child(top, u"b");
    Child(kept, u"grandchild");
    EXPECT_EQ(top->GetInternalRefs(), 2);
    EXPECT_EQ(top->GetRefCount(), 3);  // this holder and two children
    EXPECT_EQ(Probe::alive, 4);
  }
  EXPECT_EQ(Probe::alive, 2);  // top and b are gone; a and its child live
  EXPECT_EQ(kept->GetParent(), nullptr);
  EXPECT_EQ(kept->GetRefCount(), 2);  // this holder and the grandchild's link
  EXPECT_EQ(kept->GetInternalRefs(), 1);
  EXPECT_EQ(kept->GetTopLevelControl().Get(), kept.Get());
  kept = nullptr;
  EXPECT_EQ(Probe::alive, 0);
}

TEST_F(ControlTree, MenuTreeIsFreedThroughItsItems) {
  struct Item : ZQ::LMenuItemDescriptor {
    explicit Item(int* alive) : LMenuItemDescriptor(u"l", u"cmd", true, false, false), alive(alive) { ++*alive; }
    ~Item() override { --*alive; }
    int* alive;
  };
  int alive = 0;
  {
    RCPtr<ZQ::LMenuDescriptor> menu = ZQ::LMenuDescriptor::Create();
    RCPtr<ZQ::LMenuItemDescriptor> sub(new Item(&alive));
    EXPECT_GE(menu->InsertItem(0, sub), 0);
    EXPECT_GE(sub->InsertItem(0, RCPtr<ZQ::LMenuItemDescriptor>(new Item(&alive))), 0);
    EXPECT_GE(menu->InsertItem(1, RCPtr<ZQ::LMenuItemDescriptor>(new Item(&alive))), 0);
    EXPECT_EQ(sub->GetParent(), menu.Get());
    EXPECT_TRUE(menu->GetItem(0)->HasItems());
    EXPECT_FALSE(menu->GetItem(1)->HasItems());
    EXPECT_EQ(menu->GetItem(1)->command, u"cmd");
    EXPECT_EQ(menu->GetInternalRefs(), 2);
    EXPECT_EQ(alive, 3);
  }
  EXPECT_EQ(alive, 0);
}

TEST_F(ControlTree, TeamSkinMainControl) {
  KrTest::TestOSWindow* window = nullptr;
  LControl* top = OpenMainControl(&window);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->GetRect(), ZQ::RectT<double>(0, 0, 420, 460));

  // Every descriptor of the skin's tree became a control of its name at the
  // same place.
  int controls = 0;
  std::function<void(const LControl&, const LControlDescriptor&)> same = [&](const LControl& c,
                                                                             const LControlDescriptor& d) {
    ++controls;
    EXPECT_EQ(c.GetName(), d.name);
    EXPECT_EQ(c.GetDescriptor().Get(), &d);
    EXPECT_TRUE(c.IsCreated());
    ASSERT_EQ(c.GetChildren().GetCount(), d.children.GetCount()) << Narrow(d.name);
    for (int i = 0; i < d.children.GetCount(); ++i)
      same(*c.GetChildren().GetAt(i, 0), **d.children.GetAtConstPtr(i));
  };
  same(*top, *Factory().FindTopLevelDescriptor(u"mainControl"));
  // The skin's main control has 77 SubControl elements (and its context
  // menu 8 more: 85 controls in the skin).
  EXPECT_EQ(controls, 77);

  // Painted: the looks draw, and invalidating one control puts only its
  // rectangle on the dirty list, whose repaint draws less than the whole.
  RCPtr<ZQTest::LRecordingRenderer> renderer(new ZQTest::LRecordingRenderer());
  window->SetRenderer(renderer.Get());
  window->GetTestRootWindow()->redrawAll = true;
  window->OnPaint();
  const size_t whole = renderer->Only({"DrawBitmap", "FillRect"}).size();
  EXPECT_GT(whole, 10u);
  LControl* one = nullptr;
  std::function<void(LControl&)> pick = [&](LControl& c) {
    const ZQ::PointT<double> at = c.GetRootPosition();
    if (!one && c.GetParent() && c.IsVisible(true) && c.GetLookCount() > 0 && at.x >= 0 && at.y >= 0 &&
        at.x + c.GetRect().width <= window->bounds.width && at.y + c.GetRect().height <= window->bounds.height &&
        c.GetRect().width < top->GetRect().width / 2)
      one = &c;
    for (int i = 0; i < c.GetChildren().GetCount(); ++i) pick(*c.GetChildren().GetAt(i, 0));
  };
  pick(*top);
  ASSERT_TRUE(one);
  window->GetTestRootWindow()->dirty.Clear();
  one->Invalidate(ZQ::RectT<double>(0, 0, one->GetRect().width, one->GetRect().height), true);
  ZQ::LRectList dirty;
  window->GetTestRootWindow()->TakeDirtyRegion(dirty);
  ZQ::EdgeRect bounds;
  ASSERT_TRUE(dirty.GetBounds(&bounds));
  const ZQ::PointT<double> at = one->GetRootPosition();
  const ZQ::RectT<LONG> expected = ZQ::RectT<double>(at.x, at.y, one->GetRect().width, one->GetRect().height).ToLong();
  EXPECT_EQ(bounds, (ZQ::EdgeRect{expected.x, expected.y, expected.x + expected.width, expected.y + expected.height}));
  window->GetTestRootWindow()->dirty = dirty;
  renderer->Clear();
  window->OnPaint();
  EXPECT_LT(renderer->Only({"DrawBitmap", "FillRect"}).size(), whole);

  // The skin's other top-level control, the context menu, holds the other 8.
  const RCPtr<LControlDescriptor> menuDescriptor = Factory().FindTopLevelDescriptor(u"contextMenu");
  ASSERT_TRUE(menuDescriptor);
  RCPtr<LControl> menu = Factory().CreateControl(menuDescriptor, nullptr);
  ASSERT_TRUE(menu);
  controls = 0;
  same(*menu, *menuDescriptor);
  EXPECT_EQ(controls, 8);
  menu->Dispose();

  // The labels of the string tables reach the text of the looks, and reach
  // the new looks a re-skin makes.
  std::function<int(LControl&)> labels = [&](LControl& c) {
    int shown = 0;
    const RCPtr<ZQ::LLook>& look = c.GetLook(-1);
    if (c.GetLabel().GetLength() > 0 && look && look->GetText()) {
      ++shown;
      EXPECT_EQ(look->GetText()->GetText(), c.GetLabel()) << Narrow(c.GetName());
    }
    for (int i = 0; i < c.GetChildren().GetCount(); ++i) shown += labels(*c.GetChildren().GetAt(i, 0));
    return shown;
  };
  const int shown = labels(*top);
  EXPECT_GE(shown, 5);
  const RCPtr<ZQ::LLook> oldLook = one->GetLook(-1);
  ASSERT_EQ(app.SetSkin(0), ZQ::ZQ_S_OK);
  EXPECT_NE(one->GetLook(-1).Get(), oldLook.Get());
  EXPECT_EQ(labels(*top), shown);
}

TEST_F(ControlTree, TeamSkinMainControlLiesInsideItsParentsAndItsBarsScroll) {
  KrTest::TestOSWindow* window = nullptr;
  const LControl* top = OpenMainControl(&window);
  ASSERT_TRUE(top);

  // Every shown control lies within its parent: nothing is cut at an edge.
  int checked = 0;
  std::function<void(const LControl&)> inside = [&](const LControl& c) {
    for (int i = 0; i < c.GetChildren().GetCount(); ++i) {
      const LControl& child = *c.GetChildren().GetAt(i, 0);
      if (!child.IsVisible(false)) continue;
      const ZQ::RectT<double> r = child.GetRect();
      ++checked;
      EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= c.GetRect().width && r.y + r.height <= c.GetRect().height)
          << Narrow(child.GetName()) << " in " << Narrow(c.GetName()) << ": " << r.x << "," << r.y << " " << r.width
          << "x" << r.height << " in " << c.GetRect().width << "x" << c.GetRect().height;
      inside(child);
    }
  };
  inside(*top);
  EXPECT_GT(checked, 20);

  const RCPtr<LControl>& view = top->FindChildControl(u"viewDevice");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetRect(), ZQ::RectT<double>(0, 0, 420, 440));  // above the 20-pixel status bar
  auto* scrolling = dynamic_cast<ZQ::LScrollView*>(view.Get());
  ASSERT_TRUE(scrolling);
  const RCPtr<LControl>& vBar = view->FindChildControl(u"vBar");
  const RCPtr<LControl>& hBar = view->FindChildControl(u"hBar");
  ASSERT_TRUE(vBar && hBar);
  // The content fits: the view shows neither bar.
  EXPECT_EQ(vBar->GetRect().width, 0);
  EXPECT_EQ(hBar->GetRect().height, 0);

  // Content taller than the view (and narrow enough to leave room for the
  // bar): the vertical bar appears along the right edge, 12 wide and as
  // tall as the view; the arrows take 12 pixels at each end, the channel
  // the rest, and the thumb lies in the channel.
  scrolling->SetClientExtent(ZQ::PointT<double>(400, 880));
  EXPECT_TRUE(vBar->IsVisible(true));
  EXPECT_EQ(vBar->GetRect(), ZQ::RectT<double>(408, 0, 12, 440));
  EXPECT_EQ(hBar->GetRect().height, 0);
  const RCPtr<LControl>& channel = vBar->FindChildControl(u"channel");
  ASSERT_TRUE(channel);
  EXPECT_EQ(vBar->FindChildControl(u"dec")->GetRect(), ZQ::RectT<double>(0, 0, 12, 12));
  EXPECT_EQ(channel->GetRect(), ZQ::RectT<double>(0, 12, 12, 416));
  EXPECT_EQ(vBar->FindChildControl(u"inc")->GetRect(), ZQ::RectT<double>(0, 428, 12, 12));
  const RCPtr<LControl>& thumb = channel->FindChildControl(u"thumb");
  ASSERT_TRUE(thumb);
  const ZQ::RectT<double> t = thumb->GetRect();
  EXPECT_EQ(t.x, 0);
  EXPECT_EQ(t.width, 12);
  EXPECT_EQ(t.y, 0);
  EXPECT_EQ(t.height, 208);  // the view shows half its content: half the channel

  // Wider too: both bars, each ending where the 12 x 12 corner begins.
  scrolling->SetClientExtent(ZQ::PointT<double>(840, 880));
  EXPECT_EQ(vBar->GetRect(), ZQ::RectT<double>(408, 0, 12, 428));
  EXPECT_EQ(hBar->GetRect(), ZQ::RectT<double>(0, 428, 408, 12));
  EXPECT_EQ(view->FindChildControl(u"corner")->GetRect(), ZQ::RectT<double>(408, 428, 12, 12));
}

}  // namespace
