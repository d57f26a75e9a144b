// Times engine periods in a benchmark's loop and reports them against the
// 1 ms period of the device.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

#include "StreamEngine.h"

// Runs one 44-frame period per iteration (as many frames received as
// consumed); sets the counters "ns" and "x_period" and answers the ns.
inline double TimePeriods(benchmark::State& state, StreamEngine& engine, BYTE* const* capture) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.RunPeriod(0, capture, 44, 0, 44, 0));
  }
  auto t1 = std::chrono::steady_clock::now();
  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
  state.counters["ns"] = ns;
  state.counters["x_period"] = ns / 1e6;
  return ns;
}
