// The FreeType font renderer against real font files in a fonts folder of
// the machine: the first file (id 0) opens, metrics, one-bit glyphs below 8
// points and anti-aliased ones from 8, kerning, characters without a glyph,
// the width limit, measuring through the processor's bounds, and the
// coverage copy of rendered bitmaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "FontFixtures.h"
#include "HeadlessContext.h"
#include "RecordingRenderer.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"
#include "Renderer/FontRenderer/FontFileInfo.h"
#include "Renderer/FontRenderer/FreetypeFontRenderer.h"
#include "TestApplication.h"
#include "Utilities/Graphics/Font.h"
#include "kr_win32.h"

namespace {

using Bytes = ZQ::LPixelBuffer<unsigned char>;
using ZQ::LFreetypeFontRenderer;
using ZQ::LGlyphProcessor;
using ZQ::RCPtr;
using ZQ::WString;

// A glyph processor that keeps every record handed to it and answers the
// need it is told.
class RecordingProcessor : public LGlyphProcessor {
 public:
  void BeginText(const ZQ::ConstRCPtr<ZQ::LFont>&, int textFlags) override {
    ++begins;
    flags = textFlags;
    glyphs.clear();
  }
  void EndText() override { ++ends; }
  uint16_t QueryGlyph(SGlyph& glyph) override {
    ++queries;
    for (const SGlyph& h : held) {
      if (h.code != glyph.code) continue;
      glyph.glyphIndex = h.glyphIndex;
      glyph.advanceX = h.advanceX;
      glyph.advanceY = h.advanceY;
      for (int i = 0; i < 4; ++i) glyph.box[i] = h.box[i];
      return 0;
    }
    return need;
  }
  void AddGlyph(const SGlyph& glyph) override { glyphs.push_back(glyph); }
  void GetBounds(float out[4]) const override {
    for (int i = 0; i < 4; ++i) out[i] = bounds[i];
  }

  uint16_t need = kNeedAll;
  std::vector<SGlyph> held;  // answered from these records (need 0)
  float bounds[4] = {0, 0, 0, 0};
  int begins = 0, ends = 0, queries = 0, flags = 0;
  std::vector<SGlyph> glyphs;
};

void SetInt16(KrTest::Bytes& table, size_t at, int16_t value) {
  table.at(at) = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
  table.at(at + 1) = static_cast<uint8_t>(value & 0xFF);
}

class FreetypeFontRendererTest : public ::testing::Test {
 protected:
  // dejavu: DejaVu Sans alone, so that it is the first file (id 0).
  // short: "Fixture Short", DejaVu Sans's outlines with an ascender of 0.6
  // em, a descender of -0.2 em and no line gap: 13 pixels of line at 12
  // points (16 pixels per em), less than the em.
  // pair: a collection of "Fixture Short" and, second, DejaVu Sans named
  // "Fixture Tall".
  static void SetUpTestSuite() {
    temporary = new KrTest::TemporaryFolder();
    std::filesystem::create_directories(temporary->Path() + "/dejavu");
    std::filesystem::create_directories(temporary->Path() + "/short");
    std::filesystem::create_directories(temporary->Path() + "/pair");
    const KrTest::Bytes dejavu = KrTest::ReadBytes(KrTest::DejaVuSansFile());
    KrTest::WriteBytes(temporary->Path() + "/dejavu/DejaVuSans.ttf", dejavu);
    std::vector<KrTest::Table> tables = KrTest::WithNames(
        KrTest::ReadTables(dejavu), KrTest::NameTable(KrTest::FamilyAndStyle("Fixture Short", "Regular")));
    for (KrTest::Table& t : tables) {
      if (t.tag == "hhea") {
        SetInt16(t.data, 4, 1229);  // ascender, of 2048 units per em
        SetInt16(t.data, 6, -410);  // descender
        SetInt16(t.data, 8, 0);     // line gap
      } else if (t.tag == "OS/2") {
        SetInt16(t.data, 68, 1229);  // the typographic metrics alike
        SetInt16(t.data, 70, -410);
        SetInt16(t.data, 72, 0);
      }
    }
    KrTest::WriteBytes(temporary->Path() + "/short/FixtureShort.ttf", KrTest::PlainFont(tables));
    KrTest::WriteBytes(temporary->Path() + "/pair/Pair.ttc",
                       KrTest::Collection({tables, KrTest::WithNames(KrTest::ReadTables(dejavu),
                                                                     KrTest::NameTable(KrTest::FamilyAndStyle(
                                                                         "Fixture Tall", "Regular")))}));
  }
  static void TearDownTestSuite() {
    delete temporary;
    temporary = nullptr;
  }
  void TearDown() override {
    renderer = nullptr;
    KrWin32::SetFontsFolder("");
  }

  // A renderer over one of the folders, drawing into the processor.
  void Open(const std::string& folder) {
    KrWin32::SetFontsFolder(temporary->Path() + "/" + folder);
    renderer = RCPtr<LFreetypeFontRenderer>(new LFreetypeFontRenderer(processor, processor));
    ASSERT_TRUE(LFreetypeFontRenderer::IsReady());
  }
  static RCPtr<ZQ::LFont> Font(const char16_t* face, float size) {
    return ZQ::LFont::GetFont(WString(face), size, 0);
  }
  int32_t Render(const char16_t* text, float size, float limit = 0) {
    return renderer->RenderText(WString(text), Font(u"DejaVu Sans", size), processor.Get(), 0, limit,
                                LGlyphProcessor::kDrawFlags);
  }

  static KrTest::TemporaryFolder* temporary;
  RCPtr<RecordingProcessor> processor{new RecordingProcessor()};
  RCPtr<LFreetypeFontRenderer> renderer;
};

KrTest::TemporaryFolder* FreetypeFontRendererTest::temporary = nullptr;

TEST_F(FreetypeFontRendererTest, TheFirstFontFileOpensAndGivesMetrics) {
  Open("dejavu");
  RCPtr<ZQ::LFont> font = Font(u"DejaVu Sans", 12);
  ASSERT_EQ(ZQ::LFontFileInfo::GetFileID(font), 0);
  int lineHeight = -1, ascent = 1, descent = -1;
  ASSERT_EQ(renderer->GetFontMetrics(font, &lineHeight, &ascent, &descent), ZQ::ZQ_S_OK);
  EXPECT_LT(ascent, 0);
  EXPECT_GT(descent, 0);
  EXPECT_GE(lineHeight, descent - ascent);
  EXPECT_GE(lineHeight, 16);
  EXPECT_EQ(Render(u"Hi", 12), 2);
  EXPECT_EQ(processor->glyphs.size(), 2u);
}

TEST_F(FreetypeFontRendererTest, TwelvePointsGiveALineOfSixteenPixelsWhenTheFaceAsksForLess) {
  Open("short");
  int lineHeight = -1, ascent = 0, descent = 0;
  ASSERT_EQ(renderer->GetFontMetrics(Font(u"Fixture Short", 12), &lineHeight, &ascent, &descent),
            ZQ::ZQ_S_OK);
  EXPECT_LE(descent - ascent, 16);
  EXPECT_EQ(lineHeight, 16);  // 96 x 12 / 72
}

TEST_F(FreetypeFontRendererTest, MetricsAreTheFacesSizeMetricsInWholePixels) {
  // The size metrics FreeType gives the face at the font's points and 96
  // dots per inch, read here without the cache. The second font of a
  // collection is that file's second face.
  struct Case {
    const char* folder;
    const char* file;
    int faceIndex;
    const char16_t* face;
    float points;
  };
  for (const Case c : {Case{"dejavu", "DejaVuSans.ttf", 0, u"DejaVu Sans", 12},
                       Case{"dejavu", "DejaVuSans.ttf", 0, u"DejaVu Sans", 9.5f},
                       Case{"short", "FixtureShort.ttf", 0, u"Fixture Short", 30},
                       Case{"pair", "Pair.ttc", 0, u"Fixture Short", 12},
                       Case{"pair", "Pair.ttc", 1, u"Fixture Tall", 12}}) {
    Open(c.folder);
    FT_Library library = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face = nullptr;
    ASSERT_EQ(
        FT_New_Face(library, (temporary->Path() + "/" + c.folder + "/" + c.file).c_str(), c.faceIndex, &face),
        0);
    ASSERT_EQ(FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(c.points * 64), 96, 96), 0);
    const FT_Size_Metrics m = face->size->metrics;
    const int ascent = -static_cast<int>(m.ascender >> 6), descent = -static_cast<int>(m.descender >> 6);
    int expected = std::max(static_cast<int>(m.height >> 6), static_cast<int>(96.0f * c.points / 72.0f));
    expected = std::max(expected, descent - ascent);
    FT_Done_Face(face);
    FT_Done_FreeType(library);

    int lineHeight = -1, a = 1, d = -1;
    ASSERT_EQ(renderer->GetFontMetrics(Font(c.face, c.points), &lineHeight, &a, &d), ZQ::ZQ_S_OK) << c.points;
    EXPECT_EQ(a, ascent) << c.points;
    EXPECT_EQ(d, descent) << c.points;
    EXPECT_EQ(lineHeight, expected) << c.points;
    renderer = nullptr;
  }
}

TEST_F(FreetypeFontRendererTest, BelowEightPointsGlyphsAreOneBitDeepFromEightAntialiased) {
  Open("dejavu");
  auto coverage = [&](float size) {
    processor->glyphs.clear();
    Render(u"Og", size);
    std::vector<int> seen(256, 0);
    for (const LGlyphProcessor::SGlyph& g : processor->glyphs) {
      EXPECT_TRUE(g.bitmap);
      if (!g.bitmap) continue;
      for (int y = 0; y < g.bitmap->GetHeight(); ++y)
        for (int x = 0; x < g.bitmap->GetWidth(); ++x) ++seen[*g.bitmap->GetPixelAddress(x, y)];
    }
    return seen;
  };
  std::vector<int> mono = coverage(7.5f);
  int between = 0;
  for (int v = 1; v < 255; ++v) between += mono[v];
  EXPECT_EQ(between, 0);
  EXPECT_GT(mono[255], 0);

  std::vector<int> smooth = coverage(8.0f);
  between = 0;
  for (int v = 1; v < 255; ++v) between += smooth[v];
  EXPECT_GT(between, 0);
}

TEST_F(FreetypeFontRendererTest, AVIsDrawnCloserThanItsAdvances) {
  Open("dejavu");
  ASSERT_EQ(Render(u"AV", 24), 2);
  ASSERT_EQ(processor->glyphs.size(), 2u);
  const LGlyphProcessor::SGlyph& a = processor->glyphs[0];
  const LGlyphProcessor::SGlyph& v = processor->glyphs[1];
  EXPECT_LT(v.penX - a.penX, static_cast<float>(a.advanceX) / 64.0f);
  // The glyph records carry what was asked for.
  EXPECT_EQ(a.code, 'A');
  EXPECT_NE(a.glyphIndex, 0);
  EXPECT_GT(a.advanceX, 0);
  EXPECT_LT(a.box[1], 0);  // above the baseline
  ASSERT_TRUE(a.bitmap);
  EXPECT_EQ(a.bitmap->GetWidth(), a.box[2] - a.box[0]);
  EXPECT_EQ(a.bitmap->GetHeight(), a.box[3] - a.box[1]);
}

TEST_F(FreetypeFontRendererTest, ACharacterWithoutAGlyphIsSkippedWithoutMovingThePen) {
  Open("dejavu");
  ASSERT_EQ(Render(u"ab", 12), 2);
  ASSERT_EQ(processor->glyphs.size(), 2u);
  const float bPen = processor->glyphs[1].penX;
  // U+FFFF is no character; a surrogate pair is looked up unit by unit, and
  // no font has a glyph for a lone surrogate.
  for (const char16_t* text : {u"a\uFFFFb",
                               u"a\xD83D\xDE00"
                               u"b"}) {
    const int32_t length = static_cast<int32_t>(std::u16string(text).size());
    ASSERT_EQ(Render(text, 12), length);
    ASSERT_EQ(processor->glyphs.size(), 2u);
    EXPECT_EQ(processor->glyphs[1].code, 'b');
    EXPECT_EQ(processor->glyphs[1].penX, bPen);
  }
  EXPECT_EQ(processor->begins, 3);
  EXPECT_EQ(processor->ends, 3);
  EXPECT_EQ(processor->flags, LGlyphProcessor::kDrawFlags);
}

TEST_F(FreetypeFontRendererTest, TextDrawnThroughTheGlyphRendererShowsEachGlyphsCoverageAtItsBox) {
  KrTest::HeadlessContext gl(96, 48);
  ASSERT_TRUE(gl.Ready());
  Open("dejavu");
  ASSERT_EQ(Render(u"Hg7", 14), 3);
  const std::vector<LGlyphProcessor::SGlyph> glyphs = processor->glyphs;
  ASSERT_EQ(glyphs.size(), 3u);

  // The same text drawn at (10, 30): each glyph's pixels are its coverage
  // (white, unblended, so the alpha read back is the coverage itself).
  RCPtr<LGlyphProcessor> atlas = ZQ::LGLGlyphRenderer::Create();
  glColor4f(1, 1, 1, 1);
  glTranslatef(10, 30, 0);
  ASSERT_EQ(renderer->RenderText(WString(u"Hg7"), Font(u"DejaVu Sans", 14), atlas.Get(), 0, 0,
                                 LGlyphProcessor::kDrawFlags),
            3);
  glLoadIdentity();
  int inked = 0;
  for (const LGlyphProcessor::SGlyph& g : glyphs) {
    ASSERT_TRUE(g.bitmap);
    const int left = 10 + static_cast<int>(g.penX) + g.box[0], top = 30 + g.box[1];
    for (int y = 0; y < g.bitmap->GetHeight(); ++y)
      for (int x = 0; x < g.bitmap->GetWidth(); ++x) {
        const int want = *g.bitmap->GetPixelAddress(x, y);
        inked += want != 0;
        ASSERT_EQ(gl.Pixel(left + x, top + y)[3], want) << static_cast<char>(g.code) << " " << x << "," << y;
      }
  }
  EXPECT_GT(inked, 50);
}

TEST_F(FreetypeFontRendererTest, APositiveWidthLimitStopsBeforeTheFirstGlyphPassingIt) {
  Open("dejavu");
  ASSERT_EQ(Render(u"nnnn", 12), 4);
  ASSERT_EQ(processor->glyphs.size(), 4u);
  const float secondRight = static_cast<float>(processor->glyphs[1].box[2]) + processor->glyphs[1].penX;
  ASSERT_GT(secondRight, 0);

  struct Case {
    float limit;
    int32_t consumed;
  };
  for (const Case c :
       {Case{secondRight, 2}, Case{secondRight - 0.5f, 1}, Case{0, 4}, Case{-5, 4}, Case{1e9f, 4}}) {
    EXPECT_EQ(Render(u"nnnn", 12, c.limit), c.consumed) << c.limit;
    EXPECT_EQ(static_cast<int32_t>(processor->glyphs.size()), c.consumed) << c.limit;
  }
}

TEST_F(FreetypeFontRendererTest, AGlyphTheProcessorHoldsIsNeitherLoadedNorRendered) {
  Open("dejavu");
  ASSERT_EQ(Render(u"ab", 12), 2);
  // The processor holds "a" (its glyph index, box and an advance of its
  // own): it comes back without a bitmap and moves the pen by that advance.
  LGlyphProcessor::SGlyph a = processor->glyphs[0];
  a.advanceX = 40 * 64;
  a.bitmap = nullptr;
  processor->held = {a};
  ASSERT_EQ(Render(u"ab", 12), 2);
  ASSERT_EQ(processor->glyphs.size(), 2u);
  EXPECT_FALSE(processor->glyphs[0].bitmap);
  EXPECT_EQ(processor->glyphs[0].glyphIndex, a.glyphIndex);
  EXPECT_EQ(processor->glyphs[1].code, 'b');
  EXPECT_TRUE(processor->glyphs[1].bitmap);
  EXPECT_EQ(processor->glyphs[1].penX - processor->glyphs[0].penX, 40.0f);
  // A held record without a glyph index is a character without a glyph.
  a.glyphIndex = 0;
  processor->held = {a};
  ASSERT_EQ(Render(u"ab", 12), 2);
  ASSERT_EQ(processor->glyphs.size(), 1u);
  EXPECT_EQ(processor->glyphs[0].code, 'b');
}

TEST_F(FreetypeFontRendererTest, TheSharedFreeTypeObjectsLastAsLongAsTheLastRenderer) {
  Open("dejavu");
  {
    RCPtr<LFreetypeFontRenderer> other(new LFreetypeFontRenderer(processor, processor));
    EXPECT_EQ(other->RenderText(WString(u"x"), Font(u"DejaVu Sans", 12), processor.Get(), 0, 0, 3), 1);
  }
  // The other renderer's end leaves this one its faces and font files.
  ASSERT_TRUE(LFreetypeFontRenderer::IsReady());
  EXPECT_EQ(Render(u"xy", 12), 2);
  EXPECT_EQ(processor->glyphs.size(), 2u);
  renderer = nullptr;
  EXPECT_FALSE(LFreetypeFontRenderer::IsReady());
  EXPECT_EQ(ZQ::LFontFileInfo::GetRecords().GetCount(), 0);
}

TEST_F(FreetypeFontRendererTest, MeasuringUsesTheProcessorsBoundsWidenedByOnePixel) {
  Open("dejavu");
  processor->bounds[0] = -2;
  processor->bounds[1] = -10;
  processor->bounds[2] = 30;
  processor->bounds[3] = 4;
  // Without a measurement renderer in this program the font's ascent and
  // descent are 0.
  const ZQ::RectT<float> r = renderer->MeasureText(WString(u"xy"), Font(u"DejaVu Sans", 12));
  EXPECT_EQ(processor->flags, LGlyphProcessor::kMeasureFlags);
  EXPECT_EQ(r, ZQ::RectT<float>(-2, -10, 33, 14));
  processor->bounds[0] = processor->bounds[1] = processor->bounds[2] = processor->bounds[3] = 0;
  EXPECT_EQ(renderer->MeasureText(WString(u""), Font(u"DejaVu Sans", 12)), ZQ::RectT<float>(0, 0, 1, 0));

  // With the application's measurement renderer the font has an ascent of
  // -12 and a descent of 4: an empty text spans them, one pixel wide, and a
  // text reaches at least from one to the other.
  RCPtr<KrTest::TestApplication> app(new KrTest::TestApplication());
  RCPtr<ZQTest::LRecordingRenderer> metrics(new ZQTest::LRecordingRenderer());
  metrics->ascent = -12;
  metrics->descent = 4;
  app->OpenWindow()->SetRenderer(metrics.Get());
  RCPtr<ZQ::LFont> font = Font(u"DejaVu Sans", 13);
  EXPECT_EQ(renderer->MeasureText(WString(u""), font), ZQ::RectT<float>(0, -12, 1, 16));
  processor->bounds[1] = -5;
  processor->bounds[2] = 20;
  processor->bounds[3] = 2;
  EXPECT_EQ(renderer->MeasureText(WString(u"ab"), font), ZQ::RectT<float>(0, -12, 21, 16));
  processor->bounds[1] = -15;
  processor->bounds[3] = 6;
  EXPECT_EQ(renderer->MeasureText(WString(u"ab"), font), ZQ::RectT<float>(0, -15, 21, 21));
}

TEST_F(FreetypeFontRendererTest, ASizeFreeTypeCannotHaveGivesNoMetricsAndNoText) {
  Open("dejavu");
  int lineHeight = -1;
  EXPECT_EQ(renderer->GetFontMetrics(Font(u"DejaVu Sans", 0), &lineHeight, nullptr, nullptr), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(lineHeight, -1);
  EXPECT_EQ(Render(u"abc", 0), 0);
  EXPECT_EQ(processor->begins, 0);
}

TEST(FreetypeCoverage, RowsAreCopiedInMemoryOrderByTheSizeOfThePitch) {
  // Two rows of three pixels, four bytes apart; the sign of the pitch
  // changes nothing.
  const unsigned char gray[] = {1, 2, 3, 0, 4, 5, 6, 0};
  for (int32_t pitch : {4, -4}) {
    RCPtr<Bytes> b = LFreetypeFontRenderer::CoverageOf(false, 3, 2, pitch, gray);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetPitch(), 4);
    EXPECT_EQ(*b->GetPixelAddress(0, 0), 1);
    EXPECT_EQ(*b->GetPixelAddress(2, 1), 6);
  }
  // One bit a pixel, most significant first, each set bit 255.
  const unsigned char bits[] = {0xA0, 0x00, 0x40, 0x00};
  for (int32_t pitch : {2, -2}) {
    RCPtr<Bytes> b = LFreetypeFontRenderer::CoverageOf(true, 3, 2, pitch, bits);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetPitch(), 3);
    const int expected[2][3] = {{255, 0, 255}, {0, 255, 0}};
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(*b->GetPixelAddress(x, y), expected[y][x]) << x << "," << y;
  }
  // Rows shorter than their pixels give no pixels rather than a read past them.
  RCPtr<Bytes> shortRows = LFreetypeFontRenderer::CoverageOf(false, 8, 2, 4, gray);
  ASSERT_TRUE(shortRows);
  EXPECT_EQ(*shortRows->GetPixelAddress(7, 1), 0);
  EXPECT_EQ(*shortRows->GetPixelAddress(0, 0), 0);
}

}  // namespace
