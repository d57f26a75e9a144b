// The glyph records a font renderer hands to a glyph processor, and the
// OpenGL glyph renderer's per-font atlas: ZQ::LGLGlyphRenderer::LCachedFont,
// a texture (512 pixels wide, a power of two high) into which each glyph's
// coverage bitmap is copied once, with a one-pixel empty border, row after
// row. The atlas is uploaded whole whenever part of it is pending.
//
// UI thread only; uploads need the renderer's context current.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "Renderer/OpenGL/GLTexture.h"
#include "Utilities/Graphics/PixelBuffer.h"
#include "Utilities/Storage/HashedList.h"

namespace ZQ {

class LGlyphProcessor : public virtual LRefCountedObject {
 public:
  // What QueryGlyph says the font renderer still has to supply.
  static constexpr int kNeedMetrics = 1;  // advance and glyph index
  static constexpr int kNeedBox = 2;
  static constexpr int kNeedBitmap = 4;

  // One character of a text, filled by the font renderer.
  struct SGlyph {
    int32_t index = 0;  // position in the text
    int32_t code = 0;   // UTF-16 code unit
    float penX = 0;
    float penY = 0;
    // The bitmap's box in whole pixels relative to the pen, y downwards:
    // left, top, right, bottom (full width, not cut to 8 bits).
    int32_t box[4] = {0, 0, 0, 0};
    int16_t advanceX = 0;  // 26.6 fixed point
    int16_t advanceY = 0;
    int32_t glyphIndex = 0;
    RCPtr<LPixelBuffer<unsigned char>> bitmap;  // coverage, when asked for
  };

  // The record cached per character; code 0 means none is cached.
  struct SCachedGlyph {
    int32_t code = 0;
    int32_t glyphIndex = 0;
    int32_t box[4] = {0, 0, 0, 0};
    int16_t advanceX = 0;
    int16_t advanceY = 0;
    uint16_t atlasX = 0;  // the atlas position of the bitmap's top-left pixel
    uint16_t atlasY = 0;

    static int32_t GetUniqueID(const SCachedGlyph& glyph) { return glyph.code; }
  };
};

class LGLGlyphRenderer : public LGlyphProcessor {
 public:
  class LCachedFont;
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

 private:
  int32_t cursorX = 0;
  int32_t rowTop = 0;
  int32_t rowHeight = 0;
  RCPtr<LPixelBuffer<unsigned char>> atlas;
  SPending pending;
  Glyphs glyphs;
};

}  // namespace ZQ
