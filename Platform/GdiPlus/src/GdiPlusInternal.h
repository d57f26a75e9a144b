// What the two halves of the GDI+ stand-in share: the image object, the
// table of live images, and the premultiplied cairo surface each image keeps
// for drawing.
//
// An image's pixels are straight ARGB (what the flat interface hands out);
// drawing happens on a premultiplied cairo surface of the same size, made on
// first use and kept for the image's life. Whichever side was written last
// is the fresh one, and the other is brought up to date when it is next
// read: pixel reads call SyncPixels, drawing calls SurfaceForRead or
// SurfaceForWrite. A bitmap over the caller's memory (Scan0) is read afresh
// each time and written back after every draw, since the caller may touch
// its memory at any time.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>

#include "gdiplus.h"

namespace KrGdiPlus {

class Image final : public GpBitmap {
 public:
  enum class Fresh { kPixels, kSurface, kBoth };

  ~Image();

  INT width = 0;
  INT height = 0;
  PixelFormat format = PixelFormat32bppARGB;
  // The pixels: owned, or the caller's memory of a Scan0 bitmap.
  std::unique_ptr<BYTE[]> owned;
  BYTE* pixels = nullptr;
  INT stride = 0;
  // The lock, while one is held.
  bool locked = false;
  UINT lockFlags = 0;
  Gdiplus::Rect lockRect;
  // The copy a lock hands out, freed when it is unlocked.
  std::unique_ptr<BYTE[]> lockCopy;
  // The premultiplied drawing surface, or null until first drawn with.
  cairo_surface_t* surface = nullptr;
  Fresh fresh = Fresh::kPixels;

  BYTE* Row(INT y) const { return pixels + static_cast<ptrdiff_t>(y) * stride; }
  bool External() const { return !owned; }
};

// The live image behind a pointer, or null.
Image* Live(const GpImage* image);
// Lists the image as live and hands it out.
GpStatus Publish(std::unique_ptr<Image> image, GpBitmap** out);
// An image of the given size that owns zeroed pixels, or null (status says
// why).
std::unique_ptr<Image> NewImage(INT width, INT height, GpStatus* status);

// Brings the straight pixels up to date from the surface.
void SyncPixels(Image& image);
// The surface, up to date, for reading; null when it cannot be made.
cairo_surface_t* SurfaceForRead(Image& image);
// The surface, up to date, about to be drawn on (the pixels become stale).
cairo_surface_t* SurfaceForWrite(Image& image);
// After drawing on the surface: a Scan0 bitmap gets its pixels back at once.
void AfterWrite(Image& image);

// Copies between straight pixels and a premultiplied surface.
void StraightToPremultiplied(const BYTE* in, INT inStride, BYTE* out, int outStride, INT width, INT height);
void PremultipliedToStraight(const BYTE* in, int inStride, BYTE* out, INT outStride, INT width, INT height);

}  // namespace KrGdiPlus
