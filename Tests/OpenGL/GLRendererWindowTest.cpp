// The OpenGL renderer in real X windows (run under Xvfb; skipped when no X
// display opens): how a frame reaches the window on each presentation path,
// and the team skin's main control drawn by renderer type 0 and type 1,
// each against its own golden image, the two agreeing outside text.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "FontFixtures.h"
#include "GdiScene.h"
#include "Renderer/GDIPlus/GDIRenderer.h"
#include "Renderer/OpenGL/GLRenderer.h"
#include "SimClock.h"
#include "TestApplication.h"
#include "kr_user32.h"
#include "kr_wgl.h"
#include "kr_win32.h"
#include "winerror.h"

namespace {

using ZQ::RCPtr;
using ZQ::RectT;

constexpr DWORD kWindowGl = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;

bool XMode() { return KrUser32::SetMode(KrUser32::Mode::kX11); }

int Channel(uint32_t p, int shift) { return static_cast<int>(p >> shift & 0xFF); }

// The largest difference of the red, green and blue channels.
int Difference(uint32_t a, uint32_t b) {
  int d = 0;
  for (int shift = 0; shift < 24; shift += 8) d = std::max(d, std::abs(Channel(a, shift) - Channel(b, shift)));
  return d;
}

TEST(GLRendererWindow, EachPresentationPathShowsTheFrameOrNot) {
  if (!XMode()) GTEST_SKIP() << "no X display (the test command runs Xvfb)";
  Sim::Clock::Instance().Reset(5 * Sim::kSecond);
  KrTest::TestApplication app;
  struct Row {
    const char* name;
    std::string extensions;
    bool failDescribe;
    bool shown;
  };
  const std::vector<Row> rows = {
      // The GLX table of the window's visual: swap-copying or not as GLX
      // reports it; either way the frame reaches the window.
      {"swapped or copied back to front", "WGL_ARB_extensions_string WGL_ARB_pixel_format", false, true},
      {"copied back to front without WGL_ARB_pixel_format", "WGL_ARB_extensions_string", false, true},
      // A format read as single-buffered ends in glFlush alone, and the back
      // buffer of the double-buffered X window is never shown.
      {"single-buffered: glFlush only", "WGL_ARB_extensions_string", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KrWgl::Reset();
    KrWgl::SetExtensions(row.extensions);
    if (row.failDescribe) KrWgl::FailCall(KrWgl::Call::DescribePixelFormat, 1, ERROR_INVALID_PIXEL_FORMAT);
    // Away from the other X tests' windows (ctest runs them side by side on
    // one server, and a covered window reads back what covers it).
    KrTest::TestOSWindow* window = app.OpenWindow(RectT<LONG>(1400, 40, 64, 48));
    window->shown = true;
    HWND hwnd = static_cast<HWND>(window->GetHandle());
    RCPtr<ZQ::LGLRenderer> renderer(new ZQ::LGLRenderer(RCPtr<ZQ::LFontRenderer>(), hwnd));
    EXPECT_EQ(renderer->IsDoubleBuffered(), !row.failDescribe);
    ASSERT_EQ(window->SetRenderer(renderer.Get()), ZQ::ZQ_S_OK);
    renderer->RenderStart(window->context);
    renderer->FillRect(RectT<LONG>(0, 0, 64, 48), LColor(0, 0, 1, 1), false);
    renderer->FillRect(RectT<LONG>(8, 8, 16, 16), LColor(1, 0, 0, 1), true);
    renderer->RenderFinish(window->context);
    const std::vector<uint32_t> shown = GdiScene::WindowPixels(hwnd);
    ASSERT_EQ(shown.size(), 64u * 48u);
    EXPECT_EQ(shown[10 * 64 + 10] == 0xFFFF0000u && shown[40 * 64 + 40] == 0xFF0000FFu, row.shown)
        << std::hex << shown[10 * 64 + 10] << " " << shown[40 * 64 + 40];
    window->SetRenderer(nullptr);
  }
  KrWgl::Reset();
}

// ---- the main control in both renderers

constexpr int kMainWidth = 420;
constexpr int kMainHeight = 460;

// The GDI+ renderer without text: where its picture differs from the
// renderer's with text is where text lies. It also marks the edges of the
// bitmaps it stretches: within half a source pixel of a stretched bitmap's
// edge GDI+ fades the bitmap out (it samples beyond the bitmap as
// transparent) while OpenGL repeats the edge pixel, so the two renderers
// are not expected to agree there.
class LTextlessGDIRenderer : public ZQ::LGDIRenderer {
 public:
  void DrawText(const ZQ::WString&, const ZQ::ConstRCPtr<ZQ::LFont>&, const ZQ::PointT<LONG>&,
                const LColor&) override {}
  void DrawBitmap(const ZQ::ConstRCPtr<ZQ::LBitmap>& bitmap, const RectT<LONG>& d, int resizeType) override {
    ZQ::LGDIRenderer::DrawBitmap(bitmap, d, resizeType);
    if (!bitmap || !GetCurrentContext()) return;
    const ZQ::LBitmap::Rect& r = bitmap->GetRect();
    if (r.width <= 0 || r.height <= 0 || (r.width == d.width && r.height == d.height) || resizeType != 0) return;
    const ZQ::PointT<double>& at = GetCurrentContext()->state.offset;
    // Half a source pixel in destination pixels, and one more for the
    // rasterisers' rounding.
    const int bx = static_cast<int>(std::ceil(0.5 * d.width / r.width)) + 1;
    const int by = static_cast<int>(std::ceil(0.5 * d.height / r.height)) + 1;
    const int left = static_cast<int>(d.x + at.x), top = static_cast<int>(d.y + at.y);
    for (int y = top; y < top + d.height; ++y)
      for (int x = left; x < left + d.width; ++x) {
        if (x < 0 || y < 0 || x >= kMainWidth || y >= kMainHeight) continue;
        if (x < left + bx || x >= left + d.width - bx || y < top + by || y >= top + d.height - by)
          edges[static_cast<size_t>(y) * kMainWidth + x] = true;
      }
  }
  std::vector<bool> edges = std::vector<bool>(kMainWidth * kMainHeight, false);
};

// The main control painted whole into a window of its size, in an
// application of its own whose measurement renderer is the one painting
// (text is laid out with the renderer that draws it); make gives the
// renderer for the window.
std::vector<uint32_t> PaintMainControl(const std::function<RCPtr<ZQ::LRenderer>(HWND)>& make) {
  KrTest::TestApplication app;
  if (app.LoadSkinSources(u"::", 0x0409) != ZQ::ZQ_S_OK) return {};
  app.RegisterPlainControls();
  KrTest::TestOSWindow* window = app.OpenWindow(RectT<LONG>(750, 290, kMainWidth, kMainHeight));
  window->shown = true;
  HWND hwnd = static_cast<HWND>(window->GetHandle());
  RCPtr<ZQ::LRenderer> renderer = make(hwnd);
  if (!renderer || window->SetRenderer(renderer.Get()) != ZQ::ZQ_S_OK) return {};
  if (window->GetTestRootWindow()->SetTopControlByName(u"mainControl") != ZQ::ZQ_S_OK) return {};
  window->GetTestRootWindow()->redrawAll = true;
  window->OnPaint();
  std::vector<uint32_t> pixels = GdiScene::WindowPixels(hwnd);
  window->GetTestRootWindow()->ReleaseTopControl();
  window->SetRenderer(nullptr);
  return pixels;
}

// Pixels within 3 of a pixel where the two pictures differ.
std::vector<bool> Dilated(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<bool> mask(a.size(), false);
  for (int y = 0; y < kMainHeight; ++y)
    for (int x = 0; x < kMainWidth; ++x) {
      if (a[y * kMainWidth + x] == b[y * kMainWidth + x]) continue;
      for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
          const int u = x + dx, v = y + dy;
          if (u >= 0 && v >= 0 && u < kMainWidth && v < kMainHeight) mask[v * kMainWidth + u] = true;
        }
    }
  return mask;
}

// Pixels outside the mask that differ from the golden image by more than
// the tolerance. A missing golden image is written and fails the test.
int AgainstGolden(const std::string& name, const std::vector<uint32_t>& pixels, const std::vector<bool>& text,
                  int tolerance) {
  const std::string path = std::string(KR_TEST_RESOURCES) + "/" + name;
  std::vector<uint32_t> golden;
  int width = 0, height = 0;
  if (!GdiScene::ReadPng(path, &golden, &width, &height)) {
    GdiScene::WritePng(path, pixels, kMainWidth, kMainHeight);
    ADD_FAILURE() << "no golden image: written to " << path << "; look at it before committing";
    return -1;
  }
  if (width != kMainWidth || height != kMainHeight) return -1;
  int different = 0;
  for (size_t i = 0; i < pixels.size(); ++i) different += !text[i] && Difference(pixels[i], golden[i]) > tolerance;
  return different;
}

TEST(GLRendererWindow, TheMainControlInBothRenderersAgreesOutsideText) {
  if (!XMode()) GTEST_SKIP() << "no X display (the test command runs Xvfb)";
  Sim::Clock::Instance().Reset(5 * Sim::kSecond);
  KrWgl::Reset();
  // The OpenGL renderer's text reads font files from the fonts folder: the
  // fixtures' Liberation Sans (the default font, for the skin's "Arial"),
  // the face GDI+ draws the skin's text with here.
  KrTest::TemporaryFolder fonts;
  KrTest::WriteFontFolder(fonts.Path());
  KrWin32::SetFontsFolder(fonts.Path());
  RCPtr<LTextlessGDIRenderer> textless(new LTextlessGDIRenderer());
  const std::vector<uint32_t> withText =
      PaintMainControl([](HWND) { return RCPtr<ZQ::LRenderer>(new ZQ::LGDIRenderer()); });
  const std::vector<uint32_t> withoutText =
      PaintMainControl([&](HWND) { return RCPtr<ZQ::LRenderer>(textless.Get()); });
  ASSERT_EQ(withText.size(), size_t{kMainWidth * kMainHeight});
  ASSERT_EQ(withoutText.size(), withText.size());
  const std::vector<bool> text = Dilated(withText, withoutText);
  EXPECT_GT(std::count(text.begin(), text.end(), true), 0) << "the main control shows text";

  const std::vector<uint32_t> drawn = PaintMainControl([](HWND window) {
    return ZQ::LRenderer::Create(ZQ::kRendererOpenGL, RectT<LONG>(0, 0, kMainWidth, kMainHeight), window);
  });
  ASSERT_EQ(drawn.size(), withText.size());

  // Each against its own golden image (glyph edges follow the machine's
  // fonts: text is left out).
  EXPECT_EQ(AgainstGolden("MainControlType1.png", withText, text, 2), 0);
  EXPECT_EQ(AgainstGolden("MainControlType0.png", drawn, text, 2), 0);

  // Outside text and stretched bitmaps' edges the two renderers agree
  // within a little: anti-aliased edges and bitmap filtering differ by a
  // few levels.
  const std::vector<bool>& edges = textless->edges;
  int different = 0, far = 0;
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (text[i] || edges[i]) continue;
    const int d = Difference(drawn[i], withText[i]);
    different += d > 24;
    far += d > 96;
  }
  int outside = 0;
  for (size_t i = 0; i < drawn.size(); ++i) outside += !text[i] && !edges[i];
  EXPECT_GT(outside, kMainWidth * kMainHeight / 2);
  std::printf("compared %d pixels: %d differ by more than 24 levels, %d by more than 96\n", outside, different, far);
  if (different > outside / 100) {
    // Where they differ, for a person to look at: white where more than 24
    // levels apart, grey where not compared.
    std::vector<uint32_t> diff(drawn.size());
    for (size_t i = 0; i < drawn.size(); ++i)
      diff[i] = text[i] || edges[i] ? 0xFF404040u : Difference(drawn[i], withText[i]) > 24 ? 0xFFFFFFFFu : 0xFF000000u;
    GdiScene::WritePng("MainControlDifference.png", diff, kMainWidth, kMainHeight);
  }
  // Inside the text both draw text: the OpenGL picture differs from the
  // textless one in at least a quarter as many pixels as the GDI+ picture
  // with text does.
  int gdiInk = 0, glInk = 0;
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (!text[i]) continue;
    gdiInk += Difference(withText[i], withoutText[i]) > 24;
    glInk += Difference(drawn[i], withoutText[i]) > 24;
  }
  std::printf("text: %d pixels of GDI+ ink, %d of OpenGL ink\n", gdiInk, glInk);
  EXPECT_GE(glInk * 4, gdiInk);
  EXPECT_LE(different, outside / 100) << "pixels differing by more than 24 levels, of " << outside;
  EXPECT_EQ(far, 0) << "pixels differing by more than 96 levels";
  KrWin32::SetFontsFolder("");
}

}  // namespace
