// Loading the control panel's own documents, each against Expat parsing the
// same bytes with empty handlers in the same run:
// - the skin (APP_SKINS): parse and build every descriptor into a fresh
//   factory;
// - the two string-table documents (APP_STRINGS, FRAMEWORK_STRINGS) in
//   English, into a fresh factory.
// The documents are the program's "ZQXML" resources, read in memory.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "BenchRatio.h"
#include "ControlBase/ControlFactory.h"
#include "TestApplication.h"
#include "windows.h"

namespace {

// The application is made on the first call and held through a pointer that is not deleted, so its
// destructor does not run at exit.
KrTest::TestApplication& App() {
  static KrTest::TestApplication* app = new KrTest::TestApplication();
  return *app;
}

// Copies the resource by its stated size, so no terminator is needed and zero bytes are kept. A
// name that is not found gives an empty string, which Expat rejects as a document without a root
// element.
std::string Resource(const char16_t* name) {
  HMODULE module = App().GetResourceModule();
  HRSRC found = FindResourceW(module, reinterpret_cast<LPCWSTR>(name), reinterpret_cast<LPCWSTR>(u"ZQXML"));
  if (!found) return std::string();
  const void* bytes = LockResource(LoadResource(module, found));
  return std::string(static_cast<const char*>(bytes), SizeofResource(module, found));
}

void EmptyStart(void*, const XML_Char*, const XML_Char**) {}
void EmptyEnd(void*, const XML_Char*) {}
void EmptyText(void*, const XML_Char*, int) {}

// Each call makes and frees its own parser, since an Expat parser that has taken its final buffer
// needs a reset before another document. The baseline time includes that set-up.
bool ExpatOnly(const std::string& doc) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, EmptyStart, EmptyEnd);
  XML_SetCharacterDataHandler(parser, EmptyText);
  // XML_TRUE marks the buffer as the last one, so an element left open counts as a failure.
  const bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

void ExpatSkin(benchmark::State& state) {
  const std::string doc = Resource(u"APP_SKINS");
  for (auto _ : state) {
    if (!ExpatOnly(doc)) state.SkipWithError("the skin does not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void LoadSkin(benchmark::State& state) {
  App();
  // Only the size of this copy is used, for the byte rate; the factory is given the resource's
  // name. App and Resource run ahead of the loop, so starting the application is not timed.
  const std::string doc = Resource(u"APP_SKINS");
  for (auto _ : state) {
    // The factory is made and released inside the loop, so both are part of the measured time.
    ZQ::RCPtr<ZQ::LControlFactory> factory(new ZQ::LControlFactory());
    factory->SetSkinSourcePrefix(u"::");
    if (factory->LoadSkins(u"::APP_SKINS") != ZQ::ZQ_S_OK) state.SkipWithError("the skin does not load");
    benchmark::DoNotOptimize(factory.Get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void ExpatStringTables(benchmark::State& state) {
  const std::string app = Resource(u"APP_STRINGS");
  const std::string framework = Resource(u"FRAMEWORK_STRINGS");
  for (auto _ : state) {
    if (!ExpatOnly(app) || !ExpatOnly(framework)) state.SkipWithError("the tables do not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (app.size() + framework.size())));
}

void LoadStringTables(benchmark::State& state) {
  App();
  const size_t bytes = Resource(u"APP_STRINGS").size() + Resource(u"FRAMEWORK_STRINGS").size();
  for (auto _ : state) {
    ZQ::RCPtr<ZQ::LControlFactory> factory(new ZQ::LControlFactory());
    factory->LoadStringTables(u"::APP_STRINGS", u"::FRAMEWORK_STRINGS", 9);
    // Success is judged by the tables the factory holds afterwards, not by the call's result.
    if (factory->GetStringTables().empty()) state.SkipWithError("no tables");
    benchmark::DoNotOptimize(factory.Get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(ExpatSkin);
BENCHMARK(LoadSkin);
BENCHMARK(ExpatStringTables);
BENCHMARK(LoadStringTables);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {{"LoadSkin", "ExpatSkin"}, {"LoadStringTables", "ExpatStringTables"}});
}
