// Inserting and removing one element at the front and in the middle of a
// 1000-element ArrayBuffer, against std::vector doing the same. The
// ArrayBuffer with granularity 1 reallocates on every change of count, as
// its instances in the framework do; one with granularity and slack 256
// shows the cost of the move alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "BenchRatio.h"
#include "Utilities/Storage/Array.h"

namespace {

constexpr int kCount = 1000;

template <class A>
void ArrayBufferInsertRemove(benchmark::State& state) {
  A array;
  array.SetCount(kCount);
  const int at = static_cast<int>(state.range(0)) * kCount / 2;
  for (auto _ : state) {
    array.Insert(at, 7u);
    array.Remove(at, 1);
    benchmark::DoNotOptimize(array.GetData());
  }
}

void VectorInsertRemove(benchmark::State& state) {
  std::vector<unsigned int> array(kCount);
  const int at = static_cast<int>(state.range(0)) * kCount / 2;
  for (auto _ : state) {
    array.insert(array.begin() + at, 7u);
    array.erase(array.begin() + at);
    benchmark::DoNotOptimize(array.data());
  }
}

using Exact = ZQ::ArrayBuffer<unsigned int>;
using Stepped = ZQ::ArrayBuffer<unsigned int, 256, 256>;

// Argument 0: at the front; 1: in the middle.
BENCHMARK(VectorInsertRemove)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(ArrayBufferInsertRemove, Exact)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(ArrayBufferInsertRemove, Stepped)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(
      argc, argv,
      {{"ArrayBufferInsertRemove<Exact>/0", "VectorInsertRemove/0"},
       {"ArrayBufferInsertRemove<Exact>/1", "VectorInsertRemove/1"},
       {"ArrayBufferInsertRemove<Stepped>/0", "VectorInsertRemove/0"},
       {"ArrayBufferInsertRemove<Stepped>/1", "VectorInsertRemove/1"}});
}
