// Parameter packets: building and reading an 11-entry ParamValues (the
// root module's parameters), and GetAt over packets of 11, 100 and 1000
// entries, whose walk from the first record grows with the index. The
// baseline is the same number of entries copied as Variants.
#include <benchmark/benchmark.h>

#include <vector>

#include "BenchRatio.h"
#include "ObjectBase/ParamValues.h"

namespace {

std::vector<ZQ::ParamValue> Entries(int n) {
  std::vector<ZQ::ParamValue> list;
  for (int i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0: list.emplace_back(1000 + i, ZQ::Variant(int32_t(48000 + i))); break;
      case 1: list.emplace_back(1000 + i, ZQ::Variant("Internal clock")); break;
      default: list.emplace_back(1000 + i, ZQ::Variant(1.5 * i), ZQ::Variant(int32_t(i))); break;
    }
  }
  return list;
}

void BuildParamValues(benchmark::State& state) {
  const std::vector<ZQ::ParamValue> list = Entries(11);
  for (auto _ : state) {
    ZQ::ParamValues packet;
    packet.PackParamValues(list.data(), static_cast<int32_t>(list.size()));
    benchmark::DoNotOptimize(packet.GetSize());
  }
}

void ParseParamValues(benchmark::State& state) {
  const std::vector<ZQ::ParamValue> list = Entries(11);
  ZQ::ParamValues packet;
  packet.PackParamValues(list.data(), static_cast<int32_t>(list.size()));
  for (auto _ : state) {
    ZQ::ParamValue out;
    for (int32_t i = 0; i < 11; ++i) benchmark::DoNotOptimize(packet.GetAt(i, out));
  }
}

// Reads every entry of a packet of n entries, one GetAt each.
void GetAtAll(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<ZQ::ParamValue> list = Entries(n);
  ZQ::ParamValues packet;
  packet.PackParamValues(list.data(), n);
  for (auto _ : state) {
    ZQ::Variant value, descriptor;
    int32_t id = 0;
    for (int32_t i = 0; i < n; ++i) benchmark::DoNotOptimize(packet.GetAt(i, value, id, descriptor));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// The baseline: copying the n entries' values as Variants.
void CopyEntries(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<ZQ::ParamValue> list = Entries(n);
  for (auto _ : state) {
    ZQ::Variant value, descriptor;
    for (int32_t i = 0; i < n; ++i) {
      value = list[i].value;
      descriptor = list[i].descriptor;
      benchmark::DoNotOptimize(value.GetSize());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

BENCHMARK(BuildParamValues);
BENCHMARK(ParseParamValues);
BENCHMARK(GetAtAll)->Arg(11)->Arg(100)->Arg(1000);
BENCHMARK(CopyEntries)->Arg(11)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {
                                    {"BuildParamValues", "CopyEntries/11"},
                                    {"ParseParamValues", "CopyEntries/11"},
                                    {"GetAtAll/11", "CopyEntries/11"},
                                    {"GetAtAll/100", "CopyEntries/100"},
                                    {"GetAtAll/1000", "CopyEntries/1000"},
                                });
}
