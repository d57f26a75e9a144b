// The isochronous path per 1 ms of high-speed streaming: the completion
// routines of the IN, OUT and feedback transfers with their packet
// processing, packet sizing and resubmission, as the host controller's
// completion contexts measure them (the core's callbacks do nothing). Each
// iteration streams 1 ms of virtual time.
//   ns_per_ms      real time in the completion routines per 1 ms, without
//                  the controller's own work on the URBs they resubmit
//   bus_ns_per_ms  that work of the simulated controller (not the driver's)
//   period_share   that as a share of the 1 ms period (goal: under 0.01)
//   x_memcpy       against memcpy of the same ms of audio (IN and OUT bytes)
// The stall benchmark holds every completion back for 5 ms and reports the
// time the routines take to work off the burst that follows ("catch_up_ns")
// and its ratio to a normal millisecond ("x_normal_ms").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "../../Tests/Driver/IsoTestRig.h"

namespace {

void Nothing(PVOID, ULONG, ULONG, ULONG, PUCHAR, ULONG, const USHORT*, ULONG) {}
void NothingDone(PVOID, ULONG, ULONG, ULONG, PUCHAR) {}
void NothingPeriod(PVOID, ULONG, ULONG, ULONG, PUCHAR, ULONG, ULONG, ULONG) {}
void CountStop(PVOID context) { ++static_cast<IsoTest::IsoRig*>(context)->seen.stops; }

struct Streaming {
  Streaming() {
    rig.Open();
    IsoCallbacks c{};
    c.context = &rig;
    c.fillOutput = &Nothing;
    c.transferDone = &NothingDone;
    c.period = &NothingPeriod;
    c.stop = &CountStop;
    rig.engine->SetCallbacks(c);
    rig.StartStream();
    UsbTest::Step(200 * Sim::kMillisecond, 100 * Sim::kMillisecond);  // past the start
  }
  IsoTest::IsoRig rig;
};

// memcpy of one ms of audio at 44.1 kHz: 6 channels in, 4 out, 4 bytes each.
double MemcpyNsPerMs() {
  std::vector<uint8_t> a(44 * 40 + 64), b(a.size());
  const int rounds = 20000;
  auto begin = std::chrono::steady_clock::now();
  for (int k = 0; k < rounds; ++k) {
    std::memcpy(b.data(), a.data(), 44 * 40);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
  return double(ns) / rounds;
}

void BM_IsoPathPerMs(benchmark::State& state) {
  Streaming s;
  const double memcpyNs = MemcpyNsPerMs();
  uint64_t before = s.rig.bus->IsoCompletionNanos();
  uint64_t submitBefore = s.rig.bus->IsoSubmitNanos();
  uint64_t ms = 0;
  for (auto _ : state) {
    UsbTest::Step(Sim::kMillisecond, Sim::kMillisecond);
    ++ms;
  }
  double bus = double(s.rig.bus->IsoSubmitNanos() - submitBefore) / double(ms);
  double ns = double(s.rig.bus->IsoCompletionNanos() - before) / double(ms) - bus;
  state.counters["bus_ns_per_ms"] = bus;
  state.counters["ns_per_ms"] = ns;
  state.counters["period_share"] = ns / 1e6;
  state.counters["x_memcpy"] = memcpyNs > 0 ? ns / memcpyNs : 0;
}
BENCHMARK(BM_IsoPathPerMs)->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_IsoCatchUpAfterStall(benchmark::State& state) {
  Streaming s;
  double catchUp = 0, normal = 0;
  uint64_t rounds = 0;
  for (auto _ : state) {
    uint64_t a = s.rig.bus->IsoCompletionNanos() - s.rig.bus->IsoSubmitNanos();
    UsbTest::Step(10 * Sim::kMillisecond, Sim::kMillisecond);
    normal += double(s.rig.bus->IsoCompletionNanos() - s.rig.bus->IsoSubmitNanos() - a) / 10;
    s.rig.bus->StallCompletions(5 * Sim::kMillisecond);
    UsbTest::Step(5 * Sim::kMillisecond - Sim::kMicrosecond, 5 * Sim::kMillisecond - Sim::kMicrosecond);
    uint64_t b = s.rig.bus->IsoCompletionNanos() - s.rig.bus->IsoSubmitNanos();
    UsbTest::Step(2 * Sim::kMillisecond, Sim::kMillisecond);  // the burst and one normal ms
    catchUp += double(s.rig.bus->IsoCompletionNanos() - s.rig.bus->IsoSubmitNanos() - b);
    ++rounds;
  }
  state.counters["catch_up_ns"] = catchUp / double(rounds);
  state.counters["x_normal_ms"] = normal > 0 ? catchUp / normal : 0;
  state.counters["stops"] = double(s.rig.seen.stops.load());
}
BENCHMARK(BM_IsoCatchUpAfterStall)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
