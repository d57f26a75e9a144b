// Bitmaps and the purgeable cache, each against a baseline of the same run:
// - solid colorizing of a 256 x 256 bitmap against memcpy of its bytes;
// - PurgableObjectCache::GetEntry on a full 256-slot cache: a miss (the
//   victim scan) against a hit;
// - LBitmap::GetCached of a cached "::" name (upper-casing included) against
//   a std::unordered_map lookup of the same key string.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchRatio.h"
#include "TestApplication.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Storage/PurgableObjectCache.h"

namespace {

constexpr int kSide = 256;
constexpr size_t kBytes = size_t{kSide} * kSide * 4;

void Memcpy256x256(benchmark::State& state) {
  std::vector<unsigned char> from(kBytes, 0x5A), to(kBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}

void ColorizeSolid256x256(benchmark::State& state) {
  ZQ::RCPtr<ZQ::LBitmap> bitmap =
      ZQ::LBitmap::CreateFilledBitmap(kSide, kSide, LColor(0.2f, 0.4f, 0.6f, 0.8f));
  ZQ::ConstRCPtr<ZQ::LColorizer> colorizer(
      new ZQ::LColorizer(u"bench", ZQ::LColorizer::kSolid, LColor(1, 0, 0, 1), LColor(), 0, 0, 0, 0));
  for (auto _ : state) {
    ZQ::LBitmap::ApplyColorizer(bitmap, colorizer, 0.5f);
    benchmark::ClobberMemory();
  }
}

class Shape : public ZQ::LRefCountedObject {};
int Handle(const int& key) { return key; }
using Cache = ZQ::PurgableObjectCache<Shape, int, int, &Handle, 8, &ZQ::GetBits<8, 4, int>>;

// A full cache of 256 slots, every slot holding the one shape object.
void Fill(Cache& cache, const ZQ::RCPtr<Shape>& shape) {
  for (int i = 0; i < 256; ++i) cache.GetEntry(i * 16, false) = shape;
}

void CacheGetEntryHit(benchmark::State& state) {
  Cache cache(256);
  ZQ::RCPtr<Shape> shape(new Shape());
  Fill(cache, shape);
  int key = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&cache.GetEntry(key * 16, false));
    key = (key + 1) & 255;
  }
}

void CacheGetEntryMiss(benchmark::State& state) {
  Cache cache(256);
  ZQ::RCPtr<Shape> shape(new Shape());
  Fill(cache, shape);
  // 512 keys in turn through 256 slots: every lookup misses and replaces.
  int key = 256;
  for (auto _ : state) {
    ZQ::RCPtr<Shape>& slot = cache.GetEntry(key * 16, false);
    slot = shape;
    benchmark::DoNotOptimize(&slot);
    key = (key + 1) & 511;
  }
}

void GetCachedResource(benchmark::State& state) {
  KrTest::TestApplication app;
  ZQ::RCPtr<ZQ::LBitmap> held = ZQ::LBitmap::GetCached(u"::Logo.png");
  if (!held) {
    state.SkipWithError("no LOGO_PNG resource");
    return;
  }
  const ZQ::WString name(u"::Logo.png");
  for (auto _ : state) benchmark::DoNotOptimize(ZQ::LBitmap::GetCached(name).Get());
}

void UnorderedMapLookup(benchmark::State& state) {
  std::unordered_map<std::u16string, int> map{{u"::LOGO.PNG", 1}};
  const std::u16string key(u"::LOGO.PNG");
  for (auto _ : state) benchmark::DoNotOptimize(map.find(key));
}

BENCHMARK(Memcpy256x256);
BENCHMARK(ColorizeSolid256x256);
BENCHMARK(CacheGetEntryHit);
BENCHMARK(CacheGetEntryMiss);
BENCHMARK(UnorderedMapLookup);
BENCHMARK(GetCachedResource);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {{"ColorizeSolid256x256", "Memcpy256x256"},
                                 {"CacheGetEntryMiss", "CacheGetEntryHit"},
                                 {"GetCachedResource", "UnorderedMapLookup"}});
}
