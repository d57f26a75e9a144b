// The 8-bit pixel buffer and a font's glyph atlas: row placement with the
// one-pixel border, growth in powers of two with everything pending again,
// clipping of a glyph wider than a row, and the upload of the whole atlas.
#include <gtest/gtest.h>

#include <vector>

#include "HeadlessContext.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"

namespace {

using Atlas = ZQ::LGLGlyphRenderer::LCachedFont;
using Bytes = ZQ::LPixelBuffer<unsigned char>;

// A glyph bitmap of the size whose every pixel is the value.
ZQ::RCPtr<Bytes> Glyph(int width, int height, unsigned char value) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height, value);
  return ZQ::RCPtr<Bytes>(new Bytes(width, height, width, pixels.data()));
}

void ExpectPending(const Atlas& atlas, float x, float y, float w, float h) {
  EXPECT_EQ(atlas.GetPending().x, x);
  EXPECT_EQ(atlas.GetPending().y, y);
  EXPECT_EQ(atlas.GetPending().width, w);
  EXPECT_EQ(atlas.GetPending().height, h);
}

TEST(PixelBuffer8, ClearedOrCopiedPixelsAddressedWithinTheBuffer) {
  ZQ::RCPtr<Bytes> cleared(new Bytes(20, 3, 0, nullptr));
  EXPECT_EQ(cleared->GetPitch(), 32);  // the width rounded up to 16
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(*cleared->GetPixelAddress(x, y), 0);
  EXPECT_NE(cleared->GetPixelAddress(31, 2), nullptr);  // the last byte
  EXPECT_EQ(cleared->GetPixelAddress(32, 2), nullptr);
  EXPECT_EQ(cleared->GetPixelAddress(0, 3), nullptr);
  EXPECT_EQ(cleared->GetPixelAddress(-1, 0), nullptr);
  EXPECT_EQ(cleared->GetPixelAddress(0, -1), nullptr);

  const unsigned char source[] = {1, 2, 3, 4, 5, 6};
  ZQ::RCPtr<Bytes> copied(new Bytes(2, 2, 3, source));  // rows of 3 bytes
  EXPECT_EQ(*copied->GetPixelAddress(1, 0), 2);
  EXPECT_EQ(*copied->GetPixelAddress(0, 1), 4);
  EXPECT_EQ(*copied->GetPixelAddress(2, 1), 6);

  // Growing keeps the rows and clears the new ones; shrinking keeps the rest.
  EXPECT_EQ(copied->SetHeight(4), ZQ::ZQ_S_OK);
  EXPECT_EQ(copied->GetHeight(), 4);
  EXPECT_EQ(*copied->GetPixelAddress(2, 1), 6);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(*copied->GetPixelAddress(x, 3), 0);
  EXPECT_EQ(copied->SetHeight(1), ZQ::ZQ_S_OK);
  EXPECT_EQ(*copied->GetPixelAddress(2, 0), 3);
  EXPECT_EQ(copied->GetPixelAddress(0, 1), nullptr);

  // Rows of no bytes give no storage for any height but 0.
  ZQ::RCPtr<Bytes> empty(new Bytes(0, 0, 0, nullptr));
  EXPECT_EQ(empty->SetHeight(4), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(empty->SetHeight(0), ZQ::ZQ_S_OK);
}

TEST(GlyphAtlas, ATwelvePointFontStartsWithA512By16AtlasAllPending) {
  Atlas atlas(12.7f);  // truncated to 12, then the next power of two
  ASSERT_TRUE(atlas.GetAtlas());
  EXPECT_EQ(atlas.GetAtlas()->GetWidth(), 512);
  EXPECT_EQ(atlas.GetAtlas()->GetPitch(), 512);
  EXPECT_EQ(atlas.GetAtlas()->GetHeight(), 16);
  EXPECT_EQ(atlas.GetRowHeight(), 12);
  EXPECT_TRUE(atlas.IsPending());
  ExpectPending(atlas, 0, 0, 512, 16);
}

TEST(GlyphAtlas, AGlyphReachingTheRightEdgeOpensARowBelowTheTallestOfTheLastRow) {
  Atlas atlas(12);
  uint16_t x = 0, y = 0;
  atlas.Place(Glyph(493, 10, 0x11).Get(), &x, &y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  EXPECT_EQ(atlas.GetCursorX(), 495);
  // 495 + 20 + 2 reaches 512: column 1 of a row 16 lines down (the row's
  // height counts this glyph's 14 + 2).
  atlas.Place(Glyph(20, 14, 0x22).Get(), &x, &y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 17);
  EXPECT_EQ(atlas.GetRowTop(), 16);
  EXPECT_EQ(atlas.GetAtlas()->GetHeight(), 64);  // 16 + 16 + 16 lines needed
  ExpectPending(atlas, 0, 0, 512, 64);
  // A lower glyph in the same row, then a row after it below the tall one.
  atlas.Place(Glyph(10, 4, 0x33).Get(), &x, &y);
  EXPECT_EQ(x, 23);
  EXPECT_EQ(y, 17);
  atlas.Place(Glyph(500, 4, 0x44).Get(), &x, &y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 33);

  // The pixels and their empty borders.
  const Bytes& a = *atlas.GetAtlas();
  EXPECT_EQ(*a.GetPixelAddress(1, 1), 0x11);
  EXPECT_EQ(*a.GetPixelAddress(493, 10), 0x11);
  EXPECT_EQ(*a.GetPixelAddress(0, 1), 0);
  EXPECT_EQ(*a.GetPixelAddress(494, 1), 0);
  EXPECT_EQ(*a.GetPixelAddress(1, 11), 0);
  EXPECT_EQ(*a.GetPixelAddress(1, 17), 0x22);
  EXPECT_EQ(*a.GetPixelAddress(20, 30), 0x22);
  EXPECT_EQ(*a.GetPixelAddress(23, 17), 0x33);
  EXPECT_EQ(*a.GetPixelAddress(23, 21), 0);
  EXPECT_EQ(*a.GetPixelAddress(500, 36), 0x44);
}

TEST(GlyphAtlas, GrowingTo32LinesMakesTheWholeAtlasPendingAndAGlyphAddsItsBorderedBox) {
  KrTest::HeadlessContext gl(16, 16);  // the uploads need a context
  ASSERT_TRUE(gl.Ready());
  Atlas atlas(12);
  uint16_t x = 0, y = 0;
  atlas.Place(Glyph(10, 18, 0x80).Get(), &x, &y);  // 20 lines with its border
  EXPECT_EQ(atlas.GetAtlas()->GetHeight(), 32);
  ExpectPending(atlas, 0, 0, 512, 32);
  EXPECT_EQ(*atlas.GetAtlas()->GetPixelAddress(5, 31), 0);  // the new rows are clear

  // Nothing pending after an upload; a glyph then adds its box with the
  // border, from the origin.
  atlas.Upload();
  EXPECT_FALSE(atlas.IsPending());
  atlas.Place(Glyph(6, 5, 0x90).Get(), &x, &y);
  EXPECT_EQ(x, 13);
  EXPECT_EQ(y, 1);
  ExpectPending(atlas, 0, 0, 12 + 8, 0 + 7);

  // A glyph without rows takes its place and border but copies nothing.
  ZQ::RCPtr<Bytes> none(new Bytes(4, 0, 4, nullptr));
  atlas.Upload();
  atlas.Place(none.Get(), &x, &y);
  EXPECT_EQ(x, 21);
  EXPECT_EQ(atlas.GetCursorX(), 26);
  EXPECT_FALSE(atlas.IsPending());
}

TEST(GlyphAtlas, AGlyphWiderThanARowIsCutAtTheAtlasEdge) {
  Atlas atlas(8);
  uint16_t x = 0, y = 0;
  atlas.Place(Glyph(600, 3, 0xAA).Get(), &x, &y);
  EXPECT_EQ(x, 1);
  const Bytes& a = *atlas.GetAtlas();
  EXPECT_EQ(*a.GetPixelAddress(511, y), 0xAA);
  EXPECT_EQ(*a.GetPixelAddress(0, y + 1), 0);  // the next line's start is untouched
  EXPECT_EQ(*a.GetPixelAddress(0, y + 3), 0);
  EXPECT_EQ(*a.GetPixelAddress(511, y + 3), 0);
}

TEST(GlyphAtlas, UploadLoadsTheWholeAtlasIntoAnAlphaTexture) {
  KrTest::HeadlessContext gl(64, 64);
  ASSERT_TRUE(gl.Ready());
  ZQ::RCPtr<Atlas> atlas(new Atlas(12));
  uint16_t x = 0, y = 0;
  atlas->Place(Glyph(3, 2, 200).Get(), &x, &y);
  atlas->Upload();
  EXPECT_FALSE(atlas->IsPending());
  EXPECT_EQ(atlas->GetTextureWidth(), 512);
  EXPECT_EQ(atlas->GetTextureHeight(), 16);
  std::vector<unsigned char> texels(512 * 16, 7);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_ALPHA, GL_UNSIGNED_BYTE, texels.data());
  EXPECT_EQ(std::vector<unsigned char>(texels.begin(), texels.end()),
            std::vector<unsigned char>(atlas->GetAtlas()->GetPixelAddress(0, 0),
                                       atlas->GetAtlas()->GetPixelAddress(0, 0) + 512 * 16));
  EXPECT_EQ(texels[1 * 512 + 1], 200);
  EXPECT_EQ(texels[2 * 512 + 3], 200);
  EXPECT_EQ(texels[2 * 512 + 4], 0);
  GLint filter = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
  EXPECT_EQ(filter, GL_NEAREST);

  // A glyph drawn from the atlas pixel for pixel: the colour's alpha times
  // the coverage.
  glColor4f(1, 1, 1, 1);
  const float source[4] = {float(x), float(y), float(x + 3), float(y + 2)}, there[4] = {10, 20, 13, 22};
  atlas->DrawQuad(source, there);
  EXPECT_EQ(gl.Pixel(10, 20)[3], 200);
  EXPECT_EQ(gl.Pixel(12, 21)[3], 200);
  EXPECT_EQ(gl.Pixel(13, 21)[3], 0);
}

}  // namespace
