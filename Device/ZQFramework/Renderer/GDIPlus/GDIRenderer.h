// ZQ::LGDIRenderer: renderer type 1, drawing with GDI+ into the offscreen
// surfaces of its contexts (GDIRenderContext.h); a frame reaches the window
// only when RenderFinish presents the dirty rectangles.
//
// Bitmaps are rendered once per bitmap and drawn size into cached bitmaps,
// polylines and polygons into paths; both live in purgeable caches. Bitmaps
// not drawn for 300000 ms of the application's clock are released at the
// end of a frame; paths stay until their shape changes or is drawn with
// keepCached false.
//
// Outside a frame the drawing operations do nothing, except DrawBitmap,
// which throws a runtime error. GDI+ failures are not reported, except by
// DrawSurface and CopySurface.
#pragma once

#include <cstdint>

#include "Renderer/GDIPlus/GDIRenderContext.h"
#include "Renderer/Renderer.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Storage/PurgableObjectCache.h"
#include "gdiplus.h"

namespace ZQ {

class LGDIRenderer : public LRenderer {
 public:
  // The key of a rendered bitmap: the bitmap object and the drawn size (the
  // resize type is not part of it, so one bitmap drawn at one size with two
  // types shows the first rendering both times).
  template <int Bits>
  struct CashableBitmapDescriptor {
    ConstRCPtr<LBitmap> bitmap;
    LONG width = 0;
    LONG height = 0;
    bool operator==(const CashableBitmapDescriptor& other) const {
      return bitmap.Get() == other.bitmap.Get() && width == other.width && height == other.height;
    }
    // Bits 4 and up of the identity of the image that holds the pixels.
    static unsigned int GetHashBits(const CashableBitmapDescriptor& d) {
      const auto image = reinterpret_cast<uintptr_t>(LPixelBuffer<Pixel32>::GetOwnerBitmap(d.bitmap.Get()));
      return static_cast<unsigned int>((image >> 4) & ((1u << Bits) - 1));
    }
    static CashableBitmapDescriptor Identity(const CashableBitmapDescriptor& d) { return d; }
  };
  using BitmapDescriptor = CashableBitmapDescriptor<8>;

  // One GDI+ cached bitmap, made from a bitmap for a graphics.
  class LCachedBitmap : public LRefCountedObject {
   public:
    LCachedBitmap(GpBitmap* bitmap, GpGraphics* graphics);
    ~LCachedBitmap() override;
    GpCachedBitmap* Get() const { return cached; }

   private:
    GpCachedBitmap* cached = nullptr;
  };

  // One GDI+ path (alternate fill mode). With a matrix, a transformed copy
  // is drawn or filled and deleted afterwards.
  class LGraphicsPath : public LRefCountedObject {
   public:
    LGraphicsPath();
    ~LGraphicsPath() override;
    GpPath* Get() const { return path; }
    GpStatus Draw(GpGraphics* graphics, GpPen* pen, GpMatrix* matrix) const;
    GpStatus Fill(GpGraphics* graphics, GpBrush* brush, GpMatrix* matrix) const;

   private:
    GpPath* path = nullptr;
  };

  static int PolylineHandle(const PolylineT<float>& points) { return points.GetHandle(); }

  using BitmapCache = PurgableObjectCache<LCachedBitmap, BitmapDescriptor, BitmapDescriptor,
                                          &BitmapDescriptor::Identity, 8, &BitmapDescriptor::GetHashBits>;
  using PathCache =
      PurgableObjectCache<LGraphicsPath, PolylineT<float>, int, &PolylineHandle, 8, &GetBits<8, 0, int>>;

  // Ticks the purge of the bitmap cache from the application's clock.
  LGDIRenderer();
  ~LGDIRenderer() override;

  ZQRESULT GetFontMetrics(const ConstRCPtr<LFont>& font, int* lineHeight, int* ascent, int* descent) override;
  RectT<float> MeasureText(const WString& text, const ConstRCPtr<LFont>& font) override;
  int GetRendererType() override { return kRendererGdiPlus; }
  ZQRESULT InitRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen,
                                 RCPtr<LRenderContextInfo>* context) override;
  ZQRESULT RenderStart(const RCPtr<LRenderContextInfo>& context) override;
  ZQRESULT RenderFinish(const RCPtr<LRenderContextInfo>& context) override;
  void DrawText(const WString& text, const ConstRCPtr<LFont>& font, const PointT<LONG>& position,
                const LColor& colour) override;
  void DrawRect(const RectT<LONG>& rect, const LColor& colour, float lineWidth) override;
  // Unblended: the pixels of the rectangle moved by the state's offset are
  // set on the surface's bitmap (clipped to the bitmap; the clip does not
  // apply).
  void FillRect(const RectT<LONG>& rect, const LColor& colour, bool blend) override;
  void FillColorRects(ColorRectListT<float>& list, const PointT<double>& origin, bool cacheable) override;
  void DrawLine(const PointT<float>& from, const PointT<float>& to, const LColor& colour, float width) override;
  void DrawLineSegments(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                        const PointT<float>& scale, bool keepCached) override;
  void DrawPolyline(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                    const PointT<float>& scale, bool keepCached) override;
  void DrawPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                   const PointT<float>& scale, bool keepCached) override;
  void FillPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                   const PointT<float>& scale, bool keepCached) override;
  void DrawBitmap(const ConstRCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, int resizeType) override;
  // Draws the source rectangle of an offscreen GDI+ context's current
  // surface unscaled at the point; E_INVALIDARG for any other source,
  // E_FAIL outside a frame or when GDI+ fails.
  ZQRESULT DrawSurface(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                       const RectT<LONG>& sourceRect) override;
  // Moves an offscreen GDI+ context's content by the offset; E_INVALIDARG
  // for any other target, E_FAIL when GDI+ fails.
  ZQRESULT CopySurface(const RCPtr<LRenderContextInfo>& target, const PointT<LONG>& offset) override;
  void SetClipRect(const RectT<double>& clip) override;
  void Translate(const PointT<double>& delta) override;

  // A measured right edge as a text width: itself at 96 dots per inch,
  // else scaled from the resolution to 96, plus 3, rounded.
  static float ScaleTextWidth(float rightEdge, int resolution);

  float GetScale() const { return scale; }
  int GetResolution() const { return resolution; }
  LGDIRenderContextInfo* GetGdiContext() const { return current.Get(); }
  BitmapCache& GetBitmapCache() { return bitmapCache; }
  PathCache& GetPathCache() { return pathCache; }

 private:
  enum class PathKind { kSegments, kPolyline, kPolygon, kFilledPolygon };
  void DrawPath(PathKind kind, PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                const PointT<float>& scale, bool keepCached);
  // Renders the bitmap at the destination size into a new cached bitmap.
  RCPtr<LCachedBitmap> RenderBitmap(const LBitmap& bitmap, LONG width, LONG height, int resizeType);
  int32_t Now() const;

  float scale = 1.0f;
  RCPtr<LGDIRenderContextInfo> current;
  GpBitmap* scratch = nullptr;
  GpGraphics* scratchGraphics = nullptr;
  int resolution = 96;
  BitmapCache bitmapCache{256};
  PathCache pathCache{256};
  int32_t lastPurge = 0;
};

}  // namespace ZQ
