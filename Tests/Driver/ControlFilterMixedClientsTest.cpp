// Two kinds of client on one plugged device at once: a KS render pin of the
// device's first output pair and a user-mode direct client of the control
// filter on all four outputs. The device plays their sum on the pair they
// share and the direct client's own samples on the other channels; while the
// direct client runs the device counts as busy.
#include <cstring>
#include <vector>

#include "ControlFilter.h"
#include "DriverControlProtocol.h"
#include "KsDeviceTestRig.h"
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
    auto paths = KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY);
    ASSERT_EQ(paths.size(), 1u);
    control = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    for (HANDLE& e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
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
    if (pin) CloseFile(pin);
    if (filter) CloseFile(filter);
    if (control != INVALID_HANDLE_VALUE) CloseHandle(control);
    for (HANDLE e : events) CloseHandle(e);
    UsbTest::Step(5 * Sim::kMillisecond);
    KsDeviceFixture::TearDown();
  }

  // ---- the direct client, through the control filter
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
  // back (its samples never change).
  void ServeDirectClient() {
    for (ULONG h = 0; h < 2; ++h) {
      if (WaitForSingleObject(events[h], 0) == WAIT_OBJECT_0) {
        EXPECT_EQ(StreamValue(KSPROPERTY_STREAMCLIENT_BUFFER_DONE, h ^ 1), DWORD(ERROR_SUCCESS));
      }
    }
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
  void OpenRenderPin() {
    // The device's filter of its first output pair.
    AudioFactoryRecord* first = nullptr;
    for (AudioFactoryRecord* r : AudioRecords())
      if (!r->description.input && r->description.firstChannel == 0 && r->description.channelCount == 2) first = r;
    ASSERT_NE(first, nullptr);
    filter = OpenFile(u"\\" + std::u16string(first->reference), nullptr);
    ASSERT_NE(filter, nullptr);
    KrKs::PcmPinConnect request = KrKs::PcmConnection(0, 2, 16, rate);
    std::u16string name = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";
    name.append(reinterpret_cast<const char16_t*>(&request), sizeof request / 2);
    pin = OpenFile(name, filter);
    ASSERT_NE(pin, nullptr);
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
      KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
      ASSERT_EQ(Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &p, sizeof p, &s, sizeof s), STATUS_SUCCESS);
    }
  }
  // Queues `count` frames of 441 stereo frames of the pin's constant sample.
  void Write(PinRequest* r, ULONG count) {
    r->frames.assign(count, std::vector<BYTE>(441 * 4));
    for (auto& frame : r->frames)
      for (size_t i = 0; i < frame.size(); i += 2) std::memcpy(&frame[i], &kPinSample, 2);
    for (auto& frame : r->frames) {
      KSSTREAM_HEADER h{};
      h.Size = sizeof h;
      h.Data = frame.data();
      h.FrameExtent = h.DataUsed = ULONG(frame.size());
      r->headers.push_back(h);
    }
    Send(r, pin, IRP_MJ_DEVICE_CONTROL, [&](PIRP irp, PIO_STACK_LOCATION s) {
      s->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_WRITE_STREAM;
      s->Parameters.DeviceIoControl.OutputBufferLength = ULONG(r->headers.size() * sizeof(KSSTREAM_HEADER));
      irp->UserBuffer = r->headers.data();
    });
  }

  ULONG rate = 0;
  HANDLE control = INVALID_HANDLE_VALUE;
  HANDLE events[2] = {};
  std::vector<uint32_t> memory;
  uint32_t* in[2][kInputs] = {};
  uint32_t* out[2][kOutputs] = {};
  PFILE_OBJECT filter = nullptr;
  PFILE_OBJECT pin = nullptr;
};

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
  // else: the pin only on the pair, the direct client's own samples intact.
  const std::vector<uint32_t> played = device.Streaming().ConsumedOut();
  size_t both = 0;
  for (size_t f = 0; f + kOutputs <= played.size(); f += kOutputs) {
    const bool direct = played[f + 2] != 0;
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

}  // namespace
