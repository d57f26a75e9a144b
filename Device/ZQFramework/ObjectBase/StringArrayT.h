// A list of strings with searches: the target of StringT::Split, the
// registry's name lists and the interned notification names.
#pragma once

#include <cstdint>

#include "ObjectBase/StringT.h"
#include "Utilities/Storage/Array.h"

namespace ZQ {

template <typename CharT, typename OtherT>
class StringArrayT : public Array<StringT<CharT, OtherT>> {
 public:
  using String = StringT<CharT, OtherT>;

  // The first element that shares s's buffer or has equal text (exact, or
  // ignoring case as _wcsicmp does); -1 when none.
  int32_t Find(const String& s, bool caseSensitive) const;
  // Searching from the last element down, the element whose characters are
  // at the given address; -1 when none.
  int32_t FindByBuffer(const CharT* characters) const;
};

extern template class StringArrayT<wchar, char>;
extern template class StringArrayT<char, wchar>;

using WStringArray = StringArrayT<wchar, char>;

}  // namespace ZQ
