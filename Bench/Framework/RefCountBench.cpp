// Taking and dropping a reference (one AddRef/Release pair) through RCPtr,
// against copying and dropping a std::shared_ptr, on one thread and with 4
// and 8 threads sharing one object.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "BenchRatio.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"

namespace {

struct Payload : ZQ::LRefCountedObject {
  int value = 0;
};

ZQ::RCPtr<Payload>& SharedPayload() {
  static ZQ::RCPtr<Payload> payload(new Payload);
  return payload;
}

std::shared_ptr<int>& SharedInt() {
  static std::shared_ptr<int> value = std::make_shared<int>(0);
  return value;
}

void RCPtrCopy(benchmark::State& state) {
  const ZQ::RCPtr<Payload>& source = SharedPayload();
  for (auto _ : state) {
    ZQ::RCPtr<Payload> copy(source);
    benchmark::DoNotOptimize(copy.Get());
  }
  state.SetItemsProcessed(state.iterations());
}

void SharedPtrCopy(benchmark::State& state) {
  const std::shared_ptr<int>& source = SharedInt();
  for (auto _ : state) {
    std::shared_ptr<int> copy(source);
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(SharedPtrCopy)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(RCPtrCopy)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The standard library counts a shared_ptr without atomics until the
  // process has started a thread; start one so that the one-thread baseline
  // pays for atomics as RCPtr does.
  std::thread([] {}).join();
  return KrBench::RunWithRatios(argc, argv,
                                {{"RCPtrCopy/real_time/threads:1", "SharedPtrCopy/real_time/threads:1"},
                                 {"RCPtrCopy/real_time/threads:4", "SharedPtrCopy/real_time/threads:4"},
                                 {"RCPtrCopy/real_time/threads:8", "SharedPtrCopy/real_time/threads:8"}});
}
