// A scrolled panel drawn by the GDI+ renderer into a headless window: one
// line down moves the content by the line, the docked bars stay where they
// are, and nothing outside the view is painted again. The two frames are
// written as PNG images beside the test program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Controls/ScrollView.h"
#include "GdiScene.h"
#include "ScrollSkin.h"
#include "SimClock.h"
#include "TestApplication.h"

namespace {

using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;

constexpr int kWidth = 240, kHeight = 140;
// The view inside the window.
const RectT<LONG> kView(20, 20, 200, 100);
constexpr uint32_t kStripes[3] = {0xFFFF0000, 0xFF00C000, 0xFF0000FF};
constexpr uint32_t kThumb = 0xFF303030, kChannel = 0xFFC0C0C0, kArrow = 0xFF606060;

bool InView(int x, int y) {
  return x >= kView.x && x < kView.x + kView.width && y >= kView.y && y < kView.y + kView.height;
}

// The window's image filled with a pattern no drawing makes, so that what a
// paint leaves alone can be told from what it drew.
void FillPattern(KrTest::TestOSWindow& window) {
  HWND hwnd = static_cast<HWND>(window.GetHandle());
  KrUser32::Image image;
  ASSERT_TRUE(KrUser32::GetWindowImage(hwnd, &image));
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) image.pixels[y * image.width + x] = GdiScene::Previous(x, y);
  KrUser32::Present(hwnd, 0, 0, image.width, image.height);
}

std::vector<uint32_t> Paint(KrTest::TestOSWindow& window) {
  FillPattern(window);
  window.OnPaint();
  return GdiScene::WindowPixels(static_cast<HWND>(window.GetHandle()));
}

TEST(ScrollPaint, OneLineMovesTheContentAndKeepsTheBars) {
  Sim::Clock::Instance().Reset(5 * Sim::kSecond);
  KrTest::TestApplication app;
  // Stripes of 30 pixels, 150 wide, down the content, in three colours.
  ZQTest::ScrollSkinOptions o;
  o.viewAttributes = "XPositionAbs=\"20\" YPositionAbs=\"20\"";
  o.content = ZQTest::Stripes(36);
  const std::string doc = ZQTest::ScrollSkinDocument(o);
  ASSERT_EQ(app.factory->ParseXML(doc.data(), doc.size()), ZQ::ZQ_S_OK);
  app.RegisterPlainControls();
  KrTest::TestOSWindow* window = app.OpenWindow(RectT<LONG>(0, 0, kWidth, kHeight));
  ASSERT_EQ(window->CreateRenderer(ZQ::kRendererGdiPlus), ZQ::ZQ_S_OK);
  ASSERT_EQ(window->GetTestRootWindow()->SetTopControlByName(u"view"), ZQ::ZQ_S_OK);
  auto* view = dynamic_cast<ZQ::LScrollView*>(window->GetRootWindow()->GetTopControl());
  ASSERT_TRUE(view);
  ASSERT_EQ(view->GetRect(), RectT<double>(kView.x, kView.y, kView.width, kView.height));
  // 1100 pixels of content in a client 100 high: the range is 1000, the
  // page a tenth of it and the line 10 pixels.
  view->SetClientExtent(PointT<double>(0, 1100));
  ZQ::LScrollbar* bar = view->GetVerticalBar().Get();
  ASSERT_TRUE(view->IsBarUsable(view->GetVerticalBar()));
  ASSERT_FALSE(view->IsBarUsable(view->GetHorizontalBar()));
  const RectT<double> barBefore = bar->GetRect();

  window->GetTestRootWindow()->redrawAll = true;
  const std::vector<uint32_t> before = Paint(*window);
  const std::string out = std::string(KR_TEST_OUTPUT_DIR) + "/ScrollPaint";
  EXPECT_TRUE(GdiScene::WritePng(out + "Before.png", before, kWidth, kHeight));
  auto at = [](const std::vector<uint32_t>& p, int x, int y) { return p[static_cast<size_t>(y) * kWidth + x]; };
  // The first frame shows the stripes from the top, the bar at the right.
  EXPECT_EQ(at(before, kView.x + 50, kView.y + 5), kStripes[0]);
  EXPECT_EQ(at(before, kView.x + 50, kView.y + 35), kStripes[1]);
  EXPECT_EQ(at(before, kView.x + 192, kView.y + 5), kArrow);
  EXPECT_EQ(at(before, kView.x + 192, kView.y + 16), kThumb);

  // One step of the "inc" arrow.
  bar->OnStepButton(RCPtr<ZQ::LNotificationDistributor>(bar->FindChildControl(u"inc").Get()),
                    ZQ::LNotification::Create(u"NID_BUTTON_AUTOREPEAT"));
  ASSERT_EQ(view->GetScrollOffset(), PointT<double>(0, 10));
  // The bar is docked: its place in the content follows the offset, so that
  // it stays where it was in the view.
  EXPECT_EQ(bar->GetRect(), RectT<double>(barBefore.x, barBefore.y + 10, barBefore.width, barBefore.height));
  // What is to be painted is the view, all of it (it scrolled), and nothing
  // else.
  ZQ::EdgeRect dirty;
  ASSERT_TRUE(window->GetTestRootWindow()->dirty.GetBounds(&dirty));
  EXPECT_EQ(dirty, (ZQ::EdgeRect{kView.x, kView.y, kView.x + kView.width, kView.y + kView.height}));

  const std::vector<uint32_t> after = Paint(*window);
  EXPECT_TRUE(GdiScene::WritePng(out + "After.png", after, kWidth, kHeight));
  // The thumb's new place: 1 of its 52 pixels of travel, rounded.
  const RectT<double> thumb = bar->GetThumb()->GetRect();
  EXPECT_EQ(thumb.y, 1);
  int outside = 0, content = 0, bars = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t p = at(after, x, y);
      if (!InView(x, y)) {
        outside += p != GdiScene::Previous(x, y);
      } else if (x < kView.x + 184) {
        // The content, one line further down its length.
        if (y + 10 < kView.y + kView.height) content += p != at(before, x, y + 10);
      } else {
        // The bar: the arrows as before, the channel with the thumb one
        // pixel lower.
        const int barY = y - kView.y;
        uint32_t expected = at(before, x, y);
        if (barY >= 16 && barY < 84) {
          const int inChannel = barY - 16;
          expected = inChannel >= thumb.y && inChannel < thumb.y + thumb.height ? kThumb : kChannel;
        }
        bars += p != expected;
      }
    }
  }
  EXPECT_EQ(outside, 0) << "pixels outside the view were painted";
  EXPECT_EQ(content, 0) << "content pixels not moved by the line";
  EXPECT_EQ(bars, 0) << "bar pixels changed";
  EXPECT_EQ(at(after, kView.x + 50, kView.y + 5), kStripes[0]);
  EXPECT_EQ(at(after, kView.x + 50, kView.y + 25), kStripes[1]);
  window->GetTestRootWindow()->ReleaseTopControl();
}

}  // namespace
