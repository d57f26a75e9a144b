// ZQ::LD3D9Renderer: the Direct3D 9 renderer, a stub that calls no
// Direct3D interface and draws nothing. Its RenderStart and RenderFinish
// leave the context stack alone, so no context ever becomes current and
// the shared state operations do nothing.
#pragma once

#include "Renderer/Renderer.h"

namespace ZQ {

// The base context with nothing added; its largest surface is 0 x 0.
class LD3D9RenderContextInfo : public LRenderContextInfo {
 public:
  using LRenderContextInfo::LRenderContextInfo;
  // A constant that asks no device, so it can be called before any rendering has begun. Code that
  // limits a surface to this size ends with an empty one.
  PointT<LONG> GetMaxSurfaceSize() const override { return PointT<LONG>(0, 0); }
};

// Adds no data members to LRenderer, so an instance carries nothing of its own from one call to
// the next.
class LD3D9Renderer : public LRenderer {
 public:
  // Returns ZQ_S_OK without writing the three outputs, so a caller has to initialise them first
  // and cannot take success as proof that they were set.
  ZQRESULT GetFontMetrics(const ConstRCPtr<LFont>& font, int* lineHeight, int* ascent, int* descent) override;
  // The result is a default-constructed rectangle whatever the text or font, and a null font is
  // accepted because neither argument is looked at.
  RectT<float> MeasureText(const WString& text, const ConstRCPtr<LFont>& font) override;
  int GetRendererType() override { return kRendererD3D9; }
  // The viewport, window and offscreen values go unchanged to the context's constructor. The
  // context pointer may be null.
  ZQRESULT InitRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen,
                                 RCPtr<LRenderContextInfo>* context) override;
  // Succeeds for a null context too, as the argument is not examined; RenderFinish does the same,
  // so the two need not be paired here.
  ZQRESULT RenderStart(const RCPtr<LRenderContextInfo>& context) override;
  ZQRESULT RenderFinish(const RCPtr<LRenderContextInfo>& context) override;
  void DrawText(const WString& text, const ConstRCPtr<LFont>& font, const PointT<LONG>& position,
                const LColor& colour) override;
  void DrawRect(const RectT<LONG>& rect, const LColor& colour, float lineWidth) override;
  void FillRect(const RectT<LONG>& rect, const LColor& colour, bool blend) override;
  void FillAndFrameRect(const RectT<LONG>& rect, const LColor& fill, const LColor& frame,
                        float frameWidth) override;
  // The list is taken by non-const reference but is left unmodified, and cacheable has no effect.
  // The same holds for the point lists and keepCached in the polyline calls below.
  void FillColorRects(ColorRectListT<float>& list, const PointT<double>& origin, bool cacheable) override;
  void DrawLine(const PointT<float>& from, const PointT<float>& to, const LColor& colour,
                float width) override;
  void DrawLineSegments(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                        const PointT<float>& scale, bool keepCached) override;
  void DrawPolyline(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                    const PointT<float>& scale, bool keepCached) override;
  void DrawPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                   const PointT<float>& scale, bool keepCached) override;
  void FillPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                   const PointT<float>& scale, bool keepCached) override;
  void DrawBitmap(const ConstRCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, int resizeType) override;
  // Returns ZQ_E_NOTIMPL for any arguments, as CopySurface does, and leaves both surfaces
  // untouched.
  ZQRESULT DrawSurface(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                       const RectT<LONG>& sourceRect) override;
  ZQRESULT CopySurface(const RCPtr<LRenderContextInfo>& target, const PointT<LONG>& offset) override;
};

}  // namespace ZQ
