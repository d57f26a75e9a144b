// The GDI+ stand-in's drawing half: which pixels fills, pens and images
// cover, straight pixels kept through premultiplied drawing, clip and world
// transform, texture brushes, cached bitmaps, window graphics, and the
// status codes of bad arguments.
#include <gtest/gtest.h>

#include <vector>

#include "gdiplus.h"
#include "kr_gdiplus.h"
#include "kr_user32.h"

namespace {

using namespace Gdiplus;

// Both colours are opaque, where straight and premultiplied values are equal, so tests can compare
// them exactly.
constexpr ARGB kRed = 0xFFFF0000;
constexpr ARGB kBlue = 0xFF0000FF;

// A transparent bitmap with a graphics on it, both ended with the fixture.
class Canvas {
 public:
  // Null memory with stride 0 makes the bitmap own zeroed pixels, so a fresh canvas is fully
  // transparent. EXPECT is used because ASSERT returns from the function, which a constructor does
  // not allow.
  Canvas(INT width, INT height) : width(width), height(height) {
    EXPECT_EQ(GdipCreateBitmapFromScan0(width, height, 0, PixelFormat32bppARGB, nullptr, &bitmap), Ok);
    EXPECT_EQ(GdipGetImageGraphicsContext(bitmap, &graphics), Ok);
  }
  // The graphics goes before the bitmap it draws on.
  ~Canvas() {
    GdipDeleteGraphics(graphics);
    GdipDisposeImage(bitmap);
  }
  // A failed read, for example outside the canvas or during a lock, is recorded and gives 0, the
  // same value as a transparent pixel.
  ARGB At(INT x, INT y) const {
    ARGB c = 0;
    EXPECT_EQ(GdipBitmapGetPixel(bitmap, x, y, &c), Ok);
    return c;
  }
  // The pixels as rows of '#' (the colour) and '.' (anything else).
  std::vector<std::string> Mask(ARGB colour) const {
    // The match is exact, so an edge pixel that was blended by antialiasing shows as '.' and fails
    // the comparison.
    std::vector<std::string> rows;
    for (INT y = 0; y < height; ++y) {
      std::string row;
      for (INT x = 0; x < width; ++x) row += At(x, y) == colour ? '#' : '.';
      rows.push_back(row);
    }
    return rows;
  }
  INT width, height;
  GpBitmap* bitmap = nullptr;
  GpGraphics* graphics = nullptr;
};

// The caller deletes the brush with GdipDeleteBrush.
GpBrush* Solid(ARGB colour) {
  GpSolidFill* brush = nullptr;
  EXPECT_EQ(GdipCreateSolidFill(colour, &brush), Ok);
  return brush;
}

// The width is in world units, and the caller deletes the pen with GdipDeletePen.
GpPen* MakePen(ARGB colour, REAL width) {
  GpPen* pen = nullptr;
  EXPECT_EQ(GdipCreatePen1(colour, width, UnitWorld, &pen), Ok);
  return pen;
}

TEST(GdiPlusDrawing, FillsAndAliasedPensCoverWholePixels) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and take all they need from
    // the graphics.
    void (*draw)(GpGraphics*);
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"fill covers x..x+w-1",
       [](GpGraphics* g) {
         GpBrush* b = Solid(kRed);
         // Columns 1 to 3 and rows 1 to 2: the right and bottom edges, x = 4 and y = 3, stay
         // outside.
         EXPECT_EQ(GdipFillRectangleI(g, b, 1, 1, 3, 2), Ok);
         GdipDeleteBrush(b);
       },
       {"......", ".###..", ".###..", "......", "......"}},
      {"one-pixel line at y = 2 covers row 2",
       [](GpGraphics* g) {
         GpPen* p = MakePen(kRed, 1);
         // Columns 1 to 4 are covered; the pixel at the end point, x = 5, is not.
         EXPECT_EQ(GdipDrawLine(g, p, 1, 2, 5, 2), Ok);
         GdipDeletePen(p);
       },
       {"......", "......", ".####.", "......", "......"}},
      {"outline covers columns x and x+w",
       [](GpGraphics* g) {
         GpPen* p = MakePen(kRed, 1);
         // An outline of width 3 spans four columns, 1 to 4, one more than a fill of the same
         // rectangle.
         EXPECT_EQ(GdipDrawRectangleI(g, p, 1, 0, 3, 3), Ok);
         GdipDeletePen(p);
       },
       {".####.", ".#..#.", ".#..#.", ".####.", "......"}},
      {"translated world",
       [](GpGraphics* g) {
         // The fill at (0, 0) lands at (2, 1), covering columns 2 to 3 and rows 1 to 2.
         EXPECT_EQ(GdipTranslateWorldTransform(g, 2, 1, MatrixOrderPrepend), Ok);
         GpBrush* b = Solid(kRed);
         GdipFillRectangleI(g, b, 0, 0, 2, 2);
         GdipDeleteBrush(b);
       },
       {"......", "..##..", "..##..", "......", "......"}},
      {"clip set through the world transform, kept after it is reset",
       [](GpGraphics* g) {
         GdipTranslateWorldTransform(g, 1, 1, MatrixOrderPrepend);
         // Under the (1, 1) translation this clip becomes columns 1 to 2 and rows 1 to 3. It is
         // fixed at that moment, so resetting the transform must not move it.
         EXPECT_EQ(GdipSetClipRect(g, 0, 0, 2, 3, CombineModeReplace), Ok);
         GdipResetWorldTransform(g);
         GpBrush* b = Solid(kRed);
         // Covers the whole canvas, so the shape that remains is the clip's.
         GdipFillRectangleI(g, b, 0, 0, 6, 5);
         GdipDeleteBrush(b);
       },
       {"......", ".##...", ".##...", ".##...", "......"}},
      {"clear inside the clip only",
       [](GpGraphics* g) {
         // The clip runs past the canvas, which leaves columns 4 to 5 and rows 3 to 4.
         GdipSetClipRect(g, 4, 3, 9, 9, CombineModeReplace);
         EXPECT_EQ(GdipGraphicsClear(g, kRed), Ok);
       },
       {"......", "......", "......", "....##", "....##"}},
      {"filled path, alternate mode leaves the inner square empty",
       [](GpGraphics* g) {
         GpPath* path = nullptr;
         // Alternate mode counts outlines crossed: a point in the inner square lies inside both
         // polygons, an even count, and stays empty.
         GdipCreatePath(FillModeAlternate, &path);
         const PointF outer[] = {{0, 0}, {6, 0}, {6, 5}, {0, 5}};
         const PointF inner[] = {{2, 1}, {4, 1}, {4, 4}, {2, 4}};
         GdipAddPathPolygon(path, outer, 4);
         GdipAddPathPolygon(path, inner, 4);
         GpBrush* b = Solid(kRed);
         EXPECT_EQ(GdipFillPath(g, b, path), Ok);
         GdipDeleteBrush(b);
         GdipDeletePath(path);
       },
       {"######", "##..##", "##..##", "##..##", "######"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new canvas for each case, because a transform or clip set by one would otherwise carry
    // over into the next.
    Canvas canvas(6, 5);
    c.draw(canvas.graphics);
    EXPECT_EQ(canvas.Mask(kRed), c.expected);
  }
}

TEST(GdiPlusDrawing, TranslucentDrawingKeepsStraightPixels) {
  Canvas canvas(2, 1);
  GpBrush* b = Solid(0x80FF8040);
  GdipFillRectangleI(canvas.graphics, b, 0, 0, 1, 1);
  GdipFillRectangleI(canvas.graphics, b, 1, 0, 1, 1);
  // In bytes: 128 + 128 x 127 / 255 is about 192, the 0xC0 expected below.
  GdipFillRectangleI(canvas.graphics, b, 1, 0, 1, 1);  // over itself: alpha 1 - 0.5^2
  GdipDeleteBrush(b);
  const ARGB once = canvas.At(0, 0);
  EXPECT_EQ(once >> 24, 0x80u);
  // Colours may be off by one because they are rounded on the way through premultiplied form:
  // green 128 at alpha 128 is stored as 64, and 64 x 255 / 128 gives 127.5.
  EXPECT_NEAR(static_cast<int>(once >> 16 & 0xFF), 0xFF, 1);
  EXPECT_NEAR(static_cast<int>(once >> 8 & 0xFF), 0x80, 1);
  EXPECT_NEAR(static_cast<int>(once & 0xFF), 0x40, 1);
  EXPECT_NEAR(static_cast<int>(canvas.At(1, 0) >> 24), 0xC0, 1);
  // A write lock's pixels are what the next drawing starts from.
  BitmapData data;
  const GpRect all(0, 0, 2, 1);
  ASSERT_EQ(GdipBitmapLockBits(canvas.bitmap, &all, ImageLockModeWrite, PixelFormat32bppARGB, &data), Ok);
  // Changes the second pixel behind the graphics' back, between two drawings.
  static_cast<ARGB*>(data.Scan0)[1] = kBlue;
  ASSERT_EQ(GdipBitmapUnlockBits(canvas.bitmap, &data), Ok);
  GpBrush* red = Solid(kRed);
  // Fills just the first pixel. The second must still be blue afterwards, which fails if drawing
  // resumes from a copy made before the lock.
  GdipFillRectangleI(canvas.graphics, red, 0, 0, 1, 1);
  GdipDeleteBrush(red);
  EXPECT_EQ(canvas.At(0, 0), kRed);
  EXPECT_EQ(canvas.At(1, 0), kBlue);
}

TEST(GdiPlusDrawing, ImagesCopyTilesAndCacheExactly) {
  // A 2 x 2 source: red, blue / blue, translucent green.
  GpBitmap* source = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(2, 2, 0, PixelFormat32bppARGB, nullptr, &source), Ok);
  BitmapData data;
  ASSERT_EQ(GdipBitmapLockBits(source, nullptr, ImageLockModeWrite, PixelFormat32bppARGB, &data), Ok);
  const ARGB pixels[4] = {kRed, kBlue, kBlue, 0x8000FF00};
  // Four pixels in row order can be written straight through, because the locked rows are packed
  // with a stride of 8 bytes.
  for (int i = 0; i < 4; ++i) static_cast<ARGB*>(data.Scan0)[i] = pixels[i];
  ASSERT_EQ(GdipBitmapUnlockBits(source, &data), Ok);

  {
    SCOPED_TRACE("source rectangle at a point, copied with source copy");
    Canvas canvas(4, 3);
    GdipSetCompositingMode(canvas.graphics, CompositingModeSourceCopy);
    // The target is (2, 1), so source pixel (1, 1), the translucent green, lands at (3, 2).
    EXPECT_EQ(GdipDrawImagePointRectI(canvas.graphics, source, 2, 1, 0, 0, 2, 2, UnitPixel), Ok);
    EXPECT_EQ(canvas.At(2, 1), kRed);
    EXPECT_EQ(canvas.At(3, 2), 0x8000FF00u);
    EXPECT_EQ(canvas.At(1, 1), 0u);
  }
  {
    SCOPED_TRACE("stretched, nearest neighbour: each pixel doubled");
    Canvas canvas(4, 4);
    // Each target coordinate halves to its source: (1, 1) reads (0, 0), (2, 0) reads (1, 0) and
    // (0, 3) reads (0, 1). A smoothing mode could mix neighbours and break the exact matches.
    GdipSetInterpolationMode(canvas.graphics, InterpolationModeNearestNeighbor);
    EXPECT_EQ(GdipDrawImageRectI(canvas.graphics, source, 0, 0, 4, 4), Ok);
    EXPECT_EQ(canvas.At(1, 1), kRed);
    EXPECT_EQ(canvas.At(2, 0), kBlue);
    EXPECT_EQ(canvas.At(0, 3), kBlue);
  }
  {
    SCOPED_TRACE("texture brush repeats from the world origin");
    Canvas canvas(5, 1);
    GpTexture* texture = nullptr;
    // The tile is the top row alone: red, then blue.
    ASSERT_EQ(GdipCreateTexture2I(source, WrapModeTile, 0, 0, 2, 1, &texture), Ok);
    // The fill starts at x = 1, the second pixel of the tile, so blue comes first. A tile anchored
    // to the rectangle would start with red.
    GdipFillRectangleI(canvas.graphics, texture, 1, 0, 4, 1);
    GdipDeleteBrush(texture);
    EXPECT_EQ(canvas.At(0, 0), 0u);
    EXPECT_EQ(canvas.At(1, 0), kBlue);
    EXPECT_EQ(canvas.At(2, 0), kRed);
    EXPECT_EQ(canvas.At(3, 0), kBlue);
  }
  {
    SCOPED_TRACE("cached bitmap: taken at creation, placed by the world translation");
    Canvas canvas(4, 3);
    GpCachedBitmap* cached = nullptr;
    ASSERT_EQ(GdipCreateCachedBitmap(source, canvas.graphics, &cached), Ok);
    GdipTranslateWorldTransform(canvas.graphics, 1, 0, MatrixOrderPrepend);
    // The point (1, 1) plus the translation (1, 0) puts the top left pixel at (2, 1).
    EXPECT_EQ(GdipDrawCachedBitmap(canvas.graphics, cached, 1, 1), Ok);
    EXPECT_EQ(GdipDeleteCachedBitmap(cached), Ok);
    EXPECT_EQ(canvas.At(2, 1), kRed);
    EXPECT_EQ(canvas.At(3, 1), kBlue);
  }
  // Every block above draws from this image, so it goes last.
  GdipDisposeImage(source);
}

TEST(GdiPlusDrawing, WindowGraphicsDrawOnTheWindowsImage) {
  // Written as separate characters with its own terminating zero, so it does not depend on a wide
  // literal having the same type as WCHAR.
  static const WCHAR kStatic[] = {'S', 'T', 'A', 'T', 'I', 'C', 0};
  // A popup without border or caption, so drawing coordinates and image coordinates coincide.
  HWND window = CreateWindowExW(0, kStatic, nullptr, WS_POPUP, 0, 0, 8, 4, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  GpGraphics* g = nullptr;
  ASSERT_EQ(GdipCreateFromHWND(window, &g), Ok);
  REAL dpi = 0;
  EXPECT_EQ(GdipGetDpiX(g, &dpi), Ok);
  EXPECT_EQ(dpi, 96.0f);
  GpBrush* b = Solid(kRed);
  GdipFillRectangleI(g, b, 2, 1, 2, 2);
  GdipDeleteBrush(b);
  EXPECT_EQ(GdipDeleteGraphics(g), Ok);
  KrUser32::Image image;
  ASSERT_TRUE(KrUser32::GetWindowImage(window, &image));
  // The image is 8 pixels wide, so row 1, column 2 is element 10, the top left corner of the fill.
  EXPECT_EQ(image.pixels[1 * 8 + 2], kRed);
  EXPECT_EQ(image.pixels[0], 0xFF000000u);  // a new window is opaque black
  EXPECT_TRUE(DestroyWindow(window));
}

TEST(GdiPlusDrawing, BadArgumentsAnswerStatusCodes) {
  Canvas canvas(2, 2);
  GpBrush* b = Solid(kRed);
  // The address of an int stands in for a graphics, a brush and a window; each call must refuse it
  // with a status.
  int notAnObject = 0;
  auto* fake = reinterpret_cast<GpGraphics*>(&notAnObject);
  EXPECT_EQ(GdipFillRectangleI(fake, b, 0, 0, 1, 1), InvalidParameter);
  EXPECT_EQ(GdipFillRectangleI(canvas.graphics, reinterpret_cast<GpBrush*>(&notAnObject), 0, 0, 1, 1),
            InvalidParameter);
  // 9 is not a value of the enumeration.
  EXPECT_EQ(GdipSetSmoothingMode(canvas.graphics, static_cast<SmoothingMode>(9)), InvalidParameter);
  EXPECT_EQ(GdipCreateFromHWND(reinterpret_cast<HWND>(&notAnObject), nullptr), InvalidParameter);
  GpGraphics* none = nullptr;
  EXPECT_EQ(GdipCreateFromHWND(reinterpret_cast<HWND>(&notAnObject), &none), InvalidParameter);
  // The objects are valid here; the unit is what is not supported.
  EXPECT_EQ(GdipDrawImagePointRectI(canvas.graphics, canvas.bitmap, 0, 0, 0, 0, 1, 1, UnitPoint), NotImplemented);
  BitmapData data;
  ASSERT_EQ(GdipBitmapLockBits(canvas.bitmap, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
  // The graphics and brush are both good, so the status comes from the lock held on the bitmap
  // beneath.
  EXPECT_EQ(GdipFillRectangleI(canvas.graphics, b, 0, 0, 1, 1), WrongState);
  ASSERT_EQ(GdipBitmapUnlockBits(canvas.bitmap, &data), Ok);
  EXPECT_EQ(GdipDeleteBrush(b), Ok);
  EXPECT_EQ(GdipDeleteBrush(b), InvalidParameter);  // already deleted
}

}  // namespace
