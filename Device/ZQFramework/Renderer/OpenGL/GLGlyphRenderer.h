// ZQ::LGLGlyphRenderer, the OpenGL glyph processor, and its per-font atlas
// ZQ::LGLGlyphRenderer::LCachedFont: a texture (512 pixels wide, a power of
// two high) into which each glyph's coverage bitmap is copied once, with a
// one-pixel empty border, row after row. The atlas is uploaded whole whenever
// part of it is pending. The glyph renderer keeps the atlases of the 16 fonts
// used last, draws glyphs as textured quads from them and collects the bounds
// of a text for measuring.
//
// UI thread only; uploads and drawing need the renderer's context current.
// Measuring needs none: an atlas that leaves the font cache while measuring
// keeps its texture name until the renderer calls DeleteReleasedTextures with
// its context current (RenderStart), or the next drawing text.
#pragma once

#include <cstdint>
#include <vector>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "Renderer/FontRenderer/GlyphProcessor.h"
#include "Renderer/OpenGL/GLTexture.h"
#include "Utilities/Graphics/Font.h"
#include "Utilities/Graphics/PixelBuffer.h"
#include "Utilities/Storage/HashedList.h"
#include "Utilities/Storage/PurgableObjectCache.h"

namespace ZQ {

class LGLGlyphRenderer : public LGlyphProcessor {
 public:
  class LCachedFont;
  // The texture names of atlases destroyed while no context was known to be
  // current, shared by a glyph renderer and its atlases.
  class LReleasedTextures;

  static constexpr int kFontCacheSize = 16;
  using FontCache =
      PurgableObjectCache<LCachedFont, ConstRCPtr<LFont>, int, &LFont::GetUniqueID, 8, &GetBits<8, 4, int>>;

  // A new glyph renderer with an empty font cache.
  static RCPtr<LGlyphProcessor> Create();
  LGLGlyphRenderer();
  ~LGLGlyphRenderer() override;
  LGLGlyphRenderer(const LGLGlyphRenderer&) = delete;
  LGLGlyphRenderer& operator=(const LGLGlyphRenderer&) = delete;

  // Stores the flags, clears the bounds, makes the font's atlas the current
  // font (a new one when the cache has none, the least recently used font
  // leaving a full cache) and, with kTextUpload, uploads what is pending.
  void BeginText(const ConstRCPtr<LFont>& font, int flags) override;
  void EndText() override;
  // kNeedAll for a character the current font has not placed (always for
  // code 0, which is never cached); else 0, the record filled from the
  // cache. 0 without a current font.
  uint16_t QueryGlyph(SGlyph& glyph) override;
  // Places a new glyph in the atlas (uploading at once with kTextUpload),
  // draws it with kTextDraw and adds its box to the bounds with kTextBounds.
  void AddGlyph(const SGlyph& glyph) override;
  void GetBounds(float bounds[4]) const override;

  // Puts the current glyph's bitmap into the current font's atlas.
  void PlaceGlyph(const LPixelBuffer<unsigned char>* bitmap);

  // The renderer's hook, called with its context current: deletes the
  // textures of the atlases that left the cache while no context was.
  void DeleteReleasedTextures();
  // The number of such textures waiting.
  size_t GetReleasedTextureCount() const;

  const FontCache& GetFontCache() const { return fonts; }
  const RCPtr<LCachedFont>& GetCurrentFont() const { return currentFont; }

 private:
  RCPtr<LReleasedTextures> released;
  FontCache fonts{kFontCacheSize};
  RCPtr<LCachedFont> currentFont;
  SCachedGlyph currentGlyph;
  float bounds[4] = {0, 0, 0, 0};
  int flags = 0;
};

class LGLGlyphRenderer::LReleasedTextures : public LRefCountedObject {
 public:
  // While set, a destroyed atlas deletes its texture at once.
  bool contextCurrent = false;
  std::vector<GLuint> names;
};

class LGLGlyphRenderer::LCachedFont : public LGLTexture {
 public:
  static constexpr int32_t kAtlasWidth = 512;

  // The pending upload in atlas pixels; nothing is pending while the width
  // or height is at most FLT_EPSILON.
  struct SPending {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
  };

  using Glyphs = HashedList<SCachedGlyph, int32_t, &SCachedGlyph::GetUniqueID, 8, &GetBits<8, 0, long int>>;

  // An empty atlas texture with room reserved for one row of the font's
  // size in pixels (truncated), all of it pending.
  explicit LCachedFont(float fontSize);
  // The same for the font, which the atlas keeps. Its texture is deleted
  // with it only while released is absent or says a context is current;
  // else the name waits in released.
  LCachedFont(const ConstRCPtr<LFont>& font, const RCPtr<LReleasedTextures>& released);
  ~LCachedFont() override;

  // Makes room for a width x height box at the cursor, opening a new row
  // when the box would reach the atlas's right edge, and grows the atlas
  // (clear rows, all pending) when the rows need more lines than it has.
  void Reserve(int32_t width, int32_t height);
  // Copies the bitmap's rows to the atlas at (x, y), clipped to the atlas,
  // and adds the glyph with its border to the pending upload.
  void CopyGlyph(const LPixelBuffer<unsigned char>* bitmap, int32_t x, int32_t y);
  // Loads the whole atlas into the texture when anything is pending
  // (GL_ALPHA, nearest filtering, clamped).
  void Upload();
  // Places a glyph's bitmap (null: no pixels) with a one-pixel border:
  // reserves its box, copies it, moves the cursor past it, and gives the
  // atlas position of its top-left pixel.
  void Place(const LPixelBuffer<unsigned char>* bitmap, uint16_t* atlasX, uint16_t* atlasY);

  bool IsPending() const;
  const SPending& GetPending() const { return pending; }
  int32_t GetCursorX() const { return cursorX; }
  int32_t GetRowTop() const { return rowTop; }
  int32_t GetRowHeight() const { return rowHeight; }
  const RCPtr<LPixelBuffer<unsigned char>>& GetAtlas() const { return atlas; }
  Glyphs& GetGlyphs() { return glyphs; }
  const ConstRCPtr<LFont>& GetFont() const { return font; }

 private:
  ConstRCPtr<LFont> font;
  RCPtr<LReleasedTextures> released;
  int32_t cursorX = 0;
  int32_t rowTop = 0;
  int32_t rowHeight = 0;
  RCPtr<LPixelBuffer<unsigned char>> atlas;
  SPending pending;
  Glyphs glyphs;
};

}  // namespace ZQ
