#include "Renderer/OpenGL/GLGlyphRenderer.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "Renderer/OpenGL/GLErrors.h"
#include "Utilities/Geometry/RectT.h"

namespace ZQ {

namespace {

// The tallest atlas the 32-bit sizes of its buffer can hold.
constexpr int64_t kMaxAtlasHeight = (int64_t{1} << 31) / LGLGlyphRenderer::LCachedFont::kAtlasWidth - 1;

}  // namespace

LGLGlyphRenderer::LCachedFont::LCachedFont(float fontSize) {
  Reserve(0, fontSize > 0 ? static_cast<int32_t>(std::min(fontSize, 65536.0f)) : 0);
}

LGLGlyphRenderer::LCachedFont::LCachedFont(const ConstRCPtr<LFont>& font,
                                           const RCPtr<LReleasedTextures>& released)
    : LCachedFont(font ? font->GetSize() : 0.0f) {
  this->font = font;
  this->released = released;
}

LGLGlyphRenderer::LCachedFont::~LCachedFont() {
  glyphs.RemoveAll();
  atlas = nullptr;
  font = nullptr;
  if (released && !released->contextCurrent) {
    // No context to delete the texture in: its name waits for one, and the
    // texture's own destructor finds no name.
    if (name > 0) released->names.push_back(static_cast<GLuint>(name));
    name = -1;
  }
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
  if (!atlas)
    atlas = RCPtr<LPixelBuffer<unsigned char>>(
        new LPixelBuffer<unsigned char>(kAtlasWidth, rowHeight, kAtlasWidth, nullptr));
  needed += rowTop;
  if (atlas->GetHeight() <= needed && needed <= kMaxAtlasHeight) {
    int64_t grown =
        std::max(LGLTexture::GetTextureSize(static_cast<int32_t>(std::min<int64_t>(needed, 16384))), 1);
    while (grown < needed) grown *= 2;
    grown = std::min(grown, kMaxAtlasHeight);
    atlas->SetHeight(static_cast<int32_t>(grown));
    pending = {0, 0, static_cast<float>(kAtlasWidth), static_cast<float>(atlas->GetHeight())};
  }
}

void LGLGlyphRenderer::LCachedFont::CopyGlyph(const LPixelBuffer<unsigned char>* bitmap, int32_t x,
                                              int32_t y) {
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

RCPtr<LGlyphProcessor> LGLGlyphRenderer::Create() { return RCPtr<LGlyphProcessor>(new LGLGlyphRenderer()); }

LGLGlyphRenderer::LGLGlyphRenderer() : released(new LReleasedTextures()) {}

LGLGlyphRenderer::~LGLGlyphRenderer() {
  // The renderer deletes its context before its font renderer goes, and
  // with it every texture: the atlases' names are only forgotten.
  released->contextCurrent = false;
  currentFont = nullptr;
}

void LGLGlyphRenderer::BeginText(const ConstRCPtr<LFont>& font, int textFlags) {
  flags = textFlags;
  bounds[0] = bounds[1] = bounds[2] = bounds[3] = 0;
  // Uploading or drawing means the renderer's context is current: a font
  // leaving the cache now deletes its texture at once, and the textures
  // released while measuring go too.
  const bool contextCurrent = (flags & (kTextUpload | kTextDraw)) != 0;
  if (contextCurrent) DeleteReleasedTextures();
  released->contextCurrent = contextCurrent;
  RCPtr<LCachedFont>& slot = fonts.GetEntry(font, false);
  if (!slot) slot = RCPtr<LCachedFont>(new LCachedFont(font, released));
  currentFont = slot;
  released->contextCurrent = false;
  if (flags & kTextUpload) currentFont->Upload();
}

void LGLGlyphRenderer::EndText() { currentFont = nullptr; }

uint16_t LGLGlyphRenderer::QueryGlyph(SGlyph& glyph) {
  if (!currentFont) return 0;
  // Code 0 is the list's mark of "no glyph": it is never looked up.
  SCachedGlyph none;
  const SCachedGlyph* found = glyph.code != 0 ? currentFont->GetGlyphs().Find(glyph.code, &none) : &none;
  currentGlyph = *found;
  if (currentGlyph.code == 0) return kNeedAll;
  for (int i = 0; i < 4; ++i) glyph.box[i] = currentGlyph.box[i];
  glyph.advanceX = currentGlyph.advanceX;
  glyph.advanceY = currentGlyph.advanceY;
  glyph.glyphIndex = currentGlyph.glyphIndex;
  return 0;
}

void LGLGlyphRenderer::AddGlyph(const SGlyph& glyph) {
  if (!currentFont) return;
  // Code 0 is neither placed nor kept: a record of it would read as "none"
  // and be placed again at every use, the atlas growing without end.
  if (glyph.code == 0) {
    currentGlyph = SCachedGlyph();
  } else if (currentGlyph.code == 0) {
    currentGlyph.code = glyph.code;
    for (int i = 0; i < 4; ++i) currentGlyph.box[i] = glyph.box[i];
    currentGlyph.advanceX = glyph.advanceX;
    currentGlyph.advanceY = glyph.advanceY;
    currentGlyph.glyphIndex = glyph.glyphIndex;
    PlaceGlyph(glyph.bitmap.Get());
    currentFont->GetGlyphs().Add(currentGlyph);
  }
  if (!(flags & (kTextBounds | kTextDraw))) return;
  const float ascent = static_cast<float>(currentFont->GetFont() ? currentFont->GetFont()->GetAscent() : 0);
  const float l = static_cast<float>(glyph.box[0]), t = static_cast<float>(glyph.box[1]);
  const float r = static_cast<float>(glyph.box[2]), b = static_cast<float>(glyph.box[3]);
  if ((flags & kTextDraw) && currentGlyph.code != 0) {
    const float ax = currentGlyph.atlasX, ay = currentGlyph.atlasY;
    const float source[4] = {ax, ay, ax + (r - l), ay + (b - t)};
    const float destination[4] = {l + glyph.penX, t - (ascent + glyph.penY), r + glyph.penX,
                                  b - (ascent + glyph.penY)};
    currentFont->DrawQuad(source, destination);
  }
  if (flags & kTextBounds) {
    const RectT<float> old(bounds[0], bounds[1], bounds[2] - bounds[0], bounds[3] - bounds[1]);
    const RectT<float> box(glyph.penX, t + glyph.penY, static_cast<float>(glyph.advanceX >> 6), b - t);
    RectT<float> united;
    RectT<float>::Union(united, old, box);
    bounds[0] = united.x;
    bounds[1] = united.y;
    bounds[2] = united.Right();
    bounds[3] = united.Bottom();
  }
}

void LGLGlyphRenderer::GetBounds(float out[4]) const {
  for (int i = 0; i < 4; ++i) out[i] = bounds[i];
}

void LGLGlyphRenderer::PlaceGlyph(const LPixelBuffer<unsigned char>* bitmap) {
  if (!currentFont) return;
  currentFont->Place(bitmap, &currentGlyph.atlasX, &currentGlyph.atlasY);
  if (flags & kTextUpload) currentFont->Upload();
}

void LGLGlyphRenderer::DeleteReleasedTextures() {
  std::vector<GLuint>& names = released->names;
  if (names.empty()) return;
  glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
  names.clear();
  DrainGLErrors();
}

size_t LGLGlyphRenderer::GetReleasedTextureCount() const { return released->names.size(); }

}  // namespace ZQ
