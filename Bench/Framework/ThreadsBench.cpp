// The threaders' hand-over costs and the framework lock under contention:
//  - gate Set to Run entry of an LEventGatedThreader, and a RetriggerableThreader
//    Trigger until the thread is idle again, each against a bare event
//    ping-pong between two platform threads (the same hand-over without a
//    threader);
//  - an uncontended and a contended MutexLock against std::recursive_mutex.
#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>

#include "BenchRatio.h"
#include "Threads/Sync.h"
#include "Threads/Thread.h"

namespace {

using namespace ZQ;

// The benchmark thread waits on entered again and again without a reset call, so each Wait has to
// use up the Set that released it.
struct Signaller : LThreadWorker {
  ZQRESULT Run(RCPtr<LRefCountedObject>&) override {
    entered.Set();
    return 0;
  }
  Event entered{true};
};

// Each pass is two hand-overs: ping wakes the other thread and pong wakes this one.
void EventPingPong(benchmark::State& state) {
  struct Pair {
    Event ping{true};
    Event pong{true};
    std::atomic<bool> stop{false};
  } pair;
  Thread thread(
      [](LPVOID arg) -> DWORD {
        Pair& p = *static_cast<Pair*>(arg);
        for (;;) {
          p.ping.Wait(INFINITE);
          if (p.stop) return 0;
          p.pong.Set();
        }
      },
      &pair);
  thread.Resume();
  for (auto _ : state) {
    pair.ping.Set();
    pair.pong.Wait(INFINITE);
  }
  // Stop has to be set before the last ping. In the other order the thread could wake, see false,
  // answer with pong and wait again, and the final Wait would not return.
  pair.stop = true;
  pair.ping.Set();
  // The thread uses pair through a raw pointer, so it must have ended before pair leaves scope.
  thread.Wait(INFINITE);
}

// Only the entry to Run is awaited, so the next Set may come while the threader is still returning
// from the last Run.
void GateSetToRun(benchmark::State& state) {
  RCPtr<Signaller> worker(new Signaller());
  RCPtr<LEvent> gate = LEvent::Create();
  RCPtr<LEventGatedThreader> threader(new LEventGatedThreader(gate, worker, nullptr, THREAD_PRIORITY_NORMAL));
  for (auto _ : state) {
    gate->Set();
    worker->entered.Wait(INFINITE);
  }
}

void TriggerRoundTrip(benchmark::State& state) {
  RCPtr<Signaller> worker(new Signaller());
  RetriggerableThreader threader(u"bench");
  for (auto _ : state) {
    // A refused Trigger starts no Run, so the loop must be left before the wait on entered.
    if (threader.Trigger(worker, nullptr, THREAD_PRIORITY_NORMAL) < 0) {
      state.SkipWithError("Trigger refused");
      break;
    }
    worker->entered.Wait(INFINITE);
    while (threader.IsBusy()) std::this_thread::yield();
  }
}

// One mutex serves all the benchmark's threads, which is what makes the four-thread case contend.
Mutex& SharedMutex() {
  static Mutex mutex;
  return mutex;
}

std::recursive_mutex& SharedStdMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Not atomic: each case changes it only while holding its own mutex, and the cases run one after
// another.
long counter = 0;

void FrameworkMutexLock(benchmark::State& state) {
  for (auto _ : state) {
    MutexLock lock(SharedMutex());
    benchmark::DoNotOptimize(++counter);
  }
}

void StdRecursiveMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard lock(SharedStdMutex());
    benchmark::DoNotOptimize(++counter);
  }
}

// Waiting threads use little processor time, so wall-clock time is measured. This adds
// "/real_time" to the case names, which the pairs in main must spell out.
BENCHMARK(EventPingPong)->UseRealTime();
BENCHMARK(GateSetToRun)->UseRealTime();
BENCHMARK(TriggerRoundTrip)->UseRealTime();
BENCHMARK(StdRecursiveMutex)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(FrameworkMutexLock)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {{"GateSetToRun/real_time", "EventPingPong/real_time"},
                                 {"TriggerRoundTrip/real_time", "EventPingPong/real_time"},
                                 {"FrameworkMutexLock/real_time/threads:1", "StdRecursiveMutex/real_time/threads:1"},
                                 {"FrameworkMutexLock/real_time/threads:4", "StdRecursiveMutex/real_time/threads:4"}});
}
