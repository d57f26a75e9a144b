// Every conversion kernel over whole interleaved buffers, in bytes per
// second and as a ratio to memcpy of the same bytes measured in the same run:
// "Copy", "Mix", "GainCopy", "GainMix" call the kernel once per channel
// (a span that is part of its groups); the same names with "Span" in front
// move whole groups through CopySpan (one gain for every channel), which
// calls the kernel once over the contiguous samples of every channel.
//
// Counters: "x_memcpy" = kernel time / memcpy time of the larger of the two
// buffers (1.0 would be memcpy speed; the goal is at most 4).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Kernels.h"

namespace {

const char* Name(ULONG f) {
  switch (f) {
    case kFormatInt16LE: return "16LE";
    case kFormatInt24LE: return "24LE";
    case kFormatInt32LE: return "32LE";
    case kFormatInt16BE: return "16BE";
    case kFormatInt24BE: return "24BE";
    default: return "T24BE";
  }
}

// Nanoseconds of one memcpy of bytes (best of a few rounds).
double MemcpyNanos(size_t bytes) {
  std::vector<BYTE> a(bytes, 1), b(bytes);
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const int reps = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
      std::memcpy(b.data(), a.data(), bytes);
      benchmark::DoNotOptimize(b.data());
      benchmark::ClobberMemory();
    }
    auto t1 = std::chrono::steady_clock::now();
    double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
    best = ns < best ? ns : best;
  }
  return best;
}

enum Kind { kCopy, kMix, kGainCopy, kGainMix };

void Run(benchmark::State& state, ULONG sf, ULONG df, Kind kind, ULONG channels, size_t budget, bool span) {
  ULONG sw = BytesPerSample(sf), dw = BytesPerSample(df);
  ULONG frames = ULONG(budget / (size_t(channels) * (sw + dw)));
  std::vector<BYTE> src(size_t(frames) * channels * sw), dst(size_t(frames) * channels * dw);
  for (size_t i = 0; i < src.size(); ++i) src[i] = BYTE(i * 31 + 7);
  size_t bytes = src.size() > dst.size() ? src.size() : dst.size();
  double baseline = MemcpyNanos(bytes);
  bool mix = kind == kMix || kind == kGainMix;
  SampleKernel plain = SelectCopyKernel(sf, df, mix);
  GainKernel gain = SelectGainKernel(sf, df, mix);
  const bool gained = kind == kGainCopy || kind == kGainMix;
  std::vector<ULONGLONG> gains(channels, 0xC0000000ull);
  const SampleSpan srcSpan{sf, channels, 0, channels}, dstSpan{df, channels, 0, channels};
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (span) CopySpan(frames, mix, srcSpan, src.data(), dstSpan, dst.data(), gained ? gains.data() : nullptr);
    for (ULONG c = 0; !span && c < channels; ++c) {
      if (kind == kCopy || kind == kMix) {
        plain(src.data() + c * sw, sw * channels, dst.data() + c * dw, dw * channels, frames);
      } else {
        gain(src.data() + c * sw, sw * channels, dst.data() + c * dw, dw * channels, frames, 0xC0000000ull);
      }
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  auto t1 = std::chrono::steady_clock::now();
  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["x_memcpy"] = ns / baseline;
}

void Register() {
  const ULONG formats[] = {kFormatInt16LE, kFormatInt24LE, kFormatInt32LE, kFormatInt16BE, kFormatInt24BE,
                           kFormatTagged24BE};
  const char* kinds[] = {"Copy", "Mix", "GainCopy", "GainMix"};
  const struct {
    const char* name;
    size_t bytes;
  } sizes[] = {{"L1", 16 * 1024}, {"L2", 256 * 1024}};
  for (int k = 0; k < 8; ++k) {
    for (ULONG sf : formats) {
      for (ULONG df : formats) {
        for (auto& size : sizes) {
          for (ULONG ch : {2u, 4u, 6u}) {
            bool span = k >= 4;
            std::string name = std::string(span ? "Span" : "") + kinds[k % 4] + "/" + Name(sf) + "_to_" + Name(df) + "/" + size.name + "/ch" +
                               std::to_string(ch);
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
              Run(s, sf, df, Kind(k % 4), ch, size.bytes, span);
            })->MinTime(0.01);
          }
        }
      }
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
