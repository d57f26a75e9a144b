// Every conversion kernel and peak meter against memcpy of the same
// destination bytes, timed on the kernel's own buffers in the same run.
//
// Rows (512 frames of 2 interleaved channels, in cache):
//   OneCall/<kind>/<src>_to_<dst>     one call over all samples (stride = width)
//   PerChannel/<kind>/<src>_to_<dst>  one call per channel at the frame stride
//   OneCall/Peak/<format>, PerChannel/Peak/<format>
//   Meter14/Peak/<format>             MeterSpan over a whole 14-channel group
//   Summary/<path>/<kind>             how many of the rows above are within 4x
//
// Counters: "x_memcpy" = kernel time / time of memcpy of the destination
// bytes (for a peak: the bytes it reads) between the same two buffers; both
// are the best of many short blocks taken in turn, so that a busy machine
// slows both alike. "memcpy_GBps" shows that the baseline is not a slow case
// of memcpy. Summary rows: "within_4x" of "kernels", the "median" and the
// "worst" ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Kernels.h"

namespace {

constexpr ULONG kFrames = 512;
constexpr ULONG kChannels = 2;
constexpr ULONG kMeterChannels = 14;
constexpr ULONGLONG kGain = 0xC0000000ull;  // 0.75: the gain kernels' general path
// Both buffers live in one page-aligned block at fixed offsets: the source at
// the start, the destination 32 KiB + 1 KiB on (never a multiple of 4 KiB
// apart, which would make loads wait on unrelated stores).
constexpr size_t kBlockBytes = 96 * 1024;
constexpr size_t kSrcOffset = 0;
constexpr size_t kDstOffset = 33 * 1024;
constexpr int kRepsPerBlock = 16;

const char* Name(ULONG f) {
  switch (f) {
    case kFormatInt16LE: return "16LE";
    case kFormatInt24LE: return "24LE";
    case kFormatInt32LE: return "32LE";
    case kFormatInt16BE: return "16BE";
    case kFormatInt24BE: return "24BE";
    case kFormatTagged24BE: return "T24BE";
    default: return "T24BEFrame";
  }
}

enum Kind { kCopy, kMix, kGainCopy, kGainMix, kPeak };
const char* const kKindNames[] = {"Copy", "Mix", "GainCopy", "GainMix", "Peak"};

struct Buffers {
  BYTE* block;
  Buffers() : block(static_cast<BYTE*>(std::aligned_alloc(4096, kBlockBytes))) {
    for (size_t i = 0; i < kBlockBytes; ++i) block[i] = BYTE(i * 31 + 7);
  }
  ~Buffers() { std::free(block); }
  BYTE* src() const { return block + kSrcOffset; }
  BYTE* dst() const { return block + kDstOffset; }
};

// Ratio of every kernel row, by path and kind, for the summary rows.
std::map<std::string, double>& Ratios(int path, Kind kind) {
  static std::map<std::string, double> ratios[3][5];
  return ratios[path][kind];
}

template <class Body>
double BestNanos(Body body, double* best) {
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < kRepsPerBlock; ++r) {
    body();
    benchmark::ClobberMemory();
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kRepsPerBlock;
  *best = std::min(*best, ns);
  return ns;
}

void Run(benchmark::State& state, const std::string& name, int path, Kind kind, ULONG sf, ULONG df) {
  static Buffers buffers;
  BYTE* src = buffers.src();
  BYTE* dst = buffers.dst();
  const ULONG sw = BytesPerSample(sf), dw = BytesPerSample(df);
  const bool mix = kind == kMix || kind == kGainMix;
  const bool gained = kind == kGainCopy || kind == kGainMix;
  SampleKernel plain = kind == kPeak ? nullptr : SelectCopyKernel(sf, df, mix);
  GainKernel gain = kind == kPeak ? nullptr : SelectGainKernel(sf, df, mix);
  PeakKernel peak = SelectPeakKernel(sf);
  const size_t bytes = size_t(kFrames) * (path == 2 ? kMeterChannels : kChannels) * (kind == kPeak ? sw : dw);
  ULONG peaks[kMeterChannels] = {};
  const SampleSpan group{sf, kMeterChannels, 0, kMeterChannels};
  auto kernel = [&] {
    if (path == 2) {
      MeterSpan(kFrames, group, src, peaks);
    } else if (path == 0) {
      const ULONG n = kFrames * kChannels;
      if (kind == kPeak) peak(src, sw, n, &peaks[0]);
      else if (gained) gain(src, sw, dst, dw, n, kGain);
      else plain(src, sw, dst, dw, n);
    } else {
      for (ULONG c = 0; c < kChannels; ++c) {
        const BYTE* s = src + c * sw;
        BYTE* d = dst + c * dw;
        if (kind == kPeak) peak(s, sw * kChannels, kFrames, &peaks[c]);
        else if (gained) gain(s, sw * kChannels, d, dw * kChannels, kFrames, kGain);
        else plain(s, sw * kChannels, d, dw * kChannels, kFrames);
      }
    }
    benchmark::DoNotOptimize(peaks);
  };
  auto copy = [&] { std::memcpy(dst, src, bytes); };
  double bestKernel = 1e30, bestCopy = 1e30;
  for (auto _ : state) {
    BestNanos(copy, &bestCopy);
    state.SetIterationTime(BestNanos(kernel, &bestKernel) * 1e-9);
  }
  const double ratio = bestKernel / bestCopy;
  state.SetBytesProcessed(int64_t(state.iterations()) * kRepsPerBlock * int64_t(bytes));
  state.counters["x_memcpy"] = ratio;
  state.counters["memcpy_GBps"] = double(bytes) / bestCopy;
  Ratios(path, kind)[name] = ratio;
}

void Summary(benchmark::State& state, int path, Kind kind) {
  for (auto _ : state) {
  }
  std::vector<double> r;
  for (auto& [name, ratio] : Ratios(path, kind)) r.push_back(ratio);
  std::sort(r.begin(), r.end());
  state.counters["kernels"] = double(r.size());
  state.counters["within_4x"] = double(std::count_if(r.begin(), r.end(), [](double x) { return x <= 4.0; }));
  state.counters["median"] = r.empty() ? 0 : r[r.size() / 2];
  state.counters["worst"] = r.empty() ? 0 : r.back();
}

void Register() {
  const char* paths[] = {"OneCall", "PerChannel", "Meter14"};
  for (int path = 0; path < 3; ++path) {
    for (int k = path == 2 ? kPeak : kCopy; k <= kPeak; ++k) {
      for (ULONG sf : kAllSampleFormats) {
        for (ULONG df : kAllSampleFormats) {
          if (k == kPeak && df != sf) continue;
          std::string name = std::string(paths[path]) + "/" + kKindNames[k] + "/" + Name(sf) +
                             (k == kPeak ? "" : std::string("_to_") + Name(df));
          benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { Run(s, name, path, Kind(k), sf, df); })
              ->UseManualTime()
              ->MinTime(0.002);
        }
      }
    }
  }
  for (int path = 0; path < 3; ++path) {
    for (int k = path == 2 ? kPeak : kCopy; k <= kPeak; ++k) {
      std::string name = std::string("Summary/") + paths[path] + "/" + kKindNames[k];
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { Summary(s, path, Kind(k)); })
          ->Iterations(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
