/*
 * Gives every LRenderer operation defined here a body that does no rendering work. The drawing
 * calls ignore their arguments and return at once, and the text and frame calls report success
 * without measuring or beginning anything. Creating a context is the one operation with an effect,
 * and the two surface transfers are the only ones that report failure. No state is kept between
 * calls, so no order of calls is needed.
 */
#include "Renderer/D3D9/D3D9Renderer.h"

namespace ZQ {

// The outputs are left as they are.
ZQRESULT LD3D9Renderer::GetFontMetrics(const ConstRCPtr<LFont>&, int*, int*, int*) { return ZQ_S_OK; }

RectT<float> LD3D9Renderer::MeasureText(const WString&, const ConstRCPtr<LFont>&) { return RectT<float>(); }

ZQRESULT LD3D9Renderer::InitRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen,
                                              RCPtr<LRenderContextInfo>* context) {
  // A null context pointer is accepted: nothing is created and the call still succeeds. Otherwise
  // the caller's pointer receives the new context, and the renderer keeps no reference to it.
  if (context) *context = RCPtr<LRenderContextInfo>(new LD3D9RenderContextInfo(viewport, window, offscreen));
  return ZQ_S_OK;
}

ZQRESULT LD3D9Renderer::RenderStart(const RCPtr<LRenderContextInfo>&) { return ZQ_S_OK; }
ZQRESULT LD3D9Renderer::RenderFinish(const RCPtr<LRenderContextInfo>&) { return ZQ_S_OK; }

void LD3D9Renderer::DrawText(const WString&, const ConstRCPtr<LFont>&, const PointT<LONG>&, const LColor&) {}
void LD3D9Renderer::DrawRect(const RectT<LONG>&, const LColor&, float) {}
void LD3D9Renderer::FillRect(const RectT<LONG>&, const LColor&, bool) {}
void LD3D9Renderer::FillAndFrameRect(const RectT<LONG>&, const LColor&, const LColor&, float) {}
void LD3D9Renderer::FillColorRects(ColorRectListT<float>&, const PointT<double>&, bool) {}
void LD3D9Renderer::DrawLine(const PointT<float>&, const PointT<float>&, const LColor&, float) {}
void LD3D9Renderer::DrawLineSegments(PolylineT<float>&, const LColor&, const PointT<float>&,
                                     const PointT<float>&, bool) {}
void LD3D9Renderer::DrawPolyline(PolylineT<float>&, const LColor&, const PointT<float>&, const PointT<float>&,
                                 bool) {}
void LD3D9Renderer::DrawPolygon(PolylineT<float>&, const LColor&, const PointT<float>&, const PointT<float>&,
                                bool) {}
void LD3D9Renderer::FillPolygon(PolylineT<float>&, const LColor&, const PointT<float>&, const PointT<float>&,
                                bool) {}
void LD3D9Renderer::DrawBitmap(const ConstRCPtr<LBitmap>&, const RectT<LONG>&, int) {}

// Unlike the empty drawing calls, this and CopySurface return an error, so a caller that checks
// the result can tell that no pixels were moved.
ZQRESULT LD3D9Renderer::DrawSurface(const RCPtr<LRenderContextInfo>&, const PointT<LONG>&,
                                    const RectT<LONG>&) {
  return ZQ_E_NOTIMPL;
}

ZQRESULT LD3D9Renderer::CopySurface(const RCPtr<LRenderContextInfo>&, const PointT<LONG>&) {
  return ZQ_E_NOTIMPL;
}

}  // namespace ZQ
