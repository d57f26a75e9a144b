#include "ObjectBase/StringT.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "ObjectBase/Exception.h"
#include "Utilities/Text/TextFormat.h"
#include "Utilities/Text/Utf8.h"
#include "Utilities/Text/WideText.h"

namespace ZQ {

namespace {

template <typename CharT>
constexpr CharT kBlanks[] = {' ', '\t', '\r', '\n', 0};

// The operation name of Lock in failure messages, as the type is spelled.
template <typename CharT>
constexpr const char* kLockName = sizeof(CharT) == 2 ? "ZQ::StringT<wchar_t,char>::Lock"
                                                     : "ZQ::StringT<char,wchar_t>::Lock";

}  // namespace

// --- buffers ---------------------------------------------------------------

template <typename CharT, typename OtherT>
const StringT<CharT, OtherT>& StringT<CharT, OtherT>::SharedEmpty() {
  static const StringT empty{CharT(0)};
  return empty;
}

template <typename CharT, typename OtherT>
const StringT<CharT, OtherT>& StringT<CharT, OtherT>::GlobalEmpty() {
  static const StringT global(SharedEmpty());
  return global;
}

template <typename CharT, typename OtherT>
RCPtr<LIBuffer> StringT<CharT, OtherT>::NewBuffer(uint32_t units) {
  return LCharBuffer::Create(units * static_cast<uint32_t>(sizeof(CharT)), 0, true);
}

template <typename CharT, typename OtherT>
CharT* StringT<CharT, OtherT>::Units() const {
  return static_cast<CharT*>(buffer->GetData());
}

template <typename CharT, typename OtherT>
uint32_t StringT<CharT, OtherT>::UnitsInBuffer() const {
  return buffer->GetSize() / static_cast<uint32_t>(sizeof(CharT));
}

template <typename CharT, typename OtherT>
bool StringT<CharT, OtherT>::IsLocked() const {
  return !buffer->IsShareable();
}

template <typename CharT, typename OtherT>
void StringT<CharT, OtherT>::TakeEmpty() {
  buffer = GlobalEmpty().buffer;
}

// --- construction ----------------------------------------------------------

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>::StringT() : buffer(SharedEmpty().buffer) {}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>::StringT(const StringT& other) {
  if (!other.IsLocked()) {
    buffer = other.buffer;
    return;
  }
  buffer = SharedEmpty().buffer;
  Assign(other.GetString(), kNoLimit);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>::StringT(const CharT* text) : buffer(SharedEmpty().buffer) {
  Assign(text, kNoLimit);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>::StringT(CharT ch) : buffer(NewBuffer(2)) {
  Units()[0] = ch;
  if (ch == 0) buffer->SetSize(sizeof(CharT));
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>::StringT(const OtherT* text) : buffer(SharedEmpty().buffer) {
  ConvertFrom(text, -1);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>::StringT(const Other& other) : buffer(SharedEmpty().buffer) {
  ConvertFrom(other.GetString(), other.GetLength());
}

template <typename CharT, typename OtherT>
void StringT<CharT, OtherT>::TakeBytes(const RCPtr<LIBuffer>& bytes) {
  if constexpr (kWide) {
    (void)bytes;
  } else {
    if (!bytes) return;
    const uint32_t size = bytes->GetSize();
    const char* data = static_cast<const char*>(bytes->GetData());
    if (data == nullptr || size == 0) return;
    const uint32_t length = static_cast<uint32_t>(Text::LengthBounded(data, size));
    if (length == 0) return;
    if (length + 1 == size && bytes->IsShareable()) {
      buffer = bytes;  // already exactly the text and its terminator
      return;
    }
    if (length > static_cast<uint32_t>(kNoLimit)) return;
    Assign(data, static_cast<int32_t>(length));
  }
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>::~StringT() = default;

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>& StringT<CharT, OtherT>::operator=(const StringT& other) {
  if (&other == this || other.buffer == buffer) return *this;
  if (!IsLocked() && !other.IsLocked()) {
    buffer = other.buffer;
  } else {
    Assign(other.GetString(), kNoLimit);
  }
  return *this;
}

// --- access ----------------------------------------------------------------

template <typename CharT, typename OtherT>
void StringT<CharT, OtherT>::Assign(const CharT* text, int32_t maxLength) {
  if (text == nullptr || text[0] == 0 || maxLength <= 0) {
    if (IsLocked()) {
      Units()[0] = 0;
    } else {
      TakeEmpty();
    }
    return;
  }
  const uint32_t length = static_cast<uint32_t>(Text::LengthBounded(text, static_cast<size_t>(maxLength)));
  if (IsLocked()) {
    // Written in place; the buffer grows as Append grows it when the text
    // does not fit. The text may lie in this very buffer.
    CharT* units = Units();
    const uint32_t have = UnitsInBuffer();
    const bool inside = text >= units && text < units + have;
    const size_t offset = inside ? static_cast<size_t>(text - units) : 0;
    if (length + 1 > have) buffer->SetSize((length + 1) * static_cast<uint32_t>(sizeof(CharT)));
    units = Units();
    const CharT* source = inside ? units + offset : text;
    std::memmove(units, source, length * sizeof(CharT));
    units[length] = 0;
    return;
  }
  RCPtr<LIBuffer> fresh = NewBuffer(length + 1);
  std::memcpy(fresh->GetData(), text, length * sizeof(CharT));
  buffer = fresh;
}

template <typename CharT, typename OtherT>
const CharT* StringT<CharT, OtherT>::GetString() const {
  const CharT* units = Units();
  static const CharT none = 0;
  return units != nullptr ? units : &none;
}

template <typename CharT, typename OtherT>
int32_t StringT<CharT, OtherT>::GetLength() const {
  const uint32_t units = UnitsInBuffer();
  if (!IsLocked()) return units == 0 ? 0 : static_cast<int32_t>(units - 1);
  return static_cast<int32_t>(Text::LengthBounded(Units(), units));
}

template <typename CharT, typename OtherT>
bool StringT<CharT, OtherT>::IsEmpty() const {
  return GetString()[0] == 0;
}

template <typename CharT, typename OtherT>
void StringT<CharT, OtherT>::Empty() {
  if (IsLocked()) {
    Units()[0] = 0;
  } else {
    TakeEmpty();
  }
}

// --- lock protocol ---------------------------------------------------------

template <typename CharT, typename OtherT>
CharT* StringT<CharT, OtherT>::Lock(int32_t n) {
  if (IsLocked() || n < 0) return nullptr;
  const uint32_t k = n == 0 ? static_cast<uint32_t>(GetLength()) + 1 : static_cast<uint32_t>(n);
  const uint32_t bytes = k * static_cast<uint32_t>(sizeof(CharT));
  if (buffer->GetRefCount() > 1) {
    RCPtr<LIBuffer> copy;
    try {
      copy = buffer->CreateResizedCopy(bytes, 0);
    } catch (const std::bad_alloc&) {
      copy = nullptr;  // no private copy: reported as the lock's own failure
    }
    if (!copy) ZQ_THROW_AS(std::runtime_error, kLockName<CharT>);
    buffer = copy;
  }
  buffer->SetUnshareable(true);
  buffer->SetSize(bytes);
  CharT* units = Units();
  units[k - 1] = 0;
  return units;
}

template <typename CharT, typename OtherT>
ZQRESULT StringT<CharT, OtherT>::Unlock() {
  if (!IsLocked()) return ZQ_S_FALSE;
  const uint32_t length = static_cast<uint32_t>(Text::LengthBounded(Units(), UnitsInBuffer()));
  if (length == 0) {
    TakeEmpty();
    return ZQ_S_OK;
  }
  buffer->SetUnshareable(false);
  buffer->SetSize((length + 1) * static_cast<uint32_t>(sizeof(CharT)));
  Units()[length] = 0;  // also when the writer overwrote the last terminator
  return ZQ_S_OK;
}

// --- editing ---------------------------------------------------------------

template <typename CharT, typename OtherT>
void StringT<CharT, OtherT>::AppendUnits(const CharT* units, uint32_t count) {
  if (count == 0) return;
  const uint32_t pos = static_cast<uint32_t>(GetLength());
  if (static_cast<uint64_t>(pos) + count > static_cast<uint64_t>(kNoLimit)) return;
  const bool wasLocked = IsLocked();
  CharT* dst;
  if (wasLocked) {
    buffer->SetSize((pos + count + 1) * static_cast<uint32_t>(sizeof(CharT)));
    dst = Units();
    dst[pos + count] = 0;
  } else {
    dst = Lock(static_cast<int32_t>(pos + count + 1));
  }
  std::memcpy(dst + pos, units, count * sizeof(CharT));
  if (!wasLocked) Unlock();
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>& StringT<CharT, OtherT>::Append(const StringT& other) {
  if (other.IsEmpty()) return *this;
  // The source stays alive and unwritten while this buffer changes.
  const StringT source(other);
  AppendUnits(source.GetString(), static_cast<uint32_t>(source.GetLength()));
  return *this;
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::operator+(const StringT& other) const {
  StringT result(*this);
  result.Append(other);
  return result;
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>& StringT<CharT, OtherT>::Append(char ch) {
  // An ASCII byte decodes to itself; any other single byte decodes to nothing.
  if (ch > 0) AppendChar(static_cast<CharT>(ch));
  return *this;
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>& StringT<CharT, OtherT>::AppendChar(CharT ch) {
  if (ch != 0) AppendUnits(&ch, 1);
  return *this;
}

template <typename CharT, typename OtherT>
ZQRESULT StringT<CharT, OtherT>::Insert(uint32_t pos, const StringT& other) {
  const uint32_t length = static_cast<uint32_t>(GetLength());
  if (pos > length) return ZQ_E_INVALIDARG;
  if (pos == length) {
    Append(other);
  } else if (pos == 0) {
    *this = other + *this;
  } else {
    *this = Mid(0, static_cast<int32_t>(pos)) + other + Mid(static_cast<int32_t>(pos));
  }
  return ZQ_S_OK;
}

template <typename CharT, typename OtherT>
ZQRESULT StringT<CharT, OtherT>::Insert(uint32_t pos, const CharT* text, uint32_t count) {
  StringT piece;
  piece.Assign(text, static_cast<int32_t>(std::min<uint32_t>(count, kNoLimit)));
  return Insert(pos, piece);
}

template <typename CharT, typename OtherT>
ZQRESULT StringT<CharT, OtherT>::Insert(uint32_t pos, const OtherT* text) {
  return Insert(pos, StringT(text));
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>& StringT<CharT, OtherT>::Erase(int32_t start, int32_t count) {
  const int32_t length = GetLength();
  if (start < 0 || start >= length || count < 0 || count > length - start) return *this;
  if (count == 0) return *this;
  *this = Mid(0, start) + Mid(start + count);
  return *this;
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>& StringT<CharT, OtherT>::ReplaceChars(const CharT* set, CharT replacement) {
  if (replacement == 0 || set == nullptr || set[0] == 0) return *this;
  const uint32_t length = static_cast<uint32_t>(GetLength());
  const CharT* text = GetString();
  uint32_t first = static_cast<uint32_t>(Text::CSpan(text, set));
  if (first >= length) return *this;
  const bool wasLocked = IsLocked();
  CharT* units = wasLocked ? Units() : Lock(0);
  for (uint32_t i = first; i < length; ++i) {
    if (Text::Contains(set, units[i])) units[i] = replacement;
  }
  if (!wasLocked) Unlock();
  return *this;
}

// --- pieces ----------------------------------------------------------------

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::MidOf(int64_t start, int64_t count) const {
  const int64_t length = GetLength();
  if (start < 0) {
    start += length;
    if (start < 0) {
      count += start;
      start = 0;
    }
  }
  if (start >= length || count == 0) return StringT();
  // A negative count, taken unsigned, is larger than any length.
  if (count < 0 || start + count > length) count = length - start;
  StringT result;
  result.Assign(GetString() + start, static_cast<int32_t>(count));
  return result;
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::Mid(int32_t start, int32_t count) const {
  return MidOf(start, count);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::Mid(int32_t start) const {
  return MidOf(start, static_cast<int64_t>(GetLength()) - start);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::Left(int32_t count) const {
  return MidOf(0, count);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::Copy() const {
  return StringT(*this);
}

// --- comparison and search -------------------------------------------------

template <typename CharT, typename OtherT>
bool StringT<CharT, OtherT>::operator==(const StringT& other) const {
  if (other.buffer == buffer) return true;
  if (GetLength() != other.GetLength()) return false;
  return Text::Compare(GetString(), other.GetString()) == 0;
}

template <typename CharT, typename OtherT>
bool StringT<CharT, OtherT>::operator==(const CharT* text) const {
  if (text == nullptr || text[0] == 0) return IsEmpty();
  return Text::Compare(GetString(), text) == 0;
}

template <typename CharT, typename OtherT>
bool StringT<CharT, OtherT>::operator==(const OtherT* text) const {
  return *this == StringT(text);
}

template <typename CharT, typename OtherT>
bool StringT<CharT, OtherT>::operator<(const StringT& other) const {
  if (other.buffer == buffer) return false;
  return Text::Compare(GetString(), other.GetString()) < 0;
}

template <typename CharT, typename OtherT>
int32_t StringT<CharT, OtherT>::Find(const StringT& sub) const {
  const int32_t n = GetLength();
  const int32_t m = sub.GetLength();
  if (m == 0) return 0;
  const CharT* text = GetString();
  const CharT* pattern = sub.GetString();
  for (int32_t i = 0; i + m <= n; ++i) {
    if (text[i] == pattern[0] && std::memcmp(text + i, pattern, m * sizeof(CharT)) == 0) return i;
  }
  return -1;
}

template <typename CharT, typename OtherT>
int32_t StringT<CharT, OtherT>::ReverseFind(CharT ch) const {
  const CharT* text = GetString();
  for (int32_t i = GetLength() - 1; i >= 0; --i) {
    if (text[i] == ch) return i;
  }
  return -1;
}

// --- case and trimming -----------------------------------------------------

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::Mapped(CharT (*map)(CharT)) const {
  // A private copy of exactly the text, changed in place.
  StringT result;
  result.Assign(GetString(), GetLength());
  if (result.IsEmpty()) return result;
  CharT* units = result.Lock(0);
  for (; *units != 0; ++units) *units = map(*units);
  result.Unlock();
  return result;
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::ToLower() const {
  return Mapped(&Text::ToLower);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::ToUpper() const {
  return Mapped(&Text::ToUpper);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::TrimLeftChars(const StringT& set) const {
  const int32_t length = GetLength();
  const int32_t n = static_cast<int32_t>(Text::Span(GetString(), set.GetString()));
  if (n == 0 || n >= length) return StringT(*this);
  return Mid(n);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::TrimRightChars(const StringT& set) const {
  const CharT* text = GetString();
  const CharT* chars = set.GetString();
  int32_t end = GetLength();
  while (end > 0 && Text::Contains(chars, text[end - 1])) --end;
  if (end == GetLength()) return StringT(*this);
  return Left(end);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::TrimLeft() const {
  return TrimLeftChars(StringT(kBlanks<CharT>));
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::TrimRight() const {
  return TrimRightChars(StringT(kBlanks<CharT>));
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::Trim() const {
  return TrimLeft().TrimRight();
}

// --- formatting ------------------------------------------------------------

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>& StringT<CharT, OtherT>::FormatV(const CharT* format, va_list args) {
  constexpr size_t kCount = kMaxFormatted + 1;
  // Most texts are short: a small buffer first, the full one when needed.
  CharT small[256];
  va_list again;
  va_copy(again, args);
  const size_t total = Text::VFormat(small, std::size(small), format, args);
  if (total < std::size(small)) {
    Assign(small, kNoLimit);
  } else {
    std::unique_ptr<CharT[]> full(new CharT[kCount]);
    Text::VFormat(full.get(), kCount, format, again);
    Assign(full.get(), kNoLimit);
  }
  va_end(again);
  return *this;
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT>& StringT<CharT, OtherT>::Format(const CharT* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
  return *this;
}

namespace {

template <typename S>
S WithDecimals(S text, int32_t decimals) {
  if (decimals <= 0) return text;
  while (text.GetLength() < decimals) text.Insert(0, S(typename S::Char('0')));
  text.Insert(static_cast<uint32_t>(text.GetLength() - decimals), S(typename S::Char('.')));
  return text;
}

template <typename CharT>
constexpr CharT kFormatD[] = {'%', 'd', 0};
template <typename CharT>
constexpr CharT kFormatU[] = {'%', 'u', 0};
template <typename CharT>
constexpr CharT kFormatLf[] = {'%', 'l', 'f', 0};
template <typename CharT>
constexpr CharT kFormatPrecision[] = {'%', '%', '.', '%', 'd', 'l', 'f', 0};
template <typename CharT>
constexpr CharT kFormatPadded[] = {'%', '0', '*', 'd', 0};

}  // namespace

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::FromInt(int32_t value, int32_t decimals) {
  return WithDecimals(StringT(kFormatD<CharT>, value), decimals);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::FromUnsigned(uint32_t value, int32_t decimals) {
  return WithDecimals(StringT(kFormatU<CharT>, value), decimals);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::FromDouble(double value, int32_t decimals) {
  if (decimals < 0) return StringT(kFormatLf<CharT>, value);
  const StringT format(kFormatPrecision<CharT>, decimals);
  return StringT(format.GetString(), value);
}

template <typename CharT, typename OtherT>
StringT<CharT, OtherT> StringT<CharT, OtherT>::FromNumber(int32_t value, int32_t digits) {
  if (digits <= 0) return StringT(kFormatD<CharT>, value);
  return StringT(kFormatPadded<CharT>, std::min(digits, kMaxFormatted), value);
}

// --- UTF-8 -----------------------------------------------------------------

template <typename CharT, typename OtherT>
ZQRESULT StringT<CharT, OtherT>::ConvertFrom(const OtherT* text, int32_t length) {
  if (IsLocked()) {
    // Converted aside, then written into the locked buffer.
    StringT converted;
    const ZQRESULT r = converted.ConvertFrom(text, length);
    Assign(converted.GetString(), kNoLimit);
    return r;
  }
  if (text == nullptr || length == 0 || (length < 0 && text[0] == 0)) {
    TakeEmpty();
    return ZQ_S_OK;
  }
  // A negative length converts the text up to its terminator, as an explicit
  // length does: a high surrogate as the text's last unit stops the
  // conversion whichever way the length was given.
  const size_t units = length < 0 ? Text::Length(text) : static_cast<size_t>(length);
  // Room for every unit the source can give, and the terminator.
  const uint64_t room = kWide ? units : 4 * static_cast<uint64_t>(units);
  if (room + 1 > static_cast<uint64_t>(kNoLimit)) {
    TakeEmpty();
    return ZQ_E_FAIL;
  }
  RCPtr<LIBuffer> fresh = NewBuffer(static_cast<uint32_t>(room) + 1);
  CharT* dst = static_cast<CharT*>(fresh->GetData());
  Text::ConversionCount count;
  Text::ConversionResult result;
  if constexpr (kWide) {
    result = Text::Utf8ToUtf16(text, units, dst, room, &count);
  } else {
    result = Text::Utf16ToUtf8(text, units, dst, room, &count);
  }
  dst[count.written] = 0;
  dst[room] = 0;
  const uint32_t textLength = static_cast<uint32_t>(Text::LengthBounded(dst, room));
  if (textLength == 0) {
    TakeEmpty();
  } else {
    fresh->SetSize((textLength + 1) * static_cast<uint32_t>(sizeof(CharT)));
    buffer = fresh;
  }
  return result == Text::ConversionResult::Ok ? ZQ_S_OK : ZQ_E_FAIL;
}

template class StringT<wchar, char>;
template class StringT<char, wchar>;

int32_t StringToInt(const WString& s) { return Text::ToInt32(s.GetString()); }
// _wtof's reading, held to the finite doubles: NaN gives 0, an infinity the
// largest double of its sign.
double StringToDouble(const WString& s) {
  const double v = Text::ToDouble(s.GetString());
  if (std::isnan(v)) return 0.0;
  if (std::isinf(v)) return v > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
  return v;
}

}  // namespace ZQ
