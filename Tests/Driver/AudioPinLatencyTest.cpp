// How far behind the audio pins run: an application opens the published
// Stereo Out 1-2 and Stereo In 1-2 filters from user mode, plays a ramp
// through the render pin and records it back through the capture pin, with
// the simulated controller looping its outputs back to its inputs. On the
// virtual clock, every microframe, the pins' own counts (frames the engine
// took from the render pin, frames the capture pin completed) and the
// controller's OUT counters are read; afterwards the recorded samples and the played
// window say which ramp frame each counter stood at, and so how many frames
// lay between a render write and the OUT endpoint, and between the IN
// endpoint and a completed capture frame. The positions the pins answer say
// which frame is at the output jack and at the input jack: a frame's round
// trip through both pins, less the loop line, is the latency they report.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <future>
#include <string>
#include <vector>

#include "AudioPin.h"
#include "KsDeviceTestRig.h"
#include "kr_ks_pcm.h"
#include "kr_ks_user.h"
#include "ksuser.h"
#include "windows.h"

namespace {

using KsDeviceTest::KsDeviceFixture;
using UsbTest::Step;
using Bytes = std::vector<BYTE>;

constexpr ULONG kRampFrames = 30000;   // below 32768: the 16-bit ramp does not wrap
constexpr ULONG kLeadFrames = 22050;  // silence before the ramp (at least)
constexpr ULONG kLoopDelay = 64;       // frames the controller holds what it played before it comes back
constexpr ULONG kSettleFrames = 4410;  // ramp frames left to settle before the counters count

// Ramp frame n carries 1 + 2n on the left and 2 + 2n on the right (16 bits);
// the controller plays and loops a 16-bit sample in the top half of its 32.
Bytes RampFrame(ULONG first, ULONG frames) {
  Bytes f(frames * 4);
  for (ULONG i = 0; i < frames * 2; ++i) {
    const auto sample = int16_t(1 + 2 * (first + i / 2) + (i % 2));
    std::memcpy(&f[i * 2], &sample, 2);
  }
  return f;
}
// The ramp frame of a left sample as the controller holds it, or -1.
long RampIndex(uint32_t left) {
  if (left == 0 || (left & 0xFFFF) || !((left >> 16) & 1)) return -1;
  return long(((left >> 16) - 1) / 2);
}

struct Sample {
  ULONG written;   // ramp frames the render pin handed to the engine
  ULONG captured;  // frames the capture pin completed
  uint64_t received, consumed;  // the controller's OUT counters
};

struct Range {
  long low = LONG_MAX, high = LONG_MIN;
  void Add(long v) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  bool Empty() const { return low > high; }
};

class AudioPinLatency : public KsDeviceFixture {
 protected:
  void SetUp() override {
    KsDeviceFixture::SetUp();
    KrKsUser::Connect();
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    device.Streaming().SetOutWindow(2 * 44100);
    StreamSnapshot snapshot;
    Self()->audio->CopySnapshot(&snapshot);
    rate = snapshot.rates[0];
    bufferSize = snapshot.record.bufferSize;
    captureOffset = snapshot.record.rateCount ? snapshot.captureOffsets[0] : 0;
  }
  void TearDown() override {
    for (HANDLE h : handles) CloseHandle(h);
    Step(5 * Sim::kMillisecond);
    KsDeviceFixture::TearDown();
  }

  // The published filter whose reference string is `reference`.
  HANDLE OpenFilter(const GUID& category, const std::string& reference) {
    const std::string suffix = "\\" + reference;
    for (auto& p : KrKsUser::InterfacePaths(category)) {
      if (p.size() <= suffix.size() || p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      HANDLE h = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) handles.push_back(h);
      return h;
    }
    return INVALID_HANDLE_VALUE;
  }
  HANDLE OpenPin(HANDLE filter, ULONG id, WORD bits) {
    KrKs::PcmPinConnect request = KrKs::PcmConnection(id, 2, bits, rate);
    HANDLE pin = INVALID_HANDLE_VALUE;
    if (KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin) != ERROR_SUCCESS)
      return INVALID_HANDLE_VALUE;
    handles.push_back(pin);
    return pin;
  }
  static bool Run(HANDLE pin) {
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
      KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
      DWORD returned = 0;
      BOOL done = FALSE;
      KsDeviceTest::RunDriver(
          [&] { done = DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state, &returned, nullptr); });
      if (!done) return false;
    }
    return true;
  }
  // The pin object behind the open pin of a kind: what the engine took from
  // a render pin and what a capture pin completed (its own counts), beside
  // the positions it answers.
  AudioPin* PinObject(bool capture) {
    DeviceObject* d = Self();
    for (PLIST_ENTRY e = d->audioFilters.Flink; e != &d->audioFilters; e = e->Flink) {
      auto* f = CONTAINING_RECORD(e, ListedFilter, link);
      for (FilterPinEntry* p = f->pins[capture ? kCapturePinList : kRenderPinList]; p; p = p->next)
        if (auto* pin = dynamic_cast<AudioPin*>(p->pin)) return pin;
    }
    return nullptr;
  }
  static KSAUDIO_POSITION Position(HANDLE pin) {
    KSPROPERTY p{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION position{};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &position, sizeof position, &returned, nullptr));
    return position;
  }

  // A stream request, sent on its own thread.
  struct Stream {
    std::vector<Bytes> frames;
    std::vector<KSSTREAM_HEADER> headers;
    std::future<BOOL> done;
  };
  // A stream request on its own thread (it returns when its frames are
  // done); returns once the pin has taken it in (its write offset moved on
  // from `taken`). A pin that has frames of an earlier request takes the new
  // ones when it is next processed: the clock goes on by microframes until
  // then (step).
  void Send(Stream* s, HANDLE pin, bool write, ULONGLONG taken = 0, bool step = false) {
    for (auto& f : s->frames) {
      KSSTREAM_HEADER h{};
      h.Size = sizeof h;
      h.Data = f.data();
      h.FrameExtent = ULONG(f.size());
      h.DataUsed = write ? ULONG(f.size()) : 0;
      h.PresentationTime.Denominator = h.PresentationTime.Numerator = 1;
      s->headers.push_back(h);
    }
    const DWORD code = write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
    s->done = std::async(std::launch::async, [s, pin, code] {
      DWORD returned = 0;
      return DeviceIoControl(pin, code, nullptr, 0, s->headers.data(), DWORD(s->headers.size() * sizeof(KSSTREAM_HEADER)),
                             &returned, nullptr);
    });
    for (int i = 0; i < 2000 && Position(pin).WriteOffset == taken; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (step) Step(Sim::kMicroframe);
    }
  }

  // Stereo Out 1-2 (16-bit) and Stereo In 1-2 (32-bit) at the device
  // setting, both running.
  void RunBothPins(ULONG setting, HANDLE* render, HANDLE* capture) {
    Self()->model->SetDeviceSetting(setting);
    HANDLE renderFilter = OpenFilter(KSCATEGORY_RENDER, "CORVIXDJKR4400STEREOOUT12");
    HANDLE captureFilter = OpenFilter(KSCATEGORY_CAPTURE, "CORVIXDJKR4400STEREOIN12");
    ASSERT_NE(renderFilter, INVALID_HANDLE_VALUE);
    ASSERT_NE(captureFilter, INVALID_HANDLE_VALUE);
    *render = OpenPin(renderFilter, 0, 16);
    *capture = OpenPin(captureFilter, 1, 32);
    ASSERT_NE(*render, INVALID_HANDLE_VALUE);
    ASSERT_NE(*capture, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Run(*capture));
    ASSERT_TRUE(Run(*render));
  }
  // Silence first, in KS frames of ksFrame, with the loopback switched on
  // once both endpoints stream; the ramp follows; room to record it all.
  // Answers the silence's frames.
  ULONG StartRamp(ULONG ksFrame, HANDLE render, HANDLE capture, Stream* play, Stream* record) {
    const ULONG silence = (kLeadFrames + ksFrame - 1) / ksFrame * ksFrame;
    for (ULONG n = 0; n < silence; n += ksFrame) play->frames.emplace_back(ksFrame * 4, BYTE(0));
    for (ULONG n = 0; n < kRampFrames; n += ksFrame) play->frames.push_back(RampFrame(n, std::min(ksFrame, kRampFrames - n)));
    for (ULONG n = 0; n < kLeadFrames + kRampFrames + 4410; n += ksFrame) record->frames.emplace_back(ksFrame * 8, BYTE(0));
    Send(record, capture, false);
    Send(play, render, true);
    Step(kLeadFrames / 2 * Sim::kSecond / rate);
    device.Streaming().SetLoopback(true, kLoopDelay);
    return silence;
  }

  std::vector<HANDLE> handles;
  ULONG rate = 0;
  ULONG bufferSize = 0;
  ULONG captureOffset = 0;  // frames per packet at the rate, also the capture offset
};

// What the pins' path measures, at 44100 Hz with 1 ms transfers (44.1
// frames each):
//
// Render write -> OUT endpoint. A render pin's record is placed at the
// engine's capture position: the IN frames received so far, turned into a
// ring position by the one difference the ring and the device's clock had at
// the first output packet, plus the frames of the isochronous transfers in
// flight ((setting + 7) transfers of 44 frames, 440 at the default setting
// 3) and the capture offset of the rate (46 frames), less the transfer that
// completed in the placing period (44). The read index stands two transfers
// behind what the controller receives at that moment (the transfer whose
// completion ran the period, and the one on the bus), so the first frame of
// every write reaches the OUT endpoint
//   (transfers in flight + 2) x 44 + 46 frames later
// (574 at setting 3, 486 at setting 1, 618 at setting 4), to the frame (the
// placement follows the device's clock) or within a period either way when
// the write size is not a whole number of periods (a write is taken in the
// first period its credit allows). The controller's FIFO (2 ms) adds its
// 88 frames before it plays, and its output converter the rest of the
// device's 110 output frames. The size of the client's buffer does not
// enter it.
//
// IN endpoint -> capture frame. Captured audio reaches the pin in the period
// of the IN transfer that carried it, so the newest frame of a completed
// capture frame is at most one transfer (44 frames) old at the bus, and the
// first one the frame's length less one older still; the transfers in flight
// do not enter it (they wait empty for the device's next frames). The
// controller's input converter adds its 110 frames before the bus.
//
// The device model's figures describe a direct client with a host buffer of
// bufferFrames: what the render pin's write meets from its placement on is
// the reported output at a buffer of 0 (transfers in flight, capture offset,
// less the placing transfer, the device's output figure); the pin's own
// writes run ahead of their placement by the credit they start with.
struct LatencyCase {
  const char* name;
  ULONG setting;
  ULONG ksFrame;          // audio frames per KS frame, both pins
  bool waitsForRoom = false;  // each write is taken a period or two after its placement
};

class AudioPinLatencyPath : public AudioPinLatency, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(AudioPinLatencyPath, RenderAndCaptureDelaysThroughTheLoopback) {
  const LatencyCase& c = GetParam();
  const ULONG kKsFrame = c.ksFrame;
  HANDLE render = INVALID_HANDLE_VALUE, capture = INVALID_HANDLE_VALUE;
  ASSERT_NO_FATAL_FAILURE(RunBothPins(c.setting, &render, &capture));
  Stream play, record;
  const ULONG silence = StartRamp(kKsFrame, render, capture, &play, &record);
  ASSERT_EQ(device.Streaming().Out().underruns, 0u);

  AudioPin* renderPin = PinObject(false);
  AudioPin* capturePin = PinObject(true);
  ASSERT_NE(renderPin, nullptr);
  ASSERT_NE(capturePin, nullptr);
  std::vector<Sample> samples;
  auto ready = [](std::future<BOOL>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  for (int i = 0; i < 8000 * 2 && !(ready(play.done) && ready(record.done)); ++i) {
    Step(Sim::kMicroframe);
    SimUsb::OutStats out = device.Streaming().Out();
    const ULONG written = ULONG(renderPin->playOffset / 4);
    samples.push_back({written > silence ? written - silence : 0, ULONG(capturePin->playOffset / 8),
                       out.framesReceived, out.framesConsumed});
  }
  ASSERT_TRUE(play.done.get());
  ASSERT_TRUE(record.done.get());

  // Where the ramp began in the controller's OUT stream (its frames are
  // counted the same way as received and as played: a FIFO between).
  const std::vector<uint32_t> played = device.Streaming().ConsumedOut();
  const uint64_t windowStart = device.Streaming().Out().framesConsumed - played.size() / 4;
  uint64_t rampStart = 0;
  bool found = false;
  for (size_t i = 0; i < played.size() && !found; i += 4)
    if (RampIndex(played[i]) == 0) rampStart = windowStart + i / 4, found = true;
  ASSERT_TRUE(found) << "the ramp was not played";
  // The recorded frames in order: the ramp frame each one carries.
  std::vector<long> recorded;
  for (const Bytes& f : record.frames)
    for (size_t at = 0; at + 8 <= f.size(); at += 8) {
      uint32_t left;
      std::memcpy(&left, &f[at], 4);
      recorded.push_back(RampIndex(left));
    }

  // Every ramp frame played and recorded once, in order.
  auto gaps = [](const std::vector<long>& ramp) {
    size_t count = 0, seen = 0;
    long last = -1;
    for (long r : ramp) {
      if (r < 0) continue;
      count += last >= 0 && r != last + 1;
      last = r;
      ++seen;
    }
    return seen ? count : size_t(-1);
  };
  std::vector<long> playedRamp;
  for (size_t i = 0; i < played.size(); i += 4) playedRamp.push_back(RampIndex(played[i]));
  EXPECT_EQ(gaps(playedRamp), 0u);
  EXPECT_EQ(gaps(recorded), 0u);

  const SimUsb::LoopStats loop = device.Streaming().Loop();
  Range toEndpoint, toPlay, newestAge, firstAge;
  for (size_t i = 1; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    const Sample& before = samples[i - 1];
    const long playedNow = long(s.consumed) - long(rampStart);
    const long arrived = long(s.received) - long(rampStart);
    if (playedNow < long(kSettleFrames) || before.written == 0 || s.written >= kRampFrames) continue;
    // A write was taken: how far its first frame is from the endpoint.
    if (s.written != before.written) {
      toEndpoint.Add(long(before.written) - arrived);
      toPlay.Add(long(before.written) - playedNow);
    }
    // A capture frame completed: how long ago the IN endpoint sent its
    // newest and its first frame (it sends what was played the output
    // converter's, the loop line's and the input converter's frames ago).
    if (s.captured != before.captured && s.captured <= recorded.size() && before.captured > 0) {
      const long newest = recorded[s.captured - 1], first = recorded[before.captured];
      if (newest < 0 || first < 0) continue;
      const long sent = playedNow - long(loop.outConverterDelay + loop.lineDelay + loop.inConverterDelay);
      newestAge.Add(sent - (newest + 1));
      firstAge.Add(sent - (first + 1));
    }
  }
  ASSERT_FALSE(toEndpoint.Empty());
  ASSERT_FALSE(newestAge.Empty());

  const ULONG transfers = Self()->model->GetUsbCore()->IsoEngine().TransfersInFlight();
  EXPECT_EQ(transfers, c.setting + 7);
  const long perTransfer = long(rate / 1000);  // 44 (44.1)
  // The placement counts the transfers in flight in whole 1 ms transfers of
  // the rate (44 frames) and leaves out the transfer that placed it; the two
  // transfers between the period and the bus come on top.
  const long lead = long(transfers + 2) * perTransfer + long(captureOffset);
  // Whole periods per write: every write at the same distance; otherwise
  // within a period and a packet either way.
  const long spread = (kKsFrame * 1000) % rate == 0 ? 1 : perTransfer + 2 * long(rate / 8000) + 1;
  if (c.waitsForRoom) {
    // Taken one or two periods later (when the application's request came
    // in the period decides) at the same ring position: that much nearer
    // the endpoint (to the packet).
    EXPECT_GE(toEndpoint.low, lead - 2 * perTransfer - 2 * long(rate / 8000) - 1);
    EXPECT_LE(toEndpoint.high, lead - perTransfer + 2 * long(rate / 8000) + 1);
  } else {
    EXPECT_GE(toEndpoint.low, lead - spread);
    EXPECT_LE(toEndpoint.high, lead + spread);
  }
  // The controller's FIFO before it plays: its nominal fill (2 ms) after the
  // stream's first frame came in, so a later frame by up to a packet more or
  // less, as its packet came earlier or later against the device's clock.
  const long fifo = long(device.Streaming().Out().nominalFill);
  EXPECT_GE(toPlay.low - toEndpoint.low, fifo - long(rate / 8000) - 1);
  EXPECT_LE(toPlay.high - toEndpoint.high, fifo + long(rate / 8000) + 1);
  EXPECT_GE(newestAge.low, 0);
  EXPECT_LE(newestAge.high, perTransfer + 1);
  EXPECT_EQ(firstAge.low - newestAge.low, long(kKsFrame) - 1);
  EXPECT_EQ(firstAge.high - newestAge.high, long(kKsFrame) - 1);

  // Against what the driver reports. Capture: a KS frame's first frame, at
  // its completion, is as old from the jack as the reported input for a
  // buffer of the KS frame's length, up to one transfer more (as a host's
  // input half). Render: a write is never played sooner than the reported
  // output for a client placed now (a buffer of 0); whole-period writes all
  // play at one distance from when they were taken, to the frame.
  ULONG reportedIn = 0, reportedOut = 0, frameIn = 0, placedOut = 0;
  ASSERT_EQ(Self()->model->GetLatencies(rate, bufferSize, &reportedIn, &reportedOut), STATUS_SUCCESS);
  ASSERT_EQ(Self()->model->GetLatencies(rate, kKsFrame, &frameIn, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Self()->model->GetLatencies(rate, 0, nullptr, &placedOut), STATUS_SUCCESS);
  const long adc = long(loop.inConverterDelay), dac = long(loop.outConverterDelay);
  EXPECT_GE(firstAge.low + 1 + adc, long(frameIn));
  EXPECT_LE(firstAge.high + 1 + adc, long(frameIn) + perTransfer + 1);
  EXPECT_GE(toPlay.low + dac, long(placedOut));
  if ((kKsFrame * 1000) % rate == 0) {
    EXPECT_EQ(toPlay.low, toPlay.high);
  }
  RecordProperty("render_to_jack", std::to_string(toPlay.low + dac) + ".." + std::to_string(toPlay.high + dac));
  RecordProperty("reported_output_placed", std::to_string(placedOut));
  RecordProperty("render_to_endpoint", std::to_string(toEndpoint.low) + ".." + std::to_string(toEndpoint.high));
  RecordProperty("render_to_played", std::to_string(toPlay.low) + ".." + std::to_string(toPlay.high));
  RecordProperty("capture_newest_age", std::to_string(newestAge.low) + ".." + std::to_string(newestAge.high));
  RecordProperty("capture_first_age", std::to_string(firstAge.low) + ".." + std::to_string(firstAge.high));
  RecordProperty("reported_input", std::to_string(reportedIn));
  RecordProperty("reported_output", std::to_string(reportedOut));
}

INSTANTIATE_TEST_SUITE_P(Settings, AudioPinLatencyPath,
                         ::testing::Values(LatencyCase{"Default441", 3, 441}, LatencyCase{"Default64", 3, 64},
                                           LatencyCase{"Setting1", 1, 441}, LatencyCase{"Setting4", 4, 441}),
                         [](const auto& info) { return std::string(info.param.name); });
// At setting 8 (15 transfers) the placement puts a 441-frame write 794
// frames from the endpoint, where it would leave less than the buffer size
// (512 frames) free in the 1668-frame ring: the engine finds each write
// early, it stays pending and is taken one or two periods later at the same
// ring position, that much nearer the endpoint (752 or 708 frames); no frame
// is lost.
INSTANTIATE_TEST_SUITE_P(HighSetting, AudioPinLatencyPath,
                         ::testing::Values(LatencyCase{"Setting8", 8, 441, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The round trip an application measures through the two pins on the
// loopback: a frame the render pin took at one moment comes back in the
// capture pin's stream, handed back at a later moment. The device's clock
// ran some frames between the two moments (its IN frames, counted by the
// controller); less the loop line's own frames, they are what the pins
// report: the render pin's latency for that frame when it was taken (how
// far it stood ahead of the play position, the frame at the output jack)
// plus the capture pin's latency for it when it was handed back (how far the
// record position, the frame at the input jack, stood ahead of it). To the
// frame, at every setting. Both positions also never step back, the render
// one never beyond what the engine took, the capture one never beyond the
// room the application gave.
struct RoundTripCase {
  const char* name;
  ULONG setting;
  ULONG ksFrame;
};

class AudioPinRoundTrip : public AudioPinLatency, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(AudioPinRoundTrip, MeasuredRoundTripLessTheLoopIsWhatThePinsReport) {
  const RoundTripCase& c = GetParam();
  HANDLE render = INVALID_HANDLE_VALUE, capture = INVALID_HANDLE_VALUE;
  ASSERT_NO_FATAL_FAILURE(RunBothPins(c.setting, &render, &capture));
  Stream play, record;
  const ULONG silence = StartRamp(c.ksFrame, render, capture, &play, &record);

  AudioPin* renderPin = PinObject(false);
  AudioPin* capturePin = PinObject(true);
  ASSERT_NE(renderPin, nullptr);
  ASSERT_NE(capturePin, nullptr);
  struct Moment {
    ULONGLONG taken, played;       // render: frames the engine took, the play position
    ULONGLONG handed, recorded;    // capture: frames completed, the record position
    ULONGLONG room;                // capture: the write offset in frames
    uint64_t in;                   // the controller's IN frames
  };
  std::vector<Moment> moments;
  auto ready = [](std::future<BOOL>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  for (int i = 0; i < 8000 * 2 && !(ready(play.done) && ready(record.done)); ++i) {
    Step(Sim::kMicroframe);
    const KSAUDIO_POSITION r = Position(render), k = Position(capture);
    moments.push_back({renderPin->playOffset / 4, r.PlayOffset / 4, capturePin->playOffset / 8, k.PlayOffset / 8,
                       k.WriteOffset / 8, device.Streaming().In().frames});
  }
  ASSERT_TRUE(play.done.get());
  ASSERT_TRUE(record.done.get());
  const ULONG line = device.Streaming().Loop().lineDelay;
  EXPECT_EQ(line, kLoopDelay);

  // Where each ramp frame came back in the capture pin's stream.
  std::vector<long> backAt(kRampFrames, -1);
  long index = 0;
  for (const Bytes& f : record.frames)
    for (size_t at = 0; at + 8 <= f.size(); at += 8, ++index) {
      uint32_t left;
      std::memcpy(&left, &f[at], 4);
      const long r = RampIndex(left);
      if (r >= 0 && r < long(kRampFrames) && backAt[size_t(r)] < 0) backAt[size_t(r)] = index;
    }

  long checked = 0, worst = 0;
  for (size_t i = 1; i < moments.size(); ++i) {
    const Moment& m = moments[i];
    const Moment& before = moments[i - 1];
    EXPECT_GE(m.played, before.played) << i;
    EXPECT_LE(m.played, m.taken) << i;
    EXPECT_GE(m.recorded, before.recorded) << i;
    EXPECT_LE(m.recorded, m.room) << i;
    if (m.taken == before.taken || before.taken < silence) continue;
    // A write was taken: its first frame, the ramp frame it carries, where
    // that came back and the moment it was handed back.
    const ULONGLONG x = before.taken;
    const size_t ramp = size_t(x - silence);
    if (ramp < kSettleFrames || ramp >= kRampFrames || backAt[ramp] < 0) continue;
    const ULONGLONG j = ULONGLONG(backAt[ramp]);
    size_t back = i;
    while (back < moments.size() && moments[back].handed <= j) ++back;
    if (back == moments.size()) continue;
    const Moment& h = moments[back];
    const long measured = long(h.in - m.in) - long(line);
    const long reported = long(x - m.played) + long(h.recorded - j);
    EXPECT_EQ(measured, reported) << "write at " << x << " (ramp " << ramp << "), back at " << j;
    worst = std::max(worst, std::labs(measured - reported));
    ++checked;
    if (checked == 1) {
      RecordProperty("measured_round_trip", std::to_string(measured));
      RecordProperty("render_latency", std::to_string(long(x - m.played)));
      RecordProperty("capture_latency", std::to_string(long(h.recorded - j)));
    }
  }
  EXPECT_GT(checked, 20);
  EXPECT_EQ(worst, 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, AudioPinRoundTrip,
                         ::testing::Values(RoundTripCase{"Default441", 3, 441}, RoundTripCase{"Default64", 3, 64},
                                           RoundTripCase{"Setting1", 1, 441}, RoundTripCase{"Setting8", 8, 441}),
                         [](const auto& info) { return std::string(info.param.name); });

// A capture pin that joins a stream a render pin keeps running, read the
// way an application reads (one request queued behind the other): the join
// does not restart the stream, and the recorded input counter runs on
// without a gap from the first recorded frame to the last.
TEST_F(AudioPinLatency, ACapturePinJoiningARunningStreamRecordsWithoutAGap) {
  HANDLE renderFilter = OpenFilter(KSCATEGORY_RENDER, "CORVIXDJKR4400STEREOOUT12");
  HANDLE captureFilter = OpenFilter(KSCATEGORY_CAPTURE, "CORVIXDJKR4400STEREOIN12");
  HANDLE render = OpenPin(renderFilter, 0, 16);
  HANDLE capture = OpenPin(captureFilter, 1, 32);
  ASSERT_NE(render, INVALID_HANDLE_VALUE);
  ASSERT_NE(capture, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Run(render));
  Stream play;
  for (int i = 0; i < 100; ++i) play.frames.emplace_back(441 * 4, BYTE(0));
  Send(&play, render, true);
  Step(100 * Sim::kMillisecond);
  UsbDeviceCore* core = Self()->model->GetUsbCore();
  const ULONG startsBefore = core->StreamStarts();
  ASSERT_EQ(startsBefore, 1u);
  ASSERT_TRUE(Run(capture));
  // Two requests of four frames in flight, the next sent as the oldest
  // completes.
  std::deque<std::unique_ptr<Stream>> inFlight;
  std::vector<uint32_t> counters;
  auto queue = [&] {
    inFlight.push_back(std::make_unique<Stream>());
    for (int i = 0; i < 4; ++i) inFlight.back()->frames.emplace_back(441 * 8, BYTE(0));
    const ULONGLONG taken = Position(capture).WriteOffset;
    Send(inFlight.back().get(), capture, false, taken, taken != 0);
  };
  queue();
  queue();
  for (int r = 0; r < 15; ++r) {
    Stream& oldest = *inFlight.front();
    for (int i = 0; i < 2000 && oldest.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
      Step(Sim::kMillisecond);
    ASSERT_TRUE(oldest.done.get());
    for (const Bytes& f : oldest.frames)
      for (size_t at = 0; at + 8 <= f.size(); at += 8) {
        uint32_t left;
        std::memcpy(&left, &f[at], 4);
        counters.push_back(SimUsb::StreamingSide::DecodeCounter(left));
      }
    inFlight.pop_front();
    if (r < 13) queue();
  }
  size_t gaps = 0;
  for (size_t i = 1; i < counters.size(); ++i) gaps += counters[i] != ((counters[i - 1] + 1) & 0xFFFFFF);
  EXPECT_EQ(counters.size(), 15u * 4 * 441);
  EXPECT_EQ(gaps, 0u);
  EXPECT_EQ(core->StreamStarts(), startsBefore);
  for (int i = 0; i < 2000 && play.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
    Step(Sim::kMillisecond);
  EXPECT_TRUE(play.done.get());
}

}  // namespace
