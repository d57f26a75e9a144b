#include "Utilities/Graphics/Bitmap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "Application/FrameworkApp.h"
#include "ObjectBase/Exception.h"
#include "System/File.h"
#include "Utilities/Text/WideText.h"
#include "objidl.h"
#include "windows.h"

namespace ZQ {

namespace {

// The source name and lines the bitmap errors are reported under.
constexpr const char* kSource = "Utilities\\Graphics\\Bitmap";
constexpr int kLineColorizeArguments = 366;
constexpr int kLineColorizeMask = 432;
constexpr int kLineColorizedSize = 290;
constexpr int kLineFilledSize = 319;
constexpr int kLineGradient = 354;
constexpr int kLineDataParent = 477;

// The module "::" images are loaded from: the application's resource
// module. False without an application (there are no resources then).
bool ResourceModule(HMODULE* module) {
  LFrameworkApp* app = LFrameworkApp::GetApp();
  if (!app) return false;
  *module = app->GetResourceModule();
  return true;
}

// A name as its upper-cased form, for looking a "::" name up without making
// that form: unit i is Text::ToUpper(units[i]), as WString::ToUpper gives.
struct UpperName {
  const wchar* units;
  int32_t length;
};

// Text::ToUpper, with ASCII mapped here.
wchar UpperUnit(wchar ch) {
  if (ch >= 0x80) return Text::ToUpper(ch);
  return (ch >= u'a' && ch <= u'z') ? static_cast<wchar>(ch - 32) : ch;
}

// Sign of the ordinal comparison of key with the upper-cased name.
int Compare(const WString& key, const UpperName& name) {
  const wchar* k = key.GetString();
  const int32_t n = key.GetLength();
  for (int32_t i = 0; i < n && i < name.length; ++i) {
    const wchar u = UpperUnit(name.units[i]);
    if (k[i] != u) return k[i] < u ? -1 : 1;
  }
  return n < name.length ? -1 : (n > name.length ? 1 : 0);
}

// The order of keys (WString::operator<, ordinal code units), also between
// a key and a name seen upper-cased.
struct KeyOrder {
  using is_transparent = void;
  bool operator()(const WString& a, const WString& b) const { return a < b; }
  bool operator()(const WString& a, const UpperName& b) const { return Compare(a, b) < 0; }
  bool operator()(const UpperName& a, const WString& b) const { return Compare(b, a) > 0; }
};

using BitmapCache = std::map<WString, ConstRCPtr<LBitmap>, KeyOrder>;

// The process-wide cache, made on first use and never destroyed: bitmaps
// still held at exit are not released into a cache that is gone.
BitmapCache& Cache() {
  static BitmapCache* cache = new BitmapCache();
  return *cache;
}

// Lower bound, then equality.
BitmapCache::iterator FindKey(BitmapCache& cache, const WString& key) {
  auto it = cache.lower_bound(key);
  return it != cache.end() && it->first == key ? it : cache.end();
}
BitmapCache::iterator FindKey(BitmapCache& cache, const UpperName& name) {
  auto it = cache.lower_bound(name);
  return it != cache.end() && Compare(it->first, name) == 0 ? it : cache.end();
}

bool IsResourceName(const WString& name) {
  const wchar* units = name.GetString();
  return units[0] == u':' && units[1] == u':';
}

// v clamped to the int32 range.
int32_t Saturate(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// One channel of a solid colorizing, single precision throughout; values
// outside 0..255 (modulations outside 0..1) are clamped, NaN gives 0.
BYTE Blend(BYTE old, float keep, float add) {
  const float v = (static_cast<float>(old) / 255.0f * keep + add) * 255.0f + 0.5f;
  if (!(v >= 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<BYTE>(v);
}

// Replaces the red, green and blue bytes of count pixels through the tables
// (entries already shifted into place); alpha stays. Kept scalar, four
// pixels read before any is written: the compiler's vector form of the
// table reads is several times slower.
// gcc takes the vectorizer off by attribute; clang has no such attribute and
// gets the loop pragma below.
#if defined(__clang__)
#define KR_SCALAR_LOOP_FUNCTION
#define KR_SCALAR_LOOP _Pragma("clang loop vectorize(disable)")
#else
#define KR_SCALAR_LOOP_FUNCTION [[gnu::optimize("no-tree-vectorize")]]
#define KR_SCALAR_LOOP
#endif

uint32_t MapPixel(uint32_t v, const uint32_t* red, const uint32_t* green, const uint32_t* blue) {
  return (v & 0xFF000000u) | red[(v >> 16) & 0xFF] | green[(v >> 8) & 0xFF] | blue[v & 0xFF];
}

KR_SCALAR_LOOP_FUNCTION void MapRow(uint32_t* __restrict row, int32_t count, const uint32_t* __restrict red,
                                    const uint32_t* __restrict green, const uint32_t* __restrict blue) {
  int32_t x = 0;
  KR_SCALAR_LOOP
  for (; x + 4 <= count; x += 4) {
    const uint32_t a = row[x], b = row[x + 1], c = row[x + 2], d = row[x + 3];
    row[x] = MapPixel(a, red, green, blue);
    row[x + 1] = MapPixel(b, red, green, blue);
    row[x + 2] = MapPixel(c, red, green, blue);
    row[x + 3] = MapPixel(d, red, green, blue);
  }
  for (; x < count; ++x) row[x] = MapPixel(row[x], red, green, blue);
}

}  // namespace

// ---- LPixelBuffer

template <>
GpBitmap* LPixelBuffer<Pixel32>::GetOwnerBitmap(const LBitmap* bitmap) {
  for (const LBitmap* b = bitmap; b; b = b->GetParent().Get())
    if (b->GetImage()) return b->GetImage();
  return nullptr;
}

// ---- LBitmapData

LBitmapData::LBitmapData(const RCPtr<LBitmap>& bitmap, UINT lockMode, const LPixelBuffer<Pixel32>* parent)
    : bitmap(bitmap), parent(parent) {
  if (parent) ThrowException<std::domain_error>("ZQ::LBitmapData::LBitmapData", kSource, kLineDataParent);
  const LBitmap* ownerBitmap = bitmap ? bitmap->PixelOwner() : nullptr;
  owner = ownerBitmap ? ownerBitmap->GetImage() : nullptr;
  if (!owner) {
    status = Gdiplus::InvalidParameter;
    return;
  }
  const LBitmap::Rect& r = bitmap->GetRect();
  const GpRect area(r.x, r.y, r.width, r.height);
  status = GdipBitmapLockBits(owner, &area, lockMode, PixelFormat32bppARGB, &data);
  locked = status == Gdiplus::Ok;
  if (!locked) {
    ownerBitmap->Record(status);
    data = Gdiplus::BitmapData();
  }
}

LBitmapData::~LBitmapData() {
  if (locked) GdipBitmapUnlockBits(owner, &data);
}

Pixel32* LBitmapData::GetPixelAddress(int32_t x, int32_t y) {
  if (!locked || x < 0 || y < 0 || x >= GetWidth() || y >= GetHeight()) return nullptr;
  return reinterpret_cast<Pixel32*>(static_cast<BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride +
                                    static_cast<ptrdiff_t>(x) * 4);
}

// ---- LBitmap: loading and the cache

LBitmap::LBitmap(const WString& name, const WString& cacheKey) : name(name), cacheKey(cacheKey) {
  if (IsResourceName(name)) {
    LoadFromResource(name.Mid(2));
    return;
  }
  GpBitmap* decoded = nullptr;
  if (GdipCreateBitmapFromFile(reinterpret_cast<const WCHAR*>(name.GetString()), &decoded) == Gdiplus::Ok)
    TakeImage(decoded);
}

LBitmap::~LBitmap() {
  if (image) GdipDisposeImage(image);
}

void LBitmap::LoadFromResource(const WString& resourceName) {
  WString upper = resourceName.ToUpper();
  upper.ReplaceChars(u". ", u'_');
  HMODULE module = nullptr;
  if (!ResourceModule(&module)) return;
  HRSRC found = FindResourceW(module, reinterpret_cast<LPCWSTR>(upper.GetString()),
                              reinterpret_cast<LPCWSTR>(u"GDIPLUS"));
  if (!found) return;
  const DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = ::LoadResource(module, found);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes || size == 0) return;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return;
  void* copy = GlobalLock(block);
  if (!copy) {
    GlobalFree(block);
    return;
  }
  std::memcpy(copy, bytes, size);
  GlobalUnlock(block);
  IStream* stream = nullptr;
  if (CreateStreamOnHGlobal(block, TRUE, &stream) != S_OK) {
    GlobalFree(block);
    return;
  }
  // The image is decoded whole here and keeps nothing of the stream.
  GpBitmap* decoded = nullptr;
  if (GdipCreateBitmapFromStream(stream, &decoded) == Gdiplus::Ok) TakeImage(decoded);
  stream->Release();
}

void LBitmap::TakeImage(GpBitmap* decoded) {
  UINT width = 0, height = 0;
  if (GdipGetImageWidth(decoded, &width) != Gdiplus::Ok ||
      GdipGetImageHeight(decoded, &height) != Gdiplus::Ok) {
    GdipDisposeImage(decoded);
    return;
  }
  image = decoded;
  rect = Rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

WString LBitmap::CacheKeyOf(const WString& name) {
  if (IsResourceName(name)) return name.ToUpper();
  return FileUtils::GetLongPathName(name).ToUpper();
}

RCPtr<LBitmap> LBitmap::GetCached(const WString& name) {
  BitmapCache& cache = Cache();
  // A "::" name's key is the name upper-cased: looked up as it stands.
  if (IsResourceName(name)) {
    auto it = FindKey(cache, UpperName{name.GetString(), name.GetLength()});
    if (it != cache.end()) return RCPtr<LBitmap>(const_cast<LBitmap*>(it->second.Get()));
  }
  const WString key = CacheKeyOf(name);
  auto it = FindKey(cache, key);
  if (it != cache.end()) return RCPtr<LBitmap>(const_cast<LBitmap*>(it->second.Get()));
  RCPtr<LBitmap> bitmap(new LBitmap(name, key));
  if (!bitmap->image && !bitmap->parent) return RCPtr<LBitmap>();
  cache.emplace(key, bitmap);
  bitmap->AddInternalRefs(1);
  return bitmap;
}

size_t LBitmap::GetCacheCount() { return Cache().size(); }

bool LBitmap::IsCached(const WString& key) {
  BitmapCache& cache = Cache();
  return FindKey(cache, key) != cache.end();
}

ZQRESULT LBitmap::OnLastReference() {
  if (!name.IsEmpty()) {
    BitmapCache& cache = Cache();
    auto it = FindKey(cache, cacheKey);
    if (it != cache.end() && it->second.Get() == this) {
      name = WString();  // the release caused by the erase does nothing further
      cache.erase(it);
      AddInternalRefs(-1);
    }
  }
  return LRefCountedObject::OnLastReference();
}

// ---- LBitmap: sub-bitmaps, copies, pixels

const LBitmap* LBitmap::PixelOwner() const {
  for (const LBitmap* b = this; b; b = b->parent.Get())
    if (b->image) return b;
  return nullptr;
}

void LBitmap::Record(GpStatus status) const {
  if (status != Gdiplus::Ok) lastStatus = status;
}

RCPtr<LBitmap> LBitmap::CreateSubBitmap(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) {
    x = 0;
    y = 0;
    width = rect.width;
    height = rect.height;
  }
  RCPtr<LBitmap> sub(new LBitmap());
  sub->rect = Rect{Saturate(int64_t{rect.x} + x), Saturate(int64_t{rect.y} + y), width, height};
  sub->parent = parent ? parent : RCPtr<LBitmap>(this);
  return sub;
}

RCPtr<LBitmap> LBitmap::Clone() const {
  RCPtr<LBitmap> copy(new LBitmap());
  const LBitmap* owner = PixelOwner();
  if (!owner) return copy;
  PixelFormat format = PixelFormatUndefined;
  GpStatus status = GdipGetImagePixelFormat(owner->image, &format);
  GpBitmap* cloned = nullptr;
  if (status == Gdiplus::Ok)
    status = GdipCloneBitmapAreaI(rect.x, rect.y, rect.width, rect.height, format, owner->image, &cloned);
  if (status != Gdiplus::Ok) {
    owner->Record(status);
    return copy;
  }
  copy->TakeImage(cloned);
  return copy;
}

RCPtr<LBitmapData> LBitmap::GetBitmapData() {
  if (!image && parent) return parent->GetBitmapData();
  return RCPtr<LBitmapData>(new LBitmapData(RCPtr<LBitmap>(this), Gdiplus::ImageLockModeRead));
}

LColor LBitmap::GetPixel(int32_t x, int32_t y) const {
  const LBitmap* owner = PixelOwner();
  if (!owner) return LColor();
  const int64_t px = int64_t{rect.x} + x;
  const int64_t py = int64_t{rect.y} + y;
  if (px != Saturate(px) || py != Saturate(py)) return LColor();
  Gdiplus::ARGB argb = 0;
  const GpStatus status = GdipBitmapGetPixel(owner->image, static_cast<INT>(px), static_cast<INT>(py), &argb);
  if (status != Gdiplus::Ok) {
    owner->Record(status);
    return LColor();
  }
  return LColor(static_cast<float>((argb >> 16) & 0xFF) / 255.0f,
                static_cast<float>((argb >> 8) & 0xFF) / 255.0f, static_cast<float>(argb & 0xFF) / 255.0f,
                static_cast<float>(argb >> 24) / 255.0f);
}

intptr_t LBitmap::GetHandle(const ConstRCPtr<LBitmap>& bitmap) {
  return reinterpret_cast<intptr_t>(LPixelBuffer<Pixel32>::GetOwnerBitmap(bitmap.Get()));
}

// ---- LBitmap: colours

void LBitmap::ApplyColorizer(const RCPtr<LBitmap>& bitmap, const ConstRCPtr<LColorizer>& colorizer,
                             float alphaModulation) {
  if (!bitmap || !colorizer)
    ThrowException<std::runtime_error>("ZQ::LBitmap::ApplyColorizer", kSource, kLineColorizeArguments);
  if (!colorizer->IsSolid()) {
    // A gradient image of the bitmap's size, which is not produced.
    CreateColorizedBitmap(colorizer, alphaModulation, bitmap->rect.width, bitmap->rect.height);
    return;
  }
  const LColor& color = colorizer->GetColor();
  const float f = color.a * alphaModulation;
  const float keep = 1.0f - f;
  // The result depends on the old byte alone: one table per channel, each
  // entry already in its place in the pixel (bytes blue, green, red, alpha).
  uint32_t red[256], green[256], blue[256];
  for (int old = 0; old < 256; ++old) {
    red[old] = uint32_t{Blend(static_cast<BYTE>(old), keep, color.r * f)} << 16;
    green[old] = uint32_t{Blend(static_cast<BYTE>(old), keep, color.g * f)} << 8;
    blue[old] = Blend(static_cast<BYTE>(old), keep, color.b * f);
  }
  LBitmapData data(bitmap, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeWrite);
  if (!data.IsLocked()) return;  // nothing to colour: the status is recorded
  for (int32_t y = 0; y < data.GetHeight(); ++y)
    MapRow(reinterpret_cast<uint32_t*>(data.GetPixelAddress(0, y)), data.GetWidth(), red, green, blue);
}

void LBitmap::ApplyColorizer(const RCPtr<LBitmap>&, const ConstRCPtr<LColorizer>&, float,
                             const ConstRCPtr<LBitmap>&) {
  ThrowException<std::domain_error>("ZQ::LBitmap::ApplyColorizer", kSource, kLineColorizeMask);
}

RCPtr<LBitmap> LBitmap::CreateColorizedBitmap(const ConstRCPtr<LColorizer>& colorizer, float alphaModulation,
                                              int32_t width, int32_t height) {
  if (width <= 0 || height <= 0)
    ThrowException<std::runtime_error>("ZQ::LBitmap::CreateColorizedBitmap", kSource, kLineColorizedSize);
  if (!colorizer) return RCPtr<LBitmap>();
  const LColor& color = colorizer->GetColor();
  if (colorizer->IsSolid())
    return CreateFilledBitmap(width, height, LColor(color.r, color.g, color.b, color.a * alphaModulation));
  return CreateGradientFilledBitmap(width, height, color, colorizer->GetGradientEndColor(),
                                    colorizer->GetGradientStartX(), colorizer->GetGradientStartY(),
                                    colorizer->GetGradientEndX(), colorizer->GetGradientEndY());
}

RCPtr<LBitmap> LBitmap::CreateFilledBitmap(int32_t width, int32_t height, const LColor& color) {
  if (width <= 0 || height <= 0)
    ThrowException<std::runtime_error>("ZQ::LBitmap::CreateFilledBitmap", kSource, kLineFilledSize);
  // The image keeps its pixels itself (GDI+ refuses sizes it cannot hold);
  // they are filled through a write lock. Without an image (too large) the
  // bitmap has no pixels.
  RCPtr<LBitmap> filled(new LBitmap());
  if (width > std::numeric_limits<INT>::max() / 4) return filled;  // no stride for it
  GpBitmap* made = nullptr;
  if (GdipCreateBitmapFromScan0(width, height, width * 4, PixelFormat32bppARGB, nullptr, &made) !=
      Gdiplus::Ok)
    return filled;
  filled->TakeImage(made);
  LBitmapData data(filled, Gdiplus::ImageLockModeWrite);
  if (!data.IsLocked()) return filled;
  const uint32_t packed = color.ToARGB();
  for (int32_t y = 0; y < data.GetHeight(); ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(data.GetPixelAddress(0, y));
    std::fill(row, row + data.GetWidth(), packed);
  }
  return filled;
}

RCPtr<LBitmap> LBitmap::CreateGradientFilledBitmap(int32_t, int32_t, const LColor&, const LColor&, float,
                                                   float, float, float) {
  ThrowException<std::domain_error>("ZQ::LBitmap::CreateGradientFilledBitmap", kSource, kLineGradient);
}

}  // namespace ZQ
