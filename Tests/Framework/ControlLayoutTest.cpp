// Control layout: the engine's worked cases as one table, the minimum and
// maximum sizes, docking under a scrolled parent, and how a resize travels
// through children, siblings and parents.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ControlBase/Control.h"
#include "ControlProbe.h"
#include "RecordingRenderer.h"
#include "TestApplication.h"

namespace {

using ZQ::LControl;
using ZQ::LLayoutDescriptor;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;
using ZQTest::Child;
using ZQTest::Probe;

// The control gets no layout descriptor, so its size comes only from SetBounds. Tests resize it by
// calling SetBounds again, because RecalculateLayout fails on a control without a descriptor.
RCPtr<LControl> Parent(double width, double height) {
  RCPtr<LControl> p(new Probe(nullptr, u"parent"));
  p->SetBounds(PointT<double>(0, 0), PointT<double>(width, height));
  return p;
}

class ControlLayout : public ::testing::Test {
 protected:
  // Runs after the test body has released its local pointers but before the member app is
  // destroyed. A count above 0 here means that something other than the test body still holds a
  // control, such as a cycle between parent and child.
  void TearDown() override { EXPECT_EQ(Probe::alive, 0) << "controls leaked"; }
  KrTest::TestApplication app;
};

TEST_F(ControlLayout, WorkedCases) {
  // The set function changes only the fields a case is about, and the rest keep the descriptor's
  // defaults. The expected rectangle is x, y, width, height, and the default size is 16 x 40.
  struct Case {
    const char* what;
    double parentWidth;
    std::function<void(LLayoutDescriptor&)> set;
    RectT<double> expected;
  };
  const Case cases[] = {
      {"defaults", 200, [](LLayoutDescriptor&) {}, {0, 0, 16, 40}},
      {"centred on the client", 201,
       [](LLayoutDescriptor& l) {
         // The position is 0.5 * 201 = 100.5. Half the width of 50 goes to its left, giving 75.5,
         // which rounds up to 76.
         l.XPositionRel = 0.5f;
         l.XPlacementAnchor = 0.5f;
         l.XSizeAbs = 50;
       },
       {76, 0, 50, 40}},
      {"far edge from the client", 300,
       [](LLayoutDescriptor& l) {
         // With the client as size reference, the size fields give the coordinate of the far edge
         // and not a width: 1 * 300 - 10 = 290, so the width is 290 - 10 = 280.
         l.XPositionAbs = 10;
         l.xSizeReference = ZQ::kRefClient;
         l.XSizeRel = 1;
         l.XSizeAbs = -10;
       },
       {10, 0, 280, 40}},
      {"far edge left of the position, anchor 1", 300,
       [](LLayoutDescriptor& l) {
         // The far edge at 40 lies left of the position at 100. Anchor 1 puts the control to the
         // left of its position, so it spans 40 to 100 and is 60 wide.
         l.XPositionAbs = 100;
         l.XPlacementAnchor = 1;
         l.xSizeReference = ZQ::kRefClient;
         l.XSizeRel = 0;
         l.XSizeAbs = 40;
       },
       {40, 0, 60, 40}},
      {"far edge left of the position, anchor 0", 300,
       [](LLayoutDescriptor& l) {
         // The same edges with the default anchor: the control can only extend to the right of
         // 100, the far edge at 40 is behind it, and the width becomes 0 instead of -60.
         l.XPositionAbs = 100;
         l.xSizeReference = ZQ::kRefClient;
         l.XSizeRel = 0;
         l.XSizeAbs = 40;
       },
       {100, 0, 0, 40}},
      {"absent named position", 300,
       [](LLayoutDescriptor& l) {
         // When the name is not found, the relative part adds nothing and the absolute 7 alone
         // remains. The layout still succeeds.
         l.xPositionReference = ZQ::kRefPositionNamed;
         l.xPositionControl = u"nobody";
         l.XPositionRel = 1;
         l.XPositionAbs = 7;
       },
       {7, 0, 16, 40}},
      {"named position after a sibling", 300,
       [](LLayoutDescriptor& l) {
         // A relative position of 1 means the far edge of the named control. The sibling spans 30
         // to 50, so the result is 50 + 5 = 55.
         l.xPositionReference = ZQ::kRefPositionNamed;
         l.xPositionControl = u"sibling";
         l.XPositionRel = 1;
         l.XPositionAbs = 5;
       },
       {55, 0, 16, 40}},
      {"named size to a sibling's far edge", 300,
       [](LLayoutDescriptor& l) {
         // A named size also gives a far edge, measured in the parent: the sibling ends at 50 and
         // this control starts at 0, so it is 50 wide and not the sibling's own 20.
         l.xSizeReference = ZQ::kRefSizeNamed;
         l.xSizeControl = u"sibling";
         l.XSizeRel = 1;
         l.XSizeAbs = 0;
       },
       {0, 0, 50, 40}},
      {"minimum with anchor 1 keeps the right edge", 300,
       [](LLayoutDescriptor& l) {
         // Without the minimum the control would span 40 to 100. The missing 40 pixels are added
         // on the left, since anchor 1 fixes the right edge at 100.
         l.XPositionAbs = 100;
         l.XPlacementAnchor = 1;
         l.XSizeAbs = 60;
         l.XMinSizeAbs = 100;
       },
       {0, 0, 100, 40}},
      {"maximum with anchor 0.5", 300,
       [](LLayoutDescriptor& l) {
         // Without the maximum the control would span 0 to 80 around its position at 40. Cut to 50
         // it keeps that centre: 40 - 25 = 15.
         l.XPositionAbs = 40;
         l.XPlacementAnchor = 0.5f;
         l.XSizeAbs = 80;
         l.XMaxSizeAbs = 50;
       },
       {15, 0, 50, 40}},
      {"maximum 0 is no limit", 300,
       [](LLayoutDescriptor& l) {
         l.XSizeAbs = 80;
         l.XMaxSizeAbs = 0;
       },
       {0, 0, 80, 40}},
      {"a maximum wins over a minimum", 300,
       [](LLayoutDescriptor& l) {
         // Limits that contradict each other are no error: the minimum asks for 90, and the
         // maximum of 70 still holds.
         l.XSizeAbs = 10;
         l.XMinSizeAbs = 90;
         l.XMaxSizeAbs = 70;
       },
       {0, 0, 70, 40}},
      {"negative size is 0", 300, [](LLayoutDescriptor& l) { l.XSizeAbs = -5; }, {0, 0, 0, 40}},
      {"bottom-anchored on Y", 300,
       [](LLayoutDescriptor& l) {
         // The position is the parent's bottom, 1 * 100, and anchor 1 places the whole height of
         // 10 above it, so y is 90.
         l.YPositionRel = 1;
         l.YPlacementAnchor = 1;
         l.YSizeAbs = 10;
       },
       {0, 90, 16, 10}},
      {"parent frame, fractional edges rounded", 300,
       [](LLayoutDescriptor& l) {
         // The near edge is 0.25 * 300 + 0.4 = 75.4 and rounds to 75. The far edge is 0.5 * 300 =
         // 150, which leaves a width of 75.
         l.xPositionReference = ZQ::kRefParent;
         l.XPositionRel = 0.25f;
         l.XPositionAbs = 0.4;
         l.xSizeReference = ZQ::kRefParent;
         l.XSizeRel = 0.5f;
         l.XSizeAbs = 0;
       },
       {75, 0, 75, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RCPtr<LControl> parent = Parent(c.parentWidth, 100);
    // The sibling has to exist and have its rectangle, 30 to 50, before the control is created,
    // because the named cases read that rectangle as soon as the control is laid out.
    RCPtr<LControl> sibling = Child(parent, u"sibling", [](LLayoutDescriptor& l) {
      l.XPositionAbs = 30;
      l.XSizeAbs = 20;
    });
    ASSERT_LE(sibling->RecalculateLayout(), 1);
    // Applying the descriptor lays the control out.
    RCPtr<LControl> control = Child(parent, u"control", c.set);
    EXPECT_EQ(control->GetRect(), c.expected);
    EXPECT_EQ(control->RecalculateLayout(), ZQ::ZQ_S_FALSE);  // laid out again: unchanged
  }
}

TEST_F(ControlLayout, FailuresAndTopLevelFrames) {
  RCPtr<LControl> bare(new Probe(nullptr, u"bare"));
  EXPECT_EQ(bare->RecalculateLayout(), ZQ::ZQ_E_FAIL);  // no layout descriptor

  // A top-level control: its client frame is the window's client area.
  RCPtr<LControl> top = Child(nullptr, u"top", [](LLayoutDescriptor& l) {
    // Without a parent, the relative values are measured against the window's 320 x 200 client
    // area: the far edge is at 320 and y is 0.5 * 200 = 100.
    l.xSizeReference = ZQ::kRefClient;
    l.XSizeRel = 1;
    l.XSizeAbs = 0;
    l.YPositionRel = 0.5f;
  });
  EXPECT_EQ(top->RecalculateLayout(), ZQ::ZQ_E_FAIL);  // no window at all
  KrTest::TestOSWindow* window = app.OpenWindow(RectT<LONG>(100, 50, 320, 200));
  top->SetRootWindow(RCPtr<ZQ::LRootWindow>(window->GetRootWindow()));
  EXPECT_EQ(top->RecalculateLayout(), ZQ::ZQ_S_OK);
  EXPECT_EQ(top->GetRect(), RectT<double>(0, 100, 320, 40));
  // The window follows the control's size, not its position.
  EXPECT_EQ(window->bounds, RectT<LONG>(100, 50, 320, 40));
  // Created and without its window: refused, the rectangle stays.
  top->SetCreated(true);
  top->SetRootWindow(nullptr);
  EXPECT_EQ(top->RecalculateLayout(), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(top->GetRect(), RectT<double>(0, 100, 320, 40));
}

TEST_F(ControlLayout, DockedChildOfAScrolledParentStaysInPlace) {
  RCPtr<LControl> parent = Parent(200, 100);
  RCPtr<LControl> docked = Child(parent, u"docked", [](LLayoutDescriptor& l) {
    // Both children start at x 10 and differ only in docking, so a difference after the scroll can
    // come from nothing else.
    l.XPositionAbs = 10;
    l.XIsDocked = true;
    l.YIsDocked = true;
  });
  RCPtr<LControl> content = Child(parent, u"content", [](LLayoutDescriptor& l) { l.XPositionAbs = 10; });
  docked->RecalculateLayout();
  content->RecalculateLayout();
  // The return value is the offset the parent keeps, rounded to whole pixels: 29.6 becomes 30 and
  // -0.4 becomes 0. Docked children are moved in the same call, as no layout is requested before
  // the checks below.
  EXPECT_EQ(parent->SetScrollOffset(PointT<double>(29.6, -0.4)), PointT<double>(30, 0));
  // Stored positions include the offset for the docked child only: it is
  // shown at 10 still, the content at -20.
  EXPECT_EQ(docked->GetRect().x, 40);
  EXPECT_EQ(docked->GetRect().x - parent->GetScrollOffset().x, 10);
  EXPECT_EQ(content->GetRect().x, 10);
  EXPECT_EQ(parent->SetScrollOffset(PointT<double>(30.4, 0.3)), PointT<double>(30, 0));  // the same offset
  // Halves round away from zero, so -2.5 becomes -3, and a negative offset is accepted. The docked
  // child follows to 10 - 3 = 7.
  EXPECT_EQ(parent->SetScrollOffset(PointT<double>(-2.5, 0)), PointT<double>(-3, 0));
  EXPECT_EQ(docked->GetRect().x, 7);
}

TEST_F(ControlLayout, ResizeTravelsThroughChildrenThenParent) {
  // The probes keep a plain pointer to this vector. It is declared before the controls because
  // locals are destroyed in reverse order, so it outlives them.
  std::vector<std::string> log;
  RCPtr<LControl> grand = Parent(400, 400);
  RCPtr<LControl> parent = Child(grand, u"P", [](LLayoutDescriptor& l) {
    // The width is half of the client: 200 in a grandparent 400 wide, and 150 once that is 300
    // wide. The children below fill the whole of this width.
    l.xSizeReference = ZQ::kRefClient;
    l.XSizeRel = 0.5f;
    l.XSizeAbs = 0;
  });
  parent->RecalculateLayout();
  std::vector<RCPtr<LControl>> kids;
  for (const char16_t* name : {u"a", u"b", u"c"}) {
    kids.push_back(Child(parent, name, [](LLayoutDescriptor& l) {
      l.xSizeReference = ZQ::kRefClient;
      l.XSizeRel = 1;
      l.XSizeAbs = 0;
    }));
    kids.back()->RecalculateLayout();
  }
  EXPECT_EQ(kids[2]->GetRect().width, 200);
  // Logs and counters are attached only after the setup layouts, so that they record just the
  // resize below. The grandparent is left out and adds no entry.
  for (LControl* c : {parent.Get(), kids[0].Get(), kids[1].Get(), kids[2].Get()}) {
    static_cast<Probe*>(c)->log = &log;
    static_cast<Probe*>(c)->boundsChanges = 0;
  }

  grand->SetBounds(PointT<double>(0, 0), PointT<double>(300, 400));
  // One entry for each of the four watched controls. A child laid out once for its parent and
  // again for a sibling would make the log longer.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back(), "P");  // after each of its children
  for (const RCPtr<LControl>& k : kids) {
    EXPECT_EQ(static_cast<Probe*>(k.Get())->boundsChanges, 1);
    EXPECT_EQ(k->GetRect().width, 150);
  }
  EXPECT_EQ(parent->GetRect().width, 150);
  // The parent's marker for a running pass over its children must be down again when the resize
  // returns.
  EXPECT_FALSE(parent->IsLayingOutChildren());
}

TEST_F(ControlLayout, LaterSiblingsFollowAndUnchangedBoundsInvalidateNothing) {
  KrTest::TestOSWindow* window = app.OpenWindow(RectT<LONG>(0, 0, 400, 300));
  RCPtr<LControl> top(new Probe(nullptr, u"top"));
  top->SetRootWindow(RCPtr<ZQ::LRootWindow>(window->GetRootWindow()));
  top->SetBounds(PointT<double>(0, 0), PointT<double>(400, 300));
  RCPtr<LControl> first = Child(top, u"first", [](LLayoutDescriptor& l) { l.XSizeAbs = 20; });
  RCPtr<LControl> second = Child(top, u"second", [](LLayoutDescriptor& l) {
    // The second control starts at the far edge of the first and so depends on a sibling created
    // before it. Its x is 20 now and 35 after the change.
    l.xPositionReference = ZQ::kRefPositionNamed;
    l.xPositionControl = u"first";
    l.XPositionRel = 1;
  });
  first->RecalculateLayout();
  second->RecalculateLayout();
  EXPECT_EQ(second->GetRect().x, 20);
  // Growing the first moves the second, which is laid out after it.
  first->GetLayout()->XSizeAbs = 35;
  // Only the first control is asked to lay itself out. The second gets its new position from that
  // call alone, without a call of its own.
  EXPECT_EQ(first->RecalculateLayout(), ZQ::ZQ_S_OK);
  EXPECT_EQ(second->GetRect().x, 35);

  // The setup above may have left areas in either record. Both are emptied so that the checks
  // below see only the two SetBounds calls.
  window->invalidated.clear();
  window->GetTestRootWindow()->dirty.Clear();
  // These are the bounds the control already has: x 35 from its sibling and the default 16 x 40.
  // S_FALSE reports that nothing changed.
  EXPECT_EQ(second->SetBounds(PointT<double>(35, 0), PointT<double>(16, 40)), ZQ::ZQ_S_FALSE);
  EXPECT_TRUE(window->invalidated.empty());
  // A change invalidates the old and the new area, in window pixels.
  EXPECT_EQ(second->SetBounds(PointT<double>(50, 5), PointT<double>(16, 40)), ZQ::ZQ_S_OK);
  EXPECT_EQ(window->invalidated,
            (std::vector<RectT<LONG>>{RectT<LONG>(35, 0, 16, 40), RectT<LONG>(50, 5, 16, 40)}));
}

TEST_F(ControlLayout, ChildrenBoundsAndMaxSize) {
  RCPtr<LControl> parent = Parent(300, 300);
  EXPECT_EQ(parent->GetChildrenBounds(), RectT<double>(0, 0, 0, 0));
  // The returned pointer is dropped at the end of the statement. The child lives on because the
  // parent holds it, and it still counts in the bounds below.
  Child(parent, u"a", [](LLayoutDescriptor& l) {
    l.XPositionAbs = 10.4;
    l.YPositionAbs = 5;
  })->RecalculateLayout();
  Child(parent, u"b", [](LLayoutDescriptor& l) {
    l.XPositionAbs = 50;
    l.YPositionAbs = 70;
    l.XSizeAbs = 10;
    l.YSizeAbs = 10;
  })->RecalculateLayout();
  Child(parent, u"docked", [](LLayoutDescriptor& l) {
    l.XPositionAbs = 250;
    l.XIsDocked = true;
  })->RecalculateLayout();
  // Child a covers 10 to 26 by 5 to 45, with 10.4 rounded, and child b covers 50 to 60 by 70 to
  // 80. Their union is 50 x 75 at (10, 5). The docked child at 250 is left out, though it is
  // docked on X only.
  EXPECT_EQ(parent->GetChildrenBounds(), RectT<double>(10, 5, 50, 75));
  RCPtr<LControl> limited = Child(parent, u"limited", [](LLayoutDescriptor& l) {
    l.XMaxSizeAbs = 30;
    l.YMaxSizeAbs = 40;
    l.yMaxSizeToControl = true;
  });
  // The Y limit is taken from a control, so its 40 is not an absolute maximum of its own and is
  // reported as 0, the value that stands for no limit.
  EXPECT_EQ(limited->GetMaxSizeAbs(), PointT<double>(30, 0));
}

// A control under parent with one look: a white client part inset by inset
// pixels and, when text is set, a text box of the look's whole width and
// height scaled by boxWidth (TextLeftRel 0, TextRightRel boxWidth; with
// boxWidth 0 the box is TextRightAbs 100 wide instead), in a 9-point font.
RCPtr<LControl> Looked(const RCPtr<LControl>& parent, const char16_t* name,
                       const std::function<void(LLayoutDescriptor&)>& set, bool text, float boxWidth = 1,
                       int inset = 0) {
  RCPtr<ZQ::LLookDescriptor> look = ZQTest::FillLook(0xFFFFFFFF, inset);
  if (text) {
    ZQ::LTextProperties t;
    t.textRightRel = boxWidth;
    t.textRightAbs = boxWidth == 0 ? 100 : 0;
    t.textBottomRel = 1;
    look->SetTextProperties(t, look->clientPart->part);
  }
  RCPtr<ZQ::LControlDescriptor> d = ZQTest::SkinnedDescriptor(name, look);
  d->skin->fontName = u"Liberation Sans";
  d->skin->fontSize = 9;
  // The layout has to be filled in before ApplyDescriptor, which lays the control out from it.
  if (set) set(*d->layout);
  RCPtr<LControl> c(new Probe(parent, name));
  c->ApplyDescriptor(d);
  return c;
}

// Growth to fit the label text, measured by the recording renderer: every
// character 10 pixels wide, lines 16 high. "abcdef ghijkl" is 130 wide, or
// two lines of 60 when wrapped at less.
TEST_F(ControlLayout, TextExpandsAndWraps) {
  // The labels below never get a root window of their own. Opening a window with this renderer
  // beforehand is enough for their text to be measured by it.
  RCPtr<ZQTest::LRecordingRenderer> renderer(new ZQTest::LRecordingRenderer());
  renderer->charWidth = 10;
  app.OpenWindow()->SetRenderer(renderer.Get());
  // The returned function runs later, in the loop over the cases, so it holds copies of width and
  // more. An empty more must be skipped, since calling an empty std::function throws.
  auto expandX = [](double width, std::function<void(LLayoutDescriptor&)> more = {}) {
    return [width, more](LLayoutDescriptor& l) {
      l.XSizeAbs = width;
      l.YSizeAbs = 16;
      l.textOverflowX = ZQ::kOverflowExpand;
      if (more) more(l);
    };
  };
  struct Case {
    const char* what;
    std::function<void(LLayoutDescriptor&)> set;
    float boxWidth;
    RectT<double> expected;
    int lines;
  };
  // In the half-width case the box is 50 wide and lacks 130 - 50 = 80. Only half of any growth
  // reaches the box, so the control grows by 80 / 0.5 = 160 to 260. A box with absolute edges
  // gains nothing from a wider control, so there growth is pointless.
  const Case cases[] = {
      {"clipped text never grows", [](LLayoutDescriptor& l) { l.XSizeAbs = 100; }, 1, {0, 0, 100, 40}, 1},
      {"grows by the 30 pixels the text lacks", expandX(100), 1, {0, 0, 130, 16}, 1},
      {"a half-width box grows the control twice the lack", expandX(100), 0.5f, {0, 0, 260, 16}, 1},
      {"a box of absolute offsets does not grow", expandX(100), 0, {0, 0, 100, 16}, 1},
      {"anchored right, the right edge stays", expandX(100, [](LLayoutDescriptor& l) {
         // The control spans 100 to 200 before it grows. The 30 missing pixels go to the left,
         // giving x 70.
         l.XPositionAbs = 200;
         l.XPlacementAnchor = 1;
       }),
       1, {70, 0, 130, 16}, 1},
      {"a Self maximum caps the growth, and the text wraps", expandX(100, [](LLayoutDescriptor& l) {
         l.XMaxSizeAbs = 120;
       }),
       1, {0, 0, 120, 16}, 2},
      {"capped and wrapped, Y grows to both lines", expandX(100, [](LLayoutDescriptor& l) {
         // The height depends on the final width: at 120 the text no longer fits on one line, and
         // two lines of 16 need 32. X must therefore be settled before Y is measured.
         l.XMaxSizeAbs = 120;
         l.textOverflowY = ZQ::kOverflowExpand;
       }),
       1, {0, 0, 120, 32}, 2},
      {"wrapping text grows on Y only", [](LLayoutDescriptor& l) {
         // At 70 wide each wrapped line of 60 fits, so X keeps its size and only the height grows,
         // from 16 to 32.
         l.XSizeAbs = 70;
         l.YSizeAbs = 16;
         l.textOverflowX = ZQ::kOverflowWrap;
         l.textOverflowY = ZQ::kOverflowExpand;
       },
       1, {0, 0, 70, 32}, 2},
      {"one line fits its Y", [](LLayoutDescriptor& l) {
         l.XSizeAbs = 200;
         l.YSizeAbs = 16;
         l.textOverflowY = ZQ::kOverflowExpand;
       },
       1, {0, 0, 200, 16}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RCPtr<LControl> parent = Parent(300, 100);
    RCPtr<LControl> label = Looked(parent, u"label", c.set, true, c.boxWidth);
    EXPECT_EQ(label->SetLabel(u"abcdef ghijkl"), ZQ::ZQ_S_OK);
    EXPECT_EQ(label->GetRect(), c.expected);
    // The rectangle alone cannot show wrapping: a label capped at 120 x 16 looks the same with one
    // line or two.
    EXPECT_EQ(label->GetLook(-1)->GetText()->GetLineCount(), c.lines);
    // The second layout must start from the descriptor's size and not from the grown rectangle, or
    // the growth would add up with every pass.
    EXPECT_EQ(label->RecalculateLayout(), ZQ::ZQ_S_FALSE);  // stable
    EXPECT_EQ(label->GetRect(), c.expected);
  }
  // Without a text object an Expand axis keeps its size.
  RCPtr<LControl> parent = Parent(300, 100);
  RCPtr<LControl> plain = Looked(parent, u"plain", expandX(100), false);
  plain->SetLabel(u"abcdef ghijkl");
  EXPECT_EQ(plain->GetRect(), RectT<double>(0, 0, 100, 16));
}

// Minimum and maximum sizes that name a child of the control, or
// "Children": the control C at (10, 10), 50 x 40 unless a case says
// otherwise, with children a {0, 0, 80, 20}, b {20, 30, 30, 30} and an
// unclipped far {200, 0, 10, 10}.
TEST_F(ControlLayout, NamedAndChildrenLimits) {
  struct Case {
    const char* what;
    std::function<void(LLayoutDescriptor&)> set;
    int inset;
    std::function<void(LLayoutDescriptor&)> setA;  // child a's layout changes
    RectT<double> expected;
  };
  // The limit is a coordinate inside the control, rel across the named child plus abs. With rel 1
  // and abs 5, child a, which ends at 80, asks for a width of 85.
  auto minX = [](const char16_t* name, float rel, double abs) {
    return [name, rel, abs](LLayoutDescriptor& l) {
      l.xMinSizeToControl = true;
      l.xMinSizeControl = name;
      l.XMinSizeRel = rel;
      l.XMinSizeAbs = abs;
    };
  };
  // The starting width has to exceed the limit for a cut to show: 150 is cut to 80 by child a, but
  // stays under the union's 210, which takes 250 to show an effect.
  auto maxX = [](const char16_t* name, double width = 150) {
    return [name, width](LLayoutDescriptor& l) {
      l.XSizeAbs = width;
      l.xMaxSizeToControl = true;
      l.xMaxSizeControl = name;
      l.XMaxSizeRel = 1;
    };
  };
  // The second function runs last, so it wins wherever both set the same field.
  auto both = [](std::function<void(LLayoutDescriptor&)> f, std::function<void(LLayoutDescriptor&)> g) {
    return [f, g](LLayoutDescriptor& l) {
      f(l);
      g(l);
    };
  };
  // The union of a and b ends at 80. With an inset of 5 the look's border takes 5 pixels on each
  // side, so the same children need 80 + 10 = 90.
  const Case cases[] = {
      {"minimum to child a's far edge", minX(u"a", 1, 0), 0, {}, {10, 10, 80, 40}},
      {"minimum to a's far edge and 5 more", minX(u"a", 1, 5), 0, {}, {10, 10, 85, 40}},
      {"minimum absent: no change", minX(u"nobody", 1, 0), 0, {}, {10, 10, 50, 40}},
      {"minimum to the union of a and b (the unclipped far child left out)", minX(u"Children", 1, 0), 0, {},
       {10, 10, 80, 40}},
      {"the union and the look's border", minX(u"Children", 1, 0), 5, {}, {10, 10, 90, 40}},
      {"minimum on Y to child b's bottom",
       [](LLayoutDescriptor& l) {
         // Child b starts at 30 and is 30 high, so its bottom is at 60 and the height grows from
         // 40 to 60.
         l.yMinSizeToControl = true;
         l.yMinSizeControl = u"b";
         l.YMinSizeRel = 1;
       },
       0, {}, {10, 10, 50, 60}},
      {"anchored right, grown left to reach a child left of it",
       both(minX(u"a", 0, 0), [](LLayoutDescriptor& l) {
         // The control spans 50 to 100 and child a starts 40 pixels left of it, at 10 in the
         // parent. The left edge moves there while the right edge stays, giving a width of 90.
         l.XPositionAbs = 100;
         l.XPlacementAnchor = 1;
       }),
       0, [](LLayoutDescriptor& l) { l.XPositionAbs = -40; }, {10, 10, 90, 40}},
      {"anchored right, a minimum to the right cannot be met",
       both(minX(u"a", 1, 0), [](LLayoutDescriptor& l) {
         // Child a's far edge is 80 pixels right of the control's left edge, beyond the fixed
         // right edge. This anchor lets the control grow only to the left, which would not bring
         // it closer, so the size stays 50.
         l.XPositionAbs = 100;
         l.XPlacementAnchor = 1;
       }),
       0, {}, {50, 10, 50, 40}},
      {"maximum to child a's far edge", maxX(u"a"), 0, {}, {10, 10, 80, 40}},
      {"the maximum's union holds the far child too", maxX(u"Children"), 0, {}, {10, 10, 150, 40}},
      {"shrunk to the maximum's union", maxX(u"Children", 250), 0, {}, {10, 10, 210, 40}},
      {"no maximum union when the first child is docked on both axes", maxX(u"Children"), 0,
       [](LLayoutDescriptor& l) {
         l.XIsDocked = true;
         l.YIsDocked = true;
       },
       {10, 10, 150, 40}},
      {"no maximum to a child of no height", maxX(u"a"), 0, [](LLayoutDescriptor& l) { l.YSizeAbs = 0; },
       {10, 10, 150, 40}},
      // The anchor is compared with the limit coordinate: with anchor 1
      // above L = 0.5 the position becomes rnd(L) and the size changes by
      // rnd((0 - 0.5) / 1) = -1.
      {"a named maximum below the anchor",
       [](LLayoutDescriptor& l) {
         // Unlimited, the control would span 0 to 50. The limit is 0 * 80 + 0.5 = 0.5, which
         // rounds to x 1, and the width becomes 50 - 1 = 49.
         l.XPositionAbs = 50;
         l.XPlacementAnchor = 1;
         l.XSizeAbs = 50;
         l.xMaxSizeToControl = true;
         l.xMaxSizeControl = u"a";
         l.XMaxSizeRel = 0;
         l.XMaxSizeAbs = 0.5;
       },
       0, {}, {1, 10, 49, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RCPtr<LControl> parent = Parent(300, 300);
    // The first layout runs while the control has no children, so its limits find no names yet.
    // Nothing below asks for another layout before the rectangle is checked: adding and laying out
    // the children must bring the control up to date.
    RCPtr<LControl> control = Looked(
        parent, u"C",
        [&c](LLayoutDescriptor& l) {
          l.XPositionAbs = 10;
          l.YPositionAbs = 10;
          l.XSizeAbs = 50;
          if (c.set) c.set(l);
        },
        false, 1, c.inset);
    Child(control, u"a", [&c](LLayoutDescriptor& l) {
      l.XSizeAbs = 80;
      l.YSizeAbs = 20;
      // Applied after the defaults, so a case can override the 80 x 20 or move the child.
      if (c.setA) c.setA(l);
    });
    Child(control, u"b", [](LLayoutDescriptor& l) {
      l.XPositionAbs = 20;
      l.YPositionAbs = 30;
      l.XSizeAbs = 30;
      l.YSizeAbs = 30;
    });
    Child(control, u"far", [](LLayoutDescriptor& l) {
      l.XPositionAbs = 200;
      l.XSizeAbs = 10;
      l.YSizeAbs = 10;
      // An unclipped child counts for the maximum's union but not for the minimum's, so its far
      // edge at 210 shows which of the two was used.
      l.ClipToParent = false;
    });
    EXPECT_EQ(control->GetRect(), c.expected);
    EXPECT_EQ(control->RecalculateLayout(), ZQ::ZQ_S_FALSE);  // stable
  }
}

// Placements copied out and written back: equal records change nothing
// and lay nothing out (names count only for named references), a change
// lays the control out once, and the preferred size is the minimum pass's.
TEST_F(ControlLayout, PlacementsAndThePreferredSize) {
  RCPtr<LControl> parent = Parent(300, 100);
  RCPtr<LControl> c = Child(parent, u"c", [](LLayoutDescriptor& l) { l.XPositionAbs = 10; });
  Probe& probe = static_cast<Probe&>(*c);
  ZQ::LPositionSpec position;
  ZQ::LSizeSpec size;
  // Axis 0 is X and axis 1 is Y; other values are refused.
  EXPECT_EQ(c->GetPlacement(2, position, size), ZQ::ZQ_E_INVALIDARG);
  ASSERT_EQ(c->GetPlacement(0, position, size), ZQ::ZQ_S_OK);
  EXPECT_EQ(position.abs, 10);
  EXPECT_EQ(position.reference, ZQ::kRefClient);
  EXPECT_EQ(size.reference, ZQ::kRefSelf);
  EXPECT_EQ(size.abs, 16);
  // The result tells whether anything changed, so a refused axis and an equal placement both give
  // false.
  EXPECT_FALSE(c->SetPlacement(2, position, size));

  struct Case {
    const char* what;
    std::function<void(ZQ::LPositionSpec&, ZQ::LSizeSpec&)> change;
    bool changed;
    RectT<double> expected;
  };
  const Case cases[] = {
      {"the same", [](ZQ::LPositionSpec&, ZQ::LSizeSpec&) {}, false, {10, 0, 16, 40}},
      {"a name beside a client position", [](ZQ::LPositionSpec& p, ZQ::LSizeSpec&) { p.control = u"x"; }, false,
       {10, 0, 16, 40}},
      {"a name beside a Self size", [](ZQ::LPositionSpec&, ZQ::LSizeSpec& s) { s.control = u"x"; }, false,
       {10, 0, 16, 40}},
      {"a new absolute position", [](ZQ::LPositionSpec& p, ZQ::LSizeSpec&) { p.abs = 20; }, true, {20, 0, 16, 40}},
      {"docked", [](ZQ::LPositionSpec& p, ZQ::LSizeSpec&) { p.docked = true; }, true, {10, 0, 16, 40}},
      {"a named position, another name", [](ZQ::LPositionSpec& p, ZQ::LSizeSpec&) {
         p.reference = ZQ::kRefPositionNamed;
         p.control = u"nobody";
       },
       true, {10, 0, 16, 40}},
      {"a size to the client", [](ZQ::LPositionSpec&, ZQ::LSizeSpec& s) {
         // The far edge is the client's 300 and the control starts at 10, so it is 290 wide.
         s.reference = ZQ::kRefClient;
         s.rel = 1;
         s.abs = 0;
       },
       true, {10, 0, 290, 40}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case changes copies, so position and size keep the original placement, which is written
    // back at the end of the pass.
    ZQ::LPositionSpec p = position;
    ZQ::LSizeSpec s = size;
    k.change(p, s);
    const int before = probe.boundsChanges;
    EXPECT_EQ(c->SetPlacement(0, p, s), k.changed);
    EXPECT_EQ(c->GetRect(), k.expected);
    c->SetPlacement(0, position, size);
    EXPECT_EQ(c->GetRect(), RectT<double>(10, 0, 16, 40));
    // A case that moves or resizes the control counts two bounds changes, one there and one back.
    // Docking and the absent name do change the placement, but the rectangle comes out the same
    // and the count stays.
    EXPECT_EQ(probe.boundsChanges, before + (k.expected == RectT<double>(10, 0, 16, 40) ? 0 : 2));
  }
  // A named position: the name counts.
  ZQ::LPositionSpec named = position;
  named.reference = ZQ::kRefPositionNamed;
  named.control = u"a";
  ASSERT_TRUE(c->SetPlacement(0, named, size));
  EXPECT_FALSE(c->SetPlacement(0, named, size));
  // Neither name exists under the parent, so the rectangle does not move. The change is found by
  // comparing the names and not the resulting positions.
  named.control = u"b";
  EXPECT_TRUE(c->SetPlacement(0, named, size));
  c->SetPlacement(0, position, size);

  // Both axes at once: one layout.
  ZQ::LPositionSpec yPosition;
  ZQ::LSizeSpec ySize;
  ASSERT_EQ(c->GetPlacement(1, yPosition, ySize), ZQ::ZQ_S_OK);
  ZQ::LPositionSpec x2 = position;
  x2.abs = 30;
  ZQ::LPositionSpec y2 = yPosition;
  y2.abs = 5;
  const int before = probe.boundsChanges;
  // Setting the axes one by one would change the bounds twice, first x and then y. SetLayout takes
  // both and moves the control once.
  EXPECT_TRUE(c->SetLayout(x2, size, y2, ySize));
  EXPECT_EQ(c->GetRect(), RectT<double>(30, 5, 16, 40));
  EXPECT_EQ(probe.boundsChanges, before + 1);
  EXPECT_FALSE(c->SetLayout(x2, size, y2, ySize));

  // Limits: a minimum grows the control; a name beside a Self limit is no
  // change.
  ZQ::LSizeLimitSpec minimum, maximum;
  ASSERT_EQ(c->GetLayout()->GetAxisSizeLimits(0, minimum, maximum), ZQ::ZQ_S_OK);
  EXPECT_EQ(c->GetLayout()->GetAxisSizeLimits(-1, minimum, maximum), ZQ::ZQ_E_INVALIDARG);
  ZQ::LSizeLimitSpec renamed = minimum;
  renamed.control = u"x";
  EXPECT_FALSE(c->SetSizeLimits(0, renamed, maximum));
  ZQ::LSizeLimitSpec wider = minimum;
  // The control still stands at (30, 5) from SetLayout above. The minimum widens it from 16 to 100
  // to the right, as the anchor is at its left edge.
  wider.abs = 100;
  EXPECT_TRUE(c->SetSizeLimits(0, wider, maximum));
  EXPECT_EQ(c->GetRect(), RectT<double>(30, 5, 100, 40));

  // The preferred size of a label that grows with its text ("abcdef
  // ghijkl", 130 x 16 in the recording renderer's 10-pixel characters),
  // its rectangle put back afterwards.
  RCPtr<ZQTest::LRecordingRenderer> renderer(new ZQTest::LRecordingRenderer());
  renderer->charWidth = 10;
  app.OpenWindow()->SetRenderer(renderer.Get());
  RCPtr<LControl> label = Looked(
      parent, u"label",
      [](LLayoutDescriptor& l) {
        l.XSizeAbs = 60;
        l.YSizeAbs = 50;
        l.textOverflowX = ZQ::kOverflowExpand;
        l.textOverflowY = ZQ::kOverflowExpand;
      },
      true);
  label->SetLabel(u"abcdef ghijkl");
  // A copy of the rectangle, so that the last check compares with the state from before
  // GetPreferredSize.
  const RectT<double> placed = label->GetRect();
  // Expanding only ever adds: the width grows from 60 to 130, while the height of 50 already holds
  // the single line of 16 and stays.
  EXPECT_EQ(placed, RectT<double>(0, 0, 130, 50));
  // The preferred height is what the text needs, 16, and not the 50 from the descriptor, so it can
  // be smaller than the placed rectangle.
  EXPECT_EQ(label->GetPreferredSize(), PointT<double>(130, 16));
  EXPECT_EQ(label->GetRect(), placed);
}

}  // namespace
