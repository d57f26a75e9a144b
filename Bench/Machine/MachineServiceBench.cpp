// One synchronous KS property request (the control filter's sample rate,
// as the ASIO driver asks it) across processes, through a running machine
// service, against the same request in this program's own machine.
//
// PropertyInProcess (baseline): DeviceIoControl on the control filter of
// the machine this program booted.
// PropertyAcrossProcesses: the same request's message as a client process
// sends it to kr4400-machine (started by this program on a socket of its
// own), written and read here on the socket: the message, the service's
// decoding, the driver's handler, the reply.
// PropertyThroughClient: the whole request as a client process makes it:
// DeviceIoControl in a process of its own (this program with --client),
// whose stand-ins send it to the service; the child times kClientRequests
// requests and hands back the time per request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <ks.h>

#include "../Framework/BenchRatio.h"
#include "DriverControlProtocol.h"
#include "SimMachine.h"
#include "kr_machine_protocol.h"
#include "kr_win32.h"
#include "windows.h"

namespace {

using namespace KrMachine;
using namespace DriverControl;

std::string gControlPath;
std::string gSocket;

KSPROPERTY RateProperty() { return KSPROPERTY{KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE, KSPROPERTY_TYPE_GET}; }

void PropertyInProcess(benchmark::State& state) {
  HANDLE filter = CreateFileA(gControlPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (filter == INVALID_HANDLE_VALUE) {
    state.SkipWithError("the control filter did not open");
    return;
  }
  KSPROPERTY p = RateProperty();
  for (auto _ : state) {
    ULONG rate = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(filter, IOCTL_KS_PROPERTY, &p, sizeof p, &rate, sizeof rate, &returned, nullptr) ||
        rate == 0) {
      state.SkipWithError("the request failed");
      break;
    }
    benchmark::DoNotOptimize(rate);
  }
  CloseHandle(filter);
}

bool Ask(int fd, uint32_t kind, const std::vector<uint8_t>& request, std::vector<uint8_t>* reply) {
  uint32_t answered = 0;
  return SendFrame(fd, kind, request) && ReadFrame(fd, &answered, reply) && answered == kReply;
}

// True once the service's machine has its control filter to open (its
// socket listens before its device has started).
bool ServiceReady() {
  int fd = ConnectTo(gSocket);
  std::vector<uint8_t> reply;
  bool opened = fd >= 0 && Ask(fd, kHello, Writer().U32(kProtocolVersion).U32(64).U64(0).Data(), &reply) &&
                Ask(fd, kOpen, Writer().Text(gControlPath).U32(GENERIC_READ | GENERIC_WRITE).U32(0).Data(), &reply);
  if (opened) {
    Reader r(reply);
    opened = r.U32() == 0;
    uint64_t file = r.U64();
    // Closed before the cases open it again (unshared).
    if (opened) Ask(fd, kClose, Writer().U64(file).Data(), &reply);
  }
  if (fd >= 0) ::close(fd);
  return opened;
}

void PropertyAcrossProcesses(benchmark::State& state) {
  int fd = ConnectTo(gSocket);
  std::vector<uint8_t> reply;
  if (fd < 0 || !Ask(fd, kHello, Writer().U32(kProtocolVersion).U32(64).U64(0).Data(), &reply) ||
      !Ask(fd, kOpen, Writer().Text(gControlPath).U32(GENERIC_READ | GENERIC_WRITE).U32(0).Data(), &reply)) {
    state.SkipWithError("the service did not answer");
    if (fd >= 0) ::close(fd);
    return;
  }
  Reader opened(reply);
  uint32_t error = opened.U32();
  uint64_t file = opened.U64();
  if (error != 0) {
    state.SkipWithError("the control filter did not open in the service");
    ::close(fd);
    return;
  }
  KSPROPERTY p = RateProperty();
  ULONG rate = 0;
  for (auto _ : state) {
    Writer w;
    w.U64(file).U32(IOCTL_KS_PROPERTY).Bytes(&p, sizeof p).U32(sizeof rate).Bytes(&rate, sizeof rate).U32(0);
    if (!Ask(fd, kControl, w.Data(), &reply)) {
      state.SkipWithError("the request failed");
      break;
    }
    Reader r(reply);
    if (r.U32() != 0 || r.U32() != sizeof rate) {
      state.SkipWithError("the request was refused");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  ::close(fd);
}

constexpr int kClientRequests = 100000;
constexpr int kClientWarmUp = 1000;

// The client process: the requests through its stand-ins; prints the mean
// time per request in ns (0 when a request failed).
int Client(const std::string& controlPath) {
  HANDLE filter = CreateFileA(controlPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (filter == INVALID_HANDLE_VALUE) return 2;
  KSPROPERTY p = RateProperty();
  auto request = [&] {
    ULONG rate = 0;
    DWORD returned = 0;
    return DeviceIoControl(filter, IOCTL_KS_PROPERTY, &p, sizeof p, &rate, sizeof rate, &returned, nullptr) &&
           rate != 0;
  };
  for (int i = 0; i < kClientWarmUp; ++i)
    if (!request()) return 3;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClientRequests; ++i)
    if (!request()) return 3;
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  CloseHandle(filter);
  std::printf("%.1f\n", took.count() / kClientRequests);
  return 0;
}

std::string gSelf;

void PropertyThroughClient(benchmark::State& state) {
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("KR_MACHINE_SOCKET", gSocket.c_str(), 1);
      ::execl(gSelf.c_str(), gSelf.c_str(), "--client", gControlPath.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    double ns = std::atof(text.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ns <= 0) {
      state.SkipWithError("the client process failed");
      return;
    }
    state.SetIterationTime(ns / 1e9);
  }
  state.counters["requests"] = kClientRequests;
}

BENCHMARK(PropertyInProcess)->UseRealTime();
BENCHMARK(PropertyAcrossProcesses)->UseRealTime();
BENCHMARK(PropertyThroughClient)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--client") return Client(argv[2]);
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  gSelf.assign(self, length > 0 ? size_t(length) : 0);
  benchmark::Initialize(&argc, argv);
  gSocket = "/tmp/kr4400-bench-" + std::to_string(::getpid()) + ".sock";
  pid_t service = ::fork();
  if (service == 0) {
    int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, 1);
    ::execl(KR_MACHINE_SERVICE, KR_MACHINE_SERVICE, "--socket", gSocket.c_str(), "--registry", "none", nullptr);
    ::_exit(127);
  }
  Sim::MachineOptions options;
  options.realTime = true;
  options.install.softwarePath = KrWin32::ProgramFolder();
  Sim::Machine* machine = Sim::Machine::Boot(options);
  struct stat st {};
  for (int i = 0; i < 600 && ::stat(gSocket.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (machine) gControlPath = machine->ControlFilterPath();
  for (int i = 0; i < 600 && !gControlPath.empty() && !ServiceReady(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  KrBench::RatioReporter reporter(
      std::vector<std::pair<std::string, std::string>>{
          {"PropertyAcrossProcesses/real_time", "PropertyInProcess/real_time"},
          {"PropertyThroughClient/iterations:1/manual_time", "PropertyInProcess/real_time"}});
  if (machine && !gControlPath.empty()) benchmark::RunSpecifiedBenchmarks(&reporter);
  else std::fprintf(stderr, "the machine did not boot\n");
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  Sim::Machine::Shutdown();
  return 0;
}
