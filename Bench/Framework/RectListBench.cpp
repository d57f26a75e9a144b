// The dirty-rectangle bookkeeping of one frame against repainting it:
// AddRect of n random invalidations of an 800x600 window, then Normalize,
// as a ratio to clearing an 800x600 32-bit surface with memset. And one
// node from the pool against new and delete of the same node.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "BenchRatio.h"
#include "Renderer/RectList.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

void ClearSurface(benchmark::State& state) {
  std::vector<unsigned char> surface(kWidth * kHeight * 4);
  for (auto _ : state) {
    std::memset(surface.data(), 0, surface.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(ClearSurface);

// Invalidations as controls make them: rectangles of 4 to 120 by 4 to 60
// pixels anywhere in the window.
std::vector<ZQ::EdgeRect> Invalidations(int n) {
  std::mt19937 rng(4400);
  std::uniform_int_distribution<int> w(4, 120), h(4, 60), x(0, kWidth - 1), y(0, kHeight - 1);
  std::vector<ZQ::EdgeRect> rects;
  for (int i = 0; i < n; ++i) {
    const int left = x(rng), top = y(rng);
    rects.push_back({left, top, std::min(kWidth, left + w(rng)), std::min(kHeight, top + h(rng))});
  }
  return rects;
}

void AddRectNormalize(benchmark::State& state) {
  const std::vector<ZQ::EdgeRect> rects = Invalidations(static_cast<int>(state.range(0)));
  int pieces = 0;
  for (auto _ : state) {
    ZQ::LRectList list;
    for (const ZQ::EdgeRect& r : rects) list.AddRect(r);
    list.Normalize();
    pieces = list.GetCount();
    benchmark::DoNotOptimize(list.GetFirst());
  }
  state.counters["pieces"] = pieces;
}
BENCHMARK(AddRectNormalize)->Arg(10)->Arg(100)->Arg(1000);

void PoolNode(benchmark::State& state) {
  for (auto _ : state) {
    ZQ::LRectList::Node* n = ZQ::LRectList::AllocNode();
    benchmark::DoNotOptimize(n);
    ZQ::LRectList::FreeNode(n);
  }
}
BENCHMARK(PoolNode);

void NewDeleteNode(benchmark::State& state) {
  for (auto _ : state) {
    auto* n = new ZQ::LRectList::Node{};
    benchmark::DoNotOptimize(n);
    delete n;
  }
}
BENCHMARK(NewDeleteNode);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {{"AddRectNormalize/10", "ClearSurface"},
                                 {"AddRectNormalize/100", "ClearSurface"},
                                 {"AddRectNormalize/1000", "ClearSurface"},
                                 {"PoolNode", "NewDeleteNode"}});
}
