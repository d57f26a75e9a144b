// Strings and text conversion: copying and assigning a reference-counted
// string against std::u16string copies of the same text, and UTF-8 encoding
// and decoding against a plain copy of the source bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "ObjectBase/StringT.h"
#include "Utilities/Text/Utf8.h"

namespace {

// Repeats a to z, so n = 28 ends in "ab". No unit is zero, which lets the callers pass c_str()
// without the text being cut short.
std::u16string Sample(size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(u'a' + i % 26));
  return s;
}

void StringCopy(benchmark::State& state) {
  const ZQ::WString s(Sample(static_cast<size_t>(state.range(0))).c_str());
  for (auto _ : state) {
    // The copy is destroyed at the end of each pass, so the time covers taking and dropping it.
    ZQ::WString copy(s);
    benchmark::DoNotOptimize(copy.GetString());
  }
}

void StringAssign(benchmark::State& state) {
  const ZQ::WString s(Sample(static_cast<size_t>(state.range(0))).c_str());
  const ZQ::WString other(u"other");
  ZQ::WString target;
  for (auto _ : state) {
    target = s;
    benchmark::DoNotOptimize(target.GetString());
    // Puts different text back, so the next pass does not assign s to a target that already holds
    // it. Each pass therefore times two assignments.
    target = other;
  }
}

void U16StringCopy(benchmark::State& state) {
  const std::u16string s = Sample(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::u16string copy(s);
    benchmark::DoNotOptimize(copy.data());
  }
}

void U16StringAssign(benchmark::State& state) {
  const std::u16string s = Sample(static_cast<size_t>(state.range(0)));
  const std::u16string other(u"other");
  std::u16string target;
  for (auto _ : state) {
    target = s;
    benchmark::DoNotOptimize(target.data());
    // Mirrors StringAssign, so both sides of the ratio make two assignments per pass.
    target = other;
  }
}

BENCHMARK(StringCopy)->Arg(16)->Arg(1024);
BENCHMARK(U16StringCopy)->Arg(16)->Arg(1024);
BENCHMARK(StringAssign)->Arg(16)->Arg(1024);
BENCHMARK(U16StringAssign)->Arg(16)->Arg(1024);

// 64 Ki units of text: ASCII (arg 0), or mixed (arg 1): ASCII, Latin-1,
// CJK and surrogate pairs in turn.
constexpr size_t kUnits = 64 * 1024;

// Returns exactly kUnits units. Four mixed pieces add 1 + 1 + 1 + 2 = 5 units, so 13107 rounds
// give 65535 and a final K makes 65536.
std::u16string Text16(bool mixed) {
  std::u16string s;
  // Each piece ends at its first zero; the surrogate pair needs all three slots.
  const char16_t pieces[][3] = {{u'K', 0}, {0x00E9, 0}, {0x4E2D, 0}, {0xD83D, 0xDE00, 0}};
  for (size_t i = 0; s.size() < kUnits; ++i) {
    if (!mixed) {
      s.push_back(static_cast<char16_t>(u'a' + i % 26));
      continue;
    }
    for (const char16_t* p = pieces[i % 4]; *p != 0 && s.size() < kUnits; ++p) s.push_back(*p);
  }
  // The length limit can cut a pair after its high half, which would leave text that is not valid
  // UTF-16. That needs a length with remainder 4 when divided by 5; 65536 leaves 1, so the present
  // size does not reach it.
  if (mixed && s.back() >= 0xD800 && s.back() <= 0xDBFF) s.back() = u'x';
  return s;
}

// The ASCII text takes 65536 bytes. A mixed round takes 1 + 2 + 3 + 4 = 10 bytes, so that text
// takes 131071.
std::string Text8(bool mixed) {
  const std::u16string s = Text16(mixed);
  return ZQ::Text::Utf16ToUtf8String(s.data(), s.size());
}

void Utf8Encode(benchmark::State& state) {
  const std::u16string src = Text16(state.range(0) != 0);
  // Three bytes per unit is the worst case: a single unit needs at most three, and a surrogate
  // pair needs four for its two units.
  std::vector<char> dst(src.size() * 3);
  for (auto _ : state) {
    ZQ::Text::ConversionCount count;
    ZQ::Text::Utf16ToUtf8(src.data(), src.size(), dst.data(), dst.size(), &count);
    benchmark::DoNotOptimize(count.written);
  }
  // The rate counts source bytes, two per unit, to match what ByteCopy copies for the same text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size() * 2));
}

void Utf8Decode(benchmark::State& state) {
  const std::string src = Text8(state.range(0) != 0);
  // One unit per source byte is enough, since even a four-byte sequence decodes to only two units.
  std::vector<char16_t> dst(src.size());
  for (auto _ : state) {
    ZQ::Text::ConversionCount count;
    ZQ::Text::Utf8ToUtf16(src.data(), src.size(), dst.data(), dst.size(), &count);
    benchmark::DoNotOptimize(count.written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

// The baseline: a copy of the converter's source bytes (arg 0/1 for the
// UTF-16 source, 2/3 for the UTF-8 source of the same texts).
void ByteCopy(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  std::string bytes;
  // An odd argument picks the mixed text in both branches: 1 is mixed UTF-16 and 3 is mixed UTF-8.
  if (which < 2) {
    const std::u16string s = Text16(which == 1);
    bytes.assign(reinterpret_cast<const char*>(s.data()), s.size() * 2);
  } else {
    bytes = Text8(which == 3);
  }
  std::vector<char> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

BENCHMARK(Utf8Encode)->Arg(0)->Arg(1);
BENCHMARK(Utf8Decode)->Arg(0)->Arg(1);
BENCHMARK(ByteCopy)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace

// The decode cases pair with ByteCopy at their own argument plus two, where the UTF-8 sources
// start.
int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {
                                    {"StringCopy/16", "U16StringCopy/16"},
                                    {"StringCopy/1024", "U16StringCopy/1024"},
                                    {"StringAssign/16", "U16StringAssign/16"},
                                    {"StringAssign/1024", "U16StringAssign/1024"},
                                    {"Utf8Encode/0", "ByteCopy/0"},
                                    {"Utf8Encode/1", "ByteCopy/1"},
                                    {"Utf8Decode/0", "ByteCopy/2"},
                                    {"Utf8Decode/1", "ByteCopy/3"},
                                });
}
