// The GDI+ stand-in's bitmaps: decoding files and streams, Scan0 memory,
// pixel reads, locks (a write lock writes back), clones, hostile rectangles,
// and the premultiplied cairo surface.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SimUtf.h"
#include "gdiplus.h"
#include "kr_gdiplus.h"

namespace {

using namespace Gdiplus;

// The string comes back by value, so a caller may pass its c_str() straight into a call: the
// temporary lives until that full expression ends. Storing the pointer for later would leave it
// dangling.
std::u16string ResourcePath(const char* file) {
  return Sim::Utf8ToUtf16(std::string(KR_TEST_RESOURCES) + "/" + file);
}

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty vector rather
// than a failure here.
std::vector<BYTE> FileBytes(const char* file) {
  std::ifstream in(std::string(KR_TEST_RESOURCES) + "/" + file, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// logo.png as written: 4 x 3 straight RGBA pixels (r, g, b, a).
struct Rgba {
  // The members run r, g, b, a, while an ARGB value has alpha on top, so compare through Packed().
  int r, g, b, a;
};
// Indexed [y][x], row first. The low-alpha entries matter: (1, 2, 3) at alpha 4 would premultiply
// to zeros, so those pixels match only if the decoder keeps straight values.
const Rgba kLogo[3][4] = {
    {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 0, 0, 128}, {0, 255, 0, 0}},
    {{0, 0, 255, 255}, {10, 20, 30, 40}, {200, 100, 50, 255}, {255, 255, 255, 0}},
    {{1, 2, 3, 4}, {128, 128, 128, 255}, {64, 32, 16, 8}, {250, 251, 252, 253}},
};
// Each channel is widened to ARGB before its shift, because 255 << 24 does not fit a signed int.
// Example: (10, 20, 30) at alpha 40 gives 0x280A141E.
ARGB Packed(const Rgba& p) {
  return static_cast<ARGB>(p.a) << 24 | static_cast<ARGB>(p.r) << 16 | static_cast<ARGB>(p.g) << 8 |
         static_cast<ARGB>(p.b);
}

// The caller owns the image and must dispose of it. A failed load is recorded but does not stop
// the test.
GpBitmap* LoadLogo() {
  GpBitmap* bitmap = nullptr;
  EXPECT_EQ(
      GdipCreateBitmapFromFile(reinterpret_cast<const WCHAR*>(ResourcePath("logo.png").c_str()), &bitmap),
      Ok);
  return bitmap;
}

// Compares the number of live images before and after each test, so every image a test makes has
// to be disposed of before its body ends.
class GdiPlusBitmap : public ::testing::Test {
 protected:
  // Taking a baseline instead of expecting zero keeps an image leaked by one test from failing the
  // tests after it.
  void SetUp() override { liveBefore_ = KrGdiPlus::LiveImageCount(); }
  // This runs even when an ASSERT has ended the body early, so such a failure may be followed by a
  // second one about images left over.
  void TearDown() override {
    EXPECT_EQ(KrGdiPlus::LiveImageCount(), liveBefore_) << "an image was not disposed";
  }
  size_t liveBefore_ = 0;
};

TEST_F(GdiPlusBitmap, FilesAndStreamsDecodeToStraightPixels) {
  GpBitmap* fromFile = LoadLogo();
  ASSERT_NE(fromFile, nullptr);

  const std::vector<BYTE> bytes = FileBytes("logo.png");
  // A movable block is a handle, not an address; GlobalLock below gives the pointer to copy
  // through.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
  GlobalUnlock(block);
  IStream* stream = nullptr;
  // TRUE hands the block to the stream, which frees it at its last Release; calling GlobalFree
  // here as well would free it twice.
  ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
  GpBitmap* fromStream = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromStream(stream, &fromStream), Ok);
  stream->Release();  // the image keeps nothing of the stream

  // Both images go through the same checks, and each is disposed of at the end of its own round.
  for (GpBitmap* bitmap : {fromFile, fromStream}) {
    UINT width = 0, height = 0;
    PixelFormat format = 0;
    EXPECT_EQ(GdipGetImageWidth(bitmap, &width), Ok);
    EXPECT_EQ(GdipGetImageHeight(bitmap, &height), Ok);
    EXPECT_EQ(GdipGetImagePixelFormat(bitmap, &format), Ok);
    EXPECT_EQ(width, 4u);
    EXPECT_EQ(height, 3u);
    EXPECT_EQ(format, PixelFormat32bppARGB);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        ARGB color = 0;
        EXPECT_EQ(GdipBitmapGetPixel(bitmap, x, y, &color), Ok);
        EXPECT_EQ(color, Packed(kLogo[y][x])) << x << "," << y;  // exact even at low alpha
      }
    // Locked pixels are the bytes blue, green, red, alpha.
    BitmapData data;
    // A null rectangle locks the whole image.
    ASSERT_EQ(GdipBitmapLockBits(bitmap, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
    EXPECT_EQ(data.Width, 4u);
    EXPECT_EQ(data.Height, 3u);
    EXPECT_EQ(data.Stride, 16);
    // With a stride of 16 this is byte 16 + 8 = 24, the start of pixel (200, 100, 50, 255), which
    // therefore reads as 50, 100, 200, 255.
    const BYTE* p = static_cast<const BYTE*>(data.Scan0) + 1 * data.Stride + 2 * 4;  // (2, 1)
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{50, 100, 200, 255}));
    EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &data), Ok);
    EXPECT_EQ(GdipDisposeImage(bitmap), Ok);
  }
}

TEST_F(GdiPlusBitmap, WhatCannotBeDecodedIsAnErrorStatus) {
  struct Case {
    std::u16string path;
    GpStatus status;
  };
  // Each path is paired with the status it must give: contents that do not decode, a size too
  // large to hold (20000 x 20000 x 4 bytes is 1.6 GB), or a path that cannot be read as a file.
  const Case cases[] = {
      {ResourcePath("broken.png"), UnknownImageFormat},
      {ResourcePath("short.png"), UnknownImageFormat},  // rows missing
      {ResourcePath("huge.png"), OutOfMemory},          // 20000 x 20000 claimed: refused before any pixel
      {ResourcePath("missing.png"), Win32Error},
      {Sim::Utf8ToUtf16(KR_TEST_RESOURCES), Win32Error},  // a folder
  };
  for (const Case& c : cases) {
    // The pointer starts as a non-null dummy, so the null check below proves that the failing call
    // cleared it.
    GpBitmap* bitmap = reinterpret_cast<GpBitmap*>(&bitmap);
    EXPECT_EQ(GdipCreateBitmapFromFile(reinterpret_cast<const WCHAR*>(c.path.c_str()), &bitmap), c.status);
    EXPECT_EQ(bitmap, nullptr);
  }
  // A stream with no bytes at all is a valid stream, so the error has to come from the decoder and
  // not from the argument check.
  HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(empty, TRUE, &stream), S_OK);
  GpBitmap* bitmap = nullptr;
  EXPECT_EQ(GdipCreateBitmapFromStream(stream, &bitmap), UnknownImageFormat);
  stream->Release();
  EXPECT_EQ(GdipCreateBitmapFromStream(nullptr, &bitmap), InvalidParameter);
  EXPECT_EQ(GdipCreateBitmapFromFile(nullptr, &bitmap), InvalidParameter);
}

TEST_F(GdiPlusBitmap, AWriteLockWritesBackAndAReadLockDoesNot) {
  // A Scan0 bitmap over the test's own memory, with a wider stride.
  std::vector<uint32_t> memory(3 * 6, 0x11223344u);
  // Rows are 6 pixels (24 bytes) apart but the image is 4 wide, so columns 4 and 5 of each row are
  // padding that must survive. The vector has to outlive the bitmap that draws on it.
  GpBitmap* bitmap = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(4, 3, 24, PixelFormat32bppARGB, reinterpret_cast<BYTE*>(memory.data()),
                                      &bitmap),
            Ok);
  // In the 6-wide memory this rectangle covers elements 7, 8, 13 and 14.
  const GpRect rect(1, 1, 2, 2);
  // Carries the expected contents from one mode to the next, as each write changes what the
  // following lock reads.
  std::vector<uint32_t> expected = memory;
  for (UINT mode :
       {UINT{ImageLockModeRead}, UINT{ImageLockModeWrite}, UINT{ImageLockModeRead | ImageLockModeWrite}}) {
    BitmapData data;
    ASSERT_EQ(GdipBitmapLockBits(bitmap, &rect, mode, PixelFormat32bppARGB, &data), Ok);
    EXPECT_EQ(data.Width, 2u);
    EXPECT_EQ(data.Height, 2u);
    // Two pixels of 4 bytes: the lock hands out a tightly packed copy, not a window into the
    // 24-byte rows.
    EXPECT_EQ(data.Stride, 8);
    auto* pixels = static_cast<uint32_t*>(data.Scan0);
    // Element 3 of the 2 x 2 copy is its (1, 1), which is image pixel (2, 2). This is checked in
    // write-only mode too, so that lock must also be filled with the current pixels.
    EXPECT_EQ(pixels[3], memory[2 * 6 + 2]);  // the copy starts at (1, 1)
    // A different value for each mode, so a write left over from an earlier round cannot pass for
    // this one.
    const uint32_t value = 0xA0B0C0D0u + mode;
    // The copy is written under the read lock as well; unlocking must then drop the changes.
    for (int i = 0; i < 4; ++i) pixels[i] = value;
    EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &data), Ok);
    if (mode & ImageLockModeWrite) {
      for (int y = 1; y <= 2; ++y)
        for (int x = 1; x <= 2; ++x) expected[y * 6 + x] = value;
    }
    EXPECT_EQ(memory, expected) << "mode " << mode;
    ARGB color = 0;
    EXPECT_EQ(GdipBitmapGetPixel(bitmap, 2, 2, &color), Ok);
    EXPECT_EQ(color, expected[2 * 6 + 2]);
  }
  EXPECT_EQ(expected[0], 0x11223344u);  // outside the rectangle nothing changed
  EXPECT_EQ(GdipDisposeImage(bitmap), Ok);

  // Without memory of its own the image owns zeroed pixels.
  ASSERT_EQ(GdipCreateBitmapFromScan0(2, 2, 0, PixelFormat32bppARGB, nullptr, &bitmap), Ok);
  // Starts at 1 so that the zero expected below must have come from the call.
  ARGB color = 1;
  EXPECT_EQ(GdipBitmapGetPixel(bitmap, 1, 1, &color), Ok);
  EXPECT_EQ(color, 0u);
  EXPECT_EQ(GdipDisposeImage(bitmap), Ok);
}

TEST_F(GdiPlusBitmap, HostileRectanglesAreRefusedAndNothingIsTouched) {
  GpBitmap* bitmap = LoadLogo();  // 4 x 3
  ASSERT_NE(bitmap, nullptr);
  // Besides rectangles that overhang an edge or have an empty or negative size, there are extremes
  // such as X = 1 with Width = INT_MAX, where adding the two as ints would overflow before any
  // comparison with the image width.
  const GpRect bad[] = {
      {0, 0, 5, 3},       {0, 0, 4, 4},
      {-1, 0, 2, 2},      {0, -1, 2, 2},
      {3, 0, 2, 1},       {0, 2, 1, 2},
      {0, 0, 0, 3},       {0, 0, 4, 0},
      {1, 1, -1, 1},      {1, 1, 1, -5},
      {INT_MAX, 0, 1, 1}, {1, 0, INT_MAX, 1},
      {0, 1, 1, INT_MAX}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
  };
  for (const GpRect& r : bad) {
    BitmapData data;
    data.Scan0 = &data;
    EXPECT_EQ(
        GdipBitmapLockBits(bitmap, &r, ImageLockModeRead | ImageLockModeWrite, PixelFormat32bppARGB, &data),
        InvalidParameter)
        << r.X << "," << r.Y << "," << r.Width << "," << r.Height;
    // Starts non-null, so the check after the call shows that a refused clone clears its output.
    GpBitmap* clone = bitmap;
    EXPECT_EQ(GdipCloneBitmapAreaI(r.X, r.Y, r.Width, r.Height, PixelFormat32bppARGB, bitmap, &clone),
              InvalidParameter);
    EXPECT_EQ(clone, nullptr);
  }
  ARGB color = 0;
  // Valid coordinates are x 0 to 3 and y 0 to 2, so (4, 0) and (0, 3) are each one step past the
  // edge.
  for (auto [x, y] : {std::pair{4, 0}, std::pair{0, 3}, std::pair{-1, 0}, std::pair{0, INT_MIN}}) {
    EXPECT_EQ(GdipBitmapGetPixel(bitmap, x, y, &color), InvalidParameter);
  }
  // The whole image and its edges are fine.
  for (const GpRect& r : {GpRect(0, 0, 4, 3), GpRect(3, 2, 1, 1), GpRect(0, 2, 4, 1)}) {
    BitmapData data;
    // These locks could not succeed if one of the refused calls above had left the bitmap locked.
    ASSERT_EQ(GdipBitmapLockBits(bitmap, &r, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
    EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &data), Ok);
  }
  EXPECT_EQ(GdipDisposeImage(bitmap), Ok);
}

TEST_F(GdiPlusBitmap, OneLockAtATime) {
  GpBitmap* bitmap = LoadLogo();
  ASSERT_NE(bitmap, nullptr);
  BitmapData first, second;
  ASSERT_EQ(GdipBitmapLockBits(bitmap, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &first), Ok);
  // Even a second read lock is refused while the first is held, and so are pixel reads, clones and
  // surfaces below.
  EXPECT_EQ(GdipBitmapLockBits(bitmap, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &second),
            WrongState);
  ARGB color = 0;
  EXPECT_EQ(GdipBitmapGetPixel(bitmap, 0, 0, &color), WrongState);
  GpBitmap* clone = nullptr;
  EXPECT_EQ(GdipCloneBitmapAreaI(0, 0, 1, 1, PixelFormat32bppARGB, bitmap, &clone), WrongState);
  EXPECT_EQ(KrGdiPlus::CreateSurface(bitmap), nullptr);
  // A copy of the lock's data with another Scan0. Unlocking must compare the pointer with the one
  // handed out, and a refusal must leave the lock held so that the genuine unlock still works.
  BitmapData forged = first;
  forged.Scan0 = &forged;
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &forged), InvalidParameter);
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &first), Ok);
  EXPECT_EQ(GdipBitmapUnlockBits(bitmap, &first), WrongState);
  // The lock is free again here, so the status is about the 24-bit format and not about the lock
  // state.
  EXPECT_EQ(GdipBitmapLockBits(bitmap, nullptr, ImageLockModeRead, PixelFormat24bppRGB, &second),
            NotImplemented);
  EXPECT_EQ(GdipDisposeImage(bitmap), Ok);
}

TEST_F(GdiPlusBitmap, ACloneOwnsACopyOfItsArea) {
  GpBitmap* bitmap = LoadLogo();
  ASSERT_NE(bitmap, nullptr);
  GpBitmap* clone = nullptr;
  ASSERT_EQ(GdipCloneBitmapAreaI(1, 1, 3, 2, PixelFormat32bppARGB, bitmap, &clone), Ok);
  // The source goes first, so the reads below can match only if the clone has pixels of its own.
  EXPECT_EQ(GdipDisposeImage(bitmap), Ok);  // the clone does not need its source
  UINT width = 0, height = 0;
  GdipGetImageWidth(clone, &width);
  GdipGetImageHeight(clone, &height);
  EXPECT_EQ(width, 3u);
  EXPECT_EQ(height, 2u);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      ARGB color = 0;
      EXPECT_EQ(GdipBitmapGetPixel(clone, x, y, &color), Ok);
      // The clone's (0, 0) is the source's (1, 1), hence the + 1 on both indexes.
      EXPECT_EQ(color, Packed(kLogo[y + 1][x + 1])) << x << "," << y;
    }
  // The variable serves merely as the output here; the image it used to name is already disposed
  // of.
  EXPECT_EQ(GdipCloneBitmapAreaI(0, 0, 1, 1, PixelFormat24bppRGB, clone, &bitmap), NotImplemented);
  EXPECT_EQ(GdipDisposeImage(clone), Ok);
}

TEST_F(GdiPlusBitmap, DisposedAndForeignImagesAreRefused) {
  GpBitmap* bitmap = LoadLogo();
  ASSERT_EQ(GdipDisposeImage(bitmap), Ok);
  UINT width = 0;
  // The pointer is stale from here on, and these calls must still answer with a status.
  EXPECT_EQ(GdipDisposeImage(bitmap), InvalidParameter);
  EXPECT_EQ(GdipGetImageWidth(bitmap, &width), InvalidParameter);
  int notAnImage = 0;
  auto* foreign = reinterpret_cast<GpBitmap*>(&notAnImage);
  EXPECT_EQ(GdipGetImageHeight(foreign, &width), InvalidParameter);
  BitmapData data;
  EXPECT_EQ(GdipBitmapLockBits(foreign, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data),
            InvalidParameter);
  EXPECT_EQ(GdipDisposeImage(nullptr), InvalidParameter);
  struct Scan0Case {
    INT width, height, stride;
    PixelFormat format;
    GpStatus status;
  };
  std::vector<uint32_t> memory(16);
  // Two 32-bit pixels need a stride of 8, so 4 is too short, and 10 is long enough but not a
  // multiple of 4. The last case has usable sizes, which leaves the format as the reason for its
  // status.
  for (const Scan0Case& c : {Scan0Case{0, 1, 4, PixelFormat32bppARGB, InvalidParameter},
                             Scan0Case{1, -1, 4, PixelFormat32bppARGB, InvalidParameter},
                             Scan0Case{2, 2, 4, PixelFormat32bppARGB, InvalidParameter},   // stride too small
                             Scan0Case{2, 2, 10, PixelFormat32bppARGB, InvalidParameter},  // not whole pixels
                             Scan0Case{2, 2, -8, PixelFormat32bppARGB, InvalidParameter},
                             Scan0Case{2, 2, 8, PixelFormat24bppRGB, NotImplemented}}) {
    GpBitmap* made = nullptr;
    EXPECT_EQ(GdipCreateBitmapFromScan0(c.width, c.height, c.stride, c.format,
                                        reinterpret_cast<BYTE*>(memory.data()), &made),
              c.status)
        << c.width << "x" << c.height << " stride " << c.stride;
    EXPECT_EQ(made, nullptr);
  }
  GpBitmap* huge = nullptr;
  // 2^20 x 2^20 pixels of 4 bytes come to 2^42 bytes, a product that does not fit 32 bits.
  EXPECT_EQ(GdipCreateBitmapFromScan0(1 << 20, 1 << 20, 0, PixelFormat32bppARGB, nullptr, &huge),
            OutOfMemory);
}

TEST_F(GdiPlusBitmap, TheCairoSurfaceIsPremultiplied) {
  GpBitmap* bitmap = LoadLogo();
  ASSERT_NE(bitmap, nullptr);
  // The test owns this surface and destroys it itself; the fixture's count covers images only.
  cairo_surface_t* surface = KrGdiPlus::CreateSurface(bitmap);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(surface), 4);
  EXPECT_EQ(cairo_image_surface_get_height(surface), 3);
  const BYTE* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Steps rows by the surface's own stride, as cairo chooses it, and reads each pixel as one
  // native 32-bit value with alpha on top.
  auto pixel = [&](int x, int y) { return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4); };
  EXPECT_EQ(pixel(0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(pixel(2, 0), 0x80800000u);  // red at alpha 128: 255 x 128 / 255
  EXPECT_EQ(pixel(3, 0), 0x00000000u);  // transparent green: nothing left
  EXPECT_EQ(pixel(1, 1), 0x28020305u);  // (10, 20, 30) at 40: 1.57, 3.14, 4.71 rounded
  cairo_surface_destroy(surface);
  // The image itself keeps its straight pixels.
  ARGB color = 0;
  EXPECT_EQ(GdipBitmapGetPixel(bitmap, 1, 1, &color), Ok);
  // The exact original (10, 20, 30) at alpha 40. Converting back from the premultiplied red of 2
  // would give about 13, so the surface must not have replaced the image's pixels.
  EXPECT_EQ(color, 0x280A141Eu);
  EXPECT_EQ(GdipDisposeImage(bitmap), Ok);
}

}  // namespace
