// The GDI+ renderer's scene in a real X window (run under Xvfb): the
// display shows the same pixels as the headless window's memory image and
// the golden image. Skipped when no X display can be opened.
#include <gtest/gtest.h>

#include <cstdlib>

#include "GdiScene.h"
#include "SimClock.h"

namespace {

TEST(GDIRendererWindow, TheSceneInAnXWindowShowsTheGoldenPixels) {
  if (!KrUser32::SetMode(KrUser32::Mode::kX11)) GTEST_SKIP() << "no X display (the test command runs Xvfb)";
  Sim::Clock::Instance().Reset(5 * Sim::kSecond);
  KrTest::TestApplication app;
  KrTest::TestOSWindow* window = app.OpenWindow(ZQ::RectT<LONG>(0, 0, GdiScene::kWidth, GdiScene::kHeight));
  window->shown = true;
  ASSERT_EQ(window->CreateRenderer(ZQ::kRendererGdiPlus), ZQ::ZQ_S_OK);
  GdiScene::Draw(*window);
  const std::vector<uint32_t> shown = GdiScene::WindowPixels(static_cast<HWND>(window->GetHandle()));

  std::vector<uint32_t> golden;
  int width = 0, height = 0;
  ASSERT_TRUE(GdiScene::ReadPng(std::string(KR_GOLDEN_DIR) + "/GdiScene.png", &golden, &width, &height))
      << "the headless scene test writes the golden image";
  ASSERT_EQ(shown.size(), golden.size());
  // The same pixels as the headless window gives: the display's own are
  // compared (no alpha), the text's glyph edges within a little.
  int different = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t a = shown[y * width + x], b = golden[y * width + x];
      bool close = true;
      for (int shift = 0; shift < 24 && close; shift += 8) {
        const int d = std::abs(static_cast<int>(a >> shift & 0xFF) - static_cast<int>(b >> shift & 0xFF));
        close = d == 0 || (GdiScene::InTextBox(x, y) && d <= 24);
      }
      different += !close;
    }
  }
  EXPECT_EQ(different, 0);
}

}  // namespace
