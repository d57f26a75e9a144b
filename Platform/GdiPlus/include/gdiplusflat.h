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

// ---- Drawing: graphics of windows and images, pens, brushes, paths,
// matrices, cached bitmaps.
//
// A graphics draws on a window's memory image (kr_user32.h) or on an image.
// Every call checks its objects against the live ones of their kind and
// answers InvalidParameter for any other pointer; drawing on or from an
// image that is locked answers WrongState. Nothing throws.
//
// Geometry: the world transform maps world coordinates to device pixels;
// the clip is a rectangle in device pixels, taken through the world
// transform in force when it is set (its bounding box under rotation).
// Smoothing modes AntiAlias and HighQuality antialias edges, the others do
// not. Pixel offset modes Default, HighSpeed and None put pixel centres at
// whole coordinates for pens (a one-pixel line at y = 5 covers row 5); fills
// and images cover the pixels whose centres they contain. Pens of UnitWorld
// scale with the transform, pens of UnitPixel do not; lines end flat.
// Images are drawn only with source units of UnitPixel. A cached bitmap
// ignores the transform but for its translation, and the interpolation.
// The resolution of every graphics is 96 dots per inch unless a test sets
// another (kr_gdiplus.h).

class GpGraphics {
 protected:
  GpGraphics() = default;
  ~GpGraphics() = default;
};
class GpPen {
 protected:
  GpPen() = default;
  ~GpPen() = default;
};
class GpBrush {
 protected:
  GpBrush() = default;
  ~GpBrush() = default;
};
class GpSolidFill : public GpBrush {
 protected:
  GpSolidFill() = default;
  ~GpSolidFill() = default;
};
class GpTexture : public GpBrush {
 protected:
  GpTexture() = default;
  ~GpTexture() = default;
};
class GpPath {
 protected:
  GpPath() = default;
  ~GpPath() = default;
};
class GpMatrix {
 protected:
  GpMatrix() = default;
  ~GpMatrix() = default;
};
class GpCachedBitmap {
 protected:
  GpCachedBitmap() = default;
  ~GpCachedBitmap() = default;
};
class GpImageAttributes;

typedef Gdiplus::REAL REAL;
typedef Gdiplus::Unit GpUnit;
typedef Gdiplus::MatrixOrder GpMatrixOrder;
typedef Gdiplus::FillMode GpFillMode;
typedef Gdiplus::WrapMode GpWrapMode;
typedef Gdiplus::FlushIntention GpFlushIntention;
typedef Gdiplus::CombineMode GpCombineMode;
typedef Gdiplus::PointF GpPointF;
typedef Gdiplus::RectF GpRectF;
typedef BOOL(WINAPI* DrawImageAbort)(VOID*);

extern "C" {

// A null window is the screen (nothing drawn there is kept).
GpStatus WINGDIPAPI GdipCreateFromHWND(HWND hwnd, GpGraphics** graphics);
GpStatus WINGDIPAPI GdipGetImageGraphicsContext(GpImage* image, GpGraphics** graphics);
GpStatus WINGDIPAPI GdipDeleteGraphics(GpGraphics* graphics);
// A bitmap of the size to draw on that graphics (32-bit ARGB, transparent).
GpStatus WINGDIPAPI GdipCreateBitmapFromGraphics(INT width, INT height, GpGraphics* target, GpBitmap** bitmap);

GpStatus WINGDIPAPI GdipSetSmoothingMode(GpGraphics* graphics, Gdiplus::SmoothingMode mode);
GpStatus WINGDIPAPI GdipGetSmoothingMode(GpGraphics* graphics, Gdiplus::SmoothingMode* mode);
GpStatus WINGDIPAPI GdipSetInterpolationMode(GpGraphics* graphics, Gdiplus::InterpolationMode mode);
GpStatus WINGDIPAPI GdipGetInterpolationMode(GpGraphics* graphics, Gdiplus::InterpolationMode* mode);
GpStatus WINGDIPAPI GdipSetPixelOffsetMode(GpGraphics* graphics, Gdiplus::PixelOffsetMode mode);
GpStatus WINGDIPAPI GdipGetPixelOffsetMode(GpGraphics* graphics, Gdiplus::PixelOffsetMode* mode);
GpStatus WINGDIPAPI GdipSetCompositingMode(GpGraphics* graphics, Gdiplus::CompositingMode mode);
GpStatus WINGDIPAPI GdipGetCompositingMode(GpGraphics* graphics, Gdiplus::CompositingMode* mode);
GpStatus WINGDIPAPI GdipGetDpiX(GpGraphics* graphics, REAL* dpi);
GpStatus WINGDIPAPI GdipGetDpiY(GpGraphics* graphics, REAL* dpi);

GpStatus WINGDIPAPI GdipResetWorldTransform(GpGraphics* graphics);
GpStatus WINGDIPAPI GdipSetWorldTransform(GpGraphics* graphics, GpMatrix* matrix);
GpStatus WINGDIPAPI GdipGetWorldTransform(GpGraphics* graphics, GpMatrix* matrix);
GpStatus WINGDIPAPI GdipTranslateWorldTransform(GpGraphics* graphics, REAL dx, REAL dy, GpMatrixOrder order);
GpStatus WINGDIPAPI GdipScaleWorldTransform(GpGraphics* graphics, REAL sx, REAL sy, GpMatrixOrder order);

// Only CombineModeReplace and CombineModeIntersect.
GpStatus WINGDIPAPI GdipSetClipRect(GpGraphics* graphics, REAL x, REAL y, REAL width, REAL height,
                                    GpCombineMode combineMode);
GpStatus WINGDIPAPI GdipResetClip(GpGraphics* graphics);
// The clip's bounds in world coordinates ({-4194304, -4194304, 8388608,
// 8388608} without a clip).
GpStatus WINGDIPAPI GdipGetClipBounds(GpGraphics* graphics, GpRectF* rect);

// Every pixel inside the clip becomes the colour (the transform does not
// apply).
GpStatus WINGDIPAPI GdipGraphicsClear(GpGraphics* graphics, Gdiplus::ARGB color);
// A window's graphics puts what was drawn on the display (kr_user32.h).
GpStatus WINGDIPAPI GdipFlush(GpGraphics* graphics, GpFlushIntention intention);

GpStatus WINGDIPAPI GdipCreatePen1(Gdiplus::ARGB color, REAL width, GpUnit unit, GpPen** pen);
GpStatus WINGDIPAPI GdipDeletePen(GpPen* pen);
GpStatus WINGDIPAPI GdipCreateSolidFill(Gdiplus::ARGB color, GpSolidFill** brush);
// The brush repeats that rectangle of the image (copied at creation) from
// the world origin.
GpStatus WINGDIPAPI GdipCreateTexture(GpImage* image, GpWrapMode wrapMode, GpTexture** texture);
GpStatus WINGDIPAPI GdipCreateTexture2I(GpImage* image, GpWrapMode wrapMode, INT x, INT y, INT width, INT height,
                                        GpTexture** texture);
GpStatus WINGDIPAPI GdipDeleteBrush(GpBrush* brush);

GpStatus WINGDIPAPI GdipDrawRectangleI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height);
GpStatus WINGDIPAPI GdipFillRectangleI(GpGraphics* graphics, GpBrush* brush, INT x, INT y, INT width, INT height);
GpStatus WINGDIPAPI GdipFillRectangle(GpGraphics* graphics, GpBrush* brush, REAL x, REAL y, REAL width,
                                      REAL height);
GpStatus WINGDIPAPI GdipDrawLine(GpGraphics* graphics, GpPen* pen, REAL x1, REAL y1, REAL x2, REAL y2);
GpStatus WINGDIPAPI GdipDrawLineI(GpGraphics* graphics, GpPen* pen, INT x1, INT y1, INT x2, INT y2);

// The whole image at its own size.
GpStatus WINGDIPAPI GdipDrawImageI(GpGraphics* graphics, GpImage* image, INT x, INT y);
GpStatus WINGDIPAPI GdipDrawImage(GpGraphics* graphics, GpImage* image, REAL x, REAL y);
// The whole image stretched into the rectangle.
GpStatus WINGDIPAPI GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, INT x, INT y, INT width, INT height);
// The source rectangle of the image, unscaled, at the point.
GpStatus WINGDIPAPI GdipDrawImagePointRect(GpGraphics* graphics, GpImage* image, REAL x, REAL y, REAL srcx,
                                           REAL srcy, REAL srcwidth, REAL srcheight, GpUnit srcUnit);
GpStatus WINGDIPAPI GdipDrawImagePointRectI(GpGraphics* graphics, GpImage* image, INT x, INT y, INT srcx, INT srcy,
                                            INT srcwidth, INT srcheight, GpUnit srcUnit);
// The source rectangle stretched into the destination rectangle.
GpStatus WINGDIPAPI GdipDrawImageRectRect(GpGraphics* graphics, GpImage* image, REAL dstx, REAL dsty,
                                          REAL dstwidth, REAL dstheight, REAL srcx, REAL srcy, REAL srcwidth,
                                          REAL srcheight, GpUnit srcUnit,
                                          GDIPCONST GpImageAttributes* imageAttributes, DrawImageAbort callback,
                                          VOID* callbackData);
GpStatus WINGDIPAPI GdipDrawImageRectRectI(GpGraphics* graphics, GpImage* image, INT dstx, INT dsty, INT dstwidth,
                                           INT dstheight, INT srcx, INT srcy, INT srcwidth, INT srcheight,
                                           GpUnit srcUnit, GDIPCONST GpImageAttributes* imageAttributes,
                                           DrawImageAbort callback, VOID* callbackData);

// A copy of the bitmap's pixels prepared for drawing on that graphics.
GpStatus WINGDIPAPI GdipCreateCachedBitmap(GpBitmap* bitmap, GpGraphics* graphics, GpCachedBitmap** cachedBitmap);
GpStatus WINGDIPAPI GdipDeleteCachedBitmap(GpCachedBitmap* cachedBitmap);
GpStatus WINGDIPAPI GdipDrawCachedBitmap(GpGraphics* graphics, GpCachedBitmap* cachedBitmap, INT x, INT y);

// Paths: figures of points. AddPathLine and AddPathLine2 continue the open
// figure; AddPathPolygon adds a closed one; StartPathFigure ends the open one.
GpStatus WINGDIPAPI GdipCreatePath(GpFillMode brushMode, GpPath** path);
GpStatus WINGDIPAPI GdipDeletePath(GpPath* path);
GpStatus WINGDIPAPI GdipClonePath(GpPath* path, GpPath** clonePath);
GpStatus WINGDIPAPI GdipStartPathFigure(GpPath* path);
GpStatus WINGDIPAPI GdipClosePathFigure(GpPath* path);
GpStatus WINGDIPAPI GdipAddPathLine(GpPath* path, REAL x1, REAL y1, REAL x2, REAL y2);
GpStatus WINGDIPAPI GdipAddPathLine2(GpPath* path, GDIPCONST GpPointF* points, INT count);
GpStatus WINGDIPAPI GdipAddPathPolygon(GpPath* path, GDIPCONST GpPointF* points, INT count);
GpStatus WINGDIPAPI GdipGetPointCount(GpPath* path, INT* count);
// A null matrix leaves the path as it is.
GpStatus WINGDIPAPI GdipTransformPath(GpPath* path, GpMatrix* matrix);
GpStatus WINGDIPAPI GdipDrawPath(GpGraphics* graphics, GpPen* pen, GpPath* path);
GpStatus WINGDIPAPI GdipFillPath(GpGraphics* graphics, GpBrush* brush, GpPath* path);
GpStatus WINGDIPAPI GdipDrawPolygon(GpGraphics* graphics, GpPen* pen, GDIPCONST GpPointF* points, INT count);
GpStatus WINGDIPAPI GdipFillPolygon(GpGraphics* graphics, GpBrush* brush, GDIPCONST GpPointF* points, INT count,
                                    GpFillMode fillMode);

// Matrices map (x, y) to (x m11 + y m21 + dx, x m12 + y m22 + dy).
GpStatus WINGDIPAPI GdipCreateMatrix(GpMatrix** matrix);
GpStatus WINGDIPAPI GdipCreateMatrix2(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy, GpMatrix** matrix);
GpStatus WINGDIPAPI GdipDeleteMatrix(GpMatrix* matrix);
GpStatus WINGDIPAPI GdipScaleMatrix(GpMatrix* matrix, REAL scaleX, REAL scaleY, GpMatrixOrder order);
GpStatus WINGDIPAPI GdipTranslateMatrix(GpMatrix* matrix, REAL offsetX, REAL offsetY, GpMatrixOrder order);
// Six values: m11, m12, m21, m22, dx, dy.
GpStatus WINGDIPAPI GdipGetMatrixElements(GDIPCONST GpMatrix* matrix, REAL* matrixOut);

}  // extern "C"

// ---- Text: font families, fonts, string formats, measuring and drawing,
// over fontconfig, FreeType and cairo.
//
// A family is found by its exact name (ignoring case) or by a name that
// fontconfig makes a metric alias of it ("Arial" is Liberation Sans where
// that is installed); any other name answers FontFamilyNotFound. The
// generic sans-serif family is fontconfig's "sans-serif". Em height, cell
// ascent and cell descent come from the font's head and OS/2 tables (the
// Windows ascent and descent), the line spacing from its hhea table (at
// least ascent plus descent). Font sizes are in pixels (UnitPixel and
// UnitWorld) or points (UnitPoint, 96 dots per inch).
//
// Strings are measured and drawn on one line (no wrapping) from the layout
// rectangle's top left corner, the baseline one cell ascent below it. A
// measured range is as wide as its characters' advances, trailing spaces
// counted only with StringFormatFlagsMeasureTrailingSpaces; it is as high
// as the font's line spacing.

class GpFontFamily {
 protected:
  GpFontFamily() = default;
  ~GpFontFamily() = default;
};
class GpFontCollection;
class GpFont {
 protected:
  GpFont() = default;
  ~GpFont() = default;
};
class GpStringFormat {
 protected:
  GpStringFormat() = default;
  ~GpStringFormat() = default;
};
class GpRegion {
 protected:
  GpRegion() = default;
  ~GpRegion() = default;
};
typedef WORD LANGID;
typedef uint16_t UINT16;
typedef Gdiplus::CharacterRange GpCharacterRange;
#define LF_FACESIZE 32

extern "C" {

// The collection must be null (the installed fonts).
GpStatus WINGDIPAPI GdipCreateFontFamilyFromName(GDIPCONST WCHAR* name, GpFontCollection* fontCollection,
                                                 GpFontFamily** fontFamily);
GpStatus WINGDIPAPI GdipGetGenericFontFamilySansSerif(GpFontFamily** nativeFamily);
GpStatus WINGDIPAPI GdipDeleteFontFamily(GpFontFamily* fontFamily);
// The family's own name (at most LF_FACESIZE characters with the null).
GpStatus WINGDIPAPI GdipGetFamilyName(GDIPCONST GpFontFamily* family, WCHAR name[LF_FACESIZE], LANGID language);
GpStatus WINGDIPAPI GdipGetEmHeight(GDIPCONST GpFontFamily* family, INT style, UINT16* emHeight);
GpStatus WINGDIPAPI GdipGetCellAscent(GDIPCONST GpFontFamily* family, INT style, UINT16* cellAscent);
GpStatus WINGDIPAPI GdipGetCellDescent(GDIPCONST GpFontFamily* family, INT style, UINT16* cellDescent);
GpStatus WINGDIPAPI GdipGetLineSpacing(GDIPCONST GpFontFamily* family, INT style, UINT16* lineSpacing);

GpStatus WINGDIPAPI GdipCreateFont(GDIPCONST GpFontFamily* fontFamily, REAL emSize, INT style, INT unit,
                                   GpFont** font);
GpStatus WINGDIPAPI GdipDeleteFont(GpFont* font);
// The line spacing in pixels at that resolution.
GpStatus WINGDIPAPI GdipGetFontHeightGivenDPI(GDIPCONST GpFont* font, REAL dpi, REAL* height);

GpStatus WINGDIPAPI GdipCreateStringFormat(INT formatAttributes, LANGID language, GpStringFormat** format);
GpStatus WINGDIPAPI GdipDeleteStringFormat(GpStringFormat* format);
GpStatus WINGDIPAPI GdipSetStringFormatTrimming(GpStringFormat* format, Gdiplus::StringTrimming trimming);
GpStatus WINGDIPAPI GdipSetStringFormatMeasurableCharacterRanges(GpStringFormat* format, INT rangeCount,
                                                                 GDIPCONST GpCharacterRange* ranges);

GpStatus WINGDIPAPI GdipCreateRegion(GpRegion** region);
GpStatus WINGDIPAPI GdipDeleteRegion(GpRegion* region);
GpStatus WINGDIPAPI GdipGetRegionBounds(GpRegion* region, GpGraphics* graphics, GpRectF* rect);

// One region per measurable range of the format (regionCount of them); a
// length of -1 measures up to the string's null.
GpStatus WINGDIPAPI GdipMeasureCharacterRanges(GpGraphics* graphics, GDIPCONST WCHAR* string, INT length,
                                               GDIPCONST GpFont* font, GDIPCONST GpRectF& layoutRect,
                                               GDIPCONST GpStringFormat* stringFormat, INT regionCount,
                                               GpRegion** regions);
// A null format is the default one.
GpStatus WINGDIPAPI GdipDrawString(GpGraphics* graphics, GDIPCONST WCHAR* string, INT length,
                                   GDIPCONST GpFont* font, GDIPCONST GpRectF* layoutRect,
                                   GDIPCONST GpStringFormat* stringFormat, GDIPCONST GpBrush* brush);

}  // extern "C"
