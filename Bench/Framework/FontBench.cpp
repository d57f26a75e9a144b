// Text layout and the font-folder scan, each against a baseline of the same
// run:
// - LFontText::WrapText of a 2 KB paragraph into a 200-pixel box against one
//   MeasureText of the whole paragraph (the wrap's measurements are counted:
//   "measures" per wrap), through a renderer that adds up a width per
//   character, as a real one walks its glyphs;
// - LFontFileInfo::ScanSystemFonts of the project font folder against
//   listing the folder and reading the first 4 KB of each of its files.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchRatio.h"
#include "FontFixtures.h"
#include "Renderer/FontRenderer/FontFileInfo.h"
#include "Renderer/Renderer.h"
#include "System/File.h"
#include "Utilities/Graphics/Font.h"
#include "Utilities/Graphics/FontText.h"
#include "kr_win32.h"

namespace {

class AdvanceRenderer : public ZQ::LMeasurementRenderer {
 public:
  ZQ::ZQRESULT GetFontMetrics(const ZQ::ConstRCPtr<ZQ::LFont>&, int* lineHeight, int* ascent,
                              int* descent) override {
    *lineHeight = 16;
    *ascent = -12;
    *descent = 4;
    return ZQ::ZQ_S_OK;
  }
  ZQ::RectT<float> MeasureText(const ZQ::WString& text, const ZQ::ConstRCPtr<ZQ::LFont>&) override {
    ++measures;
    float width = 0;
    const ZQ::wchar* units = text.GetString();
    for (int32_t i = 0, n = text.GetLength(); i < n; ++i) width += 5.0f + static_cast<float>(units[i] & 3);
    return ZQ::RectT<float>(0, -12, width, 16);
  }
  int64_t measures = 0;
};

// Words of 2 to 9 letters, 2048 characters in all.
ZQ::WString Paragraph() {
  std::u16string text;
  uint32_t seed = 7;
  while (text.size() < 2048) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t letters = 2 + (seed >> 16) % 8;
    if (!text.empty()) text += u' ';
    for (uint32_t i = 0; i < letters; ++i) text += static_cast<char16_t>(u'a' + (seed >> (i + 3)) % 26);
  }
  text.resize(2048);
  return ZQ::WString(text.c_str());
}

void MeasureParagraph(benchmark::State& state) {
  ZQ::RCPtr<AdvanceRenderer> renderer(new AdvanceRenderer());
  ZQ::RCPtr<ZQ::LFont> font = ZQ::LFont::GetFont(ZQ::WString(u"Liberation Sans"), 9.0f, 0);
  const ZQ::WString text = Paragraph();
  for (auto _ : state) benchmark::DoNotOptimize(renderer->MeasureText(text, font));
}

void WrapParagraph(benchmark::State& state) {
  ZQ::RCPtr<AdvanceRenderer> renderer(new AdvanceRenderer());
  ZQ::RCPtr<ZQ::LFont> font = ZQ::LFont::GetFont(ZQ::WString(u"Liberation Sans"), 9.0f, 0);
  ZQ::RCPtr<ZQ::LFontText> text(new ZQ::LFontText(Paragraph(), font));
  ZQ::WStringArray lines;
  for (auto _ : state) {
    text->WrapText(renderer.Get(), 200, lines);
    benchmark::DoNotOptimize(lines.GetCount());
  }
  state.counters["lines"] = lines.GetCount();
  state.counters["measures"] =
      benchmark::Counter(static_cast<double>(renderer->measures), benchmark::Counter::kAvgIterations);
}

// The project font folder, named as the machine's fonts folder.
const std::string& FontFolder() {
  static KrTest::TemporaryFolder* temporary = new KrTest::TemporaryFolder();
  static const std::string folder = [] {
    const std::string f = temporary->Path() + "/Fonts";
    KrTest::WriteFontFolder(f);
    KrWin32::SetFontsFolder(f);
    return f;
  }();
  return folder;
}

class FirstBytes : public ZQ::IFileVisitor {
 public:
  void Begin() override {}
  void Visit(const ZQ::WString& path) override {
    ZQ::File file;
    file.Open(path, ZQ::WString(), 0);
    bytes += file.Read(buffer, sizeof buffer, 0);
  }
  ZQ::ZQRESULT GetResult() override { return ZQ::ZQ_S_OK; }
  char buffer[4096];
  int64_t bytes = 0;
};

void ListAndReadFonts(benchmark::State& state) {
  const ZQ::WString folder(KrWin32::PlatformPath(FontFolder()).c_str());
  for (auto _ : state) {
    FirstBytes reader;
    ZQ::FileUtils::ForEachFile(folder, ZQ::WString(u"*.ttf"), reader);
    ZQ::FileUtils::ForEachFile(folder, ZQ::WString(u"*.ttc"), reader);
    benchmark::DoNotOptimize(reader.bytes);
  }
}

void ScanFonts(benchmark::State& state) {
  FontFolder();
  for (auto _ : state) benchmark::DoNotOptimize(ZQ::LFontFileInfo::ScanSystemFonts());
  state.counters["families"] = ZQ::LFontFileInfo::GetRecords().GetCount();
  ZQ::LFontFileInfo::Reset();
}

BENCHMARK(MeasureParagraph);
BENCHMARK(WrapParagraph);
BENCHMARK(ListAndReadFonts);
BENCHMARK(ScanFonts);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {{"WrapParagraph", "MeasureParagraph"}, {"ScanFonts", "ListAndReadFonts"}});
}
