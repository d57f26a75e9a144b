// The GDI+ flat calls: images and bitmaps.
//
// Images are opaque objects made by the creating calls and ended by
// GdipDisposeImage. Every call checks its image against the live ones and
// answers InvalidParameter for any other pointer (a disposed image among
// them), for null outputs, and for a rectangle that does not lie wholly
// inside the image (also one of zero or negative size).
//
// Locking: one lock at a time per image; a second answers WrongState, and so
// do reading a pixel and cloning while the image is locked. A lock hands out
// a copy of the rectangle's pixels (stride 4 x width); unlocking a lock taken
// with ImageLockModeWrite writes the copy back.
//
// Decoding: PNG files and streams. The stream is read whole at creation and
// not kept; a file or stream that holds no PNG image answers
// UnknownImageFormat, a file that cannot be read Win32Error.
#pragma once

#include "gdiplus.h"

typedef Gdiplus::Status GpStatus;
typedef Gdiplus::Rect GpRect;

class GpImage {
 protected:
  GpImage() = default;
  ~GpImage() = default;
};
class GpBitmap : public GpImage {
 protected:
  GpBitmap() = default;
  ~GpBitmap() = default;
};

#define WINGDIPAPI WINAPI
#define GDIPCONST const

extern "C" {

GpStatus WINGDIPAPI GdipCreateBitmapFromFile(GDIPCONST WCHAR* filename, GpBitmap** bitmap);
GpStatus WINGDIPAPI GdipCreateBitmapFromStream(IStream* stream, GpBitmap** bitmap);
// Without scan0 the image owns zeroed pixels; with it the image reads and
// writes the caller's memory, which must outlive it (stride at least
// 4 x width, a multiple of 4).
GpStatus WINGDIPAPI GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format,
                                              BYTE* scan0, GpBitmap** bitmap);
GpStatus WINGDIPAPI GdipCloneBitmapAreaI(INT x, INT y, INT width, INT height, PixelFormat format,
                                         GpBitmap* srcBitmap, GpBitmap** dstBitmap);
GpStatus WINGDIPAPI GdipDisposeImage(GpImage* image);

GpStatus WINGDIPAPI GdipGetImageWidth(GpImage* image, UINT* width);
GpStatus WINGDIPAPI GdipGetImageHeight(GpImage* image, UINT* height);
GpStatus WINGDIPAPI GdipGetImagePixelFormat(GpImage* image, PixelFormat* format);

GpStatus WINGDIPAPI GdipBitmapGetPixel(GpBitmap* bitmap, INT x, INT y, Gdiplus::ARGB* color);
// A null rect locks the whole image.
GpStatus WINGDIPAPI GdipBitmapLockBits(GpBitmap* bitmap, GDIPCONST GpRect* rect, UINT flags,
                                       PixelFormat format, Gdiplus::BitmapData* lockedBitmapData);
GpStatus WINGDIPAPI GdipBitmapUnlockBits(GpBitmap* bitmap, Gdiplus::BitmapData* lockedBitmapData);

}  // extern "C"
