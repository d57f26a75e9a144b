#include "Utilities/Text/TextFormat.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include "Utilities/Text/Utf8.h"
#include "Utilities/Text/WideText.h"

namespace ZQ::Text {

namespace {

// Appends units to a bounded destination while counting the full length.
template <typename CharT>
class Sink {
 public:
  Sink(CharT* dst, size_t count) : dst_(dst), count_(count), limit_(count == 0 ? 0 : count - 1) {}

  void Put(CharT c) {
    if (total_ < limit_ && dst_ != nullptr) dst_[total_] = c;
    ++total_;
  }
  void PutRepeated(CharT c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
  template <typename SrcT>
  void PutAscii(const SrcT* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(static_cast<CharT>(static_cast<unsigned char>(s[i])));
  }
  void Terminate() {
    if (dst_ != nullptr && count_ != 0) dst_[total_ < limit_ ? total_ : limit_] = 0;
  }
  size_t Total() const { return total_; }

 private:
  CharT* dst_;
  size_t count_;
  size_t limit_;
  size_t total_ = 0;
};

// Widths and precisions are held to this many units: no text the framework
// composes comes near it, and a C formatter never has to build more.
constexpr int kMaxField = 1 << 20;

enum class Size { Default, Char, Short, Long32, Long64, Ptr, LongDouble };

struct Spec {
  bool left = false;
  char flags[8] = {};  // flags as written, handed on to the C formatter
  void AddFlag(char c) {
    size_t n = 0;
    while (flags[n] != 0) ++n;
    if (n + 1 < sizeof flags) flags[n] = c;
  }
  int width = -1;
  int precision = -1;
  Size size = Size::Default;
  bool forceNarrow = false;
  bool forceWide = false;
};

// The units of a %s argument to look at: with a precision the text need
// not be terminated within it, so nothing beyond it is read.
template <typename SrcT>
size_t Bounded(const SrcT* s, const Spec& spec) {
  return spec.precision >= 0 ? LengthBounded(s, static_cast<size_t>(spec.precision)) : Length(s);
}

// Text of the other width, converted as UTF-8, then padded and cut as %s does.
template <typename CharT>
void PutText(Sink<CharT>& out, const Spec& spec, const char* narrow, const wchar* wide) {
  std::basic_string<CharT> text;
  if (narrow == nullptr && wide == nullptr) {
    const char null[] = "(null)";
    for (const char* p = null; *p != 0; ++p) text.push_back(static_cast<CharT>(*p));
  } else if constexpr (std::is_same_v<CharT, wchar>) {
    if (wide != nullptr) {
      text.assign(wide, Bounded(wide, spec));
    } else {
      // Bounded by the precision when one is given: the caller may pass
      // bytes that are not terminated within it.
      text = Utf8ToUtf16String(narrow, Bounded(narrow, spec));
    }
  } else {
    if (narrow != nullptr) {
      text.assign(narrow, Bounded(narrow, spec));
    } else {
      text = Utf16ToUtf8String(wide, Bounded(wide, spec));
    }
  }
  size_t n = text.size();
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n) n = static_cast<size_t>(spec.precision);
  const size_t pad = (spec.width > 0 && static_cast<size_t>(spec.width) > n) ? spec.width - n : 0;
  if (!spec.left) out.PutRepeated(' ', pad);
  for (size_t i = 0; i < n; ++i) out.Put(text[i]);
  if (spec.left) out.PutRepeated(' ', pad);
}

// Numbers are ASCII: the C formatter writes them, with the resolved width
// and precision, and the digits are copied over.
template <typename CharT, typename T>
void PutNumber(Sink<CharT>& out, const Spec& spec, const char* lengthMod, char conversion, T value) {
  // The C format of this one conversion: "%", flags, "*.*", length, conversion.
  char fmt[24];
  size_t f = 0;
  fmt[f++] = '%';
  for (const char* c = spec.flags; *c != 0; ++c) fmt[f++] = *c;
  if (spec.left) fmt[f++] = '-';
  fmt[f++] = '*';
  fmt[f++] = '.';
  fmt[f++] = '*';
  for (const char* m = lengthMod; *m != 0; ++m) fmt[f++] = *m;
  fmt[f++] = conversion;
  fmt[f] = 0;
  const int width = spec.width < 0 ? 0 : spec.width;
  char small[128];
  const int n = std::snprintf(small, sizeof small, fmt, width, spec.precision, value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.PutAscii(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt, width, spec.precision, value);
  out.PutAscii(big.data(), static_cast<size_t>(n));
}

template <typename CharT>
size_t VFormatT(CharT* dst, size_t count, const CharT* format, va_list args) {
  Sink<CharT> out(dst, count);
  if (format == nullptr) {
    out.Terminate();
    return 0;
  }
  constexpr bool kWide = std::is_same_v<CharT, wchar>;
  const CharT* p = format;
  while (*p != 0) {
    if (*p != '%') {
      out.Put(*p++);
      continue;
    }
    const CharT* start = p++;
    if (*p == '%') {
      out.Put('%');
      ++p;
      continue;
    }
    Spec spec;
    for (;; ++p) {
      if (*p == '-') {
        spec.left = true;
      } else if (*p == '+' || *p == ' ' || *p == '#' || *p == '0') {
        spec.AddFlag(static_cast<char>(*p));
      } else {
        break;
      }
    }
    if (*p == '*') {
      spec.width = va_arg(args, int);
      if (spec.width < 0) {
        spec.left = true;
        spec.width = spec.width == INT32_MIN ? kMaxField : -spec.width;
      }
      if (spec.width > kMaxField) spec.width = kMaxField;
      ++p;
    } else {
      int w = 0;
      bool any = false;
      while (*p >= '0' && *p <= '9') {
        if (w <= kMaxField) w = w * 10 + (*p - '0');
        any = true;
        ++p;
      }
      if (any) spec.width = w > kMaxField ? kMaxField : w;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        spec.precision = va_arg(args, int);
        if (spec.precision < 0) spec.precision = -1;
        if (spec.precision > kMaxField) spec.precision = kMaxField;
        ++p;
      } else {
        int prec = 0;
        while (*p >= '0' && *p <= '9') {
          if (prec <= kMaxField) prec = prec * 10 + (*p - '0');
          ++p;
        }
        spec.precision = prec > kMaxField ? kMaxField : prec;
      }
    }
    // Length modifiers.
    if (*p == 'h') {
      ++p;
      spec.forceNarrow = true;
      spec.size = Size::Short;
      if (*p == 'h') {
        spec.size = Size::Char;
        ++p;
      }
    } else if (*p == 'l') {
      ++p;
      spec.forceWide = true;
      spec.size = Size::Long32;
      if (*p == 'l') {
        spec.size = Size::Long64;
        ++p;
      }
    } else if (*p == 'w') {
      ++p;
      spec.forceWide = true;
    } else if (*p == 'L') {
      ++p;
      spec.size = Size::LongDouble;
    } else if (*p == 'j') {
      ++p;
      spec.size = Size::Long64;
    } else if (*p == 'z' || *p == 't') {
      ++p;
      spec.size = Size::Ptr;
    } else if (*p == 'I') {
      if (p[1] == '6' && p[2] == '4') {
        p += 3;
        spec.size = Size::Long64;
      } else if (p[1] == '3' && p[2] == '2') {
        p += 3;
        spec.size = Size::Long32;
      } else {
        ++p;
        spec.size = Size::Ptr;
      }
    }
    const CharT conv = *p;
    if (conv == 0) {
      // A lone conversion at the end of the format is written as it stands.
      for (const CharT* q = start; q != p; ++q) out.Put(*q);
      break;
    }
    ++p;
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v;
        switch (spec.size) {
          case Size::Char: v = static_cast<signed char>(va_arg(args, int)); break;
          case Size::Short: v = static_cast<short>(va_arg(args, int)); break;
          case Size::Long64: v = va_arg(args, long long); break;
          case Size::Ptr: v = static_cast<int64_t>(va_arg(args, intptr_t)); break;
          default: v = va_arg(args, int); break;
        }
        PutNumber(out, spec, "ll", static_cast<char>(conv), static_cast<long long>(v));
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v;
        switch (spec.size) {
          case Size::Char: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
          case Size::Short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
          case Size::Long64: v = va_arg(args, unsigned long long); break;
          case Size::Ptr: v = static_cast<uint64_t>(va_arg(args, uintptr_t)); break;
          default: v = va_arg(args, unsigned); break;
        }
        PutNumber(out, spec, "ll", static_cast<char>(conv), static_cast<unsigned long long>(v));
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (spec.size == Size::LongDouble) {
          PutNumber(out, spec, "L", static_cast<char>(conv), va_arg(args, long double));
        } else {
          PutNumber(out, spec, "", static_cast<char>(conv), va_arg(args, double));
        }
        break;
      case 'p': {
        Spec hex;
        hex.AddFlag('0');
        hex.width = 2 * static_cast<int>(sizeof(void*));
        hex.precision = -1;
        PutNumber(out, hex, "ll", 'X',
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
        break;
      }
      case 'c':
      case 'C': {
        const bool narrow = spec.forceNarrow || (!spec.forceWide && ((conv == 'c') != kWide));
        const int v = va_arg(args, int);
        if (narrow) {
          const char c[2] = {static_cast<char>(v), 0};
          PutText(out, spec, c, nullptr);
        } else {
          const wchar c[2] = {static_cast<wchar>(v), 0};
          PutText(out, spec, nullptr, c);
        }
        break;
      }
      case 's':
      case 'S': {
        const bool narrow = spec.forceNarrow || (!spec.forceWide && ((conv == 's') != kWide));
        if (narrow) {
          const char* s = va_arg(args, const char*);
          PutText(out, spec, s, nullptr);
        } else {
          const wchar* s = va_arg(args, const wchar*);
          if (s == nullptr) {
            PutText<CharT>(out, spec, nullptr, nullptr);
          } else {
            PutText(out, spec, nullptr, s);
          }
        }
        break;
      }
      case 'n':
        (void)va_arg(args, void*);
        break;
      default:
        for (const CharT* q = start; q != p; ++q) out.Put(*q);
        break;
    }
  }
  out.Terminate();
  return out.Total();
}

}  // namespace

size_t VFormat(wchar* dst, size_t count, const wchar* format, va_list args) {
  return VFormatT(dst, count, format, args);
}
size_t VFormat(char* dst, size_t count, const char* format, va_list args) {
  return VFormatT(dst, count, format, args);
}
size_t Format(wchar* dst, size_t count, const wchar* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = VFormatT(dst, count, format, args);
  va_end(args);
  return n;
}
size_t Format(char* dst, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = VFormatT(dst, count, format, args);
  va_end(args);
  return n;
}

}  // namespace ZQ::Text
