// LGLTexture on an offscreen context: texture sizes, an image in the corner
// of its power-of-two texture drawn back one to one, the fill flag scaling
// the image to the texture, alpha conversion, the proxy's size decision and
// the texture's name over its life.
#include <gtest/gtest.h>

#include <vector>

#include "HeadlessContext.h"
#include "Renderer/OpenGL/GLTexture.h"

namespace {

using KrTest::HeadlessContext;
using KrTest::Rgba;
using ZQ::LGLTexture;

// A bitmap whose pixel (x, y) is red 2x + 1, green 4y + 2, blue 77, opaque.
ZQ::RCPtr<ZQ::LBitmap> GradientBitmap(int width, int height) {
  ZQ::RCPtr<ZQ::LBitmap> bitmap = ZQ::LBitmap::CreateFilledBitmap(width, height, LColor(0, 0, 0, 1));
  ZQ::RCPtr<ZQ::LBitmapData> pixels(
      new ZQ::LBitmapData(bitmap, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeWrite));
  EXPECT_TRUE(pixels->IsLocked());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      *pixels->GetPixelAddress(x, y) =
          static_cast<ZQ::Pixel32>(0xFF000000u | (uint32_t(2 * x + 1) << 16) | (uint32_t(4 * y + 2) << 8) | 77u);
  return bitmap;
}

Rgba Gradient(int x, int y) { return {2 * x + 1, 4 * y + 2, 77, 255}; }

TEST(GLTextureSizes, ThePowerOfTwoNotBelowTheSizeUpTo16384) {
  const std::vector<std::pair<int, int>> cases = {{0, 0},     {1, 1},     {2, 2},         {3, 4},
                                                  {256, 256}, {257, 512}, {16384, 16384}, {16385, 16384},
                                                  {20000, 16384}};
  for (const auto& [size, texture] : cases) EXPECT_EQ(LGLTexture::GetTextureSize(size), texture) << size;
}

class GLTextureTest : public ::testing::Test {
 protected:
  HeadlessContext gl_{128, 64};
  void SetUp() override { ASSERT_TRUE(gl_.Ready()); }
};

TEST_F(GLTextureTest, ABitmapLiesInTheCornerOfItsTextureAndDrawsBackOneToOne) {
  ZQ::RCPtr<LGLTexture> texture(new LGLTexture);
  ZQ::RCPtr<ZQ::LBitmap> bitmap = GradientBitmap(100, 60);
  texture->LoadFromBitmap(bitmap);
  EXPECT_EQ(texture->GetBitmap().Get(), bitmap.Get());
  EXPECT_EQ(texture->GetTextureWidth(), 128);
  EXPECT_EQ(texture->GetTextureHeight(), 64);
  EXPECT_EQ(texture->GetImageWidth(), 100);
  EXPECT_EQ(texture->GetImageHeight(), 60);
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  EXPECT_EQ(width, 128);
  EXPECT_EQ(height, 64);

  // s runs to 100/128 and t to 60/64: every pixel lands where it was.
  const float whole[4] = {0, 0, 100, 60};
  texture->DrawQuad(whole, whole);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {99, 0}, {0, 59}, {99, 59}, {37, 21}})
    EXPECT_EQ(gl_.Pixel(x, y), Gradient(x, y)) << x << "," << y;
  EXPECT_EQ(gl_.Pixel(110, 30), (Rgba{0, 0, 0, 0}));  // outside the quad

  // A part of the image onto another place.
  HeadlessContext::Clear();
  const float part[4] = {40, 10, 50, 20}, there[4] = {0, 30, 10, 40};
  texture->DrawQuad(part, there);
  EXPECT_EQ(gl_.Pixel(0, 30), Gradient(40, 10));
  EXPECT_EQ(gl_.Pixel(9, 39), Gradient(49, 19));
  EXPECT_EQ(glIsEnabled(GL_TEXTURE_2D), GL_FALSE);
}

TEST_F(GLTextureTest, TheFillFlagScalesTheImageToTheWholeTexture) {
  // Left half red, right half blue.
  ZQ::RCPtr<ZQ::LBitmap> bitmap = ZQ::LBitmap::CreateFilledBitmap(100, 60, LColor(0, 0, 1, 1));
  {
    ZQ::LBitmapData pixels(bitmap, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeWrite);
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 50; ++x) *pixels.GetPixelAddress(x, y) = static_cast<ZQ::Pixel32>(0xFFFF0000u);
  }
  ZQ::RCPtr<ZQ::LBitmapData> pixels = bitmap->GetBitmapData();
  LGLTexture::SImage image;
  image.Set(pixels->GetPixelAddress(0, 0), pixels->GetPitch(), 4, 100, 60, GL_BGRA_EXT, GL_UNSIGNED_BYTE);
  ZQ::RCPtr<LGLTexture> texture(new LGLTexture);
  texture->Load(image, GL_RGBA8, LGLTexture::kRepeatAndFill | LGLTexture::kNearest, 2.0f);
  EXPECT_EQ(texture->GetImageWidth(), 128);
  EXPECT_EQ(texture->GetImageHeight(), 64);
  EXPECT_EQ(texture->GetScaledWidth(), 50);  // the size given, by the scale
  EXPECT_EQ(texture->GetScaledHeight(), 30);
  EXPECT_TRUE(image.ownsData);  // the scaled copy

  // The red half reaches to column 64 of 128. (GLU's scaling mixes the
  // outermost columns with the opposite edge; they are not looked at.)
  const float whole[4] = {0, 0, 128, 64};
  texture->DrawQuad(whole, whole);
  for (int y : {0, 63}) {
    EXPECT_EQ(gl_.Pixel(4, y), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(gl_.Pixel(60, y), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(gl_.Pixel(68, y), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(gl_.Pixel(120, y), (Rgba{0, 0, 255, 255}));
  }
}

TEST_F(GLTextureTest, FlagsChooseFilteringWrappingAndMipmaps) {
  struct Case {
    int flags;
    GLint minFilter, magFilter, wrap;
    bool mipmaps;
  };
  const std::vector<Case> cases = {
      {0, GL_LINEAR, GL_LINEAR, GL_CLAMP, false},
      {LGLTexture::kNearest, GL_NEAREST, GL_NEAREST, GL_CLAMP, false},
      {LGLTexture::kRepeatAndFill, GL_LINEAR, GL_LINEAR, GL_REPEAT, false},
      {LGLTexture::kMipmaps, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_CLAMP, true},
      {LGLTexture::kNearest | LGLTexture::kMipmaps, GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST, GL_CLAMP, true},
  };
  std::vector<uint32_t> pixels(16 * 8, 0xFF336699u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    LGLTexture::SImage image;
    image.Set(pixels.data(), 16 * 4, 4, 16, 8, GL_BGRA_EXT, GL_UNSIGNED_BYTE);
    ZQ::RCPtr<LGLTexture> texture(new LGLTexture);
    texture->Load(image, GL_RGBA8, c.flags, 1.0f);
    GLint minFilter = 0, magFilter = 0, wrapS = 0, wrapT = 0, level1 = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrapS);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrapT);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, &level1);
    EXPECT_EQ(minFilter, c.minFilter);
    EXPECT_EQ(magFilter, c.magFilter);
    EXPECT_EQ(wrapS, c.wrap);
    EXPECT_EQ(wrapT, c.wrap);
    EXPECT_EQ(level1, c.mipmaps ? 8 : 0);
  }
}

TEST_F(GLTextureTest, ASecondLoadKeepsTheNameAndDestructionDeletesIt) {
  std::vector<uint32_t> pixels(4 * 4, 0xFFFFFFFFu);
  LGLTexture::SImage image;
  ZQ::RCPtr<LGLTexture> texture(new LGLTexture);
  EXPECT_EQ(texture->GetName(), -1);
  image.Set(pixels.data(), 16, 4, 4, 4, GL_BGRA_EXT, GL_UNSIGNED_BYTE);
  texture->Load(image, GL_RGBA8, 0, 1.0f);
  const GLint name = texture->GetName();
  EXPECT_TRUE(glIsTexture(static_cast<GLuint>(name)));
  image.Set(pixels.data(), 8, 4, 2, 2, GL_BGRA_EXT, GL_UNSIGNED_BYTE);
  texture->Load(image, GL_RGBA8, 0, 1.0f);
  EXPECT_EQ(texture->GetName(), name);
  EXPECT_EQ(texture->GetTextureWidth(), 2);
  texture = nullptr;
  EXPECT_FALSE(glIsTexture(static_cast<GLuint>(name)));
}

TEST(GLTextureImage, ConvertToAlphaGivesTheInverseLuminanceAndPadsRows) {
  // 0 stays 0; any other pixel is 255 minus the integer part of
  // (G 0.59 + R 0.3) + B 0.11 in double precision: grey 128 sums to
  // 127.99999999999999, so 255 - 127; white sums to exactly 255.
  const uint32_t source[] = {0x00000000u, 0xFF000000u, 0xFFFFFFFFu, 0xFF808080u, 0x00000001u, 0xFF00FF00u};
  const unsigned char expected[] = {0, 255, 0, 128, 255, 105};
  LGLTexture::SImage image;
  image.Set(source, sizeof(source), 4, 6, 1, GL_BGRA_EXT, GL_UNSIGNED_BYTE);
  LGLTexture::SImage alpha;
  alpha.ConvertToAlpha(6, 2, image);  // a row more than the source has
  EXPECT_EQ(alpha.format, GLenum{GL_ALPHA});
  EXPECT_EQ(alpha.type, GLenum{GL_UNSIGNED_BYTE});
  EXPECT_EQ(alpha.bytesPerPixel, 1);
  EXPECT_EQ(alpha.stride, 8);
  EXPECT_TRUE(alpha.ownsData);
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(alpha.data[x], expected[x]) << x;
    EXPECT_EQ(alpha.data[8 + x], 0) << x;
  }

  // In place: the borrowed pixels are let go, the image owns the alpha.
  image.ConvertToAlpha(6, 1, image);
  EXPECT_TRUE(image.ownsData);
  EXPECT_NE(static_cast<const void*>(image.data), static_cast<const void*>(source));
  EXPECT_EQ(image.data[3], 128);

  // Moving hands the buffer over and empties the source.
  LGLTexture::SImage moved(std::move(image));
  EXPECT_EQ(image.data, nullptr);
  EXPECT_EQ(image.width, 0);
  EXPECT_FALSE(image.ownsData);
  EXPECT_EQ(moved.data[1], 255);
}

TEST_F(GLTextureTest, AnAlphaTextureHoldsTheConvertedPixels) {
  const uint32_t source[] = {0x00000000u, 0xFF000000u, 0xFFFFFFFFu, 0xFF808080u};
  LGLTexture::SImage image;
  image.Set(source, sizeof(source), 4, 4, 1, GL_BGRA_EXT, GL_UNSIGNED_BYTE);
  ZQ::RCPtr<LGLTexture> texture(new LGLTexture);
  texture->Load(image, GL_ALPHA8, LGLTexture::kNearest, 1.0f);
  unsigned char read[4] = {1, 1, 1, 1};
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_ALPHA, GL_UNSIGNED_BYTE, read);
  EXPECT_EQ(read[0], 0);
  EXPECT_EQ(read[1], 255);
  EXPECT_EQ(read[2], 0);
  EXPECT_EQ(read[3], 128);
}

// A texture whose size the test chooses before the proxy is asked.
class SizedTexture : public LGLTexture {
 public:
  SizedTexture(float w, float h) {
    textureWidth = w;
    textureHeight = h;
  }
};

TEST_F(GLTextureTest, TheProxysSizeDecidesHowFarTheTextureShrinks) {
  // 16384 x 16384 texels of four floats (4 GiB) are more than the software
  // rasteriser takes; its proxy says so by a size of 0, not by an error.
  glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGBA32F, 16384, 16384, 0, GL_RGBA, GL_FLOAT, nullptr);
  GLint refused = -1;
  glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &refused);
  ASSERT_EQ(refused, 0) << "the premise: this implementation refuses a 4 GiB texture";

  ZQ::RCPtr<SizedTexture> texture(new SizedTexture(16384, 16384));
  const int32_t factor = texture->FitTextureSize(GL_RGBA32F, GL_RGBA, GL_FLOAT);
  EXPECT_GT(factor, 1);
  const auto w = static_cast<GLint>(texture->GetTextureWidth()), h = static_cast<GLint>(texture->GetTextureHeight());
  EXPECT_EQ(w * factor, 16384);
  EXPECT_EQ(h * factor, 16384);
  // The size reached is taken, its double is not.
  auto taken = [](GLint size) {
    glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGBA32F, size, size, 0, GL_RGBA, GL_FLOAT, nullptr);
    GLint got = 0;
    glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &got);
    return got == size;
  };
  EXPECT_TRUE(taken(w));
  EXPECT_FALSE(taken(w * 2));
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});

  // A size the implementation takes at once.
  ZQ::RCPtr<SizedTexture> small(new SizedTexture(256, 128));
  EXPECT_EQ(small->FitTextureSize(GL_RGBA8, GL_BGRA_EXT, GL_UNSIGNED_BYTE), 1);
  EXPECT_EQ(small->GetTextureWidth(), 256);
  EXPECT_EQ(small->GetTextureHeight(), 128);
}

}  // namespace
