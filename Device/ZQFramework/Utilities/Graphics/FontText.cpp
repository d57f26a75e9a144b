#include "Utilities/Graphics/FontText.h"

#include <cmath>
#include <vector>

#include "Application/FrameworkApp.h"
#include "Renderer/Renderer.h"
#include "Utilities/Text/WideText.h"

namespace ZQ {

namespace {

const wchar kBlanks[] = u" \t\r\n";

LMeasurementRenderer* AppRenderer() {
  LFrameworkApp* app = LFrameworkApp::GetApp();
  return app ? app->GetMeasurementRenderer() : nullptr;
}

}  // namespace

LFontText::LFontText(const WString& text, const RCPtr<LFont>& font) : text(text), font(font) {}

void LFontText::EmptyLayout() {
  lines.SetCount(0);
  lineRects.SetCount(0);
}

void LFontText::SetText(const WString& t) {
  if (t.GetBuffer() == text.GetBuffer() || t == text) return;
  text = t;
  EmptyLayout();
}

void LFontText::SetFont(const RCPtr<LFont>& f) {
  if (f.Get() == font.Get()) return;
  font = f;
  EmptyLayout();
}

void LFontText::SetAlignment(float horizontal, float vertical) {
  if (horizontal == horizontalAlignment && vertical == verticalAlignment) return;
  horizontalAlignment = horizontal;
  verticalAlignment = vertical;
  EmptyLayout();
}

bool LFontText::SetWrap(bool w) {
  if (w == wrap) return false;
  wrap = w;
  EmptyLayout();
  return true;
}

void LFontText::SetBoxSize(int32_t width, int32_t height) {
  if (width == boxWidth && height == boxHeight) return;
  boxWidth = width;
  boxHeight = height;
  EmptyLayout();
}

void LFontText::SplitParagraphs(const WString& t, WStringArray& paragraphs) {
  paragraphs.SetCount(0);
  const wchar* units = t.GetString();
  const int32_t length = t.GetLength();
  int32_t start = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (units[i] != u'\n') continue;
    paragraphs.Add(t.Mid(start, i - start));
    start = i + 1;
  }
  paragraphs.Add(start == 0 ? t : t.Mid(start));
}

float LFontText::WidthOf(LMeasurementRenderer* renderer, const WString& s) const {
  const RectT<float> r = renderer->MeasureText(s, ConstRCPtr<LFont>(font));
  return r.x != 0.0f ? r.width + r.x : r.width;
}

int32_t LFontText::LineHeight() const {
  const int32_t lh = font ? font->LoadMetrics() : 0;
  return lh < 0 ? 0 : lh;
}

int32_t LFontText::FitLength(LMeasurementRenderer* renderer, int32_t width, const WString& text) const {
  return FitFrom(renderer, width, text, 0);
}

int32_t LFontText::FitFrom(LMeasurementRenderer* renderer, int32_t width, const WString& text,
                           int32_t start) const {
  const wchar* units = text.GetString() + start;
  const int32_t length = text.GetLength() - start;
  if (!renderer) return length;
  const float w = static_cast<float>(width);
  const ConstRCPtr<LFont> measured(font);
  // The parts measured are written into one locked buffer, in place.
  WString part;
  part.Lock(length + 1);
  auto widthOf = [&](int32_t count) {
    const RectT<float> r = start == 0 && count == length ? renderer->MeasureText(text, measured) : [&] {
      part.Assign(units, count);
      return renderer->MeasureText(part, measured);
    }();
    return r.x != 0.0f ? r.width + r.x : r.width;
  };
  auto fitsIn = [&](int32_t count) { return widthOf(count) <= w; };
  // The last hyphen among the first count characters, plus one (0: none).
  auto hyphenEnd = [&](int32_t count) {
    if (count < 0) return 0;
    while (count > 0 && units[count - 1] != u'-') --count;
    return count;
  };
  // A part without a space after its first character breaks after its
  // last hyphen that leaves a part that fits (a hyphen in the last place
  // does not count), or not at all.
  auto hyphenBreak = [&](int32_t count) {
    for (;;) {
      const int32_t h = hyphenEnd(count - 1);
      if (h == 0) return count;
      if (fitsIn(h)) return h;
      count = h;
    }
  };

  // The spaces after the first character, found only as far as needed.
  // UI thread only: one list of spaces, its room kept between calls.
  static std::vector<int32_t> spaces;
  spaces.clear();
  int32_t scanned = 1;
  auto have = [&](int32_t k) {
    while (static_cast<int32_t>(spaces.size()) <= k && scanned < length) {
      if (units[scanned] == u' ') spaces.push_back(scanned);
      ++scanned;
    }
    return static_cast<int32_t>(spaces.size()) > k;
  };
  if (!have(0)) return w > widthOf(length) ? length : hyphenBreak(length);

  // The line ends at the last space whose part fits. A part never gets
  // narrower as it grows, so the spaces can be searched: the first word's
  // width per character guesses the last space that fits; from there the
  // search steps up at growing steps until a part does not fit, then halves
  // down to the last that does. A few measurements of about a line each,
  // never the whole rest.
  const float first = widthOf(spaces[0]);
  if (!(first <= w)) return hyphenBreak(spaces[0]);  // not even the first word fits
  int32_t fit = 0;                                   // spaces[0..fit] fit
  int32_t fail = -1;                                 // spaces[fail] does not (-1: none found)
  int32_t guess = 0;
  if (first > 0.0f) {
    const double reach = static_cast<double>(spaces[0]) * w / first;
    while (have(guess + 1) && spaces[guess + 1] <= reach) ++guess;
  }
  if (guess > 0) {
    if (fitsIn(spaces[guess]))
      fit = guess;
    else
      fail = guess;
  }
  for (int32_t step = 1; fail < 0;) {
    int32_t next = fit + step;
    step *= 2;
    if (!have(next)) {
      next = static_cast<int32_t>(spaces.size()) - 1;
      if (next == fit) break;  // every space's part fits
    }
    if (fitsIn(spaces[next]))
      fit = next;
    else
      fail = next;
  }
  while (fail >= 0 && fail - fit > 1) {
    const int32_t mid = fit + (fail - fit) / 2;
    if (fitsIn(spaces[mid]))
      fit = mid;
    else
      fail = mid;
  }
  // The part the break is taken from: up to the next space, or all of it.
  int32_t candidate = length;
  if (fail >= 0)
    candidate = spaces[fail];
  else if (w > widthOf(length))
    return length;
  const int32_t p = spaces[fit];
  const int32_t h = hyphenEnd(candidate);
  if (h > p && fitsIn(h)) return h;  // after a hyphen beyond the space, kept on the line
  return p;                          // at the space, dropped
}

void LFontText::WrapText(LMeasurementRenderer* renderer, int32_t width, WStringArray& out) const {
  WStringArray paragraphs;
  SplitParagraphs(text, paragraphs);
  out.SetCount(0);
  for (int32_t i = 0; i < paragraphs.GetCount(); ++i) {
    const WString& paragraph = *paragraphs.GetAtPtr(i);
    const wchar* units = paragraph.GetString();
    const int32_t length = paragraph.GetLength();
    // The rest of the paragraph is the part from start on (not copied).
    for (int32_t start = 0;;) {
      const int32_t n = FitFrom(renderer, width, paragraph, start);
      if (n <= 0 || start + n >= length) {  // (n is at least 1 for any rest)
        out.Add(start == 0 ? paragraph : paragraph.Mid(start));
        break;
      }
      WString line;
      line.Assign(units + start, n);
      out.Add(line);
      start += n;
      // The next line starts after the blanks; blanks only end the
      // paragraph as an empty rest would.
      start += static_cast<int32_t>(Text::Span(units + start, kBlanks));
      if (start >= length) break;
    }
  }
}

void LFontText::FillLines(LMeasurementRenderer* renderer, int32_t width, WStringArray& out) const {
  if (wrap)
    WrapText(renderer, width, out);
  else
    SplitParagraphs(text, out);
}

void LFontText::LayoutLines(LMeasurementRenderer* renderer) {
  lineRects.SetCount(0);
  if (lines.GetCount() == 0) lines.Add(WString());
  const int32_t n = lines.GetCount();
  const int32_t lh = LineHeight();
  const float block = static_cast<float>(static_cast<uint32_t>(lh) * static_cast<uint32_t>(n));
  const float top = (static_cast<float>(boxHeight) - block) * verticalAlignment;
  for (int32_t i = 0; i < n; ++i) {
    RectT<float> r =
        renderer ? renderer->MeasureText(*lines.GetAtPtr(i), ConstRCPtr<LFont>(font)) : RectT<float>();
    if (r.x != 0.0f) {
      r.width += r.x;
      r.x = 0.0f;
    }
    const float x = (static_cast<float>(boxWidth) - r.width) * horizontalAlignment;
    const float y = static_cast<float>(lh) * static_cast<float>(i) + top;
    lineRects.Add(RectT<float>(x, y, r.width, r.height));
  }
}

int32_t LFontText::GetLineCount() {
  if (lines.GetCount() == 0 || lineRects.GetCount() == 0) {
    LMeasurementRenderer* renderer = AppRenderer();
    if (!renderer) return 1;
    RCPtr<LMeasurementRenderer> held(renderer);
    if (lines.GetCount() == 0) FillLines(renderer, boxWidth, lines);
    if (lineRects.GetCount() == 0) LayoutLines(renderer);
  }
  const int32_t count = lineRects.GetCount();
  return count > 0 ? count : 1;
}

WString LFontText::GetLine(int32_t index) const {
  if (index < 0 || index >= lines.GetCount()) return WString();
  return *lines.GetAtConstPtr(index);
}

const RectT<float>& LFontText::GetLineRect(int32_t index) {
  static const RectT<float> none;
  const int32_t count = GetLineCount();
  if (index < 0 || index >= count || index >= lineRects.GetCount()) return none;
  return *lineRects.GetAtPtr(index);
}

int32_t LFontText::GetTextHeight(int32_t width) {
  LMeasurementRenderer* renderer = AppRenderer();
  WStringArray temporary;
  if (wrap && !renderer) {
    temporary.Add(text);  // nothing to measure with: one line
  } else {
    RCPtr<LMeasurementRenderer> held(renderer);
    FillLines(renderer, width, temporary);
  }
  return LineHeight() * temporary.GetCount();
}

int32_t LFontText::GetMaxLineWidth() {
  LMeasurementRenderer* renderer = AppRenderer();
  if (!renderer) return 0;
  RCPtr<LMeasurementRenderer> held(renderer);
  WStringArray paragraphs;
  SplitParagraphs(text, paragraphs);
  float widest = WidthOf(renderer, *paragraphs.GetAtPtr(0));
  for (int32_t i = 1; i < paragraphs.GetCount(); ++i) {
    const float w = WidthOf(renderer, *paragraphs.GetAtPtr(i));
    if (w > widest) widest = w;
  }
  const double whole = std::trunc(static_cast<double>(widest) + 0.99);
  if (!(whole >= -2147483648.0)) return INT32_MIN;
  if (whole > 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(whole);
}

PointT<LONG> LFontText::GetTextBounds() {
  const int32_t count = GetLineCount();
  RectT<float> bounds;
  for (int32_t i = 0; i < count && i < lineRects.GetCount(); ++i)
    RectT<float>::Union(bounds, bounds, *lineRects.GetAtPtr(i));
  constexpr float kLimit = 8388608.0f;  // 2^23
  auto clamp = [](float v) { return v < -kLimit ? -kLimit : (v > kLimit ? kLimit : v); };
  return PointT<float>(clamp(bounds.width), clamp(bounds.height)).Round();
}

}  // namespace ZQ
