// ZQ::LFontRenderer: what the OpenGL renderer asks about text (metrics,
// extents) and how it has text drawn: glyph by glyph into a glyph processor
// (GlyphProcessor.h). It holds two processors: the first only held, the
// second the one text is measured and drawn with. The FreeType renderer
// (FreetypeFontRenderer.h) is the implementation.
//
// UI thread only.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/ZQResult.h"
#include "Renderer/FontRenderer/GlyphProcessor.h"
#include "Utilities/Geometry/RectT.h"
#include "Utilities/Graphics/Font.h"

namespace ZQ {

class LFontRenderer : public virtual LRefCountedObject {
 public:
  LFontRenderer(const RCPtr<LGlyphProcessor>& first, const RCPtr<LGlyphProcessor>& second);
  ~LFontRenderer() override;
  LFontRenderer(const LFontRenderer&) = delete;
  LFontRenderer& operator=(const LFontRenderer&) = delete;

  // 0: the text's box {x, y, width, height} relative to the pen on the
  // baseline: the text rendered with the measuring flags into the second
  // processor, its bounds widened by one pixel and reaching at least from
  // the font's ascent to its descent.
  virtual RectT<float> MeasureText(const WString& text, const ConstRCPtr<LFont>& font);
  // 1: the font's line height, ascent (0 or negative) and descent; E_FAIL
  // with the outputs unchanged when the font's size cannot be had.
  virtual ZQRESULT GetFontMetrics(const ConstRCPtr<LFont>& font, int* lineHeight, int* ascent,
                                  int* descent) = 0;
  // 2: hands the text's glyphs to the processor (characters numbered from
  // startIndex) with the flags; a positive widthLimit stops before the first
  // glyph whose right edge passes it. The number of characters consumed.
  virtual int32_t RenderText(const WString& text, const ConstRCPtr<LFont>& font, LGlyphProcessor* processor,
                             int32_t startIndex, float widthLimit, int flags) = 0;
  // 3: the second processor's bounds (left, top, right, bottom); zeros
  // without one.
  virtual void GetMeasuredBounds(float bounds[4]);

  // The processor text is measured and drawn with.
  const RCPtr<LGlyphProcessor>& GetGlyphProcessor() const { return second; }

 private:
  RCPtr<LGlyphProcessor> first;
  RCPtr<LGlyphProcessor> second;
};

}  // namespace ZQ
