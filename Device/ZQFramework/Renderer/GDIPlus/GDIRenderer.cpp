/*
 * Draws text, shapes, bitmaps and other surfaces with GDI+ into the offscreen bitmap of the
 * current context. RenderStart makes a context current and prepares its graphics, the drawing
 * calls follow, and RenderFinish presents it and goes back to the context beneath. Translate and
 * SetClipRect update the base class's state first and then bring the graphics in line with it.
 * Paths are cached by their point list and rendered bitmaps by image and size, so repeated
 * drawings skip the costly preparation. DrawBitmap throws without a current context.
 */
#include "Renderer/GDIPlus/GDIRenderer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Application/FrameworkApp.h"
#include "ObjectBase/Exception.h"
#include "Utilities/Graphics/Font.h"
#include "mmsystem.h"
#include "winuser.h"

namespace ZQ {

namespace {

constexpr const char* kFile = "Renderer\\Gdi\\GDIRenderer";
// A scale factor this close to 1 draws without a matrix.
constexpr double kScaleThreshold = 1.1920928955078125e-06;
// Translations are clamped to +-2^52.
constexpr double kMaxTranslation = 4503599627370496.0;
// Bitmap geometry reaches GDI+ as floats clamped to +-2^23.
constexpr float kMaxFloatCoordinate = 8388608.0f;
// Five minutes: 300000 / 1000 / 60 = 5. RenderFinish compares it with the time since the last
// purge.
constexpr int32_t kPurgeIntervalMs = 300000;

// DrawPath hands its point list to GDI+ by a cast, without copying. Any change to the layout of
// PointT has to keep x and y as two adjacent floats.
static_assert(sizeof(PointT<float>) == sizeof(Gdiplus::PointF), "polyline points are GDI+ points");

// Whole numbers up to 2^23 are exact as floats. A coordinate of 10000000 becomes 8388608.
float ClampToFloat(LONG v) {
  return std::clamp(static_cast<float>(v), -kMaxFloatCoordinate, kMaxFloatCoordinate);
}

double ClampTranslation(double v) { return std::clamp(v, -kMaxTranslation, kMaxTranslation); }

// Pen and solid brush for the duration of one drawing.
class ScopedPen {
 public:
  // The width is in world units. Translate leaves nothing but a shift in the world transform, so a
  // width of 2 is drawn 2 pixels wide. A pen that cannot be made stays null, and GDI+ then returns
  // an error status instead of drawing.
  ScopedPen(const LColor& colour, float width) {
    if (GdipCreatePen1(colour.ToARGB(), width, Gdiplus::UnitWorld, &pen) != Gdiplus::Ok) pen = nullptr;
  }
  ~ScopedPen() {
    if (pen) GdipDeletePen(pen);
  }
  ScopedPen(const ScopedPen&) = delete;
  ScopedPen& operator=(const ScopedPen&) = delete;
  GpPen* pen = nullptr;
};

class ScopedBrush {
 public:
  explicit ScopedBrush(const LColor& colour) {
    GpSolidFill* solid = nullptr;
    if (GdipCreateSolidFill(colour.ToARGB(), &solid) == Gdiplus::Ok) brush = solid;
  }
  ~ScopedBrush() {
    if (brush) GdipDeleteBrush(brush);
  }
  ScopedBrush(const ScopedBrush&) = delete;
  ScopedBrush& operator=(const ScopedBrush&) = delete;
  GpBrush* brush = nullptr;
};

}  // namespace

// ---- cached objects

LGDIRenderer::LCachedBitmap::LCachedBitmap(GpBitmap* bitmap, GpGraphics* graphics) {
  // The cached bitmap holds its own copy of the pixels in the format of the graphics, so the
  // caller may dispose of the source bitmap afterwards.
  if (GdipCreateCachedBitmap(bitmap, graphics, &cached) != Gdiplus::Ok) cached = nullptr;
}

LGDIRenderer::LCachedBitmap::~LCachedBitmap() {
  if (cached) GdipDeleteCachedBitmap(cached);
}

LGDIRenderer::LGraphicsPath::LGraphicsPath() {
  // With the alternate fill mode, an area that a self-crossing outline encloses twice stays
  // unfilled.
  if (GdipCreatePath(Gdiplus::FillModeAlternate, &path) != Gdiplus::Ok) path = nullptr;
}

LGDIRenderer::LGraphicsPath::~LGraphicsPath() {
  if (path) GdipDeletePath(path);
}

namespace {

// Draws or fills the path, or with a matrix a transformed copy of it.
template <class Tool, class Op>
GpStatus ThroughMatrix(GpPath* path, GpMatrix* matrix, GpGraphics* graphics, Tool* tool, Op op) {
  // The matrix is applied to a copy, so a cached path keeps its unscaled points and can be drawn
  // at another scale next time. Because the points are scaled and not the graphics, the pen's
  // width stays the same at every scale.
  if (!matrix) return op(graphics, tool, path);
  GpPath* copy = nullptr;
  GpStatus status = GdipClonePath(path, &copy);
  if (status != Gdiplus::Ok) return status;
  status = GdipTransformPath(copy, matrix);
  if (status == Gdiplus::Ok) status = op(graphics, tool, copy);
  GdipDeletePath(copy);
  return status;
}

}  // namespace

GpStatus LGDIRenderer::LGraphicsPath::Draw(GpGraphics* graphics, GpPen* pen, GpMatrix* matrix) const {
  return ThroughMatrix(path, matrix, graphics, pen, GdipDrawPath);
}

GpStatus LGDIRenderer::LGraphicsPath::Fill(GpGraphics* graphics, GpBrush* brush, GpMatrix* matrix) const {
  return ThroughMatrix(path, matrix, graphics, brush, GdipFillPath);
}

// ---- construction

LGDIRenderer::LGDIRenderer() {
  // MeasureText needs a graphics to measure with but no pixels, so one pixel is enough, and text
  // can be measured outside a frame. If this fails, MeasureText returns an empty rectangle.
  if (GdipCreateBitmapFromScan0(1, 1, 4, PixelFormat32bppARGB, nullptr, &scratch) == Gdiplus::Ok) {
    if (GdipGetImageGraphicsContext(scratch, &scratchGraphics) != Gdiplus::Ok) scratchGraphics = nullptr;
  } else {
    scratch = nullptr;
  }
  // The screen's dots per inch, which ScaleTextWidth uses to bring measured widths back to 96.
  // Without a screen DC the member keeps its initial value.
  if (HDC screen = GetDC(nullptr)) {
    resolution = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
  }
  lastPurge = Now();
}

LGDIRenderer::~LGDIRenderer() {
  if (scratchGraphics) GdipDeleteGraphics(scratchGraphics);
  if (scratch) GdipDisposeImage(scratch);
  current = nullptr;
}

// Only differences between two results are meaningful: timeGetTime wraps after about 49.7 days,
// and its upper half comes out negative here.
int32_t LGDIRenderer::Now() const {
  if (LFrameworkApp* app = LFrameworkApp::GetApp()) return app->GetMilliseconds();
  return static_cast<int32_t>(timeGetTime());
}

// ---- text

namespace {

// The family of the face, or the generic sans-serif family when the face
// names none; null when neither exists.
GpFontFamily* FamilyOrSansSerif(const WString& face) {
  // The caller owns the returned family and has to delete it.
  GpFontFamily* family = nullptr;
  if (GdipCreateFontFamilyFromName(face.GetString(), nullptr, &family) == Gdiplus::Ok) return family;
  if (GdipGetGenericFontFamilySansSerif(&family) == Gdiplus::Ok) return family;
  return nullptr;
}

}  // namespace

float LGDIRenderer::ScaleTextWidth(float rightEdge, int resolution) {
  // At 96 dots per inch the width passes through unrounded. Otherwise it is scaled and widened by
  // 3 pixels before rounding: 150 at 144 dots per inch gives 150 * 96 / 144 + 3 = 103.
  if (resolution == 96) return rightEdge;
  return static_cast<float>(detail::RoundToPixel(static_cast<double>(rightEdge) * 96.0 / resolution + 3.0));
}

ZQRESULT LGDIRenderer::GetFontMetrics(const ConstRCPtr<LFont>& font, int* lineHeight, int* ascent, int* descent) {
  if (!font || !lineHeight || !ascent || !descent) return ZQ_E_INVALIDARG;
  // A face that names no installed family is measured in the generic
  // sans-serif family, as MeasureText and DrawText draw it.
  GpFontFamily* family = FamilyOrSansSerif(font->GetFaceName());
  if (!family) return ZQ_E_FAIL;
  const float size = font->GetSize();
  const INT style = font->GetStyle();
  GpFont* gdiFont = nullptr;
  ZQRESULT result = ZQ_E_FAIL;
  if (GdipCreateFont(family, size, style, Gdiplus::UnitPixel, &gdiFont) == Gdiplus::Ok) {
    // The results are written only after all four queries have succeeded, so on failure the
    // caller's variables keep their values; MeasureText relies on this. The em height is tested
    // because the scale divides by it.
    Gdiplus::REAL height = 0;
    UINT16 em = 0, cellAscent = 0, cellDescent = 0;
    if (GdipGetFontHeightGivenDPI(gdiFont, 72.0f, &height) == Gdiplus::Ok &&
        GdipGetEmHeight(family, style, &em) == Gdiplus::Ok && em != 0 &&
        GdipGetCellAscent(family, style, &cellAscent) == Gdiplus::Ok &&
        GdipGetCellDescent(family, style, &cellDescent) == Gdiplus::Ok) {
      // Font units to pixels at 96 dots per inch. For size 12 and an em of 2048 the factor is
      // 0.0078125, so a cell ascent of 1854 is 14.48 pixels. Adding 0.499 away from zero makes the
      // rounding favour the larger extent: -14.98 goes into the rounding. The ascent is negative
      // because y runs downwards from the baseline.
      const double scaleToPixels = static_cast<double>(size) * 96.0 / (static_cast<double>(em) * 72.0);
      *lineHeight = detail::RoundToPixel(static_cast<double>(height) * 96.0 / 72.0 + 0.499);
      *ascent = detail::RoundToPixel(-(cellAscent * scaleToPixels) - 0.499);
      *descent = detail::RoundToPixel(cellDescent * scaleToPixels + 0.499);
      result = ZQ_S_OK;
    }
    GdipDeleteFont(gdiFont);
  }
  GdipDeleteFontFamily(family);
  return result;
}

RectT<float> LGDIRenderer::MeasureText(const WString& text, const ConstRCPtr<LFont>& font) {
  if (text.IsEmpty() || !font || !scratchGraphics) return RectT<float>();
  GpFontFamily* family = FamilyOrSansSerif(font->GetFaceName());
  if (!family) return RectT<float>();
  GpFont* gdiFont = nullptr;
  const GpStatus made = GdipCreateFont(family, font->GetSize(), font->GetStyle(), Gdiplus::UnitPoint, &gdiFont);
  // The font does not need the family object once it has been made, so the family is deleted
  // before the result is tested and no return path leaks it.
  GdipDeleteFontFamily(family);
  if (made != Gdiplus::Ok) return RectT<float>();
  // The zeros stand if the metrics cannot be had; the rectangle then has top 0 and height 0 but
  // still gets its width.
  int lineHeight = 0, ascent = 0, descent = 0;
  GetFontMetrics(font, &lineHeight, &ascent, &descent);
  float width = 0;
  GpStringFormat* format = nullptr;
  GpRegion* region = nullptr;
  // GDI+ leaves trailing spaces out of a measured width unless this flag is set.
  if (GdipCreateStringFormat(Gdiplus::StringFormatFlagsMeasureTrailingSpaces, 0, &format) == Gdiplus::Ok &&
      GdipCreateRegion(&region) == Gdiplus::Ok) {
    // One range over the whole text yields one region, whose right edge is the text's width. The
    // large layout rectangle keeps ordinary text from wrapping.
    const Gdiplus::CharacterRange range(0, text.GetLength());
    GdipSetStringFormatMeasurableCharacterRanges(format, 1, &range);
    GdipSetStringFormatTrimming(format, Gdiplus::StringTrimmingNone);
    const Gdiplus::RectF layout(0, 0, 9999, 9999);
    Gdiplus::RectF bounds;
    if (GdipMeasureCharacterRanges(scratchGraphics, text.GetString(), text.GetLength(), gdiFont, layout, format, 1,
                                   &region) == Gdiplus::Ok &&
        GdipGetRegionBounds(region, scratchGraphics, &bounds) == Gdiplus::Ok)
      width = ScaleTextWidth(bounds.X + bounds.Width, resolution);
  }
  if (region) GdipDeleteRegion(region);
  if (format) GdipDeleteStringFormat(format);
  GdipDeleteFont(gdiFont);
  // The rectangle is relative to the baseline: an ascent of -15 and a line height of 19 span y
  // from -15 to 4.
  return RectT<float>(0, static_cast<float>(ascent), width, static_cast<float>(lineHeight));
}

void LGDIRenderer::DrawText(const WString& text, const ConstRCPtr<LFont>& font, const PointT<LONG>& position,
                            const LColor& colour) {
  GpGraphics* graphics = current ? current->GetGraphics() : nullptr;
  if (!graphics || !font) return;
  GpFontFamily* family = FamilyOrSansSerif(font->GetFaceName());
  if (!family) return;
  GpFont* gdiFont = nullptr;
  // The size is in points, which GDI+ converts with the resolution of the graphics; scale cancels
  // that. At 144 dots per inch scale is 96 / 144, so 12 points become 8, drawn 16 pixels high, the
  // same as 12 points at 96.
  if (GdipCreateFont(family, font->GetSize() * scale, font->GetStyle(), Gdiplus::UnitPoint, &gdiFont) !=
      Gdiplus::Ok) {
    // The generic sans-serif font stands in for one that cannot be made.
    GpFontFamily* sans = nullptr;
    gdiFont = nullptr;
    if (GdipGetGenericFontFamilySansSerif(&sans) == Gdiplus::Ok) {
      if (GdipCreateFont(sans, 8.25f, 0, Gdiplus::UnitPoint, &gdiFont) != Gdiplus::Ok) gdiFont = nullptr;
      GdipDeleteFontFamily(sans);
    }
  }
  GdipDeleteFontFamily(family);
  if (!gdiFont) return;
  ScopedBrush brush(colour);
  // A layout rectangle without width and height gives GDI+ just a starting point, so the text is
  // neither wrapped nor cut off.
  const Gdiplus::RectF layout(static_cast<float>(position.x), static_cast<float>(position.y) - 1.0f, 0, 0);
  GdipDrawString(graphics, text.GetString(), text.GetLength(), gdiFont, &layout, nullptr, brush.brush);
  GdipDeleteFont(gdiFont);
}

// ---- frames

ZQRESULT LGDIRenderer::InitRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen,
                                             RCPtr<LRenderContextInfo>* context) {
  if (!context) return ZQ_E_FAIL;
  *context = RCPtr<LRenderContextInfo>(new LGDIRenderContextInfo(viewport, window, offscreen));
  return ZQ_S_OK;
}

ZQRESULT LGDIRenderer::RenderStart(const RCPtr<LRenderContextInfo>& context) {
  LRenderer::RenderStart(context);
  // A context of another renderer's type gives null here, and the frame's drawing calls then find
  // no target.
  current = RCPtr<LGDIRenderContextInfo>(dynamic_cast<LGDIRenderContextInfo*>(context.Get()));
  if (!current) return ZQ_S_OK;
  // This must come before the graphics is fetched, because a resize deletes the old graphics and
  // would leave the pointer dangling.
  current->CheckSurfaces();
  GpGraphics* graphics = current->GetGraphics();
  if (!graphics) return ZQ_S_OK;
  Gdiplus::REAL dpi = 96.0f;
  if (GdipGetDpiX(graphics, &dpi) == Gdiplus::Ok && dpi > 0) scale = 96.0f / dpi;
  // The modes are set at each start because CheckSurfaces may just have made a new graphics with
  // default settings.
  GdipSetSmoothingMode(graphics, Gdiplus::SmoothingModeHighSpeed);
  GdipSetInterpolationMode(graphics, Gdiplus::InterpolationModeNearestNeighbor);
  GdipSetPixelOffsetMode(graphics, Gdiplus::PixelOffsetModeHighSpeed);
  GdipSetCompositingMode(graphics, Gdiplus::CompositingModeSourceOver);
  const PointT<double>& offset = current->state.offset;
  if (GetContextDepth() == 1 && (offset.x != 0.0 || offset.y != 0.0))
    GdipTranslateWorldTransform(graphics, static_cast<float>(offset.x), static_cast<float>(offset.y),
                                Gdiplus::MatrixOrderAppend);
  return ZQ_S_OK;
}

ZQRESULT LGDIRenderer::RenderFinish(const RCPtr<LRenderContextInfo>& context) {
  // A context that is not the top is refused by the base before anything
  // is presented.
  if (GetCurrentContext() == context.Get() && current && current.Get() == context.Get()) current->Flush();
  LRenderer::RenderFinish(context);
  // The context now on top becomes current again, so drawing into an outer context can go on after
  // a nested one has finished. With no context left, current stays null.
  current = nullptr;
  if (LRenderContextInfo* top = GetCurrentContext())
    current = RCPtr<LGDIRenderContextInfo>(dynamic_cast<LGDIRenderContextInfo*>(top));
  const int32_t now = Now();
  // The unsigned subtraction stays correct when the clock wraps. From 2147483647 to -2147183648
  // the difference is 300001, which is just over the interval.
  if (static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(lastPurge)) > kPurgeIntervalMs) {
    // The purge gets the use counter as it stood at the previous purge; the present count is
    // stored afterwards as the mark for the next one. The path cache is not purged here.
    bitmapCache.Purge(bitmapCache.GetPurgeMark());
    bitmapCache.SetPurgeMark(static_cast<int>(bitmapCache.GetUseCounter()));
    lastPurge = now;
  }
  return ZQ_S_OK;
}

// ---- rectangles and lines

void LGDIRenderer::DrawRect(const RectT<LONG>& rect, const LColor& colour, float lineWidth) {
  GpGraphics* graphics = current ? current->GetGraphics() : nullptr;
  if (!graphics) return;
  ScopedPen pen(colour, lineWidth);
  // GDI+ puts the right and bottom edges at x + width and y + height, so with a one-pixel pen a
  // rectangle 10 wide covers 11 columns.
  GdipDrawRectangleI(graphics, pen.pen, rect.x, rect.y, rect.width, rect.height);
}

void LGDIRenderer::FillRect(const RectT<LONG>& rect, const LColor& colour, bool blend) {
  if (!current) return;
  if (blend) {
    GpGraphics* graphics = current->GetGraphics();
    if (!graphics) return;
    ScopedBrush brush(colour);
    GdipFillRectangleI(graphics, brush.brush, rect.x, rect.y, rect.width, rect.height);
    return;
  }
  // Without blending the pixels are overwritten, alpha included, by writing into the bitmap's
  // memory. This bypasses the graphics, so its transform and clip have no effect: the offset is
  // added and the bitmap's bounds are applied by hand.
  LGDIRendererOffscreenSurface* surface = current->GetCurrentSurface();
  GpBitmap* bitmap = surface ? surface->GetBitmap() : nullptr;
  if (!bitmap) return;
  const PointT<LONG> size = surface->GetSize();
  const PointT<LONG> offset = current->state.offset.Round();
  // The sums are 64-bit so that large coordinates cannot overflow. With x -5, offset 2, width 20
  // and a bitmap 10 wide, left is max(-3, 0) = 0 and right is min(17, 10) = 10.
  const int64_t left = std::max<int64_t>(int64_t{rect.x} + offset.x, 0);
  const int64_t top = std::max<int64_t>(int64_t{rect.y} + offset.y, 0);
  const int64_t right = std::min<int64_t>(int64_t{rect.x} + offset.x + rect.width, size.x);
  const int64_t bottom = std::min<int64_t>(int64_t{rect.y} + offset.y + rect.height, size.y);
  if (left >= right || top >= bottom) return;
  const Gdiplus::Rect area(static_cast<INT>(left), static_cast<INT>(top), static_cast<INT>(right - left),
                           static_cast<INT>(bottom - top));
  Gdiplus::BitmapData data;
  if (GdipBitmapLockBits(bitmap, &area, Gdiplus::ImageLockModeWrite, PixelFormat32bppARGB, &data) != Gdiplus::Ok)
    return;
  const uint32_t argb = colour.ToARGB();
  for (UINT y = 0; y < data.Height; ++y) {
    // Stride counts bytes and may be negative. The row number is made signed first, since an
    // unsigned product would wrap.
    auto* row = reinterpret_cast<uint32_t*>(static_cast<BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride);
    std::fill(row, row + data.Width, argb);
  }
  GdipBitmapUnlockBits(bitmap, &data);
}

void LGDIRenderer::FillColorRects(ColorRectListT<float>& list, const PointT<double>& origin, bool) {
  if (!current) return;
  // The origin is added to the offset for the whole list and taken back at the end. The list's
  // scale applies to the rectangles but not to the origin.
  Translate(origin);
  const RectT<float>* rects = list.GetRects();
  const uint32_t* colors = list.GetColors();
  const float sx = list.GetScaleX();
  const float sy = list.GetScaleY();
  // Runs from last to first, so where rectangles overlap the first in the list ends up on top.
  for (int i = list.GetCount() - 1; i >= 0; --i) {
    const RectT<float> scaled(rects[i].x * sx, rects[i].y * sy, rects[i].width * sx, rects[i].height * sy);
    LColor colour;
    colour.FromARGB(colors[i]);
    FillRect(scaled.ToLong(), colour, true);
  }
  Translate(PointT<double>(-origin.x, -origin.y));
}

void LGDIRenderer::DrawLine(const PointT<float>& from, const PointT<float>& to, const LColor& colour, float width) {
  GpGraphics* graphics = current ? current->GetGraphics() : nullptr;
  if (!graphics) return;
  ScopedPen pen(colour, width);
  GdipDrawLine(graphics, pen.pen, from.x, from.y, to.x, to.y);
}

// ---- paths

void LGDIRenderer::DrawPath(PathKind kind, PolylineT<float>& points, const LColor& colour,
                            const PointT<float>& origin, const PointT<float>& pathScale, bool keepCached) {
  if (!current) return;
  GpGraphics* graphics = current->GetGraphics();
  // The slot is a reference into the cache: storing a path in it caches the path, and nulling it
  // drops the path.
  RCPtr<LGraphicsPath>& slot = pathCache.GetEntry(points, false);
  // The flag is cleared here, where the outdated path is thrown away, so the next drawing of the
  // same points can reuse the new one.
  if (points.IsChanged()) {
    points.SetChanged(false);
    slot = nullptr;
  }
  if (!slot) {
    slot = RCPtr<LGraphicsPath>(new LGraphicsPath());
    GpPath* path = slot->Get();
    const auto* gdiPoints = reinterpret_cast<const Gdiplus::PointF*>(points.GetPoints());
    const int count = points.GetCount();
    switch (kind) {
      case PathKind::kPolyline:
        GdipAddPathLine2(path, gdiPoints, count);
        break;
      case PathKind::kPolygon:
      case PathKind::kFilledPolygon:
        GdipAddPathPolygon(path, gdiPoints, count);
        break;
      case PathKind::kSegments:
        // Points are taken in pairs, and a new figure is started for each so that GDI+ does not
        // join it to the one before. An odd last point is ignored: 5 points give the segments 0-1
        // and 2-3.
        for (int i = 0; i + 1 < count; i += 2) {
          GdipStartPathFigure(path);
          GdipAddPathLine(path, gdiPoints[i].X, gdiPoints[i].Y, gdiPoints[i + 1].X, gdiPoints[i + 1].Y);
        }
        break;
    }
  }
  // The clamped shift is kept in a variable because the same amount has to be taken back after
  // drawing.
  const PointT<double> shift(ClampTranslation(origin.x), ClampTranslation(origin.y));
  Translate(shift);
  // A null matrix means the cached path is drawn as it is. The threshold is ten times the float
  // step at 1, so rounding noise in a scale does not cost a copy of the path. The scale works
  // about the path's own zero point; the origin is not scaled.
  GpMatrix* matrix = nullptr;
  if (std::fabs(static_cast<double>(pathScale.x) - 1.0) >= kScaleThreshold ||
      std::fabs(static_cast<double>(pathScale.y) - 1.0) >= kScaleThreshold) {
    if (GdipCreateMatrix2(pathScale.x, 0, 0, pathScale.y, 0, 0, &matrix) != Gdiplus::Ok) matrix = nullptr;
  }
  if (graphics) {
    if (kind == PathKind::kFilledPolygon) {
      ScopedBrush brush(colour);
      slot->Fill(graphics, brush.brush, matrix);
    } else {
      ScopedPen pen(colour, points.GetLineWidth());
      slot->Draw(graphics, pen.pen, matrix);
    }
  }
  if (matrix) GdipDeleteMatrix(matrix);
  Translate(PointT<double>(-shift.x, -shift.y));
  // Without keepCached the path served this one drawing, and the next call builds it again.
  if (!keepCached) slot = nullptr;
}

void LGDIRenderer::DrawLineSegments(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                                    const PointT<float>& scale, bool keepCached) {
  DrawPath(PathKind::kSegments, points, colour, origin, scale, keepCached);
}

void LGDIRenderer::DrawPolyline(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                                const PointT<float>& scale, bool keepCached) {
  DrawPath(PathKind::kPolyline, points, colour, origin, scale, keepCached);
}

void LGDIRenderer::DrawPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                               const PointT<float>& scale, bool keepCached) {
  DrawPath(PathKind::kPolygon, points, colour, origin, scale, keepCached);
}

void LGDIRenderer::FillPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                               const PointT<float>& scale, bool keepCached) {
  DrawPath(PathKind::kFilledPolygon, points, colour, origin, scale, keepCached);
}

// ---- bitmaps

RCPtr<LGDIRenderer::LCachedBitmap> LGDIRenderer::RenderBitmap(const LBitmap& bitmap, LONG width, LONG height,
                                                              int resizeType) {
  // The caller has made sure that current is not null. The result is null when there is no
  // graphics to be compatible with or a bitmap cannot be made.
  GpGraphics* target = current->GetGraphics();
  GpBitmap* rendered = nullptr;
  if (!target || GdipCreateBitmapFromGraphics(width, height, target, &rendered) != Gdiplus::Ok) return nullptr;
  GpGraphics* graphics = nullptr;
  if (GdipGetImageGraphicsContext(rendered, &graphics) != Gdiplus::Ok) {
    GdipDisposeImage(rendered);
    return nullptr;
  }
  GpBitmap* image = LPixelBuffer<Pixel32>::GetOwnerBitmap(&bitmap);
  // The source rectangle within the owner's image, which may be larger than this bitmap.
  const LBitmap::Rect& r = bitmap.GetRect();
  const float sx = ClampToFloat(r.x), sy = ClampToFloat(r.y);
  const float sw = ClampToFloat(r.width), sh = ClampToFloat(r.height);
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // At equal sizes each way of resizing comes to a plain copy, so the simplest one is taken.
  if (sw == w && sh == h) resizeType = 0;
  // Used at the normal end and also before the throw, which would otherwise leak both objects.
  auto cleanUp = [&] {
    GdipDeleteGraphics(graphics);
    GdipDisposeImage(rendered);
  };
  switch (resizeType) {
    case 0:
      GdipDrawImageRectRect(graphics, image, 0, 0, w, h, sx, sy, sw, sh, Gdiplus::UnitPixel, nullptr, nullptr,
                            nullptr);
      break;
    case 1:
      // With fewer than three repeats each way the copies are drawn one by one: 250 from a source
      // of 100 is 2.5, giving columns at 0, 100 and 200, the last cut by the edge. From three
      // repeats on, a texture brush fills the area in a single call.
      if (w / sw < 3.0f && h / sh < 3.0f) {
        const float stepX = std::clamp(sw, -kMaxFloatCoordinate, kMaxFloatCoordinate);
        const float stepY = std::clamp(sh, -kMaxFloatCoordinate, kMaxFloatCoordinate);
        // The tests for a positive step end the loops at once for a negative source side, with
        // which x or y would never reach the limit.
        for (float x = 0; x < w && stepX > 0; x += stepX)
          for (float y = 0; y < h && stepY > 0; y += stepY)
            GdipDrawImagePointRect(graphics, image, x, y, sx, sy, sw, sh, Gdiplus::UnitPixel);
      } else {
        GpBitmap* tiled = nullptr;
        if (GdipCreateBitmapFromScan0(width, height, 0, PixelFormat32bppARGB, nullptr, &tiled) == Gdiplus::Ok) {
          GpGraphics* tiledGraphics = nullptr;
          GpTexture* texture = nullptr;
          if (GdipGetImageGraphicsContext(tiled, &tiledGraphics) == Gdiplus::Ok) {
            if (GdipCreateTexture2I(image, Gdiplus::WrapModeTile, r.x, r.y, r.width, r.height, &texture) ==
                Gdiplus::Ok) {
              GdipFillRectangleI(tiledGraphics, texture, 0, 0, width, height);
              GdipDeleteBrush(texture);
            }
            GdipDeleteGraphics(tiledGraphics);
          }
          GdipDrawImageRectI(graphics, tiled, 0, 0, width, height);
          GdipDisposeImage(tiled);
        }
      }
      break;
    case 2:
      // Centred without scaling. A source of 40 in a width of 100 starts at 30; one of 100 in a
      // width of 40 starts at -30 and loses the same amount on both sides.
      GdipDrawImagePointRect(graphics, image, (w - sw) * 0.5f, (h - sh) * 0.5f, sx, sy, sw, sh, Gdiplus::UnitPixel);
      break;
    default:
      cleanUp();
      ThrowException<std::invalid_argument>("ZQ::LGDIRenderer::DrawBitmap", kFile, 553,
                                            "Invalid ResizeType passed to DrawBitmap.");
  }
  // This reads the rendered bitmap, so it has to come before the clean-up.
  RCPtr<LCachedBitmap> cached(new LCachedBitmap(rendered, target));
  cleanUp();
  return cached;
}

void LGDIRenderer::DrawBitmap(const ConstRCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, int resizeType) {
  if (!current) ThrowException<std::runtime_error>("ZQ::LGDIRenderer::DrawBitmap", kFile, 562);
  if (!bitmap) return;
  BitmapDescriptor descriptor;
  // The position is not part of the key, so one rendering serves wherever the bitmap is drawn at
  // this size.
  descriptor.bitmap = bitmap;
  descriptor.width = destination.width;
  descriptor.height = destination.height;
  RCPtr<LCachedBitmap>& slot = bitmapCache.GetEntry(descriptor, false);
  if (!slot) {
    slot = RenderBitmap(*bitmap, destination.width, destination.height, resizeType);
    // The slot stays null after a failure, so the next call tries again.
    if (!slot) return;
  }
  // GDI+ draws a cached bitmap only under a transform that is a pure translation, so adding
  // scaling or rotation to the graphics would make this call fail.
  if (GpGraphics* graphics = current->GetGraphics())
    GdipDrawCachedBitmap(graphics, slot->Get(), destination.x, destination.y);
}

// ---- surfaces

ZQRESULT LGDIRenderer::DrawSurface(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                                   const RectT<LONG>& sourceRect) {
  auto* from = dynamic_cast<LGDIRenderContextInfo*>(source.Get());
  if (!from || !from->offscreen) return ZQ_E_INVALIDARG;
  GpGraphics* graphics = current ? current->GetGraphics() : nullptr;
  if (!graphics) return ZQ_E_FAIL;
  // The target's world transform applies, so the destination is moved by the current offset as
  // other drawings are.
  return from->GetCurrentSurface()->DrawPart(graphics, destination, sourceRect) == Gdiplus::Ok ? ZQ_S_OK
                                                                                               : ZQ_E_FAIL;
}

ZQRESULT LGDIRenderer::CopySurface(const RCPtr<LRenderContextInfo>& target, const PointT<LONG>& offset) {
  auto* to = dynamic_cast<LGDIRenderContextInfo*>(target.Get());
  if (!to || !to->offscreen) return ZQ_E_INVALIDARG;
  // Source and destination would overlap within one bitmap. After the swap the old content is read
  // from the other surface and drawn shifted into the one that is now current.
  to->SwapSurfaces();
  LGDIRendererOffscreenSurface* now = to->GetCurrentSurface();
  LGDIRendererOffscreenSurface* previous = to->GetOtherSurface();
  GpGraphics* graphics = now->GetGraphics();
  // The cleared surface is fully transparent, so the strip that the shifted content leaves
  // uncovered shows nothing left over from earlier use.
  if (!graphics || GdipGraphicsClear(graphics, 0) != Gdiplus::Ok) return ZQ_E_FAIL;
  const PointT<LONG> size = previous->GetSize();
  return previous->DrawPart(graphics, offset, RectT<LONG>(0, 0, size.x, size.y)) == Gdiplus::Ok ? ZQ_S_OK
                                                                                                 : ZQ_E_FAIL;
}

// ---- state

void LGDIRenderer::SetClipRect(const RectT<double>& clip) {
  LRenderer::SetClipRect(clip);
  GpGraphics* graphics = current ? current->GetGraphics() : nullptr;
  if (!graphics) return;
  // GDI+ gets the clip as the base class stored it, not the argument, and it replaces the earlier
  // clip instead of being intersected with it.
  const RectT<double>& c = current->state.clip;
  GdipSetClipRect(graphics, static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.width),
                  static_cast<float>(c.height), Gdiplus::CombineModeReplace);
}

void LGDIRenderer::Translate(const PointT<double>& delta) {
  LRenderer::Translate(delta);
  GpGraphics* graphics = current ? current->GetGraphics() : nullptr;
  if (!graphics) return;
  // The transform is rebuilt from the total offset instead of being moved by delta. The total is
  // kept in doubles, so float rounding does not build up over many calls.
  GdipResetWorldTransform(graphics);
  GdipTranslateWorldTransform(graphics, static_cast<float>(current->state.offset.x),
                              static_cast<float>(current->state.offset.y), Gdiplus::MatrixOrderPrepend);
}

}  // namespace ZQ
