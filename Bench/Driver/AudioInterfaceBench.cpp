// One engine period (44 frames) fanned out by the audio interface to 1, 4 and
// 16 capture streams (all six inputs, 24-bit, one buffer per channel, 64-frame
// buffers handed again from the callback). Reported in ns, as a ratio to the
// 1 ms period ("x_period") and as a ratio to the same conversions done
// straight with the layout copy, measured in the same run ("x_copy": the
// price of the interface's bookkeeping, locks and ring).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "AudioInterface.h"
#include "EngineLoop.h"
#include "PeriodTiming.h"

namespace {

class Reader final : public ClientOwner {
 public:
  explicit Reader(AudioInterface& audio) : audio_(audio), storage_(6, std::vector<BYTE>(64 * 3)) {
    for (ULONG c = 0; c < 6; ++c) pointers_[c] = storage_[c].data();
  }
  void Start() {
    stream = ClientStream::Create(this);
    audio_.InsertClientStream(stream);
    StreamSnapshot s;
    audio_.CopySnapshot(&s);
    audio_.ConfigureStream(stream, s.record, 64, 3, 0, 0);
    audio_.SetCaptureBuffer(stream, pointers_, 64);
    audio_.SetStreamActive(stream, true);
  }
  void OnClientPeriod(ClientRecord*) override { audio_.SetCaptureBuffer(stream, pointers_, 64); }
  LONG OnClientConfigurationChanged(ClientRecord*, ULONG) override { return 0; }
  void OnClientStatus(ClientRecord*, ULONG) override {}
  ClientStream* stream = nullptr;
  BYTE* pointers_[6] = {};

 private:
  AudioInterface& audio_;
  std::vector<std::vector<BYTE>> storage_;
};

void FanOutBench(benchmark::State& state) {
  int count = int(state.range(0));
  StreamEngine engine;
  Sim::EngineCore core;
  engine.SetCore(&core);
  Sim::EngineConfiguration config = Sim::EngineConfiguration::Default(0);
  engine.ApplyConfiguration(config.Record(), 3);
  auto audio = std::make_unique<AudioInterface>();
  audio->Construct(&engine, nullptr);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < count; ++i) {
    readers.push_back(std::make_unique<Reader>(*audio));
    readers.back()->Start();
  }
  engine.PrepareStart();
  std::vector<int32_t> input(6 * 44, 0x12345600);
  BYTE* capture[] = {reinterpret_cast<BYTE*>(input.data())};
  engine.RunPeriod(0, capture, 44, 0, 44, 0);

  // Baseline: the conversions alone, into the same buffers.
  ChannelGroup in{kFormatInt32LE, 6, 0, 0};
  ChannelGroup mono[6];
  for (ChannelGroup& g : mono) g = {kFormatInt24LE, 1, 0, 0};
  const int rounds = 20000;
  auto b0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (auto& reader : readers) {
      CopyLayouts(44, false, &in, 1, capture, 0, 0, mono, 6, reader->pointers_, ULONG(r % 20), 0, kAllChannels);
    }
    benchmark::ClobberMemory();
  }
  auto b1 = std::chrono::steady_clock::now();
  double baseline = std::chrono::duration<double, std::nano>(b1 - b0).count() / rounds;

  double ns = TimePeriods(state, engine, capture);
  state.counters["x_copy"] = baseline > 0 ? ns / baseline : 0;
  audio.reset();
  engine.Shutdown();
}
BENCHMARK(FanOutBench)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
