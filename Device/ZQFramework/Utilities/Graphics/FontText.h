// ZQ::LFontText: a text laid out in a box with one font.
//
// The text is broken into lines at line feeds and, with wrapping on, at
// spaces and hyphens to fit the box width; every line is measured through
// a measurement renderer and placed by a horizontal and a vertical
// alignment (the fraction of the free width or height placed left of or
// above it: 0 left or top, 0.5 centred, 1 right or bottom). The lines and
// their rectangles are a cache of the inputs: made on demand through the
// application's measurement renderer, emptied by every change of an input.
//
// Line rectangles are relative to the box and stay fractional. UI thread
// only.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringArrayT.h"
#include "ObjectBase/StringT.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Geometry/RectT.h"
#include "Utilities/Graphics/Font.h"
#include "Utilities/Storage/Array.h"

namespace ZQ {

class LMeasurementRenderer;

class LFontText : public LRefCountedObject {
 public:
  // Both alignments 0, wrapping off, a 0 x 0 box, nothing laid out.
  LFontText(const WString& text, const RCPtr<LFont>& font);

  // The inputs; a setter that changes one empties the layout.
  void SetText(const WString& text);
  const WString& GetText() const { return text; }
  void SetFont(const RCPtr<LFont>& font);
  const RCPtr<LFont>& GetFont() const { return font; }
  void SetAlignment(float horizontal, float vertical);
  float GetHorizontalAlignment() const { return horizontalAlignment; }
  float GetVerticalAlignment() const { return verticalAlignment; }
  // True when the flag changed (and the layout was emptied).
  bool SetWrap(bool wrap);
  bool GetWrap() const { return wrap; }
  void SetBoxSize(int32_t width, int32_t height);
  int32_t GetBoxWidth() const { return boxWidth; }
  int32_t GetBoxHeight() const { return boxHeight; }

  // The number of laid-out lines, laying the text out first when needed
  // (through the application's measurement renderer); at least 1. Without
  // a measurement renderer nothing is laid out and the answer is 1.
  int32_t GetLineCount();
  // The text of laid-out line i (after GetLineCount); the empty string out
  // of range.
  WString GetLine(int32_t index) const;
  // The rectangle of line i relative to the box, laying out first; a zero
  // rectangle for an index outside the lines.
  const RectT<float>& GetLineRect(int32_t index);

  // Line height x the number of lines the text needs at that width (its
  // own layout untouched).
  int32_t GetTextHeight(int32_t width);
  // The width in whole pixels of the widest paragraph, never wrapped (the
  // measured width + 0.99, truncated).
  int32_t GetMaxLineWidth();
  // The size of the laid-out text together with the box origin: the union
  // of {0, 0, 0, 0} and every line rectangle, each extent clamped to
  // +-2^23 and rounded half away from zero.
  PointT<LONG> GetTextBounds();

  // The text split into paragraphs at line feeds and each broken to the
  // width (FitLength); continuation lines start without blanks.
  void WrapText(LMeasurementRenderer* renderer, int32_t width, WStringArray& lines) const;
  // The number of characters of text that go on the next line of the
  // width: all of it when it is strictly narrower; else up to its last
  // space that leaves a part that fits (the space dropped), or just after a
  // hyphen beyond that space (kept on the line); a word without a break
  // that fits stays whole. The renderer's width of a part of the text is
  // taken never to shrink as the part grows: the spaces are probed by
  // doubling and halving, not one by one from the end.
  int32_t FitLength(LMeasurementRenderer* renderer, int32_t width, const WString& text) const;
  // Measures and places the lines (one empty line when there are none).
  void LayoutLines(LMeasurementRenderer* renderer);

  // The line-feed separated pieces of a text, empty ones kept (an empty
  // text is one empty paragraph).
  static void SplitParagraphs(const WString& text, WStringArray& paragraphs);

 private:
  // FitLength of the part of text from start on.
  int32_t FitFrom(LMeasurementRenderer* renderer, int32_t width, const WString& text, int32_t start) const;
  // The measured width with the box's x folded in.
  float WidthOf(LMeasurementRenderer* renderer, const WString& s) const;
  // The line height, a failed one (negative) counting as 0.
  int32_t LineHeight() const;
  void FillLines(LMeasurementRenderer* renderer, int32_t width, WStringArray& out) const;
  void EmptyLayout();

  WString text;
  RCPtr<LFont> font;
  float horizontalAlignment = 0.0f;
  float verticalAlignment = 0.0f;
  bool wrap = false;
  int32_t boxWidth = 0;
  int32_t boxHeight = 0;
  WStringArray lines;
  Array<RectT<float>> lineRects;
};

}  // namespace ZQ
