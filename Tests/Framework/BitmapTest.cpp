// Bitmaps: loading from files and "::" resources, the shared cache, sub-
// bitmaps, copies, pixel data, colorizing and the coloured bitmaps of visual
// parts, including the rectangles and locks a skin can get wrong.
#include "Utilities/Graphics/Bitmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "ControlBase/VisualPart.h"
#include "TestApplication.h"
#include "kr_gdiplus.h"
#include "kr_win32.h"

namespace {

namespace fs = std::filesystem;
using ZQ::ConstRCPtr;
using ZQ::LBitmap;
using ZQ::LBitmapData;
using ZQ::LColorizer;
using ZQ::LVisualPart;
using ZQ::RCPtr;
using ZQ::WString;

// Straight r, g, b, a bytes.
struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgba& p) {
  return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// Tests/Resources/logo.png, 4 x 3, as written.
const Rgba kLogo[3][4] = {
    {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 0, 0, 128}, {0, 255, 0, 0}},
    {{0, 0, 255, 255}, {10, 20, 30, 40}, {200, 100, 50, 255}, {255, 255, 255, 0}},
    {{1, 2, 3, 4}, {128, 128, 128, 255}, {64, 32, 16, 8}, {250, 251, 252, 253}},
};
// Tests/Resources/mask.png, 2 x 2.
const Rgba kMask[2][2] = {{{255, 255, 255, 255}, {255, 255, 255, 0}}, {{0, 0, 0, 128}, {12, 34, 56, 64}}};

// A pixel as bytes: GetPixel's channels times 255 are whole numbers.
Rgba PixelOf(const LBitmap& bitmap, int x, int y) {
  const LColor c = bitmap.GetPixel(x, y);
  auto byte = [](float v) { return static_cast<int>(v * 255.0f + 0.5f); };
  return {byte(c.r), byte(c.g), byte(c.b), byte(c.a)};
}

std::vector<Rgba> Pixels(const LBitmap& bitmap) {
  std::vector<Rgba> out;
  for (int y = 0; y < bitmap.GetHeight(); ++y)
    for (int x = 0; x < bitmap.GetWidth(); ++x) out.push_back(PixelOf(bitmap, x, y));
  return out;
}

template <size_t W, size_t H>
std::vector<Rgba> Table(const Rgba (&rows)[H][W]) {
  std::vector<Rgba> out;
  for (size_t y = 0; y < H; ++y)
    for (size_t x = 0; x < W; ++x) out.push_back(rows[y][x]);
  return out;
}

ConstRCPtr<LColorizer> Solid(const LColor& color) {
  return ConstRCPtr<LColorizer>(new LColorizer(u"solid", LColorizer::kSolid, color, LColor(), 0, 0, 0, 0));
}
ConstRCPtr<LColorizer> Gradient(const LColor& from, const LColor& to) {
  return ConstRCPtr<LColorizer>(
      new LColorizer(u"gradient", LColorizer::kLinearGradient, from, to, 0, 0, 1, 1));
}

// The message of the framework exception a call throws ("" when none).
template <class F>
std::string MessageOf(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class Bitmaps : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kr_bitmaps_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "C" / "Skins" / "Images");
    fs::copy_file(KR_TEST_RESOURCES "/logo.png", root_ / "C" / "Skins" / "Images" / "logo.png");
    saved_ = KrWin32::MachineRoot();
    KrWin32::SetMachineRoot(root_.string());
    images_ = KrGdiPlus::LiveImageCount();
    cached_ = LBitmap::GetCacheCount();
  }
  void TearDown() override {
    EXPECT_EQ(LBitmap::GetCacheCount(), cached_) << "a bitmap stayed in the cache";
    EXPECT_EQ(KrGdiPlus::LiveImageCount(), images_) << "an image was not disposed";
    KrWin32::SetMachineRoot(saved_);
    fs::remove_all(root_);
  }
  KrTest::TestApplication app_;  // its resource module holds LOGO_PNG, MASK_PNG, BROKEN_PNG
  fs::path root_;
  std::string saved_;
  size_t images_ = 0;
  size_t cached_ = 0;
};

TEST_F(Bitmaps, ResourceNamesShareOneBitmapWhateverTheirCase) {
  RCPtr<LBitmap> a = LBitmap::GetCached(u"::Logo.png");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetCacheKey(), WString(u"::LOGO.PNG"));
  for (const char16_t* name : {u"::LOGO.PNG", u"::logo.png"})
    EXPECT_EQ(LBitmap::GetCached(name).Get(), a.Get());
  EXPECT_EQ(a->GetRect(), (LBitmap::Rect{0, 0, 4, 3}));
  EXPECT_EQ(Pixels(*a), Table(kLogo));  // the resource LOGO_PNG's pixels
  EXPECT_EQ(LBitmap::GetCacheCount(), cached_ + 1);
  // A space stands for an underscore too, but the key differs: a second
  // bitmap of the same resource.
  RCPtr<LBitmap> spaced = LBitmap::GetCached(u"::logo png");
  ASSERT_TRUE(spaced);
  EXPECT_NE(spaced.Get(), a.Get());
  EXPECT_EQ(Pixels(*spaced), Table(kLogo));
  // With both keys cached, each spelling finds its own.
  EXPECT_EQ(LBitmap::GetCached(u"::Logo.PNG").Get(), a.Get());
  EXPECT_EQ(LBitmap::GetCached(u"::LOGO png").Get(), spaced.Get());
  EXPECT_FALSE(LBitmap::IsCached(u"::LOGO"));  // a key's beginning is not the key
  EXPECT_FALSE(LBitmap::GetCached(u"::logo"));
  EXPECT_FALSE(LBitmap::GetCached(u"::logo.png.x"));

  // Resources that are not there or hold no image: null, and nothing cached.
  for (const char16_t* name : {u"::gone.png", u"::broken.png", u"::", u"::mask"}) {
    EXPECT_FALSE(LBitmap::GetCached(name)) << fs::path(std::u16string(name)).string();
    EXPECT_FALSE(LBitmap::IsCached(LBitmap::CacheKeyOf(name)));
  }
  EXPECT_EQ(LBitmap::GetCacheCount(), cached_ + 2);
}

TEST_F(Bitmaps, ResourcesComeFromTheApplicationsResourceModule) {
  int elsewhere = 0;
  app_.SetResourceModule(reinterpret_cast<HMODULE>(&elsewhere));  // a module without the images
  EXPECT_FALSE(LBitmap::GetCached(u"::logo.png"));
  app_.SetResourceModule(GetModuleHandleW(nullptr));
  EXPECT_TRUE(LBitmap::GetCached(u"::logo.png"));
}

TEST_F(Bitmaps, TwoSpellingsOfOneFileShareOneBitmap) {
  RCPtr<LBitmap> a = LBitmap::GetCached(u"C:\\Skins\\Images\\logo.png");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetCacheKey(), WString(u"C:\\SKINS\\IMAGES\\LOGO.PNG"));
  for (const char16_t* spelling : {u"C:/Skins/Images/logo.png", u"C:\\Skins\\.\\Fonts\\..\\Images\\logo.png"})
    EXPECT_EQ(LBitmap::GetCached(spelling).Get(), a.Get()) << fs::path(std::u16string(spelling)).string();
  EXPECT_EQ(Pixels(*a), Table(kLogo));
  // Keys are upper-cased: while the bitmap is held, another case of the name
  // finds it; once it is gone, that name opens no file here (names on disk
  // are case-sensitive).
  const char16_t* otherCase = u"C:\\Skins\\Images\\LOGO.png";
  EXPECT_EQ(LBitmap::GetCached(otherCase).Get(), a.Get());
  a = nullptr;
  EXPECT_FALSE(LBitmap::GetCached(otherCase));
}

TEST_F(Bitmaps, AMissingFileIsNotCachedAndIsTriedAgain) {
  const char16_t* name = u"C:\\Skins\\Images\\later.png";
  EXPECT_FALSE(LBitmap::GetCached(name));
  EXPECT_FALSE(LBitmap::IsCached(LBitmap::CacheKeyOf(name)));
  EXPECT_EQ(LBitmap::CacheKeyOf(name), WString(u"C:\\SKINS\\IMAGES\\LATER.PNG"));  // the path as given
  fs::copy_file(KR_TEST_RESOURCES "/logo.png", root_ / "C" / "Skins" / "Images" / "later.png");
  RCPtr<LBitmap> now = LBitmap::GetCached(name);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->GetWidth(), 4);
}

TEST_F(Bitmaps, TheCacheKeepsABitmapExactlyAsLongAsSomebodyElseHoldsIt) {
  RCPtr<LBitmap> held = LBitmap::GetCached(u"::logo.png");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->GetInternalRefs(), 1);  // the cache's reference
  EXPECT_EQ(held->GetRefCount(), 2);
  // A sub-bitmap holds its owner: the entry stays while the sub-bitmap lives.
  RCPtr<LBitmap> sub = held->CreateSubBitmap(1, 1, 2, 2);
  held = nullptr;
  EXPECT_TRUE(LBitmap::IsCached(u"::LOGO.PNG"));
  EXPECT_EQ(PixelOf(*sub, 0, 0), kLogo[1][1]);
  const size_t withOne = KrGdiPlus::LiveImageCount();
  sub = nullptr;
  EXPECT_FALSE(LBitmap::IsCached(u"::LOGO.PNG"));
  EXPECT_EQ(KrGdiPlus::LiveImageCount(), withOne - 1);  // the bitmap and its image are gone
  // Asked again, it is loaded again.
  RCPtr<LBitmap> again = LBitmap::GetCached(u"::LOGO.PNG");
  ASSERT_TRUE(again);
  EXPECT_EQ(KrGdiPlus::LiveImageCount(), withOne);
}

TEST_F(Bitmaps, SubBitmapsPointAtTheirPixelOwner) {
  RCPtr<LBitmap> owner = LBitmap::GetCached(u"::logo.png");
  ASSERT_TRUE(owner);
  RCPtr<LBitmap> sub = owner->CreateSubBitmap(1, 1, 3, 2);
  RCPtr<LBitmap> subOfSub = sub->CreateSubBitmap(1, 0, 2, 1);
  RCPtr<LBitmap> whole = sub->CreateSubBitmap(0, 0, 0, 0);  // all of the sub-bitmap
  struct Case {
    const char* name;
    const LBitmap* bitmap;
    LBitmap::Rect rect;
  };
  for (const Case& c :
       {Case{"sub", sub.Get(), {1, 1, 3, 2}}, Case{"sub of sub", subOfSub.Get(), {2, 1, 2, 1}},
        Case{"0,0,0,0 of sub", whole.Get(), {1, 1, 3, 2}}}) {
    EXPECT_EQ(c.bitmap->GetRect(), c.rect) << c.name;
    EXPECT_EQ(c.bitmap->GetParent().Get(), owner.Get()) << c.name;  // never a chain
    EXPECT_EQ(c.bitmap->GetImage(), nullptr) << c.name;
    EXPECT_EQ(LBitmap::GetHandle(c.bitmap), LBitmap::GetHandle(owner)) << c.name;
  }
  EXPECT_EQ(PixelOf(*subOfSub, 0, 0), kLogo[1][2]);
  EXPECT_EQ(PixelOf(*subOfSub, 1, 0), kLogo[1][3]);
  // A negative size shows all of the bitmap it is taken from.
  EXPECT_EQ(sub->CreateSubBitmap(5, 5, -1, 2)->GetRect(), (LBitmap::Rect{1, 1, 3, 2}));

  // A clone owns a copy of exactly its rectangle.
  RCPtr<LBitmap> copy = subOfSub->Clone();
  ASSERT_NE(copy->GetImage(), nullptr);
  EXPECT_EQ(copy->GetRect(), (LBitmap::Rect{0, 0, 2, 1}));
  EXPECT_EQ(copy->GetParent().Get(), nullptr);
  EXPECT_TRUE(copy->GetName().IsEmpty());
  EXPECT_EQ(Pixels(*copy), (std::vector<Rgba>{kLogo[1][2], kLogo[1][3]}));
  EXPECT_NE(LBitmap::GetHandle(copy), LBitmap::GetHandle(owner));

  // Pixel data of a sub-bitmap is its owner's whole pixels.
  RCPtr<LBitmapData> data = sub->GetBitmapData();
  ASSERT_TRUE(data->IsLocked());
  EXPECT_EQ(data->GetWidth(), 4);
  EXPECT_EQ(data->GetHeight(), 3);
  EXPECT_EQ(data->GetPitch(), 16);
  const auto* p = reinterpret_cast<const BYTE*>(static_cast<const LBitmapData&>(*data).GetPixelAddress(2, 1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((Rgba{p[2], p[1], p[0], p[3]}), kLogo[1][2]);  // bytes blue, green, red, alpha
  EXPECT_EQ(reinterpret_cast<const BYTE*>(data->GetPixelAddress(0, 2)) -
                reinterpret_cast<const BYTE*>(data->GetPixelAddress(0, 0)),
            32);
  EXPECT_EQ(data->GetPixelAddress(4, 0), nullptr);
  EXPECT_EQ(data->GetPixelAddress(0, -1), nullptr);
}

TEST_F(Bitmaps, PixelResultsWorkedOutByHand) {
  RCPtr<LBitmap> logo = LBitmap::GetCached(u"::logo.png");
  RCPtr<LBitmap> mask = LBitmap::GetCached(u"::mask.png");
  ASSERT_TRUE(logo && mask);
  const LColor red(1, 0, 0, 1);
  const LColor blue(0, 0, 1, 1);

  // Every pixel of a table with the alpha of its source pixel.
  auto withAlphaOf = [](const std::vector<Rgba>& source, Rgba rgb) {
    std::vector<Rgba> out;
    for (const Rgba& p : source) out.push_back({rgb.r, rgb.g, rgb.b, p.a});
    return out;
  };
  const std::vector<Rgba> logoRed = withAlphaOf(Table(kLogo), {255, 0, 0, 0});

  struct Case {
    const char* name;
    RCPtr<LBitmap> made;
    std::vector<Rgba> expected;
  };
  auto colored = [&](const ConstRCPtr<LColorizer>& colorizer, float m) {
    RCPtr<LBitmap> copy = logo->Clone();
    LBitmap::ApplyColorizer(copy, colorizer, m);
    return copy;
  };
  const Case cases[] = {
      {"solid red, modulation 1: pure red, alpha kept", colored(Solid(red), 1.0f), logoRed},
      {"gradient between equal colours: as solid", colored(Gradient(red, red), 1.0f), logoRed},
      {"solid red at 0.5 (sub-bitmap of the white and black pixels)",
       [&] {
         RCPtr<LBitmap> copy = logo->CreateSubBitmap(0, 0, 2, 1)->Clone();
         LBitmap::ApplyColorizer(copy, Solid(red), 0.5f);
         return copy;
       }(),
       {{255, 128, 128, 255}, {128, 0, 0, 255}}},  // 127.5 + 0.5 truncated is 128
      {"colour alpha 0.5 times modulation 1 is the same", colored(Solid(LColor(1, 0, 0, 0.5f)), 1.0f),
       [] {
         std::vector<Rgba> out;
         for (const Rgba& p : Table(kLogo)) {
           auto half = [](int old, float k) {
             return static_cast<int>((old / 255.0f * 0.5f + k * 0.5f) * 255.0f + 0.5f);
           };
           out.push_back({half(p.r, 1), half(p.g, 0), half(p.b, 0), p.a});
         }
         return out;
       }()},
      {"modulation 0 changes nothing", colored(Solid(red), 0.0f), Table(kLogo)},
      {"modulation 3 is clamped to the colour", colored(Solid(LColor(1, 0, 0, 1)), 3.0f), logoRed},
      {"negative modulation is clamped at the bounds",
       [&] {
         RCPtr<LBitmap> copy = logo->CreateSubBitmap(0, 0, 2, 1)->Clone();
         LBitmap::ApplyColorizer(copy, Solid(red), -1.0f);  // f = -1: 2 x old - colour
         return copy;
       }(),
       {{255, 255, 255, 255}, {0, 0, 0, 255}}},
      {"mask only: the mask's alpha, the colorizer's colour",
       LVisualPart::CreateBitmap(Solid(blue), 1.0f, 9, 9, nullptr, mask),
       withAlphaOf(Table(kMask), {0, 0, 255, 0})},
      {"image only: a coloured copy", LVisualPart::CreateBitmap(Solid(red), 1.0f, 9, 9, logo, nullptr),
       logoRed},
      {"neither: a filled bitmap of the size, alpha times the modulation",
       LVisualPart::CreateBitmap(Solid(LColor(0, 1, 0, 0.8f)), 0.5f, 2, 1, nullptr, nullptr),
       {{0, 255, 0, 102}, {0, 255, 0, 102}}},  // 0.4 x 255 = 102
      {"filled: the colour packed by ToARGB",
       LBitmap::CreateFilledBitmap(1, 2, LColor(1, 0.5f, 0, 0.25f)),
       {{255, 128, 0, 64}, {255, 128, 0, 64}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.made) << c.name;
    EXPECT_EQ(Pixels(*c.made), c.expected) << c.name;
  }
  // The source images were not changed by colouring their copies.
  EXPECT_EQ(Pixels(*logo), Table(kLogo));
  EXPECT_EQ(Pixels(*mask), Table(kMask));

  // Outside the pixel owner a pixel reads as transparent black.
  RCPtr<LBitmap> corner = logo->CreateSubBitmap(2, 1, 2, 2);
  const Rgba none{0, 0, 0, 0};
  EXPECT_EQ(PixelOf(*corner, 1, 1), kLogo[2][3]);
  for (auto [bitmap, x, y] : {std::tuple{logo.Get(), 4, 0}, std::tuple{logo.Get(), 0, -1},
                              std::tuple{corner.Get(), 2, 0}, std::tuple{corner.Get(), 0, 2},
                              std::tuple{corner.Get(), INT_MAX, 0}, std::tuple{corner.Get(), 0, INT_MIN}}) {
    EXPECT_EQ(PixelOf(*bitmap, x, y), none) << x << "," << y;
  }
}

TEST_F(Bitmaps, TheSixErrorMessages) {
  RCPtr<LBitmap> logo = LBitmap::GetCached(u"::logo.png");
  ASSERT_TRUE(logo);
  const ConstRCPtr<LColorizer> red = Solid(LColor(1, 0, 0, 1));
  const ConstRCPtr<LColorizer> fade = Gradient(LColor(1, 0, 0, 1), LColor(0, 0, 1, 1));
  struct Case {
    std::string message;
    const char* expected;
  };
  const Case cases[] = {
      {MessageOf([&] { LBitmap::ApplyColorizer(nullptr, red, 1.0f); }),
       "Runtime Error : ZQ::LBitmap::ApplyColorizer : Utilities\\Graphics\\Bitmap : Line 366"},
      {MessageOf([&] { LBitmap::ApplyColorizer(logo->Clone(), nullptr, 1.0f); }),
       "Runtime Error : ZQ::LBitmap::ApplyColorizer : Utilities\\Graphics\\Bitmap : Line 366"},
      {MessageOf([&] { LBitmap::ApplyColorizer(logo->Clone(), red, 1.0f, logo); }),
       "Domain Error : ZQ::LBitmap::ApplyColorizer : Utilities\\Graphics\\Bitmap : Line 432"},
      {MessageOf([&] { LVisualPart::CreateBitmap(red, 1.0f, 4, 4, logo, logo); }),
       "Domain Error : ZQ::LBitmap::ApplyColorizer : Utilities\\Graphics\\Bitmap : Line 432"},
      {MessageOf([&] { LBitmap::CreateColorizedBitmap(red, 1.0f, 0, 4); }),
       "Runtime Error : ZQ::LBitmap::CreateColorizedBitmap : Utilities\\Graphics\\Bitmap : Line 290"},
      {MessageOf([&] { LBitmap::CreateColorizedBitmap(red, 1.0f, 4, -2); }),
       "Runtime Error : ZQ::LBitmap::CreateColorizedBitmap : Utilities\\Graphics\\Bitmap : Line 290"},
      {MessageOf([&] { LBitmap::CreateFilledBitmap(-1, 4, LColor()); }),
       "Runtime Error : ZQ::LBitmap::CreateFilledBitmap : Utilities\\Graphics\\Bitmap : Line 319"},
      {MessageOf([&] { LBitmap::CreateColorizedBitmap(fade, 1.0f, 4, 4); }),
       "Domain Error : ZQ::LBitmap::CreateGradientFilledBitmap : Utilities\\Graphics\\Bitmap : Line 354"},
      {MessageOf([&] { LBitmap::ApplyColorizer(logo->Clone(), fade, 1.0f); }),
       "Domain Error : ZQ::LBitmap::CreateGradientFilledBitmap : Utilities\\Graphics\\Bitmap : Line 354"},
      {MessageOf([&] { LVisualPart::CreateBitmap(fade, 1.0f, 4, 4, nullptr, nullptr); }),
       "Domain Error : ZQ::LBitmap::CreateGradientFilledBitmap : Utilities\\Graphics\\Bitmap : Line 354"},
      {MessageOf([&] {
         LBitmapData data(logo, Gdiplus::ImageLockModeRead,
                          reinterpret_cast<const ZQ::LPixelBuffer<ZQ::Pixel32>*>(1));
       }),
       "Domain Error : ZQ::LBitmapData::LBitmapData : Utilities\\Graphics\\Bitmap : Line 477"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message, c.expected);
  // A gradient colorizing changed nothing before it failed.
  EXPECT_EQ(Pixels(*logo), Table(kLogo));
}

TEST_F(Bitmaps, HostileRectanglesAndHeldLocksChangeNothingAndReadNothingOutside) {
  RCPtr<LBitmap> logo = LBitmap::GetCached(u"::logo.png")->Clone();  // 4 x 3, not shared
  ASSERT_TRUE(logo->HasPixels());
  const ConstRCPtr<LColorizer> red = Solid(LColor(1, 0, 0, 1));
  // Sub-bitmaps a skin could ask for: past the edges, before the origin,
  // at the int32 limits.
  const LBitmap::Rect bad[] = {{3, 2, 5, 5},       {0, 0, 5, 3},       {-1, 0, 2, 2},     {0, -2, 2, 3},
                               {INT_MAX, 0, 1, 1}, {0, INT_MIN, 1, 1}, {2, 0, INT_MAX, 1}};
  for (const LBitmap::Rect& r : bad) {
    RCPtr<LBitmap> sub = logo->CreateSubBitmap(r.x, r.y, r.width, r.height);
    EXPECT_EQ(sub->GetRect(), r);             // stored as given
    LBitmap::ApplyColorizer(sub, red, 1.0f);  // does nothing
    RCPtr<LBitmap> copy = sub->Clone();
    EXPECT_FALSE(copy->HasPixels());
    EXPECT_EQ(LBitmap::GetHandle(copy), 0);
    EXPECT_EQ(PixelOf(*copy, 0, 0), (Rgba{0, 0, 0, 0}));
    LBitmap::ApplyColorizer(copy, red, 1.0f);  // no pixels: nothing
    EXPECT_FALSE(LVisualPart::CreateBitmap(red, 1.0f, 4, 4, sub, nullptr)) << "no part from a failed copy";
    EXPECT_FALSE(LVisualPart::CreateBitmap(red, 1.0f, 4, 4, nullptr, sub));
    LBitmapData direct(sub, Gdiplus::ImageLockModeRead);
    EXPECT_FALSE(direct.IsLocked());
    EXPECT_EQ(direct.GetLockStatus(), Gdiplus::InvalidParameter);
    EXPECT_EQ(direct.GetWidth(), 0);
    EXPECT_EQ(direct.GetPixelAddress(0, 0), nullptr);
  }
  // Sizes beyond what an image can hold give no pixels and no part.
  EXPECT_FALSE(LBitmap::CreateFilledBitmap(100000, 100000, LColor(1, 0, 0, 1))->HasPixels());
  EXPECT_FALSE(LBitmap::CreateColorizedBitmap(red, 1.0f, INT_MAX, 2)->HasPixels());
  EXPECT_FALSE(LVisualPart::CreateBitmap(red, 1.0f, 100000, 100000, nullptr, nullptr));

  // Offsets added past the int32 range saturate instead of wrapping.
  RCPtr<LBitmap> far = logo->CreateSubBitmap(INT_MAX, INT_MIN, 1, 1)->CreateSubBitmap(10, -10, 1, 1);
  EXPECT_EQ(far->GetRect(), (LBitmap::Rect{INT_MAX, INT_MIN, 1, 1}));
  EXPECT_EQ(Pixels(*logo), Table(kLogo));

  // While pixel data holds the lock, colorizing, copying and reading fail
  // and change nothing; the status is recorded.
  {
    RCPtr<LBitmapData> held = logo->GetBitmapData();
    ASSERT_TRUE(held->IsLocked());
    LBitmap::ApplyColorizer(logo, red, 1.0f);
    EXPECT_EQ(logo->GetLastStatus(), Gdiplus::WrongState);
    EXPECT_FALSE(logo->Clone()->HasPixels());
    EXPECT_EQ(PixelOf(*logo, 0, 0), (Rgba{0, 0, 0, 0}));
    RCPtr<LBitmapData> second = logo->GetBitmapData();
    EXPECT_FALSE(second->IsLocked());
    EXPECT_EQ(second->GetPixelAddress(0, 0), nullptr);
  }
  EXPECT_EQ(Pixels(*logo), Table(kLogo));
  LBitmap::ApplyColorizer(logo, red, 1.0f);  // the lock is free again
  EXPECT_EQ(PixelOf(*logo, 0, 0), (Rgba{255, 0, 0, 255}));
}

}  // namespace
