// kr4400-sim: boots the simulated machine on the real-time clock (the
// streaming driver loaded, the controller plugged and started by PnP), lists
// the filters the device published and its state, then streams through the
// device's own audio interface and stream engine over the simulated USB bus
// and shows once a second what a mixer would. Three clients, one of each
// kind the driver has:
//   - a render pin's writer (a direct-client record): a stereo 16-bit sine
//     on outputs 1-2, one buffer at a time;
//   - a host's direct client (a client stream with the render flag): a
//     32-bit sine on outputs 3-4 and every input, per 256-frame period;
//   - a capture pin's reader (a client stream): inputs 1-2 as 16-bit.
// Beside them, an application the way it reaches the device from user mode:
// it opens the published Stereo Out 1-2 and Stereo In 1-2 filters by their
// interface paths, creates a render pin and a capture pin (16-bit stereo at
// the device's rate), runs them, plays a 1 kHz tone through the render pin
// from one thread and records through the capture pin from another.
// The device's inputs carry the controller's test signal (channel and frame
// counter), or with --loopback what it plays on the same outputs.
//
// While a machine service runs (kr_machine_link.h decides), the machine is
// the service's and none boots here: only the application runs, its filters
// found through the setup API's interface lists and each interface's key
// (the service's), its pins at the rate the render filter's data
// intersection names, and once a second the service's status is shown with
// the application's line. The three clients in the driver are kernel
// objects of the machine's own process, so they run only in a machine
// booted here.
//
// Options: see Usage below.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AudioInterface.h"
#include "DeviceObject.h"
#include "EngineLoop.h"
#include "HeadlessPanel.h"
#include "SimClock.h"
#include "SimMachine.h"
#include "SimOptions.h"
#include "SimStatus.h"
#include "SimUsbDevice.h"
#include "SimUtf.h"
#include "Wav.h"
#include "kr_ks_pcm.h"
#include "kr_ks_user.h"
#include "kr_machine_link.h"
#include "kr_machine_protocol.h"
#include "ksmedia.h"
#include "ksuser.h"
#include "kr_win32.h"
#include "setupapi.h"
#include "windows.h"

namespace {

std::string Usage() {
  return std::string("usage: kr4400-sim [seconds] [options]\n"
         "Boots the simulated machine in real time (the streaming driver on a plugged\n"
         "KR4400), lists the filters the driver published, then streams through three\n"
         "clients in the driver and an application's pins, with a status report once\n"
         "a second.\n"
         "When a machine service (kr4400-machine) runs, at the socket KR_MACHINE_SOCKET\n"
         "names or else at its default path, the machine is the service's: no machine\n"
         "boots here and only the application's pins run, as a program beside the\n"
         "service's other clients; the three clients in the driver are the driver's own\n"
         "objects and run only in a machine booted here. The status report is then the\n"
         "service's (kr4400-machine --status) and the application's line, and the\n"
         "machine's options below are refused (they are the service's).\n"
         "KR_MACHINE_SOCKET=none boots a machine here even while a service runs.\n"
         "  seconds            how long to stream (0, the default: until Ctrl-C)\n"
         ) + Sim::MachineOptionsUsage() + std::string(
         "  --record FILE.wav  record the application's capture pin (Stereo In 1-2,\n"
         "                     16-bit) into a WAV file\n"
         "  --panel            run the control panel's engine headless beside them and\n"
         "                     print the connection state and each parameter change\n"
         "  --help\n"
         "Status, once a second:\n"
         "  t=...               the machine's time; clients active in the driver; whether\n"
         "                      the stream engine runs and its ring in frames\n"
         "  device:             present/started/streaming, rate, buffer size, the\n"
         "                      latencies the driver reports\n"
         "  controller:         frames the controller played, its output FIFO's\n"
         "                      underruns and overruns, frames it captured\n"
         "  client 1 to 3       frames each client moved; late: periods it was late;\n"
         "                      overflows: captured frames it had no room for\n"
         "  output peaks        the peak of each output since the last report (dBFS)\n"
         "  sessions:           (a service's) the processes it serves\n"
         "  application         frames written to the render pin and read from the\n"
         "                      capture pin, stream requests that failed, the\n"
         "                      recorded peaks (dBFS)\n");
}

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

std::string Db(ULONG peak, double fullScale = 2147483647.0) {
  char buf[16];
  if (peak == 0) return "  -inf";
  std::snprintf(buf, sizeof buf, "%6.1f", 20.0 * std::log10(double(peak) / fullScale));
  return buf;
}

// What every client shows.
class Client : public ClientOwner {
 public:
  void OnClientStatus(ClientRecord*, ULONG code) override {
    if (code == kClientStatusLate) ++late;
    if (code == kClientStatusOverflow) ++overflows;
  }
  LONG OnClientConfigurationChanged(ClientRecord*, ULONG) override { return kStreamOk; }
  std::atomic<unsigned long long> frames{0}, late{0}, overflows{0};
};

// A render pin: hands its next buffer whenever the pending one was taken.
class PinWriter final : public Client {
 public:
  PinWriter(AudioInterface& audio, StreamEngine& engine)
      : audio_(audio), engine_(engine), sine_(kFormatInt16LE, 2, 2, 0.5, {440.0, 660.0}) {}
  bool Start() {
    record_ = audio_.AddDirectClient(this);
    if (!record_) return false;
    StreamSnapshot s;
    audio_.CopySnapshot(&s);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&record_->lock, &h);
    record_->generation = s.record.generation;
    record_->format = kFormatInt16LE;
    record_->interleaved = 1;
    record_->channelCount = 2;
    record_->firstChannel = 0;
    KeReleaseInStackQueuedSpinLock(&h);
    Submit();
    return true;
  }
  // Buffers until one is left pending (it is taken in a later period).
  void Submit() {
    for (int i = 0; i < 16; ++i) {
      audio_.SetDirectSource(record_, sine_.Next(kFrames, engine_.CurrentRate()), kFrames);
      LONG r = audio_.SubmitDirect(record_);
      if (r == kStreamStale || r == kStreamRefused) return;
      frames += kFrames;
    }
  }
  // After each period, as the pin's process routine: a restart seen by the
  // record starts it again.
  void Process() {
    bool restart = false;
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&record_->lock, &h);
    if (record_->restartSeen) {
      record_->restartSeen = 0;
      restart = true;
    }
    KeReleaseInStackQueuedSpinLock(&h);
    if (!restart) return;
    audio_.DeactivateDirectClient(record_);
    Submit();
  }
  void OnClientPeriod(ClientRecord*) override {
    frames += kFrames;
    Submit();
  }
  void Stop() {
    if (record_) audio_.RemoveDirectClient(record_);
    record_ = nullptr;
  }

 private:
  static constexpr ULONG kFrames = 128;
  AudioInterface& audio_;
  StreamEngine& engine_;
  Sim::SineSource sine_;
  DirectClientRecord* record_ = nullptr;
};

// A host's direct client: two halves of 256 frames; at each full input half
// the next halves of input and output are handed over together.
class HostClient final : public Client {
 public:
  // Writes every client render channel (the sine on 3-4) and reads every
  // capture channel.
  HostClient(AudioInterface& audio, StreamEngine& engine, ULONG outputs, ULONG inputs)
      : audio_(audio), engine_(engine), sine_(kFormatInt32LE, 0, outputs, 0.25, Tones(outputs)), inputs_(inputs) {
    for (auto& half : input_) half.assign(inputs, std::vector<BYTE>(kFrames * 4));
  }
  static std::vector<double> Tones(ULONG outputs) {
    std::vector<double> tones(outputs, 0.0);
    for (ULONG c = 2; c < outputs && c < 4; ++c) tones[c] = 220.0 + 110.0 * (c - 2);
    return tones;
  }
  bool Start() {
    stream_ = audio_.AddClientStream(this);
    if (!stream_) return false;
    StreamSnapshot s;
    audio_.CopySnapshot(&s);
    return audio_.ConfigureStream(stream_, s.record, kFrames, 4, 0, 0) == kStreamOk && HandOver() == kStreamOk &&
           audio_.SetStreamActive(stream_, true) == kStreamOk;
  }
  LONG HandOver() {
    BYTE* const* output = sine_.Next(kFrames, engine_.CurrentRate());  // silent on outputs 1-2
    std::vector<BYTE*> input(inputs_);
    for (ULONG c = 0; c < inputs_; ++c) input[c] = input_[half_][c].data();
    return audio_.SetClientBuffers(stream_, output, input.data(), kFrames);
  }
  void OnClientPeriod(ClientRecord*) override {
    frames += kFrames;
    half_ ^= 1;
    HandOver();
  }
  void Stop() {
    if (stream_) audio_.RemoveClientStream(stream_);
    stream_ = nullptr;
  }

 private:
  static constexpr ULONG kFrames = 256;
  AudioInterface& audio_;
  StreamEngine& engine_;
  Sim::SineSource sine_;
  ClientStream* stream_ = nullptr;
  ULONG inputs_;
  std::vector<std::vector<BYTE>> input_[2];
  ULONG half_ = 0;
};

// A capture pin: one 64-frame buffer, handed again each time it is full.
class PinReader final : public Client {
 public:
  explicit PinReader(AudioInterface& audio) : audio_(audio), buffer_(64 * 2 * 2) { pointer_[0] = buffer_.data(); }
  bool Start() {
    stream_ = ClientStream::Create(this);
    if (!stream_ || audio_.InsertClientStream(stream_) != kStreamOk) {
      ClientStream::Destroy(stream_);
      stream_ = nullptr;
      return false;
    }
    StreamSnapshot s;
    audio_.CopySnapshot(&s);
    return audio_.ConfigureStream(stream_, s.record, 64, 2, 2, 0) == kStreamOk &&
           audio_.SetCaptureBuffer(stream_, pointer_, 64) == kStreamOk &&
           audio_.SetStreamActive(stream_, true) == kStreamOk;
  }
  void OnClientPeriod(ClientRecord*) override {
    frames += 64;
    audio_.SetCaptureBuffer(stream_, pointer_, 64);
  }
  void Stop() {
    if (stream_) audio_.RemoveClientStream(stream_);
    stream_ = nullptr;
  }

 private:
  AudioInterface& audio_;
  ClientStream* stream_ = nullptr;
  std::vector<BYTE> buffer_;
  BYTE* pointer_[1] = {};
};

// An application's pins, from user mode: the published filters opened by
// their interface paths, a pin created on each and run, a thread per pin
// that keeps a stream request of kFramesPerRequest KS frames queued.
class AppPins {
 public:
  static constexpr ULONG kKsFrame = 441;  // audio frames per KS frame
  static constexpr ULONG kFramesPerRequest = 4;

  ~AppPins() { Stop(); }

  // Records the capture pin into this file (opened before the pins run).
  bool RecordTo(const std::string& path, ULONG rate, std::string* error) {
    return wav_.Open(path, rate, 2, error, 16);
  }
  bool FinishRecording(std::string* error) { return wav_.Close(error); }

  // The render and capture filters of pair 1-2, found as an application
  // finds them and opened.
  bool OpenFilters(std::string* error) {
    KrKsUser::Connect();
    renderName_ = Find(KSCATEGORY_RENDER, u"Out 1-2", &renderPath_);
    captureName_ = Find(KSCATEGORY_CAPTURE, u"In 1-2", &capturePath_);
    if (renderPath_.empty() || capturePath_.empty()) {
      *error = "no published Stereo Out 1-2 / Stereo In 1-2 filter";
      return false;
    }
    renderFilter_ =
        CreateFileA(renderPath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    captureFilter_ = CreateFileA(capturePath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (renderFilter_ == INVALID_HANDLE_VALUE || captureFilter_ == INVALID_HANDLE_VALUE) {
      *error = "a filter did not open (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    return true;
  }

  // The rate the device runs at, as an application learns it from the open
  // render filter: the format its streaming pin takes for 16-bit stereo PCM
  // at any rate (0: no answer).
  ULONG DeviceRate() const {
    KrKs::PcmIntersection ask = KrKs::PcmIntersectionRequest(0, 2, 16, 16, 1, 0xFFFFFFFF);
    KSDATAFORMAT_WAVEFORMATEX answer{};
    DWORD returned = 0;
    if (!DeviceIoControl(renderFilter_, IOCTL_KS_PROPERTY, &ask, sizeof ask, &answer, sizeof answer,
                         &returned, nullptr) ||
        returned != sizeof answer)
      return 0;
    return answer.WaveFormatEx.nSamplesPerSec;
  }

  // A render pin and a capture pin (16-bit stereo at rate) on the open
  // filters, run, and a thread each that plays or records.
  bool Run(ULONG rate, std::string* error) {
    rate_ = rate;
    DWORD e = CreatePin(renderFilter_, 0, &render_);
    if (e == ERROR_SUCCESS) e = CreatePin(captureFilter_, 1, &capture_);
    if (e != ERROR_SUCCESS) {
      *error = "a pin could not be created (error " + std::to_string(e) + ")";
      return false;
    }
    for (HANDLE pin : {capture_, render_})
      for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
        if (!SetState(pin, state)) {
          *error = "a pin did not run (error " + std::to_string(GetLastError()) + ")";
          return false;
        }
    running_ = true;
    player_ = std::thread([this] { Play(); });
    recorder_ = std::thread([this] { Record(); });
    return true;
  }

  // The filters' friendly names, as their interfaces' keys give them.
  const std::u16string& RenderName() const { return renderName_; }
  const std::u16string& CaptureName() const { return captureName_; }

  void Stop() {
    if (running_.exchange(false)) {
      // Stopping the pins hands back what they still hold; a request made
      // after that is refused.
      for (HANDLE pin : {render_, capture_})
        for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) SetState(pin, state);
    }
    if (player_.joinable()) player_.join();
    if (recorder_.joinable()) recorder_.join();
    for (HANDLE* h : {&render_, &capture_, &renderFilter_, &captureFilter_}) {
      if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
      *h = INVALID_HANDLE_VALUE;
    }
  }

  unsigned long long Written() const { return written_.load(); }
  unsigned long long Read() const { return read_.load(); }
  unsigned long long Failures() const { return failures_.load(); }
  // The recorded peaks since the last call (16-bit full scale).
  void TakePeaks(ULONG* left, ULONG* right) {
    *left = peakLeft_.exchange(0);
    *right = peakRight_.exchange(0);
  }

 private:
  // The first interface of the category whose filter's friendly name ends
  // with pair: its path and that name (none: both empty). The interface list
  // is the setup API's, each name the "FriendlyName" of the interface's key.
  static std::u16string Find(const GUID& category, const std::u16string& pair, std::string* path) {
    path->clear();
    HDEVINFO set = SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return {};
    std::u16string found;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; path->empty() && SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
      std::u16string name = FriendlyName(set, &data);
      if (name.size() < pair.size() || name.compare(name.size() - pair.size(), pair.size(), pair) != 0) continue;
      DWORD need = 0;
      SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
      // One byte more than the call may fill: the path ends within the buffer.
      const size_t room = std::max<size_t>(need, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
      std::vector<char> buffer(room + 1, 0);
      auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, DWORD(room), nullptr, nullptr)) continue;
      *path = detail->DevicePath;
      found = name;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
  }
  static std::u16string FriendlyName(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data) {
    HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, data, 0, KEY_READ);
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return {};
    WCHAR text[256];
    DWORD size = sizeof text, type = 0;
    std::u16string name;
    if (RegQueryValueExW(key, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ && size <= sizeof text) {
      name.assign(text, size / sizeof(WCHAR));
      while (!name.empty() && name.back() == 0) name.pop_back();
    }
    RegCloseKey(key);
    return name;
  }
  DWORD CreatePin(HANDLE filter, ULONG id, HANDLE* pin) {
    KrKs::PcmPinConnect request = KrKs::PcmConnection(id, 2, 16, rate_);
    return KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, pin);
  }
  static bool SetState(HANDLE pin, KSSTATE state) {
    if (pin == INVALID_HANDLE_VALUE) return false;
    KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    DWORD returned = 0;
    return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state, &returned, nullptr);
  }
  // One stream request of the frames; the bytes each frame carried.
  bool Transfer(HANDLE pin, std::vector<std::vector<BYTE>>& frames, bool write, ULONG* bytes) {
    KSSTREAM_HEADER headers[kFramesPerRequest] = {};
    for (ULONG i = 0; i < kFramesPerRequest; ++i) {
      headers[i].Size = sizeof(KSSTREAM_HEADER);
      headers[i].Data = frames[i].data();
      headers[i].FrameExtent = ULONG(frames[i].size());
      headers[i].DataUsed = write ? ULONG(frames[i].size()) : 0;
      headers[i].PresentationTime.Numerator = headers[i].PresentationTime.Denominator = 1;
    }
    DWORD returned = 0;
    BOOL done = DeviceIoControl(pin, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0, headers,
                                sizeof headers, &returned, nullptr);
    for (ULONG i = 0; i < kFramesPerRequest; ++i) bytes[i] = 0;
    for (ULONG i = 0; i < kFramesPerRequest && done; ++i) {
      ULONG used = headers[i].DataUsed <= frames[i].size() ? headers[i].DataUsed : ULONG(frames[i].size());
      bytes[i] = used;
    }
    return done;
  }
  void Play() {
    Sim::SineSource tone(kFormatInt16LE, 2, 2, 0.25, {1000.0, 1000.0});
    std::vector<std::vector<BYTE>> frames(kFramesPerRequest, std::vector<BYTE>(kKsFrame * 4));
    while (running_) {
      for (auto& f : frames) std::memcpy(f.data(), tone.Next(kKsFrame, rate_)[0], f.size());
      ULONG bytes[kFramesPerRequest];
      if (!Transfer(render_, frames, true, bytes)) {
        ++failures_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      written_ += kFramesPerRequest * kKsFrame;
    }
  }
  void Record() {
    std::vector<std::vector<BYTE>> frames(kFramesPerRequest, std::vector<BYTE>(kKsFrame * 4));
    while (running_) {
      ULONG bytes[kFramesPerRequest];
      if (!Transfer(capture_, frames, false, bytes)) {
        ++failures_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      for (ULONG i = 0; i < kFramesPerRequest; ++i) {
        ULONG left = 0, right = 0;
        for (ULONG at = 0; at + 4 <= bytes[i]; at += 4) {
          int16_t l, r;
          std::memcpy(&l, &frames[i][at], 2);
          std::memcpy(&r, &frames[i][at + 2], 2);
          left = std::max<ULONG>(left, ULONG(std::abs(int(l))));
          right = std::max<ULONG>(right, ULONG(std::abs(int(r))));
        }
        read_ += bytes[i] / 4;
        if (wav_.IsOpen()) {
          const ULONG count = bytes[i] / 2;
          for (ULONG k = 0; k < count; ++k) {
            int16_t v;
            std::memcpy(&v, &frames[i][k * 2], 2);
            samples_[k] = int32_t(v) * 65536;
          }
          wav_.Write(samples_.data(), count / 2);
        }
        Raise(&peakLeft_, left);
        Raise(&peakRight_, right);
      }
    }
  }
  static void Raise(std::atomic<ULONG>* peak, ULONG value) {
    for (ULONG old = peak->load(); value > old && !peak->compare_exchange_weak(old, value);) {
    }
  }

  ULONG rate_ = 0;
  std::string renderPath_, capturePath_;
  std::u16string renderName_, captureName_;
  HANDLE renderFilter_ = INVALID_HANDLE_VALUE, captureFilter_ = INVALID_HANDLE_VALUE;
  HANDLE render_ = INVALID_HANDLE_VALUE, capture_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> running_{false};
  std::thread player_, recorder_;
  std::atomic<unsigned long long> written_{0}, read_{0}, failures_{0};
  std::atomic<ULONG> peakLeft_{0}, peakRight_{0};
  AsioHost::WavWriter wav_;
  std::vector<int32_t> samples_ = std::vector<int32_t>(kKsFrame * 2);
};

void PrintState(const Sim::MachineDeviceState& s) { std::printf("%s\n", Sim::DeviceStateText(s).c_str()); }

// The application's line of the status report.
void PrintApplication(AppPins& app) {
  ULONG left = 0, right = 0;
  app.TakePeaks(&left, &right);
  std::printf(
      "  application  written %10llu  read %10llu  failed requests %llu  recorded peaks (dBFS)  L:%s  R:%s\n",
      app.Written(), app.Read(), app.Failures(), Db(left, 32767.0).c_str(), Db(right, 32767.0).c_str());
}

// Sleeps a second (less when interrupted) in slices, running what must run
// between them.
template <class Between>
void WaitASecond(Between between) {
  for (int slice = 0; slice < 100 && !gStop; ++slice) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    between();
  }
}

// ---- a client of the machine service

// The running service's status text (empty: it did not answer).
std::string ServiceStatus() {
  std::vector<uint8_t> reply;
  if (!KrMachine::Call(KrMachine::kStatus, {}, &reply)) return {};
  KrMachine::Reader r(reply);
  std::string text(r.Bytes());
  return r.Done() ? text : std::string();
}

// The status without its list of published filters (the first line and the
// indented lines under it), as it is shown once a second.
std::string WithoutFilters(const std::string& status) {
  if (status.rfind("published filters:", 0) != 0) return status;
  size_t end = status.find('\n');
  while (end != std::string::npos && end + 1 < status.size() && status[end + 1] == ' ')
    end = status.find('\n', end + 1);
  return end == std::string::npos ? std::string() : status.substr(end + 1);
}

// The application beside the running service's other clients: its filters
// found through the service's interface lists, its pins at the rate the
// device runs at.
int RunClient(int seconds, const std::string& record, bool panelMode, const std::string& machineOption) {
  if (!machineOption.empty()) {
    std::fprintf(
        stderr,
        "%s: the machine is the running machine service's, and so are its options (start kr4400-machine "
        "with it; KR_MACHINE_SOCKET=none boots a machine here)\n",
        machineOption.c_str());
    return 2;
  }
  // No machine runs here to drive the clock; this process's waits (the
  // panel's) are in real time.
  Sim::Clock::Instance().SetMode(Sim::Clock::Mode::RealTime);
  std::string status = ServiceStatus();
  if (status.empty()) {
    std::fprintf(stderr, "the machine service did not answer\n");
    return 1;
  }
  std::printf(
      "kr4400-sim: a client of the running machine service (the machine and the driver's own clients are "
      "the service's; only the application runs here)\n%s",
      status.c_str());
  AppPins app;
  std::string error;
  if (!app.OpenFilters(&error)) {
    std::fprintf(stderr, "the application's pins could not be set up: %s\n", error.c_str());
    return 1;
  }
  const ULONG rate = app.DeviceRate();
  if (rate == 0) {
    std::fprintf(stderr,
                 "the application's pins could not be set up: the render filter named no rate (error %u)\n",
                 unsigned(GetLastError()));
    return 1;
  }
  if (!record.empty() && !app.RecordTo(record, rate, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (!app.Run(rate, &error)) {
    std::fprintf(stderr, "the application's pins could not be set up: %s\n", error.c_str());
    app.Stop();
    app.FinishRecording(&error);
    return 1;
  }
  std::printf(
      "application: render pin on %s (1 kHz, -12 dBFS), capture pin on %s, 16-bit, %u Hz, user mode\n",
      Sim::Utf16ToUtf8(app.RenderName()).c_str(), Sim::Utf16ToUtf8(app.CaptureName()).c_str(),
      unsigned(rate));
  if (!record.empty()) std::printf("recording: the application's capture pin into %s\n", record.c_str());
  std::fflush(stdout);
  int result = 0;
  HeadlessPanel panel;
  if (panelMode && !panel.Start()) std::fprintf(stderr, "the headless panel did not start\n");
  for (int s = 1; !gStop && (seconds <= 0 || s <= seconds); ++s) {
    WaitASecond([&] {
      if (panelMode) panel.Pump();
    });
    status = ServiceStatus();
    if (status.empty()) {
      std::fprintf(stderr, "the machine service is gone\n");
      result = 1;
      break;
    }
    std::printf("%s", WithoutFilters(status).c_str());
    PrintApplication(app);
    std::fflush(stdout);
  }
  panel.Stop();
  app.Stop();
  if (!app.FinishRecording(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    result = 1;
  }
  return result;
}

}  // namespace

// What changes with the bus speed: the controller's streaming endpoints
// (from its configuration descriptor) and the channels the driver exposes.
void PrintBus(const SimUsb::Kr4400Device& controller, const StreamSnapshot& snapshot) {
  const bool high = controller.HighSpeed();
  std::printf("bus: %s speed, %u packets a second, feedback %s\n", high ? "high" : "full", high ? 8000u : 1000u,
              high ? "4 bytes (16.16 frames per 125 us microframe)" : "3 bytes (10.14 frames per 1 ms frame)");
  std::vector<uint8_t> d = controller.ConfigurationDescriptor();
  int channels[2] = {0, 0};  // streaming terminals: playback, capture
  int terminal = 0;
  for (size_t at = 0; at + 2 <= d.size() && d[at] >= 2 && at + d[at] <= d.size(); at += d[at]) {
    const uint8_t* x = &d[at];
    if (x[1] == 0x24 && x[2] == 0x02 && x[0] >= 9 && terminal < 2) channels[terminal++] = x[8];
    if (x[1] != 0x05 || x[0] < 7) continue;
    const uint8_t address = x[2];
    const char* role = address == SimUsb::kAudioOutEndpoint   ? "audio OUT"
                       : address == SimUsb::kAudioInEndpoint  ? "audio IN"
                       : address == SimUsb::kFeedbackEndpoint ? "feedback IN"
                                                              : nullptr;
    if (!role) continue;
    const unsigned size = unsigned(x[4] | x[5] << 8);
    std::printf("  endpoint 0x%02X %-11s max packet %4u bytes, every %u %s\n", address, role, size & 0x7FF,
                high ? 1u << (x[6] - 1) : unsigned(x[6]), high ? "microframes" : "ms");
  }
  std::printf("  controller: %d outputs, %d inputs; the driver exposes %u outputs, %u inputs to clients\n",
              channels[0], channels[1], snapshot.record.clientRenderChannelCount,
              snapshot.record.clientCaptureChannelCount);
  if (channels[0] != static_cast<int>(snapshot.record.clientRenderChannelCount) ||
      channels[1] != static_cast<int>(snapshot.record.clientCaptureChannelCount))
    std::printf("  the controller's frames are not the driver's channel groups: the driver refuses to stream,\n"
                "  so the engine stays stopped and nothing plays or records at this speed\n");
}

// machineOption: the first of the machine's options given (empty: none).
bool ParseArguments(int argc, char** argv, int* seconds, bool* loopback, std::string* record,
                    Sim::MachineOptions* options, std::string* machineOption, bool* help,
                    std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      *help = true;
    } else if (arg == "--record") {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *record = argv[++i];
    } else if (Sim::OptionTaken taken = Sim::TakeMachineOption(argc, argv, &i, options, loopback, error);
               taken != Sim::OptionTaken::No) {
      if (taken == Sim::OptionTaken::Bad) return false;
      if (machineOption->empty()) *machineOption = arg;
    } else if (!arg.empty() && (std::isdigit(static_cast<unsigned char>(arg[0])) || arg[0] == '-') &&
               arg.find_first_not_of("-0123456789") == std::string::npos) {
      char* end = nullptr;
      long value = std::strtol(arg.c_str(), &end, 10);
      if (*end || value < 0 || value > 86400) {
        *error = "bad number of seconds: " + arg + " (0 to 86400; 0: until Ctrl-C)";
        return false;
      }
      *seconds = int(value);
    } else {
      *error = "unknown option: " + arg;
      return false;
    }
  }
  return true;
}

int main(int argc, char** argv) {
  int seconds = 0;  // 0: until interrupted
  bool loopback = false, help = false;
  std::string record, machineOption, error;
  Sim::MachineOptions options;
  options.realTime = true;
  // --panel (HeadlessPanel.h) is taken out before the other options are read.
  bool panelMode = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--panel") == 0)
      panelMode = true;
    else
      args.push_back(argv[i]);
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  // The installed software is this program's folder (the client library lies beside it).
  options.install.softwarePath = KrWin32::ProgramFolder();
  if (!ParseArguments(argc, argv, &seconds, &loopback, &record, &options, &machineOption, &help, &error)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), Usage().c_str());
    return 2;
  }
  if (help) {
    std::printf("%s", Usage().c_str());
    return 0;
  }
  if (!record.empty()) {
    // The path is checked before anything boots.
    AsioHost::WavWriter probe;
    if (!probe.Open(record, 44100, 2, &error, 16)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    probe.Close(&error);
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // A running machine service (the link's decision) has the machine.
  if (KrMachine::Remote()) return RunClient(seconds, record, panelMode, machineOption);

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  Sim::Machine* machine = Sim::Machine::Boot(options, &status);
  if (!machine) {
    std::fprintf(stderr, "the machine did not boot: 0x%08X\n", unsigned(status));
    return 1;
  }
  int result = 0;
  DeviceObject* device = machine->DriverDevice();
  if (!NT_SUCCESS(status) || !device || !device->audio || !device->model) {
    std::fprintf(stderr, "the controller did not start: 0x%08X\n", unsigned(status));
    result = 1;
  } else {
    std::printf("%s", Sim::FiltersText(*machine).c_str());
    PrintState(machine->DeviceState());
    AudioInterface& audio = *device->audio;
    StreamEngine& engine = device->model->GetUsbCore()->Engine();
    StreamSnapshot snapshot;
    audio.CopySnapshot(&snapshot);
    ULONG outputs = snapshot.record.clientRenderChannelCount;
    ULONG inputs = snapshot.record.clientCaptureChannelCount;
    PinWriter writer(audio, engine);
    HostClient host(audio, engine, outputs, inputs);
    PinReader reader(audio);
    AppPins app;
    std::string appError;
    PrintBus(*machine->Controller(), snapshot);
    if (!record.empty() && !app.RecordTo(record, machine->DeviceState().rate, &appError)) {
      std::fprintf(stderr, "%s\n", appError.c_str());
      result = 2;
    } else if (!writer.Start() || !host.Start() || !reader.Start()) {
      std::fprintf(stderr, "a client could not be set up\n");
      result = 1;
    } else if (!app.OpenFilters(&appError) || !app.Run(machine->DeviceState().rate, &appError)) {
      std::fprintf(stderr, "the application's pins could not be set up: %s\n", appError.c_str());
      result = 1;
    } else {
      SimUsb::Kr4400Device& controller = *machine->Controller();
      if (loopback) controller.Streaming().SetLoopback(true, 0);
      std::printf("client 1: render pin, 16-bit LE, outputs 1-2\n");
      std::printf("client 2: host direct client, 32-bit, outputs 1-%u (sine on 3-4), inputs 1-%u\n", outputs, inputs);
      std::printf("client 3: capture pin, 16-bit LE, inputs 1-2\n");
      std::printf("application: render pin on Stereo Out 1-2 (1 kHz, -12 dBFS), capture pin on Stereo In 1-2, 16-bit, "
                  "user mode\n");
      std::printf(loopback ? "controller: outputs looped back to inputs\n"
                           : "controller: every input carries its test signal (channel number, frame counter)\n");
      if (!record.empty()) std::printf("recording: the application's capture pin into %s\n", record.c_str());
      std::fflush(stdout);
      Client* clients[] = {&writer, &host, &reader};
      HeadlessPanel panel;
      if (panelMode && !panel.Start()) std::fprintf(stderr, "the headless panel did not start\n");
      for (int s = 1; !gStop && (seconds <= 0 || s <= seconds); ++s) {
        // The render pin's process routine runs between periods.
        WaitASecond([&] {
          writer.Process();
          if (panelMode) panel.Pump();
        });
        ULONG out[4] = {};
        engine.TakeOutputMeters(out, 4);
        std::printf("%s", Sim::StatusText(*machine).c_str());
        for (size_t i = 0; i < std::size(clients); ++i) {
          std::printf("  client %zu  frames %10llu  late %llu  overflows %llu\n", i + 1, clients[i]->frames.load(),
                      clients[i]->late.load(), clients[i]->overflows.load());
        }
        std::printf("  output peaks (dBFS)  1:%s  2:%s  3:%s  4:%s\n", Db(out[0]).c_str(), Db(out[1]).c_str(),
                    Db(out[2]).c_str(), Db(out[3]).c_str());
        PrintApplication(app);
        std::fflush(stdout);
      }
    }
    app.Stop();
    if (!app.FinishRecording(&appError)) {
      std::fprintf(stderr, "%s\n", appError.c_str());
      result = 1;
    }
    writer.Stop();
    host.Stop();
    reader.Stop();
  }
  auto left = Sim::Machine::Shutdown();
  for (const auto& [tag, usage] : left)
    std::fprintf(stderr, "left in the pool: tag %08X, %zu blocks\n", unsigned(tag), usage.blocks);
  return result ? result : (left.empty() ? 0 : 1);
}

