// Control drawing through the recording renderer in a headless window: the
// order of the two passes, repainting an invalidated control, docked
// children of a scrolled parent, and the point search.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "ControlBase/Control.h"
#include "ControlProbe.h"
#include "RecordingRenderer.h"
#include "TestApplication.h"

namespace {

using ZQ::LControl;
using ZQ::LControlDescriptor;
using ZQ::LLayoutDescriptor;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;
using ZQTest::Filled;
using ZQTest::Probe;


class ControlDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    window = app.OpenWindow(RectT<LONG>(0, 0, 200, 200));
    window->SetRenderer(renderer.Get());
    top = Filled(nullptr, u"top", 0xFFFFFFFF, RectT<double>(0, 0, 200, 200));
    top->SetRootWindow(RCPtr<ZQ::LRootWindow>(window->GetRootWindow()));
    top->RecalculateLayout();
    window->GetTestRootWindow()->top = top;
  }
  void TearDown() override {
    window->GetTestRootWindow()->ReleaseTopControl();
    top = nullptr;
    EXPECT_EQ(Probe::alive, 0) << "controls leaked";
  }
  // Paints the window: the fills drawn, each as its colour and its
  // rectangle in window coordinates, cut by its clip.
  std::vector<std::string> Paint(bool all = true) {
    renderer->Clear();
    if (all) window->GetTestRootWindow()->redrawAll = true;
    window->OnPaint();
    std::vector<std::string> fills;
    for (const ZQTest::RenderCall& call : renderer->Only({"FillRect"})) {
      RectT<double> clip = call.state.clip;
      clip.x += call.state.offset.x;
      clip.y += call.state.offset.y;
      const RectT<LONG> c = clip.ToLong();
      fills.push_back(call.args.substr(call.args.find('#'), 9) + " " + std::to_string(c.x) + "," +
                      std::to_string(c.y) + "," + std::to_string(c.width) + "x" + std::to_string(c.height));
    }
    return fills;
  }

  KrTest::TestApplication app;
  KrTest::TestOSWindow* window = nullptr;
  RCPtr<ZQTest::LRecordingRenderer> renderer{new ZQTest::LRecordingRenderer()};
  RCPtr<LControl> top;
};

TEST_F(ControlDrawing, UnclippedControlsComeAfterEveryClippedOne) {
  RCPtr<LControl> a = Filled(top, u"A", 0xFFFF0000, RectT<double>(0, 0, 100, 100));
  RCPtr<LControl> u = Filled(a, u"U", 0xFF0000FF, RectT<double>(50, 50, 100, 100), [](LLayoutDescriptor& l) {
    l.ClipToParent = false;
    l.Z_Order = 5;
  });
  RCPtr<LControl> b = Filled(top, u"B", 0xFF00FF00, RectT<double>(60, 60, 100, 100));
  EXPECT_EQ(top->GetUnclippedCount(), 1);
  // U is drawn last and whole, over B and outside A.
  EXPECT_EQ(Paint(), (std::vector<std::string>{"#FFFFFFFF 0,0,200x200", "#FFFF0000 0,0,100x100",
                                               "#FF00FF00 60,60,100x100", "#FF0000FF 50,50,100x100"}));
  // Moving the parent repaints where its unclipped child was, outside it.
  window->GetTestRootWindow()->dirty.Clear();
  a->SetBounds(PointT<double>(0, 0), PointT<double>(90, 90));
  ZQ::LRectList moved;
  window->GetTestRootWindow()->TakeDirtyRegion(moved);
  ZQ::EdgeRect bounds;
  ASSERT_TRUE(moved.GetBounds(&bounds));
  EXPECT_EQ(bounds, (ZQ::EdgeRect{0, 0, 150, 150}));
  a->SetBounds(PointT<double>(0, 0), PointT<double>(100, 100));

  // A clipped control draws only inside its parent.
  u->SetClipToParent(true);
  EXPECT_EQ(Paint(), (std::vector<std::string>{"#FFFFFFFF 0,0,200x200", "#FFFF0000 0,0,100x100",
                                               "#FF0000FF 50,50,50x50", "#FF00FF00 60,60,100x100"}));
  // The pass flag must match the control's clipping.
  ZQ::RCPtrArray<LControl, 1, 0> list;
  EXPECT_EQ(b->Draw(renderer.Get(), ZQ::LRectList(), list, true), ZQ::ZQ_E_INVALIDARG);
}

TEST_F(ControlDrawing, InvalidatingOneControlRepaintsOnlyItsRectangle) {
  Filled(top, u"A", 0xFFFF0000, RectT<double>(0, 0, 100, 100));
  RCPtr<LControl> b = Filled(top, u"B", 0xFF00FF00, RectT<double>(150, 150, 100, 100));
  RCPtr<LControl> inner = Filled(b, u"inner", 0xFF000000, RectT<double>(10, 10, 20, 20));
  Paint();
  window->GetTestRootWindow()->rendered.clear();

  // The part of B inside the window; the dirty list holds only that.
  EXPECT_EQ(b->Invalidate(RectT<double>(0, 0, 100, 100), true), ZQ::ZQ_S_OK);
  EXPECT_EQ(Paint(false), (std::vector<std::string>{"#FFFFFFFF 150,150,50x50", "#FF00FF00 150,150,50x50",
                                                    "#FF000000 160,160,20x20"}));
  EXPECT_EQ(window->GetTestRootWindow()->rendered,
            (std::vector<std::vector<RectT<LONG>>>{{RectT<LONG>(150, 150, 50, 50)}}));

  // A clipped child's rectangle entirely outside its parent adds nothing.
  window->GetTestRootWindow()->dirty.Clear();
  EXPECT_EQ(inner->Invalidate(RectT<double>(200, 200, 10, 10), true), ZQ::ZQ_S_FALSE);
  EXPECT_FALSE(window->GetTestRootWindow()->dirty.GetFirst());
  // Hidden: nothing to repaint.
  inner->SetVisible(false);
  window->GetTestRootWindow()->dirty.Clear();
  EXPECT_EQ(inner->Invalidate(RectT<double>(0, 0, 5, 5), true), ZQ::ZQ_S_FALSE);
}

TEST_F(ControlDrawing, DockedChildOfAScrolledParentStaysAndIsNotCut) {
  RCPtr<LControl> p = Filled(top, u"P", 0xFFFF0000, RectT<double>(20, 20, 100, 100), {}, 10);
  RCPtr<LControl> docked = Filled(p, u"docked", 0xFF0000FF, RectT<double>(-10, -10, 20, 20), [](LLayoutDescriptor& l) {
    l.XIsDocked = true;
    l.YIsDocked = true;
  });
  RCPtr<LControl> content = Filled(p, u"content", 0xFF00FF00, RectT<double>(0, 0, 20, 20));
  const std::vector<std::string> before = Paint();
  p->SetScrollOffset(PointT<double>(5, 5));
  // The content moves up and left and is cut at the client area; the docked
  // child stays over the border, uncut.
  EXPECT_EQ(before, (std::vector<std::string>{"#FFFFFFFF 0,0,200x200", "#FFFF0000 30,30,80x80",
                                              "#FF00FF00 30,30,20x20", "#FF0000FF 20,20,20x20"}));
  EXPECT_EQ(Paint(), (std::vector<std::string>{"#FFFFFFFF 0,0,200x200", "#FFFF0000 30,30,80x80",
                                               "#FF00FF00 30,30,15x15", "#FF0000FF 20,20,20x20"}));
}

TEST_F(ControlDrawing, PointSearch) {
  RCPtr<LControl> a = Filled(top, u"A", 0xFFFF0000, RectT<double>(0, 0, 100, 100));
  RCPtr<LControl> u = Filled(a, u"U", 0xFF0000FF, RectT<double>(50, 50, 100, 100), [](LLayoutDescriptor& l) {
    l.ClipToParent = false;
    l.Z_Order = 5;
  });
  RCPtr<LControl> b = Filled(top, u"B", 0xFF00FF00, RectT<double>(60, 60, 100, 100));
  RCPtr<LControl> ghost = Filled(top, u"ghost", 0x00000000, RectT<double>(170, 0, 30, 30));
  RCPtr<LControl> faded = Filled(top, u"faded", 0xFFFFFF00, RectT<double>(170, 40, 30, 30));
  faded->SetLookOpacity(0, 0, false);
  RCPtr<LControl> zero = Filled(top, u"zero", 0xFF00FFFF, RectT<double>(170, 80, 0, 30));
  struct Case {
    PointT<double> at;
    const LControl* expected;
    PointT<double> local;
  };
  const Case cases[] = {
      {{120, 120}, u.Get(), {70, 70}},    // unclipped Z_Order 5, outside its parent
      {{155, 155}, b.Get(), {95, 95}},    // B alone
      {{10, 10}, a.Get(), {10, 10}},
      {{180, 10}, top.Get(), {180, 10}},  // a transparent look lets the point through
      {{180, 50}, top.Get(), {180, 50}},  // so does a look of opacity 0
      {{170, 90}, top.Get(), {170, 90}},  // width 0 is never found
  };
  ZQ::LRootWindow* root = window->GetRootWindow();
  for (const Case& c : cases) {
    PointT<double> local;
    EXPECT_EQ(root->GetControlAtPoint(c.at, &local, false), c.expected) << c.at.x << "," << c.at.y;
    EXPECT_EQ(local, c.local);
  }
  EXPECT_TRUE(faded->HitTest(PointT<double>(5, 5)));  // transparent: no look shown
  EXPECT_FALSE(b->HitTest(PointT<double>(5, 5)));
  EXPECT_EQ(b->GetLookColorAtPoint(PointT<double>(5, 5), 0), 0xFF00FF00u);
  // Excluded from hit testing: never the result; its children still are.
  RCPtr<LControl> child = Filled(b, u"child", 0xFF000000, RectT<double>(90, 90, 10, 10));
  b->SetExcludedFromHitTesting(true);
  EXPECT_EQ(root->GetControlAtPoint(PointT<double>(155, 65), nullptr, false), top.Get());
  EXPECT_EQ(root->GetControlAtPoint(PointT<double>(155, 155), nullptr, false), child.Get());
}

TEST_F(ControlDrawing, LookOpacities) {
  RCPtr<LControl> c = Filled(top, u"c", 0xFFFF0000, RectT<double>(0, 0, 10, 10));
  for (int i = 0; i < 2; ++i) c->AddLook(c->GetLook(0));
  ASSERT_EQ(c->GetLookCount(), 3);
  EXPECT_EQ(c->GetLookOpacity(1), 0.0f);  // a new look is invisible
  window->GetTestRootWindow()->dirty.Clear();
  window->invalidated.clear();
  EXPECT_EQ(c->ShowLook(1), ZQ::ZQ_S_OK);
  EXPECT_EQ(c->GetLookOpacity(0), 0.0f);
  EXPECT_EQ(c->GetLookOpacity(1), 1.0f);
  EXPECT_EQ(c->GetLookOpacity(2), 0.0f);
  EXPECT_EQ(window->invalidated.size(), 1u);
  EXPECT_EQ(c->SetLookOpacity(1, 1.5f, false), ZQ::ZQ_S_OK);
  EXPECT_EQ(c->GetLookOpacity(1), 1.0f);
  EXPECT_EQ(c->SetLookOpacity(3, 1, false), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(c->GetFirstVisibleLookIndex(), 1);
  EXPECT_EQ(c->GetLook(-1).Get(), c->GetLook(1).Get());
}

}  // namespace
