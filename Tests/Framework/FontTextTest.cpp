// Fonts shared by face, size and style, and text laid out in a box, measured
// through the test application's measurement renderer: the recording
// renderer, whose characters all have one advance (charWidth) and whose
// lines are 16 pixels high.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "ControlBase/VisualPart.h"
#include "RecordingRenderer.h"
#include "TestApplication.h"
#include "Utilities/Graphics/Font.h"
#include "Utilities/Graphics/FontText.h"

namespace {

using KrTest::TestApplication;
using ZQ::LFont;
using ZQ::LFontText;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;
using ZQ::WString;
using ZQTest::LRecordingRenderer;

// Each test gets a new application and a new renderer, so a changed character width, line height
// or failure switch ends with the test. Fonts are different: the list of shared fonts belongs to
// the process, and a font keeps the metrics it loaded first, which is why several tests ask for a
// face name of their own.
class FontTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layout measures through the renderer of the application's window, so this must be in
    // place before a test asks for lines.
    app->OpenWindow()->SetRenderer(renderer.Get());
    font = LFont::GetFont(WString(u"Liberation Sans"), 9.0f, 0);
  }

  // Counts what was recorded since the last Clear(), so a test that checks the number clears the
  // renderer first.
  int MeasureCalls() const { return static_cast<int>(renderer->Only({"MeasureText"}).size()); }

  RCPtr<TestApplication> app{new TestApplication()};
  RCPtr<LRecordingRenderer> renderer{new LRecordingRenderer()};
  RCPtr<LFont> font;
};

// Asking for the count brings the layout up to date; the lines are then read from it one by one.
std::vector<std::u16string> Lines(LFontText& text) {
  std::vector<std::u16string> out;
  const int32_t n = text.GetLineCount();
  for (int32_t i = 0; i < n; ++i) {
    const WString line = text.GetLine(i);
    out.emplace_back(line.GetString(), static_cast<size_t>(line.GetLength()));
  }
  return out;
}

// --- sharing -----------------------------------------------------------------

TEST_F(FontTextTest, OneFontPerFaceIgnoringCaseSizeAndStyleExactly) {
  RCPtr<LFont> lower = LFont::GetFont(WString(u"arial"), 9.0f, 0);
  RCPtr<LFont> upper = LFont::GetFont(WString(u"Arial"), 9.0f, 0);
  EXPECT_EQ(lower.Get(), upper.Get());
  // Near 9 neighbouring floats lie about 0.00000095 apart, so this size is the next float above 9
  // and has to get a font of its own. Sizes are compared exactly, without a tolerance.
  RCPtr<LFont> nudged = LFont::GetFont(WString(u"Arial"), 9.000001f, 0);
  RCPtr<LFont> bold = LFont::GetFont(WString(u"Arial"), 9.0f, LFont::kBold);
  EXPECT_NE(nudged.Get(), lower.Get());
  EXPECT_NE(bold.Get(), lower.Get());
  EXPECT_NE(LFont::GetUniqueID(nudged), LFont::GetUniqueID(lower));
  // Ids grow in the order in which the fonts are made, and 0 is kept for no font at all.
  EXPECT_GT(LFont::GetUniqueID(bold), LFont::GetUniqueID(nudged));
  EXPECT_EQ(LFont::GetUniqueID(ZQ::ConstRCPtr<LFont>()), 0);
  // The face keeps the spelling of its first request.
  EXPECT_EQ(upper->GetFaceName(), WString(u"arial"));
  // The result is a place in the list, with -1 for not found, so 0 counts as found.
  EXPECT_GE(LFont::FindFont(WString(u"ARIAL"), 9.0f, 0), 0);
}

TEST_F(FontTextTest, AFontLeavesTheListWithItsLastHolder) {
  // Fonts held elsewhere, the fixture's own among them, are already listed, so the counts are
  // compared with this start and not with 0.
  const int32_t listed = LFont::GetFontCache().GetCount();
  RCPtr<LFont> first = LFont::GetFont(WString(u"Leaving"), 10.0f, 2);
  RCPtr<LFont> second = first;
  const int32_t id = LFont::GetUniqueID(first);
  EXPECT_EQ(LFont::GetFontCache().GetCount(), listed + 1);
  first = nullptr;
  EXPECT_GE(LFont::FindFont(WString(u"Leaving"), 10.0f, 2), 0);  // still held
  second = nullptr;
  EXPECT_EQ(LFont::FindFont(WString(u"Leaving"), 10.0f, 2), -1);
  EXPECT_EQ(LFont::GetFontCache().GetCount(), listed);
  RCPtr<LFont> again = LFont::GetFont(WString(u"Leaving"), 10.0f, 2);
  // The same face, size and style made again gets a higher id: an id is not given out twice, so
  // one that was kept from the old font cannot match the new one.
  EXPECT_GT(LFont::GetUniqueID(again), id);
  again = nullptr;

  // A size no lookup can match (NaN) makes a font per request; each still
  // leaves the list with its holder.
  RCPtr<LFont> odd = LFont::GetFont(WString(u"Leaving"), std::nanf(""), 0);
  // NaN is unequal even to itself, so the second request makes another font. It is held only by a
  // temporary and leaves at the end of this statement, and the count below is one more, not two.
  EXPECT_NE(LFont::GetFont(WString(u"Leaving"), std::nanf(""), 0).Get(), odd.Get());
  EXPECT_EQ(LFont::GetFontCache().GetCount(), listed + 1);
  odd = nullptr;
  EXPECT_EQ(LFont::GetFontCache().GetCount(), listed);
}

TEST_F(FontTextTest, MetricsLoadOnceFromTheFirstRendererThatExists) {
  // A font asked before any renderer: unloaded, and asked again later.
  RCPtr<TestApplication> bare(new TestApplication());
  RCPtr<LFont> early = LFont::GetFont(WString(u"Early"), 11.0f, 0);
  // The new application has no window and so no renderer to ask. The -1 is not kept as a result,
  // and the ascent and descent stay 0.
  EXPECT_EQ(early->LoadMetrics(), -1);
  EXPECT_EQ(early->GetAscent(), 0);
  EXPECT_EQ(early->GetDescent(), 0);
  bare = nullptr;  // the fixture's application, with its renderer, is back

  // A renderer that exists but fails is treated like a missing one: the next call asks again.
  renderer->metricsFail = true;
  EXPECT_EQ(early->LoadMetrics(), -1);
  renderer->metricsFail = false;
  renderer->Clear();
  // The height is the distance from ascent to descent: 4 - (-12) = 16. The ascent is negative
  // because it lies above the baseline.
  EXPECT_EQ(early->LoadMetrics(), 16);
  EXPECT_EQ(early->GetAscent(), -12);
  EXPECT_EQ(early->GetDescent(), 4);
  // Once loaded, the metrics stay, so the new line height is not seen and the renderer has been
  // asked just once since Clear().
  renderer->lineHeight = 30;
  EXPECT_EQ(early->LoadMetrics(), 16);
  EXPECT_EQ(renderer->Only({"GetFontMetrics"}).size(), 1u);
}

// --- layout -------------------------------------------------------------------

struct BreakRow {
  const char* what;
  std::u16string text;
  bool wrap;
  // In pixels; at 8 pixels a character, 40 is room for five.
  int32_t boxWidth;
  std::vector<std::u16string> lines;
};

// Two comparisons differ on purpose. A whole text must be strictly narrower than the box to stay
// in one piece, so "ab cd" breaks at 40 pixels. A piece cut off at a space or hyphen may fill the
// box exactly, so "ab cd-" stays together at 48.
TEST_F(FontTextTest, LinesBreakAtLineFeedsSpacesAndHyphens) {
  // Every character is 8 pixels wide.
  const std::vector<BreakRow> rows = {
      {"two words exactly the box's width break", u"ab cd", true, 40, {u"ab", u"cd"}},
      {"a text strictly narrower stays whole", u"ab cd", true, 41, {u"ab cd"}},
      {"the break at the last space that fits drops it", u"abc de fg", true, 56, {u"abc de", u"fg"}},
      {"a hyphen beyond the last space that fits keeps it", u"ab cd-ef", true, 48, {u"ab cd-", u"ef"}},
      {"room for the hyphenated word: the break is the space",
       u"well-known fact",
       true,
       88,
       {u"well-known", u"fact"}},
      {"room only up to the hyphen: it stays on the line",
       u"well-known fact",
       true,
       48,
       {u"well-", u"known", u"fact"}},
      {"a hyphen in the last place is no break", u"abcde-", true, 24, {u"abcde-"}},
      {"several words to a line", u"aa bb cc dd ee ff gg", true, 70, {u"aa bb cc", u"dd ee ff", u"gg"}},
      {"a lone word wider than the box stays whole", u"abcdefghij", true, 40, {u"abcdefghij"}},
      {"continuation lines start without blanks", u"ab  \t cd", true, 24, {u"ab ", u"cd"}},
      {"blanks left after a break make no line", u"ab    ", true, 24, {u"ab "}},
      {"paragraphs wrap one by one", u"ab cd\nef", true, 24, {u"ab", u"cd", u"ef"}},
      {"a CR before an LF stays on the first line", u"ab\r\ncd", false, 0, {u"ab\r", u"cd"}},
      {"empty paragraphs stay as empty lines", u"a\n\nb\n", false, 0, {u"a", u"", u"b", u""}},
      {"without wrapping a long line stays whole", u"ab cd ef", false, 8, {u"ab cd ef"}},
      {"an empty text is one empty line", u"", true, 10, {u""}},
      {"a box of no width: an empty text", u"", true, 0, {u""}},
      // Nothing fits: each word alone, a hyphenated one cut after its hyphen.
      {"a box of no width", u"a\n\nb-c d", true, 0, {u"a", u"", u"b-", u"c", u"d"}},
      {"a box of negative width", u"ab cd", true, -8, {u"ab", u"cd"}},
  };
  for (const BreakRow& row : rows) {
    SCOPED_TRACE(row.what);
    RCPtr<LFontText> text(new LFontText(WString(row.text.c_str()), font));
    text->SetWrap(row.wrap);
    text->SetBoxSize(row.boxWidth, 100);
    EXPECT_EQ(Lines(*text), row.lines);
  }
}

TEST_F(FontTextTest, WrappingALongParagraphMeasuresAFewTimesPerLine) {
  // 300 words of two letters, five characters to a 41-pixel line: 150
  // lines. A break that measured the rest of the paragraph, or every word
  // of it, would need thousands of measurements; a few per line suffice.
  std::u16string words;
  // The first word has no space before it, which gives 899 characters: 300 x 2 letters and 299
  // spaces.
  for (int i = 0; i < 300; ++i) words += i ? u" ab" : u"ab";
  RCPtr<LFontText> text(new LFontText(WString(words.c_str()), font));
  ZQ::WStringArray lines;
  renderer->Clear();
  // Calls the wrapping directly, so that the recorded measurements are those of the wrapping
  // alone. The 41 pixels matter: at 40 the last "ab ab" would not be strictly narrower than the
  // box, and would break into a 151st line.
  text->WrapText(renderer.Get(), 41, lines);
  ASSERT_EQ(lines.GetCount(), 150);
  for (int32_t i = 0; i < lines.GetCount(); ++i) EXPECT_EQ(*lines.GetAtPtr(i), WString(u"ab ab"));
  EXPECT_LE(MeasureCalls(), 150 * 5);
}

// The break as a plain reading of its rule: shorten the candidate at its
// last space, one at a time from the end. For 8-pixel characters.
int32_t ReferenceFit(std::u16string t, float w) {
  auto width = [](const std::u16string& s) { return 8.0f * static_cast<float>(s.size()); };
  // Gives -1 when the character is absent, so that adding 1 turns "no hyphen" into a length of 0.
  auto last = [](const std::u16string& s, char16_t c) {
    const size_t at = s.rfind(c);
    return at == std::u16string::npos ? -1 : static_cast<int32_t>(at);
  };
  if (w > width(t)) return static_cast<int32_t>(t.size());
  for (;;) {
    // A space in the first place is not used as a break, since it would leave an empty line and no
    // progress.
    const int32_t p = last(t, u' ');
    if (p > 0) {
      const std::u16string head = t.substr(0, p);
      if (width(head) <= w) {
        // The hyphen is looked for in the present candidate, not just before the space. For "ab
        // cd-ef" in 48 pixels the space is at 2 and the hyphen gives 6; six characters are exactly
        // 48 pixels, so the longer piece wins over the space.
        const int32_t h = last(t, u'-') + 1;
        return h > p && width(t.substr(0, h)) <= w ? h : p;
      }
      // The part before the space is still too wide, so the search goes on inside it. Hyphens
      // after that space are out of reach from here on.
      t = head;
      continue;
    }
    // The last character is left out, so a hyphen at the very end is no break. With no other
    // hyphen the piece is returned whole even if it is too wide.
    const int32_t h = last(t.substr(0, t.size() - 1), u'-') + 1;
    if (h == 0) return static_cast<int32_t>(t.size());
    if (width(t.substr(0, h)) <= w) return h;
    // Still too wide, so the piece is cut after the hyphen and the next round looks for an earlier
    // one. For "b-c d" at width 0 the candidate shrinks to "b-c", then to "b-", which has no break
    // left and is returned with length 2. Every round makes the text shorter, so the loop ends.
    t = t.substr(0, h);
  }
}

TEST_F(FontTextTest, TheBreakIsTheOneOfShorteningAtEachLastSpace) {
  // Texts of words, spaces and hyphens from a fixed generator, at every
  // width from 0 to 120 pixels.
  uint32_t seed = 12345;
  // Unsigned arithmetic wraps around by definition, so the sequence is the same on every run and a
  // failure can be repeated. The upper bits are used because the low bits of such a generator
  // repeat after a few steps.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 200; ++round) {
    std::u16string t;
    // From 1 to 40 characters, so the text is not empty.
    const uint32_t n = 1 + next() % 40;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t r = next() % 10;
      // Of the ten values, 0 and 1 give a space, 2 a hyphen, and 3 to 9 the letters d to j. Runs
      // of spaces and hyphens at either end therefore turn up as well.
      t += r < 2 ? u' ' : (r == 2 ? u'-' : static_cast<char16_t>(u'a' + r));
    }
    RCPtr<LFontText> text(new LFontText(WString(t.c_str()), font));
    // Steps of half a character try both the widths that a piece fills exactly, where "less" and
    // "less or equal" part ways, and the widths between them.
    for (int32_t w = 0; w <= 120; w += 4) {
      ASSERT_EQ(text->FitLength(renderer.Get(), w, text->GetText()), ReferenceFit(t, static_cast<float>(w)))
          << "\"" << std::string(t.begin(), t.end()) << "\" at " << w;
    }
  }
}

struct PlaceRow {
  const char* what;
  std::u16string text;
  float charWidth;
  // The x that the renderer reports for a measured text, which the layout adds to the line's
  // width.
  float textX;
  int32_t boxWidth, boxHeight;
  // The share of the free space that goes before the text: 0 is left or top, 0.5 the centre, 1
  // right or bottom.
  float horizontal, vertical;
  std::vector<RectT<float>> rects;
};

TEST_F(FontTextTest, LinesArePlacedByTheAlignments) {
  const std::vector<PlaceRow> rows = {
      {"left and top", u"ab\ncde", 8, 0, 100, 50, 0, 0, {{0, 0, 16, 16}, {0, 16, 24, 16}}},
      {"right: the right edge on the box's", u"ab", 8, 0, 100, 50, 1, 0, {{84, 0, 16, 16}}},
      {"centred: the block of lines centred",
       u"a\nb",
       8,
       0,
       100,
       50,
       0.5f,
       0.5f,
       {{46, 9, 8, 16}, {46, 25, 8, 16}}},
      {"a box too small: the text goes above and left", u"abcd", 8, 0, 16, 8, 1, 1, {{-16, -8, 32, 16}}},
      {"the measured x is folded into the width", u"ab", 8, 3, 100, 50, 0, 0, {{0, 0, 19, 16}}},
      {"an empty line has the empty string's width", u"", 8, 2, 10, 16, 0, 0, {{0, 0, 2, 16}}},
  };
  for (const PlaceRow& row : rows) {
    SCOPED_TRACE(row.what);
    // Set before the lines are asked for, because the layout measures then and keeps the result.
    renderer->charWidth = row.charWidth;
    renderer->textX = row.textX;
    RCPtr<LFontText> text(new LFontText(WString(row.text.c_str()), font));
    text->SetBoxSize(row.boxWidth, row.boxHeight);
    text->SetAlignment(row.horizontal, row.vertical);
    std::vector<RectT<float>> rects;
    for (int32_t i = 0; i < text->GetLineCount(); ++i) rects.push_back(text->GetLineRect(i));
    EXPECT_EQ(rects, row.rects);
    // An index past the last line, like a negative one, gives a zero rectangle.
    EXPECT_EQ(text->GetLineRect(static_cast<int32_t>(rects.size())), RectT<float>());
    EXPECT_EQ(text->GetLineRect(-1), RectT<float>());
  }
}

TEST_F(FontTextTest, FailedMetricsLeaveTheBlockWhereItIs) {
  renderer->metricsFail = true;
  // A face of its own, since a font that had loaded its metrics earlier would keep them and not
  // notice the failure.
  RCPtr<LFont> unmeasured = LFont::GetFont(WString(u"Unmeasured"), 9.0f, 0);
  RCPtr<LFontText> text(new LFontText(WString(u"a\nb"), unmeasured));
  text->SetBoxSize(100, 40);
  text->SetAlignment(0, 0.5f);
  ASSERT_EQ(text->GetLineCount(), 2);
  // A line height of -1 counts as 0: both lines at the centre of the box.
  EXPECT_EQ(text->GetLineRect(0).y, 20.0f);
  EXPECT_EQ(text->GetLineRect(1).y, 20.0f);
  // Two lines of height 0; with the -1 taken as it is, the result would be negative.
  EXPECT_EQ(text->GetTextHeight(100), 0);
}

TEST_F(FontTextTest, MaxLineWidthRoundsUpFromAHundredthAbove) {
  struct Row {
    float width;
    int32_t expected;
  };
  // An excess of 0.02 pixels is more than a hundredth and adds a whole pixel, while 0.005 is
  // dropped, so small measuring errors do not widen the result.
  for (const Row& row : {Row{20.02f, 21}, Row{20.005f, 20}, Row{20.0f, 20}, Row{0.0f, 0}}) {
    SCOPED_TRACE(row.width);
    renderer->charWidth = row.width;
    RCPtr<LFontText> text(new LFontText(WString(u"a"), font));
    EXPECT_EQ(text->GetMaxLineWidth(), row.expected);
  }
  // The widest paragraph, never wrapped.
  renderer->charWidth = 8;
  RCPtr<LFontText> text(new LFontText(WString(u"ab\nabcde fgh\nab"), font));
  text->SetWrap(true);
  text->SetBoxSize(16, 100);
  // The middle paragraph has nine characters of 8 pixels. The box of 16 pixels and the wrapping
  // set above do not count.
  EXPECT_EQ(text->GetMaxLineWidth(), 72);
}

TEST_F(FontTextTest, TextBoundsIncludeTheBoxOrigin) {
  RCPtr<LFontText> text(new LFontText(WString(u"ab"), font));
  text->SetBoxSize(26, 16);
  text->SetAlignment(1, 0);  // the line at x = 10
  ASSERT_EQ(text->GetLineRect(0).x, 10.0f);
  // The line covers 10 to 26, yet the width is 26 and not 16, as the bounds are counted from the
  // box's corner.
  EXPECT_EQ(text->GetTextBounds(), PointT<LONG>(26, 16));

  // Two lines, the second lower: the union spans both.
  RCPtr<LFontText> two(new LFontText(WString(u"abc\na"), font));
  EXPECT_EQ(two->GetTextBounds(), PointT<LONG>(24, 32));

  // A huge extent is clamped to 2^23.
  renderer->charWidth = 1e30f;
  RCPtr<LFontText> wide(new LFontText(WString(u"a"), font));
  // Only the width is clamped; the height keeps its 16 pixels.
  EXPECT_EQ(wide->GetTextBounds(), PointT<LONG>(8388608, 16));
}

TEST_F(FontTextTest, EveryInputChangeEmptiesTheLayout) {
  RCPtr<LFontText> text(new LFontText(WString(u"ab cd"), font));
  text->SetBoxSize(24, 40);
  // Wrapping is still off, so the text stays on one line though its 40 pixels exceed the box.
  ASSERT_EQ(text->GetLineCount(), 1);
  // The result tells whether the setting changed, so the same value a second time gives false.
  EXPECT_TRUE(text->SetWrap(true));
  EXPECT_FALSE(text->SetWrap(true));
  EXPECT_EQ(text->GetLineCount(), 2);
  text->SetBoxSize(48, 40);
  EXPECT_EQ(text->GetLineCount(), 1);
  text->SetText(WString(u"ab\ncd\nef"));
  EXPECT_EQ(text->GetLineCount(), 3);
  text->SetAlignment(0, 1);
  EXPECT_EQ(text->GetLineRect(2).y, 24.0f);  // 40 - 48 + 2 x 16
  // The fixture's font has loaded its 16 pixels and keeps them. The new height reaches the layout
  // only through a font that has not been measured yet.
  renderer->lineHeight = 10;
  text->SetFont(LFont::GetFont(WString(u"Other"), 9.0f, 0));
  EXPECT_EQ(text->GetLineRect(2).y, 30.0f);  // 40 - 30 + 2 x 10
  // Asked again without a change: nothing is measured.
  renderer->Clear();
  text->GetLineRect(0);
  EXPECT_EQ(MeasureCalls(), 0);
}

TEST_F(FontTextTest, TextHeightCountsTheLinesAtAWidthWithoutTouchingTheLayout) {
  RCPtr<LFontText> text(new LFontText(WString(u"ab cd ef"), font));
  text->SetWrap(true);
  text->SetBoxSize(100, 40);
  ASSERT_EQ(text->GetLineCount(), 1);
  // At 24 pixels each word has a line of its own, and three lines of 16 make 48. The layout for
  // the 100-pixel box stays at one line.
  EXPECT_EQ(text->GetTextHeight(24), 48);
  EXPECT_EQ(text->GetLineCount(), 1);
}

// --- shared conversions -----------------------------------------------------

TEST(FontGeometry, UnionHoldsBothAndIsEmptyOnlyWhenFlat) {
  struct Row {
    RectT<float> a, b, expected;
    bool nonEmpty;
  };
  // A flat rectangle still counts as a place: a point at 0 stretches the first union from 0 to 26.
  // In the second row x runs from -5 to 15 and y from 5 to 28. A height of just FLT_EPSILON is
  // taken as flat.
  const std::vector<Row> rows = {
      {{0, 0, 0, 0}, {10, 0, 16, 16}, {0, 0, 26, 16}, true},
      {{5, 5, 10, 10}, {-5, 8, 4, 20}, {-5, 5, 20, 23}, true},
      {{0, 0, 0, 0}, {0, 0, 5, 0}, {0, 0, 5, 0}, false},
      {{0, 0, 1, FLT_EPSILON}, {0, 0, 1, FLT_EPSILON}, {0, 0, 1, FLT_EPSILON}, false},
  };
  for (const Row& row : rows) {
    RectT<float> out;
    // False only says that the union is flat; the rectangle is written all the same and is
    // compared below.
    EXPECT_EQ(RectT<float>::Union(out, row.a, row.b), row.nonEmpty);
    EXPECT_EQ(out, row.expected);
  }
}

TEST(FontGeometry, PixelPointsRoundHalfAwayFromZeroAndSaturate) {
  using ZQ::LVisualPart;
  struct Row {
    PointT<float> in;
    PointT<LONG> out;
  };
  // A half goes away from zero on both sides, so -2.5 becomes -3. 2147483648 is one more than
  // INT32_MAX and is held at that limit, whereas -2147483648 is INT32_MIN itself.
  const std::vector<Row> rows = {
      {{2.5f, -2.5f}, {3, -3}},
      {{0.49f, -0.49f}, {0, 0}},
      {{2147483648.0f, -2147483648.0f}, {INT32_MAX, INT32_MIN}},
      {{1e20f, -1e20f}, {INT32_MAX, INT32_MIN}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(LVisualPart::ToPixelPoint(row.in), row.out);
    EXPECT_EQ(LVisualPart::ToSamplePoint(row.in), row.out);
  }
}

TEST(FontGeometry, ReverseFindGivesTheLastOccurrence) {
  // Positions count from 0, so the second hyphen is at 3. A missing character and an empty string
  // both give -1, which keeps 0 free for a match in the first place.
  EXPECT_EQ(WString(u"a-b-c").ReverseFind(u'-'), 3);
  EXPECT_EQ(WString(u"abc").ReverseFind(u'-'), -1);
  EXPECT_EQ(WString().ReverseFind(u'-'), -1);
  EXPECT_EQ(WString(u"-").ReverseFind(u'-'), 0);
}

}  // namespace
