// ZQ::LFont: a font by face name, size and style, with its metrics.
//
// Fonts are shared: every request for the same face (equal ignoring case),
// size (exactly) and style returns the one object of the process-wide font
// list, so that the renderers' caches can key on a font's identity or its
// unique id. The list's reference counts as an internal reference of the
// font: when the last holder outside the list lets go, the font leaves the
// list and dies, and a later request makes a new font with a new id.
//
// The metrics are asked of the application's measurement renderer once, on
// the first request that finds one; until then the line height is -1 and
// ascent and descent are 0. Text geometry has y downwards: the ascent is 0
// or negative, the descent 0 or positive, both relative to the baseline.
//
// UI thread only: neither the list nor the id counter is guarded.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/ZQResult.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace ZQ {

class LFont : public LRefCountedObject {
 public:
  // Style bits.
  static constexpr int32_t kBold = 1;
  static constexpr int32_t kItalic = 2;
  static constexpr int32_t kUnderline = 4;
  static constexpr int32_t kStrikeOut = 8;

  using FontList = RCPtrArray<LFont, 1, 0>;

  // The listed font of that face, size and style, made and listed when
  // there is none; never null.
  static RCPtr<LFont> GetFont(const WString& faceName, float size, int32_t style);
  // The index of the font of that face, size and style in the list, the
  // last one first; -1 when none.
  static int32_t FindFont(const WString& faceName, float size, int32_t style);
  // The process-wide font list (made on first use, kept until the process
  // ends, so that a font released late still finds it).
  static FontList& GetFontCache();
  // The font's unique id; 0 for a null font.
  static int32_t GetUniqueID(const ConstRCPtr<LFont>& font) { return font ? font->uniqueID : 0; }

  // The line height, the metrics loaded first when they are not yet; -1
  // while they cannot be (no measurement renderer, or it failed).
  int32_t LoadMetrics() const;
  int32_t GetAscent() const;
  int32_t GetDescent() const;

  const WString& GetFaceName() const { return faceName; }
  float GetSize() const { return size; }
  int32_t GetStyle() const { return style; }

  // Removes the font from the list; E_FAIL when it is not listed.
  ZQRESULT OnLastReference() override;

 private:
  LFont(const WString& faceName, float size, int32_t style);
  bool Matches(const WString& face, float size, int32_t style) const;

  WString faceName;
  float size;
  int32_t style;
  mutable int32_t lineHeight = -1;
  mutable int32_t ascent = 0;
  mutable int32_t descent = 0;
  int32_t uniqueID;
};

}  // namespace ZQ
