// The MIDI filter's pins on the whole driver: an application opens the
// filter and its pins from user mode, writes music-format and
// DirectMusic-format frames to the MIDI In pin and reads time-stamped frames
// from the MIDI Out pin, with the simulated controller's MIDI side behind the
// bulk pipes (its loopback brings what was sent back in).
#include <future>
#include <thread>

#include "KsDeviceTestRig.h"
#include "MidiFilter.h"
#include "SimMidi.h"
#include "kr_ks_user.h"
#include "ksuser.h"
#include "windows.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr ULONG kMusicInPin = 0;
constexpr ULONG kDirectMusicInPin = 1;
constexpr ULONG kOutPin = 4;
constexpr const char* kReference = "KRPINTEST";

void FreeTestRecord(PVOID context) {
  auto* record = static_cast<MidiFactoryRecord*>(context);
  if (record->descriptor) ExFreePoolWithTag(record->descriptor, kTagMidiDescriptor);
  ExFreePoolWithTag(record, kTagDeviceObject);
}

// A music-format frame: one KSMUSICFORMAT record.
Bytes MusicRecord(ULONG deltaMs, const Bytes& midi, ULONG byteCount = ~0u) {
  KSMUSICFORMAT h{deltaMs, byteCount == ~0u ? ULONG(midi.size()) : byteCount};
  Bytes frame(sizeof h);
  std::memcpy(frame.data(), &h, sizeof h);
  frame.insert(frame.end(), midi.begin(), midi.end());
  while (frame.size() % 4) frame.push_back(0);
  return frame;
}

// DirectMusic records appended to a frame.
void AddEvent(Bytes* frame, LONGLONG delta, const Bytes& midi, ULONG cbEvent = ~0u) {
  DMUS_EVENTHEADER h{};
  h.cbEvent = cbEvent == ~0u ? ULONG(midi.size()) : cbEvent;
  h.rtDelta = delta;
  h.dwFlags = DMUS_EVENT_STRUCTURED;
  const size_t at = frame->size();
  frame->resize(at + sizeof h);
  std::memcpy(frame->data() + at, &h, sizeof h);
  frame->insert(frame->end(), midi.begin(), midi.end());
  while (frame->size() % 8) frame->push_back(0);
}

class MidiPins : public KsDeviceTest::KsDeviceFixture {
 protected:
  void SetUp() override {
    KsDeviceFixture::SetUp();
    sim = std::make_unique<SimUsb::SimMidi>(device);
    KrKsUser::Connect();
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    ASSERT_NE(Self(), nullptr);
    KsDeviceTest::RunDriver([&] { AddFactory(); });
    ASSERT_NE(record, nullptr);
    for (auto& p : KrKsUser::InterfacePaths(KSCATEGORY_CAPTURE))
      if (p.find(kReference) != std::string::npos) path = p;
    ASSERT_FALSE(path.empty());
    filter = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    for (HANDLE h : pins) CloseHandle(h);
    if (filter != INVALID_HANDLE_VALUE) CloseHandle(filter);
    UsbTest::Step(5 * Sim::kMillisecond);
    sim.reset();
    KsDeviceFixture::TearDown();
  }

  void AddFactory() {
    auto* r = static_cast<MidiFactoryRecord*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiFactoryRecord), kTagDeviceObject));
    ASSERT_NE(r, nullptr);
    *r = MidiFactoryRecord{nullptr, 0, 0, 0, kMidiFilterBoth, CreateMidiFilterDescriptor(kMidiFilterBoth)};
    ASSERT_NE(r->descriptor, nullptr);
    std::u16string reference(kReference, kReference + std::strlen(kReference));
    PKSFILTERFACTORY factory = nullptr;
    ASSERT_EQ(KsCreateFilterFactory(Ks()->FunctionalDeviceObject, r->descriptor, reference.data(), nullptr,
                                    KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, &factory),
              STATUS_SUCCESS);
    r->factory = factory;
    KsAcquireDevice(Ks());
    ASSERT_EQ(KsAddItemToObjectBag(factory->Bag, r, &FreeTestRecord), STATUS_SUCCESS);
    factory->Context = r;
    KsReleaseDevice(Ks());
    ASSERT_EQ(KsFilterFactorySetDeviceClassesState(factory, TRUE), STATUS_SUCCESS);
    record = r;
  }

  HANDLE OpenPin(ULONG id, const GUID& subFormat, DWORD* error = nullptr) {
    struct {
      KSPIN_CONNECT connect;
      KSDATAFORMAT format;
    } request{};
    request.connect.Interface.Set = KSINTERFACESETID_Standard;
    request.connect.Medium.Set = KSMEDIUMSETID_Standard;
    request.connect.PinId = id;
    request.format.FormatSize = sizeof(KSDATAFORMAT);
    request.format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    request.format.SubFormat = subFormat;
    request.format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    HANDLE pin = INVALID_HANDLE_VALUE;
    const DWORD e = KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin);
    if (error) *error = e;
    if (e == ERROR_SUCCESS) pins.push_back(pin);
    return e == ERROR_SUCCESS ? pin : INVALID_HANDLE_VALUE;
  }
  static bool SetState(HANDLE pin, KSSTATE state) {
    KSPROPERTY p{};
    p.Set = KSPROPSETID_Connection;
    p.Id = KSPROPERTY_CONNECTION_STATE;
    p.Flags = KSPROPERTY_TYPE_SET;
    DWORD returned = 0;
    return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state, &returned, nullptr);
  }
  void ClosePin(HANDLE pin) {
    CloseHandle(pin);
    pins.erase(std::find(pins.begin(), pins.end(), pin));
  }

  // A stream request on its own thread: it returns when its frames complete.
  struct Stream {
    std::vector<KSSTREAM_HEADER> headers;
    std::future<BOOL> done;
    bool Finished() { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  };
  std::unique_ptr<Stream> Send(HANDLE pin, std::vector<Bytes>& frames, bool write, LONGLONG time = 0) {
    auto s = std::make_unique<Stream>();
    for (auto& f : frames) {
      KSSTREAM_HEADER h{};
      h.Size = sizeof h;
      h.Data = f.data();
      h.FrameExtent = ULONG(f.size());
      h.DataUsed = write ? ULONG(f.size()) : 0;
      h.PresentationTime.Time = time;
      h.PresentationTime.Denominator = h.PresentationTime.Numerator = 1;
      s->headers.push_back(h);
    }
    Stream* raw = s.get();
    const DWORD code = write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
    s->done = std::async(std::launch::async, [raw, pin, code] {
      DWORD returned = 0;
      return DeviceIoControl(pin, code, nullptr, 0, raw->headers.data(),
                             DWORD(raw->headers.size() * sizeof(KSSTREAM_HEADER)), &returned, nullptr);
    });
    return s;
  }
  // Lets the machine run until the request is done (or the time is up).
  bool RunUntilDone(Stream* s, Sim::Nanos limit = 200 * Sim::kMillisecond) {
    // The request runs on its own thread: give it real time before the
    // clock moves on, so its frames arrive when the test says.
    for (Sim::Nanos t = 0; t < limit; t += Sim::kMillisecond) {
      if (s->done.wait_for(std::chrono::milliseconds(t == 0 ? 500 : 2)) == std::future_status::ready)
        return s->done.get();
      UsbTest::Step(Sim::kMillisecond);
    }
    return false;
  }
  static LONGLONG Now100ns() { return Sim::Clock::Instance().Now() / 100; }

  std::unique_ptr<SimUsb::SimMidi> sim;
  MidiFactoryRecord* record = nullptr;
  std::string path;
  HANDLE filter = INVALID_HANDLE_VALUE;
  std::vector<HANDLE> pins;
};

TEST_F(MidiPins, MusicFramesReachTheDeviceAtTheirTimes) {
  HANDLE pin = OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
  ASSERT_NE(pin, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetState(pin, KSSTATE_RUN));
  const LONGLONG base = Now100ns() + 10 * 10000;  // 10 ms from now
  std::vector<Bytes> frames = {MusicRecord(0, {0x90, 0x3C, 0x40}), MusicRecord(20, {0x80, 0x3C, 0x00})};
  auto s = Send(pin, frames, true, base);
  ASSERT_TRUE(RunUntilDone(s.get()));
  UsbTest::Step(40 * Sim::kMillisecond);
  auto got = sim->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, (Bytes{0x90, 0x3C, 0x40}));
  EXPECT_EQ(got[0].cin, 0x9);
  EXPECT_EQ(got[1].bytes, (Bytes{0x80, 0x3C, 0x00}));
  // The first near its presentation time (the engine's send-ahead), the
  // second 20 ms after it.
  const Sim::Nanos first = base * 100;
  EXPECT_NEAR(double(got[0].time), double(first), double(3 * Sim::kMillisecond));
  EXPECT_NEAR(double(got[1].time - got[0].time), double(20 * Sim::kMillisecond), double(Sim::kMillisecond));
}

TEST_F(MidiPins, DirectMusicFrameCarriesSeveralEventsAndASysEx) {
  HANDLE pin = OpenPin(kDirectMusicInPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
  ASSERT_NE(pin, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetState(pin, KSSTATE_RUN));
  Bytes frame;
  AddEvent(&frame, 0, {0xC0, 0x05});
  AddEvent(&frame, 5 * 10000, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
  AddEvent(&frame, 10 * 10000, {0x90, 0x40, 0x7F});
  std::vector<Bytes> frames = {frame};
  auto s = Send(pin, frames, true, Now100ns() + 10000);
  // The SysEx keeps the frame until its bytes have gone out.
  ASSERT_TRUE(RunUntilDone(s.get()));
  UsbTest::Step(20 * Sim::kMillisecond);
  EXPECT_EQ(sim->ReceivedBytes(), (Bytes{0xC0, 0x05, 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0x90, 0x40, 0x7F}));
}

// Records whose lengths run past their frame are not followed.
struct MalformedCase {
  const char* name;
  bool directMusic;
  ULONG claimed;  // the record's byte count
  Bytes sent;     // what the device gets
};

class MidiPinsMalformed : public MidiPins, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MidiPinsMalformed, RecordIsRefusedOrCut) {
  const MalformedCase& c = GetParam();
  HANDLE pin = c.directMusic ? OpenPin(kDirectMusicInPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC)
                             : OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
  ASSERT_NE(pin, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetState(pin, KSSTATE_RUN));
  std::vector<Bytes> frames;
  if (c.directMusic) {
    Bytes f;
    AddEvent(&f, 0, {0x90, 0x3C, 0x40}, c.claimed);
    frames.push_back(f);
  } else {
    frames.push_back(MusicRecord(0, {0x90, 0x3C, 0x40}, c.claimed));
  }
  // A frame shorter than any header.
  frames.push_back(Bytes{0x90, 0x3C});
  auto s = Send(pin, frames, true);
  ASSERT_TRUE(RunUntilDone(s.get()));
  UsbTest::Step(10 * Sim::kMillisecond);
  EXPECT_EQ(sim->ReceivedBytes(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Records, MidiPinsMalformed,
    ::testing::Values(MalformedCase{"MusicCountPastFrame", false, 0xFFFFFFF0u, {0x90, 0x3C, 0x40}},
                      MalformedCase{"DirectMusicCountWraps", true, 0xFFFFFFF0u, {}},
                      MalformedCase{"DirectMusicCountPastFrame", true, 40, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
