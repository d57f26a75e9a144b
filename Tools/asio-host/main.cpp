// asio-host: an ASIO test host. Loads a registered ASIO driver through
// CoCreateInstance on the simulated machine (real-time clock), lists its
// channels, sample rates, buffer sizes, latencies and clock sources, streams
// through it when asked to, and ends with PASS or FAIL.
//
// With --machine it boots the simulated machine itself, with the
// controller's outputs looped back to its inputs: the last output then
// carries the device's counter input as the host read it, so the looped
// input shows the delay of the whole path, and the status screen shows it
// next to the latencies the driver reports.
//
// The buffer switch only reads and writes the preallocated buffers, counts
// into atomics and copies the inputs into the recorder's ring: it never
// allocates, locks, prints or touches a file.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostOptions.h"
#include "Recorder.h"
#include "SimClock.h"
#include "SimRegistry.h"
#include "Summary.h"
#include "Wav.h"
#ifndef KR_HOST_MACHINE
#define KR_HOST_MACHINE 0
#endif
#include "SimStreaming.h"
#if KR_HOST_MACHINE
#include "SimMachine.h"
#include "SimUsbDevice.h"
#endif
#include "iasiodrv.h"
#include "kr_machine_link.h"
#include "kr_machine_protocol.h"
#include "kr_win32.h"
#include "objbase.h"

namespace {

// Exit codes (see the usage text).
constexpr int kExitPass = 0, kExitFail = 1, kExitRefused = 2, kExitNotLoaded = 3, kExitNoDevice = 4;

bool g_verbose = false;

const char* ErrorName(ASIOError e) {
  switch (e) {
    case ASE_OK: return "ASE_OK";
    case ASE_SUCCESS: return "ASE_SUCCESS";
    case ASE_NotPresent: return "ASE_NotPresent (no input/output present)";
    case ASE_HWMalfunction: return "ASE_HWMalfunction (the hardware is malfunctioning)";
    case ASE_InvalidParameter: return "ASE_InvalidParameter (an input parameter is invalid)";
    case ASE_InvalidMode: return "ASE_InvalidMode (the call is not allowed in this state)";
    case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing (the sample position does not advance)";
    case ASE_NoClock: return "ASE_NoClock (no clock for this sample rate)";
    case ASE_NoMemory: return "ASE_NoMemory (not enough memory)";
    default: return "an unknown error code";
  }
}

const char* SampleTypeName(ASIOSampleType t) {
  switch (t) {
    case ASIOSTInt16MSB: return "Int16MSB";
    case ASIOSTInt24MSB: return "Int24MSB";
    case ASIOSTInt32MSB: return "Int32MSB";
    case ASIOSTFloat32MSB: return "Float32MSB";
    case ASIOSTFloat64MSB: return "Float64MSB";
    case ASIOSTInt32MSB16: return "Int32MSB16";
    case ASIOSTInt32MSB18: return "Int32MSB18";
    case ASIOSTInt32MSB20: return "Int32MSB20";
    case ASIOSTInt32MSB24: return "Int32MSB24";
    case ASIOSTInt16LSB: return "Int16LSB";
    case ASIOSTInt24LSB: return "Int24LSB";
    case ASIOSTInt32LSB: return "Int32LSB";
    case ASIOSTFloat32LSB: return "Float32LSB";
    case ASIOSTFloat64LSB: return "Float64LSB";
    case ASIOSTInt32LSB16: return "Int32LSB16";
    case ASIOSTInt32LSB18: return "Int32LSB18";
    case ASIOSTInt32LSB20: return "Int32LSB20";
    case ASIOSTInt32LSB24: return "Int32LSB24";
    case ASIOSTDSDInt8LSB1: return "DSDInt8LSB1";
    case ASIOSTDSDInt8MSB1: return "DSDInt8MSB1";
    case ASIOSTDSDInt8NER8: return "DSDInt8NER8";
    default: return "unknown";
  }
}

std::string HresultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  const char* name = hr == REGDB_E_CLASSNOTREG         ? "the class is not registered"
                     : hr == CO_E_DLLNOTFOUND          ? "the driver's module could not be loaded"
                     : hr == CLASS_E_CLASSNOTAVAILABLE ? "the module does not serve the class"
                     : hr == E_NOINTERFACE             ? "the object has no such interface"
                     : hr == E_OUTOFMEMORY             ? "out of memory"
                                                       : "COM failure";
  return std::string(code) + ", " + name;
}

void Log(const char* call, ASIOError e) {
  if (g_verbose) std::printf("  %s -> %s (%d)\n", call, ErrorName(e), static_cast<int>(e));
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The hosts' list of ASIO drivers, below HKEY_LOCAL_MACHINE.
constexpr const char* kAsioList = "SOFTWARE\\ASIO";

// The installer's steps: the class's in-process server, and the driver's
// entry in the hosts' list of ASIO drivers.
bool RegisterModule(const std::string& clsid, const std::string& module, const std::string& name) {
  std::string key = "CLSID\\" + clsid + "\\InprocServer32";
  HKEY h = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
      ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                           static_cast<DWORD>(module.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(h);
  std::string entry = std::string(kAsioList) + "\\" + name;
  if (ok && RegCreateKeyExA(HKEY_LOCAL_MACHINE, entry.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) ==
                ERROR_SUCCESS) {
    ok = RegSetValueExA(h, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                        static_cast<DWORD>(clsid.size() + 1)) == ERROR_SUCCESS &&
         RegSetValueExA(h, "Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                        static_cast<DWORD>(name.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(h);
  }
  return ok;
}

std::string StringValue(HKEY key, const char* name) {
  char buf[512] = {};
  DWORD type = 0, size = sizeof buf - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return "";
  return std::string(buf, strnlen(buf, size));
}

struct DriverEntry {
  std::string name, clsid, description;
};
std::vector<DriverEntry> RegisteredDrivers() {
  std::vector<DriverEntry> out;
  HKEY list = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAsioList, 0, KEY_READ, &list) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    char name[256] = {};
    DWORD length = sizeof name;
    if (RegEnumKeyExA(list, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY entry = nullptr;
    if (RegOpenKeyExA(list, name, 0, KEY_QUERY_VALUE, &entry) != ERROR_SUCCESS) continue;
    out.push_back({std::string(name, strnlen(name, length)), StringValue(entry, "CLSID"), StringValue(entry, "Description")});
    RegCloseKey(entry);
  }
  RegCloseKey(list);
  return out;
}

// Why the host stopped before streaming (or could not load the driver): the
// message as printed, for the JSON summary.
std::string g_refusal;
__attribute__((format(printf, 1, 2))) void Refuse(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fputs(text, stdout);
  g_refusal = text;
  while (!g_refusal.empty() && g_refusal.back() == '\n') g_refusal.pop_back();
}

volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

constexpr ASIOLong kLivePosition = 0x44673033;  // 'Dg03': positions from the driver

// What the streaming callbacks work with. Everything is set up before
// start; the switch only reads it and counts.
struct StreamState {
  IASIO* asio = nullptr;
  ASIOLong bufferSize = 0;
  std::vector<ASIOBufferInfo> infos;
  long delayMs = 0;
  bool outputReady = true;
  AsioHost::Wav play;
  size_t playFrame = 0;
  double sineHz = 0;
  double sineStep = 0;   // radians per frame
  double sinePhase = 0;  // radians
  AsioHost::Recorder recorder;
  std::vector<const int32_t*> recordInputs;  // per recorded input, this half's buffer
  std::vector<int> inputIndex;                // infos index of each input
  std::atomic<long> switches{0};
  std::atomic<long> repeatedHalves{0};
  long lastHalf = -1;
  std::atomic<bool> resetRequest{false}, sizeChange{false};
  // Messages after which the reported latencies are read again
  // (kAsioLatenciesChanged, a buffer-size change, a reset request).
  std::atomic<long> latencyNotices{0};
  long wanted = 0;  // switches before the host stops (0: no limit)
  std::atomic<bool> done{false};
  std::atomic<bool> active{false};  // between start and stop
  // The loop's marker (with --machine): the last output plays the counter
  // input; the looped input of that output brings it back.
  int counterInput = -1;  // index into infos
  int markerOutput = -1;  // index into infos
  int markerReturn = -1;  // index into infos
  uint32_t lastCounter = 0;
  bool counterSeen = false;
  std::atomic<long> inputBreaks{0}, repeatedFrames{0};
  std::atomic<long> delayMin{-1}, delayMax{-1}, delayLast{-1};  // frames
  // The driver's position at the switch (time-info switches).
  bool positionKnown = false;
  unsigned long long position = 0;
  unsigned long long lastPosition = 0;
  std::atomic<long> lateSwitches{0};  // the position moved by more than the buffer
};
StreamState g_stream;

ASIOLong HostMessage(ASIOLong selector, ASIOLong value, void*, double*) {
  if (g_verbose) std::printf("  asioMessage(%d, %d)\n", static_cast<int>(selector), static_cast<int>(value));
  switch (selector) {
    case kAsioSupportsTimeInfo:
      return 1;
    case kAsioResetRequest:
      g_stream.resetRequest = true;
      ++g_stream.latencyNotices;
      g_stream.done = true;
      return 1;
    case kAsioBufferSizeChange:
      // The host takes the new size by starting over.
      g_stream.sizeChange = true;
      ++g_stream.latencyNotices;
      g_stream.done = true;
      return 1;
    case kAsioLatenciesChanged:
      // Read again on the host's own thread, not in the driver's callback.
      ++g_stream.latencyNotices;
      return 1;
    default:
      return 0;
  }
}

// The counter input runs on without a break or a repeat; the marker's
// return shows how far behind the counter it is, frame by frame.
void CheckLoopback(StreamState& s, ASIOLong half, ASIOLong frames) {
  using SimUsb::StreamingSide;
  auto* counter = static_cast<const uint32_t*>(s.infos[static_cast<size_t>(s.counterInput)].buffers[half]);
  auto* back = static_cast<const uint32_t*>(s.infos[static_cast<size_t>(s.markerReturn)].buffers[half]);
  // The first switch comes before anything was captured: its input is not
  // the device's.
  const bool captured = s.switches > 0;
  for (ASIOLong f = 0; captured && f < frames; ++f) {
    const uint32_t n = StreamingSide::DecodeCounter(counter[f]);
    if (s.counterSeen) {
      const uint32_t last = StreamingSide::DecodeCounter(s.lastCounter);
      if (n == last)
        ++s.repeatedFrames;
      else if (n != ((last + 1) & 0xFFFFFF))
        ++s.inputBreaks;
    }
    s.lastCounter = counter[f];
    s.counterSeen = true;
    if (back[f] == 0 || StreamingSide::DecodeChannel(back[f]) != StreamingSide::DecodeChannel(counter[f])) continue;
    const long d = static_cast<long>((n - StreamingSide::DecodeCounter(back[f])) & 0xFFFFFF);
    if (s.delayMin < 0 || d < s.delayMin) s.delayMin = d;
    if (d > s.delayMax) s.delayMax = d;
    s.delayLast = d;
  }
}

void HostSwitch(ASIOLong half, ASIOBool) {
  StreamState& s = g_stream;
  if (!s.active || half < 0 || half > 1) return;
  if (s.lastHalf == half) ++s.repeatedHalves;
  s.lastHalf = half;
  const ASIOLong frames = s.bufferSize;
  if (s.positionKnown) {
    if (s.switches > 0 && s.position - s.lastPosition > static_cast<unsigned long long>(frames)) ++s.lateSwitches;
    s.lastPosition = s.position;
  }
  int channel = 0;
  for (size_t i = 0; i < s.infos.size(); ++i) {
    ASIOBufferInfo& info = s.infos[i];
    auto* buffer = static_cast<int32_t*>(info.buffers[half]);
    if (!buffer || info.isInput) continue;
    const int c = channel++;
    if (static_cast<int>(i) == s.markerOutput && s.counterInput >= 0) {
      std::memcpy(buffer, s.infos[static_cast<size_t>(s.counterInput)].buffers[half], static_cast<size_t>(frames) * 4);
      continue;
    }
    for (ASIOLong f = 0; f < frames; ++f) {
      int32_t v = 0;
      if (s.play.channels) {
        size_t at = (s.playFrame + static_cast<size_t>(f)) * s.play.channels + static_cast<size_t>(c) % s.play.channels;
        if (at < s.play.samples.size()) v = s.play.samples[at];
      } else if (s.sineHz > 0) {
        v = static_cast<int32_t>(std::lround(std::sin(s.sinePhase + s.sineStep * static_cast<double>(f)) * 0x3FFFFFFF));
      }
      buffer[f] = v;
    }
  }
  if (s.play.channels) s.playFrame += static_cast<size_t>(frames);
  if (s.sineHz > 0) s.sinePhase = std::fmod(s.sinePhase + s.sineStep * static_cast<double>(frames), 2 * M_PI);
  if (s.counterInput >= 0) CheckLoopback(s, half, frames);
  if (s.recorder.IsOpen()) {
    for (size_t k = 0; k < s.inputIndex.size(); ++k)
      s.recordInputs[k] = static_cast<const int32_t*>(s.infos[static_cast<size_t>(s.inputIndex[k])].buffers[half]);
    s.recorder.Push(s.recordInputs.data(), static_cast<size_t>(frames));
  }
  if (s.delayMs > 0) Sleep(static_cast<DWORD>(s.delayMs));
  if (s.outputReady) s.asio->outputReady();
  long n = ++s.switches;
  if (s.wanted > 0 && n >= s.wanted) s.done = true;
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

// Lists the channels; false when one is of a type the host cannot stream.
bool ListChannels(IASIO* asio, bool input, ASIOLong count, std::string* unsupported) {
  std::printf("%s channels: %d\n", input ? "Input" : "Output", static_cast<int>(count));
  bool ok = true;
  for (ASIOLong c = 0; c < count; ++c) {
    ASIOChannelInfo info{};
    info.channel = c;
    info.isInput = input ? ASIOTrue : ASIOFalse;
    ASIOError e = asio->getChannelInfo(&info);
    Log("getChannelInfo", e);
    if (e != ASE_OK) continue;
    std::printf("  %2d  %-32s group %d, %s\n", static_cast<int>(c), info.name, static_cast<int>(info.channelGroup),
                SampleTypeName(info.type));
    if (info.type != ASIOSTInt32LSB && ok) {
      ok = false;
      *unsupported = std::string(input ? "input " : "output ") + info.name + " is " + SampleTypeName(info.type) +
                     ": the host streams Int32LSB only";
    }
  }
  return ok;
}

// What the driver reported, for the status screen.
struct Reported {
  std::string driver;
  ASIOLong inputLatency = 0, outputLatency = 0;
  bool latencies = false;
};

// One screen of the stream's state (a line per second when not a terminal).
// The loop line's delay of the machine service's controller, as its status
// shows it ("line N of D"); 0 when it shows none (the reported latency is
// then compared with the whole round trip, and a difference fails).
long ServiceLineDelay() {
  std::optional<std::string> socket = KrMachine::ClientSocketPath();
  std::vector<uint8_t> reply;
  if (!socket || !KrMachine::CallAt(*socket, KrMachine::kStatus, {}, &reply)) return 0;
  KrMachine::Reader r(reply);
  const std::string text(r.Bytes());
  const size_t at = text.find(", line ");
  unsigned held = 0, delay = 0;
  if (!r.Done() || at == std::string::npos || std::sscanf(text.c_str() + at, ", line %u of %u", &held, &delay) != 2)
    return 0;
  return static_cast<long>(delay);
}

// The measured delay includes the loop line's frames (lineDelay); the
// difference shown is against the reported latency without them.
void PrintStatus(const AsioHost::Options& o, const Reported& r, long lineDelay, double elapsed) {
  StreamState& s = g_stream;
  const bool screen = isatty(STDOUT_FILENO) != 0;
  double rate = 44100;
  ASIOSampleRate current = 0;
  if (s.asio->getSampleRate(&current) == ASE_OK && current > 0) rate = current;
  const long switches = s.switches;
  const long delay = s.delayLast;
  if (!screen) {
    std::printf("%.0f s: %.0f Hz, %d frames, %ld switches, %ld late", elapsed, rate, static_cast<int>(s.bufferSize),
                switches, s.lateSwitches.load());
    if (s.counterInput >= 0) std::printf(", %ld breaks", s.inputBreaks.load());
    std::printf(", latency %d+%d reported", static_cast<int>(r.inputLatency), static_cast<int>(r.outputLatency));
    if (delay >= 0) std::printf(", %ld measured (%ld in the loop line)", delay, lineDelay);
    std::printf("\n");
    std::fflush(stdout);
    return;
  }
  std::printf("\033[H\033[2J");
  std::printf("%s on the simulated machine%s\n\n", r.driver.c_str(), o.seconds == 0 ? " (Ctrl-C ends)" : "");
  std::printf("  elapsed          %.0f s", elapsed);
  if (o.seconds > 0) std::printf(" of %.0f", o.seconds);
  std::printf("\n  sample rate      %.0f Hz\n", rate);
  std::printf("  buffer size      %d frames (%.2f ms)\n", static_cast<int>(s.bufferSize), s.bufferSize * 1000.0 / rate);
  std::printf("  buffer switches  %ld (%.1f a second)\n", switches, elapsed > 0 ? switches / elapsed : 0.0);
  std::printf("  late switches    %ld\n", s.lateSwitches.load());
  if (s.counterInput >= 0)
    std::printf("  input breaks     %ld, repeated frames %ld\n", s.inputBreaks.load(), s.repeatedFrames.load());
  if (r.latencies)
    std::printf("  latency reported input %d + output %d = %d frames (%.2f ms)\n", static_cast<int>(r.inputLatency),
                static_cast<int>(r.outputLatency), static_cast<int>(r.inputLatency + r.outputLatency),
                (r.inputLatency + r.outputLatency) * 1000.0 / rate);
  if (delay >= 0)
    std::printf("  latency measured through the loopback %ld frames (%.2f ms), %ld of them in the loop line, %+ld "
                "against the reported\n",
                delay, delay * 1000.0 / rate, lineDelay, delay - lineDelay - static_cast<long>(r.inputLatency + r.outputLatency));
  else if (s.counterInput >= 0)
    std::printf("  latency measured through the loopback: not back yet\n");
  if (o.sineHz > 0) std::printf("  playing          a %.0f Hz sine\n", o.sineHz);
  if (!o.playWav.empty()) std::printf("  playing          %s\n", o.playWav.c_str());
  if (!o.recordWav.empty()) std::printf("  recording        %s\n", o.recordWav.c_str());
  std::fflush(stdout);
}

// Moves the virtual clock on by d in microframes, the machine settling after
// each.
void RunClock(Sim::Nanos d) {
  Sim::Clock& clock = Sim::Clock::Instance();
  for (Sim::Nanos end = clock.Now() + d; clock.Now() < end;) {
    clock.WaitIdle();
    clock.Advance(Sim::kMicroframe);
  }
  clock.WaitIdle();
}

// A driver call that may wait for the machine (stop waits for the switch
// thread, which may itself wait on the clock): on the virtual clock the call
// runs on a thread of its own while this one keeps time moving.
template <typename Call>
ASIOError WhileTimeRuns(const AsioHost::Options& o, Call call) {
  if (!o.virtualClock) return call();
  std::atomic<bool> finished{false};
  ASIOError result = ASE_OK;
  std::thread caller([&] {
    result = call();
    finished = true;
  });
  while (!finished) RunClock(Sim::kMillisecond);
  caller.join();
  return result;
}

// The sample rates the host asks the driver about.
constexpr double kRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};

std::string RatesText(IASIO* asio) {
  std::string text;
  for (double r : kRates)
    if (asio->canSampleRate(r) == ASE_OK) text += (text.empty() ? "" : ", ") + std::to_string(static_cast<long>(r));
  return text.empty() ? "none of the usual rates" : text + " Hz";
}

struct BufferSizes {
  ASIOLong min = 0, max = 0, preferred = 0, granularity = 0;
  bool known = false;
  std::string Text() const {
    std::string text = std::to_string(min) + " to " + std::to_string(max) + " frames";
    if (granularity == -1) return text + ", powers of two";
    if (granularity > 0 && min != max) return text + " in steps of " + std::to_string(granularity);
    return text;
  }
  bool Allows(ASIOLong size) const {
    if (size < min || size > max) return false;
    if (granularity == -1) return (size & (size - 1)) == 0;
    if (granularity > 0) return (size - min) % granularity == 0;
    return size == preferred || size == min || size == max;
  }
};

// The streaming run, or the setting the driver refuses (with *refused).
// Every check of what the user asked for comes before start.
bool Stream(IASIO* asio, const AsioHost::Options& o, ASIOLong inputs, ASIOLong outputs, const BufferSizes& sizes,
            Reported reported, AsioHost::RunSummary* summary, bool* refused) {
  *refused = true;
  if (o.sampleRate) {
    ASIOError e = asio->canSampleRate(o.sampleRate);
    Log("canSampleRate", e);
    if (e != ASE_OK) {
      Refuse("the driver does not run at %.0f Hz (%s); it runs at %s\n", o.sampleRate, ErrorName(e),
                  RatesText(asio).c_str());
      return false;
    }
    e = asio->setSampleRate(o.sampleRate);
    Log("setSampleRate", e);
    if (e != ASE_OK) {
      Refuse("setSampleRate(%.0f): %s; the driver runs at %s\n", o.sampleRate, ErrorName(e), RatesText(asio).c_str());
      return false;
    }
  }
  ASIOSampleRate rate = 0;
  asio->getSampleRate(&rate);
  ASIOLong size = o.bufferSize ? static_cast<ASIOLong>(o.bufferSize) : sizes.preferred;
  if (sizes.known && !sizes.Allows(size)) {
    Refuse("buffer size %d frames is not one the driver takes: %s\n", static_cast<int>(size), sizes.Text().c_str());
    return false;
  }
  for (long c : o.inputs)
    if (c >= inputs) {
      Refuse("input %ld does not exist: the driver has inputs 0 to %d\n", c, static_cast<int>(inputs) - 1);
      return false;
    }
  for (long c : o.outputs)
    if (c >= outputs) {
      Refuse("output %ld does not exist: the driver has outputs 0 to %d\n", c, static_cast<int>(outputs) - 1);
      return false;
    }
  StreamState& s = g_stream;
  std::string error;
  if (!o.playWav.empty()) {
    if (!AsioHost::ReadWav(o.playWav, &s.play, &error)) {
      Refuse("%s\n", error.c_str());
      return false;
    }
    if (s.play.rate != static_cast<uint32_t>(std::lround(rate))) {
      Refuse("%s is at %u Hz but the stream runs at %.0f Hz: the host does not resample, convert the file first\n",
                  o.playWav.c_str(), s.play.rate, rate);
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
  for (size_t i = 0; i < infos.size(); ++i)
    if (infos[i].isInput) s.inputIndex.push_back(static_cast<int>(i));
  if (!o.recordWav.empty()) {
    // A ring of four seconds: the writer thread drains it every few milliseconds.
    if (!s.recorder.Open(o.recordWav, static_cast<uint32_t>(std::lround(rate)),
                         static_cast<uint16_t>(s.inputIndex.size()), static_cast<size_t>(rate * 4), &error)) {
      Refuse("%s\n", error.c_str());
      return false;
    }
    s.recordInputs.assign(s.inputIndex.size(), nullptr);
  }
  ASIOCallbacks callbacks{HostSwitch, HostRate, HostMessage, HostSwitchTimeInfo};
  ASIOError e = asio->createBuffers(infos.data(), static_cast<ASIOLong>(infos.size()), size, &callbacks);
  Log("createBuffers", e);
  if (e != ASE_OK) {
    Refuse("createBuffers(%d channels, %d frames): %s\n", static_cast<int>(infos.size()), static_cast<int>(size),
                ErrorName(e));
    s.recorder.Finish(nullptr);
    return false;
  }
  *refused = false;
  // The latencies of the size the host streams with; read again whenever
  // the driver says they (or the size) changed.
  auto readLatencies = [&](const char* when) {
    ASIOLong inLatency = 0, outLatency = 0;
    const ASIOError got = asio->getLatencies(&inLatency, &outLatency);
    Log("getLatencies", got);
    if (got != ASE_OK) return;
    reported.latencies = true;
    reported.inputLatency = inLatency;
    reported.outputLatency = outLatency;
    std::printf("Latencies %s %d frames: input %d, output %d frames\n", when, static_cast<int>(size),
                static_cast<int>(inLatency), static_cast<int>(outLatency));
  };
  s.latencyNotices = 0;
  readLatencies("at");
  long latencyNoticesSeen = 0;
  auto rereadLatencies = [&] {
    const long notices = s.latencyNotices;
    if (notices == latencyNoticesSeen) return;
    latencyNoticesSeen = notices;
    readLatencies("changed, at");
  };
  s.asio = asio;
  s.bufferSize = size;
  s.infos = infos;
  s.delayMs = o.delayMs;
  s.outputReady = !o.inhibitOutputReady;
  s.sineHz = o.sineHz;
  s.sineStep = o.sineHz * 2 * M_PI / (rate > 0 ? rate : 44100);
  if (o.machine || o.loopback) {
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
  const bool bySwitches = o.seconds < 0;
  const long wanted = bySwitches ? (o.switches > 0 ? o.switches : 100) : 0;
  s.wanted = wanted;
  // By switches: twice the time they take, and two seconds more.
  const double seconds = !bySwitches ? o.seconds : rate > 0 ? 2.0 * static_cast<double>(wanted) * size / rate + 2.0 : 10.0;

  summary->driver = reported.driver;
  summary->rate = rate;
  summary->bufferSize = size;
  summary->inputs = static_cast<long>(s.inputIndex.size());
  summary->outputs = static_cast<long>(infos.size() - s.inputIndex.size());
  summary->machine = o.machine;
  summary->delayMs = o.delayMs;
  summary->record = o.recordWav;
  summary->wantedSwitches = wanted;
  summary->latencies = reported.latencies;
  summary->reportedInput = reported.inputLatency;
  summary->reportedOutput = reported.outputLatency;
  summary->loopback = s.counterInput >= 0;

  std::signal(SIGINT, OnInterrupt);
  s.active = true;
  e = asio->start();
  Log("start", e);
  summary->started = e == ASE_OK;
  if (!summary->started) std::printf("start: %s\n", ErrorName(e));
  if (summary->started) {
    Sim::Clock& clock = Sim::Clock::Instance();
    const Sim::Nanos begin = clock.Now();
    double elapsed = 0, shown = 0;
    while (!g_interrupted && !s.done) {
      if (o.virtualClock) {
        // A millisecond of the machine's time, in microframes; the recorder
        // is given real time to catch up when its ring fills.
        RunClock(Sim::kMillisecond);
        while (s.recorder.IsOpen() && s.recorder.Pending() > s.recorder.Capacity() / 2) usleep(1000);
      } else {
        usleep(10000);
      }
      rereadLatencies();
      elapsed = static_cast<double>(clock.Now() - begin) / Sim::kSecond;
      if (o.status && elapsed >= shown + 1) {
        shown = std::floor(elapsed);
        PrintStatus(o, reported, summary->lineDelay, shown);
      }
      if (seconds > 0 && elapsed >= seconds) break;
    }
    rereadLatencies();
    // The loop line of a service's controller, while it streams at this
    // rate (a machine booted here gave its own at the boot).
    if (o.loopback && !o.machine) summary->lineDelay = ServiceLineDelay();
    // The position before stop (after it the driver answers none).
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    Log("getSamplePosition", asio->getSamplePosition(&position, &stamp));
    summary->position = (static_cast<unsigned long long>(position.hi) << 32) | position.lo;
    Log("stop", WhileTimeRuns(o, [asio] { return asio->stop(); }));
    s.active = false;
    if (o.status && std::floor(elapsed) > shown) PrintStatus(o, reported, summary->lineDelay, elapsed);
  }
  s.active = false;
  std::signal(SIGINT, SIG_DFL);
  Log("disposeBuffers", WhileTimeRuns(o, [asio] { return asio->disposeBuffers(); }));
  if (s.recorder.IsOpen() && !s.recorder.Finish(&error)) summary->recordError = error;

  summary->switches = s.switches;
  summary->lateSwitches = s.lateSwitches;
  summary->repeatedHalves = s.repeatedHalves;
  summary->inputBreaks = s.inputBreaks;
  summary->repeatedFrames = s.repeatedFrames;
  summary->measuredMin = s.delayMin;
  summary->measuredMax = s.delayMax;
  summary->lostRecordFrames = s.recorder.Lost();
  summary->resetRequest = s.resetRequest;
  summary->sizeChange = s.sizeChange;
  summary->latencies = reported.latencies;
  summary->reportedInput = reported.inputLatency;
  summary->reportedOutput = reported.outputLatency;
  summary->interrupted = g_interrupted != 0;
  AsioHost::Judge(summary);

  std::printf("Streamed: %ld switches of %d frames, position %llu, %ld repeated halves, %ld late switches\n",
              summary->switches, static_cast<int>(size), summary->position, summary->repeatedHalves,
              summary->lateSwitches);
  if (summary->loopback) {
    std::printf("Loopback: %ld input breaks, %ld repeated frames, ", summary->inputBreaks, summary->repeatedFrames);
    long difference = 0;
    if (summary->measuredMin < 0)
      std::printf("nothing came back\n");
    else if (AsioHost::LatencyDifference(*summary, &difference))
      std::printf(
          "round trip %ld to %ld frames, %ld of them in the loop line, reported latency %d + %d = %d frames, "
          "difference %+ld frames%s\n",
          summary->measuredMin, summary->measuredMax, summary->lineDelay, static_cast<int>(reported.inputLatency),
          static_cast<int>(reported.outputLatency), static_cast<int>(reported.inputLatency + reported.outputLatency),
          difference, AsioHost::kLatencyMismatchFails ? "" : " (shown, not checked)");
    else
      std::printf("round trip %ld to %ld frames\n", summary->measuredMin, summary->measuredMax);
  }
  if (!o.recordWav.empty() && summary->recordError.empty())
    std::printf("Recorded: %s (%ld inputs at %.0f Hz)\n", o.recordWav.c_str(), summary->inputs, rate);
  for (const std::string& f : summary->failures) std::printf("FAIL: %s\n", f.c_str());
  return summary->pass;
}

bool WriteJson(const std::string& path, const AsioHost::RunSummary& summary) {
  std::string json = AsioHost::ToJson(summary);
  if (path == "-") {
    std::fwrite(json.data(), 1, json.size(), stdout);
    return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json;
  return static_cast<bool>(out.flush());
}

// Checks that the summary file can be written, before anything runs.
bool JsonWritable(const std::string& path) {
  if (path.empty() || path == "-") return true;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  return static_cast<bool>(out);
}

// Loads the driver, lists it and streams: the exit code; the summary of
// the stream, *streamed when it streamed.
int RunHost(const AsioHost::Options& o, AsioHost::RunSummary& summary, bool& streamed) {
  Sim::Clock::Instance().SetMode(o.virtualClock ? Sim::Clock::Mode::Virtual : Sim::Clock::Mode::RealTime);
  const std::string listedName = o.driverName.empty() ? "KR4400" : o.driverName;
  if (o.machine) {
#if !KR_HOST_MACHINE
    Refuse("--machine: this build has no simulated machine (the streaming driver is built for 64-bit only)\n");
    return kExitRefused;
#else
    Sim::MachineOptions options;
    options.realTime = !o.virtualClock;
    options.install.softwarePath = KrWin32::ProgramFolder();
    options.drift.ppm = o.driftPpm;
    NTSTATUS status = 0;
    Sim::Machine* machine = Sim::Machine::Boot(options, &status);
    if (!machine || !machine->Controller()) {
      Refuse("the simulated machine did not boot: 0x%08X\n", static_cast<unsigned>(status));
      return kExitNotLoaded;
    }
    machine->Controller()->Streaming().SetLoopback(true, 0);
    // The line's frames are part of the measured round trip, not of the
    // latency the driver reports.
    summary.lineDelay = static_cast<long>(machine->Controller()->Streaming().Loop().lineDelay);
    if (!RegisterModule(AsioHost::Options().clsid, KrWin32::ProgramFolder() + "\\Vantor.dll", "KR4400")) {
      Refuse("cannot register the driver\n");
      Sim::Machine::Shutdown();
      return kExitNotLoaded;
    }
#endif
  }
  int code = kExitFail;
  auto finish = [&](int result) {
#if KR_HOST_MACHINE
    if (o.machine) Sim::Machine::Shutdown();
#endif
    return result;
  };
  if (!o.registryFile.empty()) {
    std::string error;
    if (!Sim::Registry::Instance().LoadFile(o.registryFile, &error)) {
      Refuse("cannot load the registry %s: %s\n", o.registryFile.c_str(), error.c_str());
      return finish(kExitRefused);
    }
  }
  if (!o.registerModule.empty() && !RegisterModule(o.clsid, o.registerModule, listedName)) {
    Refuse("cannot register %s\n", o.registerModule.c_str());
    return finish(kExitNotLoaded);
  }
  if (o.list) {
    auto drivers = RegisteredDrivers();
    std::printf("ASIO drivers: %zu\n", drivers.size());
    for (const DriverEntry& d : drivers)
      std::printf("  %-24s %s  %s\n", d.name.c_str(), d.clsid.c_str(), d.description.c_str());
    if (drivers.empty() && !o.machine) std::printf("  (none: pass --machine to boot the simulated machine here)\n");
    return finish(kExitPass);
  }
  std::string clsidText = o.clsid;
  if (!o.driverName.empty()) {
    clsidText.clear();
    for (const DriverEntry& d : RegisteredDrivers())
      if (d.name == o.driverName) clsidText = d.clsid;
    if (clsidText.empty()) {
      Refuse("no ASIO driver named \"%s\" is registered (asio-host --list shows them)\n", o.driverName.c_str());
      return finish(kExitRefused);
    }
  }
  CLSID clsid;
  std::u16string text = Wide(clsidText);
  if (CLSIDFromString(text.c_str(), &clsid) != S_OK) {
    Refuse("not a class id: %s\n", clsidText.c_str());
    return finish(kExitRefused);
  }
  CoInitialize(nullptr);
  IASIO* asio = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&asio));
  if (hr != S_OK || !asio) {
    if (hr == REGDB_E_CLASSNOTREG && !o.machine && o.registerModule.empty() && o.registryFile.empty()) {
      Refuse("no KR4400 found: the ASIO driver is not registered on this machine; pass --machine to boot the "
                  "simulated machine here (CoCreateInstance: %s)\n",
                  HresultText(hr).c_str());
      code = kExitNoDevice;
    } else {
      Refuse("the ASIO driver could not be loaded: CoCreateInstance %s: %s\n", clsidText.c_str(),
                  HresultText(hr).c_str());
      code = kExitNotLoaded;
    }
  } else if (!asio->init(nullptr)) {
    char message[124] = {};
    asio->getErrorMessage(message);
    Refuse("no KR4400 found: the driver loaded, but init failed: %s%s\n", message,
                o.machine || !KR_HOST_MACHINE ? "" : " (pass --machine to boot the simulated machine here)");
    code = kExitNoDevice;
  } else {
    char name[32] = {};
    asio->getDriverName(name);
    std::printf("Driver: %s, version %d\n", name, static_cast<int>(asio->getDriverVersion()));
    Reported reported;
    reported.driver = name;
    ASIOLong inputs = 0, outputs = 0;
    Log("getChannels", asio->getChannels(&inputs, &outputs));
    std::string unsupported;
    bool typesOk = ListChannels(asio, true, inputs, &unsupported);
    typesOk = ListChannels(asio, false, outputs, &unsupported) && typesOk;

    BufferSizes sizes;
    ASIOError e = asio->getBufferSize(&sizes.min, &sizes.max, &sizes.preferred, &sizes.granularity);
    Log("getBufferSize", e);
    sizes.known = e == ASE_OK;
    if (sizes.known)
      std::printf("Buffer sizes: %s, preferred %d (min %d, max %d, granularity %d)\n", sizes.Text().c_str(),
                  static_cast<int>(sizes.preferred), static_cast<int>(sizes.min), static_cast<int>(sizes.max),
                  static_cast<int>(sizes.granularity));
    ASIOLong inLatency = 0, outLatency = 0;
    e = asio->getLatencies(&inLatency, &outLatency);
    Log("getLatencies", e);
    if (e == ASE_OK)
      std::printf("Latencies at the preferred size (%d frames): input %d, output %d frames\n",
                  static_cast<int>(sizes.preferred), static_cast<int>(inLatency), static_cast<int>(outLatency));
    reported.latencies = e == ASE_OK;
    reported.inputLatency = inLatency;
    reported.outputLatency = outLatency;

    ASIOSampleRate rate = 0;
    e = asio->getSampleRate(&rate);
    Log("getSampleRate", e);
    std::printf("Sample rate: %.0f\nRates: %s\n", e == ASE_OK ? rate : 0.0, RatesText(asio).c_str());

    ASIOClockSource clocks[12];
    ASIOLong count = 12;
    e = asio->getClockSources(clocks, &count);
    Log("getClockSources", e);
    std::printf("Clock sources: %d\n", e == ASE_OK ? static_cast<int>(count) : 0);
    for (ASIOLong i = 0; e == ASE_OK && i < count && i < 12; ++i)
      std::printf("  %d  %s%s\n", static_cast<int>(clocks[i].index), clocks[i].name,
                  clocks[i].isCurrentSource ? " (current)" : "");
    if (!o.Streams()) {
      code = kExitPass;
    } else if (!typesOk) {
      Refuse("%s\n", unsupported.c_str());
      code = kExitRefused;
    } else {
      bool refused = false;
      bool pass = Stream(asio, o, inputs, outputs, sizes, reported, &summary, &refused);
      streamed = !refused;
      code = pass ? kExitPass : refused ? kExitRefused : kExitFail;
    }
  }
  if (asio) asio->Release();
  CoUninitialize();
  return finish(code);
}

int Run(const AsioHost::Options& o) {
  if (!JsonWritable(o.jsonPath)) {
    std::printf("cannot write the summary %s\n", o.jsonPath.c_str());
    return kExitRefused;
  }
  AsioHost::RunSummary summary;
  bool streamed = false;
  int code = RunHost(o, summary, streamed);
  if (o.list) return code;
  if (!streamed) {
    // The summary of a run that did not stream: its reason.
    summary.failures = {g_refusal.empty() ? std::string("the run did not stream") : g_refusal};
    summary.pass = code == kExitPass;
    if (summary.pass) summary.failures.clear();
  }
  if (!o.jsonPath.empty() && !WriteJson(o.jsonPath, summary)) {
    std::printf("cannot write the summary %s\n", o.jsonPath.c_str());
    code = kExitFail;
  }
  std::printf("%s\n", code == kExitPass ? "PASS" : "FAIL");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  AsioHost::Options options;
  std::string error;
  if (!AsioHost::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), AsioHost::Usage());
    return kExitRefused;
  }
  if (options.help) {
    std::printf("%s", AsioHost::Usage());
    return kExitPass;
  }
  g_verbose = options.verbose;
  return Run(options);
}
