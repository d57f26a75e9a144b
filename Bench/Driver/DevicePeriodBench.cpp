// One whole 1 ms period of the device: the core's period callback for the
// completed input transfer (44 frames of 6 channels, with the output
// transfer of the same frame filled before it), the gathering, RunPeriod and
// the fan-out to 1, 4 and 16 clients. DevicePeriod: clients that copy the
// capture and write their next 44 frames as direct clients do;
// DevicePeriodAudio: the audio interface with that many capture streams of
// 512-frame buffers (DevicePeriodJoinLeave: one of them leaving and joining
// as the others stream). Reported in ns, as a share of the 1 ms period
// ("x_period"; goal: 16 clients under 0.02) and as a ratio to the baseline
// of the same run: copying the period's captured bytes once per client.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <vector>

#include "../Framework/BenchRatio.h"
#include "DevicePeriodRig.h"

namespace {

using period_rig::kFrames;
using period_rig::kInputChannels;

class Clients final : public StreamEngineListener {
 public:
  Clients(StreamEngine& engine, int count) : engine_(engine), positions_(count) {
    for (int i = 0; i < count; ++i) {
      buffers_.emplace_back(kFrames * 4 * 4, BYTE(i + 1));
      captures_.emplace_back(kFrames * kInputChannels * 4, 0);
      positions_[i] = 600 + 10 * i;
    }
  }
  void OnConfigurationChanged(const StreamConfiguration&) override {}
  ULONG OnPeriod(ULONG generation, BYTE* const* capture, ULONG frames, ULONG, ULONG) override {
    for (size_t i = 0; i < positions_.size(); ++i) {
      // Each client takes the captured frames and gives its render frames.
      if (capture && capture[0]) std::memcpy(captures_[i].data(), capture[0], size_t(frames) * kInputChannels * 4);
      const BYTE* src[] = {buffers_[i].data()};
      const ULONG before = positions_[i];
      if (engine_.WriteRender(generation, &positions_[i], src, frames, kFormatInt32LE, 4, 0) != kStreamOk) {
        positions_[i] = (before + frames) % engine_.Capacity();
      }
    }
    return frames;
  }
  void OnRateChanged(ULONG, ULONG) override {}
  bool IsActive() override { return true; }

 private:
  StreamEngine& engine_;
  std::vector<ULONG> positions_;
  std::vector<std::vector<BYTE>> buffers_;
  std::vector<std::vector<BYTE>> captures_;
};

void DevicePeriod(benchmark::State& state) {
  const int count = int(state.range(0));
  const bool audioInterface = state.range(1) != 0;
  period_rig::DeviceLoop loop(u"\\Registry\\Machine\\Software\\DevicePeriodBench");
  StreamEngine& engine = loop.engine;
  Clients clients(engine, count);
  AudioInterface audio;
  period_rig::NoOwner audioOwner;
  std::vector<std::unique_ptr<period_rig::CaptureOwner>> streams;
  if (audioInterface) {
    audio.Construct(&engine, &audioOwner);
    for (int i = 0; i < count; ++i) {
      streams.push_back(std::make_unique<period_rig::CaptureOwner>(audio));
      if (!streams.back()->Start()) state.SkipWithError("capture stream did not start");
    }
  } else {
    engine.SetListener(&clients);
  }
  loop.Period();
  period_rig::TimeDevicePeriods(state, [&] { loop.Period(); });
  if (audioInterface) {
    for (auto& s : streams) s->Stop();
    audio.Detach();
  }
  engine.SetListener(nullptr);
}
BENCHMARK(DevicePeriod)->ArgNames({"clients", "audio"})->ArgsProduct({{1, 4, 16}, {0, 1}});

// The device period with the audio interface and four capture streams,
// while a fifth stream leaves and joins again: periods run in blocks of 100,
// every other block with the fifth stream leaving at its start and joining
// at its middle (a client joining or leaving every 100 periods), the others
// steady. Each period is timed on its own; "p99_ratio" is the 99th
// percentile of the periods of the changing blocks over that of the steady
// ones (goal: at most 1.5).
void DevicePeriodJoinLeave(benchmark::State& state) {
  period_rig::DeviceLoop loop(u"\\Registry\\Machine\\Software\\DevicePeriodBench");
  AudioInterface audio;
  period_rig::NoOwner audioOwner;
  audio.Construct(&loop.engine, &audioOwner);
  std::vector<std::unique_ptr<period_rig::CaptureOwner>> streams;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<period_rig::CaptureOwner>(audio));
    if (!streams.back()->Start()) state.SkipWithError("capture stream did not start");
  }
  period_rig::CaptureOwner& changing = *streams.back();
  loop.Period();
  std::vector<double> steady, churn;
  steady.reserve(size_t(state.max_iterations) / 2 + 100);
  churn.reserve(size_t(state.max_iterations) / 2 + 100);
  uint64_t n = 0;
  for (auto _ : state) {
    const uint64_t inBlock = n % 100;
    const bool changingBlock = (n / 100) % 2 == 1;
    if (changingBlock && inBlock == 0) audio.SetStreamActive(changing.stream, false);
    if (changingBlock && inBlock == 50) {
      changing.Hand();
      audio.SetStreamActive(changing.stream, true);
    }
    auto t0 = std::chrono::steady_clock::now();
    loop.Period();
    auto t1 = std::chrono::steady_clock::now();
    (changingBlock ? churn : steady).push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    ++n;
  }
  auto p99 = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  const double steadyP99 = p99(steady), churnP99 = p99(churn);
  state.counters["steady_p99_ns"] = steadyP99;
  state.counters["changing_p99_ns"] = churnP99;
  state.counters["p99_ratio"] = steadyP99 > 0 ? churnP99 / steadyP99 : 0;
  for (auto& s : streams) s->Stop();
  audio.Detach();
}
BENCHMARK(DevicePeriodJoinLeave)->Iterations(200000);

// Baseline: the period's captured bytes copied once per client.
void CaptureCopy(benchmark::State& state) {
  const int count = int(state.range(0));
  std::vector<int32_t> input(kInputChannels * kFrames, 1000);
  std::vector<std::vector<BYTE>> copies(count, std::vector<BYTE>(input.size() * 4));
  for (auto _ : state) {
    for (auto& c : copies) {
      std::memcpy(c.data(), input.data(), c.size());
      benchmark::DoNotOptimize(c.data());
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(CaptureCopy)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  KrBench::RatioReporter reporter({{"DevicePeriod/clients:1/audio:0", "CaptureCopy/1"},
                                   {"DevicePeriod/clients:4/audio:0", "CaptureCopy/4"},
                                   {"DevicePeriod/clients:16/audio:0", "CaptureCopy/16"},
                                   {"DevicePeriod/clients:1/audio:1", "CaptureCopy/1"},
                                   {"DevicePeriod/clients:4/audio:1", "CaptureCopy/4"},
                                   {"DevicePeriod/clients:16/audio:1", "CaptureCopy/16"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
