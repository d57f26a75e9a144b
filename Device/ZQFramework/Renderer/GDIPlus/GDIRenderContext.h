// The GDI+ renderer's drawing targets. A context owns two offscreen bitmaps
// of its viewport's size: every drawing of a frame goes into the current
// one, which keeps its pixels from frame to frame, and at the end of the
// frame only the dirty rectangles are copied to the window. The other
// bitmap serves CopySurface, which moves an offscreen context's content.
#pragma once

#include "Renderer/Renderer.h"
#include "Utilities/Storage/Array.h"
#include "gdiplus.h"

namespace ZQ {

// One offscreen bitmap, made compatible with a graphics of its window, with
// a graphics of its own kept for its life (so its world transform and clip
// persist between frames).
class LGDIRendererOffscreenSurface : public LRefCountedObject {
 public:
  static RCPtr<LGDIRendererOffscreenSurface> Create(const PointT<LONG>& size, HWND window);
  ~LGDIRendererOffscreenSurface() override;

  // Deletes the graphics and the bitmap and makes them anew at the size (a
  // side of 0 or less becomes 1). A bitmap that cannot be made stays null.
  ZQRESULT Resize(const PointT<LONG>& size);
  // The bitmap's bounds; {0, 0} without a bitmap.
  PointT<LONG> GetSize() const;
  // Draws that rectangle of the bitmap unscaled at the point of graphics.
  GpStatus DrawPart(GpGraphics* graphics, const PointT<LONG>& point, const RectT<LONG>& source) const;
  GpBitmap* GetBitmap() const { return bitmap; }
  GpGraphics* GetGraphics() const { return graphics; }

 private:
  explicit LGDIRendererOffscreenSurface(HWND window) : window(window) {}
  void DeleteObjects();

  HWND window = nullptr;
  GpGraphics* graphics = nullptr;
  GpBitmap* bitmap = nullptr;
};

class LGDIRenderContextInfo : public LRenderContextInfo {
 public:
  // Both surfaces are made at the viewport's size.
  LGDIRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen);
  ~LGDIRenderContextInfo() override;

  // 4096 x 4096.
  PointT<LONG> GetMaxSurfaceSize() const override { return PointT<LONG>(4096, 4096); }

  // Both surfaces are made anew (their content lost) when the current one is
  // not the viewport's size, or when the dirty list is exactly one rectangle
  // equal to the whole viewport.
  void CheckSurfaces();
  // Flushes the current surface's graphics; a window context then copies
  // each dirty rectangle, last to first, from the current surface to the
  // same place on its window. Offscreen contexts are never presented.
  void Flush();
  void SwapSurfaces();
  GpGraphics* GetGraphics() const { return current ? current->GetGraphics() : nullptr; }
  LGDIRendererOffscreenSurface* GetCurrentSurface() const { return current.Get(); }
  LGDIRendererOffscreenSurface* GetOtherSurface() const { return other.Get(); }

 private:
  RCPtr<LGDIRendererOffscreenSurface> current;
  RCPtr<LGDIRendererOffscreenSurface> other;
  // Flush's copy of the dirty list, kept so that its room is reused.
  ArrayBuffer<RectT<LONG>> presented;
};

}  // namespace ZQ
