// asio-host: an ASIO test host. Loads the registered ASIO driver through
// CoCreateInstance on the simulated machine (real-time clock), lists its
// channels, sample rates, buffer sizes, latencies and clock sources, streams
// through it when asked to, and ends with PASS or FAIL.
//
// With --machine it boots the simulated machine itself, with the
// controller's outputs looped back to its inputs: the last output then
// carries the device's counter input as the host read it, so the looped
// input shows the delay of the whole path, and the status screen shows it
// next to the latencies the driver reports.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "HostOptions.h"
#include "Wav.h"
#include "SimClock.h"
#include "SimRegistry.h"
#if KR_HOST_MACHINE
#include "SimMachine.h"
#include "SimStreaming.h"
#include "SimUsbDevice.h"
#endif
#include "iasiodrv.h"
#include "kr_win32.h"
#include "objbase.h"

namespace {

bool g_verbose = false;

const char* ErrorName(ASIOError e) {
  switch (e) {
    case ASE_OK: return "ASE_OK";
    case ASE_SUCCESS: return "ASE_SUCCESS";
    case ASE_NotPresent: return "ASE_NotPresent";
    case ASE_HWMalfunction: return "ASE_HWMalfunction";
    case ASE_InvalidParameter: return "ASE_InvalidParameter";
    case ASE_InvalidMode: return "ASE_InvalidMode";
    case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing";
    case ASE_NoClock: return "ASE_NoClock";
    case ASE_NoMemory: return "ASE_NoMemory";
    default: return "?";
  }
}

void Log(const char* call, ASIOError e) {
  if (g_verbose) std::printf("  %s -> %s (%d)\n", call, ErrorName(e), static_cast<int>(e));
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The installer's step: the class's in-process server.
bool RegisterModule(const std::string& clsid, const std::string& module) {
  std::string key = "CLSID\\" + clsid + "\\InprocServer32";
  HKEY h = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
      ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                           static_cast<DWORD>(module.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(h);
  return ok;
}

volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

#if KR_HOST_MACHINE
// The folder of this program, in the platform's form.
std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return KrWin32::PlatformPath(path.substr(0, path.rfind('/')));
}
#endif

constexpr ASIOLong kLivePosition = 0x44673033;  // 'Dg03': positions from the driver

// What the streaming callbacks work with.
struct StreamState {
  IASIO* asio = nullptr;
  const AsioHost::Options* options = nullptr;
  ASIOLong bufferSize = 0;
  std::vector<ASIOBufferInfo> infos;
  AsioHost::Wav play;
  size_t playFrame = 0;
  AsioHost::Wav record;
  std::atomic<long> switches{0};
  std::atomic<long> repeatedHalves{0};
  std::atomic<long> lastHalf{-1};
  std::atomic<long> resetRequests{0};
  std::atomic<long> sizeChanges{0};
  long wanted = 0;  // switches before the host stops (0: no limit)
  HANDLE done = nullptr;
  double rate = 0;
  double sinePhase = 0;  // radians
  // The loop's marker (with --machine): the last output plays the counter
  // input; the looped input of that output brings it back.
  int counterInput = -1;  // index into infos
  int markerOutput = -1;  // index into infos
  int markerReturn = -1;  // index into infos
  uint32_t lastCounter = 0;
  std::atomic<long> counterBreaks{0};
  std::atomic<long> loopDelay{-1};  // frames
  // The driver's position at the last switch (time-info switches).
  bool positionKnown = false;
  unsigned long long position = 0;
  unsigned long long lastPosition = 0;
  std::atomic<long> lateSwitches{0};  // the position moved by more than the buffer

  double sineHz() const { return options ? options->sineHz : 0; }
};
StreamState g_stream;

ASIOLong HostMessage(ASIOLong selector, ASIOLong value, void*, double*) {
  if (g_verbose) std::printf("  asioMessage(%d, %d)\n", static_cast<int>(selector), static_cast<int>(value));
  switch (selector) {
    case kAsioSupportsTimeInfo:
      return 1;
    case kAsioResetRequest:
      ++g_stream.resetRequests;
      if (g_stream.done) SetEvent(g_stream.done);
      return 1;
    case kAsioBufferSizeChange:
      // The host takes the new size by starting over.
      ++g_stream.sizeChanges;
      if (g_stream.done) SetEvent(g_stream.done);
      return 1;
    default:
      return 0;
  }
}

void HostSwitch(ASIOLong half, ASIOBool) {
  StreamState& s = g_stream;
  if (!s.done || half < 0 || half > 1) return;
  if (s.lastHalf.exchange(half) == half) ++s.repeatedHalves;
  ASIOLong frames = s.bufferSize;
  if (s.positionKnown) {
    if (s.switches > 0 && s.position - s.lastPosition > static_cast<unsigned long long>(frames)) ++s.lateSwitches;
    s.lastPosition = s.position;
  }
  const double step = s.sineHz() * 2 * M_PI / (s.rate > 0 ? s.rate : 44100);
  int outputIndex = 0;
  for (size_t i = 0; i < s.infos.size(); ++i) {
    ASIOBufferInfo& info = s.infos[i];
    auto* buffer = static_cast<int32_t*>(info.buffers[half]);
    if (!buffer) continue;
    if (info.isInput) {
      continue;
    }
    int channel = outputIndex++;
    if (static_cast<int>(i) == s.markerOutput && s.counterInput >= 0) {
      std::memcpy(buffer, s.infos[static_cast<size_t>(s.counterInput)].buffers[half], static_cast<size_t>(frames) * 4);
      continue;
    }
    for (ASIOLong f = 0; f < frames; ++f) {
      int32_t v = 0;
      if (s.play.channels) {
        size_t at = (s.playFrame + static_cast<size_t>(f)) * s.play.channels + channel % s.play.channels;
        if (at < s.play.samples.size()) v = s.play.samples[at];
      } else if (s.sineHz() > 0) {
        v = static_cast<int32_t>(std::lround(std::sin(s.sinePhase + step * static_cast<double>(f)) * 0x3FFFFFFF));
      }
      buffer[f] = v;
    }
  }
  if (s.play.channels) s.playFrame += static_cast<size_t>(frames);
  if (s.sineHz() > 0) s.sinePhase = std::fmod(s.sinePhase + step * static_cast<double>(frames), 2 * M_PI);
#if KR_HOST_MACHINE
  if (s.counterInput >= 0) {
    // The counter input runs without a break from the second switch on (the
    // first comes before anything was captured); the marker's return shows
    // how far behind the counter it is.
    auto* counter = static_cast<const uint32_t*>(s.infos[static_cast<size_t>(s.counterInput)].buffers[half]);
    auto* back = static_cast<const uint32_t*>(s.infos[static_cast<size_t>(s.markerReturn)].buffers[half]);
    for (ASIOLong f = 0; f < frames; ++f) {
      if ((s.switches > 1 || (s.switches == 1 && f > 0)) && SimUsb::StreamingSide::DecodeCounter(counter[f]) !=
                                ((SimUsb::StreamingSide::DecodeCounter(s.lastCounter) + 1) & 0xFFFFFF))
        ++s.counterBreaks;
      s.lastCounter = counter[f];
    }
    if (back[frames - 1] != 0 && SimUsb::StreamingSide::DecodeChannel(back[frames - 1]) ==
                                     SimUsb::StreamingSide::DecodeChannel(counter[frames - 1]))
      s.loopDelay = static_cast<long>((SimUsb::StreamingSide::DecodeCounter(counter[frames - 1]) -
                                       SimUsb::StreamingSide::DecodeCounter(back[frames - 1])) & 0xFFFFFF);
  }
#endif
  if (s.record.channels) {
    for (ASIOLong f = 0; f < frames; ++f)
      for (ASIOBufferInfo& info : s.infos)
        if (info.isInput && info.buffers[half]) s.record.samples.push_back(static_cast<int32_t*>(info.buffers[half])[f]);
  }
  if (s.options->delayMs > 0) Sleep(static_cast<DWORD>(s.options->delayMs));
  if (!s.options->inhibitOutputReady) s.asio->outputReady();
  long n = ++s.switches;
  if (s.wanted > 0 && n >= s.wanted) SetEvent(s.done);
}
void HostRate(ASIOSampleRate rate) {
  if (g_verbose) std::printf("  sampleRateDidChange(%.0f)\n", rate);
}
ASIOTime* HostSwitchTimeInfo(ASIOTime* t, ASIOLong half, ASIOBool direct) {
  g_stream.position = (static_cast<unsigned long long>(t->timeInfo.samplePosition.hi) << 32) |
                      t->timeInfo.samplePosition.lo;
  g_stream.positionKnown = true;
  HostSwitch(half, direct);
  return t;
}

void ListChannels(IASIO* asio, bool input, ASIOLong count) {
  std::printf("%s channels: %d\n", input ? "Input" : "Output", static_cast<int>(count));
  for (ASIOLong c = 0; c < count; ++c) {
    ASIOChannelInfo info{};
    info.channel = c;
    info.isInput = input ? ASIOTrue : ASIOFalse;
    ASIOError e = asio->getChannelInfo(&info);
    Log("getChannelInfo", e);
    if (e != ASE_OK) continue;
    std::printf("  %2d  %-32s group %d type %d\n", static_cast<int>(c), info.name, static_cast<int>(info.channelGroup),
                static_cast<int>(info.type));
  }
}

// What the driver reported, for the status screen.
struct Reported {
  std::string driver;
  ASIOLong inputLatency = 0, outputLatency = 0;
  bool latencies = false;
};

// One screen of the stream's state (a line per second when not a terminal).
void PrintStatus(const AsioHost::Options& o, const Reported& r, double elapsed) {
  StreamState& s = g_stream;
  const bool screen = isatty(STDOUT_FILENO) != 0;
  const double rate = s.rate > 0 ? s.rate : 44100;
  const long switches = s.switches;
  const long delay = s.loopDelay;
  if (!screen) {
    std::printf("%.0f s: %.0f Hz, %d frames, %ld switches, %ld late, latency %d+%d reported", elapsed, s.rate,
                static_cast<int>(s.bufferSize), switches, s.lateSwitches.load(), static_cast<int>(r.inputLatency),
                static_cast<int>(r.outputLatency));
    if (delay >= 0) std::printf(", %ld measured", delay);
    std::printf("\n");
    std::fflush(stdout);
    return;
  }
  std::printf("\033[H\033[2J");
  std::printf("%s on the simulated machine%s\n\n", r.driver.c_str(), o.seconds == 0 ? " (Ctrl-C ends)" : "");
  std::printf("  elapsed          %.0f s", elapsed);
  if (o.seconds > 0) std::printf(" of %.0f", o.seconds);
  std::printf("\n  sample rate      %.0f Hz\n", s.rate);
  std::printf("  buffer size      %d frames (%.2f ms)\n", static_cast<int>(s.bufferSize), s.bufferSize * 1000.0 / rate);
  std::printf("  buffer switches  %ld (%.1f a second)\n", switches, elapsed > 0 ? switches / elapsed : 0.0);
  std::printf("  late switches    %ld\n", s.lateSwitches.load());
  if (s.counterInput >= 0) std::printf("  input breaks     %ld\n", s.counterBreaks.load());
  if (r.latencies)
    std::printf("  latency reported input %d + output %d = %d frames (%.2f ms)\n", static_cast<int>(r.inputLatency),
                static_cast<int>(r.outputLatency), static_cast<int>(r.inputLatency + r.outputLatency),
                (r.inputLatency + r.outputLatency) * 1000.0 / rate);
  if (delay >= 0)
    std::printf("  latency measured through the loopback %ld frames (%.2f ms)\n", delay, delay * 1000.0 / rate);
  else if (s.counterInput >= 0)
    std::printf("  latency measured through the loopback: not back yet\n");
  if (o.sineHz > 0) std::printf("  playing          a %.0f Hz sine\n", o.sineHz);
  if (!o.recordWav.empty()) std::printf("  recording        %s\n", o.recordWav.c_str());
  std::fflush(stdout);
}

// Streaming runs once the driver streams: buffers, start, stop, dispose.
bool Stream(IASIO* asio, const AsioHost::Options& o, ASIOLong inputs, ASIOLong outputs, ASIOLong preferred,
            Reported reported) {
  if (o.sampleRate) {
    ASIOError e = asio->setSampleRate(o.sampleRate);
    Log("setSampleRate", e);
    if (e != ASE_OK) {
      std::printf("setSampleRate(%.0f): %s\n", o.sampleRate, ErrorName(e));
      return false;
    }
  }
  std::vector<ASIOBufferInfo> infos;
  auto add = [&](bool input, const std::vector<long>& list, ASIOLong total) {
    if (list.empty())
      for (ASIOLong c = 0; c < total; ++c) infos.push_back({input ? ASIOTrue : ASIOFalse, c, {}});
    for (long c : list) infos.push_back({input ? ASIOTrue : ASIOFalse, static_cast<ASIOLong>(c), {}});
  };
  add(true, o.inputs, inputs);
  add(false, o.outputs, outputs);
  ASIOCallbacks callbacks{HostSwitch, HostRate, HostMessage, HostSwitchTimeInfo};
  ASIOLong size = o.bufferSize ? static_cast<ASIOLong>(o.bufferSize) : preferred;
  ASIOError e = asio->createBuffers(infos.data(), static_cast<ASIOLong>(infos.size()), size, &callbacks);
  Log("createBuffers", e);
  if (e != ASE_OK) {
    std::printf("createBuffers(%d channels, %d frames): %s\n", static_cast<int>(infos.size()), static_cast<int>(size),
                ErrorName(e));
    return false;
  }
  // The latencies of the size the host streams with.
  ASIOLong inLatency = 0, outLatency = 0;
  if (asio->getLatencies(&inLatency, &outLatency) == ASE_OK) {
    reported.latencies = true;
    reported.inputLatency = inLatency;
    reported.outputLatency = outLatency;
  }
  StreamState& s = g_stream;
  s.asio = asio;
  s.options = &o;
  s.bufferSize = size;
  s.infos = infos;
  if (o.machine) {
    // The controller loops output c back to input c; the first input past
    // the outputs carries its counter. The last output is the marker.
    auto find = [&](bool input, ASIOLong channel) {
      for (size_t i = 0; i < infos.size(); ++i)
        if ((infos[i].isInput != ASIOFalse) == input && infos[i].channelNum == channel) return static_cast<int>(i);
      return -1;
    };
    s.counterInput = find(true, outputs);
    s.markerOutput = find(false, outputs - 1);
    s.markerReturn = find(true, outputs - 1);
    if (s.counterInput < 0 || s.markerOutput < 0 || s.markerReturn < 0) s.counterInput = -1;
  }
  // Positions come from the driver: a late switch shows as a longer step.
  asio->future(kLivePosition, nullptr);
  std::string error;
  if (!o.playWav.empty() && !AsioHost::ReadWav(o.playWav, &s.play, &error)) {
    std::printf("%s\n", error.c_str());
    asio->disposeBuffers();
    return false;
  }
  ASIOSampleRate rate = 0;
  asio->getSampleRate(&rate);
  s.rate = rate;
  if (!o.recordWav.empty()) {
    s.record.rate = static_cast<uint32_t>(rate);
    for (const ASIOBufferInfo& info : infos) s.record.channels = static_cast<uint16_t>(s.record.channels + (info.isInput ? 1 : 0));
  }
  s.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const bool bySwitches = o.seconds < 0;
  long wanted = bySwitches ? (o.switches > 0 ? o.switches : 100) : 0;
  s.wanted = wanted;
  // By switches: twice the time they take, and two seconds more.
  double seconds = !bySwitches ? o.seconds
                   : rate > 0  ? 2.0 * static_cast<double>(wanted) * size / rate + 2.0
                               : 10.0;
  std::signal(SIGINT, OnInterrupt);
  e = asio->start();
  Log("start", e);
  bool ok = e == ASE_OK;
  if (!ok) std::printf("start: %s\n", ErrorName(e));
  if (ok) {
    LARGE_INTEGER frequency{}, begin{}, now{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    bool ended = false;
    double elapsed = 0, shown = 0;
    while (!g_interrupted) {
      if (WaitForSingleObject(s.done, 100) == WAIT_OBJECT_0) {
        ended = true;
        break;
      }
      QueryPerformanceCounter(&now);
      elapsed = static_cast<double>(now.QuadPart - begin.QuadPart) / static_cast<double>(frequency.QuadPart);
      if (o.status && elapsed >= shown + 1) {
        shown = std::floor(elapsed);
        PrintStatus(o, reported, shown);
      }
      if (seconds > 0 && elapsed >= seconds) break;
    }
    Log("stop", asio->stop());
    if (o.status) PrintStatus(o, reported, elapsed);
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    Log("getSamplePosition", asio->getSamplePosition(&position, &stamp));
    unsigned long long frames = (static_cast<unsigned long long>(position.hi) << 32) | position.lo;
    std::printf("Streamed: %ld switches of %d frames, position %llu, %ld repeated halves, %ld late switches\n",
                s.switches.load(), static_cast<int>(size), frames, s.repeatedHalves.load(), s.lateSwitches.load());
    if (s.counterInput >= 0) {
      std::printf("Loopback: %ld input breaks, ", s.counterBreaks.load());
      if (s.loopDelay >= 0)
        std::printf("delay %ld frames (reported latencies %d + %d)\n", s.loopDelay.load(),
                    static_cast<int>(reported.inputLatency), static_cast<int>(reported.outputLatency));
      else
        std::printf("nothing came back\n");
    }
    if (s.resetRequests) std::printf("The driver asked for a reset\n");
    if (s.sizeChanges) std::printf("The driver's buffer size changed\n");
    if (g_interrupted) std::printf("Interrupted\n");
    if (bySwitches) {
      if (!ended && !g_interrupted) std::printf("no buffer switches within %.1f s\n", seconds);
      ok = ended && s.switches >= wanted && !s.resetRequests && !s.sizeChanges;
    } else {
      ok = s.switches > 0 && !s.resetRequests && !s.sizeChanges;
    }
  }
  std::signal(SIGINT, SIG_DFL);
  Log("disposeBuffers", asio->disposeBuffers());
  HANDLE done = s.done;
  s.done = nullptr;
  CloseHandle(done);
  if (!o.recordWav.empty() && s.record.channels) {
    if (!AsioHost::WriteWav(o.recordWav, s.record, &error)) {
      std::printf("%s\n", error.c_str());
      ok = false;
    }
  }
  return ok;
}

int Run(const AsioHost::Options& o) {
  Sim::Clock::Instance().SetMode(Sim::Clock::Mode::RealTime);
  if (o.machine) {
#if !KR_HOST_MACHINE
    std::printf("--machine: this build has no simulated machine (the streaming driver is built for 64-bit only)\n");
    return 2;
#else
    Sim::MachineOptions options;
    options.realTime = true;
    options.install.softwarePath = ProgramFolder();
    options.drift.ppm = o.driftPpm;
    NTSTATUS status = 0;
    Sim::Machine* machine = Sim::Machine::Boot(options, &status);
    if (!machine || !machine->Controller()) {
      std::printf("the simulated machine did not boot: 0x%08X\n", static_cast<unsigned>(status));
      return 2;
    }
    machine->Controller()->Streaming().SetLoopback(true, 0);
    if (!RegisterModule(o.clsid, ProgramFolder() + "\\Vantor.dll")) {
      std::printf("cannot register the driver\n");
      Sim::Machine::Shutdown();
      return 2;
    }
#endif
  }
  if (!o.registryFile.empty()) {
    std::string error;
    if (!Sim::Registry::Instance().LoadFile(o.registryFile, &error)) {
      std::printf("cannot load the registry %s: %s\n", o.registryFile.c_str(), error.c_str());
      return 2;
    }
  }
  if (!o.registerModule.empty() && !RegisterModule(o.clsid, o.registerModule)) {
    std::printf("cannot register %s\n", o.registerModule.c_str());
    return 2;
  }
  CLSID clsid;
  std::u16string text = Wide(o.clsid);
  if (CLSIDFromString(text.c_str(), &clsid) != S_OK) {
    std::printf("not a class id: %s\n", o.clsid.c_str());
    return 2;
  }
  CoInitialize(nullptr);
  IASIO* asio = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&asio));
  bool pass = false;
  if (hr != S_OK || !asio) {
    std::printf("CoCreateInstance: 0x%08X\n", static_cast<unsigned>(hr));
  } else if (!asio->init(nullptr)) {
    char message[124] = {};
    asio->getErrorMessage(message);
    std::printf("init failed: %s\n", message);
  } else {
    char name[32] = {};
    asio->getDriverName(name);
    std::printf("Driver: %s, version %d\n", name, static_cast<int>(asio->getDriverVersion()));
    Reported reported;
    reported.driver = name;
    ASIOLong inputs = 0, outputs = 0;
    Log("getChannels", asio->getChannels(&inputs, &outputs));
    ListChannels(asio, true, inputs);
    ListChannels(asio, false, outputs);

    ASIOLong minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASIOError e = asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    Log("getBufferSize", e);
    if (e == ASE_OK)
      std::printf("Buffer sizes: min %d, max %d, preferred %d, granularity %d\n", static_cast<int>(minSize),
                  static_cast<int>(maxSize), static_cast<int>(preferred), static_cast<int>(granularity));
    ASIOLong inLatency = 0, outLatency = 0;
    e = asio->getLatencies(&inLatency, &outLatency);
    Log("getLatencies", e);
    if (e == ASE_OK)
      std::printf("Latencies: input %d, output %d frames\n", static_cast<int>(inLatency), static_cast<int>(outLatency));
    reported.latencies = e == ASE_OK;
    reported.inputLatency = inLatency;
    reported.outputLatency = outLatency;

    ASIOSampleRate rate = 0;
    e = asio->getSampleRate(&rate);
    Log("getSampleRate", e);
    std::printf("Sample rate: %.0f\nRates:", e == ASE_OK ? rate : 0.0);
    for (double r : {32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0})
      if (asio->canSampleRate(r) == ASE_OK) std::printf(" %.0f", r);
    std::printf("\n");

    ASIOClockSource clocks[12];
    ASIOLong count = 12;
    e = asio->getClockSources(clocks, &count);
    Log("getClockSources", e);
    std::printf("Clock sources: %d\n", e == ASE_OK ? static_cast<int>(count) : 0);
    for (ASIOLong i = 0; e == ASE_OK && i < count; ++i)
      std::printf("  %d  %s%s\n", static_cast<int>(clocks[i].index), clocks[i].name,
                  clocks[i].isCurrentSource ? " (current)" : "");
    pass = !o.Streams() || Stream(asio, o, inputs, outputs, preferred, reported);
  }
  if (asio) asio->Release();
  CoUninitialize();
#if KR_HOST_MACHINE
  if (o.machine) Sim::Machine::Shutdown();
#endif
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  AsioHost::Options options;
  std::string error;
  if (!AsioHost::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), AsioHost::Usage());
    return 2;
  }
  if (options.help) {
    std::printf("%s", AsioHost::Usage());
    return 0;
  }
  g_verbose = options.verbose;
  return Run(options);
}
