// Pointer input through the test application's root window, on the
// simulated clock: what a gesture sends, the drag modes, auto-scrolling near
// an edge, the fling after a drag-scroll, the drop-target protocol and the
// wheel's way to a control that takes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InputScene.h"

namespace {

using ZQ::LControl;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;
using ZQ::WString;
using ZQTest::Log;
using ZQTest::Probe;
using ZQTest::Sub;

// A control whose drag mode is chosen when a left drag starts, which may
// take the wheel, accept drops and scroll within limits of its own.
class InputProbe : public Probe {
 public:
  using Probe::Probe;
  void OnConditionsChanged(const RCPtr<ZQ::LConditionsParam>& p) override {
    if ((p->newConditions & ~p->oldConditions) & kLeftDragging) SetDragMode(mode, flags);
  }
  ZQ::ZQRESULT OnMouseWheel(const RCPtr<ZQ::LMouseWheelParam>& p) override {
    (void)p;
    ++wheels;
    return takesWheel ? 0 : 1;
  }
  bool AcceptsDrop(LControl* dragged) override {
    (void)dragged;
    return acceptsDrops;
  }
  int32_t GetAutoScrollEdges(LControl* dragged) override {
    (void)dragged;
    return edges;
  }
  void OnDragEnter(LControl* d) override { drops.push_back("enter " + ZQTest::Narrow(d->GetName())); }
  void OnDragOver(LControl* d, const PointT<double>& p) override {
    drops.push_back("over " + ZQTest::Narrow(d->GetName()) + " " + std::to_string(static_cast<int>(p.x)));
  }
  void OnDragLeave(LControl* d) override { drops.push_back("leave " + ZQTest::Narrow(d->GetName())); }
  ZQ::ZQRESULT OnDrop(LControl* d) override {
    drops.push_back("drop " + ZQTest::Narrow(d->GetName()));
    return 0;
  }
  RectT<double> GetDefaultRect() override { return limits.width > 0 ? limits : LControl::GetDefaultRect(); }

  int32_t mode = 0;
  int32_t flags = 0;
  bool takesWheel = false;
  int wheels = 0;
  bool acceptsDrops = false;
  int32_t edges = 0;
  RectT<double> limits;
  std::vector<std::string> drops;
};

class ControlInput : public ZQTest::InputScene {
 protected:
  void SetUp() override { app.factory->RegisterControlClass(u"Input", &ZQ::CreateControlOf<InputProbe>); }
  InputProbe* Get(const char16_t* name) { return dynamic_cast<InputProbe*>(Find(name)); }

  // mainControl 300x200 holding "b" at (100, 80), 40x20.
  void LoadButton() {
    Load(Sub("Input", "mainControl", "XSizeAbs=\"300\" YSizeAbs=\"200\"",
             Sub("Input", "b", "XPositionAbs=\"100\" YPositionAbs=\"80\" XSizeAbs=\"40\" YSizeAbs=\"20\"")));
  }
};

// One recorded gesture per row, the pointer resting on "b" at (110, 90)
// first: what "b" sends, in order.
TEST_F(ControlInput, GesturesSendTheirNotificationsInOrder) {
  struct Step {
    char what;  // m move, p press, r release, t 40 ms pass
    LONG x, y;
  };
  struct Row {
    const char* name;
    int32_t mode;
    std::vector<Step> steps;
    const char* sent;
  };
  const Row rows[] = {
      {"press and release without moving",
       0,
       {{'p', 110, 90}, {'r', 110, 90}},
       "cond focus down cond capture left up cond capture left click"},
      {"a move of one pixel",
       0,
       {{'p', 110, 90}, {'m', 111, 90}, {'r', 111, 90}},
       "cond focus down cond capture left move 10,10 cond left move 11,10 up cond capture left click"},
      {"a move of one pixel with a drag mode: no click",
       2,
       {{'p', 110, 90}, {'m', 111, 90}, {'r', 111, 90}},
       "cond focus down cond capture left move 10,10 cond left move 11,10 up cond capture left"},
      {"released outside: no click",
       0,
       {{'p', 110, 90}, {'m', 10, 10}, {'r', 10, 10}},
       "cond focus down cond capture left cond hover move 10,10 cond left move -90,-70 up cond capture left"},
      {"back over it before the release: a click",
       0,
       {{'p', 110, 90}, {'m', 10, 10}, {'m', 112, 92}, {'r', 112, 92}},
       "cond focus down cond capture left cond hover move 10,10 cond left move -90,-70 cond hover move 12,12 "
       "up "
       "cond capture left click"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoadButton();
    InputProbe* b = Get(u"b");
    ASSERT_TRUE(b);
    b->mode = r.mode;
    b->flags = 3;
    root->MovePointer(At(110, 90));
    RCPtr<Log> log(new Log());
    log->ListenToAll(b);
    for (const Step& s : r.steps) {
      if (s.what == 'm') root->MovePointer(At(s.x, s.y));
      if (s.what == 'p') root->PressButton(ZQ::kMouseLeft, At(s.x, s.y));
      if (s.what == 'r') root->ReleaseButton(ZQ::kMouseLeft, At(s.x, s.y));
      if (s.what == 't') Advance(40);
    }
    EXPECT_EQ(log->Text(), r.sent);
    EXPECT_FALSE(b->HasCapture());
    EXPECT_EQ(root->capture, nullptr);
    log = nullptr;
    Reset();
  }
}

TEST_F(ControlInput, PressesOfInvisibleOrDisabledControlsAndBadButtonsAreRefused) {
  LoadButton();
  LControl* b = Find(u"b");
  const RCPtr<ZQ::LMouseButtonParam> middle = ZQ::LMouseButtonParam::Create(8, At(1, 1), 0, false, 8);
  EXPECT_EQ(static_cast<ZQ::UITarget*>(b)->OnMouseDown(middle), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(static_cast<ZQ::UITarget*>(b)->OnMouseDown(nullptr), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(static_cast<ZQ::UITarget*>(b)->OnMouseUp(middle), ZQ::ZQ_E_INVALIDARG);
  // A press the window no longer reports as held makes no capture.
  const RCPtr<ZQ::LMouseButtonParam> stale =
      ZQ::LMouseButtonParam::Create(ZQ::kMouseLeft, At(5, 5), 0, false, 0);
  EXPECT_EQ(static_cast<ZQ::UITarget*>(b)->OnMouseDown(stale), ZQ::ZQ_S_OK);
  EXPECT_FALSE(b->HasCapture());
  b->SetEnabled(false);
  EXPECT_EQ(root->PressButton(ZQ::kMouseLeft, At(110, 90)), ZQ::ZQ_S_FALSE);
  EXPECT_FALSE(b->HasCapture());
  EXPECT_EQ(b->SetDragThreshold(-1), ZQ::ZQ_E_INVALIDARG);
}

// Each drag mode from a press at (110, 90), the press point 10, 10 inside
// "b" at (100, 80) 40x20, in a parent 300x200: where "b" ends.
TEST_F(ControlInput, DragModesMoveOrResizeWithinTheParent) {
  struct Row {
    const char* name;
    int32_t mode, flags;
    LONG pressX;
    std::vector<PointT<LONG>> moves;
    RectT<double> ends;
  };
  const Row rows[] = {
      {"mode 0 moves nothing", 0, 3, 110, {{150, 120}}, {100, 80, 40, 20}},
      {"mode 2 along x only", 2, 1, 110, {{150, 120}}, {140, 80, 40, 20}},
      {"mode 2 on both axes", 2, 3, 110, {{150, 120}}, {140, 110, 40, 20}},
      {"mode 2 keeps the pointer inside the parent", 2, 3, 110, {{400, 300}}, {290, 190, 40, 20}},
      {"mode 3 moves as mode 2 away from the edges", 3, 3, 110, {{150, 120}}, {140, 110, 40, 20}},
      {"mode 1 moves with the pointer, without bounds",
       1,
       3,
       110,
       {{150, 120}, {400, 300}},
       {390, 290, 40, 20}},
      {"mode 4 from the right edge", 4, 4, 138, {{158, 95}}, {100, 80, 60, 20}},
      {"mode 4 from the right edge, past the left one: 1 pixel", 4, 4, 138, {{20, 90}}, {100, 80, 1, 20}},
      {"mode 4 from the left edge, past the right one: 1 pixel", 4, 8, 101, {{200, 90}}, {139, 80, 1, 20}},
      {"mode 4 from the left edge, outwards", 4, 8, 101, {{81, 90}}, {80, 80, 60, 20}},
      {"mode 4 from the bottom edge, past the top: 1 pixel", 4, 0x20, 110, {{110, 10}}, {100, 80, 40, 1}},
      {"mode 4 from the top edge", 4, 0x10, 110, {{110, 85}}, {100, 85, 40, 15}},
      {"mode 5 resizes as mode 4 away from the edges", 5, 8, 101, {{81, 90}}, {80, 80, 60, 20}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoadButton();
    InputProbe* b = Get(u"b");
    b->mode = r.mode;
    b->flags = r.flags;
    const LONG pressY = r.flags == 0x20 ? 99 : (r.flags == 0x10 ? 80 : 90);
    root->MovePointer(At(r.pressX, pressY));
    root->PressButton(ZQ::kMouseLeft, At(r.pressX, pressY));
    for (const PointT<LONG>& m : r.moves) root->MovePointer(m);
    EXPECT_EQ(b->GetRect(), r.ends);
    root->ReleaseButton(ZQ::kMouseLeft, r.moves.back());
    EXPECT_EQ(b->GetRect(), r.ends);
    Reset();
  }
}

// A drag in mode 3 near the right edge of its parent scrolls the parent at
// (distance into the 30-pixel margin + 1) x 15 pixels a second, the dragged
// control staying under the pointer, until the parent's offset limit.
TEST_F(ControlInput, AutoScrollNearAnEdgeStopsAtTheOffsetLimits) {
  struct Row {
    const char* name;
    int32_t mode, flags;
    LONG pressX;
    double d;  // the pointer's way to x 295; the margin begins 30 before the parent's edge
  };
  const Row rows[] = {{"moving (mode 3)", 3, 1, 110, 185},
                      {"resizing by the right edge (mode 5)", 5, 4, 138, 157}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoadButton();
    InputProbe* main = Get(u"mainControl");
    InputProbe* b = Get(u"b");
    main->limits = RectT<double>(0, 0, 100, 1);
    b->mode = r.mode;
    b->flags = r.flags;
    root->MovePointer(At(r.pressX, 90));
    root->PressButton(ZQ::kMouseLeft, At(r.pressX, 90));
    Advance(10);
    root->MovePointer(At(295, 90));
    ASSERT_TRUE(main->IsAutoScrolling(0));
    EXPECT_FALSE(main->IsAutoScrolling(1));
    const double marginStart = 300 - r.pressX - 30;
    EXPECT_EQ(main->GetAutoScrollSpeed(0), (r.d - marginStart + 1) * 15.0);
    const double offsets[] = {39, 78, 100, 100};
    for (double expected : offsets) {
      Advance(100);
      root->Idle();
      EXPECT_EQ(main->GetScrollOffset().x, expected);
      // The dragged edge stays under the pointer as the content moves.
      if (r.mode == 3) {
        EXPECT_EQ(b->GetRootPosition().x, 100 + r.d);
        EXPECT_EQ(b->GetRect().x, 100 + r.d + expected);
      } else {
        EXPECT_EQ(b->GetRect().width, 40 + r.d + expected);
      }
    }
    root->MovePointer(At(150, 90));  // out of the margin: the scrolling stops
    EXPECT_FALSE(main->IsAutoScrolling(0));
    root->MovePointer(At(296, 90));
    EXPECT_TRUE(main->IsAutoScrolling(0));
    root->ReleaseButton(ZQ::kMouseLeft, At(296, 90));
    EXPECT_FALSE(main->IsAutoScrolling(0));  // the drag's end stops it
    EXPECT_EQ(main->GetIdleRequests(), 0);
    Reset();
  }
}

// Drag-scrolling (mode 6): the content follows the pointer; a release less
// than 100 ms after the last move at 1000 px/s or more flings: the speed
// holds for a second after the release, then drops by 1000 px/s per second
// until the fling stops.
TEST_F(ControlInput, FlingAfterAFastDragScroll) {
  struct Row {
    const char* name;
    int stepPixels;    // leftwards per 10 ms
    int releaseAfter;  // ms after the last move
    bool flings;
  };
  const Row rows[] = {{"fast, released at once", 20, 10, true},
                      {"fast, released late", 20, 100, false},
                      {"slow", 5, 10, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoadButton();
    InputProbe* b = Get(u"b");
    b->mode = 6;
    b->flags = 1;
    // The press is a drag at once, so every move scrolls at the same speed.
    ASSERT_EQ(b->SetDragThreshold(0), ZQ::ZQ_S_OK);
    root->MovePointer(At(130, 90));
    root->PressButton(ZQ::kMouseLeft, At(130, 90));
    LONG x = 130;
    for (int i = 0; i < 6; ++i) {
      Advance(10);
      x -= r.stepPixels;
      root->MovePointer(At(x, 90));
    }
    EXPECT_EQ(b->GetScrollOffset().x, 6.0 * r.stepPixels);
    EXPECT_EQ(b->GetDragVelocity().x, r.stepPixels * 100.0);
    Advance(r.releaseAfter);
    root->ReleaseButton(ZQ::kMouseLeft, At(x, 90));
    EXPECT_EQ(b->IsFlinging(0), r.flings);
    if (r.flings) {
      const double start = b->GetScrollOffset().x;
      double expected = start;
      double speed = 2000;
      int ticks = 0;
      while (b->IsAutoScrolling(0) && ticks < 100) {
        Advance(100);
        root->Idle();
        ++ticks;
        expected += speed / 10;
        if (ticks > 10) speed -= 100;  // more than a second after the release
        EXPECT_EQ(b->GetScrollOffset().x, expected) << "tick " << ticks;
        if (b->IsAutoScrolling(0)) {
          EXPECT_EQ(b->GetAutoScrollSpeed(0), speed) << "tick " << ticks;
        }
      }
      EXPECT_EQ(ticks, 30);  // 1 s at full speed, then 2 s slowing down
      EXPECT_EQ(b->GetScrollOffset().x, start + 2000 + 2100);
      EXPECT_EQ(b->GetIdleRequests(), 0);
    }
    Reset();
  }
}

TEST_F(ControlInput, APressDuringAFlingStopsItBeforeItIsAnnounced) {
  LoadButton();
  InputProbe* b = Get(u"b");
  b->mode = 6;
  b->flags = 1;
  root->MovePointer(At(130, 90));
  root->PressButton(ZQ::kMouseLeft, At(130, 90));
  for (LONG x = 110; x >= 30; x -= 20) {
    Advance(10);
    root->MovePointer(At(x, 90));
  }
  Advance(10);
  root->ReleaseButton(ZQ::kMouseLeft, At(30, 90));
  ASSERT_TRUE(b->IsFlinging(0));
  Advance(100);
  root->Idle();
  const double offset = b->GetScrollOffset().x;

  // Whoever hears of the capture sees the fling over.
  struct Watch : ZQ::LNotificationClient {
    void Receive(const RCPtr<ZQ::LNotificationDistributor>& s, const RCPtr<ZQ::LNotification>& n) override {
      (void)n;
      flingingAtCapture = static_cast<LControl*>(dynamic_cast<LControl*>(s.Get()))->IsFlinging(0);
    }
    bool flingingAtCapture = true;
  };
  RCPtr<Watch> watch(new Watch());
  watch->Register(RCPtr<ZQ::LNotificationDistributor>(b), u"NID_CAPTURE_CONDITION_CHANGE");
  root->MovePointer(At(120, 90));
  root->PressButton(ZQ::kMouseLeft, At(120, 90));
  EXPECT_FALSE(watch->flingingAtCapture);
  EXPECT_FALSE(b->IsAutoScrolling(0));
  Advance(100);
  root->Idle();
  EXPECT_EQ(b->GetScrollOffset().x, offset);
  root->ReleaseButton(ZQ::kMouseLeft, At(120, 90));
}

// Drag-and-drop (mode 1): the control floats with the pointer; the target
// under it is told, the cursor says whether it may drop, a target's edges
// scroll it, and the release drops.
TEST_F(ControlInput, DropTargetProtocolAndCursors) {
  Load(Sub("Input", "mainControl", "XSizeAbs=\"300\" YSizeAbs=\"200\"",
           Sub("Input", "b", "XPositionAbs=\"10\" YPositionAbs=\"10\" XSizeAbs=\"40\" YSizeAbs=\"20\"") +
               Sub("Input", "target",
                   "XPositionAbs=\"200\" YPositionAbs=\"0\" XSizeAbs=\"100\" YSizeAbs=\"200\"")));
  InputProbe* b = Get(u"b");
  InputProbe* target = Get(u"target");
  target->acceptsDrops = true;
  target->edges = 4;
  b->mode = 1;
  b->flags = 3;
  root->MovePointer(At(20, 20));
  root->PressButton(ZQ::kMouseLeft, At(20, 20));
  root->MovePointer(At(100, 100));
  EXPECT_FALSE(b->IsClipped());  // drawn over the others while dragged
  EXPECT_EQ(b->GetRect().x, 90);
  EXPECT_EQ(b->GetDropTarget(), nullptr);
  EXPECT_EQ(root->cursor, nullptr);  // no target before, none now: nothing to say

  root->MovePointer(At(250, 100));
  EXPECT_EQ(b->GetDropTarget(), target);
  EXPECT_EQ(root->cursor, app.GetCursor(u"UI_CURSOR_DROP_MOVE"));
  EXPECT_FALSE(target->IsAutoScrolling(0));
  root->MovePointer(At(150, 100));
  EXPECT_EQ(root->cursor, app.GetCursor(u"UI_CURSOR_NO_DROP"));
  EXPECT_EQ(b->GetDropTarget(), nullptr);
  root->MovePointer(At(250, 100));
  root->MovePointer(At(290, 100));  // 20 pixels into the right margin
  EXPECT_TRUE(target->IsAutoScrolling(0));
  EXPECT_EQ(target->GetAutoScrollSpeed(0), 21 * 15.0);
  EXPECT_FALSE(target->IsAutoScrolling(1));

  root->ReleaseButton(ZQ::kMouseLeft, At(290, 100));
  EXPECT_EQ(target->drops, (std::vector<std::string>{"enter b", "over b 250", "leave b", "enter b",
                                                     "over b 250", "over b 290", "drop b", "leave b"}));
  EXPECT_FALSE(target->IsAutoScrolling(0));
  EXPECT_EQ(b->GetDropTarget(), nullptr);
  EXPECT_EQ(root->cursor, app.GetCursor(u"UI_CURSOR_ARROW"));
  EXPECT_TRUE(b->IsClipped());
  EXPECT_FALSE(b->GetLayout()->XIsDocked);
  EXPECT_EQ(b->GetRect().x, 280);
  EXPECT_EQ(b->GetRect().y, 90);
}

// A floating control over a target does not hide it: the search looks
// beneath the controls that do not clip to their parents.
TEST_F(ControlInput, ADropTargetBeneathAFloatingControl) {
  Load(Sub("Input", "mainControl", "XSizeAbs=\"300\" YSizeAbs=\"200\"",
           Sub("Input", "b", "XPositionAbs=\"10\" YPositionAbs=\"10\" XSizeAbs=\"40\" YSizeAbs=\"20\"") +
               Sub("Input", "target",
                   "XPositionAbs=\"200\" YPositionAbs=\"0\" XSizeAbs=\"100\" YSizeAbs=\"200\"") +
               Sub("Input", "floating",
                   "XPositionAbs=\"220\" YPositionAbs=\"80\" XSizeAbs=\"50\" YSizeAbs=\"50\" "
                   "ClipToParent=\"False\" Z_Order=\"3\"")));
  InputProbe* b = Get(u"b");
  InputProbe* target = Get(u"target");
  target->acceptsDrops = true;
  b->mode = 1;
  b->flags = 3;
  ASSERT_EQ(root->GetControlAtPoint(PointT<double>(240, 100), nullptr, false), Get(u"floating"));
  root->MovePointer(At(20, 20));
  root->PressButton(ZQ::kMouseLeft, At(20, 20));
  root->MovePointer(At(240, 100));
  EXPECT_EQ(b->GetDropTarget(), target);
  EXPECT_FALSE(Get(u"floating")->IsExcludedFromHitTesting());
  root->ReleaseButton(ZQ::kMouseLeft, At(240, 100));
  EXPECT_EQ(target->drops, (std::vector<std::string>{"enter b", "over b 240", "drop b", "leave b"}));
  EXPECT_FALSE(b->IsExcludedFromHitTesting());
}

// The wheel: over a clipped control that does not take it, its parent gets
// it; over a floating control the control beneath gets it and becomes the
// hover control; a wheel nobody under the pointer takes goes to the focus
// holder.
TEST_F(ControlInput, WheelGoesUpThroughAndBeneath) {
  Load(Sub(
      "Input", "mainControl", "XSizeAbs=\"300\" YSizeAbs=\"200\"",
      Sub("Input", "box", "XPositionAbs=\"0\" YPositionAbs=\"0\" XSizeAbs=\"150\" YSizeAbs=\"200\"",
          Sub("Input", "inner", "XPositionAbs=\"10\" YPositionAbs=\"10\" XSizeAbs=\"50\" YSizeAbs=\"50\"")) +
          Sub("Input", "under", "XPositionAbs=\"160\" YPositionAbs=\"0\" XSizeAbs=\"140\" YSizeAbs=\"200\"") +
          Sub("Input", "floating",
              "XPositionAbs=\"170\" YPositionAbs=\"10\" XSizeAbs=\"50\" YSizeAbs=\"50\" "
              "ClipToParent=\"False\" "
              "Z_Order=\"5\"")));
  InputProbe* box = Get(u"box");
  InputProbe* inner = Get(u"inner");
  InputProbe* under = Get(u"under");
  InputProbe* floating = Get(u"floating");
  box->takesWheel = true;
  under->takesWheel = true;

  EXPECT_EQ(root->TurnWheel(At(20, 20), ZQ::LMouseWheelParam::kAwayFromUser), ZQ::ZQ_S_OK);
  EXPECT_EQ(inner->wheels, 1);
  EXPECT_EQ(box->wheels, 1);

  EXPECT_EQ(root->TurnWheel(At(180, 20), ZQ::LMouseWheelParam::kTowardsUser), ZQ::ZQ_S_OK);
  EXPECT_EQ(floating->wheels, 1);
  EXPECT_EQ(under->wheels, 1);
  EXPECT_EQ(root->hover.Get(), under);
  EXPECT_TRUE(under->IsPointerOver());
  EXPECT_FALSE(floating->IsPointerOver());

  // Nobody under the pointer takes it: the focus holder does.
  under->takesWheel = false;
  inner->takesWheel = true;
  ASSERT_GE(inner->TakeFocus(true), 0);
  EXPECT_EQ(root->focus, inner);
  EXPECT_EQ(root->TurnWheel(At(250, 150), ZQ::LMouseWheelParam::kTowardsUser), ZQ::ZQ_S_OK);
  EXPECT_EQ(under->wheels, 2);
  EXPECT_EQ(inner->wheels, 2);
  // From the focus holder the wheel goes up its own chain, and may find no
  // taker at all.
  inner->takesWheel = false;
  EXPECT_EQ(root->TurnWheel(At(250, 150), ZQ::LMouseWheelParam::kTowardsUser), ZQ::ZQ_S_OK);
  EXPECT_EQ(box->wheels, 2);
  box->takesWheel = false;
  EXPECT_EQ(root->TurnWheel(At(250, 150), ZQ::LMouseWheelParam::kTowardsUser), ZQ::ZQ_S_FALSE);
  EXPECT_EQ(static_cast<ZQ::UITarget*>(inner)->RouteMouseWheel(nullptr), -1);
}

}  // namespace

namespace {

class ControlConditions : public ControlInput {};

// The cursor of a control shows while the pointer is over it (and it does
// not hold the capture) and goes when the pointer leaves; a capture ending
// outside the control puts the previous cursor back too.
TEST_F(ControlConditions, ACursorFollowsThePointerOverTheControl) {
  LoadButton();
  LControl* b = Find(u"b");
  const ZQ::CursorHandle hand = app.GetCursor(u"TEST_HAND");
  const ZQ::CursorHandle before = app.GetCursor(u"TEST_BEFORE");
  root->cursor = before;
  b->SetCursor(hand);
  EXPECT_EQ(root->cursor, before);  // the pointer is elsewhere
  root->MovePointer(At(110, 90));
  EXPECT_EQ(root->cursor, hand);
  root->MovePointer(At(10, 10));
  EXPECT_EQ(root->cursor, before);
  root->MovePointer(At(110, 90));
  root->PressButton(ZQ::kMouseLeft, At(110, 90));
  root->MovePointer(At(10, 10));
  EXPECT_EQ(root->cursor, hand);  // captured: the cursor stays
  root->ReleaseButton(ZQ::kMouseLeft, At(10, 10));
  EXPECT_EQ(root->cursor, before);
  // Set while the pointer is over it, the cursor shows at once; 0 shows the
  // arrow.
  root->MovePointer(At(110, 90));
  b->SetCursor(nullptr);
  EXPECT_EQ(root->cursor, app.GetCursor(u"UI_CURSOR_ARROW"));
}

// A control that goes away under the pointer hands the hover to what lies
// beneath it.
TEST_F(ControlConditions, HoverMovesOffAControlThatIsHidden) {
  LoadButton();
  LControl* b = Find(u"b");
  root->MovePointer(At(110, 90));
  ASSERT_EQ(root->hover.Get(), b);
  b->SetVisible(false);
  EXPECT_EQ(root->hover.Get(), top);
  EXPECT_FALSE(b->IsPointerOver());
  EXPECT_TRUE(top->IsPointerOver());
}

// The button double: one repeat at the press, the next after the delay with
// the pointer over it, then one per interval; outside it pauses, the
// release stops it; the pressed look stays while it holds the capture.
TEST_F(ControlConditions, AutoRepeatOfTheButtonDouble) {
  app.RegisterControlLibraryDoubles();
  Load(Sub("Input", "mainControl", "XSizeAbs=\"300\" YSizeAbs=\"200\"",
           Sub("Framework.Button", "inc",
               "XPositionAbs=\"100\" YPositionAbs=\"80\" XSizeAbs=\"40\" YSizeAbs=\"20\"")));
  auto* inc = dynamic_cast<KrTest::TestButton*>(Find(u"inc"));
  ASSERT_TRUE(inc);
  inc->AutoRepeat = true;
  inc->AutoRepeatActive = false;
  inc->PressedWhileCaptured = true;
  RCPtr<Log> log(new Log());
  log->Listen(inc, {u"NID_BUTTON_AUTOREPEAT"});
  root->MovePointer(At(110, 90));
  root->PressButton(ZQ::kMouseLeft, At(110, 90));
  EXPECT_EQ(inc->repeats, 1);
  EXPECT_TRUE(inc->ShowsPressed());
  const struct {
    int ms;
    int repeats;
  } ticks[] = {{100, 1}, {100, 1}, {110, 2}, {60, 2}, {60, 3}, {120, 4}};  // a late tick does not catch up
  for (const auto& t : ticks) {
    Advance(t.ms);
    root->Idle();
    EXPECT_EQ(inc->repeats, t.repeats);
  }
  root->MovePointer(At(10, 10));  // a drag now, outside the button
  EXPECT_TRUE(inc->ShowsPressed());
  Advance(500);
  root->Idle();
  EXPECT_EQ(inc->repeats, 4);  // paused outside
  root->MovePointer(At(110, 90));
  Advance(90);
  root->Idle();
  EXPECT_EQ(inc->repeats, 4);  // the countdown resumes from the entry
  Advance(20);
  root->Idle();
  EXPECT_EQ(inc->repeats, 5);
  root->ReleaseButton(ZQ::kMouseLeft, At(110, 90));
  EXPECT_FALSE(inc->AutoRepeatActive);
  EXPECT_FALSE(inc->ShowsPressed());
  Advance(500);
  root->Idle();
  EXPECT_EQ(inc->repeats, 5);
  EXPECT_EQ(log->entries.size(), 5u);
  EXPECT_EQ(inc->GetIdleRequests(), 0);
}

}  // namespace
