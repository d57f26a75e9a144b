// Two kinds of client on one plugged device at once: a KS render pin of the
// device's first output pair and a user-mode direct client of the control
// filter on all four outputs. The device plays their sum on the pair they
// share and the direct client's own samples on the other channels; while the
// direct client runs the device counts as busy. Clients joining and leaving
// a running stream never interrupt the others.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ControlFilter.h"
#include "DeviceModel.h"
#include "DriverControlProtocol.h"
#include "KsDeviceTestRig.h"
#include "PlayedAudio.h"
#include "kr_kernel_request.h"
#include "kr_ks_pcm.h"
#include "kr_ks_user.h"
#include "windows.h"

namespace {

using namespace DriverControl;

constexpr ULONG kInputs = 6;
constexpr ULONG kOutputs = 4;
constexpr ULONG kFrames = 256;
// What each writes: the direct client a constant per channel, the pin a
// constant 16-bit stereo sample (the top half of the device's word).
constexpr uint32_t DirectSample(ULONG channel) { return (0x10u + channel) << 20; }
constexpr int16_t kPinSample = 0x0040;
constexpr uint32_t kPinWord = uint32_t(kPinSample) << 16;

// A kernel-mode request to the device's stack, as the system sends it for
// an application's audio pin.
struct PinRequest : KrKernel::KernelRequest {
  std::vector<KSSTREAM_HEADER> headers;
  std::vector<std::vector<BYTE>> frames;
};

class ControlFilterMixedClients : public KsDeviceTest::KsDeviceFixture {
 protected:
  void SetUp() override {
    KsDeviceFixture::SetUp();
    KrKsUser::Connect();
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    device.Streaming().SetOutWindow(size_t(44100) * 4);
    StreamSnapshot snapshot;
    Self()->audio->CopySnapshot(&snapshot);
    rate = snapshot.rates[0];
    ASSERT_NO_FATAL_FAILURE(OpenHost());
    memory.assign(size_t(kFrames) * 2 * (kInputs + kOutputs), 0);
    uint32_t* next = memory.data();
    for (ULONG h = 0; h < 2; ++h) {
      for (ULONG c = 0; c < kInputs; ++c, next += kFrames) in[h][c] = next;
      for (ULONG c = 0; c < kOutputs; ++c, next += kFrames) {
        out[h][c] = next;
        std::fill(next, next + kFrames, DirectSample(c));
      }
    }
  }
  void TearDown() override {
    if (capturePin) CloseFile(capturePin);
    if (captureFilter) CloseFile(captureFilter);
    if (pin) CloseFile(pin);
    if (filter) CloseFile(filter);
    CloseHost();
    UsbTest::Step(5 * Sim::kMillisecond);
    KsDeviceFixture::TearDown();
  }

  // ---- the direct client, through the control filter
  void OpenHost() {
    if (control == INVALID_HANDLE_VALUE) {
      auto paths = KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY);
      ASSERT_EQ(paths.size(), 1u);
      control = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(control, INVALID_HANDLE_VALUE);
    }
    for (HANDLE& e : events)
      if (!e) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  // The host leaves as an ASIO host does: stop, give the events and buffers
  // back, close.
  void CloseHost() {
    if (control != INVALID_HANDLE_VALUE) {
      StreamValue(KSPROPERTY_STREAMCLIENT_STOP, 1);
      StreamValue(KSPROPERTY_STREAMCLIENT_RELEASE_NOTIFY_EVENTS, 1);
      StreamValue(KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS, 1);
      StreamValue(KSPROPERTY_STREAMCLIENT_RELEASE_OUTPUT_BUFFERS, 1);
      CloseHandle(control);
      control = INVALID_HANDLE_VALUE;
    }
    for (HANDLE& e : events) {
      if (e) CloseHandle(e);
      e = nullptr;
    }
  }
  DWORD Stream(ULONG id, void* data, ULONG size) {
    PropertyHeader header{KSPROPSETID_StreamClient, id, KSPROPERTY_TYPE_SET};
    DWORD got = 0;
    return DeviceIoControl(control, IOCTL_KS_PROPERTY, &header, sizeof header, data, size, &got, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
  }
  DWORD StreamValue(ULONG id, ULONG value) { return Stream(id, &value, sizeof value); }
  template <ULONG count>
  static ClientBufferRecord Record(uint32_t* const (&pointers)[2][count]) {
    ClientBufferRecord r{};
    for (ULONG c = 0; c < count; ++c)
      for (ULONG h = 0; h < 2; ++h) r.Buffers[c][h] = reinterpret_cast<ULONG_PTR>(pointers[h][c]);
    r.HalfLength = kFrames * 4;
    return r;
  }
  void StartDirectClient() {
    ULONG size = kFrames;
    PropertyHeader header{KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, KSPROPERTY_TYPE_SET};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(control, IOCTL_KS_PROPERTY, &header, sizeof header, &size, sizeof size, &got, nullptr));
    ClientBufferRecord input = Record(in), output = Record(out);
    ASSERT_EQ(Stream(KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, &input, sizeof input), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Stream(KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS, &output, sizeof output), DWORD(ERROR_SUCCESS));
    NotifyEventPair pair{{ULONG64(ULONG_PTR(events[0])), ULONG64(ULONG_PTR(events[1]))}};
    ASSERT_EQ(Stream(KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS, &pair, sizeof pair), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(StreamValue(KSPROPERTY_STREAMCLIENT_START, 1), DWORD(ERROR_SUCCESS));
  }
  // The host's side of one millisecond: a boundary hands the other half
  // back (its samples never change, unless the host counts: then its
  // channels 2 and 3 carry a running frame count, its first two silence).
  void ServeDirectClient() {
    for (ULONG h = 0; h < 2; ++h) {
      if (WaitForSingleObject(events[h], 0) == WAIT_OBJECT_0) {
        if (counting) {
          for (ULONG i = 0; i < kFrames; ++i, ++hostFrames) {
            out[h ^ 1][0][i] = out[h ^ 1][1][i] = 0;
            out[h ^ 1][2][i] = out[h ^ 1][3][i] = CountSample(hostFrames);
          }
        }
        const DWORD done = StreamValue(KSPROPERTY_STREAMCLIENT_BUFFER_DONE, h ^ 1);
        if (!refusalsExpected) {
          EXPECT_EQ(done, DWORD(ERROR_SUCCESS));
        } else if (done != ERROR_SUCCESS) {
          // As the ASIO driver does: a refused report has the status read.
          ULONG bits = 0;
          PropertyHeader header{KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_STATUS, KSPROPERTY_TYPE_GET};
          DWORD got = 0;
          DeviceIoControl(control, IOCTL_KS_PROPERTY, &header, sizeof header, &bits, sizeof bits, &got, nullptr);
        }
      }
    }
  }
  // The counting host's frame n (from 1 on, so silence stands apart).
  static uint32_t CountSample(uint64_t n) { return uint32_t((n + 1) & 0xFFFFFF) << 8; }
  void StartCountingHost() {
    counting = true;
    hostFrames = 0;
    std::fill(memory.begin(), memory.end(), 0u);
    ASSERT_NO_FATAL_FAILURE(OpenHost());
    ASSERT_NO_FATAL_FAILURE(StartDirectClient());
  }

  // ---- the render pin, through KS requests
  // Requests wait for their completion on the virtual clock.
  static bool StepForRequest(int* steps) {
    if (++*steps > 1000) return false;
    UsbTest::Step(Sim::kMicroframe);
    return true;
  }
  template <class Fill>
  void Send(PinRequest* r, PFILE_OBJECT file, UCHAR major, Fill fill) {
    r->Send(node->Top(), file, major, fill);
  }
  NTSTATUS Sync(PFILE_OBJECT file, UCHAR major, ULONG code = 0, void* in = nullptr, ULONG inSize = 0,
                void* out = nullptr, ULONG outSize = 0) {
    int steps = 0;
    return KrKernel::SendAndWait(node->Top(), file, major, code, in, inSize, out, outSize, nullptr,
                                 [&] { return StepForRequest(&steps); });
  }
  PFILE_OBJECT OpenFile(const std::u16string& name, PFILE_OBJECT related) {
    int steps = 0;
    return KrKernel::OpenFileObject(node->Top(), name, related, nullptr, [&] { return StepForRequest(&steps); });
  }
  void CloseFile(PFILE_OBJECT file) {
    int steps = 0;
    KrKernel::CloseFileObject(node->Top(), file, [&] { return StepForRequest(&steps); });
  }
  void RunPin(PFILE_OBJECT p) {
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
      KSPROPERTY prop{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
      ASSERT_EQ(Sync(p, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &prop, sizeof prop, &s, sizeof s), STATUS_SUCCESS);
    }
  }
  void StopPin(PFILE_OBJECT p) {
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) {
      KSPROPERTY prop{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
      ASSERT_EQ(Sync(p, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &prop, sizeof prop, &s, sizeof s), STATUS_SUCCESS);
    }
  }
  // A running stereo pin of the device's filter of its first input or output
  // pair: capture pins take 32-bit samples, render pins 16-bit.
  void OpenPairPin(bool input, PFILE_OBJECT* pairFilter, PFILE_OBJECT* pairPin) {
    AudioFactoryRecord* first = nullptr;
    for (AudioFactoryRecord* r : AudioRecords())
      if (bool(r->description.input) == input && r->description.firstChannel == 0 && r->description.channelCount == 2)
        first = r;
    ASSERT_NE(first, nullptr);
    *pairFilter = OpenFile(u"\\" + std::u16string(first->reference), nullptr);
    ASSERT_NE(*pairFilter, nullptr);
    KrKs::PcmPinConnect request = KrKs::PcmConnection(input ? 1 : 0, 2, input ? 32 : 16, rate);
    std::u16string name = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";
    name.append(reinterpret_cast<const char16_t*>(&request), sizeof request / 2);
    *pairPin = OpenFile(name, *pairFilter);
    ASSERT_NE(*pairPin, nullptr);
    ASSERT_NO_FATAL_FAILURE(RunPin(*pairPin));
  }
  void ClosePairPin(PFILE_OBJECT* pairFilter, PFILE_OBJECT* pairPin) {
    ASSERT_NO_FATAL_FAILURE(StopPin(*pairPin));
    CloseFile(*pairPin);
    CloseFile(*pairFilter);
    *pairPin = *pairFilter = nullptr;
  }
  void OpenCapturePin() { OpenPairPin(true, &captureFilter, &capturePin); }
  void CloseCapturePin() { ClosePairPin(&captureFilter, &capturePin); }
  void OpenRenderPin() { OpenPairPin(false, &filter, &pin); }
  void CloseRenderPin() { ClosePairPin(&filter, &pin); }
  // Queues KS frames (441 stereo frames each) of a 16-bit ramp: frame n
  // carries 1 + 2n on the left and 2 + 2n on the right.
  void WriteRamp(PinRequest* r, ULONG frames) {
    for (ULONG n = 0; n < frames; n += 441) {
      std::vector<BYTE> f(441 * 4);
      for (ULONG i = 0; i < 441 * 2; ++i) {
        const auto v = int16_t(uint16_t(1 + 2 * (n + i / 2) + (i % 2)));
        std::memcpy(&f[i * 2], &v, 2);
      }
      r->frames.push_back(std::move(f));
    }
    SendFrames(r, pin, true);
  }
  void Read(PinRequest* r, ULONG count) {
    r->frames.assign(count, std::vector<BYTE>(441 * 8));
    SendFrames(r, capturePin, false);
  }
  void SendFrames(PinRequest* r, PFILE_OBJECT target, bool write) {
    for (auto& frame : r->frames) {
      KSSTREAM_HEADER h{};
      h.Size = sizeof h;
      h.Data = frame.data();
      h.FrameExtent = ULONG(frame.size());
      h.DataUsed = write ? ULONG(frame.size()) : 0;
      r->headers.push_back(h);
    }
    Send(r, target, IRP_MJ_DEVICE_CONTROL, [&](PIRP irp, PIO_STACK_LOCATION s) {
      s->Parameters.DeviceIoControl.IoControlCode = write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
      s->Parameters.DeviceIoControl.OutputBufferLength = ULONG(r->headers.size() * sizeof(KSSTREAM_HEADER));
      irp->UserBuffer = r->headers.data();
    });
  }
  // Simulated milliseconds with the host served each one.
  void Run(int ms) {
    for (int i = 0; i < ms; ++i) {
      UsbTest::Step(Sim::kMillisecond);
      if (control != INVALID_HANDLE_VALUE) ServeDirectClient();
    }
  }
  // Queues `count` frames of 441 stereo frames of the pin's constant sample.
  void Write(PinRequest* r, ULONG count) {
    r->frames.assign(count, std::vector<BYTE>(441 * 4));
    for (auto& frame : r->frames)
      for (size_t i = 0; i < frame.size(); i += 2) std::memcpy(&frame[i], &kPinSample, 2);
    SendFrames(r, pin, true);
  }

  ULONG rate = 0;
  HANDLE control = INVALID_HANDLE_VALUE;
  HANDLE events[2] = {};
  std::vector<uint32_t> memory;
  uint32_t* in[2][kInputs] = {};
  uint32_t* out[2][kOutputs] = {};
  PFILE_OBJECT filter = nullptr;
  PFILE_OBJECT pin = nullptr;
  PFILE_OBJECT captureFilter = nullptr;
  PFILE_OBJECT capturePin = nullptr;
  bool counting = false;
  uint64_t hostFrames = 0;
  bool refusalsExpected = false;  // a report may be refused (then the host reads the status)
};

std::vector<uint32_t> CapturedCounters(const PinRequest& r) {
  std::vector<uint32_t> counters;
  for (const auto& frame : r.frames)
    for (size_t at = 0; at + 8 <= frame.size(); at += 8) {
      uint32_t left;
      std::memcpy(&left, &frame[at], 4);
      counters.push_back(SimUsb::StreamingSide::DecodeCounter(left));
    }
  return counters;
}
size_t CounterGaps(const std::vector<uint32_t>& counters) {
  size_t gaps = 0;
  for (size_t i = 1; i < counters.size(); ++i) gaps += counters[i] != ((counters[i - 1] + 1) & 0xFFFFFF);
  return gaps;
}

// A render pin plays a ramp while an ASIO-style host joins, streams five
// seconds and leaves, a capture pin joins and leaves, and a second host
// joins: the ramp reaches the device bit-exact with no frame missing or
// repeated, each host's frames reach it in order from its first, and the
// isochronous stream started exactly once.
TEST_F(ControlFilterMixedClients, ClientsJoiningAndLeavingARenderPinsStreamNeverRestartIt) {
  CloseHost();
  device.Streaming().SetOutWindow(size_t(rate) * 12);
  UsbDeviceCore* core = Self()->model->GetUsbCore();
  ASSERT_EQ(core->StreamStarts(), 0u);
  ASSERT_NO_FATAL_FAILURE(OpenRenderPin());
  const ULONG rampFrames = 441 * 860;
  PinRequest ramp;
  WriteRamp(&ramp, rampFrames);
  Run(500);
  ASSERT_NO_FATAL_FAILURE(StartCountingHost());
  Run(5000);
  CloseHost();
  Run(300);
  ASSERT_NO_FATAL_FAILURE(OpenCapturePin());
  PinRequest record;
  Read(&record, 40);
  for (int i = 0; i < 2000 && !record.Done(); ++i) Run(1);
  ASSERT_TRUE(record.Done());
  EXPECT_EQ(record.status, STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(CloseCapturePin());
  Run(300);
  ASSERT_NO_FATAL_FAILURE(StartCountingHost());
  for (int i = 0; i < 4000 && !ramp.Done(); ++i) Run(1);
  ASSERT_TRUE(ramp.Done());
  EXPECT_EQ(ramp.status, STATUS_SUCCESS);
  Run(100);
  CloseHost();
  Run(50);

  EXPECT_EQ(core->StreamStarts(), 1u);
  const std::vector<uint32_t> played = device.Streaming().ConsumedOut();
  ASSERT_NO_FATAL_FAILURE(PlayedAudio::ExpectWholeRamp(played, kOutputs, rampFrames));
  for (ULONG channel : {2u, 3u}) {
    const std::vector<size_t> runs = PlayedAudio::CountRuns(played, kOutputs, channel, &CountSample);
    ASSERT_EQ(runs.size(), 2u) << channel;
    EXPECT_GE(runs[0], size_t(rate) * 5 - 2 * kFrames) << channel;
    EXPECT_GE(runs[1], size_t(rate) * 2 - 2 * kFrames) << channel;
  }
  EXPECT_EQ(CounterGaps(CapturedCounters(record)), 0u);
}

// The same with the roles swapped: the host streams first and throughout,
// the pins join and leave.
TEST_F(ControlFilterMixedClients, PinsJoiningAndLeavingAHostsStreamNeverRestartIt) {
  CloseHost();
  device.Streaming().SetOutWindow(size_t(rate) * 10);
  UsbDeviceCore* core = Self()->model->GetUsbCore();
  ASSERT_NO_FATAL_FAILURE(StartCountingHost());
  Run(500);
  ASSERT_NO_FATAL_FAILURE(OpenRenderPin());
  const ULONG rampFrames = 441 * 500;
  PinRequest ramp;
  WriteRamp(&ramp, rampFrames);
  Run(1000);
  ASSERT_NO_FATAL_FAILURE(OpenCapturePin());
  PinRequest record;
  Read(&record, 40);
  for (int i = 0; i < 2000 && !record.Done(); ++i) Run(1);
  ASSERT_TRUE(record.Done());
  ASSERT_NO_FATAL_FAILURE(CloseCapturePin());
  for (int i = 0; i < 6000 && !ramp.Done(); ++i) Run(1);
  ASSERT_TRUE(ramp.Done());
  EXPECT_EQ(ramp.status, STATUS_SUCCESS);
  Run(100);
  ASSERT_NO_FATAL_FAILURE(CloseRenderPin());
  Run(500);
  ASSERT_NO_FATAL_FAILURE(OpenCapturePin());
  PinRequest again;
  Read(&again, 20);
  for (int i = 0; i < 2000 && !again.Done(); ++i) Run(1);
  ASSERT_TRUE(again.Done());
  ASSERT_NO_FATAL_FAILURE(CloseCapturePin());
  Run(200);

  EXPECT_EQ(core->StreamStarts(), 1u);
  const std::vector<uint32_t> played = device.Streaming().ConsumedOut();
  ASSERT_NO_FATAL_FAILURE(PlayedAudio::ExpectWholeRamp(played, kOutputs, rampFrames));
  for (ULONG channel : {2u, 3u}) {
    const std::vector<size_t> runs = PlayedAudio::CountRuns(played, kOutputs, channel, &CountSample);
    // One run, from the host's first frame to now: half a second before the
    // ramp, more than a second after it.
    ASSERT_EQ(runs.size(), 1u) << channel;
    EXPECT_GE(runs[0], size_t(rampFrames) + size_t(rate)) << channel;
  }
  EXPECT_EQ(CounterGaps(CapturedCounters(record)), 0u);
  EXPECT_EQ(CounterGaps(CapturedCounters(again)), 0u);
}

TEST_F(ControlFilterMixedClients, APinAndADirectClientAreSummedOnTheChannelsTheyShare) {
  EXPECT_FALSE(Self()->IsDirectClientActive());
  ASSERT_NO_FATAL_FAILURE(StartDirectClient());
  ASSERT_NO_FATAL_FAILURE(OpenRenderPin());
  PinRequest write;
  Write(&write, 100);  // one second
  for (int ms = 0; ms < 1500 && !write.Done(); ++ms) {
    UsbTest::Step(Sim::kMillisecond);
    ServeDirectClient();
    if (ms == 500) {
      EXPECT_TRUE(Self()->IsDirectClientActive());
    }
  }
  ASSERT_TRUE(write.Done());
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  ASSERT_EQ(StreamValue(KSPROPERTY_STREAMCLIENT_STOP, 1), DWORD(ERROR_SUCCESS));
  EXPECT_FALSE(Self()->IsDirectClientActive());

  // Every frame the device played is some mix of the two, never anything
  // else: the pin only on the pair, the direct client's own samples intact,
  // in every frame from its first to its last (it was never late).
  const std::vector<uint32_t> played = device.Streaming().ConsumedOut();
  size_t firstDirect = played.size(), lastDirect = 0, firstPin = played.size(), lastPin = 0;
  for (size_t f = 0; f + kOutputs <= played.size(); f += kOutputs) {
    if (played[f + 3] != 0) {
      firstDirect = std::min(firstDirect, f);
      lastDirect = f;
    }
    if (played[f + 1] != 0 && played[f + 1] != DirectSample(1)) {
      firstPin = std::min(firstPin, f);
      lastPin = f;
    }
  }
  ASSERT_LT(firstDirect, played.size()) << "the direct client was not played";
  ASSERT_LT(firstPin, played.size()) << "the pin was not played";
  // The direct client started before the pin and stopped once the pin's
  // last write was taken: its run covers the pin's.
  EXPECT_LT(firstDirect, firstPin);
  EXPECT_GE(lastDirect, lastPin);
  size_t both = 0;
  for (size_t f = 0; f + kOutputs <= played.size(); f += kOutputs) {
    const bool direct = played[f + 2] != 0;
    if (f >= firstDirect && f <= lastDirect) {
      ASSERT_TRUE(direct) << "the direct client is silent in frame " << (f - firstDirect) / kOutputs << " of its run";
    }
    for (ULONG c = 2; c < kOutputs; ++c) {
      ASSERT_EQ(played[f + c], direct ? DirectSample(c) : 0u) << f;
    }
    for (ULONG c = 0; c < 2; ++c) {
      const uint32_t own = direct ? DirectSample(c) : 0u;
      ASSERT_TRUE(played[f + c] == own || played[f + c] == own + kPinWord) << f << " " << std::hex << played[f + c];
    }
    both += direct && played[f] == DirectSample(0) + kPinWord && played[f + 1] == DirectSample(1) + kPinWord;
  }
  // Most of the second both clients wrote reached the device summed.
  EXPECT_GT(both, size_t(rate) / 2);
}

// Allocation failure injected at the Nth pool allocation from the opening
// of a direct client on, for every N until a run sees no failure: the
// client opens, maps its buffers and starts, a render pin joins and plays,
// the client stops, and both close. Whatever step fails answers a failure,
// nothing crashes, and once both are closed the pool holds what it held
// before.
TEST_F(ControlFilterMixedClients, AnAllocationFailureAnywhereAlongOpenStartJoinStopAndCloseLeavesNothingBehind) {
  CloseHost();
  UsbTest::Step(10 * Sim::kMillisecond);
  refusalsExpected = true;
  const auto before = KrKernel::PoolLedger();
  int n = 1;
  for (; n < 2000; ++n) {
    SCOPED_TRACE(n);
    KrKernel::FailNthAllocation(uint64_t(n));
    const uint64_t injected = KrKernel::InjectedFailureCount();
    bool ok = true;
    auto paths = KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY);
    if (!paths.empty())
      control = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ok = control != INVALID_HANDLE_VALUE;
    for (HANDLE& e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (ok) {
      ULONG size = kFrames;
      PropertyHeader header{KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, KSPROPERTY_TYPE_SET};
      DWORD got = 0;
      ok = DeviceIoControl(control, IOCTL_KS_PROPERTY, &header, sizeof header, &size, sizeof size, &got, nullptr);
    }
    ClientBufferRecord input = Record(in), output = Record(out);
    if (ok) ok = Stream(KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, &input, sizeof input) == ERROR_SUCCESS;
    if (ok) ok = Stream(KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS, &output, sizeof output) == ERROR_SUCCESS;
    NotifyEventPair pair{{ULONG64(ULONG_PTR(events[0])), ULONG64(ULONG_PTR(events[1]))}};
    if (ok) ok = Stream(KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS, &pair, sizeof pair) == ERROR_SUCCESS;
    if (ok) ok = StreamValue(KSPROPERTY_STREAMCLIENT_START, 1) == ERROR_SUCCESS;
    if (ok) Run(20);
    // The pin joins (whether the host runs or not) and plays 50 ms. (Its
    // request goes with its scope.)
    bool failed = false;
    {
    PinRequest write;
    bool pinOpen = false;
    {
      AudioFactoryRecord* first = nullptr;
      for (AudioFactoryRecord* r : AudioRecords())
        if (!r->description.input && r->description.firstChannel == 0 && r->description.channelCount == 2) first = r;
      ASSERT_NE(first, nullptr);
      filter = OpenFile(u"\\" + std::u16string(first->reference), nullptr);
      if (filter) {
        KrKs::PcmPinConnect request = KrKs::PcmConnection(0, 2, 16, rate);
        std::u16string name = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";
        name.append(reinterpret_cast<const char16_t*>(&request), sizeof request / 2);
        pin = OpenFile(name, filter);
      }
      pinOpen = pin != nullptr;
      for (KSSTATE st : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        if (!pinOpen) break;
        KSPROPERTY prop{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        pinOpen = NT_SUCCESS(Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &prop, sizeof prop, &st, sizeof st));
      }
      if (pinOpen) {
        Write(&write, 5);
        for (int i = 0; i < 200 && !write.Done(); ++i) Run(1);
      }
    }
    if (ok) StreamValue(KSPROPERTY_STREAMCLIENT_STOP, 1);
    // Both close, whatever failed.
    if (pin) {
      for (KSSTATE st : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) {
        KSPROPERTY prop{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &prop, sizeof prop, &st, sizeof st);
      }
      for (int i = 0; i < 200 && !write.headers.empty() && !write.Done(); ++i) Run(1);
      if (!write.headers.empty()) {
        EXPECT_TRUE(write.Done()) << "the pin's request never completed";
      }
      CloseFile(pin);
      pin = nullptr;
    }
    if (filter) CloseFile(filter);
    filter = nullptr;
    CloseHost();
    }
    // The stream stops once it has run 100 ms.
    UsbTest::Step(150 * Sim::kMillisecond);
    failed = KrKernel::InjectedFailureCount() > injected;
    KrKernel::ClearAllocationFailures();
    const auto after = KrKernel::PoolLedger();
    for (const auto& [tag, usage] : after) {
      auto it = before.find(tag);
      EXPECT_EQ(usage.blocks, it == before.end() ? 0u : it->second.blocks)
          << "tag " << std::string(reinterpret_cast<const char*>(&tag), 4);
    }
    if (HasFailure() || !failed) break;
  }
  EXPECT_GT(n, 20);
  RecordProperty("allocations_swept", n);
}

}  // namespace
