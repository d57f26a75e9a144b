// The control tree drawn end to end with the GDI+ renderer in a headless
// window: the team skin's main control compared with a golden image, the
// repaint of one invalidated control, the unclipped pass and docked
// children of a scrolled parent, all read back as the window's pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ControlBase/Control.h"
#include "ControlProbe.h"
#include "GdiScene.h"
#include "SimClock.h"

namespace {

using ZQ::LControl;
using ZQ::LLayoutDescriptor;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;
using ZQTest::Filled;
using ZQTest::Probe;

constexpr LONG kWidth = 420;
constexpr LONG kHeight = 460;

// The window's pixels, and what its image holds (presented) before a
// frame: opaque black, or a pattern no drawing makes.
struct Pixels {
  explicit Pixels(KrTest::TestOSWindow* window) : hwnd(static_cast<HWND>(window->GetHandle())) {}
  std::vector<uint32_t> Read() const { return GdiScene::WindowPixels(hwnd); }
  void Fill(const std::function<uint32_t(int, int)>& colour) const {
    KrUser32::Image image;
    ASSERT_TRUE(KrUser32::GetWindowImage(hwnd, &image));
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) image.pixels[y * image.width + x] = colour(x, y);
    KrUser32::Present(hwnd, 0, 0, image.width, image.height);
  }
  void Black() const { Fill([](int, int) { return 0xFF000000u; }); }
  void Pattern() const { Fill(GdiScene::Previous); }
  HWND hwnd;
};

// The text boxes of every visible control that shows a label, in window
// pixels (cut by the window): glyph edges there follow the machine's font
// files, so pixels inside may differ a little from the golden image.
void CollectTextBoxes(LControl& c, std::vector<RectT<LONG>>& boxes) {
  if (!c.IsVisible(true)) return;
  const RCPtr<ZQ::LLook>& look = c.GetLook(-1);
  if (look && look->GetText() && c.GetLabel().GetLength() > 0) {
    const PointT<double> at = c.GetRootPosition();
    const PointT<int32_t> o = look->GetTextOrigin();
    // The pen may start a pixel left of the box and glyphs reach a little
    // beyond their advance: one pixel of margin each way.
    boxes.push_back(RectT<double>(at.x + o.x - 1, at.y + o.y - 1, look->GetText()->GetBoxWidth() + 2,
                                  look->GetText()->GetBoxHeight() + 2)
                        .ToLong());
  }
  for (int32_t i = 0; i < c.GetChildren().GetCount(); ++i) CollectTextBoxes(*c.GetChildren().GetAt(i, 0), boxes);
}

bool Inside(const std::vector<RectT<LONG>>& boxes, int x, int y) {
  for (const RectT<LONG>& r : boxes)
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  return false;
}

// Every channel within 24 (the text's tolerance, as for the renderer's own
// scene).
bool Close(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 32; shift += 8)
    if (std::abs(static_cast<int>(a >> shift & 0xFF) - static_cast<int>(b >> shift & 0xFF)) > 24) return false;
  return true;
}

class ControlGdiPlus : public ::testing::Test {
 protected:
  void SetUp() override { Sim::Clock::Instance().Reset(5 * Sim::kSecond); }

  // A GDI+ window of the size at the work area's centre.
  KrTest::TestOSWindow* Window(LONG width, LONG height) {
    KrTest::TestOSWindow* w = app.OpenWindow(RectT<LONG>((1920 - width) / 2, (1040 - height) / 2, width, height));
    EXPECT_EQ(w->CreateRenderer(ZQ::kRendererGdiPlus), ZQ::ZQ_S_OK);
    return w;
  }

  static void PaintAll(KrTest::TestOSWindow* w) {
    w->GetTestRootWindow()->redrawAll = true;
    w->OnPaint();
  }

  KrTest::TestApplication app;
};

TEST_F(ControlGdiPlus, TheTeamSkinsMainControlMatchesItsGoldenImage) {
  ASSERT_EQ(app.LoadSkinSources(u"::", 0x0409), ZQ::ZQ_S_OK);
  app.RegisterPlainControls();
  KrTest::TestOSWindow* window = Window(kWidth, kHeight);
  ASSERT_EQ(window->GetTestRootWindow()->SetTopControlByName(u"mainControl"), ZQ::ZQ_S_OK);
  LControl* top = window->GetRootWindow()->GetTopControl();
  ASSERT_TRUE(top);
  ASSERT_EQ(top->GetRect(), RectT<double>(0, 0, kWidth, kHeight));

  // The main control's frame is translucent at the window's edges: the
  // window is black below it.
  const Pixels pixels(window);
  pixels.Black();
  PaintAll(window);
  const std::vector<uint32_t> painted = pixels.Read();
  ASSERT_EQ(painted.size(), static_cast<size_t>(kWidth * kHeight));

  std::vector<RectT<LONG>> textBoxes;
  CollectTextBoxes(*top, textBoxes);
  EXPECT_GE(textBoxes.size(), 5u) << "the labels show their text";
  const std::string golden = std::string(KR_RESOURCES_DIR) + "/MainControl.png";
  std::vector<uint32_t> expected;
  int width = 0, height = 0;
  if (!GdiScene::ReadPng(golden, &expected, &width, &height)) {
    GdiScene::WritePng(golden, painted, kWidth, kHeight);
    FAIL() << "no golden image: wrote " << golden << "; look at it, then commit it";
  }
  ASSERT_EQ(width, kWidth);
  ASSERT_EQ(height, kHeight);
  int different = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t a = painted[y * kWidth + x], b = expected[y * kWidth + x];
      if (a != b && !(Inside(textBoxes, x, y) && Close(a, b))) ++different;
    }
  EXPECT_EQ(different, 0) << "pixels differing from " << golden;

  // Invalidating one control repaints exactly its rectangle: outside it
  // the window keeps the pattern put there before the frame, inside it
  // shows what the whole frame showed.
  LControl* one = nullptr;
  std::function<void(LControl&)> find = [&](LControl& c) {
    if (c.GetName() == u"buttonSupport") one = &c;
    for (int32_t i = 0; i < c.GetChildren().GetCount(); ++i) find(*c.GetChildren().GetAt(i, 0));
  };
  find(*top);
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->IsVisible(true));
  // The button lies 8 pixels inside the right edge of the device view,
  // which is as wide as the main control (420): 420 - 8 - 140 = 272, wholly
  // inside the window.
  const PointT<double> at = one->GetRootPosition();
  RectT<double> cut;
  ASSERT_TRUE(RectT<double>::Intersect(cut, RectT<double>(at.x, at.y, one->GetRect().width, one->GetRect().height),
                                       RectT<double>(0, 0, kWidth, kHeight)));
  const RectT<LONG> r = cut.ToLong();
  EXPECT_EQ(r, RectT<LONG>(272, 408, 140, 22));
  window->GetTestRootWindow()->dirty.Clear();
  EXPECT_EQ(one->Invalidate(RectT<double>(0, 0, one->GetRect().width, one->GetRect().height), true), ZQ::ZQ_S_OK);
  EXPECT_EQ(window->GetTestRootWindow()->dirty.GetFirst()->rect, (ZQ::EdgeRect{r.x, r.y, r.x + r.width, r.y + r.height}));
  pixels.Pattern();
  window->OnPaint();
  const std::vector<uint32_t> repainted = pixels.Read();
  int wrongOutside = 0, wrongInside = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const bool in = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
      const uint32_t p = repainted[y * kWidth + x];
      if (!in) wrongOutside += p != GdiScene::Previous(x, y);
      if (in) wrongInside += p != painted[y * kWidth + x];
    }
  EXPECT_EQ(wrongOutside, 0) << "pixels outside the invalidated control changed";
  EXPECT_EQ(wrongInside, 0) << "pixels inside the invalidated control differ from the whole frame";
}


constexpr uint32_t kWhite = 0xFFFFFFFF, kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF,
                   kBlack = 0xFF000000;

class ControlGdiPlusTree : public ControlGdiPlus {
 protected:
  void SetUp() override {
    ControlGdiPlus::SetUp();
    window = Window(200, 200);
    top = Filled(nullptr, u"top", kWhite, RectT<double>(0, 0, 200, 200));
    top->SetRootWindow(RCPtr<ZQ::LRootWindow>(window->GetRootWindow()));
    top->RecalculateLayout();
    window->GetTestRootWindow()->top = top;
  }
  void TearDown() override {
    window->GetTestRootWindow()->ReleaseTopControl();
    top = nullptr;
    EXPECT_EQ(Probe::alive, 0) << "controls leaked";
  }
  uint32_t At(const std::vector<uint32_t>& p, int x, int y) const { return p[y * 200 + x]; }

  KrTest::TestOSWindow* window = nullptr;
  RCPtr<LControl> top;
};

TEST_F(ControlGdiPlusTree, AnUnclippedControlIsDrawnAfterEveryClippedOne) {
  // A holds the unclipped U, which reaches over B, a later sibling of A.
  RCPtr<LControl> a = Filled(top, u"A", kRed, RectT<double>(0, 0, 100, 100));
  Filled(a, u"U", kBlue, RectT<double>(50, 50, 100, 100), [](LLayoutDescriptor& l) {
    l.ClipToParent = false;
    l.Z_Order = 5;
  });
  RCPtr<LControl> b = Filled(top, u"B", kGreen, RectT<double>(60, 60, 100, 100));
  Filled(b, u"inB", kBlack, RectT<double>(20, 20, 20, 20));
  const Pixels pixels(window);
  PaintAll(window);
  const std::vector<uint32_t> p = pixels.Read();
  EXPECT_EQ(At(p, 10, 10), kRed);
  EXPECT_EQ(At(p, 55, 55), kBlue);    // over its parent
  EXPECT_EQ(At(p, 90, 90), kBlue);    // over B's child, drawn after A
  EXPECT_EQ(At(p, 140, 140), kBlue);  // outside its parent, over B
  EXPECT_EQ(At(p, 155, 155), kGreen);
  EXPECT_EQ(At(p, 170, 170), kWhite);

  // Repainting only B's rectangle still puts U over it.
  window->GetTestRootWindow()->dirty.Clear();
  b->Invalidate(RectT<double>(0, 0, 100, 100), true);
  pixels.Pattern();
  window->OnPaint();
  const std::vector<uint32_t> q = pixels.Read();
  EXPECT_EQ(At(q, 90, 90), kBlue);
  EXPECT_EQ(At(q, 155, 155), kGreen);
  EXPECT_EQ(At(q, 55, 55), GdiScene::Previous(55, 55));  // outside B: not repainted
}

TEST_F(ControlGdiPlusTree, ADockedChildOfAScrolledParentStaysAndIsNotCut) {
  // P's look fills only its client area, inset by 10 (the border shows the
  // white top control); the docked child sits over the border at P's
  // top-left corner, the content child at the client origin.
  RCPtr<LControl> p = Filled(top, u"P", kRed, RectT<double>(20, 20, 100, 100), {}, 10);
  Filled(p, u"docked", kBlue, RectT<double>(-10, -10, 20, 20), [](LLayoutDescriptor& l) {
    l.XIsDocked = true;
    l.YIsDocked = true;
  });
  Filled(p, u"content", kGreen, RectT<double>(0, 0, 20, 20));
  const Pixels pixels(window);
  PaintAll(window);
  const std::vector<uint32_t> before = pixels.Read();
  p->SetScrollOffset(PointT<double>(5, 5));
  PaintAll(window);
  const std::vector<uint32_t> after = pixels.Read();
  // The docked child covers 20..39 both times, border included.
  for (const std::vector<uint32_t>* shot : {&before, &after}) {
    EXPECT_EQ(At(*shot, 20, 20), kBlue);
    EXPECT_EQ(At(*shot, 39, 39), kBlue);
    EXPECT_EQ(At(*shot, 40, 40), kGreen);
  }
  // The content moved up and left by 5 and is cut at the client area
  // (30..109): it now ends at 44, and nothing of it shows on the border.
  EXPECT_EQ(At(before, 49, 49), kGreen);
  EXPECT_EQ(At(after, 49, 49), kRed);
  EXPECT_EQ(At(after, 44, 44), kGreen);
  EXPECT_EQ(At(after, 42, 25), kWhite);  // the border above the client area
  EXPECT_EQ(At(after, 41, 41), kGreen);
}

}  // namespace
