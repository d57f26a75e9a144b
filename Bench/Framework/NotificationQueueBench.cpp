// Posting and draining.
//
// Post: 1, 2 and 4 producer threads each create and post their share of
// kItems notifications into one center (the drain that follows is not
// timed), against the same threads putting references into a std::deque
// under a std::mutex. Drain: one Process delivering kItems queued
// notifications to one client, against sending the same notifications
// synchronously. FrameLatency: the user interface drains every 33 ms of a
// virtual timeline while 33 notifications arrive, one each virtual
// millisecond; each iteration is one such frame, and the counters give the
// post-to-delivery latency on that timeline (the virtual wait plus the
// measured time from Post to delivery), against the deque doing the same.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "Notification/Notification.h"
#include "Notification/NotificationCenter.h"
#include "Notification/NotificationClient.h"
#include "Notification/NotificationQueue.h"

namespace {

using namespace ZQ;
using Steady = std::chrono::steady_clock;

// Divides evenly by the 1, 2 and 4 producers used below, so the shares are 20000, 10000 and 5000
// and every run moves the same total.
constexpr int kItems = 20000;

class Sink : public LNotificationClient {
 public:
  void Receive(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    benchmark::DoNotOptimize(n.Get());
    ++count;
  }
  int count = 0;
};

// Turns notification pooling on for the scope of one benchmark function. The destructor switches
// it off outright instead of restoring an earlier setting, so two of these must not overlap.
// Declared first in a function, it is destroyed after the locals that follow it.
struct Pooling {
  Pooling() { LNotification::SetPoolingEnabled(true); }
  ~Pooling() { LNotification::SetPoolingEnabled(false); }
};

void Post(benchmark::State& state) {
  Pooling pooling;
  const int producers = static_cast<int>(state.range(0));
  RCPtr<LNotificationCenter> center = LNotificationCenterManager::GetInstance()->GetCenter(u"bench-post");
  RCPtr<Sink> sink(new Sink());
  sink->Register(center, u"NID_PARAM_MODULE_STATE_CHANGE");
  // Starting and joining the threads falls inside the timed region here and in DequePost, so both
  // sides of the ratio carry that cost.
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kItems / producers; ++i) center->PostNotification(u"NID_PARAM_MODULE_STATE_CHANGE");
      });
    }
    // Joining before the pause makes the time run until the last producer is done, and means that
    // no thread is still posting when the drain begins.
    for (std::thread& t : threads) t.join();
    state.PauseTiming();
    center->Process(false);
    state.ResumeTiming();
  }
  // Evaluated left to right, this counts what the threads really posted: 3 producers would give
  // 20000 / 3 * 3 = 6666 * 3 = 19998, while 4 give the full 20000.
  state.SetItemsProcessed(state.iterations() * (kItems / producers * producers));
  sink->UnregisterAll();
}

void DequePost(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::mutex mutex;
  std::deque<RCPtr<LRefCountedObject>> queue;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kItems / producers; ++i) {
          // The object is allocated before the lock is taken, so producers exclude each other only
          // for the push. The lock is also released before this local reference is dropped,
          // because locals are destroyed in reverse order.
          RCPtr<LRefCountedObject> item(new LRefCountedObject());
          std::lock_guard<std::mutex> lock(mutex);
          queue.push_back(item);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    state.PauseTiming();
    // Needs no lock, since the producers have been joined. Clearing while the clock is paused
    // keeps the release of the queued objects out of the result.
    queue.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kItems / producers * producers));
}

// The work happens on other threads, so wall time is measured instead of the main thread's CPU
// time. UseRealTime also adds the "/real_time" suffix that the names in main must carry.
BENCHMARK(DequePost)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Post)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void Drain(benchmark::State& state) {
  Pooling pooling;
  RCPtr<LNotificationCenter> center = LNotificationCenterManager::GetInstance()->GetCenter(u"bench-drain");
  RCPtr<Sink> sink(new Sink());
  sink->Register(center, u"NID_VALUE_CHANGE");
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kItems; ++i) center->PostNotification(u"NID_VALUE_CHANGE");
    state.ResumeTiming();
    center->Process(false);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  sink->UnregisterAll();
}

void SendEach(benchmark::State& state) {
  Pooling pooling;
  RCPtr<LNotificationDistributor> d(new LNotificationDistributor());
  RCPtr<Sink> sink(new Sink());
  sink->Register(d, u"NID_VALUE_CHANGE");
  std::vector<RCPtr<LNotification>> made(kItems);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& n : made) n = LNotification::Create(u"NID_VALUE_CHANGE");
    state.ResumeTiming();
    for (auto& n : made) {
      d->SendNotification(n);
      // Drops the vector's reference while the clock runs. Left in place, it would be released by
      // the next iteration's refill, which is not timed.
      n = nullptr;
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  sink->UnregisterAll();
}

BENCHMARK(SendEach)->Unit(benchmark::kMillisecond);
BENCHMARK(Drain)->Unit(benchmark::kMillisecond);

// Both the frame's length in virtual milliseconds and the number of notifications posted in it.
constexpr int kFrameMs = 33;

// The payload: the virtual millisecond and real instant of posting.
class Stamp : public LRefCountedObject {
 public:
  Stamp(int virtualMs, Steady::time_point posted) : virtualMs(virtualMs), posted(posted) {}
  int virtualMs;
  Steady::time_point posted;
};

class LatencySink : public LNotificationClient {
 public:
  void Receive(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    // Relies on each notification this sink receives carrying a Stamp, as the posts in
    // FrameLatency do.
    RCPtr<Stamp> stamp(n->GetParam());
    // The drain stands at virtual millisecond 33, so a stamp from 0 waited 33 and one from 32
    // waited 1. The virtual part alone averages 17, which is the floor for mean_ms, as 33 is for
    // max_ms.
    const double waited = kFrameMs - stamp->virtualMs;
    const double real = std::chrono::duration<double, std::milli>(Steady::now() - stamp->posted).count();
    total += waited + real;
    worst = std::max(worst, waited + real);
    ++count;
  }
  double total = 0;
  double worst = 0;
  long count = 0;
};

void FrameLatency(benchmark::State& state) {
  Pooling pooling;
  RCPtr<LNotificationCenter> center = LNotificationCenterManager::GetInstance()->GetCenter(u"bench-latency");
  RCPtr<LatencySink> sink(new LatencySink());
  sink->Register(center, u"NID_PARAM_MODULE_STATE_CHANGE");
  for (auto _ : state) {
    // Nothing sleeps here: the posts run back to back and ms only labels them, so the real part of
    // the latency is pure queue overhead.
    for (int ms = 0; ms < kFrameMs; ++ms) {
      center->PostNotification(u"NID_PARAM_MODULE_STATE_CHANGE",
                               RCPtr<LRefCountedObject>(new Stamp(ms, Steady::now())));
    }
    center->Process(true);
  }
  // The check avoids dividing by zero when nothing was delivered.
  state.counters["mean_ms"] = sink->count ? sink->total / static_cast<double>(sink->count) : 0;
  state.counters["max_ms"] = sink->worst;
  sink->UnregisterAll();
}

void DequeFrameLatency(benchmark::State& state) {
  std::mutex mutex;
  std::deque<RCPtr<Stamp>> queue;
  double total = 0;
  double worst = 0;
  long count = 0;
  for (auto _ : state) {
    for (int ms = 0; ms < kFrameMs; ++ms) {
      RCPtr<Stamp> stamp(new Stamp(ms, Steady::now()));
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(stamp);
    }
    // The whole batch is swapped out under one lock and measured outside it. The vector of stamps
    // is local to the iteration, so releasing them is timed too.
    std::deque<RCPtr<Stamp>> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(queue);
    }
    for (const RCPtr<Stamp>& stamp : taken) {
      const double real = std::chrono::duration<double, std::milli>(Steady::now() - stamp->posted).count();
      // Same formula as LatencySink uses, so the counters of the two benchmarks can be compared
      // directly.
      const double latency = kFrameMs - stamp->virtualMs + real;
      total += latency;
      worst = std::max(worst, latency);
      ++count;
    }
  }
  state.counters["mean_ms"] = count ? total / static_cast<double>(count) : 0;
  state.counters["max_ms"] = worst;
}

BENCHMARK(DequeFrameLatency);
BENCHMARK(FrameLatency);

}  // namespace

int main(int argc, char** argv) {
  // Each pair names the measured benchmark first and its baseline second. The strings must match
  // the registered names exactly, including the argument and "/real_time" where those were set;
  // Drain and FrameLatency have neither.
  return KrBench::RunWithRatios(argc, argv,
                                {{"Post/1/real_time", "DequePost/1/real_time"},
                                 {"Post/2/real_time", "DequePost/2/real_time"},
                                 {"Post/4/real_time", "DequePost/4/real_time"},
                                 {"Drain", "SendEach"},
                                 {"FrameLatency", "DequeFrameLatency"}});
}
