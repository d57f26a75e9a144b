#include "ObjectBase/StringArrayT.h"

#include "Utilities/Text/WideText.h"

namespace ZQ {

template <typename CharT, typename OtherT>
int32_t StringArrayT<CharT, OtherT>::Find(const String& s, bool caseSensitive) const {
  const int32_t count = this->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const String& e = *this->GetAtConstPtr(i);
    if (e.GetBuffer() == s.GetBuffer()) return i;
    if (caseSensitive ? e == s : Text::CompareNoCase(e.GetString(), s.GetString()) == 0) return i;
  }
  return -1;
}

template <typename CharT, typename OtherT>
int32_t StringArrayT<CharT, OtherT>::FindByBuffer(const CharT* characters) const {
  for (int32_t i = this->GetCount() - 1; i >= 0; --i) {
    if (this->GetAtConstPtr(i)->GetString() == characters) return i;
  }
  return -1;
}

template <typename CharT, typename OtherT>
int32_t StringT<CharT, OtherT>::SplitInto(StringArrayT<CharT, OtherT>& array, const StringT& delimiters) const {
  const CharT* text = GetString();
  const CharT* set = delimiters.GetString();
  const int64_t length = GetLength();
  if (static_cast<int64_t>(Text::CSpan(text, set)) >= length) {
    array.Clear();
    array.Add(*this);
    return array.GetCount();
  }
  array.Clear();
  int64_t pos = 0;
  while (pos < length) {
    const int64_t n = static_cast<int64_t>(Text::CSpan(text + pos, set));
    array.Add(MidOf(pos, n));
    pos += n + 1;
  }
  return array.GetCount();
}

template <typename CharT, typename OtherT>
StringArrayT<CharT, OtherT> StringT<CharT, OtherT>::Split(const StringT& delimiters) const {
  StringArrayT<CharT, OtherT> array;
  SplitInto(array, delimiters);
  return array;
}

template class StringArrayT<wchar, char>;
template class StringArrayT<char, wchar>;
template int32_t WString::SplitInto(StringArrayT<wchar, char>&, const WString&) const;
template int32_t AString::SplitInto(StringArrayT<char, wchar>&, const AString&) const;
template StringArrayT<wchar, char> WString::Split(const WString&) const;
template StringArrayT<char, wchar> AString::Split(const AString&) const;

}  // namespace ZQ
