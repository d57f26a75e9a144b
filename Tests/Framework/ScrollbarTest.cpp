// The scroll bar: its defaults and orientation, the thumb's length and
// place along the track, the value kept pending while the thumb is dragged,
// the mapped value kept by a new range, the key mask and the key table, the
// arrow buttons.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ControlProbe.h"
#include "Controls/Panel.h"
#include "Controls/ScrollView.h"
#include "Controls/Scrollbar.h"
#include "ScrollSkin.h"
#include "TestApplication.h"

namespace {

using ZQ::KeyCode;
using ZQ::LConditionsParam;
using ZQ::LControl;
using ZQ::LControlDescriptor;
using ZQ::LScrollbar;
using ZQ::LScrollView;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;
using ZQTest::OpenScrollView;
using ZQTest::ScrollSkinOptions;

class Scrollbar : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& w : app.windows) w->GetTestRootWindow()->ReleaseTopControl();
  }
  // The view's vertical bar over a track of 200 pixels (a view 232 high:
  // two 16-pixel arrows), shown by a tall extent.
  LScrollbar* OpenTrack() {
    ScrollSkinOptions o;
    o.height = 232;
    view = dynamic_cast<LScrollView*>(OpenScrollView(app, o));
    if (!view) return nullptr;
    view->SetClientExtent(PointT<double>(0, 100000));
    return view->GetVerticalBar().Get();
  }
  static RCPtr<ZQ::LNotification> Conditions(uint32_t before, uint32_t after, PointT<double> point) {
    return ZQ::LNotification::Create(u"NID_LEFT_DRAG_CONDITION_CHANGE",
                                     RCPtr<ZQ::LRefCountedObject>(LConditionsParam::Create(before, after, point)));
  }
  // A drag of the thumb taken at (5, grab) of it, moved to y in its own
  // coordinates, as the thumb's notifications tell the bar.
  static void BeginDrag(LScrollbar* bar, double grab) {
    const RectT<double> t = bar->GetThumb()->GetRect();
    bar->OnThumbDrag(RCPtr<ZQ::LNotificationDistributor>(bar->GetThumb().Get()),
                     Conditions(LControl::kLeftPressed, LControl::kLeftPressed | LControl::kLeftDragging,
                                PointT<double>(t.x + 5, t.y + grab)));
  }
  static void MoveThumb(LScrollbar* bar, int32_t y) {
    bar->OnThumbMouseMove(RCPtr<ZQ::LNotificationDistributor>(bar->GetThumb().Get()),
                          ZQ::LNotification::Create(u"NID_MOUSE_MOVE",
                                                    RCPtr<ZQ::LRefCountedObject>(ZQ::LPointWithModifiersParam::Create(
                                                        ZQ::PointT<LONG>(5, y), 0))));
  }
  static void EndDrag(LScrollbar* bar) {
    bar->OnThumbDrag(RCPtr<ZQ::LNotificationDistributor>(bar->GetThumb().Get()),
                     Conditions(LControl::kLeftPressed | LControl::kLeftDragging, 0, PointT<double>()));
  }

  KrTest::TestApplication app;
  LScrollView* view = nullptr;
};

TEST_F(Scrollbar, Defaults) {
  RCPtr<LScrollbar> bar(new LScrollbar(nullptr, u"bar"));
  EXPECT_EQ(bar->GetNormalizedValue(), 0);
  EXPECT_EQ(bar->GetValueMinimum(), 0);
  EXPECT_EQ(bar->GetValueMaximum(), 100);
  EXPECT_EQ(bar->lineStep, 0.02);
  EXPECT_EQ(bar->pageStep, 0.2);
  EXPECT_EQ(bar->thumbRatio, 0.1);
  EXPECT_EQ(bar->GetOrientation(), 1);
  EXPECT_EQ(bar->GetKeyMask(), 0);
  EXPECT_EQ(bar->GetPendingValue(), -1.0);
  EXPECT_EQ(bar->GetMinThumbLength(), 10.0);
}

TEST_F(Scrollbar, OrientationFromTheArrows) {
  struct Row {
    const char* what;
    double incX, incY;
    bool withDec;
    int32_t orientation;
  };
  const Row rows[] = {
      {"side by side", 30, 0, true, 0},
      {"one above the other", 0, 30, true, 1},
      {"equal differences", 20, 20, true, 1},
      {"slightly more across than down", 21, 20, true, 0},
      {"one arrow only", 30, 0, false, 1},
  };
  app.RegisterFrameworkControls();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RCPtr<LControlDescriptor> d = ZQTest::Descriptor(u"Framework.ScrollBar", u"bar");
    d->layout->XSizeAbs = 100;
    d->layout->YSizeAbs = 100;
    if (r.withDec) ZQTest::Descriptor(u"Framework.Button", u"dec", d.Get());
    RCPtr<LControlDescriptor> inc = ZQTest::Descriptor(u"Framework.Button", u"inc", d.Get());
    inc->layout->XPositionAbs = r.incX;
    inc->layout->YPositionAbs = r.incY;
    KrTest::TestOSWindow* w = app.OpenWindow();
    (void)w;
    RCPtr<LControl> made = app.factory->CreateControl(d, nullptr);
    LScrollbar* bar = dynamic_cast<LScrollbar*>(made.Get());
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->GetOrientation(), r.orientation);
    // All eight keys are on after initialisation (no parent: nothing to
    // subscribe to).
    EXPECT_EQ(bar->GetKeyMask(), 0xFF);
  }
}

TEST_F(Scrollbar, ThumbLengthAndPlace) {
  LScrollbar* bar = OpenTrack();
  ASSERT_TRUE(bar);
  ASSERT_TRUE(bar->GetThumb());
  EXPECT_EQ(bar->GetTrackStart(), 0);
  EXPECT_EQ(bar->GetTrackEnd(), 200);
  EXPECT_EQ(bar->GetTrackOrigin(), 16);
  // The thumb is never shorter than it is thick.
  EXPECT_EQ(bar->GetMinThumbLength(), 16);
  struct Row {
    double ratio, value;
    double length, position;
  };
  const Row rows[] = {
      {0.1, 0, 20, 0},       {0.1, 0.5, 20, 90},   {0.05, 0.5, 16, 92},
      {0.1, 1, 20, 180},     {0.5, 0.25, 100, 25}, {1, 0.7, 200, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.ratio) + " at " + std::to_string(r.value));
    bar->thumbRatio = r.ratio;
    bar->UpdateThumbSize();
    bar->ApplyValue(r.value);
    EXPECT_EQ(bar->GetThumbLength(), r.length);
    EXPECT_EQ(bar->GetThumb()->GetRect().height, r.length);
    EXPECT_EQ(bar->GetThumb()->GetRect().y, r.position);
  }
}

TEST_F(Scrollbar, DraggingTheThumb) {
  LScrollbar* bar = OpenTrack();
  ASSERT_TRUE(bar);
  bar->thumbRatio = 0.1;
  bar->UpdateThumbSize();
  bar->ApplyValue(0);
  ASSERT_EQ(bar->GetThumbLength(), 20);
  BeginDrag(bar, 4);
  EXPECT_TRUE(bar->IsDragging());
  // Taken 4 pixels into the thumb and moved 90 pixels down: the thumb at 90
  // of its 180 pixels of travel.
  MoveThumb(bar, 94);
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 90);
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.5);
  // Past either end the thumb stops at it, the value at 0 or 1.
  MoveThumb(bar, 1000);
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 180);
  EXPECT_EQ(bar->GetNormalizedValue(), 1.0);
  MoveThumb(bar, -1000);
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 0);
  EXPECT_EQ(bar->GetNormalizedValue(), 0.0);
  // A value from elsewhere during the drag waits; the thumb stays.
  MoveThumb(bar, 40);
  const double dragged = bar->GetNormalizedValue();
  EXPECT_EQ(bar->SetValue(0.75), dragged);
  EXPECT_EQ(bar->GetPendingValue(), 0.75);
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 36);
  EndDrag(bar);
  EXPECT_FALSE(bar->IsDragging());
  EXPECT_EQ(bar->GetNormalizedValue(), 0.75);
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 135);
  EXPECT_EQ(bar->GetPendingValue(), -1.0);
  // A pending value outside 0..1 is dropped; so is any with the switch off.
  BeginDrag(bar, 0);
  bar->SetValue(1.5);
  EndDrag(bar);
  EXPECT_EQ(bar->GetNormalizedValue(), 0.75);
  bar->applyPendingAtDragEnd = false;
  BeginDrag(bar, 0);
  bar->SetValue(0.1);
  EndDrag(bar);
  EXPECT_EQ(bar->GetNormalizedValue(), 0.75);
}

TEST_F(Scrollbar, ThumbFillingItsTrackGivesZero) {
  LScrollbar* bar = OpenTrack();
  ASSERT_TRUE(bar);
  bar->thumbRatio = 1;
  bar->UpdateThumbSize();
  bar->ApplyValue(0.6);
  ASSERT_EQ(bar->GetThumbLength(), 200);
  BeginDrag(bar, 10);
  MoveThumb(bar, 60);
  // No travel: the thumb stays at the track's start and the value is 0,
  // never a NaN.
  EXPECT_EQ(bar->GetThumb()->GetRect().y, 0);
  EndDrag(bar);
  EXPECT_FALSE(std::isnan(bar->GetNormalizedValue()));
}

TEST_F(Scrollbar, NewRangeKeepsTheMappedValue) {
  RCPtr<LScrollbar> bar(new LScrollbar(nullptr, u"bar"));
  bar->SetValue(0.5);  // 50 of 0..100
  EXPECT_EQ(bar->SetValueRange(10, 1000, 1), ZQ::ZQ_S_OK);
  EXPECT_NEAR(bar->GetNormalizedValue(), (std::log(50.0) - std::log(10.0)) / (std::log(1000.0) - std::log(10.0)),
              1e-12);
  EXPECT_NEAR(bar->GetMappedValue(), 50, 1e-9);
  // Refused ranges keep the old one (and the value).
  EXPECT_EQ(bar->SetValueRange(0, 1000, 1), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(bar->SetValueRange(0, 10, 2), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(bar->GetValueMinimum(), 10);
  EXPECT_NEAR(bar->GetMappedValue(), 50, 1e-9);
  // A range that no longer holds the value clamps it.
  EXPECT_EQ(bar->SetValueRange(0, 20, 0), ZQ::ZQ_S_OK);
  EXPECT_EQ(bar->GetNormalizedValue(), 1.0);
}

TEST_F(Scrollbar, KeyMask) {
  LScrollbar* bar = OpenTrack();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->GetKeyMask(), 0xFF);
  EXPECT_EQ(bar->SetKeyMask(0x100), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(bar->GetKeyMask(), 0);
  EXPECT_EQ(bar->ActOnKey(KeyCode{KeyCode::kEnd, 0, false}), ZQ::ZQ_S_FALSE);
  EXPECT_EQ(bar->SetKeyMask(0x1FF), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(bar->GetKeyMask(), 0xFF);
  EXPECT_EQ(bar->SetKeyMask(LScrollbar::kKeyEnd), ZQ::ZQ_S_OK);
  EXPECT_EQ(bar->ActOnKey(KeyCode{KeyCode::kHome, 0, false}), ZQ::ZQ_S_FALSE);
  EXPECT_EQ(bar->ActOnKey(KeyCode{KeyCode::kEnd, 0, false}), ZQ::ZQ_S_OK);
  EXPECT_EQ(bar->GetNormalizedValue(), 1.0);
}

TEST_F(Scrollbar, KeyTable) {
  struct Row {
    const char* what;
    bool vertical;
    uint32_t code;
    double before, after;
    bool acts;
  };
  const uint32_t shift = KeyCode::kShift;
  // The vertical bar's steps: line 1/10 of its page (100 / 900 pixels), the
  // horizontal bar's from 200 / 800.
  const double vLine = 100.0 / 900 / 10, vPage = 100.0 / 900, hLine = 200.0 / 800 / 10;
  const Row rows[] = {
      {"Down", true, KeyCode::kDown, 0.5, 0.5 + vLine, true},
      {"Up", true, KeyCode::kUp, 0.5, 0.5 - vLine, true},
      {"Page Down", true, KeyCode::kPageDown, 0.5, 0.5 + vPage, true},
      {"Page Up", true, KeyCode::kPageUp, 0.5, 0.5 - vPage, true},
      {"Page Down with Shift", true, KeyCode::kPageDown | shift, 0.5, 0.5, false},
      {"Down with Ctrl", true, KeyCode::kDown | KeyCode::kCtrl, 0.5, 0.5, false},
      {"Left on a vertical bar", true, KeyCode::kLeft, 0.5, 0.5, false},
      {"Home, vertical", true, KeyCode::kHome, 0.5, 0, true},
      {"End, vertical", true, KeyCode::kEnd, 0.5, 1, true},
      {"Up at the start", true, KeyCode::kUp, 0, 0, true},
      {"Right", false, KeyCode::kRight, 0.5, 0.5 + hLine, true},
      {"Left", false, KeyCode::kLeft, 0.5, 0.5 - hLine, true},
      {"Down on a horizontal bar", false, KeyCode::kDown, 0.5, 0.5, false},
      {"Page Down on a horizontal bar", false, KeyCode::kPageDown, 0.5, 0.5, false},
      {"Home, horizontal", false, KeyCode::kHome, 0.5, 0, true},
      {"End, horizontal", false, KeyCode::kEnd, 0.5, 1, true},
      {"a character", true, 'a', 0.5, 0.5, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    KrTest::TestApplication local;
    LScrollView* v = dynamic_cast<LScrollView*>(OpenScrollView(local, {}));
    ASSERT_TRUE(v);
    v->SetClientExtent(r.vertical ? PointT<double>(0, 1000) : PointT<double>(1000, 0));
    LScrollbar* bar = (r.vertical ? v->GetVerticalBar() : v->GetHorizontalBar()).Get();
    // Values the offsets can show exactly.
    bar->ApplyValue(r.before);
    const double start = bar->GetNormalizedValue();
    EXPECT_EQ(bar->ActOnKey(KeyCode{r.code, 0, false}), r.acts ? ZQ::ZQ_S_OK : ZQ::ZQ_S_FALSE);
    EXPECT_NEAR(bar->GetNormalizedValue(), r.acts ? r.after : start, 1e-6);
    for (const auto& w : local.windows) w->GetTestRootWindow()->ReleaseTopControl();
  }
}

TEST_F(Scrollbar, NoKeyActsWhileHidden) {
  LScrollbar* bar = OpenTrack();
  ASSERT_TRUE(bar);
  bar->ApplyValue(0.5);
  // The bar itself, or any ancestor, hidden.
  bar->SetVisible(false);
  EXPECT_EQ(bar->ActOnKey(KeyCode{KeyCode::kEnd, 0, false}), ZQ::ZQ_S_FALSE);
  bar->SetVisible(true);
  view->SetVisible(false);
  EXPECT_EQ(bar->ActOnKey(KeyCode{KeyCode::kEnd, 0, false}), ZQ::ZQ_S_FALSE);
  EXPECT_EQ(bar->GetNormalizedValue(), 0.5);
  view->SetVisible(true);
  EXPECT_EQ(bar->ActOnKey(KeyCode{KeyCode::kEnd, 0, false}), ZQ::ZQ_S_OK);
}

TEST_F(Scrollbar, ArrowsStepByLines) {
  LScrollbar* bar = OpenTrack();
  ASSERT_TRUE(bar);
  bar->lineStep = 0.125;
  bar->ApplyValue(0.5);
  auto step = [&](const char16_t* arrow) {
    LControl* button = bar->FindChildControl(arrow).Get();
    ASSERT_TRUE(button);
    bar->OnStepButton(RCPtr<ZQ::LNotificationDistributor>(button),
                      ZQ::LNotification::Create(u"NID_BUTTON_AUTOREPEAT"));
  };
  step(u"inc");
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.625);
  step(u"dec");
  step(u"dec");
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.375);
  // A sender that is no arrow, or no control, does nothing.
  step(u"channel");
  RCPtr<ZQ::LNotificationDistributor> stranger(new ZQ::LNotificationDistributor());
  bar->OnStepButton(stranger, ZQ::LNotification::Create(u"NID_BUTTON_AUTOREPEAT"));
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.375);
  // The arrows repeat and are not focusable; nor are the bar and its parts.
  for (const char16_t* part : {u"inc", u"dec"}) {
    auto* b = dynamic_cast<ZQ::LButton*>(bar->FindChildControl(part).Get());
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->AutoRepeat);
    EXPECT_FALSE(b->AutoRepeatActive);
    EXPECT_TRUE(b->IsNotFocusable());
  }
  EXPECT_TRUE(bar->GetThumb()->PressedWhileCaptured);
  EXPECT_TRUE(bar->GetThumb()->IsNotFocusable());
  EXPECT_TRUE(bar->IsNotFocusable());
}

}  // namespace
