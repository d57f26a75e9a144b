/*
 * Keeps a context's pixels in a pair of GDI+ bitmaps and copies the finished areas to the window.
 * CheckSurfaces has to run before a frame's drawing, since it may replace the bitmaps together
 * with their graphics; Flush comes after the drawing and, for a window context, presents the dirty
 * rectangles. A bitmap or graphics that cannot be made stays null and no error is reported, so
 * code that uses a surface's graphics tests it for null first.
 */
#include "Renderer/GDIPlus/GDIRenderContext.h"

namespace ZQ {

RCPtr<LGDIRendererOffscreenSurface> LGDIRendererOffscreenSurface::Create(const PointT<LONG>& size, HWND window) {
  RCPtr<LGDIRendererOffscreenSurface> surface(new LGDIRendererOffscreenSurface(window));
  surface->Resize(size);
  return surface;
}

LGDIRendererOffscreenSurface::~LGDIRendererOffscreenSurface() { DeleteObjects(); }

void LGDIRendererOffscreenSurface::DeleteObjects() {
  // The graphics draws on the bitmap, so it is deleted first. Nulling both pointers lets Resize
  // stop halfway without the destructor deleting anything twice.
  if (graphics) GdipDeleteGraphics(graphics);
  if (bitmap) GdipDisposeImage(bitmap);
  graphics = nullptr;
  bitmap = nullptr;
}

ZQRESULT LGDIRendererOffscreenSurface::Resize(const PointT<LONG>& size) {
  DeleteObjects();
  const INT width = size.x > 0 ? size.x : 1;
  const INT height = size.y > 0 ? size.y : 1;
  // The window's graphics only lends its pixel format and resolution to the new bitmap, so it can
  // be deleted straight away.
  GpGraphics* windowGraphics = nullptr;
  if (GdipCreateFromHWND(window, &windowGraphics) == Gdiplus::Ok) {
    if (GdipCreateBitmapFromGraphics(width, height, windowGraphics, &bitmap) != Gdiplus::Ok) bitmap = nullptr;
    GdipDeleteGraphics(windowGraphics);
  }
  if (bitmap && GdipGetImageGraphicsContext(bitmap, &graphics) != Gdiplus::Ok) graphics = nullptr;
  return ZQ_S_OK;
}

PointT<LONG> LGDIRendererOffscreenSurface::GetSize() const {
  UINT width = 0, height = 0;
  if (!bitmap || GdipGetImageWidth(bitmap, &width) != Gdiplus::Ok ||
      GdipGetImageHeight(bitmap, &height) != Gdiplus::Ok)
    return PointT<LONG>(0, 0);
  return PointT<LONG>(static_cast<LONG>(width), static_cast<LONG>(height));
}

GpStatus LGDIRendererOffscreenSurface::DrawPart(GpGraphics* target, const PointT<LONG>& point,
                                                const RectT<LONG>& source) const {
  return GdipDrawImagePointRectI(target, bitmap, point.x, point.y, source.x, source.y, source.width, source.height,
                                 Gdiplus::UnitPixel);
}

LGDIRenderContextInfo::LGDIRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen)
    : LRenderContextInfo(viewport, window, offscreen) {
  const PointT<LONG> size(viewport.width, viewport.height);
  current = LGDIRendererOffscreenSurface::Create(size, window);
  other = LGDIRendererOffscreenSurface::Create(size, window);
}

LGDIRenderContextInfo::~LGDIRenderContextInfo() {
  current = nullptr;
  other = nullptr;
}

void LGDIRenderContextInfo::CheckSurfaces() {
  const PointT<LONG> size(viewport.width, viewport.height);
  const PointT<LONG> have = current->GetSize();
  bool remake = have.x != size.x || have.y != size.y;
  // When the whole viewport is dirty, losing the old pixels costs nothing. A viewport at {0, 0} of
  // 800 x 600 needs the single rectangle 0, 0, 800, 600.
  if (!remake && dirtyList.GetCount() == 1) {
    const EdgeRect& only = dirtyList.GetFirst()->rect;
    remake = only.left == viewport.x && only.top == viewport.y && only.right - only.left == viewport.width &&
             only.bottom - only.top == viewport.height;
  }
  if (!remake) return;
  current->Resize(size);
  other->Resize(size);
}

void LGDIRenderContextInfo::Flush() {
  // The synchronous flush waits until GDI+ has finished drawing, so the bitmap is complete before
  // it is read.
  if (GpGraphics* graphics = current->GetGraphics()) GdipFlush(graphics, Gdiplus::FlushIntentionSync);
  if (offscreen) return;
  GpGraphics* windowGraphics = nullptr;
  if (GdipCreateFromHWND(window, &windowGraphics) != Gdiplus::Ok) return;
  dirtyList.CopyToArray(presented);
  for (int i = presented.GetCount() - 1; i >= 0; --i) {
    const RectT<LONG>& rect = *presented.GetAtPtr(i);
    current->DrawPart(windowGraphics, PointT<LONG>(rect.x, rect.y), rect);
  }
  GdipDeleteGraphics(windowGraphics);
}

void LGDIRenderContextInfo::SwapSurfaces() {
  RCPtr<LGDIRendererOffscreenSurface> was = current;
  current = other;
  other = was;
}

}  // namespace ZQ
