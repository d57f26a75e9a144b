// GDI+: the types of the flat interface (status codes, rectangles, pixel
// formats, locked bitmap data), declared from what the framework expects of
// them, and the flat calls (gdiplusflat.h).
//
// Pixels are 32-bit ARGB without premultiplication, stored in memory as the
// bytes blue, green, red, alpha. Only PixelFormat32bppARGB images exist here:
// every decoded image has that format, and the calls that take a format
// answer NotImplemented for any other.
#pragma once

#include "objidl.h"
#include "windows.h"

// Declared at global scope, so BitmapData has to write ::PixelFormat for the type of its member of
// the same name.
typedef INT PixelFormat;

#define PixelFormatIndexed 0x00010000
#define PixelFormatGDI 0x00020000
#define PixelFormatAlpha 0x00040000
#define PixelFormatPAlpha 0x00080000
#define PixelFormatExtended 0x00100000
#define PixelFormatCanonical 0x00200000
// Shares the value 0 with PixelFormatDontCare, so code cannot tell the two apart.
#define PixelFormatUndefined 0
#define PixelFormatDontCare 0
#define PixelFormat24bppRGB (8 | (24 << 8) | PixelFormatGDI)
#define PixelFormat32bppRGB (9 | (32 << 8) | PixelFormatGDI)
// The low byte is the format's index, the next byte the bits per pixel, and the flags start at bit
// 16. Here 10, 0x2000 and the three flags give 0x26200A, and (format >> 8) & 0xFF gives back 32.
#define PixelFormat32bppARGB (10 | (32 << 8) | PixelFormatAlpha | PixelFormatGDI | PixelFormatCanonical)
#define PixelFormat32bppPARGB (11 | (32 << 8) | PixelFormatAlpha | PixelFormatPAlpha | PixelFormatGDI)

namespace Gdiplus {

// Ok is zero, so any nonzero status is a failure.
enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
};

// Alpha is the top byte, then red, green and blue: 0x80FF0000 is half-transparent red. Stored
// little-endian it becomes 00 00 FF 80, the blue, green, red, alpha order of the pixels.
typedef DWORD ARGB;
typedef float REAL;

enum Unit { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2, UnitPoint = 3, UnitInch = 4, UnitDocument = 5,
            UnitMillimeter = 6 };
enum SmoothingMode { SmoothingModeInvalid = -1, SmoothingModeDefault = 0, SmoothingModeHighSpeed = 1,
                     SmoothingModeHighQuality = 2, SmoothingModeNone = 3, SmoothingModeAntiAlias = 4 };
enum InterpolationMode { InterpolationModeInvalid = -1, InterpolationModeDefault = 0,
                         InterpolationModeLowQuality = 1, InterpolationModeHighQuality = 2,
                         InterpolationModeBilinear = 3, InterpolationModeBicubic = 4,
                         InterpolationModeNearestNeighbor = 5, InterpolationModeHighQualityBilinear = 6,
                         InterpolationModeHighQualityBicubic = 7 };
enum PixelOffsetMode { PixelOffsetModeInvalid = -1, PixelOffsetModeDefault = 0, PixelOffsetModeHighSpeed = 1,
                       PixelOffsetModeHighQuality = 2, PixelOffsetModeNone = 3, PixelOffsetModeHalf = 4 };
enum CompositingMode { CompositingModeSourceOver = 0, CompositingModeSourceCopy = 1 };
// Prepend applies the new step before the existing matrix, Append after it. With a scale by 2 in
// place, translating by 10 takes x = 1 to 22 when prepended and to 12 when appended.
enum MatrixOrder { MatrixOrderPrepend = 0, MatrixOrderAppend = 1 };
// Alternate fills by the parity of edge crossings, Winding by a nonzero winding number. An area
// enclosed twice in the same direction is a hole under Alternate and filled under Winding.
enum FillMode { FillModeAlternate = 0, FillModeWinding = 1 };
enum WrapMode { WrapModeTile = 0, WrapModeTileFlipX = 1, WrapModeTileFlipY = 2, WrapModeTileFlipXY = 3,
                WrapModeClamp = 4 };
enum FlushIntention { FlushIntentionFlush = 0, FlushIntentionSync = 1 };
// Exclude keeps the existing area minus the new one; Complement keeps the new area minus the
// existing one. GdipSetClipRect takes just Replace and Intersect.
enum CombineMode { CombineModeReplace = 0, CombineModeIntersect = 1, CombineModeUnion = 2, CombineModeXor = 3,
                   CombineModeExclude = 4, CombineModeComplement = 5 };

// The values are bits, with BoldItalic being 1 | 2. Bold with underline is 5, which has no
// enumerator, and the font calls take the style as an INT.
enum FontStyle { FontStyleRegular = 0, FontStyleBold = 1, FontStyleItalic = 2, FontStyleBoldItalic = 3,
                 FontStyleUnderline = 4, FontStyleStrikeout = 8 };
enum StringTrimming { StringTrimmingNone = 0, StringTrimmingCharacter = 1, StringTrimmingWord = 2,
                      StringTrimmingEllipsisCharacter = 3, StringTrimmingEllipsisWord = 4,
                      StringTrimmingEllipsisPath = 5 };
// Bits to be combined with |, passed as the INT formatAttributes of GdipCreateStringFormat; both
// together are 0x1800.
enum StringFormatFlags { StringFormatFlagsNoWrap = 0x1000, StringFormatFlagsMeasureTrailingSpaces = 0x800 };

// A start and a count, not a start and an end: {6, 5} covers characters 6 to 10, the "world" of
// "hello world".
class CharacterRange {
 public:
  CharacterRange() = default;
  CharacterRange(INT first, INT length) : First(first), Length(length) {}
  INT First = 0;
  INT Length = 0;
};

class PointF {
 public:
  PointF() = default;
  PointF(REAL x, REAL y) : X(x), Y(y) {}
  REAL X = 0;
  REAL Y = 0;
};

class RectF {
 public:
  RectF() = default;
  RectF(REAL x, REAL y, REAL width, REAL height) : X(x), Y(y), Width(width), Height(height) {}
  REAL X = 0;
  REAL Y = 0;
  REAL Width = 0;
  REAL Height = 0;
};

// Holds a size, not a right and bottom edge: {10, 20, 30, 40} ends before x = 40 and y = 60. A
// default Rect is empty and is refused as a lock area; a null pointer is what selects the whole
// image.
class Rect {
 public:
  Rect() = default;
  Rect(INT x, INT y, INT width, INT height) : X(x), Y(y), Width(width), Height(height) {}
  INT X = 0;
  INT Y = 0;
  INT Width = 0;
  INT Height = 0;
};

// Bits for the flags of GdipBitmapLockBits; reading and writing together is 3. Without the write
// bit, changes to the locked copy are not carried back to the image.
enum ImageLockMode {
  ImageLockModeRead = 0x0001,
  ImageLockModeWrite = 0x0002,
  ImageLockModeUserInputBuf = 0x0004,
};

// Filled by GdipBitmapLockBits and handed back to GdipBitmapUnlockBits. Pixel (x, y) of the locked
// rectangle is at Scan0 + y * Stride + 4 * x, counted from the rectangle's corner, not the
// image's.
class BitmapData {
 public:
  UINT Width = 0;
  UINT Height = 0;
  // Bytes from one row to the next, not pixels: a lock 3 pixels wide has stride 12, so its pixel
  // (2, 1) starts at byte 20.
  INT Stride = 0;
  ::PixelFormat PixelFormat = PixelFormatUndefined;
  VOID* Scan0 = nullptr;
  UINT_PTR Reserved = 0;
};

}  // namespace Gdiplus

#include "gdiplusflat.h"
