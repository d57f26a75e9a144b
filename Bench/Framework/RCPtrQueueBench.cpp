// Handing references from producer threads to one consumer through a
// locked RCPtrQueue, against a std::deque of RCPtr under a std::mutex doing
// the same. Each iteration moves kItems references from 1 or 4 producers
// (std::threads started for the iteration) to the benchmark's own thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "Threads/Sync.h"
#include "Utilities/Storage/RCPtrQueue.h"

namespace {

constexpr int kItems = 20000;

struct Packet : ZQ::LRefCountedObject {
  int value = 0;
};

// What the two queues share: Put from any thread, TryTake from one.
class FrameworkQueue {
 public:
  void Put(const ZQ::RCPtr<Packet>& p) { queue.Enqueue(p); }
  bool TryTake(ZQ::RCPtr<Packet>& out) {
    if (queue.GetCount() == 0) return false;
    out = queue.Dequeue();
    return true;
  }

 private:
  ZQ::Mutex mutex;
  ZQ::RCPtrQueue<Packet, 256> queue{&mutex};
};

class StandardQueue {
 public:
  void Put(const ZQ::RCPtr<Packet>& p) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(p);
  }
  bool TryTake(ZQ::RCPtr<Packet>& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) return false;
    out = queue.front();
    queue.pop_front();
    return true;
  }

 private:
  std::mutex mutex;
  std::deque<ZQ::RCPtr<Packet>> queue;
};

template <class Q>
void Handover(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::vector<ZQ::RCPtr<Packet>> packets;
  for (int p = 0; p < producers; ++p) packets.emplace_back(new Packet);
  Q queue;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kItems / producers; ++i) queue.Put(packets[p]);
      });
    }
    ZQ::RCPtr<Packet> taken;
    for (int received = 0; received < kItems / producers * producers;) {
      if (queue.TryTake(taken)) {
        ++received;
      } else {
        std::this_thread::yield();
      }
    }
    for (std::thread& t : threads) t.join();
    benchmark::DoNotOptimize(taken.Get());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK_TEMPLATE(Handover, StandardQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Handover, FrameworkQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(
      argc, argv,
      {{"Handover<FrameworkQueue>/1/real_time", "Handover<StandardQueue>/1/real_time"},
       {"Handover<FrameworkQueue>/4/real_time", "Handover<StandardQueue>/4/real_time"}});
}
