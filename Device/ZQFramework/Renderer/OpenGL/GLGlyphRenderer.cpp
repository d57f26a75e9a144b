#include "Renderer/OpenGL/GLGlyphRenderer.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace ZQ {

namespace {

// The tallest atlas the 32-bit sizes of its buffer can hold.
constexpr int64_t kMaxAtlasHeight = (int64_t{1} << 31) / LGLGlyphRenderer::LCachedFont::kAtlasWidth - 1;

}  // namespace

LGLGlyphRenderer::LCachedFont::LCachedFont(float fontSize) {
  Reserve(0, fontSize > 0 ? static_cast<int32_t>(std::min(fontSize, 65536.0f)) : 0);
}

LGLGlyphRenderer::LCachedFont::~LCachedFont() {
  glyphs.RemoveAll();
  atlas = nullptr;
}

void LGLGlyphRenderer::LCachedFont::Reserve(int32_t width, int32_t height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  rowHeight = std::max(rowHeight, height);
  int64_t needed = height;
  if (static_cast<int64_t>(cursorX) + width >= kAtlasWidth) {
    // The box opens a new row below the current one, which counts the
    // box's height too.
    cursorX = 0;
    rowTop += rowHeight;
    needed = static_cast<int64_t>(height) + rowHeight;
    rowHeight = height;
  }
  if (!atlas) atlas = RCPtr<LPixelBuffer<unsigned char>>(new LPixelBuffer<unsigned char>(kAtlasWidth, rowHeight, kAtlasWidth, nullptr));
  needed += rowTop;
  if (atlas->GetHeight() <= needed && needed <= kMaxAtlasHeight) {
    int64_t grown = std::max(LGLTexture::GetTextureSize(static_cast<int32_t>(std::min<int64_t>(needed, 16384))), 1);
    while (grown < needed) grown *= 2;
    grown = std::min(grown, kMaxAtlasHeight);
    atlas->SetHeight(static_cast<int32_t>(grown));
    pending = {0, 0, static_cast<float>(kAtlasWidth), static_cast<float>(atlas->GetHeight())};
  }
}

void LGLGlyphRenderer::LCachedFont::CopyGlyph(const LPixelBuffer<unsigned char>* bitmap, int32_t x, int32_t y) {
  if (!bitmap || bitmap->GetHeight() <= 0 || !atlas) return;
  const int32_t w = bitmap->GetWidth(), h = bitmap->GetHeight();
  // A glyph wider than the atlas row is cut at the atlas's right edge.
  const int32_t copied = std::min(w, kAtlasWidth - x);
  for (int32_t i = 0; i < h && copied > 0 && x >= 0; ++i) {
    const unsigned char* from = bitmap->GetPixelAddress(0, i);
    unsigned char* to = atlas->GetPixelAddress(x, y + i);
    if (from && to) std::memcpy(to, from, static_cast<size_t>(copied));
  }
  const float left = static_cast<float>(x - 1), top = static_cast<float>(y - 1);
  const float right = left + static_cast<float>(w + 2), bottom = top + static_cast<float>(h + 2);
  const float newLeft = std::min(pending.x, left), newTop = std::min(pending.y, top);
  const float newRight = std::max(pending.x + pending.width, right);
  const float newBottom = std::max(pending.y + pending.height, bottom);
  pending = {newLeft, newTop, newRight - newLeft, newBottom - newTop};
}

bool LGLGlyphRenderer::LCachedFont::IsPending() const {
  return pending.width > FLT_EPSILON && pending.height > FLT_EPSILON;
}

void LGLGlyphRenderer::LCachedFont::Upload() {
  if (!IsPending() || !atlas) return;
  SImage image;
  image.Set(atlas->GetPixelAddress(0, 0), kAtlasWidth, 1, kAtlasWidth, atlas->GetHeight(), GL_ALPHA,
            GL_UNSIGNED_BYTE);
  Load(image, GL_ALPHA, LGLTexture::kNearest, 1.0f);
  pending = {};
}

void LGLGlyphRenderer::LCachedFont::Place(const LPixelBuffer<unsigned char>* bitmap, uint16_t* atlasX,
                                          uint16_t* atlasY) {
  const int32_t w = bitmap ? bitmap->GetWidth() : 0, h = bitmap ? bitmap->GetHeight() : 0;
  Reserve(w + 2, h + 2);
  const int32_t x = cursorX + 1, y = rowTop + 1;
  *atlasX = static_cast<uint16_t>(x);
  *atlasY = static_cast<uint16_t>(y);
  CopyGlyph(bitmap, x, y);
  cursorX += w + 2;
}

}  // namespace ZQ
