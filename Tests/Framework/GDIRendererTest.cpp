// The GDI+ renderer: its surfaces and contexts (when they are made anew,
// what is presented), the caches of rendered bitmaps and paths counted at
// the GDI+ stand-in, and a scene of every primitive compared with a golden
// image in a headless window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "GdiScene.h"
#include "SimClock.h"
#include "kr_gdiplus.h"

namespace {

using KrGdiPlus::Call;
using KrGdiPlus::CallCount;
using ZQ::LGDIRenderContextInfo;
using ZQ::LGDIRenderer;
using ZQ::RCPtr;
using ZQ::RectT;
using ZQ::PointT;
using GdiScene::Colour;
using ZQ::ZQ_E_FAIL;
using ZQ::ZQ_E_INVALIDARG;
using ZQ::ZQ_S_OK;

constexpr uint32_t kRed = 0xFFFF0000;

// Each test gets a fresh application, a 40 x 30 window and a GDI+ renderer. Drawing goes to a
// context's surface between RenderStart and RenderFinish, and RenderFinish presents a window
// context's dirty rectangles. SurfacePixel reads before that last step and WindowPixel after it,
// so a test can tell what was drawn from what was shown.
class GDIRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Simulated time moves only when a test advances it, so the cache's ages are exact to the
    // millisecond.
    Sim::Clock::Instance().Reset(5 * Sim::kSecond);
    window = app.OpenWindow(RectT<LONG>(0, 0, 40, 30));
    ASSERT_EQ(window->CreateRenderer(ZQ::kRendererGdiPlus), ZQ_S_OK);
    // The window keeps the reference to the renderer; this raw pointer is good only while the
    // window holds it.
    renderer = dynamic_cast<LGDIRenderer*>(window->renderer.Get());
    ASSERT_NE(renderer, nullptr);
    hwnd = static_cast<HWND>(window->GetHandle());
    // Comes last so that calls made while the renderer is created are not counted. The path test
    // relies on this reset and makes none of its own before its first count.
    KrGdiPlus::ResetCallCounts();
  }

  // Uses EXPECT because a gtest ASSERT needs a function that returns void; after a failure the
  // context is returned as it stands.
  RCPtr<ZQ::LRenderContextInfo> Offscreen(const RectT<LONG>& viewport) {
    RCPtr<ZQ::LRenderContextInfo> context;
    EXPECT_EQ(renderer->InitRenderContextInfo(viewport, hwnd, 1, &context), ZQ_S_OK);
    return context;
  }

  // The context has to be a GDI+ one, as the result of the cast is dereferenced at once.
  static LGDIRenderContextInfo& Gdi(const RCPtr<ZQ::LRenderContextInfo>& context) {
    return *dynamic_cast<LGDIRenderContextInfo*>(context.Get());
  }

  // Reads the context's current surface directly, so it works for offscreen contexts and in the
  // middle of a frame. A point outside the surface fails the status check.
  static uint32_t SurfacePixel(const RCPtr<ZQ::LRenderContextInfo>& context, int x, int y) {
    Gdiplus::ARGB c = 0;
    EXPECT_EQ(GdipBitmapGetPixel(Gdi(context).GetCurrentSurface()->GetBitmap(), x, y, &c), Gdiplus::Ok);
    return c;
  }

  uint32_t WindowPixel(int x, int y) const {
    KrUser32::Image image;
    EXPECT_TRUE(KrUser32::GetWindowImage(hwnd, &image));
    // Rows lie one after another, so in a 40 wide image pixel (2, 3) is at 3 x 40 + 2 = 122.
    return image.pixels[y * image.width + x];
  }

  // One frame over the dirty rectangles that fills the whole viewport red.
  void RedFrame(const RCPtr<ZQ::LRenderContextInfo>& context, std::vector<ZQ::EdgeRect> dirty) {
    // The list is emptied first, or the rectangles of an earlier frame would be presented again
    // with the new ones.
    context->dirtyList.Clear();
    for (const ZQ::EdgeRect& r : dirty) context->dirtyList.AddRect(r);
    renderer->RenderStart(context);
    const RectT<LONG>& v = context->viewport;
    // The fill starts at 0, 0 whatever the viewport's own x and y are: drawing coordinates are
    // relative to the surface.
    renderer->FillRect(RectT<LONG>(0, 0, v.width, v.height), Colour(kRed), true);
    renderer->RenderFinish(context);
  }

  KrTest::TestApplication app;
  KrTest::TestOSWindow* window = nullptr;
  LGDIRenderer* renderer = nullptr;
  HWND hwnd = nullptr;
};

TEST_F(GDIRendererTest, SurfacesAreMadeAnewOnlyForAWholeViewportOrANewSize) {
  {
    SCOPED_TRACE("a 0 x 0 viewport gives 1 x 1 surfaces; the largest surface is 4096 x 4096");
    RCPtr<ZQ::LRenderContextInfo> empty = Offscreen(RectT<LONG>(0, 0, 0, 0));
    EXPECT_EQ(Gdi(empty).GetCurrentSurface()->GetSize(), PointT<LONG>(1, 1));
    EXPECT_EQ(Gdi(empty).GetOtherSurface()->GetSize(), PointT<LONG>(1, 1));
    EXPECT_EQ(empty->GetMaxSurfaceSize(), PointT<LONG>(4096, 4096));
  }
  struct Case {
    const char* name;
    // An EdgeRect holds left, top, right and bottom, while a RectT holds x, y, width and height:
    // {0, 4, 10, 8} is the lower half of a 10 x 8 viewport, 4 rows high.
    std::vector<ZQ::EdgeRect> dirty;  // of the second frame
    RectT<LONG> viewport;             // of the second frame
    bool kept;                        // the first frame's pixels survive its RenderStart
  };
  // The second case shows that the rule looks for one rectangle equal to the viewport, not at the
  // area covered: two halves cover all of it and the old pixels still stay.
  const Case cases[] = {
      {"one rectangle that is the whole viewport", {{0, 0, 10, 8}}, RectT<LONG>(0, 0, 10, 8), false},
      {"two rectangles covering the viewport", {{0, 0, 10, 4}, {0, 4, 10, 8}}, RectT<LONG>(0, 0, 10, 8), true},
      {"one rectangle inside the viewport", {{2, 2, 4, 4}}, RectT<LONG>(0, 0, 10, 8), true},
      {"a resized viewport", {{2, 2, 4, 4}}, RectT<LONG>(0, 0, 12, 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A context per case, so no case sees the surfaces of the one before.
    RCPtr<ZQ::LRenderContextInfo> context = Offscreen(RectT<LONG>(0, 0, 10, 8));
    RedFrame(context, {{0, 0, 1, 1}});
    // The frame's dirty rectangle is a single pixel, yet the far corner is red: dirty rectangles
    // limit what is presented, not what is drawn on the surface.
    ASSERT_EQ(SurfacePixel(context, 9, 7), kRed);
    context->viewport = c.viewport;
    context->dirtyList.Clear();
    for (const ZQ::EdgeRect& r : c.dirty) context->dirtyList.AddRect(r);
    // The new viewport was only assigned above; it is RenderStart that brings both surfaces to its
    // size.
    renderer->RenderStart(context);
    EXPECT_EQ(Gdi(context).GetCurrentSurface()->GetSize(), PointT<LONG>(c.viewport.width, c.viewport.height));
    EXPECT_EQ(Gdi(context).GetOtherSurface()->GetSize(), PointT<LONG>(c.viewport.width, c.viewport.height));
    // Read before the second frame draws anything, so red can only come from a kept surface, and a
    // new one reads 0, fully transparent. (9, 7) is the last pixel of the first viewport and also
    // lies inside the 12 x 8 one.
    EXPECT_EQ(SurfacePixel(context, 9, 7), c.kept ? kRed : 0u);
    renderer->RenderFinish(context);
  }
}

TEST_F(GDIRendererTest, OnlyTheDirtyRectanglesOfAWindowContextArePresented) {
  const uint32_t black = 0xFF000000;
  RedFrame(window->context, {});
  EXPECT_EQ(WindowPixel(0, 0), black) << "an empty dirty list presents nothing";
  // Right and bottom are exclusive: {2, 3, 5, 4} is x 2 to 4 on row 3 alone, so (5, 3) and (2, 4)
  // are its nearest neighbours outside.
  RedFrame(window->context, {{2, 3, 5, 4}});
  EXPECT_EQ(WindowPixel(2, 3), kRed);
  EXPECT_EQ(WindowPixel(4, 3), kRed);
  EXPECT_EQ(WindowPixel(5, 3), black);
  EXPECT_EQ(WindowPixel(2, 4), black);

  // It has the window's size and handle, so only the kind of context can explain why nothing
  // reaches the window.
  RCPtr<ZQ::LRenderContextInfo> offscreen = Offscreen(RectT<LONG>(0, 0, 40, 30));
  RedFrame(offscreen, {{0, 0, 40, 30}});
  EXPECT_EQ(SurfacePixel(offscreen, 10, 10), kRed) << "an offscreen context is drawn and flushed";
  EXPECT_EQ(WindowPixel(10, 10), black) << "but never presented";
}

TEST_F(GDIRendererTest, SurfacesAreDrawnAndMovedOnlyFromOffscreenContexts) {
  RCPtr<ZQ::LRenderContextInfo> offscreen = Offscreen(RectT<LONG>(0, 0, 8, 6));
  offscreen->dirtyList.AddRect({0, 0, 1, 1});
  renderer->RenderStart(offscreen);
  // Paints two pixels, (1, 1) and (2, 1), which the steps below follow through the move and the
  // draw.
  renderer->FillRect(RectT<LONG>(1, 1, 2, 1), Colour(kRed), false);
  renderer->RenderFinish(offscreen);

  {
    SCOPED_TRACE("a window context is no surface to move");
    LGDIRenderContextInfo& gdi = Gdi(window->context);
    // Kept to show that a refused move leaves the same surface current.
    const auto* before = gdi.GetCurrentSurface();
    EXPECT_EQ(renderer->CopySurface(window->context, PointT<LONG>(1, 0)), ZQ_E_INVALIDARG);
    EXPECT_EQ(renderer->DrawSurface(window->context, PointT<LONG>(0, 0), RectT<LONG>(0, 0, 4, 4)), ZQ_E_INVALIDARG);
    EXPECT_EQ(gdi.GetCurrentSurface(), before);
  }
  {
    SCOPED_TRACE("outside a frame there is nothing to draw on");
    // The arguments are the kind that succeeds below; only the missing RenderStart makes this
    // fail, hence a different code from the refused window context.
    EXPECT_EQ(renderer->DrawSurface(offscreen, PointT<LONG>(0, 0), RectT<LONG>(0, 0, 4, 4)), ZQ_E_FAIL);
  }
  {
    SCOPED_TRACE("CopySurface moves the content by the offset");
    // The offset is added to each position: (1, 1) goes to (4, 3) and (2, 1) to (5, 3). The place
    // left behind reads 0, so the content is moved and not smeared. No frame needs to be open.
    EXPECT_EQ(renderer->CopySurface(offscreen, PointT<LONG>(3, 2)), ZQ_S_OK);
    EXPECT_EQ(SurfacePixel(offscreen, 4, 3), kRed);
    EXPECT_EQ(SurfacePixel(offscreen, 5, 3), kRed);
    EXPECT_EQ(SurfacePixel(offscreen, 1, 1), 0u);
  }
  {
    SCOPED_TRACE("DrawSurface puts the source rectangle at the point");
    window->context->dirtyList.Clear();
    window->context->dirtyList.AddRect({0, 0, 40, 30});
    renderer->RenderStart(window->context);
    // The source rectangle is where CopySurface has just put the two red pixels, so this step
    // depends on the one before. They land on (20, 10) and (21, 10).
    EXPECT_EQ(renderer->DrawSurface(offscreen, PointT<LONG>(20, 10), RectT<LONG>(4, 3, 2, 1)), ZQ_S_OK);
    renderer->RenderFinish(window->context);
    EXPECT_EQ(WindowPixel(20, 10), kRed);
    EXPECT_EQ(WindowPixel(21, 10), kRed);
    EXPECT_EQ(WindowPixel(22, 10), 0xFF000000u);
  }
}

TEST_F(GDIRendererTest, UnblendedFillsAreClippedToTheSurfaceNotToTheClip) {
  window->context->dirtyList.AddRect({0, 0, 40, 30});
  renderer->RenderStart(window->context);
  renderer->SetClipRect(ZQ::RectT<double>(0, 0, 5, 5));
  // Covers x -10 to 89 and y 20 to 119, which the 40 x 30 surface cuts to x 0 to 39 and y 20 to
  // 29. None of that lies in the 5 x 5 clip, so red there proves that an unblended fill ignores
  // the clip.
  renderer->FillRect(RectT<LONG>(-10, 20, 100, 100), Colour(kRed), false);  // far beyond the surface
  // Lies wholly on the surface, so only the clip can keep it from showing.
  renderer->FillRect(RectT<LONG>(30, 0, 5, 5), Colour(kRed), true);          // outside the clip
  renderer->RenderFinish(window->context);
  EXPECT_EQ(WindowPixel(0, 20), kRed);
  EXPECT_EQ(WindowPixel(39, 29), kRed);
  EXPECT_EQ(WindowPixel(0, 19), 0xFF000000u);
  EXPECT_EQ(WindowPixel(31, 1), 0xFF000000u);
}

TEST_F(GDIRendererTest, BitmapsAreRenderedOncePerSizeAndTiledByTheRule) {
  RCPtr<ZQ::LBitmap> tile = GdiScene::Tile();
  EXPECT_THROW(renderer->DrawBitmap(tile, RectT<LONG>(0, 0, 10, 10), 0), std::runtime_error)
      << "outside a frame";
  window->context->dirtyList.AddRect({0, 0, 40, 30});
  renderer->RenderStart(window->context);

  KrGdiPlus::ResetCallCounts();
  // Copies start at x 0, 10 and 20, the last one cut by a pixel.
  renderer->DrawBitmap(tile, RectT<LONG>(0, 0, 29, 10), 1);
  EXPECT_EQ(CallCount(Call::kDrawImage), 3) << "29 x 10: three unscaled copies";
  EXPECT_EQ(CallCount(Call::kCreateTexture), 0);

  KrGdiPlus::ResetCallCounts();
  // Three copies would fill this width too, so the change to a brush does not hang on the number
  // of copies alone.
  renderer->DrawBitmap(tile, RectT<LONG>(0, 0, 30, 10), 1);
  EXPECT_EQ(CallCount(Call::kCreateTexture), 1) << "30 x 10: a texture brush";
  EXPECT_EQ(CallCount(Call::kFillRectangle), 1);
  EXPECT_EQ(CallCount(Call::kDrawImage), 1);

  KrGdiPlus::ResetCallCounts();
  // The position differs from the first draw and the size does not: the rendering is found by
  // size, wherever it is drawn.
  renderer->DrawBitmap(tile, RectT<LONG>(5, 5, 29, 10), 1);
  EXPECT_EQ(CallCount(Call::kDrawImage), 0) << "drawn again at a size it was rendered at";
  EXPECT_EQ(CallCount(Call::kCreateCachedBitmap), 0);
  EXPECT_EQ(CallCount(Call::kDrawCachedBitmap), 1);

  // Resize type 7 at the bitmap's own size draws as a stretch; at any
  // other size it is refused.
  EXPECT_NO_THROW(renderer->DrawBitmap(tile, RectT<LONG>(0, 0, 10, 10), 7));
  // The refusal leaves the frame open, so RenderFinish is still due.
  EXPECT_THROW(renderer->DrawBitmap(tile, RectT<LONG>(0, 0, 11, 10), 7), std::invalid_argument);
  renderer->RenderFinish(window->context);
}

TEST_F(GDIRendererTest, OneSizeWithTwoResizeTypesShowsTheFirstRendering) {
  RCPtr<ZQ::LBitmap> small = ZQ::LBitmap::CreateFilledBitmap(2, 2, Colour(kRed));
  window->context->dirtyList.AddRect({0, 0, 40, 30});
  renderer->RenderStart(window->context);
  // The 2 x 2 bitmap is inset by (6 - 2) / 2 = 2, so it covers x and y 2 to 3 and leaves (0, 0)
  // black.
  renderer->DrawBitmap(small, RectT<LONG>(0, 0, 6, 6), 2);   // centred: only the middle
  // The resize type plays no part in finding a rendering. A stretch would have made (10, 0) red;
  // instead the centred copy appears, with its red at 10 + 2 = 12.
  renderer->DrawBitmap(small, RectT<LONG>(10, 0, 6, 6), 0);  // would stretch, shows the centred one
  renderer->RenderFinish(window->context);
  EXPECT_EQ(WindowPixel(2, 2), kRed);
  EXPECT_EQ(WindowPixel(0, 0), 0xFF000000u);
  EXPECT_EQ(WindowPixel(12, 2), kRed);
  EXPECT_EQ(WindowPixel(10, 0), 0xFF000000u);
}

TEST_F(GDIRendererTest, RenderedBitmapsUnusedForFiveMinutesAreReleased) {
  RCPtr<ZQ::LBitmap> tile = GdiScene::Tile();
  RCPtr<ZQ::LBitmap> other = ZQ::LBitmap::CreateFilledBitmap(3, 3, Colour(kRed));
  // Draws one bitmap in a frame of its own, always at 12 x 12, so each bitmap has one rendering to
  // look for.
  auto frame = [&](const RCPtr<ZQ::LBitmap>& bitmap) {
    window->context->dirtyList.Clear();
    window->context->dirtyList.AddRect({0, 0, 1, 1});
    renderer->RenderStart(window->context);
    renderer->DrawBitmap(bitmap, RectT<LONG>(0, 0, 12, 12), 0);
    renderer->RenderFinish(window->context);
  };
  // Whether the cache holds a rendering of the bitmap.
  auto held = [&](const RCPtr<ZQ::LBitmap>& bitmap) {
    // Looks through every slot because the question is about the bitmap at whatever size; a slot
    // counts only if it also has an object.
    const LGDIRenderer::BitmapCache& cache = renderer->GetBitmapCache();
    for (int i = 0; i < cache.GetCapacity(); ++i)
      if (cache.GetSlot(i)->key.bitmap.Get() == bitmap.Get() && cache.GetSlot(i)->object) return true;
    return false;
  };
  frame(tile);
  // In clock time: tile is drawn at 5000 ms and the mark is set at 305001. At 605001 exactly
  // 300000 ms have passed and nothing goes; at 605002 tile does. An unused rendering can therefore
  // outlive its last draw by nearly twice the limit.
  Sim::Clock::Instance().Advance(300001 * Sim::kMillisecond);
  frame(other);  // the first purge only sets the mark
  EXPECT_TRUE(held(tile));
  Sim::Clock::Instance().Advance(300000 * Sim::kMillisecond);
  frame(other);
  EXPECT_TRUE(held(tile)) << "300000 ms is not more than 300000 ms";
  Sim::Clock::Instance().Advance(1 * Sim::kMillisecond);
  frame(other);
  EXPECT_FALSE(held(tile)) << "not drawn since the mark: released";
  EXPECT_TRUE(held(other));
  // The count confirms by behaviour what held reads from the slots.
  KrGdiPlus::ResetCallCounts();
  frame(tile);
  EXPECT_EQ(CallCount(Call::kCreateCachedBitmap), 1) << "rendered again";
}

TEST_F(GDIRendererTest, PathsAreRebuiltWhenChangedAndScaledOnlyBeyondTheThreshold) {
  ZQ::PolylineT<float> line;
  line.Add(PointT<float>(1, 1));
  line.Add(PointT<float>(20, 10));
  line.Add(PointT<float>(30, 2));
  window->context->dirtyList.AddRect({0, 0, 40, 30});
  renderer->RenderStart(window->context);
  const LColor blue = Colour(0xFF0000FF);
  const PointT<float> none(0, 0), one(1, 1);

  renderer->DrawPolyline(line, blue, none, one, true);
  EXPECT_EQ(CallCount(Call::kCreatePath), 1);
  EXPECT_FALSE(line.IsChanged()) << "the renderer clears the changed flag";
  renderer->DrawPolyline(line, blue, none, one, true);
  EXPECT_EQ(CallCount(Call::kCreatePath), 1) << "kept between draws";
  // Adding a point has to set the changed flag again, or the kept path would be drawn without it.
  line.Add(PointT<float>(35, 20));
  // The last argument decides what happens after the draw: the changed path is built, drawn, then
  // dropped, so the next call builds a third although the line has not changed.
  renderer->DrawPolyline(line, blue, none, one, false);
  EXPECT_EQ(CallCount(Call::kCreatePath), 2) << "rebuilt once after a change";
  renderer->DrawPolyline(line, blue, none, one, true);
  EXPECT_EQ(CallCount(Call::kCreatePath), 3) << "keepCached false dropped it";

  struct Case {
    PointT<float> scale;
    int transformed;
  };
  // The threshold lies between a difference of 0.0000005, which is ignored, and 0.00001. The last
  // case shows that a scale below 1 counts as well, and that one axis is enough.
  const Case cases[] = {{PointT<float>(1.0f, 1.0000005f), 0}, {PointT<float>(1.0f, 1.00001f), 1},
                        {PointT<float>(0.999f, 1.0f), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale.y);
    KrGdiPlus::ResetCallCounts();
    renderer->FillPolygon(line, blue, none, c.scale, true);
    EXPECT_EQ(CallCount(Call::kTransformPath), c.transformed);
    EXPECT_EQ(CallCount(Call::kFillPath), 1);
  }
  renderer->RenderFinish(window->context);
}

TEST_F(GDIRendererTest, ASceneOfEveryPrimitiveMatchesItsGoldenImage) {
  KrTest::TestOSWindow* scene = app.OpenWindow(RectT<LONG>(0, 0, GdiScene::kWidth, GdiScene::kHeight));
  ASSERT_EQ(scene->CreateRenderer(ZQ::kRendererGdiPlus), ZQ_S_OK);
  GdiScene::Draw(*scene);
  HWND sceneWindow = static_cast<HWND>(scene->GetHandle());
  const std::vector<uint32_t> pixels = GdiScene::WindowPixels(sceneWindow);
  ASSERT_EQ(pixels.size(), static_cast<size_t>(GdiScene::kWidth * GdiScene::kHeight));
  // Checked apart from the golden image, so a golden image written from a wrong rendering cannot
  // hide paint outside the dirty rectangles.
  int changedOutside = 0;
  for (int y = 0; y < GdiScene::kHeight; ++y)
    for (int x = 0; x < GdiScene::kWidth; ++x)
      if (!GdiScene::InDirty(x, y) && pixels[y * GdiScene::kWidth + x] != GdiScene::Previous(x, y)) ++changedOutside;
  EXPECT_EQ(changedOutside, 0) << "outside the dirty rectangles every pixel is the window's previous one";

  const std::string golden = std::string(KR_GOLDEN_DIR) + "/GdiScene.png";
  std::vector<uint32_t> expected;
  int width = 0, height = 0;
  // Without a golden image the run writes one and still fails, so a fresh image does not pass
  // unseen.
  if (!GdiScene::ReadPng(golden, &expected, &width, &height)) {
    GdiScene::WritePng(golden, pixels, GdiScene::kWidth, GdiScene::kHeight);
    FAIL() << "no golden image: wrote " << golden << "; look at it, then commit it";
  }
  // Both sizes must agree before the loop, which indexes the two images with one width.
  ASSERT_EQ(width, GdiScene::kWidth);
  ASSERT_EQ(height, GdiScene::kHeight);
  // Exact everywhere but on the text, whose glyph edges may move a little.
  int different = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t a = pixels[y * width + x], b = expected[y * width + x];
      if (a == b) continue;
      // Starts false outside the text, which skips the channel loop and makes any difference
      // count.
      bool close = GdiScene::InTextBox(x, y);
      // Compares the four 8-bit channels, alpha included: 0x10 against 0x28 is 24 and passes, 0x29
      // is 25 and does not. The casts to int keep a negative difference from wrapping round.
      for (int shift = 0; shift < 32 && close; shift += 8)
        close = std::abs(static_cast<int>(a >> shift & 0xFF) - static_cast<int>(b >> shift & 0xFF)) <= 24;
      different += !close;
    }
  }
  EXPECT_EQ(different, 0) << "pixels differing from " << golden;
}

TEST_F(GDIRendererTest, TheScaleIs96OverTheSurfacesResolution) {
  EXPECT_EQ(renderer->GetScale(), 1.0f);
  KrGdiPlus::SetDpi(192.0f);
  window->context->dirtyList.AddRect({0, 0, 1, 1});
  renderer->RenderStart(window->context);
  // Put back before the check, which shows that the scale was taken at RenderStart: it stays 96 /
  // 192 = 0.5. It also keeps the setting from reaching later tests.
  KrGdiPlus::SetDpi(96.0f);
  EXPECT_EQ(renderer->GetScale(), 0.5f);
  renderer->RenderFinish(window->context);
}

TEST_F(GDIRendererTest, FontMetricsFollowTheFontsTables) {
  // Liberation Sans stands in for Arial: cell ascent 1854, cell descent 434,
  // em height 2048, line spacing 2355.
  int lineHeight = 0, ascent = 0, descent = 0;
  ASSERT_EQ(renderer->GetFontMetrics(ZQ::LFont::GetFont(u"Arial", 10.0f, 0), &lineHeight, &ascent, &descent),
            ZQ_S_OK);
  // The ascent is negative, being measured upwards from the baseline. Rounding is to the nearest
  // whole number, as dropping the fraction would give -12.
  EXPECT_EQ(ascent, -13) << "-(1854 x 10 x 96) / (2048 x 72) - 0.499 = -12.569";
  EXPECT_EQ(descent, 3) << "(434 x 10 x 96) / (2048 x 72) + 0.499 = 3.325";
  // Adding 0.499 before rounding pushes nearly every fraction up: 15.33 becomes 16, where plain
  // rounding would give 15.
  EXPECT_EQ(lineHeight, 16) << "2355 x 10 / 2048 x 96 / 72 + 0.499 = 15.83";

  // A face with no installed family is measured in the generic sans-serif
  // family, as it is drawn.
  GpFontFamily* sans = nullptr;
  ASSERT_EQ(GdipGetGenericFontFamilySansSerif(&sans), Gdiplus::Ok);
  WCHAR name[LF_FACESIZE] = {};
  GdipGetFamilyName(sans, name, 0);
  // The name has been copied out, so the family can go before the font is looked up by name.
  GdipDeleteFontFamily(sans);
  int sansMetrics[3] = {}, missingMetrics[3] = {};
  ASSERT_EQ(renderer->GetFontMetrics(ZQ::LFont::GetFont(name, 12.0f, 0), &sansMetrics[0], &sansMetrics[1],
                                     &sansMetrics[2]),
            ZQ_S_OK);
  ASSERT_EQ(renderer->GetFontMetrics(ZQ::LFont::GetFont(u"No Such Face", 12.0f, 0), &missingMetrics[0],
                                     &missingMetrics[1], &missingMetrics[2]),
            ZQ_S_OK);
  EXPECT_EQ(std::vector<int>(missingMetrics, missingMetrics + 3), std::vector<int>(sansMetrics, sansMetrics + 3));
}

TEST_F(GDIRendererTest, MeasuredTextIsScaledToTheScreensResolution) {
  const ZQ::RCPtr<ZQ::LFont> font = ZQ::LFont::GetFont(u"Arial", 10.0f, 0);
  // Empty text has no height either, not the font's line height.
  EXPECT_EQ(renderer->MeasureText(ZQ::WString(), font), RectT<float>(0, 0, 0, 0));
  struct Case {
    float edge;
    int resolution;
    float width;
  };
  // At 96 the width passes unchanged, fraction included. At other resolutions it is scaled, made
  // whole and widened by 3: 100 x 96 / 120 = 80 gives 83, and 40.4 x 96 / 144 = 26.93 gives 30.
  const Case cases[] = {{100.0f, 120, 83.0f}, {100.0f, 96, 100.0f}, {40.4f, 96, 40.4f}, {40.4f, 144, 30.0f}};
  for (const Case& c : cases) EXPECT_EQ(LGDIRenderer::ScaleTextWidth(c.edge, c.resolution), c.width) << c.edge;

  const RectT<float> at96 = renderer->MeasureText(ZQ::WString(u"Corvix  "), font);
  EXPECT_EQ(at96.x, 0.0f);
  // The box is relative to the baseline: its top is the ascent and its height the line height that
  // GetFontMetrics gives for this font.
  EXPECT_EQ(at96.y, -13.0f);
  EXPECT_EQ(at96.height, 16.0f);
  EXPECT_GT(at96.width, renderer->MeasureText(ZQ::WString(u"Corvix"), font).width) << "trailing spaces count";
  KrUser32::SetScreenDpi(120);
  // The resolution is read on construction and kept, so the screen can go back to 96 at once
  // without affecting this renderer.
  LGDIRenderer at120;
  KrUser32::SetScreenDpi(96);
  EXPECT_EQ(at120.GetResolution(), 120);
  // The width at 96 is the unscaled edge, so it can be passed to ScaleTextWidth to get the width
  // expected at 120.
  EXPECT_EQ(at120.MeasureText(ZQ::WString(u"Corvix  "), font).width, LGDIRenderer::ScaleTextWidth(at96.width, 120));
}

}  // namespace
