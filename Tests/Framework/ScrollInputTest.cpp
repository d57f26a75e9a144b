// The scroll bar and scroll view under the test application's routed
// input, on the simulated clock: the thumb dragged with the pointer, the
// channel held beside the thumb paging with its repeat and highlight, the
// keys of a focused child reaching the bars through the view, the wheel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Controls/Panel.h"
#include "Controls/ScrollView.h"
#include "Controls/Scrollbar.h"
#include "ScrollSkin.h"
#include "SimClock.h"
#include "TestApplication.h"

namespace {

using ZQ::KeyCode;
using ZQ::LControl;
using ZQ::LScrollbar;
using ZQ::LScrollView;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;

PointT<LONG> At(LONG x, LONG y) { return PointT<LONG>(x, y); }

std::vector<ZQ::EdgeRect> Rects(const ZQ::LRectList& list) {
  std::vector<ZQ::EdgeRect> out;
  for (const ZQ::LRectList::Node* n = list.GetFirst(); n; n = n->next) out.push_back(n->rect);
  return out;
}

class ScrollInput : public ::testing::Test {
 protected:
  void SetUp() override { Sim::Clock::Instance().Reset(10 * Sim::kSecond); }
  void TearDown() override {
    for (const auto& w : app.windows) w->GetTestRootWindow()->ReleaseTopControl();
  }
  // A view 200 x 232 (the vertical bar's track is 200 pixels, from y 16 of
  // the window, at x 184 to 200) whose content is 1000 pixels taller than
  // its client area: offsets are whole multiples of a thousandth.
  void Open(ZQTest::ScrollSkinOptions o = {}) {
    o.height = 232;
    o.content += "<SubControl Class=\"Content\" Name=\"child\" XSizeAbs=\"50\" YSizeAbs=\"20\"/>";
    KrTest::TestOSWindow* window = nullptr;
    view = dynamic_cast<LScrollView*>(ZQTest::OpenScrollView(app, o, &window));
    ASSERT_TRUE(view);
    root = window->GetTestRootWindow();
    view->SetClientExtent(PointT<double>(0, 1232));
    bar = view->GetVerticalBar().Get();
    ASSERT_TRUE(view->IsBarUsable(view->GetVerticalBar()));
    // A thumb of 20 (180 pixels of travel), a page of a tenth.
    bar->thumbRatio = 0.1;
    bar->pageStep = 0.1;
    bar->UpdateThumbSize();
    ASSERT_EQ(bar->GetThumbLength(), 20);
  }
  static void Advance(int ms) { Sim::Clock::Instance().Advance(ms * Sim::kMillisecond); }
  double Offset() const { return view->GetScrollOffset().y; }

  KrTest::TestApplication app;
  KrTest::TestRootWindow* root = nullptr;
  LScrollView* view = nullptr;
  LScrollbar* bar = nullptr;
};

TEST_F(ScrollInput, DraggingTheThumbScrollsLive) {
  Open();
  // Taken 4 pixels into the thumb (the window's y 16 + 4).
  root->MovePointer(At(190, 20));
  root->PressButton(ZQ::kMouseLeft, At(190, 20));
  root->MovePointer(At(190, 22));
  EXPECT_TRUE(bar->IsDragging());
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 2);
  // Half way: the value follows the thumb, the content the value.
  root->MovePointer(At(190, 110));
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 90);
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.5);
  EXPECT_EQ(Offset(), 500);
  // Past either end the thumb stops, the value at 1 or 0.
  root->MovePointer(At(190, 900));
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 180);
  EXPECT_EQ(bar->GetNormalizedValue(), 1.0);
  EXPECT_EQ(Offset(), 1000);
  root->MovePointer(At(190, -300));
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 0);
  EXPECT_EQ(bar->GetNormalizedValue(), 0.0);
  EXPECT_EQ(Offset(), 0);
  // A value from elsewhere waits for the end of the drag.
  root->MovePointer(At(190, 74));
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.3);
  bar->SetValue(0.75);
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.3);
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 54);
  root->ReleaseButton(ZQ::kMouseLeft, At(190, 74));
  EXPECT_FALSE(bar->IsDragging());
  EXPECT_EQ(bar->GetNormalizedValue(), 0.75);
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 135);
  EXPECT_EQ(Offset(), 750);
}

TEST_F(ScrollInput, HoldingTheChannelPagesWithItsRepeat) {
  Open();
  LControl* channel = bar->GetChannel().Get();
  // Pressed 150 pixels down the track, below the thumb.
  root->MovePointer(At(190, 16 + 150));
  root->PressButton(ZQ::kMouseLeft, At(190, 16 + 150));
  EXPECT_EQ(bar->GetPagingDirection(), 2);
  std::vector<int> pagedAt{0};
  double last = bar->GetNormalizedValue();
  EXPECT_DOUBLE_EQ(last, 0.1);
  // The highlight: the paging look over the track below the thumb, the
  // normal look everywhere else.
  EXPECT_EQ(channel->GetLookOpacity(1), 1.0f);
  const RectT<double> t = bar->GetThumb()->GetRect();
  EXPECT_EQ(Rects(channel->GetLook(1)->GetPaintRegion()),
            (std::vector<ZQ::EdgeRect>{{0, static_cast<LONG>(t.y + t.height), 16, 200}}));
  EXPECT_EQ(Rects(channel->GetLook(0)->GetPaintRegion()),
            (std::vector<ZQ::EdgeRect>{{0, 0, 16, static_cast<LONG>(t.y + t.height)}}));
  for (int ms = 50; ms <= 2000; ms += 50) {
    Advance(50);
    root->Idle();
    if (bar->GetNormalizedValue() != last) {
      pagedAt.push_back(ms);
      last = bar->GetNormalizedValue();
    }
  }
  // Once at once, after 0.4 s, then every 0.2 s, until the thumb (at 126
  // to 146 after the seventh page) reaches the pointer at 150 with the
  // eighth (144 to 164).
  EXPECT_EQ(pagedAt, (std::vector<int>{0, 400, 600, 800, 1000, 1200, 1400, 1600}));
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.8);
  EXPECT_EQ(Offset(), 800);
  // The pointer is on the thumb now: no highlight.
  EXPECT_EQ(channel->GetLookOpacity(1), 0.0f);
  EXPECT_TRUE(channel->GetLook(1)->GetPaintRegion().IsEmpty());
  root->ReleaseButton(ZQ::kMouseLeft, At(190, 16 + 150));
  EXPECT_EQ(bar->GetPagingDirection(), 0);
  EXPECT_EQ(bar->GetIdleRequests(), 0);
}

TEST_F(ScrollInput, PagingPausesOffTheChannelAndResumes) {
  Open();
  LControl* channel = bar->GetChannel().Get();
  root->MovePointer(At(190, 16 + 190));
  root->PressButton(ZQ::kMouseLeft, At(190, 16 + 190));
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.1);
  Advance(200);
  root->Idle();
  // Off the channel: paging and highlight pause, the time does not count.
  root->MovePointer(At(100, 16 + 190));
  EXPECT_EQ(channel->GetLookOpacity(1), 0.0f);
  for (int i = 0; i < 10; ++i) {
    Advance(100);
    root->Idle();
  }
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.1);
  // Back on it: the highlight returns and the remaining 0.2 s of the delay
  // run from now.
  root->MovePointer(At(190, 16 + 190));
  EXPECT_EQ(channel->GetLookOpacity(1), 1.0f);
  Advance(150);
  root->Idle();
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.1);
  Advance(50);
  root->Idle();
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.2);
  // The end of the press clears the highlight and the paging.
  root->ReleaseButton(ZQ::kMouseLeft, At(190, 16 + 190));
  EXPECT_EQ(bar->GetPagingDirection(), 0);
  EXPECT_EQ(channel->GetLookOpacity(0), 1.0f);
  EXPECT_EQ(channel->GetLookOpacity(1), 0.0f);
  EXPECT_TRUE(channel->GetLook(0)->GetPaintRegion().IsEmpty());
}

TEST_F(ScrollInput, PagingUpAndOnTheThumb) {
  Open();
  bar->ApplyValue(0.5);  // the thumb at 90 to 110
  LControl* channel = bar->GetChannel().Get();
  root->MovePointer(At(190, 16 + 30));
  root->PressButton(ZQ::kMouseLeft, At(190, 16 + 30));
  EXPECT_EQ(bar->GetPagingDirection(), 1);
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.4);
  const RectT<double> t = bar->GetThumb()->GetRect();
  EXPECT_EQ(Rects(channel->GetLook(1)->GetPaintRegion()),
            (std::vector<ZQ::EdgeRect>{{0, 0, 16, static_cast<LONG>(t.y)}}));
  root->ReleaseButton(ZQ::kMouseLeft, At(190, 16 + 30));
  // A press on the thumb itself does not page.
  const double before = bar->GetNormalizedValue();
  root->MovePointer(At(190, 16 + static_cast<LONG>(t.y) + 5));
  root->PressButton(ZQ::kMouseLeft, At(190, 16 + static_cast<LONG>(t.y) + 5));
  EXPECT_EQ(bar->GetPagingDirection(), 0);
  root->ReleaseButton(ZQ::kMouseLeft, At(190, 16 + static_cast<LONG>(t.y) + 5));
  EXPECT_EQ(bar->GetNormalizedValue(), before);
}

TEST_F(ScrollInput, AHorizontalBarPagesAlongX) {
  // A view 232 wide whose content is 1000 pixels wider than it: the
  // horizontal bar's track runs from x 16 to 216 along the bottom.
  ZQTest::ScrollSkinOptions o;
  o.width = 232;
  o.content = "<SubControl Class=\"Content\" Name=\"child\" XSizeAbs=\"50\" YSizeAbs=\"20\"/>";
  KrTest::TestOSWindow* window = nullptr;
  view = dynamic_cast<LScrollView*>(ZQTest::OpenScrollView(app, o, &window));
  ASSERT_TRUE(view);
  root = window->GetTestRootWindow();
  view->SetClientExtent(PointT<double>(1232, 0));
  bar = view->GetHorizontalBar().Get();
  ASSERT_TRUE(view->IsBarUsable(view->GetHorizontalBar()));
  ASSERT_EQ(bar->GetOrientation(), 0);
  bar->thumbRatio = 0.1;
  bar->pageStep = 0.1;
  bar->UpdateThumbSize();
  LControl* channel = bar->GetChannel().Get();
  root->MovePointer(At(16 + 150, 92));
  root->PressButton(ZQ::kMouseLeft, At(16 + 150, 92));
  EXPECT_EQ(bar->GetPagingDirection(), 2);
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.1);
  EXPECT_EQ(view->GetScrollOffset(), PointT<double>(100, 0));
  const RectT<double> t = bar->GetThumb()->GetRect();
  EXPECT_EQ(t.x, 18);
  EXPECT_EQ(Rects(channel->GetLook(1)->GetPaintRegion()),
            (std::vector<ZQ::EdgeRect>{{static_cast<LONG>(t.x + t.width), 0, 200, 16}}));
  root->ReleaseButton(ZQ::kMouseLeft, At(16 + 150, 92));
  // Keys of the horizontal bar.
  LControl* child = view->FindChildControl(u"child").Get();
  ASSERT_GE(child->TakeFocus(true), 0);
  root->PressKey(KeyCode{KeyCode::kEnd, 0, false});
  EXPECT_EQ(view->GetScrollOffset(), PointT<double>(1000, 0));
  root->PressKey(KeyCode{KeyCode::kDown, 0, false});
  EXPECT_EQ(view->GetScrollOffset(), PointT<double>(1000, 0));
}

TEST_F(ScrollInput, AChannelWithOneLookPagesWithoutHighlight) {
  ZQTest::ScrollSkinOptions o;
  o.channelPagingLook = false;
  Open(o);
  LControl* channel = bar->GetChannel().Get();
  ASSERT_EQ(channel->GetLookCount(), 1);
  root->MovePointer(At(190, 16 + 150));
  root->PressButton(ZQ::kMouseLeft, At(190, 16 + 150));
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.1);
  EXPECT_EQ(channel->GetLookOpacity(0), 1.0f);
  EXPECT_TRUE(channel->GetLook(0)->GetPaintRegion().IsEmpty());
  Advance(400);
  root->Idle();
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.2);
  root->ReleaseButton(ZQ::kMouseLeft, At(190, 16 + 150));
}

TEST_F(ScrollInput, TheArrowsRepeat) {
  Open();
  bar->lineStep = 0.01;
  // The "inc" arrow at the bottom of the bar.
  root->MovePointer(At(190, 224));
  root->PressButton(ZQ::kMouseLeft, At(190, 224));
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.01);
  EXPECT_EQ(Offset(), 10);
  Advance(1000);
  root->Idle();
  EXPECT_GT(bar->GetNormalizedValue(), 0.01);
  root->ReleaseButton(ZQ::kMouseLeft, At(190, 224));
  const double held = bar->GetNormalizedValue();
  root->MovePointer(At(190, 8));
  root->PressButton(ZQ::kMouseLeft, At(190, 8));
  root->ReleaseButton(ZQ::kMouseLeft, At(190, 8));
  EXPECT_NEAR(bar->GetNormalizedValue(), held - 0.01, 1e-12);
}

TEST_F(ScrollInput, KeysOfAFocusedChildReachTheBars) {
  struct Row {
    const char* what;
    uint32_t code;
    double before, after;
  };
  const uint32_t shift = KeyCode::kShift;
  const Row rows[] = {
      {"Down", KeyCode::kDown, 0.5, 0.51},
      {"Up", KeyCode::kUp, 0.5, 0.49},
      {"Page Down", KeyCode::kPageDown, 0.5, 0.6},
      {"Page Down with Shift", KeyCode::kPageDown | shift, 0.5, 0.5},
      {"Page Up", KeyCode::kPageUp, 0.5, 0.4},
      {"Home", KeyCode::kHome, 0.5, 0},
      {"End", KeyCode::kEnd, 0.5, 1},
      {"Left: the horizontal bar is hidden", KeyCode::kLeft, 0.5, 0.5},
  };
  Open();
  bar->lineStep = 0.01;
  LControl* child = view->FindChildControl(u"child").Get();
  ASSERT_TRUE(child);
  ASSERT_GE(child->TakeFocus(true), 0);
  ASSERT_EQ(root->focus, child);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    bar->ApplyValue(r.before);
    root->PressKey(KeyCode{r.code, 0, false});
    EXPECT_NEAR(bar->GetNormalizedValue(), r.after, 1e-12);
    EXPECT_EQ(Offset(), r.after * 1000);
  }
  // A hidden bar takes no key.
  bar->ApplyValue(0.5);
  bar->SetVisible(false);
  root->PressKey(KeyCode{KeyCode::kEnd, 0, false});
  EXPECT_EQ(bar->GetNormalizedValue(), 0.5);
}

TEST_F(ScrollInput, TheWheelOverTheContent) {
  Open();
  bar->lineStep = 0.01;
  root->TurnWheel(At(50, 50), ZQ::LMouseWheelParam::kTowardsUser);
  EXPECT_EQ(Offset(), 10);
  root->modifiers = KeyCode::kModShift;
  root->TurnWheel(At(50, 50), ZQ::LMouseWheelParam::kTowardsUser);
  EXPECT_EQ(Offset(), 110);
  root->modifiers = 0;
  root->TurnWheel(At(50, 50), ZQ::LMouseWheelParam::kAwayFromUser);
  EXPECT_EQ(Offset(), 100);
}

}  // namespace
