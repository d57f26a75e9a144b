// The OpenGL glyph renderer: glyphs placed once per font and then served
// from its atlas, drawn pixel for pixel from it, the bounds of a measured
// text, the 16-font cache replacing the least recently used font, and the
// textures of fonts that leave the cache while no context is current.
#include <gtest/gtest.h>

#include <vector>

#include "HeadlessContext.h"
#include "RecordingRenderer.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"
#include "TestApplication.h"
#include "Utilities/Graphics/Font.h"

namespace {

using Bytes = ZQ::LPixelBuffer<unsigned char>;
using Glyph = ZQ::LGlyphProcessor::SGlyph;
using Renderer = ZQ::LGLGlyphRenderer;
using ZQ::LGlyphProcessor;

ZQ::RCPtr<Bytes> Bitmap(int width, int height, unsigned char value) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height, value);
  return ZQ::RCPtr<Bytes>(new Bytes(width, height, width, pixels.data()));
}

// What a font renderer hands over for a glyph of the code, its bitmap's box
// at (left, top) relative to the pen, and an advance of advance pixels.
Glyph Record(int code, float penX, int left, int top, const ZQ::RCPtr<Bytes>& bitmap, int advance) {
  Glyph g;
  g.code = code;
  g.penX = penX;
  g.box[0] = left;
  g.box[1] = top;
  g.box[2] = left + bitmap->GetWidth();
  g.box[3] = top + bitmap->GetHeight();
  g.advanceX = static_cast<int16_t>(advance * 64);
  g.glyphIndex = code + 1000;
  g.bitmap = bitmap;
  return g;
}

// Runs one glyph through the processor as a font renderer does: the need
// mask of QueryGlyph, the record completed only when something was needed.
uint16_t Feed(LGlyphProcessor& processor, const Glyph& full) {
  Glyph g;
  g.code = full.code;
  g.penX = full.penX;
  g.penY = full.penY;
  const uint16_t need = processor.QueryGlyph(g);
  if (need != 0) g = full;
  processor.AddGlyph(g);
  return need;
}

ZQ::RCPtr<ZQ::LFont> Font(float size) { return ZQ::LFont::GetFont(u"Glyph Renderer Face", size, 0); }

TEST(GLGlyphRenderer, AGlyphIsPlacedUploadedAndDrawnOnceThenServedFromTheCache) {
  KrTest::HeadlessContext gl(64, 32);
  ASSERT_TRUE(gl.Ready());
  ZQ::RCPtr<LGlyphProcessor> processor = Renderer::Create();
  Renderer& renderer = static_cast<Renderer&>(*processor);
  ZQ::RCPtr<ZQ::LFont> font = Font(12);
  glColor4f(1, 1, 1, 1);

  processor->BeginText(font, LGlyphProcessor::kDrawFlags);
  ZQ::RCPtr<Renderer::LCachedFont> atlas = renderer.GetCurrentFont();
  ASSERT_TRUE(atlas);
  EXPECT_FALSE(atlas->IsPending());  // the new atlas went up at BeginText
  const Glyph first = Record('A', 10, 1, 5, Bitmap(3, 4, 180), 5);
  EXPECT_EQ(Feed(*processor, first), LGlyphProcessor::kNeedAll);
  EXPECT_FALSE(atlas->IsPending());  // uploaded as soon as it was placed
  const int32_t cursor = atlas->GetCursorX();
  EXPECT_EQ(cursor, 3 + 2);
  // Drawn at pen x + left, top below the origin (this font's ascent is 0).
  EXPECT_EQ(gl.Pixel(11, 5)[3], 180);
  EXPECT_EQ(gl.Pixel(13, 8)[3], 180);
  EXPECT_EQ(gl.Pixel(14, 8)[3], 0);
  EXPECT_EQ(gl.Pixel(11, 9)[3], 0);
  processor->EndText();
  EXPECT_FALSE(renderer.GetCurrentFont());

  // The second time nothing is needed: the record comes back filled from
  // the cache, the atlas does not move, and the glyph is drawn again.
  gl.Clear();
  processor->BeginText(font, LGlyphProcessor::kDrawFlags);
  Glyph again;
  again.code = 'A';
  again.penX = 30;
  EXPECT_EQ(processor->QueryGlyph(again), 0);
  EXPECT_EQ(again.glyphIndex, first.glyphIndex);
  EXPECT_EQ(again.advanceX, first.advanceX);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(again.box[i], first.box[i]) << i;
  processor->AddGlyph(again);
  EXPECT_EQ(atlas->GetCursorX(), cursor);
  EXPECT_EQ(gl.Pixel(31, 5)[3], 180);
  EXPECT_EQ(gl.Pixel(11, 5)[3], 0);
  processor->EndText();

  // Without a current font nothing is asked for and nothing happens.
  Glyph none;
  none.code = 'B';
  EXPECT_EQ(processor->QueryGlyph(none), 0);
  processor->AddGlyph(Record('B', 0, 0, 0, Bitmap(2, 2, 9), 3));
  EXPECT_EQ(atlas->GetGlyphs().GetCount(), 1);
}

TEST(GLGlyphRenderer, TheBaselineLiesTheFontsAscentBelowTheTextOrigin) {
  // The application's measurement renderer gives the font an ascent of -12.
  ZQ::RCPtr<KrTest::TestApplication> app(new KrTest::TestApplication());
  ZQ::RCPtr<ZQTest::LRecordingRenderer> metrics(new ZQTest::LRecordingRenderer());
  metrics->ascent = -12;
  app->OpenWindow()->SetRenderer(metrics.Get());
  ZQ::RCPtr<ZQ::LFont> font = ZQ::LFont::GetFont(u"Baseline Face", 11, 0);
  ASSERT_EQ(font->GetAscent(), -12);

  KrTest::HeadlessContext gl(32, 32);
  ASSERT_TRUE(gl.Ready());
  glColor4f(1, 1, 1, 1);
  ZQ::RCPtr<LGlyphProcessor> processor = Renderer::Create();
  processor->BeginText(font, LGlyphProcessor::kDrawFlags);
  // Ink from 9 above the baseline to 1 below it, 4 wide, at pen x 3.
  Feed(*processor, Record('k', 3, 1, -9, Bitmap(4, 10, 222), 6));
  processor->EndText();
  EXPECT_EQ(gl.Pixel(4, 3)[3], 222);   // 12 - 9
  EXPECT_EQ(gl.Pixel(7, 12)[3], 222);  // 12 + 1 - 1
  EXPECT_EQ(gl.Pixel(4, 2)[3], 0);
  EXPECT_EQ(gl.Pixel(4, 13)[3], 0);
  EXPECT_EQ(gl.Pixel(8, 8)[3], 0);
}

TEST(GLGlyphRenderer, CodeZeroIsNeverCachedNorPlaced) {
  ZQ::RCPtr<LGlyphProcessor> processor = Renderer::Create();
  Renderer& renderer = static_cast<Renderer&>(*processor);
  processor->BeginText(Font(10), LGlyphProcessor::kMeasureFlags);
  const Glyph zero = Record(0, 0, 0, -6, Bitmap(4, 6, 50), 4);
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(Feed(*processor, zero), LGlyphProcessor::kNeedAll) << round;
  EXPECT_EQ(renderer.GetCurrentFont()->GetGlyphs().GetCount(), 0);
  EXPECT_EQ(renderer.GetCurrentFont()->GetCursorX(), 0);
  // Its advance still counts in the bounds.
  float b[4];
  processor->GetBounds(b);
  EXPECT_EQ(b[2], 4);
  processor->EndText();
}

TEST(GLGlyphRenderer, TheBoundsOfAMeasuredTextUniteItsGlyphsAndTheOriginAtFullWidth) {
  ZQ::RCPtr<LGlyphProcessor> processor = Renderer::Create();
  processor->BeginText(Font(14), LGlyphProcessor::kMeasureFlags);
  // A glyph far right of the origin, and one whose box is far wider than
  // eight bits hold.
  Feed(*processor, Record('a', 20, 1, -9, Bitmap(6, 11, 1), 7));
  Feed(*processor, Record('w', 27, 0, -300, Bitmap(300, 310, 1), 301));
  float b[4];
  processor->GetBounds(b);
  EXPECT_EQ(b[0], 0);  // the origin stays inside
  EXPECT_EQ(b[1], -300);
  EXPECT_EQ(b[2], 27 + 301);
  EXPECT_EQ(b[3], 10);
  processor->EndText();

  // Bounds start afresh with every text.
  processor->BeginText(Font(14), LGlyphProcessor::kMeasureFlags);
  Feed(*processor, Record('a', 5, 1, -9, Bitmap(6, 11, 1), 7));
  processor->GetBounds(b);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], -9);
  EXPECT_EQ(b[2], 12);
  EXPECT_EQ(b[3], 2);
  processor->EndText();
}

TEST(GLGlyphRenderer, AMeasuredTextLeavesItsGlyphsPendingForOneUploadAtTheNextDrawingText) {
  KrTest::HeadlessContext gl(64, 32);
  ASSERT_TRUE(gl.Ready());
  ZQ::RCPtr<LGlyphProcessor> processor = Renderer::Create();
  Renderer& renderer = static_cast<Renderer&>(*processor);
  ZQ::RCPtr<ZQ::LFont> font = Font(9);
  const Glyph x = Record('x', 0, 0, 0, Bitmap(2, 3, 77), 3), y = Record('y', 3, 0, 0, Bitmap(2, 3, 99), 3);

  // Measuring needs no context: nothing is uploaded.
  gl.Release();
  processor->BeginText(font, LGlyphProcessor::kMeasureFlags);
  ZQ::RCPtr<Renderer::LCachedFont> atlas = renderer.GetCurrentFont();
  Feed(*processor, x);
  Feed(*processor, y);
  processor->EndText();
  EXPECT_TRUE(atlas->IsPending());
  EXPECT_EQ(atlas->GetTextureWidth(), 0);
  ASSERT_TRUE(gl.MakeCurrent());

  // The drawing text uploads both at BeginText, then draws them without
  // placing anything.
  processor->BeginText(font, LGlyphProcessor::kDrawFlags);
  EXPECT_FALSE(atlas->IsPending());
  ASSERT_EQ(atlas->GetTextureWidth(), 512);
  std::vector<unsigned char> texels(512 * 16, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_ALPHA, GL_UNSIGNED_BYTE, texels.data());
  EXPECT_EQ(texels[1 * 512 + 1], 77);
  EXPECT_EQ(texels[1 * 512 + 5], 99);
  const int32_t cursor = atlas->GetCursorX();
  EXPECT_EQ(Feed(*processor, x), 0);
  EXPECT_EQ(Feed(*processor, y), 0);
  EXPECT_EQ(atlas->GetCursorX(), cursor);
  EXPECT_FALSE(atlas->IsPending());
  EXPECT_EQ(gl.Pixel(0, 0)[3], 77);
  EXPECT_EQ(gl.Pixel(4, 2)[3], 99);
  processor->EndText();
}

TEST(GLGlyphRenderer, TheSeventeenthFontReplacesTheLeastRecentlyUsedOne) {
  ZQ::RCPtr<LGlyphProcessor> processor = Renderer::Create();
  std::vector<ZQ::RCPtr<ZQ::LFont>> fonts;
  for (int i = 0; i < 17; ++i) fonts.push_back(Font(20.0f + static_cast<float>(i)));
  auto measure = [&](int i) {
    processor->BeginText(fonts[i], LGlyphProcessor::kMeasureFlags);
    const uint16_t need = Feed(*processor, Record('q', 0, 0, 0, Bitmap(2, 2, 1), 2));
    processor->EndText();
    return need;
  };
  for (int i = 0; i < 16; ++i) EXPECT_EQ(measure(i), LGlyphProcessor::kNeedAll) << i;
  // Font 0 is used again, so font 1 is now the least recently used.
  EXPECT_EQ(measure(0), 0);
  EXPECT_EQ(measure(16), LGlyphProcessor::kNeedAll);
  for (int i : {0, 2, 3, 15, 16}) EXPECT_EQ(measure(i), 0) << i;
  EXPECT_EQ(measure(1), LGlyphProcessor::kNeedAll);  // its atlas went with it
}

TEST(GLGlyphRenderer, AFontLeavingTheCacheWhileMeasuringDeletesItsTextureWhenAContextIsCurrent) {
  KrTest::HeadlessContext gl(16, 16);
  ASSERT_TRUE(gl.Ready());
  ZQ::RCPtr<LGlyphProcessor> processor = Renderer::Create();
  Renderer& renderer = static_cast<Renderer&>(*processor);
  std::vector<ZQ::RCPtr<ZQ::LFont>> fonts;
  for (int i = 0; i < 18; ++i) fonts.push_back(Font(40.0f + static_cast<float>(i)));
  std::vector<GLuint> names;
  for (int i = 0; i < 16; ++i) {
    processor->BeginText(fonts[i], LGlyphProcessor::kDrawFlags);
    names.push_back(static_cast<GLuint>(renderer.GetCurrentFont()->GetName()));
    processor->EndText();
  }
  for (GLuint name : names) ASSERT_TRUE(glIsTexture(name));

  // Font 0 leaves while a text is only measured, with no context current:
  // its texture name waits.
  gl.Release();
  processor->BeginText(fonts[16], LGlyphProcessor::kMeasureFlags);
  processor->EndText();
  EXPECT_EQ(renderer.GetReleasedTextureCount(), 1u);
  ASSERT_TRUE(gl.MakeCurrent());
  EXPECT_TRUE(glIsTexture(names[0]));
  // The renderer's hook, with its context current, deletes it.
  renderer.DeleteReleasedTextures();
  EXPECT_EQ(renderer.GetReleasedTextureCount(), 0u);
  EXPECT_FALSE(glIsTexture(names[0]));
  EXPECT_TRUE(glIsTexture(names[2]));

  // A font leaving while a text is drawn deletes its texture at once; a
  // name still waiting then goes first.
  gl.Release();
  processor->BeginText(fonts[0], LGlyphProcessor::kMeasureFlags);  // font 1 leaves
  processor->EndText();
  ASSERT_TRUE(gl.MakeCurrent());
  EXPECT_EQ(renderer.GetReleasedTextureCount(), 1u);
  processor->BeginText(fonts[17], LGlyphProcessor::kDrawFlags);  // font 2 leaves
  processor->EndText();
  EXPECT_EQ(renderer.GetReleasedTextureCount(), 0u);
  EXPECT_FALSE(glIsTexture(names[1]));
  EXPECT_FALSE(glIsTexture(names[2]));
  EXPECT_TRUE(glIsTexture(names[3]));
}

}  // namespace
