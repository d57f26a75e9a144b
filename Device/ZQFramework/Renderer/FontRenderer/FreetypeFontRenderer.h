// ZQ::LFreetypeFontRenderer: font metrics and glyphs from FreeType 2 through
// its cache manager (at most 8 open faces, 16 sizes, 4 MiB of cached data).
// Faces are the font files of LFontFileInfo, opened by file id through the
// platform's file interface; sizes are the font's points at 96 dots per inch.
// Glyphs are rendered anti-aliased from 8 points up, one bit deep (as 0 or
// 255) below, and handed to a glyph processor with their kerning applied.
//
// The FreeType objects are process-wide and shared by every instance: the
// first renderer makes them, the last one done with them ends them (and
// empties the font-file tables). Each construction rescans the fonts folder.
// A failure to make them is not reported: later lookups fail, and text has
// no metrics and no glyphs then.
//
// UI thread only; nothing is guarded.
#pragma once

#include <cstdint>

#include "Renderer/FontRenderer/FontRenderer.h"

namespace ZQ {

class LFreetypeFontRenderer : public LFontRenderer {
 public:
  // Cache manager limits.
  static constexpr unsigned kMaxFaces = 8;
  static constexpr unsigned kMaxSizes = 16;
  static constexpr unsigned long kMaxBytes = 4194304;
  static constexpr unsigned kDotsPerInch = 96;
  // Fonts below this size (points) render one bit deep.
  static constexpr float kAntialiasedFromPoints = 8.0f;

  LFreetypeFontRenderer(const RCPtr<LGlyphProcessor>& first, const RCPtr<LGlyphProcessor>& second);
  ~LFreetypeFontRenderer() override;

  ZQRESULT GetFontMetrics(const ConstRCPtr<LFont>& font, int* lineHeight, int* ascent, int* descent) override;
  // The glyphs of every UTF-16 unit in turn (a surrogate pair unit by unit):
  // a unit the face has no glyph for is skipped without moving the pen or
  // the character number, one that cannot be loaded or rendered is skipped.
  // A positive widthLimit stops before the first glyph whose right edge
  // plus pen x exceeds it; the count is then that glyph's position. 0 when
  // the font's size cannot be had (the processor is not called then).
  int32_t RenderText(const WString& text, const ConstRCPtr<LFont>& font, LGlyphProcessor* processor,
                     int32_t startIndex, float widthLimit, int flags) override;

  // Whether the process-wide FreeType objects exist.
  static bool IsReady();
  // A rendered bitmap as 8-bit coverage: a one-bit bitmap's set bits (most
  // significant first) as 255, a gray one copied. Rows are taken in memory
  // order, |pitch| bytes apart, whatever the pitch's sign.
  static RCPtr<LPixelBuffer<unsigned char>> CoverageOf(bool oneBit, int32_t width, int32_t rows,
                                                       int32_t pitch, const unsigned char* pixels);
};

}  // namespace ZQ
