// A program that uses the machine service: this test process boots no
// machine of its own; it names a running kr4400-machine's socket, and its
// user-mode stand-ins (the setup API's interface lists, CreateFile,
// DeviceIoControl, Kernel Streaming pins and stream requests, the HKLM
// registry) reach the service's machine. Buffers are copied in and out as
// the I/O manager copies them: never past what the driver returned, never
// past the caller's buffer. The registry the service keeps comes back after
// a restart.
//
// Tests marked "child" run only as a process this suite starts (the
// variable KR_TEST_CHILD names what they do).
#include <gtest/gtest.h>

#include <ks.h>
#include <ksmedia.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <thread>

#include "DriverControlProtocol.h"
#include "ServiceProcess.h"
#include "kr_ks_pcm.h"
#include "kr_ks_user.h"
#include "kr_machine_link.h"
#include "kr_machine_protocol.h"
#include "ksuser.h"
#include "setupapi.h"
#include "windows.h"

// Allocations made by each thread of this process (every operator new
// comes here).
thread_local size_t tlAllocations = 0;
void* operator new(size_t size) {
  ++tlAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace MachineTest;
using namespace std::chrono_literals;
using namespace DriverControl;

const std::string kService = KR_MACHINE_SERVICE;
const std::string kSelf = KR_SELF;
constexpr DWORD kInvalidUserBuffer = 1784;  // ERROR_INVALID_USER_BUFFER

// Another process of this suite running one child test.
int RunChild(const std::string& test, const std::string& socket, std::string* output,
             const std::map<std::string, std::string>& more = {}) {
  std::map<std::string, std::string> env = more;
  env["KR_MACHINE_SOCKET"] = socket;
  env["KR_TEST_CHILD"] = test;
  return RunToEnd(kSelf, {"--gtest_filter=" + (test.find('.') == std::string::npos ? "Child." + test : test)},
                  output, env);
}

bool IsChild(const char* test) {
  const char* child = std::getenv("KR_TEST_CHILD");
  return child && std::string(child) == test;
}

// One service for the suite, its controller looped back.
class Service : public testing::Environment {
 public:
  static inline std::string socket = Unique("client-socket");
  static inline std::string registry = Unique("client-registry.txt");
  void SetUp() override {
    if (std::getenv("KR_TEST_CHILD")) return;  // a child uses its parent's
    ASSERT_TRUE(process_.Start(kService, {"--socket", socket, "--registry", registry, "--loopback"}));
    ASSERT_TRUE(process_.WaitForOutput("listening on", 60s)) << process_.Output();
    ::setenv("KR_MACHINE_SOCKET", socket.c_str(), 1);
  }
  void TearDown() override {
    if (std::getenv("KR_TEST_CHILD")) return;
    process_.Signal(SIGTERM);
    EXPECT_EQ(process_.Wait(60s), 0) << process_.Output();
    ::unlink(registry.c_str());
  }

 private:
  Process process_;
};
testing::Environment* const kService_ = testing::AddGlobalTestEnvironment(new Service);

template <class Text>
bool EndsWith(const Text& text, const Text& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The interfaces of a category as an application lists them: each one's
// path, and the friendly name in the interface's own key.
struct Interface {
  std::string path;
  std::u16string friendlyName;
};
std::vector<Interface> InterfacesOf(const GUID& category) {
  std::vector<Interface> found;
  HDEVINFO set = SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return found;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    std::vector<char> buffer(need);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr)) continue;
    Interface one{detail->DevicePath, {}};
    HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ);
    if (key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
      char16_t name[128] = {};
      DWORD size = sizeof name - sizeof name[0];
      if (RegQueryValueExW(key, u"FriendlyName", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size) ==
          ERROR_SUCCESS)
        one.friendlyName = name;
      RegCloseKey(key);
    }
    found.push_back(one);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

std::vector<std::string> PathsOf(const GUID& category) {
  std::vector<std::string> paths;
  for (const auto& i : InterfacesOf(category)) paths.push_back(i.path);
  return paths;
}

std::string PathEndingWith(const GUID& category, const std::string& tail) {
  for (const auto& p : PathsOf(category))
    if (EndsWith(p, tail)) return p;
  return {};
}

std::string ControlFilterPath() { return PathEndingWith(KSCATEGORY_TOPOLOGY, "{F4032BC1-5036-4556-A305-7022AD85A20F}"); }

TEST(ServiceClient, SeesTheServicesInterfaces) {
  EXPECT_TRUE(KrMachine::Remote());
  auto render = PathsOf(KSCATEGORY_RENDER);
  auto capture = PathsOf(KSCATEGORY_CAPTURE);
  // Out 1-2, Out 3-4, multichannel out, the combined filter; In 1-2, 3-4,
  // 5-6, multichannel in, the combined filter.
  EXPECT_EQ(render.size(), 4u);
  EXPECT_EQ(capture.size(), 5u);
  EXPECT_FALSE(ControlFilterPath().empty());
  EXPECT_EQ(KrKsUser::InterfacePaths(KSCATEGORY_RENDER), render);
  // The interfaces' keys are the service's: the driver wrote each filter's
  // friendly name there.
  for (const auto& i : InterfacesOf(KSCATEGORY_RENDER)) {
    EXPECT_FALSE(i.friendlyName.empty()) << i.path;
    EXPECT_EQ(EndsWith(i.friendlyName, std::u16string(u" Stereo Out 1-2")),
              EndsWith(i.path, std::string("STEREOOUT12")))
        << i.path;
  }
  // A path the service does not know is not found.
  HANDLE none = CreateFileA("\\\\?\\USB#no-such-device", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(none, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// The device information comes back whole and nothing past what the
// driver wrote reaches the caller's buffer; a buffer the driver refuses
// is left as it was.
TEST(ServiceClient, DeviceControlsAreCopiedInAndOutAsTheIoManagerCopiesThem) {
  HANDLE filter = CreateFileA(ControlFilterPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(filter, INVALID_HANDLE_VALUE) << GetLastError();
  KSPROPERTY property{KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_DEVICE_INFO, KSPROPERTY_TYPE_GET};
  std::vector<UCHAR> buffer(512, 0xAA);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &property, sizeof property, buffer.data(),
                              DWORD(buffer.size()), &returned, nullptr))
      << GetLastError();
  EXPECT_EQ(returned, sizeof(DeviceInfoBlock));
  DeviceInfoBlock block;
  std::memcpy(&block, buffer.data(), sizeof block);
  EXPECT_EQ(block.InputChannels, 6u);
  EXPECT_EQ(block.OutputChannels, 4u);
  EXPECT_EQ(block.ProductId, 0x4400u);
  for (size_t i = sizeof block; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAA) << i;
  UCHAR small[343];
  std::memset(small, 0x55, sizeof small);
  EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &property, sizeof property, small, sizeof small,
                               &returned, nullptr));
  EXPECT_EQ(small[0], 0x55);
  // A set carries its value in the output buffer: the rate the device runs at
  // is accepted again.
  ULONG rate = 0;
  KSPROPERTY get{KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE, KSPROPERTY_TYPE_GET};
  ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &get, sizeof get, &rate, sizeof rate, &returned, nullptr));
  EXPECT_EQ(rate, 44100u);
  KSPROPERTY set{KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE, KSPROPERTY_TYPE_SET};
  EXPECT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &set, sizeof set, &rate, sizeof rate, &returned, nullptr))
      << GetLastError();
  EXPECT_TRUE(CloseHandle(filter));
  // The handle is gone with its close.
  EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &get, sizeof get, &rate, sizeof rate, &returned, nullptr));
}

// Pins made on the service's filters stream through it: written frames are
// taken, read frames come back with the captured bytes (the controller plays
// its outputs back into its inputs, so the tone written comes back).
struct PinRun {
  int peak = 0;
  ULONG bytesRead = 0;
  int writeFailures = 0;
};

void StreamPins(PinRun* run) {
  const std::string renderPath = PathEndingWith(KSCATEGORY_RENDER, "STEREOOUT12");
  const std::string capturePath = PathEndingWith(KSCATEGORY_CAPTURE, "STEREOIN12");
  ASSERT_FALSE(renderPath.empty());
  ASSERT_FALSE(capturePath.empty());
  HANDLE renderFilter = CreateFileA(renderPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
  HANDLE captureFilter = CreateFileA(capturePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     0, nullptr);
  ASSERT_NE(renderFilter, INVALID_HANDLE_VALUE);
  ASSERT_NE(captureFilter, INVALID_HANDLE_VALUE);
  HANDLE render = INVALID_HANDLE_VALUE, capture = INVALID_HANDLE_VALUE;
  KrKs::PcmPinConnect out = KrKs::PcmConnection(0, 2, 16, 44100);
  KrKs::PcmPinConnect in = KrKs::PcmConnection(1, 2, 16, 44100);
  ASSERT_EQ(KsCreatePin(renderFilter, &out.connect, GENERIC_READ | GENERIC_WRITE, &render), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(KsCreatePin(captureFilter, &in.connect, GENERIC_READ | GENERIC_WRITE, &capture), DWORD(ERROR_SUCCESS));
  auto setState = [](HANDLE pin, KSSTATE state) {
    KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    DWORD returned = 0;
    return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state, &returned, nullptr) != 0;
  };
  for (HANDLE pin : {capture, render})
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_TRUE(setState(pin, s));

  constexpr ULONG kFrameBytes = 441 * 4;
  std::atomic<bool> running{true};
  std::atomic<int> writeFailures{0};
  std::thread player([&] {
    std::vector<int16_t> tone(kFrameBytes / 2);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t((i / 2) % 100 < 50 ? 8000 : -8000);
    while (running) {
      KSSTREAM_HEADER h[2] = {};
      for (auto& x : h) {
        x.Size = sizeof x;
        x.Data = tone.data();
        x.FrameExtent = x.DataUsed = kFrameBytes;
        x.PresentationTime.Numerator = x.PresentationTime.Denominator = 1;
      }
      DWORD returned = 0;
      if (!DeviceIoControl(render, IOCTL_KS_WRITE_STREAM, nullptr, 0, h, sizeof h, &returned, nullptr)) {
        // The request under way when the pins stop is handed back unplayed.
        if (running) ++writeFailures;
        std::this_thread::sleep_for(10ms);
      } else {
        EXPECT_EQ(returned, sizeof h);
      }
    }
  });
  for (int request = 0; request < 2000 && run->peak < 4000; ++request) {
    std::vector<int16_t> frame(kFrameBytes / 2 + 8, 0x7777);
    KSSTREAM_HEADER h{};
    h.Size = sizeof h;
    h.Data = frame.data();
    h.FrameExtent = kFrameBytes;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(capture, IOCTL_KS_READ_STREAM, nullptr, 0, &h, sizeof h, &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(returned, sizeof h);
    ASSERT_LE(h.DataUsed, kFrameBytes);
    run->bytesRead += h.DataUsed;
    for (ULONG i = 0; i < h.DataUsed / 2; ++i) run->peak = std::max(run->peak, std::abs(int(frame[i])));
    // Nothing is written past the frame's extent.
    for (size_t i = kFrameBytes / 2; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0x7777);
  }
  running = false;
  for (HANDLE pin : {render, capture})
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) setState(pin, s);
  player.join();
  run->writeFailures = writeFailures.load();
  // A stream request whose header is malformed is refused on this side.
  KSSTREAM_HEADER bad{};
  bad.Size = sizeof bad + 8;
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(capture, IOCTL_KS_READ_STREAM, nullptr, 0, &bad, sizeof bad, &returned, nullptr));
  for (HANDLE h : {render, capture, renderFilter, captureFilter}) EXPECT_TRUE(CloseHandle(h));
}

TEST(ServiceClient, PinsStreamThroughTheService) {
  PinRun run;
  ASSERT_NO_FATAL_FAILURE(StreamPins(&run));
  EXPECT_GT(run.bytesRead, 0u);
  EXPECT_GE(run.peak, 4000) << "the tone played came back through the loop";
  EXPECT_EQ(run.writeFailures, 0);
}

// The driver maps a direct client's buffers from the client's pages: pages
// from VirtualAlloc are shared with the service and taken; any other
// address of the client is refused by the probe, and the service goes on.
TEST(ServiceClient, OnlySharedPagesAreMappedForTheDriver) {
  HANDLE filter = CreateFileA(ControlFilterPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  auto set = [&](const GUID& set, ULONG id, void* data, ULONG size) {
    KSPROPERTY p{set, id, KSPROPERTY_TYPE_SET};
    DWORD returned = 0;
    return DeviceIoControl(filter, IOCTL_KS_PROPERTY, &p, sizeof p, data, size, &returned, nullptr) ? DWORD(0)
                                                                                                     : GetLastError();
  };
  ULONG frames = 256;
  ASSERT_EQ(set(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, &frames, sizeof frames), 0u);
  std::vector<int32_t> heap(2 * frames);
  ClientBufferRecord record{};
  record.HalfLength = 4 * frames;
  record.Buffers[0][0] = reinterpret_cast<ULONG_PTR>(heap.data());
  record.Buffers[0][1] = reinterpret_cast<ULONG_PTR>(heap.data() + frames);
  EXPECT_EQ(set(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, &record, sizeof record),
            kInvalidUserBuffer);
  auto* shared = static_cast<int32_t*>(VirtualAlloc(nullptr, 8 * frames, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(shared) % 4096, 0u);
  record.Buffers[0][0] = reinterpret_cast<ULONG_PTR>(shared);
  record.Buffers[0][1] = reinterpret_cast<ULONG_PTR>(shared + frames);
  EXPECT_EQ(set(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, &record, sizeof record), 0u);
  // Past the shared page's end: refused.
  ClientBufferRecord past{};
  past.HalfLength = 4 * frames;
  past.Buffers[0][0] = reinterpret_cast<ULONG_PTR>(shared + 1024 - frames / 2);
  EXPECT_EQ(set(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS, &past, sizeof past),
            kInvalidUserBuffer);
  ULONG one = 1;
  set(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS, &one, sizeof one);
  EXPECT_TRUE(CloseHandle(filter));
  EXPECT_TRUE(VirtualFree(shared, 0, MEM_RELEASE));
}

// The status text the running service shows (asked over its socket, as
// kr4400-machine --status asks it).
std::string ServiceStatus() {
  std::vector<uint8_t> reply;
  if (!KrMachine::CallAt(Service::socket, KrMachine::kStatus, {}, &reply)) return {};
  KrMachine::Reader r(reply);
  std::string text(r.Bytes());
  return r.Done() ? text : std::string();
}

bool WaitForStatus(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (ServiceStatus().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

const std::string kHost = KR_ASIO_HOST;

// The buffer switches a host's run delivered (-1: it did not stream). How
// late they came depends on this machine's load in real time, so a run is
// judged by whether it streamed, never by its timing.
long SwitchesStreamed(const std::string& output) {
  size_t at = output.find("Streamed: ");
  return at == std::string::npos ? -1 : std::atol(output.c_str() + at + 10);
}

// What the simulator front end's application showed in its run as the
// service's client: its status reports (the service's lines of each second)
// and the counters of its application's line.
struct SimulatorRun {
  std::vector<std::string> statusLines;  // each second's "t=" and "device:" lines
  struct Counts {
    unsigned long long written = 0, read = 0, failed = 0;
  };
  std::vector<Counts> counts;
};

SimulatorRun ReadSimulatorRun(const std::string& output) {
  SimulatorRun run;
  std::istringstream in(output);
  bool running = false;  // after the application's headline
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("application: ", 0) == 0) running = true;
    if (!running) continue;
    if (line.rfind("t=", 0) == 0 || line.rfind("  device: ", 0) == 0) run.statusLines.push_back(line);
    SimulatorRun::Counts c;
    if (std::sscanf(line.c_str(), "  application  written %llu  read %llu  failed requests %llu", &c.written,
                    &c.read, &c.failed) == 3)
      run.counts.push_back(c);
  }
  return run;
}

const std::string kSim = KR_SIM;

// Hosts and an application in other processes share the device: a second
// host is refused while the first streams (the first holds the control
// filter unshared), this process's pins play beside it, then the simulator
// front end's application does (a client of the service: it boots no
// machine), and everyone sees the buffer size and rate the first host set.
TEST(ServiceClient, HostsAndPinsInOtherProcessesShareOneDevice) {
  const std::map<std::string, std::string> env = {{"KR_MACHINE_SOCKET", Service::socket}};
  std::string output;
  ASSERT_EQ(RunToEnd(kHost, {"--register", KR_VANTOR}, &output, env), 0) << output;
  Process first;
  // Until interrupted: it streams through everything below.
  ASSERT_TRUE(first.Start(kHost, {"--seconds", "0", "--buffer", "256"}, env));
  ASSERT_TRUE(WaitForStatus("streaming", 60s)) << first.Output();
  Process second;
  ASSERT_TRUE(second.Start(kHost, {"--seconds", "1", "--buffer", "128"}, env));
  EXPECT_NE(second.Wait(60s), 0);
  EXPECT_NE(second.Output().find("already in use"), std::string::npos) << second.Output();
  // The control filter is the first host's alone; what the device runs
  // with is the same for everyone.
  HANDLE filter = CreateFileA(ControlFilterPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(filter, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  const std::string status = ServiceStatus();
  EXPECT_NE(status.find("streaming, 44100 Hz, buffer 256 frames"), std::string::npos) << status;
  PinRun run;
  ASSERT_NO_FATAL_FAILURE(StreamPins(&run));
  EXPECT_GE(run.peak, 4000);

  // The third process: kr4400-sim's application on the same filters (so
  // after this process's pins closed them), a few seconds beside the host.
  std::string sim;
  EXPECT_EQ(RunToEnd(kSim, {"3"}, &sim, env), 0) << sim;
  EXPECT_NE(sim.find("a client of the running machine service"), std::string::npos) << sim;
  EXPECT_NE(sim.find("16-bit, 44100 Hz, user mode"), std::string::npos) << sim;
  const SimulatorRun simulated = ReadSimulatorRun(sim);
  ASSERT_GE(simulated.counts.size(), 2u) << sim;
  for (size_t i = 0; i < simulated.counts.size(); ++i) {
    EXPECT_EQ(simulated.counts[i].failed, 0u) << "second " << i + 1 << "\n" << sim;
    if (i == 0) continue;
    EXPECT_GT(simulated.counts[i].written, simulated.counts[i - 1].written) << "second " << i + 1 << "\n"
                                                                            << sim;
    EXPECT_GT(simulated.counts[i].read, simulated.counts[i - 1].read) << "second " << i + 1 << "\n" << sim;
  }
  // Each second the device streamed at the first host's buffer size and
  // rate, the host's direct client and the application's two pins active
  // together (a pin is inactive for a moment after a stream restart, which
  // a late period under this machine's load may bring: one second of them
  // all is asked for, not every one).
  ASSERT_EQ(simulated.statusLines.size(), 2 * simulated.counts.size()) << sim;
  size_t together = 0;
  for (const std::string& line : simulated.statusLines) {
    if (line.rfind("t=", 0) == 0)
      together += line.find("clients 3 active") != std::string::npos;
    else
      EXPECT_NE(line.find("streaming, 44100 Hz, buffer 256 frames"), std::string::npos) << line;
  }
  EXPECT_GE(together, 1u) << sim;
  // The host streams on after the application is gone.
  const std::string after = ServiceStatus();
  EXPECT_NE(after.find("clients 1 active"), std::string::npos) << after;
  EXPECT_NE(after.find("streaming, 44100 Hz, buffer 256 frames"), std::string::npos) << after;

  ASSERT_TRUE(first.Signal(SIGINT));
  EXPECT_NE(first.Wait(60s), -1);
  EXPECT_GT(SwitchesStreamed(first.Output()), 0) << first.Output();
  EXPECT_NE(first.Output().find("Sample rate: 44100"), std::string::npos) << first.Output();
  EXPECT_NE(first.Output().find("Latencies at 256 frames: input 366, output 808 frames"), std::string::npos)
      << first.Output();
}

// The machine's options belong to the service a client finds running: the
// simulator front end refuses them there, and nothing streams.
TEST(ServiceClient, TheSimulatorLeavesTheMachinesOptionsToTheService) {
  const std::map<std::string, std::string> env = {{"KR_MACHINE_SOCKET", Service::socket}};
  const std::vector<std::vector<std::string>> cases = {{"--loopback"}, {"--full-speed"}, {"--drift", "20"}};
  for (const auto& options : cases) {
    std::vector<std::string> args = {"1"};
    args.insert(args.end(), options.begin(), options.end());
    std::string output;
    EXPECT_EQ(RunToEnd(kSim, args, &output, env), 2) << output;
    EXPECT_NE(output.find(options[0] + ": the machine is the running machine service's"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("application"), std::string::npos) << output;
  }
}

// The headless panel beside the application reaches the service's device
// through the side door, and its waits run in real time although no
// machine runs in that process (on a clock nothing moves they never end).
TEST(ServiceClient, TheSimulatorsPanelReachesTheServicesDevice) {
  const std::map<std::string, std::string> env = {{"KR_MACHINE_SOCKET", Service::socket}};
  std::string output;
  ASSERT_EQ(RunToEnd(kSim, {"2", "--panel"}, &output, env), 0) << output;
  EXPECT_NE(output.find("panel: connection state 3 (connected)"), std::string::npos) << output;
  EXPECT_NE(output.find("panel: parameter 4 sample rate = 44100"), std::string::npos) << output;
  EXPECT_EQ(ReadSimulatorRun(output).counts.size(), 2u) << output;
}

// A device control of a thread that made one before allocates nothing in
// this process: the request a host's buffer switch makes (its position, its
// finished half) costs a round trip to the service and no more.
TEST(ServiceClient, ARepeatedDeviceControlAllocatesNothingHere) {
  HANDLE filter = CreateFileA(ControlFilterPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(filter, INVALID_HANDLE_VALUE) << GetLastError();
  auto ask = [&](ULONG id) {
    KSPROPERTY property{KSPROPSETID_DriverControl, id, KSPROPERTY_TYPE_GET};
    ULONG value = 0;
    DWORD returned = 0;
    BOOL done = DeviceIoControl(filter, IOCTL_KS_PROPERTY, &property, sizeof property, &value, sizeof value,
                                &returned, nullptr);
    return done && returned == sizeof value ? value : 0u;
  };
  ASSERT_EQ(ask(KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE), 44100u);
  ASSERT_NE(ask(KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE), 0u);
  const size_t before = tlAllocations;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(ask(KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE), 44100u);
    ASSERT_NE(ask(KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE), 0u);
  }
  EXPECT_EQ(tlAllocations - before, 0u);
  CloseHandle(filter);
}

// A host killed while it streams is cleaned up as its handles' closes would
// clean up: the driver's direct client goes, and another host streams.
TEST(ServiceClient, AKilledHostIsCleanedUp) {
  const std::map<std::string, std::string> env = {{"KR_MACHINE_SOCKET", Service::socket}};
  std::string output;
  ASSERT_EQ(RunToEnd(kHost, {"--register", KR_VANTOR}, &output, env), 0) << output;
  Process host;
  ASSERT_TRUE(host.Start(kHost, {"--seconds", "60", "--buffer", "256"}, env));
  ASSERT_TRUE(WaitForStatus("streaming", 60s)) << host.Output();
  const std::string filterPath = ControlFilterPath();
  ASSERT_FALSE(filterPath.empty());
  // From the kill on, the service is polled over its own socket and the
  // control filter is tried as the next host opens it (unshared), until
  // the direct client is gone and the filter opens; how long each took is
  // recorded, not judged (it depends on this machine's load).
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.Signal(SIGKILL));
  std::chrono::steady_clock::duration gone{}, opened{};
  bool clientGone = false, filterOpened = false;
  const auto limit = killed + 60s;
  while ((!clientGone || !filterOpened) && std::chrono::steady_clock::now() < limit) {
    if (!clientGone && ServiceStatus().find("clients 0 active") != std::string::npos) {
      clientGone = true;
      gone = std::chrono::steady_clock::now() - killed;
    }
    if (!filterOpened) {
      HANDLE filter = CreateFileA(filterPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (filter != INVALID_HANDLE_VALUE) {
        filterOpened = true;
        opened = std::chrono::steady_clock::now() - killed;
        CloseHandle(filter);
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(clientGone) << ServiceStatus();
  ASSERT_TRUE(filterOpened);
  host.Wait(10s);
  EXPECT_NE(ServiceStatus().find("idle"), std::string::npos);
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  RecordProperty("direct_client_gone_ms", std::to_string(ms(gone)));
  RecordProperty("device_opened_ms", std::to_string(ms(opened)));
  std::printf("direct client gone %.1f ms, the control filter opened %.1f ms after the kill\n", ms(gone), ms(opened));
  RunToEnd(kHost, {"--seconds", "1", "--buffer", "256"}, &output, env);
  EXPECT_GT(SwitchesStreamed(output), 0) << output;
}

// HKEY_LOCAL_MACHINE is the service's: the installer's values are there, a
// value written reaches the service's file; the current user's keys stay
// in this process.
TEST(ServiceClient, LocalMachineKeysAreTheServicesAndSavedOnChange) {
  HKEY driver = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Halvorn\\Audio\\Drivers\\{f4032bc1-5036-4556-a305-7022ad85a20f}",
                          0, KEY_READ, &driver),
            ERROR_SUCCESS);
  char text[512];
  DWORD size = sizeof text, type = 0;
  EXPECT_EQ(RegQueryValueExA(driver, "DeviceInterfaceLib", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_STREQ(text, "Ferrant.dll");
  RegCloseKey(driver);

  HKEY mine = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\KrClientTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &mine, &disposition),
            ERROR_SUCCESS);
  DWORD value = 0x1234;
  ASSERT_EQ(RegSetValueExA(mine, "Written", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  DWORD back = 0;
  size = sizeof back;
  EXPECT_EQ(RegQueryValueExA(mine, "Written", nullptr, &type, reinterpret_cast<BYTE*>(&back), &size), ERROR_SUCCESS);
  EXPECT_EQ(back, 0x1234u);
  char name[64];
  DWORD length = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(HKEY_LOCAL_MACHINE, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(mine);

  HKEY user = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\KrClientTestUser", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &user, &disposition),
            ERROR_SUCCESS);
  RegCloseKey(user);
  // The service saves the change (its loop looks ten times a second).
  std::string saved;
  for (int i = 0; i < 500 && saved.find("KrClientTest]") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    saved = ReadText(Service::registry);
  }
  EXPECT_NE(saved.find("[Machine\\Software\\KrClientTest]\n\"Written\"=dword:00001234"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("KrClientTestUser"), std::string::npos);
}

// The output latency kr4400-machine --status shows.
int OutputLatency(const std::string& socket) {
  std::string status;
  if (RunToEnd(kService, {"--socket", socket, "--status"}, &status) != 0) return -1;
  size_t at = status.find(" / out ");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 7);
}

// What a program wrote before the service restarted is there after it; so
// is the per-device setting the driver writes when its device stops (at
// the service's stop), which the device reads when it starts again.
TEST(ServiceClient, TheRegistrySurvivesARestart) {
  const std::string socket = Unique("restart-socket");
  const std::string registry = Unique("restart-registry.txt");
  // The controller's value in the driver's key: its hardware ID and where it
  // is plugged.
  const std::string setting = "\"USB\\\\VID_2B7A&PID_4400.0.20.0.1.0.0.0.0.0\"=dword:";
  std::string output;
  int latencyBefore = -1;
  {
    Process service;
    ASSERT_TRUE(service.Start(kService, {"--socket", socket, "--registry", registry}));
    ASSERT_TRUE(service.WaitForOutput("listening on", 60s)) << service.Output();
    ASSERT_EQ(ReadText(registry).find(setting), std::string::npos);
    ASSERT_EQ(RunChild("WriteSetting", socket, &output), 0) << output;
    latencyBefore = OutputLatency(socket);
    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(60s), 0) << service.Output();
  }
  std::string saved = ReadText(registry);
  const size_t at = saved.find(setting);
  ASSERT_NE(at, std::string::npos) << saved;
  EXPECT_EQ(saved.substr(at + setting.size(), 8), "00000003") << "the default the device started with";
  // As a device that ran with a longer setting would have left it.
  saved.replace(at + setting.size(), 8, "00000006");
  { std::ofstream(registry, std::ios::trunc) << saved; }
  {
    Process service;
    ASSERT_TRUE(service.Start(kService, {"--socket", socket, "--registry", registry}));
    ASSERT_TRUE(service.WaitForOutput("listening on", 60s)) << service.Output();
    EXPECT_EQ(RunChild("ReadSetting", socket, &output), 0) << output;
    EXPECT_GT(OutputLatency(socket), latencyBefore) << "the longer setting lengthens the output latency";
    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(60s), 0) << service.Output();
  }
  EXPECT_NE(ReadText(registry).find(setting + "00000006"), std::string::npos);
  ::unlink(registry.c_str());
}

const char* const kSettingKey = "Software\\Halvorn\\Audio\\KrRestartTest";

TEST(Child, WriteSetting) {
  if (!IsChild("WriteSetting")) GTEST_SKIP() << "run by TheRegistrySurvivesARestart";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD value = 77;
  ASSERT_EQ(RegSetValueExA(key, "ExtraBuffering", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST(Child, ReadSetting) {
  if (!IsChild("ReadSetting")) GTEST_SKIP() << "run by TheRegistrySurvivesARestart";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD value = 0, size = sizeof value, type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "ExtraBuffering", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 77u);
  RegCloseKey(key);
}

}  // namespace
