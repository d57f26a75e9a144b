// asio-host: an ASIO test host. Loads the registered ASIO driver through
// CoCreateInstance on the simulated machine (real-time clock), lists its
// channels, sample rates, buffer sizes, latencies and clock sources, streams
// through it when asked to, and ends with PASS or FAIL.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "HostOptions.h"
#include "Wav.h"
#include "SimClock.h"
#include "SimRegistry.h"
#include "iasiodrv.h"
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
  long wanted = 0;  // switches before the host stops
  HANDLE done = nullptr;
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
  int outputIndex = 0;
  for (ASIOBufferInfo& info : s.infos) {
    auto* buffer = static_cast<int32_t*>(info.buffers[half]);
    if (!buffer) continue;
    if (info.isInput) {
      continue;
    }
    int channel = outputIndex++;
    for (ASIOLong f = 0; f < frames; ++f) {
      int32_t v = 0;
      if (s.play.channels) {
        size_t at = (s.playFrame + static_cast<size_t>(f)) * s.play.channels + channel % s.play.channels;
        if (at < s.play.samples.size()) v = s.play.samples[at];
      }
      buffer[f] = v;
    }
  }
  if (s.play.channels) s.playFrame += static_cast<size_t>(frames);
  if (s.record.channels) {
    for (ASIOLong f = 0; f < frames; ++f)
      for (ASIOBufferInfo& info : s.infos)
        if (info.isInput && info.buffers[half]) s.record.samples.push_back(static_cast<int32_t*>(info.buffers[half])[f]);
  }
  if (s.options->delayMs > 0) Sleep(static_cast<DWORD>(s.options->delayMs));
  if (!s.options->inhibitOutputReady) s.asio->outputReady();
  long n = ++s.switches;
  if (n >= s.wanted) SetEvent(s.done);
}
void HostRate(ASIOSampleRate rate) {
  if (g_verbose) std::printf("  sampleRateDidChange(%.0f)\n", rate);
}
ASIOTime* HostSwitchTimeInfo(ASIOTime* t, ASIOLong half, ASIOBool direct) {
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

// Streaming runs once the driver streams: buffers, start, stop, dispose.
bool Stream(IASIO* asio, const AsioHost::Options& o, ASIOLong inputs, ASIOLong outputs, ASIOLong preferred) {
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
  StreamState& s = g_stream;
  s.asio = asio;
  s.options = &o;
  s.bufferSize = size;
  s.infos = infos;
  std::string error;
  if (!o.playWav.empty() && !AsioHost::ReadWav(o.playWav, &s.play, &error)) {
    std::printf("%s\n", error.c_str());
    asio->disposeBuffers();
    return false;
  }
  ASIOSampleRate rate = 0;
  asio->getSampleRate(&rate);
  if (!o.recordWav.empty()) {
    s.record.rate = static_cast<uint32_t>(rate);
    for (const ASIOBufferInfo& info : infos) s.record.channels = static_cast<uint16_t>(s.record.channels + (info.isInput ? 1 : 0));
  }
  s.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  long wanted = o.switches > 0 ? o.switches : 100;
  s.wanted = wanted;
  // Twice the time the switches take, and two seconds more.
  double seconds = rate > 0 ? 2.0 * static_cast<double>(wanted) * size / rate + 2.0 : 10.0;
  e = asio->start();
  Log("start", e);
  bool ok = e == ASE_OK;
  if (!ok) std::printf("start: %s\n", ErrorName(e));
  if (ok) {
    bool ended = WaitForSingleObject(s.done, static_cast<DWORD>(seconds * 1000)) == WAIT_OBJECT_0;
    Log("stop", asio->stop());
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    Log("getSamplePosition", asio->getSamplePosition(&position, &stamp));
    unsigned long long frames = (static_cast<unsigned long long>(position.hi) << 32) | position.lo;
    std::printf("Streamed: %ld switches of %d frames, position %llu, %ld repeated halves\n", s.switches.load(),
                static_cast<int>(size), frames, s.repeatedHalves.load());
    if (s.resetRequests) std::printf("The driver asked for a reset\n");
    if (s.sizeChanges) std::printf("The driver's buffer size changed\n");
    if (!ended) std::printf("no buffer switches within %.1f s\n", seconds);
    ok = ended && s.switches >= wanted && !s.resetRequests && !s.sizeChanges;
  }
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
    pass = !o.Streams() || Stream(asio, o, inputs, outputs, preferred);
  }
  if (asio) asio->Release();
  CoUninitialize();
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
