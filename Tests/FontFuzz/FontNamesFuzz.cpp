// The font-name parser over the bytes of one file, as the fonts-folder scan
// reads them. The rules: a file that parses gives pairs with a family and a
// lower-cased subfamily, without 0 units, of a face inside the collection
// limit; a file that does not parse gives nothing. AddressSanitizer watches
// every read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Renderer/FontRenderer/FontNames.h"
#include "Utilities/Text/WideText.h"

namespace {

void Rule(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "rule broken: %s\n", rule);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZQ::MemoryFontBytes bytes(data, size);
  std::vector<ZQ::FontNamePair> pairs;
  const bool parsed = ZQ::ReadFontNames(bytes, pairs);
  Rule(parsed || pairs.empty(), "a file that does not parse gives no names");
  for (const ZQ::FontNamePair& pair : pairs) {
    Rule(!pair.family.empty() && !pair.style.empty(), "every pair has a family and a subfamily");
    Rule(pair.family.find(u'\0') == std::u16string::npos && pair.style.find(u'\0') == std::u16string::npos,
         "names hold no 0 unit");
    for (char16_t c : pair.style) Rule(ZQ::Text::ToLower(c) == c, "the subfamily is lower-cased");
    Rule(pair.faceIndex >= 0 && pair.faceIndex < static_cast<int32_t>(ZQ::FontNameLimits::kMaxFonts),
         "the face index lies inside the collection limit");
  }

  return 0;
}
