// One period of the stream engine (44 frames) with 0, 2, 8 and 16 clients
// writing their next 44 frames from the period, as direct clients do. Reported
// in ns and as a ratio to the 1 ms period ("x_period"; goal: 16 clients under
// 0.01).
#include <benchmark/benchmark.h>

#include <vector>

#include "EngineLoop.h"
#include "PeriodTiming.h"
#include "StreamEngine.h"

namespace {

class Clients final : public StreamEngineListener {
 public:
  Clients(StreamEngine& engine, int count) : engine_(engine), positions_(count) {
    // Stereo 16-bit clients on channel pairs, and 4-channel 32-bit ones.
    for (int i = 0; i < count; ++i) {
      buffers_.emplace_back(44 * 4 * 4, BYTE(i + 1));
      positions_[i] = 100 + 10 * i;
    }
  }
  void OnConfigurationChanged(const StreamConfiguration&) override {}
  ULONG OnPeriod(ULONG generation, BYTE* const*, ULONG frames, ULONG, ULONG) override {
    for (size_t i = 0; i < positions_.size(); ++i) {
      const BYTE* src[] = {buffers_[i].data()};
      ULONG before = positions_[i];
      LONG r = i % 2 ? engine_.WriteRender(generation, &positions_[i], src, frames, kFormatInt16LE, 2, ULONG(i % 4 / 2 * 2))
                     : engine_.WriteRender(generation, &positions_[i], src, frames, kFormatInt32LE, 4, 0);
      if (r != kStreamOk) positions_[i] = (before + frames) % engine_.Capacity();
    }
    return frames;
  }
  void OnRateChanged(ULONG, ULONG) override {}
  bool IsActive() override { return !positions_.empty(); }

 private:
  StreamEngine& engine_;
  std::vector<ULONG> positions_;
  std::vector<std::vector<BYTE>> buffers_;
};

void RunPeriodBench(benchmark::State& state) {
  int count = int(state.range(0));
  StreamEngine engine;
  Sim::EngineCore core;
  Clients clients(engine, count);
  engine.SetCore(&core);
  engine.SetListener(&clients);
  Sim::EngineConfiguration config = Sim::EngineConfiguration::Default(0);
  engine.ApplyConfiguration(config.Record(), 3);
  engine.PrepareStart();
  std::vector<int32_t> input(6 * 44, 1000);
  BYTE* capture[] = {reinterpret_cast<BYTE*>(input.data())};
  engine.RunPeriod(0, capture, 44, 0, 44, 0);
  TimePeriods(state, engine, capture);
  engine.Shutdown();
}
BENCHMARK(RunPeriodBench)->Arg(0)->Arg(2)->Arg(8)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
