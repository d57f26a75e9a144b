// The GDI+ renderer's scene in a real X window (run under Xvfb): the
// display shows the same pixels as the headless window's memory image and
// the golden image. Skipped when no X display can be opened.
#include <gtest/gtest.h>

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
  int different = 0;
  for (size_t i = 0; i < shown.size(); ++i) different += (shown[i] & 0xFFFFFF) != (golden[i] & 0xFFFFFF);
  EXPECT_EQ(different, 0);
}

}  // namespace
