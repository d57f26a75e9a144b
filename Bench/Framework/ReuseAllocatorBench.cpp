// Creating and deleting short-lived objects of a pooled class (ReuseAllocator
// behind the class's operator new and delete) against the same class on
// the heap's new and delete: one object at a time, and 64 alive at once.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "Utilities/Storage/ReuseAllocator.h"

namespace {

struct HeapParam {
  HeapParam(int b, double x, double y) : button(b), x(x), y(y) {}
  int button;
  double x;
  double y;
  int modifiers = 0;
};

struct PooledParam : HeapParam {
  ZQ_POOLED_ALLOCATION(PooledParam, 4);

 public:
  using HeapParam::HeapParam;
};
ZQ_DEFINE_POOLED_ALLOCATION(PooledParam, 4, false)

template <class P>
void NewDelete(benchmark::State& state) {
  const int alive = static_cast<int>(state.range(0));
  P* objects[64];
  for (auto _ : state) {
    for (int i = 0; i < alive; ++i) objects[i] = new P(i, 1.0, 2.0);
    benchmark::DoNotOptimize(objects);
    for (int i = 0; i < alive; ++i) delete objects[i];
  }
  state.SetItemsProcessed(state.iterations() * alive);
}

BENCHMARK_TEMPLATE(NewDelete, HeapParam)->Arg(1)->Arg(64);
BENCHMARK_TEMPLATE(NewDelete, PooledParam)->Arg(1)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {{"NewDelete<PooledParam>/1", "NewDelete<HeapParam>/1"},
                                 {"NewDelete<PooledParam>/64", "NewDelete<HeapParam>/64"}});
}
