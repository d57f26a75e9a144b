// GDI+ images and bitmaps: decoding (libpng), pixel storage, locking,
// cloning, pixel reads, and the premultiplied cairo surface of an image.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "GdiPlusInternal.h"
#include "kr_gdiplus.h"

namespace {

using namespace Gdiplus;
using KrGdiPlus::Image;
using KrGdiPlus::Live;
using KrGdiPlus::NewImage;
using KrGdiPlus::Publish;
using KrGdiPlus::SyncPixels;

// Larger images are refused (OutOfMemory): 16384 x 16384 pixels.
constexpr int64_t kMaxPixels = int64_t{16384} * 16384;
// Streams longer than this are not read to their end.
constexpr size_t kMaxStreamBytes = size_t{1} << 30;

// The live table is what turns a raw GDI+ handle back into an object: an address counts as an
// image only while it stands in this set. Each lookup, insert and erase takes the mutex.
struct Images {
  std::mutex mutex;
  std::unordered_set<const GpImage*> live;
};

// The table is allocated once and never deleted, so it can still be used while other static
// objects are being destroyed at exit.
Images& GetImages() {
  static Images* images = new Images();
  return *images;
}

}  // namespace

namespace KrGdiPlus {

// This drops only the image's own reference to the surface. A graphics made from the image holds
// another, so the surface itself can outlive the image.
Image::~Image() {
  if (surface) cairo_surface_destroy(surface);
}

// The pointer is compared with the table before anything is read through it, so a disposed or
// foreign address gives null, not an access to freed memory. The downcast holds because Publish is
// what fills the table, and it takes Image objects.
Image* Live(const GpImage* image) {
  if (!image) return nullptr;
  Images& all = GetImages();
  std::lock_guard lock(all.mutex);
  return all.live.count(image) ? static_cast<Image*>(const_cast<GpImage*>(image)) : nullptr;
}

// Ownership passes from the unique_ptr to the table and the caller's handle; from here on
// GdipDisposeImage is what ends the image. The handle is stored before release() empties the
// pointer.
GpStatus Publish(std::unique_ptr<Image> image, GpBitmap** out) {
  Images& all = GetImages();
  std::lock_guard lock(all.mutex);
  *out = image.get();
  all.live.insert(image.release());
  return Ok;
}

// The status is set ahead of each test, so every early return already carries its reason. The
// product is taken in 64 bits, and the limit also keeps the stride in range: at most 2^28 pixels
// wide gives a stride of 2^30, which fits an INT.
std::unique_ptr<Image> NewImage(INT width, INT height, GpStatus* status) {
  *status = InvalidParameter;
  if (width <= 0 || height <= 0) return nullptr;
  *status = OutOfMemory;
  if (int64_t{width} * height > kMaxPixels) return nullptr;
  auto image = std::make_unique<Image>();
  image->width = width;
  image->height = height;
  image->stride = width * 4;
  const size_t bytes = static_cast<size_t>(image->stride) * static_cast<size_t>(height);
  // The trailing parentheses zero the memory, so a new image starts fully transparent. The nothrow
  // form turns a failed allocation into the OutOfMemory status already set above.
  image->owned.reset(new (std::nothrow) BYTE[bytes]());
  if (!image->owned) return nullptr;
  image->pixels = image->owned.get();
  *status = Ok;
  return image;
}

// The input is read as bytes B, G, R, A, while the output is written as whole 32-bit words with
// alpha on top, which is how cairo defines ARGB32. Each side keeps its own stride, since cairo may
// pad its rows.
void StraightToPremultiplied(const BYTE* in, INT inStride, BYTE* out, int outStride, INT width, INT height) {
  for (INT y = 0; y < height; ++y) {
    const BYTE* p = in + static_cast<ptrdiff_t>(y) * inStride;
    auto* q = reinterpret_cast<uint32_t*>(out + static_cast<ptrdiff_t>(y) * outStride);
    for (INT x = 0; x < width; ++x, p += 4) {
      const uint32_t a = p[3];
      // This scales by alpha with rounding: colour 200 at alpha 128 gives (25600 + 127) / 255 =
      // 100. At alpha 255 the value comes back unchanged, and at alpha 0 it becomes 0.
      auto premultiply = [a](uint32_t c) { return (c * a + 127) / 255; };
      q[x] = a << 24 | premultiply(p[2]) << 16 | premultiply(p[1]) << 8 | premultiply(p[0]);
    }
  }
}

void PremultipliedToStraight(const BYTE* in, int inStride, BYTE* out, INT outStride, INT width, INT height) {
  for (INT y = 0; y < height; ++y) {
    const auto* p = reinterpret_cast<const uint32_t*>(in + static_cast<ptrdiff_t>(y) * inStride);
    BYTE* q = out + static_cast<ptrdiff_t>(y) * outStride;
    for (INT x = 0; x < width; ++x, q += 4) {
      const uint32_t v = p[x];
      const uint32_t a = v >> 24;
      // The inverse of the scaling above: 50 at alpha 100 gives (12750 + 50) / 100 = 128. Alpha 0
      // would divide by zero and holds no colour, so it gives 0. The min catches a colour greater
      // than its alpha, such as 120 at alpha 100, which would come to 306 and not fit a byte.
      auto straight = [a](uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
      q[0] = static_cast<BYTE>(straight(v & 0xFF));
      q[1] = static_cast<BYTE>(straight(v >> 8 & 0xFF));
      q[2] = static_cast<BYTE>(straight(v >> 16 & 0xFF));
      q[3] = static_cast<BYTE>(a);
    }
  }
}

// This does nothing unless the surface alone is fresh, so readers can call it each time at little
// cost. The flush makes cairo finish pending drawing before its memory is read directly.
void SyncPixels(Image& image) {
  if (image.fresh != Image::Fresh::kSurface || !image.surface) return;
  cairo_surface_flush(image.surface);
  PremultipliedToStraight(cairo_image_surface_get_data(image.surface), cairo_image_surface_get_stride(image.surface),
                          image.pixels, image.stride, image.width, image.height);
  image.fresh = Image::Fresh::kBoth;
}

cairo_surface_t* SurfaceForRead(Image& image) {
  if (!image.surface) {
    cairo_surface_t* made = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
    if (cairo_surface_status(made) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(made);
      return nullptr;
    }
    image.surface = made;
    // The new surface is blank, so the pixels are declared the fresh side, which forces the copy
    // below.
    image.fresh = Image::Fresh::kPixels;
  }
  // An external bitmap is copied again even when both sides are thought equal, because its owner
  // may have changed the memory. The exception is a surface holding drawing not yet written back:
  // copying then would wipe that drawing out.
  if (image.fresh == Image::Fresh::kPixels || (image.External() && image.fresh != Image::Fresh::kSurface)) {
    cairo_surface_flush(image.surface);
    StraightToPremultiplied(image.pixels, image.stride, cairo_image_surface_get_data(image.surface),
                            cairo_image_surface_get_stride(image.surface), image.width, image.height);
    // Cairo has to be told that its memory was changed from outside, or it may go on using what it
    // derived from the old content.
    cairo_surface_mark_dirty(image.surface);
    image.fresh = Image::Fresh::kBoth;
  }
  return image.surface;
}

// The surface is refreshed before it is marked as the newer side, because drawing usually blends
// with or covers only part of what is there.
cairo_surface_t* SurfaceForWrite(Image& image) {
  cairo_surface_t* surface = SurfaceForRead(image);
  if (surface) image.fresh = Image::Fresh::kSurface;
  return surface;
}

void AfterWrite(Image& image) {
  // An image that owns its pixels stays stale here until something reads them, so a run of draws
  // costs one conversion and not one for each draw.
  if (image.External()) SyncPixels(image);
}

}  // namespace KrGdiPlus

namespace {

// True when the rectangle lies wholly inside the image and is not empty.
bool Inside(const Image& image, INT x, INT y, INT width, INT height) {
  // The sums are taken in 64 bits, so a large x plus a large width cannot wrap round and pass the
  // test.
  return x >= 0 && y >= 0 && width > 0 && height > 0 && int64_t{x} + width <= image.width &&
         int64_t{y} + height <= image.height;
}

// Reading goes in two steps: the header gives the size, which is checked before memory is taken,
// then the rows are decoded straight into the new image. The early exits after the header release
// libpng's state with png_image_free.
GpStatus Decode(const BYTE* bytes, size_t size, GpBitmap** out) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes, size)) return UnknownImageFormat;
  png.format = PNG_FORMAT_BGRA;  // straight alpha, bytes B, G, R, A
  if (png.width == 0 || png.height == 0 || png.width > 0x7FFFFFFF || png.height > 0x7FFFFFFF ||
      static_cast<int64_t>(png.width) * png.height > kMaxPixels) {
    png_image_free(&png);
    return OutOfMemory;
  }
  GpStatus status;
  std::unique_ptr<Image> image = NewImage(static_cast<INT>(png.width), static_cast<INT>(png.height), &status);
  if (!image) {
    png_image_free(&png);
    return status;
  }
  if (!png_image_finish_read(&png, nullptr, image->pixels, image->stride, nullptr)) {
    png_image_free(&png);
    return UnknownImageFormat;
  }
  return Publish(std::move(image), out);
}

}  // namespace

extern "C" {

GpStatus WINGDIPAPI GdipCreateBitmapFromFile(GDIPCONST WCHAR* filename, GpBitmap** bitmap) {
  if (!filename || !bitmap) return InvalidParameter;
  *bitmap = nullptr;
  HANDLE file = CreateFileW(filename, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Win32Error;
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  std::vector<BYTE> bytes;
  // The size must fit the low 32 bits; a file of 4 GB or more has a nonzero high part and is
  // refused. An empty file skips ReadFile and goes on to Decode with no bytes.
  bool read = low != INVALID_FILE_SIZE && high == 0;
  if (read) {
    bytes.resize(low);
    DWORD got = 0;
    read = low == 0 || (ReadFile(file, bytes.data(), low, &got, nullptr) && got == low);
  }
  CloseHandle(file);
  if (!read) return Win32Error;
  return Decode(bytes.data(), bytes.size(), bitmap);
}

GpStatus WINGDIPAPI GdipCreateBitmapFromStream(IStream* stream, GpBitmap** bitmap) {
  if (!stream || !bitmap) return InvalidParameter;
  *bitmap = nullptr;
  std::vector<BYTE> bytes;
  BYTE chunk[16384];
  for (;;) {
    ULONG got = 0;
    // A short read does not end the loop; only a read of zero bytes does, so a stream may deliver
    // its data in pieces of varying size.
    if (FAILED(stream->Read(chunk, sizeof chunk, &got))) return Win32Error;
    if (got == 0) break;
    if (bytes.size() + got > kMaxStreamBytes) return OutOfMemory;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return Decode(bytes.data(), bytes.size(), bitmap);
}

GpStatus WINGDIPAPI GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format,
                                              BYTE* scan0, GpBitmap** bitmap) {
  if (!bitmap) return InvalidParameter;
  *bitmap = nullptr;
  if (width <= 0 || height <= 0) return InvalidParameter;
  if (format != PixelFormat32bppARGB) return NotImplemented;
  // Without memory from the caller the stride is ignored and the image gets zeroed pixels of its
  // own, with a stride of width * 4.
  if (!scan0) {
    GpStatus status;
    std::unique_ptr<Image> image = NewImage(width, height, &status);
    return image ? Publish(std::move(image), bitmap) : status;
  }
  if (stride < 0 || stride % 4 != 0 || int64_t{stride} < int64_t{width} * 4) return InvalidParameter;
  if (int64_t{width} * height > kMaxPixels) return OutOfMemory;
  auto image = std::make_unique<Image>();
  image->width = width;
  image->height = height;
  image->stride = stride;
  // The caller's memory is used in place and is not owned: leaving `owned` empty is what makes
  // External() true, and the memory has to stay valid as long as the image is in use.
  image->pixels = scan0;
  return Publish(std::move(image), bitmap);
}

GpStatus WINGDIPAPI GdipCloneBitmapAreaI(INT x, INT y, INT width, INT height, PixelFormat format,
                                         GpBitmap* srcBitmap, GpBitmap** dstBitmap) {
  Image* source = Live(srcBitmap);
  if (!source || !dstBitmap) return InvalidParameter;
  *dstBitmap = nullptr;
  if (!Inside(*source, x, y, width, height)) return InvalidParameter;
  if (format != PixelFormat32bppARGB) return NotImplemented;
  if (source->locked) return WrongState;
  // Drawing may so far exist only on the surface, so the pixels are brought up to date before rows
  // are copied from them.
  SyncPixels(*source);
  GpStatus status;
  std::unique_ptr<Image> copy = NewImage(width, height, &status);
  if (!copy) return status;
  for (INT row = 0; row < height; ++row)
    std::memcpy(copy->Row(row), source->Row(y + row) + static_cast<ptrdiff_t>(x) * 4,
                static_cast<size_t>(width) * 4);
  return Publish(std::move(copy), dstBitmap);
}

GpStatus WINGDIPAPI GdipDisposeImage(GpImage* image) {
  Images& all = GetImages();
  // Declared outside the locked block, so the image is destroyed after the mutex is released. The
  // erase also makes a second dispose of the same handle fail instead of freeing twice.
  std::unique_ptr<Image> ended;
  {
    std::lock_guard lock(all.mutex);
    if (!image || !all.live.erase(image)) return InvalidParameter;
    ended.reset(static_cast<Image*>(image));
  }
  return Ok;
}

GpStatus WINGDIPAPI GdipGetImageWidth(GpImage* image, UINT* width) {
  Image* live = Live(image);
  if (!live || !width) return InvalidParameter;
  *width = static_cast<UINT>(live->width);
  return Ok;
}

GpStatus WINGDIPAPI GdipGetImageHeight(GpImage* image, UINT* height) {
  Image* live = Live(image);
  if (!live || !height) return InvalidParameter;
  *height = static_cast<UINT>(live->height);
  return Ok;
}

GpStatus WINGDIPAPI GdipGetImagePixelFormat(GpImage* image, PixelFormat* format) {
  Image* live = Live(image);
  if (!live || !format) return InvalidParameter;
  *format = live->format;
  return Ok;
}

GpStatus WINGDIPAPI GdipBitmapGetPixel(GpBitmap* bitmap, INT x, INT y, ARGB* color) {
  Image* image = Live(bitmap);
  if (!image || !color) return InvalidParameter;
  if (!Inside(*image, x, y, 1, 1)) return InvalidParameter;
  if (image->locked) return WrongState;
  SyncPixels(*image);
  const BYTE* p = image->Row(y) + static_cast<ptrdiff_t>(x) * 4;
  *color = static_cast<ARGB>(p[0]) | static_cast<ARGB>(p[1]) << 8 | static_cast<ARGB>(p[2]) << 16 |
           static_cast<ARGB>(p[3]) << 24;
  return Ok;
}

// A lock hands out a packed copy of the area, not the pixels themselves: a 10 x 4 area has a
// stride of 40 whatever the image's stride is. Only one lock can be held at a time, and pixel
// reads, clones and draws are refused until it ends.
GpStatus WINGDIPAPI GdipBitmapLockBits(GpBitmap* bitmap, GDIPCONST GpRect* rect, UINT flags,
                                       PixelFormat format, BitmapData* lockedBitmapData) {
  Image* image = Live(bitmap);
  if (!image || !lockedBitmapData) return InvalidParameter;
  const Gdiplus::Rect area = rect ? *rect : Gdiplus::Rect(0, 0, image->width, image->height);
  if (!Inside(*image, area.X, area.Y, area.Width, area.Height)) return InvalidParameter;
  if (flags & ~static_cast<UINT>(ImageLockModeRead | ImageLockModeWrite | ImageLockModeUserInputBuf))
    return InvalidParameter;
  if (flags & ImageLockModeUserInputBuf) return NotImplemented;
  if (format != PixelFormat32bppARGB) return NotImplemented;
  if (image->locked) return WrongState;
  SyncPixels(*image);
  const size_t rowBytes = static_cast<size_t>(area.Width) * 4;
  const size_t bytes = rowBytes * static_cast<size_t>(area.Height);
  image->lockCopy.reset(new (std::nothrow) BYTE[bytes]);
  if (!image->lockCopy) return OutOfMemory;
  BYTE* copy = image->lockCopy.get();
  // The area lies inside the image and the stride is at least width * 4, so equality here means
  // full width, X of 0 and no row padding; the rows are then contiguous.
  if (rowBytes == static_cast<size_t>(image->stride)) {
    std::memcpy(copy, image->Row(area.Y), bytes);  // whole rows: one block
  } else {
    for (INT row = 0; row < area.Height; ++row)
      std::memcpy(copy + rowBytes * static_cast<size_t>(row),
                  image->Row(area.Y + row) + static_cast<ptrdiff_t>(area.X) * 4, rowBytes);
  }
  image->locked = true;
  image->lockFlags = flags;
  image->lockRect = area;
  lockedBitmapData->Width = static_cast<UINT>(area.Width);
  lockedBitmapData->Height = static_cast<UINT>(area.Height);
  lockedBitmapData->Stride = static_cast<INT>(rowBytes);
  lockedBitmapData->PixelFormat = format;
  lockedBitmapData->Scan0 = image->lockCopy.get();
  lockedBitmapData->Reserved = 0;
  return Ok;
}

GpStatus WINGDIPAPI GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* lockedBitmapData) {
  Image* image = Live(bitmap);
  if (!image || !lockedBitmapData) return InvalidParameter;
  if (!image->locked) return WrongState;
  if (lockedBitmapData->Scan0 != image->lockCopy.get()) return InvalidParameter;
  // Without the write flag, changes to the copy are dropped. With it, the rows go back to the
  // place they came from, and marking the pixels as fresh makes the next draw rebuild the surface
  // from them.
  if (image->lockFlags & ImageLockModeWrite) {
    const Gdiplus::Rect& area = image->lockRect;
    const size_t rowBytes = static_cast<size_t>(area.Width) * 4;
    if (rowBytes == static_cast<size_t>(image->stride)) {
      std::memcpy(image->Row(area.Y), image->lockCopy.get(), rowBytes * static_cast<size_t>(area.Height));
    } else {
      for (INT row = 0; row < area.Height; ++row)
        std::memcpy(image->Row(area.Y + row) + static_cast<ptrdiff_t>(area.X) * 4,
                    image->lockCopy.get() + rowBytes * static_cast<size_t>(row), rowBytes);
    }
    image->fresh = Image::Fresh::kPixels;
  }
  image->locked = false;
  image->lockFlags = 0;
  image->lockCopy.reset();
  return Ok;
}

}  // extern "C"

namespace KrGdiPlus {

// The result shares nothing with the image or its kept drawing surface, so the caller may draw on
// it or keep it after the image is disposed of.
cairo_surface_t* CreateSurface(GpImage* handle) {
  Image* image = Live(handle);
  if (!image || image->locked) return nullptr;
  SyncPixels(*image);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image->width, image->height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  StraightToPremultiplied(image->pixels, image->stride, cairo_image_surface_get_data(surface),
                          cairo_image_surface_get_stride(surface), image->width, image->height);
  cairo_surface_mark_dirty(surface);
  return surface;
}

size_t LiveImageCount() {
  Images& all = GetImages();
  std::lock_guard lock(all.mutex);
  return all.live.size();
}

}  // namespace KrGdiPlus
