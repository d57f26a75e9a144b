// ZQ::LGlyphProcessor: what a font renderer hands the glyphs of a text to,
// one record per character, and what it asks of the processor first (so a
// processor that already holds a glyph spares the font renderer its
// rasterising). The OpenGL glyph renderer (Renderer/OpenGL/GLGlyphRenderer.h)
// is the implementation.
//
// Calling order per text: BeginText; for each character QueryGlyph, then,
// after supplying what was asked for, AddGlyph; EndText; GetBounds when the
// flags asked for bounds.
//
// UI thread only.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Graphics/Font.h"
#include "Utilities/Graphics/PixelBuffer.h"

namespace ZQ {

class LGlyphProcessor : public virtual LRefCountedObject {
 public:
  // What QueryGlyph says the font renderer still has to supply.
  static constexpr int kNeedMetrics = 1;  // advance and glyph index
  static constexpr int kNeedBox = 2;
  static constexpr int kNeedBitmap = 4;
  static constexpr int kNeedAll = kNeedMetrics | kNeedBox | kNeedBitmap;

  // The flags of a text (BeginText): 2 collect bounds, 4 keep the atlas
  // texture current (upload), 8 draw the glyphs; 1 means nothing here.
  static constexpr int kTextBounds = 2;
  static constexpr int kTextUpload = 4;
  static constexpr int kTextDraw = 8;
  static constexpr int kMeasureFlags = 3;
  static constexpr int kDrawFlags = 15;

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

  // 0
  virtual void BeginText(const ConstRCPtr<LFont>& font, int flags) = 0;
  // 1
  virtual void EndText() = 0;
  // 2: the need bits (kNeed*) of what the font renderer still has to put
  // into the record; what the processor holds it writes into the record.
  virtual uint16_t QueryGlyph(SGlyph& glyph) = 0;
  // 3
  virtual void AddGlyph(const SGlyph& glyph) = 0;
  // 4: left, top, right, bottom of the text's bounds.
  virtual void GetBounds(float bounds[4]) const = 0;
};

}  // namespace ZQ
