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
