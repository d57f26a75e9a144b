// The scroll view: which bars an extent needs, the ranges, steps and thumbs
// they get in pixel and unit scrolling, the offset that follows a bar, the
// automatic extent, the extent-change notification, the wheel, and a bar
// moved through the offset not feeding back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Controls/Panel.h"
#include "Controls/ScrollView.h"
#include "ScrollSkin.h"
#include "TestApplication.h"

namespace {

using ZQ::LControl;
using ZQ::LScrollbar;
using ZQ::LScrollView;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;
using ZQTest::OpenScrollView;
using ZQTest::ScrollSkinOptions;

// Counts what a control sends.
class Listener : public ZQ::LNotificationClient {
 public:
  void Receive(const RCPtr<ZQ::LNotificationDistributor>& sender, const RCPtr<ZQ::LNotification>& n) override {
    (void)sender;
    names.push_back(n->GetNameID());
  }
  void Listen(LControl* c, const char16_t* name) { Register(RCPtr<ZQ::LNotificationDistributor>(c), name); }
  int Count(const char16_t* name) const {
    int n = 0;
    for (ZQ::NotificationID id : names) n += id == ZQ::GetNotificationID(name) ? 1 : 0;
    return n;
  }
  std::vector<ZQ::NotificationID> names;
};

// Counts the calls of the two added hooks.
class HookedView : public ZQ::LPanel {
 public:
  using LPanel::LPanel;
  void OnClientAreaChanged() override { ++areaChanges; }
  void OnScrollBarVisibilityChanged(int32_t axis) override { visibility.push_back(axis); }
  int areaChanges = 0;
  std::vector<int32_t> visibility;
};

class ScrollView : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& w : app.windows) w->GetTestRootWindow()->ReleaseTopControl();
  }
  LScrollView* Open(const ScrollSkinOptions& o = {}) {
    view = dynamic_cast<LScrollView*>(OpenScrollView(app, o));
    EXPECT_TRUE(view);
    return view;
  }
  static bool Usable(LScrollView* v, bool vertical) {
    return v->IsBarUsable(vertical ? v->GetVerticalBar() : v->GetHorizontalBar());
  }

  KrTest::TestApplication app;
  LScrollView* view = nullptr;
};

TEST_F(ScrollView, PartsAndThicknessFromTheSkin) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(view->GetVerticalBar());
  ASSERT_TRUE(view->GetHorizontalBar());
  EXPECT_FALSE(view->GetCorner());
  EXPECT_EQ(view->GetVerticalBarWidth(), 16);
  EXPECT_EQ(view->GetHorizontalBarHeight(), 16);
  // No extent: no bar, the whole view is client area, the range unbounded.
  EXPECT_FALSE(Usable(view, true));
  EXPECT_FALSE(Usable(view, false));
  EXPECT_EQ(view->GetClientRect(), RectT<double>(0, 0, 200, 100));
  EXPECT_EQ(view->GetDefaultRect(), RectT<double>(0, 0, 4503599627370496.0, 4503599627370496.0));
}

TEST_F(ScrollView, BarsTheExtentNeeds) {
  struct Row {
    double width, height;
    bool vertical, horizontal;
    RectT<double> client;
  };
  // A 200 x 100 view with 16-pixel bars. The vertical bar's width can make
  // the horizontal bar necessary, and the horizontal bar's height the
  // vertical one.
  const Row rows[] = {
      {190, 150, true, true, {0, 0, 184, 84}},    // 150 > 100, then 190 > 200 - 16
      {200, 100, false, false, {0, 0, 200, 100}},  // fits exactly
      {201, 100, true, true, {0, 0, 184, 84}},    // 201 > 200, then 100 > 100 - 16
      {150, 300, true, false, {0, 0, 184, 100}},  // 150 <= 184
      {300, 80, false, true, {0, 0, 200, 84}},    // 80 <= 84
      {0, 0, false, false, {0, 0, 200, 100}},
  };
  ASSERT_TRUE(Open());
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height));
    view->SetClientExtent(PointT<double>(r.width, r.height));
    EXPECT_EQ(Usable(view, true), r.vertical);
    EXPECT_EQ(Usable(view, false), r.horizontal);
    EXPECT_EQ(view->GetClientRect(), r.client);
  }
  // The scroll range is the extent beyond the client area; an axis without
  // extent is not limited.
  view->SetClientExtent(PointT<double>(0, 150));
  EXPECT_EQ(view->GetDefaultRect(), RectT<double>(0, 0, 4503599627370496.0, 50));
  view->SetClientExtent(PointT<double>(190, 150));
  EXPECT_EQ(view->GetDefaultRect(), RectT<double>(0, 0, 6, 66));
}

TEST_F(ScrollView, ACornerGivesTheBarsTheirThickness) {
  // The bars are laid out against the corner: showing or hiding a bar sizes
  // the corner on that bar's cross axis.
  ScrollSkinOptions o;
  o.corner = true;
  ASSERT_TRUE(Open(o));
  ASSERT_TRUE(view->GetCorner());
  EXPECT_EQ(view->GetVerticalBarWidth(), 16);
  EXPECT_EQ(view->GetHorizontalBarHeight(), 16);
  struct Row {
    double width, height;
    bool vertical, horizontal;
    RectT<double> corner;
  };
  const Row rows[] = {
      {190, 150, true, true, {184, 84, 16, 16}},
      {0, 1000, true, false, {184, 100, 16, 0}},
      {1000, 0, false, true, {200, 84, 0, 16}},
      {0, 0, false, false, {200, 100, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height));
    view->SetClientExtent(PointT<double>(r.width, r.height));
    EXPECT_EQ(Usable(view, true), r.vertical);
    EXPECT_EQ(Usable(view, false), r.horizontal);
    EXPECT_EQ(view->GetCorner()->GetRect(), r.corner);
    EXPECT_EQ(view->GetScrollBarSpace(), PointT<double>(r.corner.width, r.corner.height));
  }
}

TEST_F(ScrollView, HooksTellVisibilityAndClientAreaChanges) {
  app.factory->RegisterControlClass(u"Framework.Panel", &ZQ::CreateControlOf<HookedView>);
  ASSERT_TRUE(Open());
  HookedView* hooked = dynamic_cast<HookedView*>(view);
  ASSERT_TRUE(hooked);
  hooked->visibility.clear();
  hooked->areaChanges = 0;
  view->SetClientExtent(PointT<double>(150, 300));  // the vertical bar appears
  EXPECT_EQ(hooked->visibility, std::vector<int32_t>{LScrollView::kVertical});
  EXPECT_EQ(hooked->areaChanges, 1);
  view->SetClientExtent(PointT<double>(150, 400));  // nothing shows or hides
  EXPECT_EQ(hooked->visibility.size(), 1u);
  EXPECT_EQ(hooked->areaChanges, 1);
}

TEST_F(ScrollView, PixelScrolling) {
  ScrollSkinOptions o;
  o.height = 250;
  ASSERT_TRUE(Open(o));
  view->SetClientExtent(PointT<double>(0, 1000));
  LScrollbar* bar = view->GetVerticalBar().Get();
  ASSERT_TRUE(Usable(view, true));
  EXPECT_FALSE(Usable(view, false));
  EXPECT_FLOAT_EQ(bar->thumbRatio, 0.25f);
  EXPECT_FLOAT_EQ(bar->pageStep, 1.0f / 3.0f);
  EXPECT_NEAR(bar->lineStep, 1.0 / 30.0, 1e-7);
  EXPECT_EQ(bar->GetValueMaximum(), 750);
  bar->SetValue(0.5);
  EXPECT_EQ(view->GetScrollOffset(), PointT<double>(0, 375));
  // The offset is limited by the range the view gives.
  EXPECT_EQ(view->GetDefaultRect().height, 750);
  // Scrolled to the end, the content shrinks: the offset follows the new
  // end; content that fits needs no bar and no offset.
  bar->SetValue(1.0);
  EXPECT_EQ(view->GetScrollOffset().y, 750);
  view->SetClientExtent(PointT<double>(0, 500));
  EXPECT_EQ(view->GetScrollOffset().y, 250);
  view->SetClientExtent(PointT<double>(0, 200));
  EXPECT_FALSE(Usable(view, true));
  EXPECT_EQ(view->GetScrollOffset().y, 0);
}

TEST_F(ScrollView, UnitScrolling) {
  struct Row {
    const char* what;
    int32_t unit;
    double maximum, line, page, thumb;
    double mapped, offset;
  };
  // 50 units in all, 10 visible; a unit that could not be measured (0 or
  // less) scrolls by pixels.
  const Row rows[] = {
      {"unit 20", 20, 40, 1.0 / 40, 0.25, 0.2, 7.9, 140},
      {"unit 0: pixels", 0, 800, 0.25 / 10, 0.25, 0.2, 7.9, 8},
      {"unit -5: pixels", -5, 800, 0.25 / 10, 0.25, 0.2, 400.4, 400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    KrTest::TestApplication local;
    ScrollSkinOptions o;
    o.height = 200;
    LScrollView* v = dynamic_cast<LScrollView*>(OpenScrollView(local, o));
    ASSERT_TRUE(v);
    v->SetVerticalUnit(1, r.unit);
    v->SetClientExtent(PointT<double>(0, 1000));
    LScrollbar* bar = v->GetVerticalBar().Get();
    EXPECT_EQ(bar->GetValueMinimum(), 0);
    EXPECT_EQ(bar->GetValueMaximum(), r.maximum);
    EXPECT_NEAR(bar->lineStep, r.line, 1e-7);
    EXPECT_NEAR(bar->pageStep, r.page, 1e-7);
    EXPECT_NEAR(bar->thumbRatio, r.thumb, 1e-7);
    bar->SetValue(r.mapped / r.maximum);
    EXPECT_EQ(v->GetScrollOffset().y, r.offset);
    for (const auto& w : local.windows) w->GetTestRootWindow()->ReleaseTopControl();
  }
}

TEST_F(ScrollView, ExtentChangesBelowTheResolutionAreNone) {
  ASSERT_TRUE(Open());
  RCPtr<Listener> listener(new Listener());
  listener->Listen(view, u"NID_CLIENT_EXTENT_CHANGE");
  EXPECT_EQ(view->SetClientExtent(PointT<double>(300, 200)), ZQ::ZQ_S_OK);
  EXPECT_EQ(listener->Count(u"NID_CLIENT_EXTENT_CHANGE"), 1);
  EXPECT_EQ(view->SetClientExtent(PointT<double>(300 + 2e-15, 200 - 2e-15)), ZQ::ZQ_S_FALSE);
  EXPECT_EQ(view->GetClientExtent(), PointT<double>(300, 200));
  EXPECT_EQ(view->SetClientExtent(PointT<double>(300, 200 + 1e-13)), ZQ::ZQ_S_OK);
  EXPECT_EQ(listener->Count(u"NID_CLIENT_EXTENT_CHANGE"), 2);
}

TEST_F(ScrollView, AutomaticExtentFollowsTheChildren) {
  ScrollSkinOptions o;
  o.content =
      "<SubControl Class=\"Content\" Name=\"wide\" XSizeAbs=\"300\" YSizeAbs=\"40\"/>"
      "<SubControl Class=\"Content\" Name=\"dockedX\" XPositionAbs=\"500\" YPositionAbs=\"10\" XSizeAbs=\"10\" "
      "YSizeAbs=\"10\" XIsDocked=\"True\"/>";
  ASSERT_TRUE(Open(o));
  RCPtr<Listener> listener(new Listener());
  listener->Listen(view, u"NID_CLIENT_EXTENT_CHANGE");
  EXPECT_EQ(view->SetScrollRange(3, 10, 5), ZQ::ZQ_S_OK);
  // The docked bars and the child docked on X do not count for the width.
  EXPECT_EQ(view->GetClientExtent(), PointT<double>(310, 45));
  EXPECT_EQ(listener->Count(u"NID_CLIENT_EXTENT_CHANGE"), 1);
  EXPECT_TRUE(Usable(view, false));
  // Only the height follows.
  view->SetScrollRange(2, 0, 0);
  EXPECT_EQ(view->GetClientExtent(), PointT<double>(310, 40));
  // A child that grows makes the extent grow.
  LControl* wide = view->FindChildControl(u"wide").Get();
  wide->GetLayout()->YSizeAbs = 140;
  wide->RecalculateLayout();
  EXPECT_EQ(view->GetClientExtent(), PointT<double>(310, 140));
  EXPECT_TRUE(Usable(view, true));
  // A child that leaves no longer counts.
  const RCPtr<LControl> keep(wide);
  wide->Close();
  EXPECT_EQ(view->GetClientExtent(), PointT<double>(310, 20));
  EXPECT_FALSE(Usable(view, true));
}

TEST_F(ScrollView, AutomaticExtentFromCreateParameters) {
  ScrollSkinOptions o;
  o.content = "<SubControl Class=\"Content\" Name=\"tall\" XSizeAbs=\"50\" YSizeAbs=\"260\"/>";
  o.viewAttributes = "";
  // The create parameters go in the view's element.
  std::string doc = ZQTest::ScrollSkinDocument(o);
  const std::string skinTag = "<Skin Name=\"viewSkin\" LookList=\"llView\"/>";
  doc.replace(doc.find(skinTag), skinTag.size(),
              skinTag + "<CreateParamList><CreateParam ID=\"AUTO_CLIENT_EXTENT_Y\"> TRUE </CreateParam>"
                        "<CreateParam ID=\"AUTO_CLIENT_EXTENT_X\">yes</CreateParam></CreateParamList>");
  ASSERT_EQ(app.factory->ParseXML(doc.data(), doc.size()), ZQ::ZQ_S_OK);
  app.RegisterPlainControls();
  KrTest::TestOSWindow* window = app.OpenWindow(RectT<LONG>(0, 0, 200, 100));
  ASSERT_EQ(window->GetTestRootWindow()->SetTopControlByName(u"view"), ZQ::ZQ_S_OK);
  view = dynamic_cast<LScrollView*>(window->GetRootWindow()->GetTopControl());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetAutoExtent(), LScrollView::kAutoHeight);
  EXPECT_EQ(view->GetClientExtent(), PointT<double>(0, 260));
  EXPECT_TRUE(Usable(view, true));
}

TEST_F(ScrollView, ReskinFindsTheThicknessAgainWithoutSubscribingTwice) {
  ASSERT_TRUE(Open());
  view->SetClientExtent(PointT<double>(190, 150));
  const int registrations = view->ZQ::LNotificationClient::GetRegistrationCount();
  // A second skin whose bars are 20 pixels thick.
  std::string doc = ZQTest::ScrollSkinDocument({});
  for (const char* from : {"XPlacementAnchor=\"1\" XSizeAbs=\"16\" YSizeToControl",
                           "YPlacementAnchor=\"1\" YSizeAbs=\"16\" XSizeToControl"}) {
    std::string to = from;
    to.replace(to.find("16"), 2, "20");
    doc.replace(doc.find(from), std::string(from).size(), to);
  }
  ASSERT_EQ(app.factory->ParseXML(doc.data(), doc.size()), ZQ::ZQ_S_OK);
  app.factory->SetCurrentSkinIndex(1);
  ASSERT_EQ(app.factory->ApplySkinToControl(RCPtr<LControl>(view)), ZQ::ZQ_S_OK);
  EXPECT_EQ(view->GetVerticalBarWidth(), 20);
  EXPECT_EQ(view->GetHorizontalBarHeight(), 20);
  EXPECT_EQ(view->ZQ::LNotificationClient::GetRegistrationCount(), registrations);
  EXPECT_TRUE(Usable(view, true));
  EXPECT_EQ(view->GetClientRect(), RectT<double>(0, 0, 180, 80));
  // The bars still move the content.
  view->GetHorizontalBar()->SetValue(1.0);
  EXPECT_EQ(view->GetScrollOffset().x, 10);
}

TEST_F(ScrollView, Wheel) {
  struct Row {
    const char* what;
    double width, height;  // the extent
    bool horizontalWheel;
    int32_t direction, modifiers;
    double vertical, horizontal;  // the bars' values afterwards
    ZQ::ZQRESULT result;
  };
  constexpr int32_t kShift = 0x8, kAlt = 0x40;
  // In the 200 x 100 view the page is the client size over the range
  // (100 / 900 with the vertical bar alone, 184 / 816 and 84 / 916 with
  // both, 200 / 800 with the horizontal bar alone) and the line a tenth of
  // it; the bars clamp at 0.
  // The offset moves by whole pixels, and the bar then shows the offset it
  // gave (18 of 816 and 8 of 916 pixels for a line with both bars).
  const double vAlone = 100.0 / 900, hAlone = 200.0 / 800;
  const double hBoth = std::round(184.0 / 816 / 10 * 816) / 816 * 10;
  const double vBoth = std::round(84.0 / 916 / 10 * 916) / 916 * 10;
  const Row rows[] = {
      {"no bar", 0, 0, false, 0, 0, 0, 0, ZQ::ZQ_S_FALSE},
      {"a line down", 0, 1000, false, 0, 0, vAlone / 10, 0, ZQ::ZQ_S_OK},
      {"a line up stops at 0", 0, 1000, false, 1, 0, 0, 0, ZQ::ZQ_S_OK},
      {"Shift pages", 0, 1000, false, 0, kShift, vAlone, 0, ZQ::ZQ_S_OK},
      {"Alt with one bar moves it", 0, 1000, false, 0, kAlt, vAlone / 10, 0, ZQ::ZQ_S_OK},
      {"Alt with both moves the horizontal bar", 1000, 1000, false, 0, kAlt, 0, hBoth / 10, ZQ::ZQ_S_OK},
      {"both bars, no Alt: vertical", 1000, 1000, false, 0, 0, vBoth / 10, 0, ZQ::ZQ_S_OK},
      {"the vertical wheel on a horizontal bar alone", 1000, 0, false, 0, 0, 0, hAlone / 10, ZQ::ZQ_S_OK},
      {"the horizontal wheel", 1000, 1000, true, 2, 0, 0, hBoth / 10, ZQ::ZQ_S_OK},
      {"the horizontal wheel, right", 1000, 1000, true, 3, 0, 0, 0, ZQ::ZQ_S_OK},
      {"the horizontal wheel on a vertical bar alone", 0, 1000, true, 2, kShift, vAlone, 0, ZQ::ZQ_S_OK},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    KrTest::TestApplication local;
    LScrollView* v = dynamic_cast<LScrollView*>(OpenScrollView(local, {}));
    ASSERT_TRUE(v);
    v->SetClientExtent(PointT<double>(r.width, r.height));
    const RCPtr<ZQ::LMouseWheelParam> p =
        ZQ::LMouseWheelParam::Create(ZQ::PointT<LONG>(10, 10), r.modifiers, r.direction);
    EXPECT_EQ(r.horizontalWheel ? v->OnMouseHorizontalWheel(p) : v->OnMouseWheel(p), r.result);
    EXPECT_NEAR(v->GetVerticalBar()->GetNormalizedValue(), r.vertical, 1e-6);
    EXPECT_NEAR(v->GetHorizontalBar()->GetNormalizedValue(), r.horizontal, 1e-6);
    for (const auto& w : local.windows) w->GetTestRootWindow()->ReleaseTopControl();
  }
}

TEST_F(ScrollView, OffsetSetElsewhereMovesTheBarWithoutFeedback) {
  ScrollSkinOptions o;
  o.height = 250;
  ASSERT_TRUE(Open(o));
  view->SetClientExtent(PointT<double>(0, 1000));
  LScrollbar* bar = view->GetVerticalBar().Get();
  RCPtr<Listener> listener(new Listener());
  listener->Listen(view, u"NID_SCROLL_OFFSET_CHANGE");
  view->SetScrollOffset(PointT<double>(0, 150));
  // The bar shows the offset; its change did not set the offset again.
  EXPECT_DOUBLE_EQ(bar->GetNormalizedValue(), 0.2);
  EXPECT_EQ(listener->Count(u"NID_SCROLL_OFFSET_CHANGE"), 1);
  EXPECT_EQ(view->GetScrollOffset(), PointT<double>(0, 150));
  // The bar's subscription is back afterwards: the user's move scrolls.
  bar->SetValue(0.4);
  EXPECT_EQ(view->GetScrollOffset(), PointT<double>(0, 300));
  EXPECT_EQ(listener->Count(u"NID_SCROLL_OFFSET_CHANGE"), 2);
}

}  // namespace
