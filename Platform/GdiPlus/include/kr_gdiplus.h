// The GDI+ stand-in's side door for its own drawing half: the premultiplied
// cairo surface of an image, made from its straight pixels.
#pragma once

#include <cairo.h>

#include "gdiplus.h"

namespace KrGdiPlus {

// A new cairo image surface (CAIRO_FORMAT_ARGB32, premultiplied) holding a
// copy of the image's pixels, to be destroyed by the caller; null for an
// image that is not live or is locked.
cairo_surface_t* CreateSurface(GpImage* image);

// The number of live images (for leak checks in tests).
size_t LiveImageCount();

}  // namespace KrGdiPlus

namespace KrGdiPlus {

// Counters of the drawing calls, for tests of what a renderer caches.
enum class Call : int {
  kDrawImage,         // every GdipDrawImage* call
  kDrawCachedBitmap,
  kCreateCachedBitmap,
  kCreateTexture,     // GdipCreateTexture and GdipCreateTexture2I
  kFillRectangle,     // GdipFillRectangle and GdipFillRectangleI
  kCreatePath,        // GdipCreatePath and GdipClonePath
  kAddPathPoints,     // GdipAddPathLine, GdipAddPathLine2, GdipAddPathPolygon
  kDrawPath,
  kFillPath,
  kTransformPath,
  kCount
};
int CallCount(Call call);
void ResetCallCounts();

// The resolution every graphics answers (GdipGetDpiX, GdipGetDpiY): 96
// until a test sets another.
void SetDpi(float dpi);

// Live graphics, pens, brushes, paths, matrices and cached bitmaps (for leak
// checks in tests).
size_t LiveObjectCount();

}  // namespace KrGdiPlus
