// ZQ::StringT: the framework's string, a small value over a reference-counted
// character buffer that copies share until one of them writes.
//
// StringT<wchar, char> is the wide (UTF-16) string, StringT<char, wchar> the
// 8-bit (UTF-8) one; the second argument is the type the string converts
// from and to, always as UTF-8. Lengths count units of the string's own type.
//
// The buffer's shareable flag is the lock state:
//  - unlocked: the buffer holds exactly the text and one terminator, any
//    number of strings may share it, nobody writes it;
//  - locked: one string holds it and may write through the pointer Lock
//    returned; it may be larger than the text, which ends at the first 0.
// Copying an unlocked string shares its buffer; copying a locked one copies
// its text.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/ZQChar.h"
#include "ObjectBase/ZQResult.h"
#include "Utilities/Storage/Buffer.h"

namespace ZQ {

template <typename CharT, typename OtherT>
class StringArrayT;

// The character buffers of strings: granularity 1, 128 bytes of slack.
using LCharBuffer = LBufferT<1, 128, 8, char*>;

template <typename CharT, typename OtherT>
class StringT {
  static constexpr bool kWide = sizeof(CharT) == 2;

 public:
  using Char = CharT;
  using Other = StringT<OtherT, CharT>;
  // The longest text: 2^31 - 2 units.
  static constexpr int32_t kNoLimit = 2147483646;
  // Formatted text has at most this many units.
  static constexpr int32_t kMaxFormatted = 16383;

  // The shared empty string.
  StringT();
  StringT(const StringT& other);
  // Assign(text, no limit).
  StringT(const CharT* text);
  // A new buffer holding ch and the terminator (only the terminator for 0).
  explicit StringT(CharT ch);
  // Text of the other width, converted as UTF-8 (invalid input gives its
  // valid beginning).
  StringT(const OtherT* text);
  StringT(const Other& other);
  // Format(format, arguments); numbers, characters and pointers only.
  template <typename A, typename... Rest>
    requires(std::is_scalar_v<A> && (std::is_scalar_v<Rest> && ...))
  StringT(const CharT* format, A first, Rest... rest) : StringT() {
    Format(format, first, rest...);
  }
  // 8-bit only: the bytes up to the first 0 or the buffer's end. An unlocked
  // buffer that already ends with a 0 right behind them is shared; otherwise
  // the string holds a private, terminated copy.
  explicit StringT(const RCPtr<LIBuffer>& bytes)
    requires(!kWide)
      : StringT() {
    TakeBytes(bytes);
  }
  virtual ~StringT();

  StringT& operator=(const StringT& other);

  // Takes at most maxLength units of text (no text or 0 units: the empty
  // string; a locked string is written in place, growing as needed).
  void Assign(const CharT* text, int32_t maxLength = kNoLimit);
  const CharT* GetString() const;
  int32_t GetLength() const;
  bool IsEmpty() const;
  // Locked: writes 0 at the start and stays locked; unlocked: the shared
  // empty string.
  void Empty();

  // The one way to write a string's units: makes the buffer private (a copy
  // when it is shared), locks it and sizes it to n units (length + 1 when n
  // is 0) with a 0 in the last. Null when the string is locked already or n
  // is negative. Throws ZQ::Exception<std::runtime_error> when no private
  // copy can be made.
  CharT* Lock(int32_t n = 0);
  // Back to unlocked, trimmed to the text (the shared empty string when the
  // text is empty): 0, or 1 when the string was not locked.
  ZQRESULT Unlock();
  bool IsLocked() const;

  StringT& Append(const StringT& other);
  StringT operator+(const StringT& other) const;
  // Appends ch decoded as UTF-8: a byte of 0x80 or more appends nothing.
  StringT& Append(char ch);
  // Appends ch; 0 appends nothing.
  StringT& AppendChar(CharT ch);
  // E_INVALIDARG, nothing changed, when pos is above the length; else 0.
  ZQRESULT Insert(uint32_t pos, const StringT& other);
  // The first count units of text, or all of it.
  ZQRESULT Insert(uint32_t pos, const CharT* text, uint32_t count);
  // Text of the other width, converted.
  ZQRESULT Insert(uint32_t pos, const OtherT* text);
  // Removes count units from start; nothing when start is at or beyond the
  // length, count is negative or start + count exceeds the length.
  StringT& Erase(int32_t start, int32_t count);

  // count units from start; a negative start counts from the end; a
  // negative count is the rest of the text.
  StringT Mid(int32_t start, int32_t count) const;
  StringT Mid(int32_t start) const;
  StringT Left(int32_t count) const;
  StringT Copy() const;

  bool operator==(const StringT& other) const;
  // Exact comparison; null or empty text equals the empty string.
  bool operator==(const CharT* text) const;
  // The other width's text is converted first.
  bool operator==(const OtherT* text) const;
  bool operator!=(const StringT& other) const { return !(*this == other); }
  bool operator!=(const CharT* text) const { return !(*this == text); }
  bool operator!=(const OtherT* text) const { return !(*this == text); }
  // Ordinal order of the code units.
  bool operator<(const StringT& other) const;

  // Index of the first occurrence of sub, -1 when none; empty sub: 0.
  int32_t Find(const StringT& sub) const;
  // Index of the last occurrence of ch, -1 when none.
  int32_t ReverseFind(CharT ch) const;

  StringT ToLower() const;
  StringT ToUpper() const;
  // The blank set is " \t\r\n". TrimLeft of a text made only of blanks
  // returns it unchanged; Trim of it is empty.
  StringT Trim() const;
  StringT TrimLeft() const;
  StringT TrimRight() const;
  StringT TrimLeftChars(const StringT& set) const;
  StringT TrimRightChars(const StringT& set) const;
  // Every unit found in set becomes replacement; 0 changes nothing.
  StringT& ReplaceChars(const CharT* set, CharT replacement);
  StringT& RemoveChars(const CharT* set, CharT replacement) { return ReplaceChars(set, replacement); }

  // The pieces between any of the delimiters; empty pieces are kept, a
  // delimiter at the very end gives none. With no delimiter in the text
  // the result is the string itself.
  StringArrayT<CharT, OtherT> Split(const StringT& delimiters) const;
  int32_t SplitInto(StringArrayT<CharT, OtherT>& array, const StringT& delimiters) const;

  // Composes the text (at most 16383 units, cut and terminated beyond).
  // Never pass text from outside as the format.
  StringT& Format(const CharT* format, ...);
  StringT& FormatV(const CharT* format, va_list args);

  // UTF-8 conversions: the converted beginning stays; E_FAIL on bad input.
  // A negative length means the text with its terminator.
  ZQRESULT AssignFromNarrow(const OtherT* bytes, int32_t length)
    requires(kWide)
  {
    return ConvertFrom(bytes, length);
  }
  ZQRESULT AssignUtf8(const OtherT* bytes, int32_t length)
    requires(kWide)
  {
    return ConvertFrom(bytes, length);
  }
  ZQRESULT AssignFromWide(const OtherT* text, int32_t length)
    requires(!kWide)
  {
    return ConvertFrom(text, length);
  }
  Other ToNarrow() const
    requires(kWide)
  {
    return Other(*this);
  }

  // "%d" / "%u" with a decimal point before the last decimals digits when
  // decimals > 0 (12345, 2 gives 123.45; 5, 2 gives .05).
  static StringT FromInt(int32_t value, int32_t decimals);
  static StringT FromUnsigned(uint32_t value, int32_t decimals);
  // "%lf" for negative decimals, else that many decimals.
  static StringT FromDouble(double value, int32_t decimals);
  static StringT FromDoubleAuto(double value, int32_t decimals) { return FromDouble(value, decimals); }
  // "%d", zero-padded to digits units when digits > 0.
  static StringT FromNumber(int32_t value, int32_t digits);

  // The character buffer (for sharing it and comparing it by identity).
  const RCPtr<LIBuffer>& GetBuffer() const { return buffer; }

 private:
  template <typename C, typename O>
  friend class StringT;

  static const StringT& SharedEmpty();
  static const StringT& GlobalEmpty();
  static RCPtr<LIBuffer> NewBuffer(uint32_t units);

  CharT* Units() const;
  uint32_t UnitsInBuffer() const;
  void TakeEmpty();
  void AppendUnits(const CharT* units, uint32_t count);
  ZQRESULT ConvertFrom(const OtherT* text, int32_t length);
  // The 8-bit constructor's work. The constrained members are defined in
  // the class and call only what every instance has: some compilers
  // instantiate them in an explicit instantiation whatever the constraint.
  void TakeBytes(const RCPtr<LIBuffer>& bytes);
  StringT MidOf(int64_t start, int64_t count) const;
  StringT Mapped(CharT (*map)(CharT)) const;

  RCPtr<LIBuffer> buffer;
};

extern template class StringT<wchar, char>;
extern template class StringT<char, wchar>;

// The text form of a string: the string itself.
inline WString StringToString(const WString& s) { return s; }
// The runtime's _wtoi and _wtof of a string's text.
// _wtoi and _wtof of a wide string: leading blanks, a sign, the number up
// to the first other character; no number gives 0; integers saturate at
// the int32 limits, doubles at the largest finite double, NaN gives 0.
int32_t StringToInt(const WString& s);
double StringToDouble(const WString& s);

}  // namespace ZQ

#include "ObjectBase/StringObject.h"
