// The ASIO buffer switch delivered across processes: the streaming driver
// sets its half event in the machine service (kr4400-machine), the ASIO
// driver's streaming thread in the host process wakes and calls the host's
// bufferSwitch. Against the same switch with the driver in the host's own
// process (the host boots its embedded machine).
//
// Both cases run the same host program (this one, started with --host),
// loading the ASIO driver through COM and streaming 64-frame buffers at
// 44100 Hz; the time from the half event's set (a probe in front of the
// kernel's KeSetEvent, preloaded into whichever process runs the driver) to
// the bufferSwitch entry is taken per switch. Time per iteration is the p99
// latency, so the ratio below is of the p99s; p50, p99.9 and max are
// counters.
//
// SwitchInProcess (baseline): the host boots its own machine.
// SwitchAcrossProcesses: the host talks to a service this program started
// on a socket of its own.
//
// KR_MACHINE_BENCH_SWITCHES sets the number of switches per case (default
// 20000, about 29 s each).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../Asio/ComStream.h"
#include "../Framework/BenchRatio.h"
#include "SimMachine.h"
#include "kr_win32.h"
#include "windows.h"

namespace {

constexpr double kRate = 44100;
constexpr ASIOLong kFrames = 64;
constexpr size_t kWarmUp = 200;  // switches left out of the figures
constexpr const char* kClassId = "{F4032BC1-5036-4556-A305-7022AD85A20F}";
KR_DEFINE_GUID(kVantorClass, 0xF4032BC1, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2, 0x0F);

std::string gSelf;  // this program

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

size_t Switches() {
  const char* text = std::getenv("KR_MACHINE_BENCH_SWITCHES");
  long n = text ? std::atol(text) : 20000;
  return static_cast<size_t>(std::max<long>(n, static_cast<long>(kWarmUp) + 100));
}

// ---- the host (this program with --host) --------------------------------------

std::atomic<int64_t>* g_lastSet = nullptr;  // the probe's file
std::vector<int64_t> g_latency;             // preallocated: the callback only stores
std::atomic<size_t> g_count{0};
HANDLE g_done = nullptr;

void HostSwitch(ASIOLong, ASIOBool) {
  int64_t now = NowNs();
  size_t i = g_count.load(std::memory_order_relaxed);
  if (i >= g_latency.size()) return;
  g_latency[i] = now - g_lastSet->load(std::memory_order_acquire);
  g_count.store(i + 1, std::memory_order_release);
  if (i + 1 == g_latency.size()) SetEvent(g_done);
}
ASIOTime* HostSwitchTimeInfo(ASIOTime* t, ASIOLong half, ASIOBool direct) {
  HostSwitch(half, direct);
  return t;
}
void HostRate(ASIOSampleRate) {}
ASIOLong HostMessage(ASIOLong selector, ASIOLong, void*, double*) { return selector == kAsioSupportsTimeInfo ? 1 : 0; }

bool SetString(HKEY root, const std::string& key, const char* name, const std::string& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(h);
  return ok;
}

// Streams `switches` buffer switches and writes their latencies (ns) to
// out. embedded: the driver runs in this process.
int Host(bool embedded, const std::string& probe, const std::string& out, size_t switches) {
  int fd = ::open(probe.c_str(), O_RDWR);
  void* p = fd >= 0 ? ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (fd >= 0) ::close(fd);
  if (p == MAP_FAILED) return 2;
  g_lastSet = static_cast<std::atomic<int64_t>*>(p);
  if (embedded) {
    Sim::MachineOptions options;
    options.realTime = true;
    options.install.softwarePath = KrWin32::ProgramFolder();
    if (!Sim::Machine::Boot(options)) return 3;
  }
  int code = 4;
  if (SetString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClassId + "\\InprocServer32", nullptr,
                KrWin32::ProgramFolder() + "\\Vantor.dll")) {
    ASIOCallbacks callbacks{HostSwitch, HostRate, HostMessage, HostSwitchTimeInfo};
    g_latency.assign(switches, 0);
    g_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (KrBench::StreamThroughCom(kVantorClass, kRate, kFrames, &callbacks, g_done, switches)) code = 0;
    CloseHandle(g_done);
  }
  if (embedded) Sim::Machine::Shutdown();
  if (code == 0) {
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(g_latency.data()),
               static_cast<std::streamsize>(g_latency.size() * sizeof(int64_t)));
    if (!file) code = 5;
  }
  return code;
}

// ---- the benchmark ---------------------------------------------------------------

std::string Folder() { return gSelf.substr(0, gSelf.rfind('/')); }

pid_t Spawn(const std::vector<std::string>& args, const std::string& preload, const std::string& probe,
            const std::string& socket) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int quiet = ::open("/dev/null", O_WRONLY);
  if (quiet >= 0) ::dup2(quiet, 1);
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv("KR_SWITCH_PROBE", probe.c_str(), 1);
  ::setenv("KR_MACHINE_SOCKET", socket.c_str(), 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int WaitFor(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double Percentile(std::vector<int64_t> v, double p) {
  size_t k = std::min(static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1, v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

void Switch(benchmark::State& state) {
  const bool across = state.range(0) != 0;
  const size_t switches = Switches();
  const std::string tag = "/tmp/kr4400-switch-bench-" + std::to_string(::getpid());
  const std::string probe = tag + ".probe", out = tag + ".samples", socket = tag + ".sock";
  const std::string preload = Folder() + "/libKrSwitchProbe.so";
  for (auto _ : state) {
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("the probe's file could not be made");
      return;
    }
    ::close(fd);
    pid_t service = -1;
    if (across) {
      service = Spawn({Folder() + "/kr4400-machine", "--socket", socket, "--registry", "none"}, preload, probe, socket);
      struct stat st {};
      for (int i = 0; i < 600 && ::stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The host preloads the probe only when the driver runs in it.
    pid_t host = Spawn({gSelf, "--host", across ? "service" : "embedded", probe, out, std::to_string(switches)},
                       across ? "" : preload, probe, across ? socket : "none");
    int code = WaitFor(host);
    if (service > 0) {
      ::kill(service, SIGTERM);
      WaitFor(service);
    }
    std::vector<int64_t> latency(switches);
    std::ifstream file(out, std::ios::binary);
    file.read(reinterpret_cast<char*>(latency.data()), static_cast<std::streamsize>(switches * sizeof(int64_t)));
    bool read = code == 0 && file.gcount() == static_cast<std::streamsize>(switches * sizeof(int64_t));
    ::unlink(probe.c_str());
    ::unlink(out.c_str());
    if (!read) {
      state.SkipWithError(("the host did not stream every switch (exit " + std::to_string(code) + ")").c_str());
      return;
    }
    latency.erase(latency.begin(), latency.begin() + kWarmUp);
    const double p99 = Percentile(latency, 0.99);
    state.SetIterationTime(p99 / 1e6);
    state.counters["p50_us"] = Percentile(latency, 0.5);
    state.counters["p99_us"] = p99;
    state.counters["p99.9_us"] = Percentile(latency, 0.999);
    state.counters["max_us"] = static_cast<double>(*std::max_element(latency.begin(), latency.end())) / 1000.0;
    state.counters["switches"] = static_cast<double>(switches);
  }
}
BENCHMARK(Switch)->ArgName("across")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  gSelf.assign(self, n > 0 ? static_cast<size_t>(n) : 0);
  if (argc == 6 && std::string(argv[1]) == "--host")
    return Host(std::string(argv[2]) == "embedded", argv[3], argv[4], static_cast<size_t>(std::atol(argv[5])));
  const size_t switches = Switches();
  std::printf("%zu buffer switches of %d frames at %.0f Hz per case; time per iteration is the p99 latency from the "
              "driver's half event to the host's bufferSwitch\n",
              switches, static_cast<int>(kFrames), kRate);
  return KrBench::RunWithRatios(
      argc, argv, {{"Switch/across:1/iterations:1/manual_time", "Switch/across:0/iterations:1/manual_time"}});
}
