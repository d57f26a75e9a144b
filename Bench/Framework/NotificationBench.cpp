// Interning and synchronous sends.
//
// GetNotificationID with 50, 500 and 5000 interned names, asked with an id
// (found by address; the oldest name, which the search from the newest
// reaches last) and with equal text in other characters (the newest name,
// which a full search by address and then by text reaches last), against a
// hash-set lookup of the same text. SendNotification to 1, 10 and 100
// clients against direct virtual calls of the same receivers.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "BenchRatio.h"
#include "Notification/Notification.h"
#include "Notification/NotificationClient.h"
#include "Notification/NotificationDistributor.h"
#include "ObjectBase/StringT.h"

namespace {

using namespace ZQ;

// Interned names so far, in order; the table only grows.
std::vector<std::u16string>& Names() {
  static std::vector<std::u16string> names;
  return names;
}

void InternUpTo(size_t count) {
  std::vector<std::u16string>& names = Names();
  while (names.size() < count) {
    std::u16string name = u"NID_BENCH_NAME_" + std::u16string(WString(u"%d", static_cast<int>(names.size())).GetString());
    GetNotificationID(name.c_str());
    names.push_back(name);
  }
}

void InternById(benchmark::State& state) {
  InternUpTo(static_cast<size_t>(state.range(0)));
  const NotificationID oldest = GetNotificationID(Names().front().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(GetNotificationID(oldest));
}

void InternByText(benchmark::State& state) {
  InternUpTo(static_cast<size_t>(state.range(0)));
  const std::u16string newest = Names().back();  // its own characters
  for (auto _ : state) benchmark::DoNotOptimize(GetNotificationID(newest.c_str()));
}

void HashLookup(benchmark::State& state) {
  InternUpTo(static_cast<size_t>(state.range(0)));
  std::unordered_set<std::u16string> set(Names().begin(), Names().end());
  const std::u16string newest = Names().back();
  for (auto _ : state) benchmark::DoNotOptimize(set.find(newest));
}

// The table only grows: each size runs all three before the next size.
BENCHMARK(HashLookup)->Arg(50);
BENCHMARK(InternById)->Arg(50);
BENCHMARK(InternByText)->Arg(50);
BENCHMARK(HashLookup)->Arg(500);
BENCHMARK(InternById)->Arg(500);
BENCHMARK(InternByText)->Arg(500);
BENCHMARK(HashLookup)->Arg(5000);
BENCHMARK(InternById)->Arg(5000);
BENCHMARK(InternByText)->Arg(5000);

class Sink : public LNotificationClient {
 public:
  void Receive(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    benchmark::DoNotOptimize(n.Get());
    ++count;
  }
  int count = 0;
};

void Send(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  RCPtr<LNotificationDistributor> d(new LNotificationDistributor());
  std::vector<RCPtr<Sink>> sinks;
  for (int i = 0; i < clients; ++i) {
    sinks.emplace_back(new Sink());
    sinks.back()->Register(d, u"NID_VALUE_CHANGE");
  }
  RCPtr<LNotification> n = LNotification::Create(u"NID_VALUE_CHANGE");
  for (auto _ : state) d->SendNotification(n);
  state.SetItemsProcessed(state.iterations() * clients);
  for (auto& s : sinks) s->UnregisterAll();
}

void DirectCalls(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  RCPtr<LNotificationDistributor> d(new LNotificationDistributor());
  std::vector<RCPtr<LNotificationReceiver>> sinks;
  for (int i = 0; i < clients; ++i) sinks.emplace_back(new Sink());
  RCPtr<LNotification> n = LNotification::Create(u"NID_VALUE_CHANGE");
  for (auto _ : state) {
    for (int i = clients - 1; i >= 0; --i) sinks[i]->Receive(d, n);
  }
  state.SetItemsProcessed(state.iterations() * clients);
}

BENCHMARK(DirectCalls)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(Send)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* n : {"50", "500", "5000"}) {
    pairs.emplace_back(std::string("InternById/") + n, std::string("HashLookup/") + n);
    pairs.emplace_back(std::string("InternByText/") + n, std::string("HashLookup/") + n);
  }
  pairs.emplace_back("InternByText/5000", "InternByText/50");
  for (const char* n : {"1", "10", "100"}) pairs.emplace_back(std::string("Send/") + n, std::string("DirectCalls/") + n);
  return KrBench::RunWithRatios(argc, argv, pairs);
}
