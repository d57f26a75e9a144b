// ZQ::StringT and StringArrayT: the operations' tables of cases, the lock and
// unlock protocol, copy-on-write sharing, formatting limits and the UTF-8
// conversions between the wide and the 8-bit string.
#include <gtest/gtest.h>

#include <limits>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ObjectBase/StringArrayT.h"
#include "ObjectBase/StringT.h"

using ZQ::AString;
using ZQ::WString;
using ZQ::WStringArray;

namespace {

// Built from pointer and length, not up to the terminator, so a wrong GetLength() or a stray 0
// inside the text makes the comparison fail.
std::u16string Text(const WString& s) { return std::u16string(s.GetString(), static_cast<size_t>(s.GetLength())); }

// Lets one EXPECT_EQ check number, order and content of the pieces, empty ones included.
std::vector<std::u16string> Pieces(const WStringArray& a) {
  std::vector<std::u16string> out;
  for (int i = 0; i < a.GetCount(); ++i) out.push_back(Text(*a.GetAtConstPtr(i)));
  return out;
}

// Its buffer is the one the lock and UTF-8 tests compare with to see that an emptied string went
// back to the shared empty buffer.
const WString kEmpty;

}  // namespace

// A negative start counts from the end: -2 in "hello" is 5 - 2 = 3, giving "lo". If it still lies
// before the text, the count loses the units in front: -7 with 3 starts at -2, so one unit is
// left, "h". With -10 and 3 the count ends at -2, and a negative count means the rest, so all of
// "hello" comes back. The extreme values would overflow a plain start + count or length + start.
TEST(String, MidLeftTable) {
  struct Case {
    const char16_t* text;
    int start, count;  // count -9 means Mid(start)
    const char16_t* expected;
  } const cases[] = {
      {u"hello", -2, -9, u"lo"},    {u"hello", 1, 100, u"ello"}, {u"hello", 5, -9, u""},
      {u"hello", 2, -1, u"llo"},    {u"hello", 0, 0, u""},       {u"hello", 0, 2, u"he"},
      {u"hello", 4, 1, u"o"},       {u"hello", 6, 1, u""},       {u"hello", -5, 2, u"he"},
      {u"hello", -7, 3, u"h"},      {u"hello", -10, 3, u"hello"}, {u"hello", 1, 2147483647, u"ello"},
      {u"", 0, -1, u""},            {u"hello", -2147483647 - 1, -9, u"hello"},
  };
  for (const Case& c : cases) {
    const WString s(c.text);
    // The -9 picks the overload and is not passed on, while the -1 in the rows does reach Mid as a
    // count.
    const WString got = c.count == -9 ? s.Mid(c.start) : s.Mid(c.start, c.count);
    EXPECT_EQ(Text(got), c.expected) << c.start << "," << c.count;
  }
  EXPECT_EQ(Text(WString(u"hello").Left(3)), u"hel");
  EXPECT_EQ(Text(WString(u"hello").Left(-1)), u"hello");
}

// Each unit of the delimiters separates by itself. A leading or doubled delimiter yields an empty
// piece, but one at the very end adds none: "a,,b," gives three pieces and "," gives one. Empty
// text still gives one empty piece, and without delimiters the text stays whole.
TEST(String, SplitTable) {
  struct Case {
    const char16_t* text;
    const char16_t* delimiters;
    std::vector<std::u16string> pieces;
  } const cases[] = {
      {u"a,,b,", u",", {u"a", u"", u"b"}},
      {u",a", u",", {u"", u"a"}},
      {u"abc", u",", {u"abc"}},
      {u"", u",", {u""}},
      {u"a;b,c", u",;", {u"a", u"b", u"c"}},
      {u",", u",", {u""}},
      {u"x y", u"", {u"x y"}},
  };
  for (const Case& c : cases) {
    WStringArray array;
    // An element left from before must vanish: SplitInto replaces the array's content, otherwise
    // each count would be one too high.
    array.Add(WString(u"stale"));
    const int n = WString(c.text).SplitInto(array, c.delimiters);
    EXPECT_EQ(n, static_cast<int>(c.pieces.size()));
    EXPECT_EQ(Pieces(array), c.pieces);
    EXPECT_EQ(Pieces(WString(c.text).Split(c.delimiters)), c.pieces);
  }
  // With no delimiter in the text the one piece is the string itself.
  const WString whole(u"abc");
  const WStringArray one = whole.Split(u",");
  EXPECT_EQ(one.GetAtConstPtr(0)->GetBuffer(), whole.GetBuffer());
}

// Text of blanks alone is the uneven case: TrimLeft returns it unchanged, while TrimRight and Trim
// make it empty. Code that tests for blank text can't rely on TrimLeft.
TEST(String, TrimTable) {
  struct Case {
    const char16_t* text;
    const char16_t *left, *right, *both;
  } const cases[] = {
      {u"   ", u"   ", u"", u""},
      {u"ab \r\n", u"ab \r\n", u"ab", u"ab"},
      {u"\t x \n", u"x \n", u"\t x", u"x"},
      {u"", u"", u"", u""},
      {u"x", u"x", u"x", u"x"},
  };
  for (const Case& c : cases) {
    const WString s(c.text);
    EXPECT_EQ(Text(s.TrimLeft()), c.left);
    EXPECT_EQ(Text(s.TrimRight()), c.right);
    EXPECT_EQ(Text(s.Trim()), c.both);
  }
  // The argument is a set of units, not a suffix: from the right x and then y go, and b stops the
  // loop, although "xy" never stands at the end in that order.
  EXPECT_EQ(Text(WString(u"xxabyx").TrimRightChars(u"xy")), u"xxab");
  EXPECT_EQ(Text(WString(u"xxabyx").TrimLeftChars(u"x")), u"abyx");
  EXPECT_EQ(Text(WString(u"path\\\\").TrimRightChars(u"\\")), u"path");
}

TEST(String, FindInsertReplaceTable) {
  const WString hello(u"hello");
  EXPECT_EQ(hello.Find(u"ll"), 2);
  EXPECT_EQ(hello.Find(u"lo"), 3);
  EXPECT_EQ(hello.Find(u""), 0);
  EXPECT_EQ(hello.Find(u"hello!"), -1);
  EXPECT_EQ(hello.Find(u"x"), -1);
  EXPECT_EQ(kEmpty.Find(u"a"), -1);

  struct Case {
    unsigned pos;
    ZQ::ZQRESULT result;
    const char16_t* expected;
  } const inserts[] = {
      {6, ZQ::ZQ_E_INVALIDARG, u"hello"}, {5, 0, u"hellox"}, {0, 0, u"xhello"}, {2, 0, u"hexllo"},
  };
  // The position may equal the length, which appends (5 in "hello"). One further is refused and
  // the string keeps its text.
  for (const Case& c : inserts) {
    WString s(u"hello");
    EXPECT_EQ(s.Insert(c.pos, WString(u"x")), c.result) << c.pos;
    EXPECT_EQ(Text(s), c.expected) << c.pos;
  }
  WString s(u"ab");
  // The third argument limits the source: two units of "xyz" go in.
  EXPECT_EQ(s.Insert(1, u"xyz", 2), 0);
  EXPECT_EQ(Text(s), u"axyb");
  // Narrow text is converted from UTF-8 first, so these two bytes insert a single unit.
  EXPECT_EQ(s.Insert(0, "\xC3\xA9"), 0);
  EXPECT_EQ(Text(s), u"\u00E9axyb");

  WString path(u"a/b/c");
  path.ReplaceChars(u"/", u'\\');
  EXPECT_EQ(Text(path), u"a\\b\\c");
  // A replacement of 0 changes nothing; written into the text, it would end it at the first match.
  path.ReplaceChars(u"\\", 0);
  EXPECT_EQ(Text(path), u"a\\b\\c");
  // This second holder forces RemoveChars to write to a private buffer; an edit in place would
  // show up here too.
  const WString shared = path;
  path.RemoveChars(u"\\", u'.');
  EXPECT_EQ(Text(path), u"a.b.c");
  EXPECT_EQ(Text(shared), u"a\\b\\c");

  WString e(u"abcdef");
  e.Erase(1, 2);
  EXPECT_EQ(Text(e), u"adef");
  // Mid clips a count that is too long, but Erase refuses the whole call: 2 + 5 is beyond the 4
  // units, so not even "ef" goes.
  e.Erase(2, 5);  // past the end: nothing
  EXPECT_EQ(Text(e), u"adef");
}

TEST(String, AppendAndCompare) {
  WString s(u"ab");
  // Neither 0x80, which is no complete UTF-8 character, nor the 0 adds anything, so two of the
  // four calls leave a unit behind.
  s.Append('c').Append(static_cast<char>(0x80)).AppendChar(0).AppendChar(u'\u00E9');
  EXPECT_EQ(Text(s), u"abc\u00E9");
  // Source and target are the same buffer here, so the old text has to survive until it has been
  // copied behind itself.
  s.Append(s);
  EXPECT_EQ(Text(s), u"abc\u00E9abc\u00E9");
  EXPECT_EQ(Text(WString(u"x") + WString(u"y")), u"xy");
  WString same(u"x");
  same.Append(kEmpty);
  EXPECT_EQ(Text(same), u"x");

  // A null pointer compares as empty text: equal to an empty string, unequal to any other.
  EXPECT_TRUE(kEmpty == static_cast<const char16_t*>(nullptr));
  EXPECT_TRUE(kEmpty == u"");
  EXPECT_FALSE(WString(u"a") == static_cast<const char16_t*>(nullptr));
  EXPECT_TRUE(WString(u"\u00E9t\u00E9") == "\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(WString(u"a") < WString(u"ab"));
  EXPECT_TRUE(WString(u"ab") < WString(u"b"));
  EXPECT_FALSE(WString(u"b") < WString(u"b"));
  // Units compare as unsigned; as a signed 16-bit value 0xFFFF would be -1 and sort before "a".
  EXPECT_TRUE(WString(u"a") < WString(u"\uFFFF"));
  const WString t(u"t");
  const WString u = t;
  EXPECT_FALSE(t < u);
  EXPECT_TRUE(t == u);
  EXPECT_TRUE(WString(u"Q") != WString(u"q"));
}

TEST(String, CaseCopiesArePrivate) {
  const WString s(u"Mixed \u00C9");
  const WString lower = s.ToLower();
  const WString upper = s.ToUpper();
  EXPECT_EQ(Text(lower), u"mixed \u00E9");
  EXPECT_EQ(Text(upper), u"MIXED \u00C9");
  EXPECT_EQ(lower.GetBuffer()->GetRefCount(), 1);
  EXPECT_EQ(Text(s), u"Mixed \u00C9");
  // The narrow ToUpper changes ASCII letters and leaves the two bytes of the accented letter
  // alone, whereas the wide ToLower above does convert that letter.
  EXPECT_EQ(std::string(AString("abc\xC3\xA9").ToUpper().GetString()), "ABC\xC3\xA9");
}

// For FromInt and FromUnsigned the second argument places a decimal point: 12345 with 2 gives
// 123.45, and 5 with 2 is padded to .05 without a leading 0. Zero or less sets no point. For
// FromNumber it is a minimum width: 7 with 3 gives 007, but 1234 with 2 is not cut. FromDouble
// with -1 falls back to six decimals.
TEST(String, Numbers) {
  struct Case {
    WString got;
    const char16_t* expected;
  } const cases[] = {
      {WString::FromInt(7, 0), u"7"},           {WString::FromInt(12345, 2), u"123.45"},
      {WString::FromInt(5, 2), u".05"},         {WString::FromInt(-12, -1), u"-12"},
      {WString::FromUnsigned(4000000000u, 0), u"4000000000"},
      {WString::FromUnsigned(5, 3), u".005"},   {WString::FromDouble(1.5, 2), u"1.50"},
      {WString::FromDouble(1.5, -1), u"1.500000"}, {WString::FromDouble(2.75, 0), u"3"},
      {WString::FromNumber(7, 3), u"007"},      {WString::FromNumber(1234, 2), u"1234"},
      {WString::FromDoubleAuto(0.125, 3), u"0.125"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.got), c.expected);
  // Both conversions read the number at the beginning and ignore the rest. The integer one stops
  // at a point or exponent, so "-7e2" is -7 for it and -700 for the other. Values out of range are
  // clamped, never wrapped or infinite.
  struct Number {
    const char16_t* text;
    int32_t integer;
    double real;
  } numbers[] = {
      {u" 42x", 42, 42.0},
      {u"2.5", 2, 2.5},
      {u"-7e2", -7, -700.0},
      {u"", 0, 0.0},
      {u"abc", 0, 0.0},
      {u"99999999999", 2147483647, 99999999999.0},     // saturates
      {u"-99999999999", -2147483647 - 1, -99999999999.0},
      {u"nan", 0, 0.0},                                  // no number
      {u"1e999", 1, std::numeric_limits<double>::max()},  // the largest double
      {u"-inf", 0, -std::numeric_limits<double>::max()},
  };
  for (const Number& n : numbers) {
    EXPECT_EQ(ZQ::StringToInt(WString(n.text)), n.integer) << static_cast<int>(&n - numbers);
    EXPECT_EQ(ZQ::StringToDouble(WString(n.text)), n.real) << static_cast<int>(&n - numbers);
  }
}

// Lock hands out a writable pointer once and null until Unlock. Unlock returns 0 when it ends a
// lock and 1 when there was none.
TEST(StringLock, StateMachine) {
  WString s(u"abc");
  // A raw pointer adds no reference. Keeping the counted pointer would make a second holder, and
  // Lock would then move to a private copy.
  const ZQ::LIBuffer* before = s.GetBuffer().Get();
  char16_t* p = s.Lock(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(s.GetBuffer().Get(), before);  // the only holder locks in place
  EXPECT_TRUE(s.IsLocked());
  EXPECT_EQ(std::u16string(p, 4), std::u16string(u"abc\0", 4));
  EXPECT_EQ(s.Lock(0), nullptr);  // locked once
  EXPECT_EQ(s.GetLength(), 3);
  p[1] = 0;
  EXPECT_EQ(s.GetLength(), 1);  // a locked string's text ends at the first 0
  EXPECT_EQ(s.Unlock(), 0);
  EXPECT_FALSE(s.IsLocked());
  EXPECT_EQ(Text(s), u"a");
  // The size is in bytes: "a" and its terminator are two units of two bytes.
  EXPECT_EQ(s.GetBuffer()->GetSize(), 4u);  // trimmed to the text
  EXPECT_EQ(s.Unlock(), 1);

  WString cut(u"abc");
  // The requested size includes the terminator, so a lock of 2 keeps one unit of "abc".
  char16_t* q = cut.Lock(2);
  EXPECT_EQ(std::u16string(q), u"a");
  cut.Unlock();
  EXPECT_EQ(Text(cut), u"a");

  WString gone(u"xyz");
  gone.Lock(0)[0] = 0;
  EXPECT_EQ(gone.Unlock(), 0);
  EXPECT_TRUE(gone.IsEmpty());
  EXPECT_EQ(gone.GetBuffer(), kEmpty.GetBuffer());  // the shared empty buffer
  EXPECT_EQ(gone.Unlock(), 1);
  EXPECT_EQ(WString(u"q").Lock(-1), nullptr);
}

TEST(StringLock, WritesInPlaceWhileLocked) {
  WString s(u"ab");
  // Room for 8 units: "abcd" and its terminator need 5, so the append fits without growing the
  // buffer.
  s.Lock(8);
  s.Append(WString(u"cd"));
  EXPECT_TRUE(s.IsLocked());
  EXPECT_EQ(Text(s), u"abcd");
  s.Empty();
  EXPECT_TRUE(s.IsLocked());
  EXPECT_TRUE(s.IsEmpty());
  s.Assign(u"xy");
  EXPECT_EQ(s.Insert(1, WString(u"-")), 0);
  EXPECT_EQ(Text(s), u"x-y");
  EXPECT_TRUE(s.IsLocked());
  s.Unlock();
  EXPECT_EQ(Text(s), u"x-y");
}

TEST(StringLock, LongerTextGrowsALockedBuffer) {
  // The locked buffer holds 2 units; the longer text must not be cut.
  WString s(u"abc");
  s.Lock(2);
  s.Assign(u"a much longer text");
  EXPECT_EQ(Text(s), u"a much longer text");
  s = WString(u"assigned from another string");
  EXPECT_EQ(Text(s), u"assigned from another string");
  EXPECT_TRUE(s.IsLocked());
  s.Insert(0, WString(u">> "));
  EXPECT_EQ(Text(s), u">> assigned from another string");
  // Its own text, shifted, from inside the buffer.
  s.Assign(s.GetString() + 3);
  // The 3 skips ">> ". The source overlaps the target, so a copy that overwrote units before
  // reading them would garble the text.
  EXPECT_EQ(Text(s), u"assigned from another string");
  s.Unlock();
  EXPECT_EQ(Text(s), u"assigned from another string");
}

TEST(StringLock, NarrowLockedLengthIsBoundedByTheBuffer) {
  AString s("abcd");
  char* p = s.Lock(4);
  for (int i = 0; i < 4; ++i) p[i] = 'z';  // no terminator left in the buffer
  // With all four bytes filled, the length has to stop at the buffer's end instead of searching on
  // for a 0. Unlock must then find room for a fifth byte, the terminator.
  EXPECT_EQ(s.GetLength(), 4);
  s.Unlock();
  EXPECT_STREQ(s.GetString(), "zzzz");
  EXPECT_EQ(s.GetLength(), 4);
}

TEST(StringSharing, CopiesAreIsolated) {
  WString original(u"shared");
  const WString copy = original;
  EXPECT_EQ(copy.GetBuffer(), original.GetBuffer());
  EXPECT_EQ(original.GetBuffer()->GetRefCount(), 2);

  // Two holders share the buffer, so Lock copies before it returns the pointer; otherwise the
  // write below would change the other string as well.
  char16_t* p = original.Lock(0);
  EXPECT_NE(copy.GetBuffer(), original.GetBuffer());  // the locked one went private
  p[0] = u'S';
  // A copy of a locked string copies its text and is not locked.
  const WString ofLocked = original;
  EXPECT_NE(ofLocked.GetBuffer(), original.GetBuffer());
  EXPECT_FALSE(ofLocked.IsLocked());
  original.Unlock();
  EXPECT_EQ(Text(original), u"Shared");
  EXPECT_EQ(Text(copy), u"shared");
  EXPECT_EQ(Text(ofLocked), u"Shared");

  WString a(u"one");
  WString b = a;
  a.Append(WString(u"+"));
  EXPECT_EQ(Text(a), u"one+");
  EXPECT_EQ(Text(b), u"one");
  b = a;
  EXPECT_EQ(b.GetBuffer(), a.GetBuffer());
  const WString c = b.Copy();
  // Despite its name, Copy shares the buffer like a plain copy does; the text is duplicated at the
  // first write.
  EXPECT_EQ(c.GetBuffer(), b.GetBuffer());
}

TEST(StringSharing, ThreadsWriteTheirOwnCopies) {
  // One buffer shared by four threads: each takes copies, writes them in
  // place and drops them; the shared text never changes.
  const WString shared(u"shared text");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The string is captured by reference, so all threads copy from the same object and count
    // references on one buffer at the same time.
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 2000; ++i) {
        WString mine = shared;
        char16_t* p = mine.Lock(0);
        p[0] = static_cast<char16_t>(u'0' + t);
        mine.Unlock();
        mine.Append(WString(u"!"));
        // The 11 units of the shared text and the "!" make 12. Another thread's digit in front
        // would mean that two copies wrote to one buffer. A failure here ends the whole test
        // program at once.
        if (mine.GetString()[0] != u'0' + t || mine.GetLength() != 12) std::abort();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(Text(shared), u"shared text");
  // After 8000 copies the count is back at one, so no increment or decrement was lost between the
  // threads.
  EXPECT_EQ(shared.GetBuffer()->GetRefCount(), 1);
}

TEST(StringFormat, LimitedTo16383Units) {
  // The lengths lie just below, at, just above and far beyond the limit; 16384 is the first to
  // lose a unit.
  for (const int n : {16382, 16383, 16384, 20000}) {
    const std::u16string big(static_cast<size_t>(n), u'x');
    const WString s(u"%s", big.c_str());
    const int expected = n < 16383 ? n : 16383;
    EXPECT_EQ(s.GetLength(), expected) << n;
    EXPECT_EQ(s.GetString()[expected], 0) << n;
  }
  WString t;
  t.Format(u"%d-%s-%I64X", -3, u"mid", 0xABCull);
  EXPECT_EQ(Text(t), u"-3-mid-ABC");
  // A format character in the text stays text.
  const WString percent(u"100%d");
  // Text passed as an argument is not scanned for format characters, and neither is text given to
  // the constructor alone, as in the line above.
  EXPECT_EQ(Text(WString(u"%s", percent.GetString())), u"100%d");
}

TEST(StringUtf8, Conversions) {
  EXPECT_EQ(Text(WString("\xC3\xA9")), u"\u00E9");
  WString w;
  // 0xE9 opens a three-byte sequence that never follows. The call fails and leaves the valid part
  // before it, here nothing.
  EXPECT_EQ(w.AssignFromNarrow("\xE9", 1), ZQ::ZQ_E_FAIL);
  EXPECT_TRUE(w.IsEmpty());
  EXPECT_EQ(w.AssignFromNarrow("ab\xE9z", -1), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(Text(w), u"ab");  // the valid beginning stays
  // 0xED needs a continuation byte, and 0x6C is none, so the text stops after "ok". A constructor
  // has no result to return, so the shortened text is the only sign.
  EXPECT_EQ(Text(WString("ok\xED\x6C\xA9")), u"ok");
  EXPECT_EQ(w.AssignUtf8("a\0b", 3), 0);
  EXPECT_EQ(Text(w), u"a");  // the text ends at its first 0
  // Null counts as empty text even with a length of 5: the call succeeds and drops the earlier
  // text.
  EXPECT_EQ(w.AssignFromNarrow(nullptr, 5), 0);
  EXPECT_EQ(w.GetBuffer(), kEmpty.GetBuffer());
  EXPECT_EQ(w.AssignFromNarrow("\xF0\x9F\x98\x80", -1), 0);
  EXPECT_EQ(Text(w), u"\U0001F600");

  const AString narrow = WString(u"\U0001F600").ToNarrow();
  EXPECT_EQ(std::string(narrow.GetString()), "\xF0\x9F\x98\x80");
  EXPECT_EQ(narrow.GetLength(), 4);
  EXPECT_EQ(narrow.GetBuffer()->GetSize(), 5u);
  AString n2;
  // There is no terminator, so the length of 2 must be passed; -1 would read past the array.
  const char16_t lone[] = {u'a', 0xD83D};
  EXPECT_EQ(n2.AssignFromWide(lone, 2), ZQ::ZQ_E_FAIL);
  EXPECT_STREQ(n2.GetString(), "a");
  // Text ending in a lone high surrogate stops before it, whichever way it
  // is converted: with its terminator, from a wide string, or ToNarrow.
  const char16_t loneEnd[] = {u'a', 0xD83D, 0};
  EXPECT_EQ(n2.AssignFromWide(loneEnd, -1), ZQ::ZQ_E_FAIL);
  EXPECT_STREQ(n2.GetString(), "a");
  EXPECT_STREQ(AString(loneEnd).GetString(), "a");
  EXPECT_STREQ(AString(WString(loneEnd)).GetString(), "a");
  EXPECT_STREQ(WString(loneEnd).ToNarrow().GetString(), "a");
  const char16_t unpaired[] = {0xDC00, u'b', 0};
  // A low surrogate without its partner is accepted and written as three bytes, unlike the high
  // surrogate at the end above, which fails.
  EXPECT_EQ(n2.AssignFromWide(unpaired, -1), 0);
  EXPECT_STREQ(n2.GetString(), "\xED\xB0\x80" "b");
  EXPECT_EQ(Text(WString(AString("caf\xC3\xA9"))), u"caf\u00E9");
  EXPECT_TRUE(WString(AString()).IsEmpty());
}

TEST(StringUtf8, NarrowFromByteBuffer) {
  using ZQ::LCharBuffer;
  // Copies just the n bytes and adds no terminator: 4 for "abc" takes in the literal's own 0, 4
  // for "abcd" leaves it out.
  auto make = [](const char* bytes, uint32_t n) {
    ZQ::RCPtr<ZQ::LIBuffer> b = LCharBuffer::Create(n, 0, true);
    std::memcpy(b->GetData(), bytes, n);
    return b;
  };
  // Exactly the text and its terminator: shared.
  const ZQ::RCPtr<ZQ::LIBuffer> exact = make("abc", 4);
  const AString shared(exact);
  EXPECT_EQ(shared.GetBuffer(), exact);
  EXPECT_STREQ(shared.GetString(), "abc");
  // No terminator inside: a private, terminated copy of all the bytes.
  const ZQ::RCPtr<ZQ::LIBuffer> open = make("abcd", 4);
  const AString copied(open);
  EXPECT_NE(copied.GetBuffer(), open);
  EXPECT_STREQ(copied.GetString(), "abcd");
  // The terminator went into the copy; the caller's buffer did not grow.
  EXPECT_EQ(open->GetSize(), 4u);
  // Bytes behind the first 0: cut to the text, the buffer unchanged.
  const ZQ::RCPtr<ZQ::LIBuffer> longer = make("ab\0cd", 5);
  const AString cut(longer);
  EXPECT_STREQ(cut.GetString(), "ab");
  EXPECT_EQ(cut.GetLength(), 2);
  EXPECT_EQ(longer->GetSize(), 5u);
  EXPECT_TRUE(AString(ZQ::RCPtr<ZQ::LIBuffer>()).IsEmpty());
}

TEST(StringArray, FindAndFindByBuffer) {
  WStringArray a;
  a.Add(WString(u"Alpha"));
  a.Add(WString(u"beta"));
  a.Add(WString(u"alpha"));
  EXPECT_EQ(a.Find(WString(u"ALPHA"), true), -1);
  // Ignoring case, both the first and the last element match, and the lowest index is returned.
  EXPECT_EQ(a.Find(WString(u"ALPHA"), false), 0);
  EXPECT_EQ(a.Find(WString(u"alpha"), true), 2);
  EXPECT_EQ(a.Find(*a.GetAtConstPtr(1), true), 1);
  EXPECT_EQ(WStringArray().Find(WString(u"x"), false), -1);
  EXPECT_EQ(a.FindByBuffer(a.GetAtConstPtr(2)->GetString()), 2);
  // FindByBuffer compares addresses, not text: this literal reads the same as element 1 but lies
  // elsewhere in memory.
  EXPECT_EQ(a.FindByBuffer(u"beta"), -1);
}

TEST(StringObject, SharedTextWithATag) {
  const WString text(u"item");
  const ZQ::RCPtr<ZQ::LStringObject> object = ZQ::LStringObject::Create(text);
  EXPECT_EQ(object->GetBuffer(), text.GetBuffer());  // made from a copy that shares the buffer
  EXPECT_EQ(Text(object->ToString()), u"item");
  EXPECT_FALSE(object->tag);
  // Create leaves the returned pointer as the one holder, so the object goes when that pointer
  // does.
  EXPECT_EQ(object->GetRefCount(), 1);

  const ZQ::RCPtr<ZQ::LTaggableObject> taggable = ZQ::LStringObject::CreateAsTaggable(text);
  const ZQ::RCPtr<ZQ::LStringObject> back(taggable);  // recognised by a dynamic cast
  ASSERT_TRUE(back);
  EXPECT_EQ(Text(*back), u"item");
  // Converting from an object of the base type gives a null pointer rather than an error, so the
  // result must be tested before use.
  const ZQ::RCPtr<ZQ::LStringObject> none(ZQ::RCPtr<ZQ::LTaggableObject>(new ZQ::LTaggableObject));
  EXPECT_FALSE(none);
}
