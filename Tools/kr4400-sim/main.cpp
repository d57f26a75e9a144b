// kr4400-sim: boots the simulated machine on the real-time clock, runs the
// device's stream engine with two render clients (a sine per channel) and
// the simulated device loop, and shows once a second what a mixer would.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "EngineLoop.h"
#include "SimClock.h"
#include "StreamEngine.h"

namespace {
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// The engine's listener while the two clients play: active, asking for the
// next period.
class Clients final : public StreamEngineListener {
 public:
  void OnConfigurationChanged(const StreamConfiguration&) override {}
  ULONG OnPeriod(ULONG, BYTE* const*, ULONG frames, ULONG, ULONG) override { return frames; }
  void OnRateChanged(ULONG, ULONG) override {}
  bool IsActive() override { return true; }
};

std::string Db(ULONG peak) {
  char buf[16];
  if (peak == 0) return "  -inf";
  std::snprintf(buf, sizeof buf, "%6.1f", 20.0 * std::log10(double(peak) / 2147483647.0));
  return buf;
}

const char* FormatName(ULONG f) {
  switch (f) {
    case kFormatInt16LE: return "16-bit LE";
    case kFormatInt16BE: return "16-bit BE";
    case kFormatInt24LE: return "24-bit LE";
    case kFormatInt24BE: return "24-bit BE";
    case kFormatInt32LE: return "32-bit LE";
    default: return "tagged 24-bit BE";
  }
}
}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 0;  // 0: until interrupted
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  Sim::Clock& clock = Sim::Clock::Instance();
  clock.SetMode(Sim::Clock::Mode::RealTime);

  StreamEngine engine;
  Sim::EngineCore core;
  Clients listener;
  engine.SetCore(&core);
  engine.SetListener(&listener);
  Sim::EngineConfiguration config = Sim::EngineConfiguration::Default(0);
  LONG status = engine.ApplyConfiguration(config.Record(), 3);
  if (status != kStreamOk) {
    std::fprintf(stderr, "stream configuration refused: 0x%08X\n", unsigned(status));
    return 1;
  }
  engine.SetStartDelay(15);

  Sim::SineClient clients[] = {
      // Stereo, interleaved, on outputs 1-2.
      Sim::SineClient(kFormatInt16LE, 2, 0, 2, 0.5, {440.0, 660.0}),
      // One mono buffer per channel, outputs 2-4.
      Sim::SineClient(kFormatInt24BE, 0, 1, 3, 0.25, {220.0, 330.0, 880.0}),
  };
  Sim::EngineDeviceLoop loop(engine);
  std::atomic<ULONG> lastFrames{0};
  loop.SetAfterPeriod([&](ULONG) {
    ULONG frames = loop.FramesThisTick();
    lastFrames = frames;
    for (auto& c : clients) c.Render(engine, frames);
  });
  engine.PrepareStart();
  loop.Start();

  std::printf("stream engine: %u Hz, %u outputs, ring %u frames (buffer %u + 3 ms)\n", engine.CurrentRate(),
              config.record.outputChannelCount, engine.Capacity(), engine.BufferSize());
  for (size_t i = 0; i < std::size(clients); ++i) {
    std::printf("client %zu: %s, outputs %u-%u\n", i + 1, FormatName(clients[i].Format()),
                clients[i].FirstChannel() + 1, clients[i].FirstChannel() + clients[i].Channels());
  }
  std::fflush(stdout);
  for (int s = 1; !gStop && (seconds <= 0 || s <= seconds); ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ULONG out[4] = {};
    engine.TakeOutputMeters(out, 4);
    std::printf("t=%7.3f s  clients 2  device frames %10u  started %s\n", clock.Now() / 1e9, loop.FramesConsumed(),
                engine.IsStarted() ? "yes" : "no");
    for (size_t i = 0; i < std::size(clients); ++i) {
      std::printf("  client %zu  rendered %10llu  late %llu  early %llu  stale %llu\n", i + 1,
                  clients[i].FramesRendered(), clients[i].Late(), clients[i].Early(), clients[i].Stale());
    }
    std::printf("  output peaks (dBFS)  1:%s  2:%s  3:%s  4:%s\n", Db(out[0]).c_str(), Db(out[1]).c_str(),
                Db(out[2]).c_str(), Db(out[3]).c_str());
    std::fflush(stdout);
  }
  loop.Stop();
  engine.Shutdown();
  clock.SetMode(Sim::Clock::Mode::Virtual);
  return 0;
}
