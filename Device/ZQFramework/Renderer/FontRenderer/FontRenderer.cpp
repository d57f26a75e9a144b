/*
 * Holds the two glyph processors and turns the second one's bounds into a text box, after having
 * the derived class render the text with the measuring flags.
 */
#include "Renderer/FontRenderer/FontRenderer.h"

#include <algorithm>

namespace ZQ {

LFontRenderer::LFontRenderer(const RCPtr<LGlyphProcessor>& first, const RCPtr<LGlyphProcessor>& second)
    : first(first), second(second) {}

LFontRenderer::~LFontRenderer() {
  first = nullptr;
  second = nullptr;
}

RectT<float> LFontRenderer::MeasureText(const WString& text, const ConstRCPtr<LFont>& font) {
  RenderText(text, font, second.Get(), 0, 0.0f, LGlyphProcessor::kMeasureFlags);
  float b[4];
  GetMeasuredBounds(b);
  const float ascent = static_cast<float>(font ? font->GetAscent() : 0);
  const float descent = static_cast<float>(font ? font->GetDescent() : 0);
  // Vertical values grow downwards. Bounds {1, -9, 30, 2} with ascent -12 and descent 3 give y =
  // -12, width 30 + 1 - 1 = 30 and height 3 + 12 = 15.
  const float y = std::min(b[1], ascent);
  return RectT<float>(b[0], y, b[2] + 1 - b[0], std::max(b[3], descent) - y);
}

void LFontRenderer::GetMeasuredBounds(float bounds[4]) {
  if (second) {
    second->GetBounds(bounds);
    return;
  }
  for (int i = 0; i < 4; ++i) bounds[i] = 0;
}

}  // namespace ZQ
