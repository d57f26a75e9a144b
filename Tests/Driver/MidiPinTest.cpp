// The MIDI filter's pins on the whole driver: an application opens the
// filter and its pins from user mode, writes music-format and
// DirectMusic-format frames to the MIDI In pin and reads time-stamped frames
// from the MIDI Out pin, with the simulated controller's MIDI side behind the
// bulk pipes (its loopback brings what was sent back in).
#include <cstring>
#include <future>
#include <limits>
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
  // Starting MIDI waits on the virtual clock: the change runs on a driver
  // thread while the clock moves.
  static bool SetState(HANDLE pin, KSSTATE state) {
    KSPROPERTY p{};
    p.Set = KSPROPSETID_Connection;
    p.Id = KSPROPERTY_CONNECTION_STATE;
    p.Flags = KSPROPERTY_TYPE_SET;
    DWORD returned = 0;
    BOOL done = FALSE;
    KsDeviceTest::RunDriver(
        [&] { done = DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state, &returned, nullptr); });
    return done;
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
    // Real time for the request to reach the pin before the clock moves on.
    s->done.wait_for(std::chrono::milliseconds(200));
    return s;
  }
  // Lets the machine run until the request is done (or the time is up).
  bool RunUntilDone(Stream* s, Sim::Nanos limit = 200 * Sim::kMillisecond) {
    // The request runs on its own thread: give it real time before the
    // clock moves on, so its frames arrive when the test says.
    for (Sim::Nanos t = 0; t < limit; t += Sim::kMillisecond) {
      if (s->done.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready)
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

// The application's times are taken as they come, to the ends of the
// range: an event whose delta runs past the latest time is never due (its
// frame stays until the pin stops), one before the earliest is due now.
TEST_F(MidiPins, EventTimesPastTheRangeAreHeldAtItsEnds) {
  for (bool directMusic : {true, false}) {
    SCOPED_TRACE(directMusic ? "DirectMusic" : "music");
    HANDLE pin = directMusic ? OpenPin(kDirectMusicInPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC)
                             : OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
    ASSERT_NE(pin, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetState(pin, KSSTATE_RUN));
    const size_t before = sim->ReceivedBytes().size();
    std::vector<Bytes> frames;
    LONGLONG base = 0;
    if (directMusic) {
      Bytes late, early;
      AddEvent(&late, std::numeric_limits<LONGLONG>::max(), {0x90, 0x3C, 0x40});
      AddEvent(&early, std::numeric_limits<LONGLONG>::min(), {0x90, 0x3E, 0x40});
      frames = {late, early};
      base = Now100ns();
    } else {
      // A presentation time near the end: its delta runs past it.
      frames = {MusicRecord(0xFFFFFFFFu, {0x90, 0x3C, 0x40})};
      base = std::numeric_limits<LONGLONG>::max() - 1000;
    }
    auto s = Send(pin, frames, true, base);
    UsbTest::Step(20 * Sim::kMillisecond);
    Bytes got = sim->ReceivedBytes();
    got.erase(got.begin(), got.begin() + std::ptrdiff_t(before));
    EXPECT_EQ(got, directMusic ? (Bytes{0x90, 0x3E, 0x40}) : Bytes{});
    // Stopped, the pin hands its frames back.
    ASSERT_TRUE(SetState(pin, KSSTATE_STOP));
    for (int i = 0; i < 200 && !s->Finished(); ++i) UsbTest::Step(Sim::kMillisecond);
    EXPECT_TRUE(s->Finished());
    ClosePin(pin);
  }
}

// The engine sends in time order: an application's later request with an
// earlier-timed SysEx completes first, and the earlier request only once its
// own bytes have gone out (its buffer is the application's until then).
TEST_F(MidiPins, EachKeptFrameCompletesWhenItsOwnEventHasGoneOut) {
  HANDLE pin = OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
  ASSERT_NE(pin, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetState(pin, KSSTATE_RUN));
  const LONGLONG now = Now100ns();
  std::vector<Bytes> late = {MusicRecord(0, {0xF0, 0x7D, 0x01, 0x02, 0xF7})};
  std::vector<Bytes> early = {MusicRecord(0, {0xF0, 0x7D, 0x03, 0x04, 0xF7})};
  auto a = Send(pin, late, true, now + 60 * 10000);
  auto b = Send(pin, early, true, now + 5 * 10000);
  // The early SysEx is out; the late one waits for its time.
  ASSERT_TRUE(RunUntilDone(b.get(), 30 * Sim::kMillisecond));
  EXPECT_FALSE(a->Finished());
  ASSERT_TRUE(RunUntilDone(a.get()));
  UsbTest::Step(10 * Sim::kMillisecond);
  EXPECT_EQ(sim->ReceivedBytes(), (Bytes{0xF0, 0x7D, 0x03, 0x04, 0xF7, 0xF0, 0x7D, 0x01, 0x02, 0xF7}));
}

// Pins open only on a started, ready device.
TEST_F(MidiPins, PinsOpenOnlyOnAStartedDevice) {
  DWORD error = ERROR_SUCCESS;
  Self()->state = kPnpStopPending;
  EXPECT_EQ(OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI, &error), INVALID_HANDLE_VALUE);
  EXPECT_NE(error, DWORD(ERROR_SUCCESS));
  Self()->state = kPnpStarted;
  Self()->deviceReady = FALSE;
  EXPECT_EQ(OpenPin(kOutPin, KSDATAFORMAT_SUBTYPE_MIDI, &error), INVALID_HANDLE_VALUE);
  EXPECT_NE(error, DWORD(ERROR_SUCCESS));
  Self()->deviceReady = TRUE;
  EXPECT_NE(OpenPin(kOutPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC), INVALID_HANDLE_VALUE);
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

// ---------------------------------------------------------------------------
// Received MIDI on the MIDI Out pin

struct ReadFrame {
  KSMUSICFORMAT music;
  DMUS_EVENTHEADER dm;
  Bytes bytes;
};
ReadFrame Parse(const KSSTREAM_HEADER& h, bool directMusic) {
  ReadFrame r{};
  const auto* data = static_cast<const UCHAR*>(h.Data);
  if (directMusic) {
    std::memcpy(&r.dm, data, sizeof r.dm);
    r.bytes.assign(data + sizeof r.dm, data + sizeof r.dm + std::min<ULONG>(r.dm.cbEvent, h.FrameExtent - 20));
  } else {
    std::memcpy(&r.music, data, sizeof r.music);
    r.bytes.assign(data + 8, data + 8 + std::min<ULONG>(r.music.ByteCount, h.FrameExtent - 8));
  }
  return r;
}

TEST_F(MidiPins, LoopedBackMessagesComeBackTimeStampedInMusicFrames) {
  sim->SetLoopback(true);
  HANDLE in = OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
  HANDLE out = OpenPin(kOutPin, KSDATAFORMAT_SUBTYPE_MIDI);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  const LONGLONG testStart = Now100ns();
  ASSERT_TRUE(SetState(out, KSSTATE_RUN));
  ASSERT_TRUE(SetState(in, KSSTATE_RUN));
  // One frame per message as it arrives; the SysEx comes in two packets.
  std::vector<Bytes> reads(4, Bytes(64, 0xEE));
  auto r = Send(out, reads, false);
  UsbTest::Step(10 * Sim::kMillisecond);
  const Bytes stream = {0x90, 0x3C, 0x40, 0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7, 0x80, 0x3C, 0x00};
  std::vector<Bytes> frames = {MusicRecord(0, {0x90, 0x3C, 0x40}),
                               MusicRecord(0, {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}),
                               MusicRecord(0, {0x80, 0x3C, 0x00})};
  auto w = Send(in, frames, true);
  ASSERT_TRUE(RunUntilDone(w.get()));
  ASSERT_TRUE(RunUntilDone(r.get()));
  Bytes got;
  ULONG lastMs = 0;
  for (const KSSTREAM_HEADER& h : r->headers) {
    ReadFrame f = Parse(h, false);
    got.insert(got.end(), f.bytes.begin(), f.bytes.end());
    // Byte count = the bytes copied (SysEx pieces too), data-used = the
    // record padded to 4 bytes.
    EXPECT_EQ(f.music.ByteCount, f.bytes.size());
    EXPECT_EQ(h.DataUsed, 8 + (f.bytes.size() + 3) / 4 * 4);
    // Milliseconds since the pin began to run, in order.
    EXPECT_GE(f.music.TimeDeltaMs, lastMs);
    EXPECT_LE(f.music.TimeDeltaMs, ULONG((Now100ns() - testStart) / 10000));
    lastMs = f.music.TimeDeltaMs;
    EXPECT_EQ(h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID, 0u);
  }
  EXPECT_EQ(got, stream);
  EXPECT_GE(lastMs, 10u);
}

// The filter the filter set published for the device's port pair (its
// reference string made from the port's name) carries the pins of its kind:
// an application opens it, creates a pin of each direction and gets back
// through the loopback what it sent.
TEST_F(MidiPins, PublishedPortFilterOpensItsPins) {
  const std::string suffix = "\\CORVIXDJKR4400";
  std::string published;
  for (auto& p : KrKsUser::InterfacePaths(KSCATEGORY_CAPTURE))
    if (p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) published = p;
  ASSERT_FALSE(published.empty());
  CloseHandle(filter);
  filter = CreateFileA(published.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  sim->SetLoopback(true);
  HANDLE in = OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
  HANDLE out = OpenPin(kOutPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetState(out, KSSTATE_RUN));
  ASSERT_TRUE(SetState(in, KSSTATE_RUN));
  std::vector<Bytes> reads(1, Bytes(64, 0xEE));
  auto r = Send(out, reads, false);
  std::vector<Bytes> frames = {MusicRecord(0, {0x90, 0x3C, 0x40})};
  auto w = Send(in, frames, true);
  ASSERT_TRUE(RunUntilDone(w.get()));
  ASSERT_TRUE(RunUntilDone(r.get()));
  EXPECT_EQ(Parse(r->headers[0], true).bytes, (Bytes{0x90, 0x3C, 0x40}));
}

// A SysEx that arrived while no frame waited is read in one piece: the read
// size follows the system version (256 bytes from 6.0 on), its byte count is
// the bytes copied and data-used the record padded to 4 bytes.
TEST_F(MidiPins, WaitingSysExIsReadWholeIntoOneFrame) {
  sim->SetLoopback(true);
  HANDLE in = OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
  HANDLE out = OpenPin(kOutPin, KSDATAFORMAT_SUBTYPE_MIDI);
  ASSERT_TRUE(SetState(out, KSSTATE_RUN));
  ASSERT_TRUE(SetState(in, KSSTATE_RUN));
  EXPECT_TRUE(Self()->IsMidiPinActive());
  Bytes sysex(21, 0x22);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  std::vector<Bytes> frames = {MusicRecord(0, sysex)};
  auto w = Send(in, frames, true);
  ASSERT_TRUE(RunUntilDone(w.get()));
  UsbTest::Step(20 * Sim::kMillisecond);
  ASSERT_GE(Self()->GetOsVersion(), kMidiModernFirmware);
  std::vector<Bytes> reads(1, Bytes(64, 0xEE));
  auto r = Send(out, reads, false);
  ASSERT_TRUE(RunUntilDone(r.get()));
  const KSSTREAM_HEADER& h = r->headers[0];
  ReadFrame f = Parse(h, false);
  EXPECT_EQ(f.bytes, sysex);
  EXPECT_EQ(f.music.ByteCount, 21u);
  EXPECT_EQ(h.DataUsed, 32u);
  ASSERT_TRUE(SetState(out, KSSTATE_STOP));
  ASSERT_TRUE(SetState(in, KSSTATE_STOP));
  EXPECT_FALSE(Self()->IsMidiPinActive());
}

TEST_F(MidiPins, DirectMusicReadsCarryTheEventTime) {
  sim->SetLoopback(true);
  HANDLE in = OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
  HANDLE out = OpenPin(kOutPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
  ASSERT_TRUE(SetState(out, KSSTATE_RUN));
  ASSERT_TRUE(SetState(in, KSSTATE_RUN));
  std::vector<Bytes> reads(1, Bytes(64, 0xEE));
  auto r = Send(out, reads, false);
  UsbTest::Step(2 * Sim::kMillisecond);
  const LONGLONG sent = Now100ns();
  std::vector<Bytes> frames = {MusicRecord(0, {0xB0, 0x07, 0x64})};
  auto w = Send(in, frames, true);
  ASSERT_TRUE(RunUntilDone(w.get()));
  ASSERT_TRUE(RunUntilDone(r.get()));
  const KSSTREAM_HEADER& h = r->headers[0];
  ReadFrame f = Parse(h, true);
  EXPECT_EQ(f.bytes, (Bytes{0xB0, 0x07, 0x64}));
  EXPECT_EQ(f.dm.dwFlags, ULONG(DMUS_EVENT_STRUCTURED));
  EXPECT_EQ(h.DataUsed, 24u);  // 20 + 3, padded to 8
  EXPECT_NE(h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID, 0u);
  // The time the message arrived with (100 ns units), about when it was sent.
  EXPECT_NEAR(double(h.PresentationTime.Time), double(sent), 2 * 10000.0);
  EXPECT_LE(h.PresentationTime.Time, Now100ns());
}

// A read pin with a master clock connected stamps its frames with the
// clock's time when the frame is filled.
TEST_F(MidiPins, ReadsCarryTheConnectedClocksTime) {
  sim->SetLoopback(true);
  HANDLE in = OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
  HANDLE out = OpenPin(kOutPin, KSDATAFORMAT_SUBTYPE_MIDI);
  KSPROPERTY p{KSPROPSETID_Stream, KSPROPERTY_STREAM_MASTERCLOCK, KSPROPERTY_TYPE_SET};
  HANDLE clock = reinterpret_cast<HANDLE>(ULONG_PTR(0x4C4B));
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(out, IOCTL_KS_PROPERTY, &p, sizeof p, &clock, sizeof clock, &returned, nullptr));
  ASSERT_TRUE(SetState(out, KSSTATE_RUN));
  ASSERT_TRUE(SetState(in, KSSTATE_RUN));
  std::vector<Bytes> reads(1, Bytes(64, 0xEE));
  auto r = Send(out, reads, false);
  UsbTest::Step(5 * Sim::kMillisecond);
  const LONGLONG sent = LONGLONG(KeQueryInterruptTime());
  std::vector<Bytes> frames = {MusicRecord(0, {0x90, 0x3C, 0x40})};
  auto w = Send(in, frames, true);
  ASSERT_TRUE(RunUntilDone(w.get()));
  ASSERT_TRUE(RunUntilDone(r.get()));
  const KSSTREAM_HEADER& h = r->headers[0];
  EXPECT_EQ(Parse(h, false).bytes, (Bytes{0x90, 0x3C, 0x40}));
  EXPECT_GE(h.PresentationTime.Time, sent);
  EXPECT_LE(h.PresentationTime.Time, LONGLONG(KeQueryInterruptTime()));
}

// ---------------------------------------------------------------------------
// Pausing and stopping while a SysEx is still going out

struct HaltCase {
  const char* name;
  KSSTATE to;
};

class MidiPinsHalt : public MidiPins, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(MidiPinsHalt, SysExFramesGoBackAndAreNotReadAfterwards) {
  HANDLE in = OpenPin(kMusicInPin, KSDATAFORMAT_SUBTYPE_MIDI);
  ASSERT_TRUE(SetState(in, KSSTATE_RUN));
  Bytes sysex(6000, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  auto frames = std::make_unique<std::vector<Bytes>>(std::vector<Bytes>{MusicRecord(0, sysex)});
  auto w = Send(in, *frames, true);
  UsbTest::Step(20 * Sim::kMillisecond);
  // Still sending: the frame is held.
  ASSERT_FALSE(w->Finished());
  const size_t before = sim->ReceivedBytes().size();
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, sysex.size());
  ASSERT_TRUE(SetState(in, GetParam().to));
  ASSERT_TRUE(RunUntilDone(w.get()));
  // The application's buffer is gone; nothing may read it any more.
  frames->assign(1, Bytes(8, 0));
  frames.reset();
  UsbTest::Step(100 * Sim::kMillisecond);
  const Bytes after = sim->ReceivedBytes();
  // What was already packed for the pipe still goes; the rest of the SysEx does not.
  EXPECT_LT(after.size(), sysex.size() / 2);
  EXPECT_TRUE(std::all_of(after.begin() + 1, after.end(), [](uint8_t b) { return b == 0x11 || b == 0xF7; }));
  // The pin runs again and its next message goes out.
  ASSERT_TRUE(SetState(in, KSSTATE_RUN));
  std::vector<Bytes> next = {MusicRecord(0, {0x90, 0x3C, 0x40})};
  auto w2 = Send(in, next, true);
  ASSERT_TRUE(RunUntilDone(w2.get()));
  UsbTest::Step(100 * Sim::kMillisecond);
  const Bytes last = sim->ReceivedBytes();
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(Bytes(last.end() - 3, last.end()), (Bytes{0x90, 0x3C, 0x40}));
}

INSTANTIATE_TEST_SUITE_P(States, MidiPinsHalt,
                         ::testing::Values(HaltCase{"Pause", KSSTATE_PAUSE}, HaltCase{"Stop", KSSTATE_STOP}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Filter shapes

struct ShapeCase {
  const char* name;
  ULONG kind;
  std::vector<KSPIN_DATAFLOW> flows;  // by pin
  std::vector<ULONG> ranges;          // data ranges by pin
  ULONG nodes;
  ULONG categories;
  ULONG connections;
};

class MidiFilterShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(MidiFilterShape, PinsNodesAndConnectionsFollowTheKind) {
  const ShapeCase& c = GetParam();
  KSFILTER_DESCRIPTOR* d = CreateMidiFilterDescriptor(c.kind);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->PinDescriptorsCount, c.flows.size());
  for (ULONG i = 0; i < d->PinDescriptorsCount; ++i) {
    const KSPIN_DESCRIPTOR_EX& p = d->PinDescriptors[i];
    EXPECT_EQ(p.PinDescriptor.DataFlow, c.flows[i]) << i;
    EXPECT_EQ(p.PinDescriptor.DataRangesCount, c.ranges[i]) << i;
    const bool bridge = p.PinDescriptor.Communication == KSPIN_COMMUNICATION_NONE;
    EXPECT_EQ(p.InstancesPossible, bridge ? 0u : 4u) << i;
    EXPECT_EQ(p.Dispatch == nullptr, bridge) << i;
  }
  EXPECT_EQ(d->NodeDescriptorsCount, c.nodes);
  EXPECT_EQ(d->CategoriesCount, c.categories);
  EXPECT_EQ(d->ConnectionsCount, c.connections);
  // Every connection names pins and nodes that exist.
  for (ULONG i = 0; i < d->ConnectionsCount; ++i) {
    const KSTOPOLOGY_CONNECTION& k = d->Connections[i];
    EXPECT_TRUE(k.FromNode == KSFILTER_NODE ? k.FromNodePin < c.flows.size() : k.FromNode < c.nodes) << i;
    EXPECT_TRUE(k.ToNode == KSFILTER_NODE ? k.ToNodePin < c.flows.size() : k.ToNode < c.nodes) << i;
  }
  ExFreePoolWithTag(d, kTagMidiDescriptor);
}

constexpr KSPIN_DATAFLOW kIn = KSPIN_DATAFLOW_IN, kOut = KSPIN_DATAFLOW_OUT;
INSTANTIATE_TEST_SUITE_P(
    Kinds, MidiFilterShape,
    ::testing::Values(ShapeCase{"InputOnly", 0, {kIn, kOut}, {1, 2}, 1, 2, 2},
                      ShapeCase{"OutputOnly", 1, {kIn, kIn, kOut}, {1, 1, 1}, 1, 2, 3},
                      ShapeCase{"Both", 2, {kIn, kIn, kOut, kIn, kOut}, {1, 1, 1, 1, 2}, 2, 3, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MidiFilterShape, UnknownKindHasNoDescriptor) { EXPECT_EQ(CreateMidiFilterDescriptor(3), nullptr); }

// ---------------------------------------------------------------------------
// Data intersection

TEST(MidiPinIntersection, OnlyMusicRangesWithoutSpecifierMatch) {
  KSDATARANGE music{};
  music.FormatSize = sizeof music;
  music.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  music.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  music.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  KSDATARANGE audio = music;
  audio.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;  // specifier still none
  KSDATARANGE specified = music;
  specified.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  UCHAR out[80] = {};
  ULONG size = 0;
  EXPECT_EQ(MidiPinIntersect(nullptr, nullptr, nullptr, &audio, &music, sizeof out, out, &size),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(MidiPinIntersect(nullptr, nullptr, nullptr, &specified, &music, sizeof out, out, &size),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(MidiPinIntersect(nullptr, nullptr, nullptr, &music, &music, 0, nullptr, &size), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, sizeof(KSDATAFORMAT));
  EXPECT_EQ(MidiPinIntersect(nullptr, nullptr, nullptr, &music, &music, 63, out, &size), STATUS_BUFFER_TOO_SMALL);
  size = 0;
  EXPECT_EQ(MidiPinIntersect(nullptr, nullptr, nullptr, &music, &music, sizeof out, out, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, sizeof(KSDATAFORMAT));
  EXPECT_EQ(std::memcmp(out, &music, sizeof music), 0);
  EXPECT_EQ(out[64], 0);
}

// ---------------------------------------------------------------------------
// Synthesizer node properties

struct NodeRequest {
  KSP_NODE node;
  SYNTH_PORTPARAMS params;
};

TEST_F(MidiPins, SynthNodesDescribeThemselves) {
  NodeRequest request{};
  request.node.Property.Set = KSPROPSETID_Synth;
  request.node.Property.Id = KSPROPERTY_SYNTH_CAPS;
  request.node.Property.Flags = KSPROPERTY_TYPE_GET;
  DWORD returned = 0;
  for (ULONG node : {0u, 1u}) {
    request.node.NodeId = node;
    SYNTH_CAPS caps{};
    ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(KSP_NODE), &caps, sizeof caps,
                                &returned, nullptr));
    EXPECT_EQ(returned, sizeof caps);
    EXPECT_EQ(std::u16string(caps.Description), node == 0 ? u"MIDI Out " : u"MIDI In ");
    EXPECT_EQ(caps.Flags, ULONG(SYNTH_PC_EXTERNAL));
    EXPECT_EQ(caps.MaxChannelGroups, 1u);
    EXPECT_EQ(caps.MaxVoices, 0xFFFFFFFFu);
  }
  // Port parameters: only the channel groups stay valid, and they are 1.
  request.node.Property.Id = KSPROPERTY_SYNTH_PORTPARAMETERS;
  request.params = SYNTH_PORTPARAMS{0xFF, 32, 2, 2, 44100, 0, 0};
  SYNTH_PORTPARAMS params{};
  EXPECT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, &params, sizeof params,
                              &returned, nullptr));
  EXPECT_EQ(params.ValidParams, ULONG(SYNTH_PORTPARAMS_CHANNELGROUPS));
  EXPECT_EQ(params.ChannelGroups, 1u);
  EXPECT_EQ(params.Voices, 32u);
  // The latency clock runs 4 ms ahead of the master clock.
  LONGLONG latency = 0, master = 0;
  request.node.Property.Id = KSPROPERTY_SYNTH_LATENCYCLOCK;
  ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(KSP_NODE), &latency, sizeof latency,
                              &returned, nullptr));
  request.node.Property.Set = KSPROPSETID_SynthClock;
  request.node.Property.Id = KSPROPERTY_SYNTHCLOCK_MASTERCLOCK;
  ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(KSP_NODE), &master, sizeof master,
                              &returned, nullptr));
  EXPECT_EQ(latency - master, 40000);
  EXPECT_EQ(master, Now100ns());
}

}  // namespace
