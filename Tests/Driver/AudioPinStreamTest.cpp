// Audio pins on the plugged device, driven through KS requests: a stereo
// render pin and a capture pin of a filter made from the audio filter
// descriptors, streaming through the device model to the simulated
// controller and back.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AudioPin.h"
#include "KsDeviceTestRig.h"
#include "PlayedAudio.h"
#include "kr_kernel_request.h"
#include "kr_ks_pcm.h"

namespace {

using KsDeviceTest::KsDeviceFixture;
using UsbTest::Step;

// Each descriptor built here carries this same GUID; the factories of one test are told apart by
// the reference string that OpenFilter makes.
KR_DEFINE_GUID(kTestFilterReference, 0x5e7c1a20, 0x33d1, 0x4b8f, 0x9c, 0x2e, 0x10, 0x44, 0x7a, 0x6b, 0x58, 0x91);

// One request and, for streaming, its headers and frames.
struct Request : KrKernel::KernelRequest {
  // Stream points each header at the bytes of the matching frame, and the IRP at the header array.
  // From Stream until Done, neither vector may grow and the Request must stay alive. Stream
  // appends headers without clearing them, so one Request serves one Stream call.
  std::vector<KSSTREAM_HEADER> headers;
  std::vector<std::vector<BYTE>> frames;
};

// Base for the pin tests. Requests go as IRPs to the top of the device stack, and nothing
// completes on its own: the virtual clock moves only when a helper steps it. Sync, OpenFile and
// CloseFile step while they wait; Stream returns at once and leaves the stepping to StepUntil or
// the test.
class AudioPinStream : public KsDeviceFixture {
 protected:
  void SetUp() override {
    KsDeviceFixture::SetUp();
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    device.Streaming().SetOutWindow(4 * 44100 * 2);
    StreamSnapshot snapshot;
    Self()->audio->CopySnapshot(&snapshot);
    ASSERT_GE(snapshot.record.rateCount, 1u);
    // The first rate of the snapshot is the one rate used for the factories, the formats and the
    // time limits; the assertion before it makes sure that the entry exists.
    rate = snapshot.rates[0];
  }
  void TearDown() override {
    // Children go before parents: pins, then the filters they were opened on, then the factories,
    // and last the device in the base class.
    for (PFILE_OBJECT f : pins) CloseFile(f);
    pins.clear();
    for (PFILE_OBJECT f : filters) CloseFile(f);
    filters.clear();
    for (PKSFILTERFACTORY f : factories) {
      // KS wants the device mutex held while a factory is deleted, just as when OpenFilter creates
      // one.
      KsAcquireDevice(Ks());
      KsDeleteFilterFactory(f);
      KsReleaseDevice(Ks());
    }
    KsDeviceFixture::TearDown();
  }

  // A filter factory from the descriptors; its context is the record the
  // filter-set build would give it.
  PFILE_OBJECT OpenFilter(bool capture, ULONG firstChannel, bool digital = false) {
    // The factory keeps pointers into this entry: its context is the record, and the descriptor
    // was built over the tables. Holding entries by unique_ptr keeps their addresses when the
    // vector grows for a second filter, and they outlive the factories, which TearDown deletes
    // first.
    auto& f = made.emplace_back(std::make_unique<Made>());
    f->record.description.firstChannel = firstChannel;
    f->record.description.channelCount = 2;
    f->record.description.lowestRate = rate;
    f->record.description.highestRate = rate;
    f->descriptor.Version = KSFILTER_DESCRIPTOR_VERSION;
    f->descriptor.ReferenceGuid = &kTestFilterReference;
    BuildAudioFilterDescriptor(&f->tables, &f->descriptor, capture, digital, RangeLimitsOf(f->record.description),
                               &KSCATEGORY_AUDIO, nullptr);
    // The size already counts the new entry, so the first filter of a test is AudioPinTest1 and
    // the second AudioPinTest2. The number is one character added to '0', which gives a decimal
    // digit up to nine filters.
    f->reference = u"AudioPinTest" + std::u16string(1, char16_t(u'0' + made.size()));
    PKSFILTERFACTORY factory = nullptr;
    KsAcquireDevice(Ks());
    NTSTATUS status = KsCreateFilterFactory(Ks()->FunctionalDeviceObject, &f->descriptor, f->reference.data(),
                                            nullptr, 0, nullptr, nullptr, &factory);
    // The context is set while the device mutex is still held and before the file is opened below,
    // so a filter created from this factory finds its record.
    if (NT_SUCCESS(status)) factory->Context = &f->record;
    KsReleaseDevice(Ks());
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return nullptr;
    factories.push_back(factory);
    PFILE_OBJECT file = OpenFile(u"\\" + f->reference, nullptr, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (file) filters.push_back(file);
    return file;
  }

  // Requests wait for their completion on the virtual clock.
  static bool StepForRequest(int* steps) {
    // At 125 microseconds a microframe, 1000 steps give a request 125 ms of virtual time. After
    // that the test is failed and the wait told to stop, so a stuck request does not hang the run.
    if (++*steps > 1000) {
      ADD_FAILURE() << "the request did not complete";
      return false;
    }
    Step(Sim::kMicroframe);
    return true;
  }
  template <class Fill>
  void Start(Request* r, PFILE_OBJECT file, UCHAR major, Fill fill) {
    r->Send(node->Top(), file, major, fill);
  }
  NTSTATUS Sync(PFILE_OBJECT file, UCHAR major, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize,
                ULONG_PTR* information = nullptr) {
    // The counter is local, so each request gets its full 1000 steps, however many were sent
    // before it.
    int steps = 0;
    return KrKernel::SendAndWait(node->Top(), file, major, code, in, inSize, out, outSize, information,
                                 [&] { return StepForRequest(&steps); });
  }
  PFILE_OBJECT OpenFile(const std::u16string& name, PFILE_OBJECT related, NTSTATUS* result) {
    int steps = 0;
    return KrKernel::OpenFileObject(node->Top(), name, related, result, [&] { return StepForRequest(&steps); });
  }
  void CloseFile(PFILE_OBJECT file) {
    int steps = 0;
    KrKernel::CloseFileObject(node->Top(), file, [&] { return StepForRequest(&steps); });
  }

  static std::vector<BYTE> Connection(ULONG id, const void* format, ULONG size) {
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = id;
    // The format follows the KSPIN_CONNECT directly. OpenPin turns these bytes into 16-bit
    // characters, so an odd length gets one zero byte more: a format of 75 bytes takes 76. Without
    // it the halving would drop the last byte.
    std::vector<BYTE> bytes(sizeof connect + size + (size % 2));
    std::memcpy(bytes.data(), &connect, sizeof connect);
    std::memcpy(bytes.data() + sizeof connect, format, size);
    return bytes;
  }
  KSDATAFORMAT_WAVEFORMATEX Pcm(WORD channels, WORD bits) const { return KrKs::PcmFormat(channels, bits, rate); }
  PFILE_OBJECT OpenPin(PFILE_OBJECT filter, ULONG id, const void* format, ULONG size, NTSTATUS* result) {
    std::vector<BYTE> bytes = Connection(id, format, size);
    // KS creates a pin by opening a name relative to the filter's file: the pin GUID, a backslash,
    // then the raw connection bytes. Those bytes contain zero characters, so they are appended by
    // count and not as a terminated string.
    std::u16string name = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";
    name.append(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
    PFILE_OBJECT f = OpenFile(name, filter, result);
    if (f) pins.push_back(f);
    return f;
  }
  NTSTATUS SetState(PFILE_OBJECT pin, KSSTATE state) {
    KSPROPERTY p{};
    p.Set = KSPROPSETID_Connection;
    p.Id = KSPROPERTY_CONNECTION_STATE;
    p.Flags = KSPROPERTY_TYPE_SET;
    return Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state);
  }
  NTSTATUS Run(PFILE_OBJECT pin) {
    // The pin climbs one state at a time from stop, and the first refusal is returned with the pin
    // left in the last state it reached.
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
      NTSTATUS status = SetState(pin, s);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }
  NTSTATUS Position(PFILE_OBJECT pin, KSAUDIO_POSITION* position, bool set) {
    KSPROPERTY p{};
    p.Set = KSPROPSETID_Audio;
    p.Id = KSPROPERTY_AUDIO_POSITION;
    p.Flags = set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    // The same buffer is the value to set or the answer to a get, depending on the flag. Both
    // offsets count bytes of the pin's format, not audio frames.
    return Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &p, sizeof p, position, sizeof *position);
  }
  // Queues frames without waiting for them.
  void Stream(Request* r, PFILE_OBJECT pin, bool write) {
    for (auto& f : r->frames) {
      KSSTREAM_HEADER h{};
      h.Size = sizeof h;
      h.Data = f.data();
      h.FrameExtent = ULONG(f.size());
      // A write announces its bytes as used; a read starts at zero, and Counters later checks that
      // the pin raised it to the full frame.
      h.DataUsed = write ? ULONG(f.size()) : 0;
      r->headers.push_back(h);
    }
    Start(r, pin, IRP_MJ_DEVICE_CONTROL, [&](PIRP irp, PIO_STACK_LOCATION s) {
      s->Parameters.DeviceIoControl.IoControlCode = write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
      s->Parameters.DeviceIoControl.OutputBufferLength = ULONG(r->headers.size() * sizeof(KSSTREAM_HEADER));
      // KS stream requests pass their headers in the user buffer, for writes as for reads. The
      // address is taken here, after the loop, because each push_back may have moved the array.
      irp->UserBuffer = r->headers.data();
    });
  }
  void StepUntil(Request& r, Sim::Nanos limit) {
    // Reaching the limit is not reported: the loop just ends, so callers check Done before they
    // look at the status or the frames.
    for (Sim::Nanos end = Sim::Clock::Instance().Now() + limit; !r.Done() && Sim::Clock::Instance().Now() < end;)
      Step(Sim::kMillisecond);
  }

  // What a factory made by OpenFilter goes on pointing at for as long as it exists.
  struct Made {
    AudioFactoryRecord record{};
    AudioFilterTables tables{};
    KSFILTER_DESCRIPTOR descriptor{};
    std::u16string reference;
  };
  std::vector<std::unique_ptr<Made>> made;
  std::vector<PKSFILTERFACTORY> factories;
  // TearDown closes each file in these lists. A test that closes one itself has to take it out of
  // the list, or it would be closed a second time.
  std::vector<PFILE_OBJECT> filters, pins;
  ULONG rate = 0;
};

// Frames of a 16-bit stereo ramp: sample n of channel c is (n * 2 + c + 1).
std::vector<std::vector<BYTE>> Ramp16(ULONG frames, ULONG perFrame, int16_t start = 1) {
  // The count is rounded up to whole KS frames. The 16-bit value wraps after 32768 audio frames:
  // the left sample goes 1, 3, ... 65535 and starts again at 1, so it stays odd and is not zero,
  // while the right one is zero once per round, next to 65535.
  std::vector<std::vector<BYTE>> out;
  int16_t v = start;
  for (ULONG done = 0; done < frames; done += perFrame) {
    std::vector<BYTE> f(perFrame * 4);
    for (ULONG i = 0; i < perFrame * 2; ++i, ++v) std::memcpy(&f[i * 2], &v, 2);
    out.push_back(std::move(f));
  }
  return out;
}

// The first ramp frame the device played (index into the interleaved
// samples), or played.size().
size_t FirstPlayed(const std::vector<uint32_t>& played, size_t channels) {
  // Testing the left sample alone is enough, as neither ramp has a zero there. The answer is a
  // sample index: with four channels, a ramp that starts at device frame 5 gives 20.
  for (size_t i = 0; i < played.size(); i += channels)
    if (played[i]) return i;
  return played.size();
}

// Frames of a packed 24-bit stereo ramp: sample n of channel c is
// 0x123400 + n * 2 + c + 1, three bytes little-endian (all three in use).
constexpr uint32_t kRamp24Base = 0x123400;
std::vector<std::vector<BYTE>> Ramp24(ULONG frames, ULONG perFrame) {
  std::vector<std::vector<BYTE>> out;
  uint32_t v = kRamp24Base + 1;
  for (ULONG done = 0; done < frames; done += perFrame) {
    std::vector<BYTE> f(perFrame * 6);
    for (ULONG i = 0; i < perFrame * 2; ++i, ++v) {
      // Low byte first: the first sample, 0x123401, is stored as 01 34 12.
      f[i * 3] = BYTE(v);
      f[i * 3 + 1] = BYTE(v >> 8);
      f[i * 3 + 2] = BYTE(v >> 16);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Adds one render pin and what the controller played. PlayRamp fills both members, so a test can
// go on asking the pin for its position or state afterwards.
class AudioPinRender : public AudioPinStream {
 protected:
  // Plays a stereo ramp (16 or packed 24 bits) of `frames` frames in KS
  // frames of `perFrame`.
  void PlayRamp(ULONG frames, ULONG perFrame, WORD bits = 16) {
    PFILE_OBJECT filter = OpenFilter(false, 0);
    ASSERT_NE(filter, nullptr);
    NTSTATUS status;
    auto format = Pcm(2, bits);
    pin = OpenPin(filter, 0, &format, sizeof format, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(Run(pin), STATUS_SUCCESS);
    // The device keeps what it played of the whole ramp and a second more.
    device.Streaming().SetOutWindow(size_t(frames) + 2 * rate);
    Request r;
    r.frames = bits == 24 ? Ramp24(frames, perFrame) : Ramp16(frames, perFrame);
    Stream(&r, pin, true);
    // The limit is the ramp's own length plus two seconds: 4410 frames at 44100 Hz give 100 ms + 2
    // s. Multiplying before dividing keeps the part of a second.
    StepUntil(r, Sim::Nanos(frames) * Sim::kSecond / rate + 2 * Sim::kSecond);
    ASSERT_TRUE(r.Done());
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // A completed request means the driver is done with the buffers, not that the controller has
    // played them. The extra 50 ms let the frames still on their way come out before the played
    // window is copied.
    Step(50 * Sim::kMillisecond);
    played = device.Streaming().ConsumedOut();
  }
  PFILE_OBJECT pin = nullptr;
  std::vector<uint32_t> played;
};

TEST_F(AudioPinRender, RampStartsOnTheFirstPairTheSecondStaysSilentAndThePositionAdvances) {
  ASSERT_NO_FATAL_FAILURE(PlayRamp(4410, 441));
  const size_t channels = 4;
  size_t first = FirstPlayed(played, channels);
  ASSERT_LT(first, played.size()) << "nothing of the ramp was played";
  // The ramp's opening frames as the device plays them: each 16-bit sample
  // in the top half of its channel.
  for (ULONG n = 0; n < 16; ++n) {
    EXPECT_EQ(played[first + n * channels + 0], uint32_t(1 + 2 * n) << 16) << n;
    EXPECT_EQ(played[first + n * channels + 1], uint32_t(2 + 2 * n) << 16) << n;
  }
  // The whole window is checked, the silence before and after the ramp too, so a sample that
  // strays into the second pair at any moment fails the test.
  for (size_t f = 0; f + channels <= played.size(); f += channels) {
    ASSERT_EQ(played[f + 2], 0u) << f;
    ASSERT_EQ(played[f + 3], 0u) << f;
  }
  KSAUDIO_POSITION position{};
  ASSERT_EQ(Position(pin, &position, false), STATUS_SUCCESS);
  // Ten KS frames of 441 at 4 bytes a frame: 17640 bytes. Play and write offsets meet because the
  // whole request was taken and nothing else is queued.
  EXPECT_EQ(position.PlayOffset, 4410u * 4);
  EXPECT_EQ(position.WriteOffset, 4410u * 4);
  EXPECT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(Position(pin, &position, false), STATUS_SUCCESS);
  // The way down to stop clears both offsets, so the next run counts from zero.
  EXPECT_EQ(position.PlayOffset, 0u);
  EXPECT_EQ(position.WriteOffset, 0u);
}

// Ten seconds of a ramp: every frame played, in order, none left out or
// repeated, the pin's pair only.
TEST_F(AudioPinRender, TenSecondsOfARampReachTheFirstPairBitExact) {
  // A thousand KS frames in one request. The 16-bit ramp goes round more than 13 times in 441000
  // frames, so a value alone does not tell which frame it belongs to; the order has to be followed
  // from the start.
  ASSERT_NO_FATAL_FAILURE(PlayRamp(441000, 441));
  ASSERT_NO_FATAL_FAILURE(PlayedAudio::ExpectWholeRamp(played, 4, 441000));
  for (size_t f = 0; f + 4 <= played.size(); f += 4) {
    ASSERT_EQ(played[f + 2], 0u) << f;
    ASSERT_EQ(played[f + 3], 0u) << f;
  }
}

// A packed 24-bit ramp: each sample in the top three bytes of its channel.
TEST_F(AudioPinRender, Packed24BitRampReachesTheFirstPairBitExact) {
  ASSERT_NO_FATAL_FAILURE(PlayRamp(4410, 441, 24));
  const size_t channels = 4;
  size_t first = FirstPlayed(played, channels);
  ASSERT_LT(first, played.size()) << "nothing of the ramp was played";
  ULONG checked = 0;
  for (ULONG n = 0; n < 4410 && first + n * channels + 3 < played.size(); ++n, ++checked) {
    // The three bytes sit above an empty low byte: 0x123401 is played as 0x12340100.
    ASSERT_EQ(played[first + n * channels + 0], (kRamp24Base + 1 + 2 * n) << 8) << n;
    ASSERT_EQ(played[first + n * channels + 1], (kRamp24Base + 2 + 2 * n) << 8) << n;
    ASSERT_EQ(played[first + n * channels + 2], 0u) << n;
  }
  // The loop also ends where the window ends, so this count shows that nearly the whole ramp was
  // compared and not just its opening.
  EXPECT_GT(checked, 4000u);
  KSAUDIO_POSITION position{};
  ASSERT_EQ(Position(pin, &position, false), STATUS_SUCCESS);
  EXPECT_EQ(position.PlayOffset, 4410u * 6);  // bytes of three-byte samples
}

TEST_F(AudioPinRender, PositionSetRoundsTheWriteOffsetToWholeFrames) {
  PFILE_OBJECT filter = OpenFilter(false, 0);
  ASSERT_NE(filter, nullptr);
  NTSTATUS status;
  auto format = Pcm(2, 16);
  pin = OpenPin(filter, 0, &format, sizeof format, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  // Play offset 1001, write offset 1003. With 4-byte frames the write offset falls to 1000, while
  // the play offset is kept as given. The pin has not been run, so no streaming moves either
  // number between the set and the get.
  KSAUDIO_POSITION set{1001, 1003};
  ASSERT_EQ(Position(pin, &set, true), STATUS_SUCCESS);
  KSAUDIO_POSITION got{};
  ASSERT_EQ(Position(pin, &got, false), STATUS_SUCCESS);
  EXPECT_EQ(got.PlayOffset, 1001u);
  EXPECT_EQ(got.WriteOffset, 1000u);
}

// The pin object of an open pin.
AudioPin* PinObject(PFILE_OBJECT file) {
  // KsGetPinFromIrp finds the pin through the file object in the IRP's current stack location. A
  // new IRP has no current location yet, so one is made current first. The IRP is not sent
  // anywhere and can be freed at once; the returned object belongs to the pin and is valid only
  // while its file is open.
  PIRP irp = IoAllocateIrp(1, FALSE);
  if (!irp) return nullptr;
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->FileObject = file;
  AudioPin* pin = AudioPin::FromPin(KsGetPinFromIrp(irp));
  IoFreeIrp(irp);
  return pin;
}

// An application plays a ramp in requests of one frame each, two in flight,
// and refills each frame it gets back with a poison pattern at once (it may
// reuse the memory as soon as the request completes). The device's stream
// restarts now and then (after an error), and the application's next request
// comes while the driver has seen the restart and still holds a write of the
// frame before. Whatever the driver plays must come from frames it had not
// completed yet: no poison, the ramp in order (restarts may leave gaps), and
// every request completes.
TEST_F(AudioPinRender, NoFrameIsPlayedAfterItsRequestCompletedAcrossRestarts) {
  PFILE_OBJECT filter = OpenFilter(false, 0);
  ASSERT_NE(filter, nullptr);
  NTSTATUS status;
  auto format = Pcm(2, 16);
  pin = OpenPin(filter, 0, &format, sizeof format, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(Run(pin), STATUS_SUCCESS);
  AudioPin* object = PinObject(pin);
  ASSERT_NE(object, nullptr);
  UsbDeviceCore* core = Self()->model->GetCore();
  ASSERT_NE(core, nullptr);
  // Four seconds of frames for a run of little more than two, so the window still holds the first
  // frame when it is read at the end.
  device.Streaming().SetOutWindow(size_t(4) * rate);

  constexpr ULONG kFrames = 64;  // audio frames per request, one write each
  // The pattern is even and left ramp samples are odd, so finding it on the left can only mean
  // that a refilled buffer was played. Right samples do reach this value, which is why only the
  // left is compared with it.
  constexpr int16_t kPoison = 0x5A5A;
  std::vector<std::unique_ptr<Request>> requests;
  std::vector<bool> poisoned;  // per request: completed, and its frame poisoned
  size_t oldest = 0;           // the oldest request not poisoned yet
  size_t next = 0;             // the next request's ramp frame
  auto submit = [&] {
    auto r = std::make_unique<Request>();
    // Each request goes on where the last one ended: the second starts at ramp frame 64, so its
    // first sample is 129. The cast wraps the value just as Ramp16 does.
    r->frames = Ramp16(kFrames, kFrames, int16_t(1 + 2 * next));
    next += kFrames;
    // The request is already on the heap, so moving its pointer into the list after it was sent
    // does not move the headers and frames the driver is using.
    Stream(r.get(), pin, true);
    requests.push_back(std::move(r));
    poisoned.push_back(false);
  };
  submit();
  // Read before the first forced restart, so the difference at the end counts only starts that
  // came later.
  const ULONG startsBefore = core->StreamStarts();
  int restarts = 0, earlyArrivals = 0;
  bool arrived = false;  // a request came in since the last restart was seen
  const Sim::Nanos end = Sim::Clock::Instance().Now() + 2 * Sim::kSecond;
  Sim::Nanos nextRestart = Sim::Clock::Instance().Now() + 200 * Sim::kMillisecond;
  while (Sim::Clock::Instance().Now() < end) {
    Step(Sim::kMicroframe);
    size_t pending = 0;
    while (oldest < requests.size() && poisoned[oldest]) ++oldest;
    // Requests before the oldest unpoisoned one are skipped, which keeps each microframe's scan
    // short. Completion is looked for after every microframe, so a frame is overwritten at most
    // one step after its request completed.
    for (size_t k = oldest; k < requests.size(); ++k) {
      Request& r = *requests[k];
      if (!r.Done()) {
        ++pending;
        continue;
      }
      if (poisoned[k]) continue;
      ASSERT_EQ(r.status, STATUS_SUCCESS);
      for (auto& f : r.frames)
        for (size_t i = 0; i + 2 <= f.size(); i += 2) std::memcpy(&f[i], &kPoison, 2);
      poisoned[k] = true;
    }
    // One request is kept pending at all times; the second one comes only from the branch below.
    for (; pending < 1; ++pending) submit();
    // The moment wanted: the driver has noticed the restart but still holds at least one write.
    // The pointer is tested first, as there may be no direct object. The flag allows one extra
    // request per restart, since the condition can hold for several microframes.
    if (object->direct && object->direct->restartSeen && object->inFlight.load() >= 1 && !arrived) {
      arrived = true;
      ++earlyArrivals;
      submit();
    }
    if (Sim::Clock::Instance().Now() >= nextRestart) {
      core->RestartAudio(kRestartAfterError, FALSE);
      ++restarts;
      arrived = false;
      nextRestart += 200 * Sim::kMillisecond;
    }
  }
  // A restart is asked for every 200 ms for two seconds, about ten in all, and more than half that
  // number of new starts must be counted.
  EXPECT_GT(core->StreamStarts(), startsBefore + ULONG(restarts) / 2);
  // Without such an arrival the run would pass without having met the case it is for.
  EXPECT_GT(earlyArrivals, 0) << "no request came while a restart was seen with a write held";
  Step(50 * Sim::kMillisecond);

  const std::vector<uint32_t> played = device.Streaming().ConsumedOut();
  size_t sounding = 0;
  for (size_t f = 0; f + 4 <= played.size(); f += 4) {
    const uint32_t left = played[f] >> 16, right = played[f + 1] >> 16;
    // Restarts leave silence between stretches of the ramp. Both channels must be zero to skip a
    // frame, because the right one is also zero at the wrap.
    if (!left && !right) continue;
    ASSERT_NE(left, uint32_t(uint16_t(kPoison))) << "a completed frame was played, frame " << f / 4;
    // The mask covers that wrap: left 0xFFFF goes with right 0. A half-refilled frame or a shift
    // by one channel breaks the pair.
    ASSERT_EQ(right, (left + 1) & 0xFFFF) << "not the ramp at frame " << f / 4;
    ++sounding;
  }
  // More than one second of the two must have sounded, so a stream that went silent after a
  // restart does not pass.
  EXPECT_GT(sounding, size_t(rate));
}

TEST_F(AudioPinStream, MalformedConnectionFormatsAreRefusedAtCreate) {
  PFILE_OBJECT filter = OpenFilter(false, 0);
  ASSERT_NE(filter, nullptr);
  struct Case {
    const char* what;
    KSDATAFORMAT_WAVEFORMATEX format;
    ULONG size;
  };
  auto zeroChannels = Pcm(2, 16);
  zeroChannels.WaveFormatEx.nChannels = 0;
  auto zeroBits = Pcm(2, 16);
  zeroBits.WaveFormatEx.wBitsPerSample = 0;
  auto badAlign = Pcm(2, 16);
  // Two channels of 16 bits need 4 bytes a frame; 2 is too few.
  badAlign.WaveFormatEx.nBlockAlign = 2;
  auto extensibleShort = Pcm(2, 16);
  extensibleShort.WaveFormatEx.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  // The format promises 22 bytes after the WAVEFORMATEX, but the connection ends right there,
  // after 64 + 18 = 82 bytes.
  extensibleShort.WaveFormatEx.cbSize = 22;
  auto bits20 = Pcm(2, 20);
  auto cut = Pcm(2, 16);
  // 64 bytes of KSDATAFORMAT and 10 of the 18 bytes of WAVEFORMATEX. The stated size matches the
  // bytes sent, so the refusal has to come from the format being too short and not from a mismatch
  // of lengths.
  cut.DataFormat.FormatSize = 64 + 10;
  const Case cases[] = {
      {"zero channels", zeroChannels, sizeof zeroChannels},
      {"zero bits", zeroBits, sizeof zeroBits},
      {"block align below a frame", badAlign, sizeof badAlign},
      {"extensible without its extension", extensibleShort, sizeof extensibleShort},
      {"20 bits, which the pins do not stream", bits20, sizeof bits20},
      {"format cut inside the wave format", cut, 64 + 10},
  };
  for (const Case& c : cases) {
    // Preset to success, so the failure checked below has to have been written by the open.
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(OpenPin(filter, 0, &c.format, c.size, &status), nullptr) << c.what;
    EXPECT_FALSE(NT_SUCCESS(status)) << c.what;
  }
  NTSTATUS status;
  auto good = Pcm(2, 16);
  // A proper format still opens on the same filter, so the refusals above were for the formats and
  // left the filter usable.
  EXPECT_NE(OpenPin(filter, 0, &good, sizeof good, &status), nullptr);
  EXPECT_EQ(status, STATUS_SUCCESS);
}

class AudioPinCapture : public AudioPinStream {
 protected:
  // Opens and runs a capture pin; with a clock handle, the pin's master
  // clock is connected before it runs.
  void OpenCapture(WORD bits = 32, HANDLE clock = nullptr) {
    PFILE_OBJECT filter = OpenFilter(true, 0);
    ASSERT_NE(filter, nullptr);
    NTSTATUS status;
    auto format = Pcm(2, bits);
    // The streaming pin is number 1 on a capture filter and number 0 on a render filter.
    pin = OpenPin(filter, 1, &format, sizeof format, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    if (clock) {
      ASSERT_EQ(MasterClock(&clock, true), STATUS_SUCCESS);
    }
    ASSERT_EQ(Run(pin), STATUS_SUCCESS);
  }
  NTSTATUS MasterClock(HANDLE* clock, bool set) {
    KSPROPERTY p{KSPROPSETID_Stream, KSPROPERTY_STREAM_MASTERCLOCK, ULONG(set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET)};
    return Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &p, sizeof p, clock, sizeof *clock);
  }
  // Reads `count` KS frames of `frames` audio frames each (of frameBytes).
  void Read(Request* r, ULONG count, ULONG frames, ULONG frameBytes = 8) {
    // The default of 8 bytes is two channels of 32 bits; a packed 24-bit pin needs 6.
    for (ULONG i = 0; i < count; ++i) r->frames.emplace_back(frames * frameBytes, BYTE(0));
    Stream(r, pin, false);
    StepUntil(*r, 2 * Sim::kSecond);
    ASSERT_TRUE(r->Done());
    ASSERT_EQ(r->status, STATUS_SUCCESS);
  }
  // The device's input counters of the captured frames, checking each
  // channel's place.
  static std::vector<uint32_t> Counters(Request& r) {
    // Reads 8-byte frames, so it fits 32-bit capture only.
    std::vector<uint32_t> counters;
    for (size_t i = 0; i < r.frames.size(); ++i) {
      EXPECT_EQ(r.headers[i].DataUsed, r.frames[i].size()) << "frame " << i;
      for (size_t at = 0; at + 8 <= r.frames[i].size(); at += 8) {
        uint32_t left, right;
        std::memcpy(&left, &r.frames[i][at], 4);
        std::memcpy(&right, &r.frames[i][at + 4], 4);
        EXPECT_EQ(SimUsb::StreamingSide::DecodeChannel(left), 0u);
        EXPECT_EQ(SimUsb::StreamingSide::DecodeChannel(right), 1u);
        EXPECT_EQ(SimUsb::StreamingSide::DecodeCounter(left), SimUsb::StreamingSide::DecodeCounter(right));
        counters.push_back(SimUsb::StreamingSide::DecodeCounter(left));
      }
    }
    return counters;
  }
  static size_t Gaps(const std::vector<uint32_t>& counters) {
    size_t gaps = 0;
    // The device's counter has 24 bits, so 0xFFFFFF followed by 0 is no gap. An empty list has no
    // gaps either, so tests check the number of frames as well.
    for (size_t i = 1; i < counters.size(); ++i) gaps += counters[i] != ((counters[i - 1] + 1) & 0xFFFFFF);
    return gaps;
  }
  PFILE_OBJECT pin = nullptr;
};

TEST_F(AudioPinCapture, FramesHoldTheInputCounterWithoutGaps) {
  ASSERT_NO_FATAL_FAILURE(OpenCapture());
  Request r;
  ASSERT_NO_FATAL_FAILURE(Read(&r, 20, 441));
  std::vector<uint32_t> counters = Counters(r);
  ASSERT_EQ(counters.size(), 20u * 441);
  EXPECT_EQ(Gaps(counters), 0u);
  for (const KSSTREAM_HEADER& h : r.headers)  // no clock connected: no time
    EXPECT_EQ(h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID, 0u);
  KSAUDIO_POSITION position{};
  ASSERT_EQ(Position(pin, &position, false), STATUS_SUCCESS);
  // 8820 frames of 8 bytes, 70560 in all. The write offset is the room the application gave, and
  // all of it has been filled.
  EXPECT_EQ(position.PlayOffset, 20u * 441 * 8);
  EXPECT_EQ(position.WriteOffset, 20u * 441 * 8);
}

// Packed 24-bit capture: each sample is the top three bytes of what the
// device sent, so the channel and the counter's upper 16 bits arrive whole,
// in step, frame after frame.
TEST_F(AudioPinCapture, Packed24BitFramesHoldTheTopThreeBytesOfTheInput) {
  ASSERT_NO_FATAL_FAILURE(OpenCapture(24));
  Request r;
  ASSERT_NO_FATAL_FAILURE(Read(&r, 20, 441, 6));
  std::vector<uint32_t> samples[2];
  for (size_t i = 0; i < r.frames.size(); ++i) {
    ASSERT_EQ(r.headers[i].DataUsed, r.frames[i].size()) << "frame " << i;
    for (size_t at = 0; at + 6 <= r.frames[i].size(); at += 6)
      for (int c = 0; c < 2; ++c) {
        const BYTE* b = &r.frames[i][at + 3 * c];
        samples[c].push_back(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16);
      }
  }
  ASSERT_EQ(samples[0].size(), 20u * 441);
  // The first frame whose counter crossed a multiple of 256 fixes the
  // counter of every frame.
  size_t step = 1;
  while (step < samples[0].size() && samples[0][step] == samples[0][step - 1]) ++step;
  ASSERT_LT(step, samples[0].size());
  // A 24-bit sample has lost the counter's low 8 bits; its lower 16 bits are the counter divided
  // by 256. Where they change, the counter is an exact multiple of 256, and going back step frames
  // gives the first one. A capture starting at 1000 changes at frame 24 to the value 4: 4 * 256 -
  // 24 = 1000.
  const uint64_t start = (uint64_t(samples[0][step] & 0xFFFF) << 8) - step;
  for (size_t k = 0; k < samples[0].size(); ++k) {
    for (uint32_t c = 0; c < 2; ++c)
      ASSERT_EQ(samples[c][k], SimUsb::StreamingSide::Encode(c, start + k) >> 8) << "frame " << k << " channel " << c;
  }
  KSAUDIO_POSITION position{};
  ASSERT_EQ(Position(pin, &position, false), STATUS_SUCCESS);
  EXPECT_EQ(position.PlayOffset, 20u * 441 * 6);
}

// A client that connects a master clock before the pin runs gets each
// captured frame stamped with the clock's time.
TEST_F(AudioPinCapture, FramesCarryTheTimeOfTheConnectedClock) {
  // The test does not open this handle; it is a value to connect and read back.
  const HANDLE clock = reinterpret_cast<HANDLE>(ULONG_PTR(0x4C4B));
  ASSERT_NO_FATAL_FAILURE(OpenCapture(32, clock));
  HANDLE connected = nullptr;
  ASSERT_EQ(MasterClock(&connected, false), STATUS_SUCCESS);
  EXPECT_EQ(connected, clock);
  const LONGLONG start = LONGLONG(KeQueryInterruptTime());
  Request r;
  ASSERT_NO_FATAL_FAILURE(Read(&r, 4, 441));
  LONGLONG last = start;
  for (const KSSTREAM_HEADER& h : r.headers) {
    EXPECT_NE(h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID, 0u);
    // Equal stamps are allowed between neighbours, a step back is not. The last check of the test
    // asks that time moved at all from the start to the last frame.
    EXPECT_GE(h.PresentationTime.Time, last);
    EXPECT_LE(h.PresentationTime.Time, LONGLONG(KeQueryInterruptTime()));
    last = h.PresentationTime.Time;
  }
  EXPECT_GT(last, start);  // the frames filled over time
}

TEST_F(AudioPinCapture, FramesBelowTheMinimumGoThroughTheBounceBuffer) {
  ASSERT_NO_FATAL_FAILURE(OpenCapture());
  // A precondition: if 16 frames were not below the minimum, the reads would not take the path
  // this test is about.
  ASSERT_GT(Self()->audio->GetBufferMinimum(), 16u);
  Request r;
  ASSERT_NO_FATAL_FAILURE(Read(&r, 100, 16));
  std::vector<uint32_t> counters = Counters(r);
  ASSERT_EQ(counters.size(), 100u * 16);
  EXPECT_EQ(Gaps(counters), 0u);
}

TEST_F(AudioPinCapture, WithNoFrameQueuedCapturedAudioIsDroppedAndStreamingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(OpenCapture());
  Request first;
  ASSERT_NO_FATAL_FAILURE(Read(&first, 4, 441));
  std::vector<uint32_t> before = Counters(first);
  uint64_t inBefore = device.Streaming().In().frames;
  // With no read queued the device sends about 4410 frames at 44100 Hz. The checks ask for more
  // than 4000, which leaves room for the edges of the interval.
  Step(100 * Sim::kMillisecond);
  EXPECT_GT(device.Streaming().In().frames, inBefore + 4000) << "the stream went on without frames";
  Request second;
  ASSERT_NO_FATAL_FAILURE(Read(&second, 4, 441));
  std::vector<uint32_t> after = Counters(second);
  EXPECT_EQ(Gaps(after), 0u);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  // What the device captured while no frame waited is not handed later.
  EXPECT_GT(after.front(), before.back() + 4000);
}

TEST_F(AudioPinStream, FilterAnswersIntersectionsAndProposalsWithWhatItsPinsAccept) {
  PFILE_OBJECT filter = OpenFilter(false, 0);
  ASSERT_NE(filter, nullptr);
  // A wide question, 8 to 32 bits and 8000 to 192000 Hz; the answer must narrow it to the one rate
  // and the two channels of this filter.
  KrKs::PcmIntersection ask = KrKs::PcmIntersectionRequest(0, 8, 8, 32, 8000, 192000);
  KSDATAFORMAT_WAVEFORMATEX answer{};
  ULONG_PTR size = 0;
  ASSERT_EQ(Sync(filter, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &ask, sizeof ask, &answer, sizeof answer, &size),
            STATUS_SUCCESS);
  EXPECT_EQ(size, sizeof answer);
  EXPECT_EQ(answer.WaveFormatEx.nSamplesPerSec, rate);
  EXPECT_EQ(answer.WaveFormatEx.nChannels, 2);
  EXPECT_EQ(answer.WaveFormatEx.wBitsPerSample, 32);  // the widest both allow
  // What the intersection answered opens a pin.
  NTSTATUS status;
  PFILE_OBJECT opened = OpenPin(filter, 0, &answer, sizeof answer, &status);
  EXPECT_NE(opened, nullptr);
  EXPECT_EQ(status, STATUS_SUCCESS);
  if (opened) {
    CloseFile(opened);
    // The pin was closed here, so it leaves the list that TearDown closes.
    pins.erase(std::find(pins.begin(), pins.end(), opened));
  }
  // A caller that takes packed 24 bits only is answered 24 bits, which opens.
  ask.range.MinimumBitsPerSample = ask.range.MaximumBitsPerSample = 24;
  ASSERT_EQ(Sync(filter, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &ask, sizeof ask, &answer, sizeof answer, &size),
            STATUS_SUCCESS);
  EXPECT_EQ(answer.WaveFormatEx.wBitsPerSample, 24);
  EXPECT_EQ(answer.WaveFormatEx.nBlockAlign, 6);
  EXPECT_NE(OpenPin(filter, 0, &answer, sizeof answer, &status), nullptr);
  EXPECT_EQ(status, STATUS_SUCCESS);

  // Proposals through the filter: the 82 bytes of a PCM format, checked.
  auto propose = [&](const KSDATAFORMAT_WAVEFORMATEX& format, ULONG bytes) {
    KSP_PIN p{};
    p.Property.Set = KSPROPSETID_Pin;
    p.Property.Id = KSPROPERTY_PIN_PROPOSEDATAFORMAT;
    p.Property.Flags = KSPROPERTY_TYPE_SET;
    p.PinId = 0;
    // The request takes a writable buffer, so each proposal sends its own copy and the caller's
    // format stays as it was.
    KSDATAFORMAT_WAVEFORMATEX copy = format;
    return Sync(filter, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &p, sizeof p, &copy, bytes);
  };
  EXPECT_EQ(propose(Pcm(2, 16), 82), STATUS_SUCCESS);
  KSPROPERTY id{};
  id.Set = KSPROPSETID_General;
  id.Id = KSPROPERTY_GENERAL_COMPONENTID;
  id.Flags = KSPROPERTY_TYPE_GET;
  KSCOMPONENTID component{};
  ASSERT_EQ(Sync(filter, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &id, sizeof id, &component, sizeof component, &size),
            STATUS_SUCCESS);
  EXPECT_EQ(size, sizeof component);
  EXPECT_EQ(std::memcmp(&component, &kDriverComponentId, sizeof component), 0);
  // The proposal answers more narrowly than the create: packed 24 bits opened a pin above but is
  // no match here. The 70 bytes of the next call end 6 bytes into the wave format.
  EXPECT_EQ(propose(Pcm(2, 24), 82), STATUS_NO_MATCH);
  EXPECT_EQ(propose(Pcm(2, 16), 70), STATUS_NO_MATCH);
}

TEST_F(AudioPinStream, ThePassThroughPinCannotAcquireWhileAnotherPinStreams) {
  // The digital filter has a second render pin, number 1, for pass-through. It opens beside the
  // PCM pin; the conflict shows only when it is to acquire.
  PFILE_OBJECT filter = OpenFilter(false, 0, true);
  ASSERT_NE(filter, nullptr);
  NTSTATUS status;
  auto format = Pcm(2, 16);
  PFILE_OBJECT pcm = OpenPin(filter, 0, &format, sizeof format, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  PFILE_OBJECT passThrough = OpenPin(filter, 1, &format, sizeof format, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(Run(pcm), STATUS_SUCCESS);
  // One frame is streamed first, so the device really has an active audio pin when the other one
  // asks.
  Request r;
  r.frames = Ramp16(441, 441);
  Stream(&r, pcm, true);
  StepUntil(r, Sim::kSecond);
  ASSERT_TRUE(Self()->IsAudioPinActive());
  // The failed configure is the transition's answer: KS keeps the pin stopped.
  EXPECT_EQ(SetState(passThrough, KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  // With the PCM pin taken down to stop, the same request succeeds, so the refusal came from the
  // other pin streaming and not from the format or the filter.
  EXPECT_EQ(SetState(pcm, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(SetState(pcm, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(SetState(pcm, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(SetState(passThrough, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(SetState(passThrough, KSSTATE_ACQUIRE), STATUS_SUCCESS);
}

TEST_F(AudioPinStream, PinsAreRefusedWhileTheFilterSetIsRebuilt) {
  PFILE_OBJECT filter = OpenFilter(false, 0);
  ASSERT_NE(filter, nullptr);
  NTSTATUS status;
  auto format = Pcm(2, 16);
  // The flag is set by hand to stand for a rebuild under way; opening the same pin again after
  // clearing it must work.
  Self()->rebuildPending = 1;
  EXPECT_EQ(OpenPin(filter, 0, &format, sizeof format, &status), nullptr);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  Self()->rebuildPending = 0;
  EXPECT_NE(OpenPin(filter, 0, &format, sizeof format, &status), nullptr);
  EXPECT_EQ(status, STATUS_SUCCESS);
  // The refused open must not have been counted: one pin is open, so the count is 1 and not 2.
  EXPECT_EQ(WaveFilterOf(KsFilterFactoryGetFirstChildFilter(factories.back()))->openPins, 1);
}

class AudioPinMix : public AudioPinStream {
 protected:
  // Two render pins on the same pair play constant samples: 0x1000 from
  // one, 0x0100 from the other.
  void PlayBoth() {
    NTSTATUS status;
    auto format = Pcm(2, 16);
    // Each pin gets a filter and factory of its own, both on channel 0, so the mixing happens
    // across filters.
    PFILE_OBJECT pinA = OpenPin(OpenFilter(false, 0), 0, &format, sizeof format, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    PFILE_OBJECT pinB = OpenPin(OpenFilter(false, 0), 0, &format, sizeof format, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(Run(pinA), STATUS_SUCCESS);
    ASSERT_EQ(Run(pinB), STATUS_SUCCESS);
    auto constant = [](int16_t value) {
      std::vector<std::vector<BYTE>> frames(10, std::vector<BYTE>(441 * 4));
      for (auto& f : frames)
        for (size_t i = 0; i < f.size(); i += 2) std::memcpy(&f[i], &value, 2);
      return frames;
    };
    Request a, b;
    a.frames = constant(0x1000);
    b.frames = constant(0x0100);
    Stream(&a, pinA, true);
    Stream(&b, pinB, true);
    // Stepping for one request moves the other along too, as they share the clock; the second wait
    // covers only what is left.
    StepUntil(a, 2 * Sim::kSecond);
    StepUntil(b, 2 * Sim::kSecond);
    ASSERT_TRUE(a.Done() && b.Done());
    Step(50 * Sim::kMillisecond);
    played = device.Streaming().ConsumedOut();
  }
  std::vector<uint32_t> played;
};

TEST_F(AudioPinMix, TwoRenderPinsOnOnePairAreSummed) {
  ASSERT_NO_FATAL_FAILURE(PlayBoth());
  size_t both = 0;
  for (size_t f = 0; f + 4 <= played.size(); f += 4) {
    ASSERT_EQ(played[f], played[f + 1]) << f;
    ASSERT_EQ(played[f + 2], 0u) << f;
    // 0x1000 + 0x0100 = 0x1100. The pins may start and end at different moments, so only frames
    // where both sound carry the sum; more than 44 of them, about 1 ms, are asked for.
    both += (played[f] >> 16) == 0x1100;
  }
  EXPECT_GT(both, 44u) << "the two pins' audio was summed";
}

// Each writer's samples reach the pair once: 0x1000, 0x0100 or their sum.
TEST_F(AudioPinMix, EachPinsAudioIsSummedOnce) {
  ASSERT_NO_FATAL_FAILURE(PlayBoth());
  for (size_t f = 0; f + 4 <= played.size(); f += 4) {
    uint32_t left = played[f] >> 16;
    // A write mixed in twice would show as 0x2000, 0x0200 or 0x1200, none of which is allowed.
    ASSERT_TRUE(left == 0 || left == 0x1000 || left == 0x0100 || left == 0x1100) << std::hex << played[f];
  }
}

TEST_F(AudioPinStream, TheFilterSetsFirstPairsPinsStream) {
  // The filter set's own factories: the first output pair and the first
  // input pair.
  AudioFactoryRecord* out = nullptr;
  AudioFactoryRecord* in = nullptr;
  for (AudioFactoryRecord* r : AudioRecords()) {
    // Only enabled stereo records that start at channel 0 count, one for each direction.
    if (!r->enabled || r->multichannel || r->description.firstChannel != 0) continue;
    (r->description.input ? in : out) = r;
  }
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  NTSTATUS status;
  PFILE_OBJECT render = OpenFile(u"\\" + std::u16string(out->reference), nullptr, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  filters.push_back(render);
  PFILE_OBJECT capture = OpenFile(u"\\" + std::u16string(in->reference), nullptr, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  filters.push_back(capture);
  auto format16 = Pcm(2, 16);
  PFILE_OBJECT renderPin = OpenPin(render, 0, &format16, sizeof format16, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  auto format32 = Pcm(2, 32);
  PFILE_OBJECT capturePin = OpenPin(capture, 1, &format32, sizeof format32, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(Run(renderPin), STATUS_SUCCESS);
  // Both pins run before any frame is queued, so the changes to the stream that the second one
  // causes fall ahead of the recording or at its beginning.
  ASSERT_EQ(Run(capturePin), STATUS_SUCCESS);
  Request play, record;
  play.frames = Ramp16(4410, 441);
  for (int i = 0; i < 10; ++i) record.frames.emplace_back(441 * 8, BYTE(0));
  Stream(&play, renderPin, true);
  Stream(&record, capturePin, false);
  StepUntil(play, 2 * Sim::kSecond);
  StepUntil(record, 2 * Sim::kSecond);
  ASSERT_TRUE(play.Done());
  ASSERT_TRUE(record.Done());
  EXPECT_EQ(play.status, STATUS_SUCCESS);
  EXPECT_EQ(record.status, STATUS_SUCCESS);
  Step(50 * Sim::kMillisecond);
  const std::vector<uint32_t> played = device.Streaming().ConsumedOut();
  size_t first = FirstPlayed(played, 4);
  ASSERT_LT(first, played.size()) << "nothing of the ramp was played";
  for (size_t f = 0; f + 4 <= played.size(); f += 4) {
    ASSERT_EQ(played[f + 2], 0u) << f;
    ASSERT_EQ(played[f + 3], 0u) << f;
  }
  uint32_t previous = 0;
  for (size_t f = 0; f < record.frames.size(); ++f) {
    for (size_t at = 0; at + 8 <= record.frames[f].size(); at += 8) {
      uint32_t left;
      std::memcpy(&left, &record.frames[f][at], 4);
      ASSERT_EQ(SimUsb::StreamingSide::DecodeChannel(left), 0u);
      uint32_t counter = SimUsb::StreamingSide::DecodeCounter(left);
      // The render pin joining restarts the stream: the capture may jump
      // forward once, never back.
      if (f || at) {
        // The very first sample has nothing to be compared with. From then on the counter must
        // rise strictly, which rejects repeated frames but lets a jump pass. The 24-bit wrap needs
        // no care here: it comes after some 380 seconds at 44100 Hz.
        ASSERT_GT(counter, previous) << f << " " << at;
      }
      previous = counter;
    }
  }
}

}  // namespace
