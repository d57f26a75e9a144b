// One synchronous KS property request (the control filter's sample rate,
// as the ASIO driver asks it) across processes, through a running machine
// service, against the same request in this program's own machine.
//
// PropertyInProcess (baseline): DeviceIoControl on the control filter of
// the machine this program booted.
// PropertyAcrossProcesses: the same request as a client process sends it
// to kr4400-machine (started by this program on a socket of its own): the
// request's message, the service's decoding, the driver's handler, the
// reply.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

BENCHMARK(PropertyInProcess)->UseRealTime();
BENCHMARK(PropertyAcrossProcesses)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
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
  KrBench::RatioReporter reporter(
      std::vector<std::pair<std::string, std::string>>{{"PropertyAcrossProcesses/real_time", "PropertyInProcess/real_time"}});
  if (machine && !gControlPath.empty()) benchmark::RunSpecifiedBenchmarks(&reporter);
  else std::fprintf(stderr, "the machine did not boot\n");
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  Sim::Machine::Shutdown();
  return 0;
}
