// The GDI+ stand-in's text: families by exact name or metric alias, the
// generic sans-serif family, metrics from the font's tables, units, string
// measurement with and without trailing spaces, and drawing on one line.
#include <gtest/gtest.h>

#include <string>

#include "gdiplus.h"
#include "kr_gdiplus.h"

namespace {

using namespace Gdiplus;

// Looks up a family by name and checks the status against the expected one without stopping the
// test, so a caller that needs the family must itself check for null. A family returned belongs to
// the caller, who releases it with GdipDeleteFontFamily; the Measure fixture does so in TearDown.
GpFontFamily* Family(const char16_t* name, GpStatus expected = Ok) {
  GpFontFamily* family = nullptr;
  EXPECT_EQ(GdipCreateFontFamilyFromName(name, nullptr, &family), expected) << std::u16string(name).size();
  return family;
}

// The buffer starts zeroed, so a call that fails and writes nothing yields an empty string rather
// than stray characters.
std::u16string Name(GpFontFamily* family) {
  WCHAR name[LF_FACESIZE] = {};
  EXPECT_EQ(GdipGetFamilyName(family, name, 0), Ok);
  return std::u16string(name);
}

TEST(GdiPlusText, FamiliesAreFoundByExactNameOrMetricAliasOnly) {
  GpFontFamily* arial = Family(u"Arial");
  ASSERT_NE(arial, nullptr) << "Liberation Sans stands in for Arial";
  EXPECT_EQ(Name(arial), u"Liberation Sans");
  UINT16 em = 0, ascent = 0, descent = 0, spacing = 0;
  EXPECT_EQ(GdipGetEmHeight(arial, FontStyleRegular, &em), Ok);
  EXPECT_EQ(GdipGetCellAscent(arial, FontStyleRegular, &ascent), Ok);
  EXPECT_EQ(GdipGetCellDescent(arial, FontStyleRegular, &descent), Ok);
  EXPECT_EQ(GdipGetLineSpacing(arial, FontStyleRegular, &spacing), Ok);
  // These are font design units, not pixels: with 2048 units to the em, a 20 pixel font has a line
  // height of 2355 * 20 / 2048, about 23.0 pixels, the figure the later tests use.
  EXPECT_EQ(em, 2048);
  EXPECT_EQ(ascent, 1854);
  EXPECT_EQ(descent, 434);
  EXPECT_EQ(spacing, 2355) << "hhea: 1854 + 434 + a line gap of 67";
  EXPECT_EQ(GdipDeleteFontFamily(arial), Ok);

  GpFontFamily* lower = Family(u"liberation sans");
  EXPECT_EQ(Name(lower), u"Liberation Sans") << "names compare without case";
  GdipDeleteFontFamily(lower);

  EXPECT_EQ(Family(u"No Such Family Anywhere", FontFamilyNotFound), nullptr);
  EXPECT_EQ(Family(u"", FontFamilyNotFound), nullptr);
  GpFontFamily* out = nullptr;
  // A null name is an invalid argument, unlike the empty name above, which is merely not found.
  EXPECT_EQ(GdipCreateFontFamilyFromName(nullptr, nullptr, &out), InvalidParameter);

  GpFontFamily* sans = nullptr;
  ASSERT_EQ(GdipGetGenericFontFamilySansSerif(&sans), Ok);
  EXPECT_FALSE(Name(sans).empty());
  GdipDeleteFontFamily(sans);
}

// Gives each test a 20 pixel font and a graphics context on a 120 by 40 bitmap. The objects are
// released in reverse order of creation, the graphics before the bitmap it draws on.
class Measure : public ::testing::Test {
 protected:
  void SetUp() override {
    family = Family(u"Liberation Sans");
    ASSERT_NE(family, nullptr);
    ASSERT_EQ(GdipCreateFont(family, 20, FontStyleRegular, UnitPixel, &font), Ok);
    // With no pixel buffer passed in, the stride is 0 and the bitmap holds its own pixels.
    ASSERT_EQ(GdipCreateBitmapFromScan0(120, 40, 0, PixelFormat32bppARGB, nullptr, &bitmap), Ok);
    ASSERT_EQ(GdipGetImageGraphicsContext(bitmap, &graphics), Ok);
  }
  void TearDown() override {
    GdipDeleteGraphics(graphics);
    GdipDisposeImage(bitmap);
    GdipDeleteFont(font);
    GdipDeleteFontFamily(family);
  }
  // The bounds of the range of the text.
  RectF Bounds(const std::u16string& text, INT first, INT length, INT flags) {
    GpStringFormat* format = nullptr;
    EXPECT_EQ(GdipCreateStringFormat(flags, 0, &format), Ok);
    const CharacterRange range(first, length);
    EXPECT_EQ(GdipSetStringFormatMeasurableCharacterRanges(format, 1, &range), Ok);
    GpRegion* region = nullptr;
    GdipCreateRegion(&region);
    // The origin is off zero, and differs in X and Y, so that a lost or swapped offset shows in
    // the bounds. The size is large enough not to limit the short texts measured.
    const RectF layout(5, 7, 9999, 9999);
    // The region count must match the single range set on the format, and the region must exist
    // before the call, which fills it.
    EXPECT_EQ(GdipMeasureCharacterRanges(graphics, text.c_str(), static_cast<INT>(text.size()), font, layout, format,
                                         1, &region),
              Ok);
    RectF bounds;
    EXPECT_EQ(GdipGetRegionBounds(region, graphics, &bounds), Ok);
    GdipDeleteRegion(region);
    GdipDeleteStringFormat(format);
    return bounds;
  }
  // These start null because TearDown runs even when an assertion ends SetUp early.
  GpFontFamily* family = nullptr;
  GpFont* font = nullptr;
  GpBitmap* bitmap = nullptr;
  GpGraphics* graphics = nullptr;
};

TEST_F(Measure, RangesAreTheirCharactersAdvancesTrailingSpacesOnRequest) {
  const RectF a = Bounds(u"a", 0, 1, 0);
  EXPECT_EQ(a.X, 5.0f) << "from the layout rectangle's left";
  EXPECT_EQ(a.Y, 7.0f);
  EXPECT_GT(a.Width, 0.0f);
  EXPECT_NEAR(a.Height, 2355.0 * 20 / 2048, 1e-3);
  EXPECT_NEAR(Bounds(u"aa", 0, 2, 0).Width, 2 * a.Width, 1e-3);
  const RectF second = Bounds(u"aa", 1, 1, 0);
  EXPECT_NEAR(second.X, 5 + a.Width, 1e-3);
  EXPECT_NEAR(Bounds(u"a  ", 0, 3, 0).Width, a.Width, 1e-3) << "trailing spaces not measured";
  // The margin of 1 asks that the two spaces add more than a pixel, well beyond rounding.
  EXPECT_GT(Bounds(u"a  ", 0, 3, StringFormatFlagsMeasureTrailingSpaces).Width, a.Width + 1);
  EXPECT_EQ(Bounds(u"abc", 1, 0, 0).Width, 0.0f);

  GpStringFormat* format = nullptr;
  GdipCreateStringFormat(0, 0, &format);
  // The range starts inside the three characters but would end at 7. It is measured by hand here
  // because Bounds expects success.
  const CharacterRange beyond(2, 5);
  GdipSetStringFormatMeasurableCharacterRanges(format, 1, &beyond);
  GpRegion* region = nullptr;
  GdipCreateRegion(&region);
  EXPECT_EQ(GdipMeasureCharacterRanges(graphics, u"abc", 3, font, RectF(0, 0, 99, 99), format, 1, &region),
            InvalidParameter)
      << "a range beyond the text";
  GdipDeleteRegion(region);
  GdipDeleteStringFormat(format);
}

TEST_F(Measure, FontUnitsConvertAt96DotsPerInch) {
  GpFont* points = nullptr;
  ASSERT_EQ(GdipCreateFont(family, 15, FontStyleRegular, UnitPoint, &points), Ok);
  REAL pixelHeight = 0, pointHeight = 0;
  // The 72 is deliberately not 96: a pixel size wrongly scaled by 72 / 96 would give about 17.2
  // instead of 23.0.
  EXPECT_EQ(GdipGetFontHeightGivenDPI(font, 72, &pixelHeight), Ok);
  EXPECT_EQ(GdipGetFontHeightGivenDPI(points, 96, &pointHeight), Ok);
  EXPECT_NEAR(pixelHeight, 2355.0 * 20 / 2048, 1e-3) << "a pixel font's height does not depend on the resolution";
  EXPECT_NEAR(pointHeight, 2355.0 * 20 / 2048, 1e-3) << "15 points are 20 pixels at 96 dots per inch";
  GdipDeleteFont(points);
  // Nothing is deleted afterwards, since both calls must fail.
  GpFont* none = nullptr;
  EXPECT_EQ(GdipCreateFont(family, 0, FontStyleRegular, UnitPixel, &none), InvalidParameter);
  EXPECT_EQ(GdipCreateFont(family, 10, FontStyleRegular, UnitInch, &none), InvalidParameter);
}

TEST_F(Measure, StringsAreDrawnOnOneLineBelowTheLayoutCorner) {
  GpSolidFill* brush = nullptr;
  // The brush is fully opaque, so ink can be told from the untouched background by alpha alone.
  GdipCreateSolidFill(0xFF000000, &brush);
  const RectF layout(10, 5, 0, 0);
  ASSERT_EQ(GdipDrawString(graphics, u"Hg Hg Hg Hg Hg", -1, font, &layout, nullptr, brush), Ok);
  GdipDeleteBrush(brush);
  const double spacing = 2355.0 * 20 / 2048;
  int inked = 0, outside = 0;
  // The loop limits repeat the bitmap size from SetUp and must change with it.
  for (INT y = 0; y < 40; ++y) {
    for (INT x = 0; x < 120; ++x) {
      ARGB c = 0;
      GdipBitmapGetPixel(bitmap, x, y, &c);
      if (c >> 24 == 0) continue;
      ++inked;
      // The line ends at 5 + 22.998, so rows 5 to 27 may hold ink and row 28 may not.
      if (x < 10 || y < 5 || y > 5 + spacing) ++outside;
    }
  }
  // Without this, a call that drew nothing would pass the check on stray ink.
  EXPECT_GT(inked, 100);
  EXPECT_EQ(outside, 0) << "ink only right of and below the corner, within one line";
  ARGB corner = 0;
  // This samples one pixel in the last column, so a change of text, font size or left corner can
  // put a gap between glyphs there.
  GdipBitmapGetPixel(bitmap, 119, 20, &corner);
  EXPECT_NE(corner >> 24, 0u) << "no wrapping at a layout width of 0: the text runs to the bitmap's edge";
}

}  // namespace
