/*
 * Font requests search a shared list by face, size and style and add a new font on a miss. GetFont
 * counts the list's reference as internal and OnLastReference takes that count back when it
 * removes the entry, so the two must stay paired. Metrics are fetched on demand and kept in the
 * font.
 */
#include "Utilities/Graphics/Font.h"

#include "Application/FrameworkApp.h"
#include "Renderer/Renderer.h"
#include "Utilities/Text/WideText.h"

namespace ZQ {

namespace {

// Incremented before use, so the first font gets 1 and 0 stays free for a null font.
int32_t lastUniqueID = 0;

}  // namespace

LFont::LFont(const WString& faceName, float size, int32_t style)
    : faceName(faceName), size(size), style(style), uniqueID(++lastUniqueID) {}

LFont::FontList& LFont::GetFontCache() {
  static FontList* list = new FontList();
  return *list;
}

bool LFont::Matches(const WString& face, float s, int32_t st) const {
  if (size != s || style != st) return false;
  // Names sharing one buffer are equal, which spares the case-insensitive comparison.
  if (faceName.GetBuffer() == face.GetBuffer()) return true;
  return Text::CompareNoCase(faceName.GetString(), face.GetString()) == 0;
}

int32_t LFont::FindFont(const WString& faceName, float size, int32_t style) {
  FontList& list = GetFontCache();
  for (int32_t i = list.GetCount() - 1; i >= 0; --i) {
    const RCPtr<LFont>& font = *list.GetAtPtr(i);
    if (font && font->Matches(faceName, size, style)) return i;
  }
  return -1;
}

RCPtr<LFont> LFont::GetFont(const WString& faceName, float size, int32_t style) {
  FontList& list = GetFontCache();
  const int32_t at = FindFont(faceName, size, style);
  if (at >= 0) return *list.GetAtPtr(at);
  RCPtr<LFont> font(new LFont(faceName, size, style));
  list.Add(font);
  // Without this the list's own reference would pass for an outside holder.
  font->AddInternalRefs(1);
  return font;
}

int32_t LFont::LoadMetrics() const {
  // A negative height doubles as the not-loaded mark; once it is 0 or more the renderer is not
  // asked again.
  if (lineHeight < 0) {
    LFrameworkApp* app = LFrameworkApp::GetApp();
    LMeasurementRenderer* renderer = app ? app->GetMeasurementRenderer() : nullptr;
    if (renderer) {
      // A failing renderer leaves the outputs as they are: -1 asks again.
      RCPtr<LMeasurementRenderer> held(renderer);
      held->GetFontMetrics(ConstRCPtr<LFont>(this), &lineHeight, &ascent, &descent);
    }
  }
  return lineHeight;
}

int32_t LFont::GetAscent() const {
  LoadMetrics();
  return ascent;
}

int32_t LFont::GetDescent() const {
  LoadMetrics();
  return descent;
}

ZQRESULT LFont::OnLastReference() {
  FontList& list = GetFontCache();
  int32_t at = FindFont(faceName, size, style);
  // A size that equals nothing (NaN) is found by the font itself.
  if (at < 0 || list.GetAtPtr(at)->Get() != this) at = list.IndexOf(this);
  // An unlisted font has no internal reference to take back.
  if (at < 0) return ZQ_E_FAIL;
  // The list's release comes while this release is under way: it only
  // counts down.
  list.Remove(at, 1);
  AddInternalRefs(-1);
  return ZQ_S_OK;
}

}  // namespace ZQ
