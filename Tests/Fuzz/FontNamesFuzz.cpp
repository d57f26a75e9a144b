// The font-name parser over the bytes of one file, as the fonts-folder scan
// reads them. The rules: a file that parses gives pairs with a family and a
// lower-cased subfamily, without 0 units, of a face inside the collection
// limit; a file that does not parse gives nothing. AddressSanitizer watches
// every read.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Renderer/FontRenderer/FontNames.h"
#include "Utilities/Text/WideText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZQ::MemoryFontBytes bytes(data, size);
  std::vector<ZQ::FontNamePair> pairs;
  const bool parsed = ZQ::ReadFontNames(bytes, pairs);
  FUZZ_CHECK(parsed || pairs.empty());  // a file that does not parse gives no names
  for (const ZQ::FontNamePair& pair : pairs) {
    FUZZ_CHECK(!pair.family.empty() && !pair.style.empty());
    FUZZ_CHECK(pair.family.find(u'\0') == std::u16string::npos &&
               pair.style.find(u'\0') == std::u16string::npos);
    for (char16_t c : pair.style) FUZZ_CHECK(ZQ::Text::ToLower(c) == c);
    FUZZ_CHECK(pair.faceIndex >= 0 && pair.faceIndex < static_cast<int32_t>(ZQ::FontNameLimits::kMaxFonts));
  }
  return 0;
}
