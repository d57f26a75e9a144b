// The ASIO buffer switch on the simulated machine in real time: the ASIO
// driver loaded through COM streams 64-frame buffers at 44100 Hz through the
// streaming driver on a plugged controller, for a host that does nothing but
// take the time in its bufferSwitch.
//
// SwitchLatency: from the moment the streaming driver sets the half event
// (seen by a probe in front of the kernel's KeSetEvent, the only caller
// with the half events' priority boost 8 while streaming) to the host's
// bufferSwitch entry: p50, p99, p99.9 and max, the switches that came later
// than one buffer period, the switch period's mean, standard deviation and
// largest deviation from the buffer period, and the ASIO driver's own CPU
// time per switch (the streaming thread's, the driver requests it makes
// included). Without and with real-time (FIFO) scheduling of every thread of
// the process, where the system permits it.
//
// EventWake (baseline of the same run): a thread waiting on an auto-reset
// event that another thread sets once per buffer period, through the same
// platform layer: set to wake, and the waiter's CPU per wake.
//
// KR_ASIO_BENCH_SWITCHES sets the number of switches per case (default
// 20000; 100000 takes about 2.5 minutes per case).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <wdm.h>

#include "../Framework/BenchRatio.h"
#include "ComStream.h"
#include "SimClock.h"
#include "SimMachine.h"
#include "SimRegistry.h"
#include "iasiodrv.h"
#include "kr_win32.h"
#include "objbase.h"

namespace {

constexpr double kRate = 44100;
constexpr ASIOLong kFrames = 64;
constexpr int64_t kPeriodNs = static_cast<int64_t>(kFrames * 1e9 / kRate);
constexpr KPRIORITY kHalfEventBoost = 8;
constexpr size_t kWarmUp = 200;  // switches left out of the figures

KR_DEFINE_GUID(kVantorClass, 0xF4032BC1, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2, 0x0F);

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

size_t Switches() {
  const char* text = std::getenv("KR_ASIO_BENCH_SWITCHES");
  long n = text ? std::atol(text) : 20000;
  return static_cast<size_t>(std::max<long>(n, static_cast<long>(kWarmUp) + 100));
}

std::atomic<int64_t> g_lastHalfEvent{0};

}  // namespace

// The probe: the streaming driver's KeSetEvent calls reach this definition
// first (the program exports it), which notes the time and calls the
// kernel's own.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  using Fn = LONG (*)(PRKEVENT, KPRIORITY, BOOLEAN);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_Z10KeSetEventP7_KEVENTih"));
  if (!next) {
    std::fprintf(stderr, "the kernel's KeSetEvent was not found\n");
    std::abort();
  }
  if (Increment == kHalfEventBoost) g_lastHalfEvent.store(NowNs(), std::memory_order_release);
  return next(Event, Increment, Wait);
}

namespace {

// What one case measured, per switch (preallocated: the callback only
// stores).
struct Samples {
  std::vector<int64_t> latency, entry, cpu;
  std::atomic<size_t> count{0};
  size_t wanted = 0;
  HANDLE done = nullptr;

  void Reset(size_t n) {
    latency.assign(n, 0);
    entry.assign(n, 0);
    cpu.assign(n, 0);
    count = 0;
    wanted = n;
  }
  void Take(int64_t now, int64_t set) {
    size_t i = count.load(std::memory_order_relaxed);
    if (i >= wanted) return;
    latency[i] = now - set;
    entry[i] = now;
    cpu[i] = ThreadCpuNs();
    count.store(i + 1, std::memory_order_release);
    if (i + 1 == wanted) SetEvent(done);
  }
};
Samples g_samples;

void HostSwitch(ASIOLong, ASIOBool) {
  g_samples.Take(NowNs(), g_lastHalfEvent.load(std::memory_order_acquire));
}
ASIOTime* HostSwitchTimeInfo(ASIOTime* t, ASIOLong half, ASIOBool direct) {
  HostSwitch(half, direct);
  return t;
}
void HostRate(ASIOSampleRate) {}
ASIOLong HostMessage(ASIOLong selector, ASIOLong, void*, double*) { return selector == kAsioSupportsTimeInfo ? 1 : 0; }

struct Figures {
  double p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
  double late = 0;
  double periodMean = 0, periodSd = 0, periodMaxDeviation = 0;
  double cpu = 0;  // microseconds per switch
};

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  k = std::min(k, v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

Figures Summarise(const Samples& s) {
  Figures f;
  const size_t n = s.count;
  if (n <= kWarmUp + 1) return f;
  std::vector<int64_t> latency(s.latency.begin() + kWarmUp, s.latency.begin() + static_cast<long>(n));
  f.p50 = Percentile(latency, 0.5);
  f.p99 = Percentile(latency, 0.99);
  f.p999 = Percentile(latency, 0.999);
  f.max = static_cast<double>(*std::max_element(latency.begin(), latency.end())) / 1000.0;
  for (int64_t l : latency) f.late += l > kPeriodNs ? 1 : 0;
  double sum = 0, squares = 0, deviation = 0;
  const size_t intervals = n - kWarmUp - 1;
  for (size_t i = kWarmUp + 1; i < n; ++i) {
    double d = static_cast<double>(s.entry[i] - s.entry[i - 1]) / 1000.0;
    sum += d;
    squares += d * d;
    deviation = std::max(deviation, std::fabs(d - static_cast<double>(kPeriodNs) / 1000.0));
  }
  f.periodMean = sum / static_cast<double>(intervals);
  f.periodSd = std::sqrt(std::max(0.0, squares / static_cast<double>(intervals) - f.periodMean * f.periodMean));
  f.periodMaxDeviation = deviation;
  f.cpu = static_cast<double>(s.cpu[n - 1] - s.cpu[kWarmUp]) / 1000.0 / static_cast<double>(intervals);
  return f;
}

void Report(benchmark::State& state, const Figures& f, size_t switches) {
  state.SetIterationTime(f.p50 / 1e6);
  state.counters["p50_us"] = f.p50;
  state.counters["p99_us"] = f.p99;
  state.counters["p99.9_us"] = f.p999;
  state.counters["max_us"] = f.max;
  state.counters["late"] = f.late;
  state.counters["period_us"] = f.periodMean;
  state.counters["period_sd_us"] = f.periodSd;
  state.counters["period_maxdev_us"] = f.periodMaxDeviation;
  state.counters["cpu_us"] = f.cpu;
  state.counters["switches"] = static_cast<double>(switches);
}

// Every thread of the process to the policy (threads created later inherit
// it from their creator). False when the system refuses.
bool ScheduleAll(int policy) {
  sched_param param{};
  param.sched_priority = policy == SCHED_FIFO ? sched_get_priority_min(SCHED_FIFO) + 10 : 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
    if (sched_setscheduler(tid, policy, &param) != 0) ok = false;
  }
  closedir(dir);
  return ok;
}

std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return KrWin32::PlatformPath(path.substr(0, path.rfind('/')));
}

void SwitchLatency(benchmark::State& state) {
  const bool realTime = state.range(0) != 0;
  const size_t wanted = Switches();
  for (auto _ : state) {
    if (realTime && !ScheduleAll(SCHED_FIFO)) {
      ScheduleAll(SCHED_OTHER);
      state.SkipWithError("real-time scheduling is not permitted here");
      return;
    }
    Sim::MachineOptions options;
    options.realTime = true;
    options.install.softwarePath = ProgramFolder();
    NTSTATUS status = 0;
    if (!Sim::Machine::Boot(options, &status)) {
      state.SkipWithError("the simulated machine did not boot");
      return;
    }
    std::string key =
        std::string(Sim::kClassesRoot) + "\\CLSID\\{F4032BC1-5036-4556-A305-7022AD85A20F}\\InprocServer32";
    Sim::Registry::Instance().CreateKey(key);
    Sim::Registry::Instance().SetString(key, Sim::RegView::Native, "", ProgramFolder() + "\\Vantor.dll");
    ASIOCallbacks callbacks{HostSwitch, HostRate, HostMessage, HostSwitchTimeInfo};
    g_samples.Reset(wanted);
    g_samples.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const bool streamed = KrBench::StreamThroughCom(kVantorClass, kRate, kFrames, &callbacks, g_samples.done, wanted);
    Sim::Machine::Shutdown();
    CloseHandle(g_samples.done);
    g_samples.done = nullptr;
    if (realTime) ScheduleAll(SCHED_OTHER);
    if (!streamed) {
      state.SkipWithError("the driver did not stream every switch");
      return;
    }
    Report(state, Summarise(g_samples), wanted);
  }
}
BENCHMARK(SwitchLatency)->ArgName("rt")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: a waiter woken once per buffer period through the platform's
// events.
void EventWake(benchmark::State& state) {
  const size_t wanted = Switches();
  for (auto _ : state) {
    Sim::Clock::Instance().SetMode(Sim::Clock::Mode::RealTime);
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_samples.Reset(wanted);
    g_samples.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int64_t> setAt{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
      while (!stop) {
        if (WaitForSingleObject(wake, 1000) != WAIT_OBJECT_0) continue;
        g_samples.Take(NowNs(), setAt.load(std::memory_order_acquire));
      }
    });
    int64_t next = NowNs();
    while (g_samples.count < wanted) {
      next += kPeriodNs;
      timespec t{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
      setAt.store(NowNs(), std::memory_order_release);
      SetEvent(wake);
    }
    stop = true;
    SetEvent(wake);
    waiter.join();
    CloseHandle(wake);
    CloseHandle(g_samples.done);
    g_samples.done = nullptr;
    Report(state, Summarise(g_samples), wanted);
  }
}
BENCHMARK(EventWake)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const size_t n = Switches();
  std::printf("%zu buffer switches of %d frames at %.0f Hz per case (%.0f s each)%s\n", n, static_cast<int>(kFrames),
              kRate, static_cast<double>(n) * kFrames / kRate,
              n < 100000 ? "; fewer than 100000 to keep the run short (KR_ASIO_BENCH_SWITCHES=100000 for the full "
                           "count)"
                         : "");
  std::printf("Time per iteration is the p50 latency; ratios below are of the p50 latencies.\n");
  return KrBench::RunWithRatios(argc, argv,
                                {{"SwitchLatency/rt:0/iterations:1/manual_time", "EventWake/iterations:1/manual_time"},
                                 {"SwitchLatency/rt:1/iterations:1/manual_time", "EventWake/iterations:1/manual_time"}});
}
