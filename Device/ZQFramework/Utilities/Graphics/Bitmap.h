// ZQ::LBitmap: every image the framework draws. A reference-counted wrapper
// of a GDI+ bitmap, loaded from a file or from a "::name" resource, shared by
// name through a process-wide cache, cut into sub-bitmaps that show a
// rectangle of another bitmap's pixels, copied and recoloured.
//
// A bitmap whose image is set is a pixel owner (rectangle 0, 0, width,
// height); a sub-bitmap has no image and points at the owner of its pixels
// (sub-bitmaps of sub-bitmaps point at the owner directly), so one step up
// reaches the pixels. A bitmap with neither (a failed load or clone) has no
// pixels: it reads as transparent black, locks fail, colorizing does nothing.
//
// Rectangles are kept as given (a skin's sub-bitmap may reach past its
// owner): GDI+ refuses a lock, clone or read outside the image, and the
// callers here skip their work when it does. Failures of GDI+ calls other
// than decoding are recorded as the pixel owner's last status.
//
// ZQ::LBitmapData locks a bitmap's pixels (32-bit ARGB, the bytes blue,
// green, red, alpha) for direct access until it is destroyed.
//
// UI thread only: the cache and the bitmaps are not guarded.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "Utilities/Graphics/Colorizer.h"
#include "Utilities/Graphics/LColor.h"
#include "gdiplus.h"

namespace ZQ {

class LBitmap;

// A block of pixels of type T (the 32-bit pixels of bitmaps, the bytes of
// glyph masks).
template <class T>
class IPixelBuffer {
 public:
  // 0: pixels per row; 1: rows; 2: bytes from one row to the next.
  virtual int32_t GetWidth() const = 0;
  virtual int32_t GetHeight() const = 0;
  virtual int32_t GetPitch() const = 0;
  // 3, 4: the address of pixel (x, y); the const form forwards to the other.
  virtual const T* GetPixelAddress(int32_t x, int32_t y) const = 0;
  virtual T* GetPixelAddress(int32_t x, int32_t y) = 0;

 protected:
  ~IPixelBuffer() = default;
};

template <class T>
class LPixelBuffer : public IPixelBuffer<T>, public virtual LRefCountedObject {
 public:
  // The GDI+ image that holds the bitmap's pixels: its own image, else that
  // of the first parent that has one; null for a bitmap without pixels.
  static GpBitmap* GetOwnerBitmap(const LBitmap* bitmap);
};

// A bitmap's pixel: 32-bit ARGB (the platform's LONG).
using Pixel32 = LONG;

template <>
GpBitmap* LPixelBuffer<Pixel32>::GetOwnerBitmap(const LBitmap* bitmap);

class LBitmapData : public IPixelBuffer<Pixel32>, public virtual LRefCountedObject {
 public:
  // Locks the bitmap's rectangle of its pixel owner in the given mode
  // (Gdiplus::ImageLockMode bits) as 32-bit ARGB. A parent pixel buffer is
  // not supported (domain_error). When the lock fails (a rectangle outside
  // the owner, a lock held already, no pixels) the status is recorded and
  // the data is empty: IsLocked false, size 0, no pixel addresses.
  LBitmapData(const RCPtr<LBitmap>& bitmap, UINT lockMode, const LPixelBuffer<Pixel32>* parent = nullptr);
  ~LBitmapData() override;
  LBitmapData(const LBitmapData&) = delete;
  LBitmapData& operator=(const LBitmapData&) = delete;

  int32_t GetWidth() const override { return static_cast<int32_t>(data.Width); }
  int32_t GetHeight() const override { return static_cast<int32_t>(data.Height); }
  int32_t GetPitch() const override { return data.Stride; }
  const Pixel32* GetPixelAddress(int32_t x, int32_t y) const override {
    return const_cast<LBitmapData*>(this)->GetPixelAddress(x, y);
  }
  // First-row address + y x pitch + 4 x x; null outside the locked pixels.
  Pixel32* GetPixelAddress(int32_t x, int32_t y) override;

  bool IsLocked() const { return locked; }
  GpStatus GetLockStatus() const { return status; }
  const Gdiplus::BitmapData& GetLockedData() const { return data; }

 private:
  RCPtr<LBitmap> bitmap;
  Gdiplus::BitmapData data;
  const LPixelBuffer<Pixel32>* parent = nullptr;  // always null
  GpBitmap* owner = nullptr;
  GpStatus status = Gdiplus::Ok;
  bool locked = false;
};

class LBitmap : public virtual LRefCountedObject {
 public:
  struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const Rect&) const = default;
  };

  // Load: the bitmap of a file path or a "::name" resource of type "GDIPLUS"
  // in the application's resource module ("::logo.png" is the resource
  // LOGO_PNG); without an image when it cannot be found or decoded.
  LBitmap(const WString& name, const WString& cacheKey);
  ~LBitmap() override;

  // The bitmap of a name, shared while anybody holds it: the cache key is
  // the upper-cased name ("::" names) or the upper-cased long form of the
  // path (files). Null when the image cannot be loaded (nothing is cached,
  // so the next call tries again).
  static RCPtr<LBitmap> GetCached(const WString& name);
  // The cache's key of a name (as GetCached makes it).
  static WString CacheKeyOf(const WString& name);
  // Diagnostics: entries in the cache, and whether a key is among them.
  static size_t GetCacheCount();
  static bool IsCached(const WString& key);

  // A bitmap showing the rectangle (x, y, width, height) of this one; a
  // width or height of 0 or less shows all of this bitmap. No pixels are
  // copied and the rectangle is not clipped.
  RCPtr<LBitmap> CreateSubBitmap(int32_t x, int32_t y, int32_t width, int32_t height);
  // A bitmap owning a copy of this one's pixels; without an image when the
  // copy fails.
  RCPtr<LBitmap> Clone() const;
  // The pixel owner's whole pixels, locked for reading; each call locks again.
  RCPtr<LBitmapData> GetBitmapData();
  // Pixel (x, y) of this bitmap as r, g, b, a = byte / 255; transparent
  // black when it cannot be read.
  LColor GetPixel(int32_t x, int32_t y) const;

  // The identity of the bitmap's pixels: the address of its pixel owner's
  // GDI+ image (0 without pixels). Sub-bitmaps of one image share it.
  static intptr_t GetHandle(const ConstRCPtr<LBitmap>& bitmap);

  // Recolours the bitmap's pixels in place (solid fills; a gradient fails as
  // CreateGradientFilledBitmap does). Throws runtime_error without a bitmap
  // or a colorizer. Does nothing when the pixels cannot be locked.
  static void ApplyColorizer(const RCPtr<LBitmap>& bitmap, const ConstRCPtr<LColorizer>& colorizer,
                             float alphaModulation);
  // With a mask: always a domain_error.
  static void ApplyColorizer(const RCPtr<LBitmap>& bitmap, const ConstRCPtr<LColorizer>& colorizer,
                             float alphaModulation, const ConstRCPtr<LBitmap>& mask);
  // A new bitmap of the size filled with the colorizer's colour, its alpha
  // times the modulation; runtime_error for a width or height of 0 or less,
  // domain_error for a gradient between different colours. Null without a
  // colorizer.
  static RCPtr<LBitmap> CreateColorizedBitmap(const ConstRCPtr<LColorizer>& colorizer, float alphaModulation,
                                              int32_t width, int32_t height);
  // A new bitmap of the size whose every pixel is the colour (LColor::ToARGB);
  // runtime_error for a width or height of 0 or less; without pixels when
  // GDI+ cannot make an image that large.
  static RCPtr<LBitmap> CreateFilledBitmap(int32_t width, int32_t height, const LColor& color);
  // Gradient fills are not produced: always a domain_error.
  [[noreturn]] static RCPtr<LBitmap> CreateGradientFilledBitmap(int32_t width, int32_t height,
                                                                const LColor& startColor,
                                                                const LColor& endColor, float startX,
                                                                float startY, float endX, float endY);

  // Drops the cache's entry when the last outside holder lets go.
  ZQRESULT OnLastReference() override;

  const Rect& GetRect() const { return rect; }
  int32_t GetWidth() const { return rect.width; }
  int32_t GetHeight() const { return rect.height; }
  const RCPtr<LBitmap>& GetParent() const { return parent; }
  const WString& GetName() const { return name; }
  const WString& GetCacheKey() const { return cacheKey; }
  // The decoded image; null for sub-bitmaps and bitmaps without pixels.
  GpBitmap* GetImage() const { return image; }
  // Whether the bitmap has pixels (its own, or its parent's).
  bool HasPixels() const { return LPixelBuffer<Pixel32>::GetOwnerBitmap(this) != nullptr; }
  // The status of the last failed GDI+ call on this pixel owner's image.
  GpStatus GetLastStatus() const { return lastStatus; }

 private:
  friend class LBitmapData;
  LBitmap() = default;
  // The bitmap that owns this one's pixels (itself or its parent), or null.
  const LBitmap* PixelOwner() const;
  void Record(GpStatus status) const;
  void LoadFromResource(const WString& resourceName);
  void TakeImage(GpBitmap* decoded);

  Rect rect;
  RCPtr<LBitmap> parent;
  WString name;
  WString cacheKey;
  GpBitmap* image = nullptr;
  mutable GpStatus lastStatus = Gdiplus::Ok;
};

}  // namespace ZQ
