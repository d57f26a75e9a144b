// Pins of the KS stand-in, driven through kernel-mode requests: creation
// from a connection request, the state machine, the stream queue with its
// leading edge and clones, processing rules, data intersection.
#include "KsTestDriver.h"
#include "kr_kernel_request.h"
#include "kr_ks_user.h"
#include "ksuser.h"
#include "windows.h"

namespace KsTest {
namespace {

// Drives a KS filter with one render and one capture pin through file, property and stream
// requests, then checks what the pins' callbacks did. The callbacks share one PinDriver record:
// tests set its switches to steer them and read back its log, clones and rendered bytes. The
// record outlives a test, so the fixture resets it before it plugs the device, registers the
// filter and opens it. A test then opens a pin, moves it out of the stop state and streams frames,
// and the order matters: a pin needs the filter's file, and a stopped pin refuses frames.
KR_DEFINE_GUID(kPinSet, 0x13572468, 0x1111, 0x2222, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66);

enum : ULONG { kRenderPin = 0, kCapturePin = 1 };

// The callbacks take the mutex for the log, clones and rendered bytes. The switches are plain
// fields, so set them before the request that makes a callback read them. The atomics record calls
// of Process, which can also come from a DPC.
struct PinDriver {
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<PKSSTREAM_POINTER> clones;
  std::vector<uint8_t> rendered;
  ULONG chunk = 0;  // render: bytes taken per call (0: clone each frame and pass it)
  // KSSTATE values start at 0, so -1 matches no target state and no step is refused.
  int failAt = -1;
  bool refuseFormat = false;
  std::atomic<int> processCalls{0};
  // Callbacks only ever clear this, so a single call at a lower IRQL stays visible however many
  // follow.
  std::atomic<bool> processAtDispatch{true};
  void Log(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
};
PinDriver& P() {
  // Allocated once and never deleted, so the record stays valid even for a callback that runs
  // while statics are being destroyed.
  static PinDriver* d = new PinDriver;
  return *d;
}

NTSTATUS PinCreate(PKSPIN pin, PIRP) {
  P().Log("Create " + std::to_string(pin->Id));
  return STATUS_SUCCESS;
}
NTSTATUS PinClose(PKSPIN pin, PIRP) {
  P().Log("Close " + std::to_string(pin->Id));
  return STATUS_SUCCESS;
}
NTSTATUS PinSetDataFormat(PKSPIN, PKSDATAFORMAT, PVOID, const KSDATARANGE*, const void*) {
  return P().refuseFormat ? STATUS_NO_MATCH : STATUS_SUCCESS;
}
// The step is logged before the verdict, so a refused step leaves an entry too. Entries read
// from>to: acquire to pause is "1>2".
NTSTATUS PinSetDeviceState(PKSPIN, KSSTATE to, KSSTATE from) {
  P().Log(std::to_string(from) + ">" + std::to_string(to));
  // Only the target state is compared: with failAt at KSSTATE_RUN the step 2>3 fails, while 3>2
  // still passes.
  return int(to) == P().failAt ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// Works in one of two ways. With a chunk set it copies at most that many bytes from one frame per
// call; with chunk 0 it clones every queued frame and passes it, leaving completion to the
// deletion of the clones.
NTSTATUS RenderProcess(PKSPIN pin) {
  ++P().processCalls;
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) P().processAtDispatch = false;
  PKSSTREAM_POINTER edge = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!edge) return STATUS_SUCCESS;
  if (P().chunk) {
    // Capping by what remains lets the last piece be short: a 250-byte frame with chunk 100 goes
    // as 100, 100 and 50.
    ULONG n = std::min(P().chunk, edge->OffsetIn.Remaining);
    {
      // The lock ends before the offsets advance, because that advance can complete the frame and
      // should not do so under the test's mutex.
      std::lock_guard lock(P().mutex);
      P().rendered.insert(P().rendered.end(), edge->OffsetIn.Data, edge->OffsetIn.Data + n);
    }
    // Without eject the edge leaves the frame only once no bytes remain, so a partly read frame
    // stays at the edge for the next call.
    KsStreamPointerAdvanceOffsets(edge, n, 0, FALSE);
    return STATUS_SUCCESS;
  }
  // A clone per frame, kept until the test lets the frame go.
  do {
    PKSSTREAM_POINTER clone = nullptr;
    // The clone keeps its own hold on the frame, so the edge can move on without completing it.
    // The 8 bytes asked for are per-clone context, which is why the render test expects a non-null
    // Context.
    if (!NT_SUCCESS(KsStreamPointerClone(edge, nullptr, 8, &clone))) break;
    // The guard lives in the loop body, so it is released before the loop condition advances the
    // edge.
    std::lock_guard lock(P().mutex);
    P().clones.push_back(clone);
  } while (KsStreamPointerAdvanceOffsets(edge, edge->OffsetIn.Remaining, 0, FALSE) == STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Fills every queued frame in one call, at most 10 bytes each, and moves on until there is no
// further frame.
NTSTATUS CaptureProcess(PKSPIN pin) {
  ++P().processCalls;
  PKSSTREAM_POINTER edge = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  while (edge) {
    // A 16-byte frame gets 10 bytes and keeps 6 untouched; a 4-byte frame is filled completely.
    ULONG n = std::min<ULONG>(edge->OffsetOut.Remaining, 10);
    std::memset(edge->OffsetOut.Data, 0x5A, n);
    // Eject is TRUE, so the frame is given up even with room left. Without it the loop would come
    // back to the same 16-byte frame for its last 6 bytes.
    if (KsStreamPointerAdvanceOffsets(edge, 0, n, TRUE) != STATUS_SUCCESS) break;
  }
  return STATUS_SUCCESS;
}

// The needed size is stored before any check, so a caller that passes no buffer still learns how
// much to allocate.
NTSTATUS Intersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE, PKSDATARANGE matching, ULONG size, PVOID data,
                   PULONG dataSize) {
  *dataSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
  // This status is a warning, not an error, so the size can travel back with it; the data
  // intersection test reads it from the information count.
  if (size == 0) return STATUS_BUFFER_OVERFLOW;
  if (size < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_BUFFER_TOO_SMALL;
  auto* f = static_cast<PKSDATAFORMAT_WAVEFORMATEX>(data);
  std::memset(f, 0, sizeof *f);
  f->DataFormat = *matching;
  // The copied range carries its own, smaller size, so it is replaced by the size of the whole
  // structure including the wave format.
  f->DataFormat.FormatSize = sizeof *f;
  f->WaveFormatEx.nChannels = 2;
  return STATUS_SUCCESS;
}

const KSPIN_DISPATCH kRenderDispatch = {&PinCreate, &PinClose, &RenderProcess, nullptr,
                                        &PinSetDataFormat, &PinSetDeviceState, nullptr, nullptr, nullptr, nullptr};
const KSPIN_DISPATCH kCaptureDispatch = {&PinCreate, &PinClose, &CaptureProcess, nullptr,
                                         &PinSetDataFormat, &PinSetDeviceState, nullptr, nullptr, nullptr, nullptr};

KSDATARANGE MakeRange() {
  KSDATARANGE r{};
  r.FormatSize = sizeof r;
  r.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  r.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  return r;
}
// Also the base for the formats and ranges the tests send, so a change here alters both what the
// pins offer and what is asked of them.
KSDATARANGE kPcmRange = MakeRange();
PKSDATARANGE const kRanges[] = {&kPcmRange};

KSPIN_DESCRIPTOR_EX MakePin(const KSPIN_DISPATCH* dispatch, KSPIN_DATAFLOW flow, ULONG flags) {
  KSPIN_DESCRIPTOR_EX d{};
  d.Dispatch = dispatch;
  d.AutomationTable = &kAutomation;
  d.PinDescriptor.DataRangesCount = 1;
  d.PinDescriptor.DataRanges = kRanges;
  d.PinDescriptor.DataFlow = flow;
  d.PinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
  d.PinDescriptor.Category = &KSCATEGORY_AUDIO;
  d.Flags = flags;
  // A second open of the same pin on the same filter is answered with STATUS_DEVICE_BUSY, as the
  // create test checks.
  d.InstancesPossible = 1;
  d.IntersectHandler = &Intersect;
  return d;
}
// The index in this array is the pin id, so the order has to match kRenderPin and kCapturePin.
// Both pins process only in the run state; the capture pin also waits for an explicit attempt
// rather than starting when a frame arrives.
const KSPIN_DESCRIPTOR_EX kPins[] = {
    MakePin(&kRenderDispatch, KSPIN_DATAFLOW_IN,
            KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY),
    MakePin(&kCaptureDispatch, KSPIN_DATAFLOW_OUT,
            KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY |
                KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING),
};
// The 2 is the number of entries in kPins and has to follow it; with two entries, pin id 2 is the
// first invalid one.
const KSFILTER_DESCRIPTOR kPinFilter = {
    &kFilterDispatch, &kAutomation, KSFILTER_DESCRIPTOR_VERSION, 0, nullptr, 2, sizeof(KSPIN_DESCRIPTOR_EX), kPins,
    1, kWaveCategories, 0, sizeof(KSNODE_DESCRIPTOR), nullptr, 0, nullptr, nullptr};

// A request in flight: the IRP is freed once it has completed.
struct InFlight : KrKernel::KernelRequest {
  // The IRP's user buffer points into this vector, so it must neither grow nor be destroyed while
  // the request is pending.
  std::vector<KSSTREAM_HEADER> headers;
  // A request that is still queued here would keep pointers into headers that are about to vanish,
  // so this is reported as a test failure.
  ~InFlight() {
    if (irp) {
      EXPECT_TRUE(Done()) << "request still pending";
    }
  }
};

// Brings up the device, the filter factory and one open filter for each test. Pins opened through
// OpenPin are closed by TearDown; a test that closes one itself must clear pinFiles, or it would
// be closed twice.
class KsPins : public KsFixture {
 protected:
  void SetUp() override {
    KsFixture::SetUp();
    {
      std::lock_guard lock(P().mutex);
      P().log.clear();
      P().clones.clear();
      P().rendered.clear();
    }
    P().chunk = 0;
    P().failAt = -1;
    P().refuseFormat = false;
    P().processCalls = 0;
    P().processAtDispatch = true;
    // The factory is created on the functional device object, so the device has to be plugged
    // first.
    ASSERT_EQ(node->Plug(), STATUS_SUCCESS);
    // This reference string is the name under which the filter is opened below, and the user-mode
    // test finds the interface path by the same ending.
    static WCHAR reference[] = u"Pins";
    ASSERT_EQ(KsCreateFilterFactory(KsDevice()->FunctionalDeviceObject, &kPinFilter, reference, nullptr, 0, nullptr,
                                    nullptr, &factory),
              STATUS_SUCCESS);
    filterFile = Open(u"\\Pins", nullptr, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
  }
  void TearDown() override {
    // Pins go before their filter, because the close of a filter waits for the closes of its pins.
    for (PFILE_OBJECT f : pinFiles) Close(f);
    if (filterFile) Close(filterFile);
    KsFixture::TearDown();
  }

  // Requests here complete on the caller's thread.
  static bool NoWait() {
    ADD_FAILURE() << "the request did not complete";
    return false;
  }
  template <class Fill>
  void Start(InFlight* r, PFILE_OBJECT file, UCHAR major, Fill fill) {
    r->Send(node->Top(), file, major, fill);
  }
  NTSTATUS Sync(PFILE_OBJECT file, UCHAR major, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize,
                ULONG_PTR* information = nullptr) {
    return KrKernel::SendAndWait(node->Top(), file, major, code, in, inSize, out, outSize, information, &NoWait);
  }
  PFILE_OBJECT Open(const std::u16string& name, PFILE_OBJECT related, NTSTATUS* result) {
    return KrKernel::OpenFileObject(node->Top(), name, related, result, &NoWait);
  }
  void Close(PFILE_OBJECT file) { KrKernel::CloseFileObject(node->Top(), file, &NoWait); }

  // The pin-create name for a connection to pin `id` with a format.
  static std::u16string PinName(ULONG id, const KSDATAFORMAT_WAVEFORMATEX& format, const GUID& interfaceSet) {
    KSPIN_CONNECT connect{};
    connect.Interface.Set = interfaceSet;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = id;
    // The spare zero byte makes the halving below round up: 9 bytes of content become 10 and give
    // five units, while 8 become 9 and still give four, so no content byte is lost.
    std::vector<uint8_t> bytes(sizeof connect + sizeof format + 1);  // a whole number of units
    std::memcpy(bytes.data(), &connect, sizeof connect);
    std::memcpy(bytes.data() + sizeof connect, &format, sizeof format);
    std::u16string name = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";
    // The raw bytes contain zero units, so they are appended by length; treating them as a
    // terminated string would cut the name short.
    name.append(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
    return name;
  }
  static KSDATAFORMAT_WAVEFORMATEX Pcm() {
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat = kPcmRange;
    // The range's size covers only the common part; the format must also count the wave data
    // behind it.
    f.DataFormat.FormatSize = sizeof f;
    f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    f.WaveFormatEx.nChannels = 2;
    f.WaveFormatEx.nSamplesPerSec = 48000;
    return f;
  }
  PFILE_OBJECT OpenPin(ULONG id, NTSTATUS* result, KSDATAFORMAT_WAVEFORMATEX format = Pcm(),
                       const GUID& interfaceSet = KSINTERFACESETID_Standard) {
    // The filter's file is the related object, so the name is resolved against that filter and the
    // pin becomes its child.
    PFILE_OBJECT f = Open(PinName(id, format, interfaceSet), filterFile, result);
    if (f) pinFiles.push_back(f);
    return f;
  }
  NTSTATUS SetState(PFILE_OBJECT pin, KSSTATE state) {
    KSPROPERTY p{};
    p.Set = KSPROPSETID_Connection;
    p.Id = KSPROPERTY_CONNECTION_STATE;
    p.Flags = KSPROPERTY_TYPE_SET;
    // The new state travels in the output buffer even though this is a set: the input buffer holds
    // only the property header.
    return Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state);
  }
  KSSTATE GetState(PFILE_OBJECT pin) {
    KSPROPERTY p{};
    p.Set = KSPROPSETID_Connection;
    p.Id = KSPROPERTY_CONNECTION_STATE;
    p.Flags = KSPROPERTY_TYPE_GET;
    // If the request fails, the caller sees STOP along with the recorded failure.
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &p, sizeof p, &state, sizeof state), STATUS_SUCCESS);
    return state;
  }
  // Sends the frames (each `size` bytes of `data`) without waiting.
  void Stream(InFlight* r, PFILE_OBJECT pin, bool write, std::vector<std::vector<uint8_t>>& frames) {
    for (auto& f : frames) {
      KSSTREAM_HEADER h{};
      h.Size = sizeof h;
      // The header refers to the caller's bytes without copying them, so the frames must outlive
      // the request. Tests declare them before the InFlight, which is then destroyed first.
      h.Data = f.data();
      h.FrameExtent = ULONG(f.size());
      // A write hands over full frames. A read starts at 0, and the count is filled in as the pin
      // produces data.
      h.DataUsed = write ? ULONG(f.size()) : 0;
      r->headers.push_back(h);
    }
    // Sent only after all headers are stored, since adding one could move the array the IRP points
    // to.
    Start(r, pin, IRP_MJ_DEVICE_CONTROL, [&](PIRP irp, PIO_STACK_LOCATION s) {
      s->Parameters.DeviceIoControl.IoControlCode = write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
      // The length counts header bytes, not sample bytes: two frames give two headers whatever
      // their sizes.
      s->Parameters.DeviceIoControl.OutputBufferLength = ULONG(r->headers.size() * sizeof(KSSTREAM_HEADER));
      irp->UserBuffer = r->headers.data();
    });
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(P().mutex);
    // Empties the log as it reads it, so each call returns only what happened since the last one.
    // Tests also use it to drop entries they do not care about.
    return std::exchange(P().log, {});
  }
  // The pointer is copied under the lock and deleted outside it, since the deletion may complete a
  // request. The entry stays in the vector so that other indexes keep their meaning, but it must
  // not be used again.
  void DeleteClone(size_t i) {
    PKSSTREAM_POINTER clone;
    {
      std::lock_guard lock(P().mutex);
      clone = P().clones.at(i);
    }
    KsStreamPointerDelete(clone);
  }

  PKSFILTERFACTORY factory = nullptr;
  PFILE_OBJECT filterFile = nullptr;
  std::vector<PFILE_OBJECT> pinFiles;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
};

struct CreateCase {
  const char* name;
  ULONG pinId;
  int change;  // 0 none, 1 sub-format, 2 interface, 3 short format, 4 refused by SetDataFormat
  NTSTATUS expected;
};

class KsPinCreate : public KsPins, public ::testing::WithParamInterface<CreateCase> {};

// Each case spoils at most one part of an otherwise valid connection request. A rejected one must
// leave no trace; an accepted one must yield a stopped pin that holds the format sent.
TEST_P(KsPinCreate, ConnectionRequestIsChecked) {
  const CreateCase& c = GetParam();
  KSDATAFORMAT_WAVEFORMATEX format = Pcm();
  GUID interfaceSet = KSINTERFACESETID_Standard;
  if (c.change == 1) format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  if (c.change == 2) interfaceSet = kUnknownSet;
  if (c.change == 3) format.DataFormat.FormatSize = sizeof format + 100;  // longer than what was sent
  if (c.change == 4) P().refuseFormat = true;
  PFILE_OBJECT pin = OpenPin(c.pinId, &status, format, interfaceSet);
  EXPECT_EQ(status, c.expected);
  EXPECT_EQ(pin != nullptr, NT_SUCCESS(c.expected));
  if (!pin) {
    // No entry at all, even when SetDataFormat refuses, shows that the format is settled before
    // the Create callback runs.
    EXPECT_TRUE(TakeLog().empty());
    EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::TagFromText("KsPi")).blocks, 0u);
    return;
  }
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Create " + std::to_string(c.pinId)}));
  PKSFILTER filter = KsFilterFactoryGetFirstChildFilter(factory);
  PKSPIN ks = KsFilterGetFirstChildPin(filter, c.pinId);
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(KsFilterGetChildPinCount(filter, c.pinId), 1u);
  EXPECT_EQ(KsPinGetParentFilter(ks), filter);
  EXPECT_EQ(ks->DeviceState, KSSTATE_STOP);
  EXPECT_EQ(ks->ConnectionFormat->FormatSize, sizeof format);
  EXPECT_EQ(reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(ks->ConnectionFormat)->WaveFormatEx.nSamplesPerSec, 48000u);
  EXPECT_EQ(KsGetDevice(ks), KsDevice());
  // One instance possible.
  NTSTATUS second;
  // The first pin is still open here. The failed open returns null, so nothing is added to
  // pinFiles.
  EXPECT_EQ(OpenPin(c.pinId, &second), nullptr);
  EXPECT_EQ(second, STATUS_DEVICE_BUSY);
}

INSTANTIATE_TEST_SUITE_P(Ks, KsPinCreate,
                         ::testing::Values(CreateCase{"Render", kRenderPin, 0, STATUS_SUCCESS},
                                           CreateCase{"Capture", kCapturePin, 0, STATUS_SUCCESS},
                                           CreateCase{"NoSuchPin", 2, 0, STATUS_INVALID_PARAMETER},
                                           CreateCase{"FormatOutsideTheRanges", kRenderPin, 1, STATUS_NO_MATCH},
                                           CreateCase{"OtherInterface", kRenderPin, 2, STATUS_NO_MATCH},
                                           CreateCase{"FormatLongerThanSent", kRenderPin, 3,
                                                      STATUS_INVALID_PARAMETER},
                                           CreateCase{"RefusedByTheDriver", kRenderPin, 4, STATUS_NO_MATCH}),
                         [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

TEST_F(KsPins, StateChangesStepThroughEveryStateAndCloseStops) {
  PFILE_OBJECT pin = OpenPin(kRenderPin, &status);
  ASSERT_NE(pin, nullptr);
  TakeLog();
  // One request for RUN from STOP becomes three callbacks, 0>1, 1>2 and 2>3, as the log below
  // shows.
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(GetState(pin), KSSTATE_RUN);
  ASSERT_EQ(SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"0>1", "1>2", "2>3", "3>2", "2>1"}));
  // A refused step leaves the pin where it got to.
  P().failAt = KSSTATE_RUN;
  // From ACQUIRE the step 1>2 succeeds and 2>3 is refused, so the pin rests at PAUSE.
  EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(GetState(pin), KSSTATE_PAUSE);
  P().failAt = -1;
  // Outside the KSSTATE range, which ends at 3.
  ULONG bad = 9;
  KSPROPERTY p{};
  p.Set = KSPROPSETID_Connection;
  p.Id = KSPROPERTY_CONNECTION_STATE;
  p.Flags = KSPROPERTY_TYPE_SET;
  EXPECT_EQ(Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &p, sizeof p, &bad, sizeof bad),
            STATUS_INVALID_PARAMETER);
  // Drops the entries of the refused run, so that only the steps of the close are compared. They
  // start at 2, where the refusal left the pin.
  TakeLog();
  Close(pin);
  pinFiles.clear();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"2>1", "1>0", "Close 0"}));
  EXPECT_EQ(KsFilterGetChildPinCount(KsFilterFactoryGetFirstChildFilter(factory), kRenderPin), 0u);
}

TEST_F(KsPins, PinAutomationTableServesItsProperties) {
  PFILE_OBJECT pin = OpenPin(kRenderPin, &status);
  ASSERT_NE(pin, nullptr);
  KSPROPERTY p{};
  p.Set = kTestSet;
  p.Id = kValue;
  p.Flags = KSPROPERTY_TYPE_GET;
  ULONG value = 0;
  ULONG_PTR information = 0;
  EXPECT_EQ(Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &p, sizeof p, &value, sizeof value, &information),
            STATUS_SUCCESS);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(information, sizeof value);
  // Neither the pin's own table nor the built-in sets know this one.
  p.Set = kUnknownSet;
  EXPECT_EQ(Sync(pin, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &p, sizeof p, &value, sizeof value), STATUS_NOT_FOUND);
}

TEST_F(KsPins, RenderFramesCompleteWhenTheirClonesAreDeleted) {
  PFILE_OBJECT pin = OpenPin(kRenderPin, &status);
  ASSERT_NE(pin, nullptr);
  // The different sizes tell the two clones apart below.
  std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(64, 1), std::vector<uint8_t>(32, 2)};
  // Streaming needs a pin out of the stop state.
  {
    InFlight early;
    Stream(&early, pin, true, frames);
    ASSERT_TRUE(early.Done());
    EXPECT_EQ(early.status, STATUS_INVALID_DEVICE_STATE);
  }
  ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  InFlight r;
  Stream(&r, pin, true, frames);
  EXPECT_EQ(P().processCalls, 0);  // processing in the run state only
  EXPECT_FALSE(r.Done());
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // A single call is enough for both frames, since RenderProcess loops until the edge runs out.
  EXPECT_EQ(P().processCalls, 1);
  EXPECT_TRUE(P().processAtDispatch);
  ASSERT_EQ(P().clones.size(), 2u);
  EXPECT_EQ(P().clones[0]->StreamHeader->FrameExtent, 64u);
  EXPECT_EQ(P().clones[1]->OffsetIn.Remaining, 32u);
  EXPECT_NE(P().clones[0]->Context, nullptr);
  EXPECT_EQ(KsPinGetFirstCloneStreamPointer(P().clones[0]->Pin), P().clones[0]);
  EXPECT_EQ(KsStreamPointerGetNextClone(P().clones[0]), P().clones[1]);
  // No frame is left at the leading edge.
  EXPECT_EQ(KsPinGetLeadingEdgeStreamPointer(P().clones[0]->Pin, KSSTREAM_POINTER_STATE_LOCKED), nullptr);
  DeleteClone(1);
  EXPECT_FALSE(r.Done());  // the first frame is still held
  // One IRP carries both frames, so it completes only with the last clone that holds any of them.
  DeleteClone(0);
  ASSERT_TRUE(r.Done());
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // The count is in bytes of stream headers, not the 96 bytes of data.
  EXPECT_EQ(r.information, 2 * sizeof(KSSTREAM_HEADER));
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::TagFromText("KsPs")).blocks, 0u);
}

TEST_F(KsPins, PartialAdvancesCompleteTheFrameAfterItsLastByte) {
  PFILE_OBJECT pin = OpenPin(kRenderPin, &status);
  ASSERT_NE(pin, nullptr);
  // Selects the copying branch of RenderProcess, so no clones are made in this test.
  P().chunk = 100;
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<uint8_t> bytes(250);
  // All 250 values differ, so a lost, repeated or reordered piece would show in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
  std::vector<std::vector<uint8_t>> frames = {bytes};
  InFlight r;
  Stream(&r, pin, true, frames);  // arrival at an empty queue processes once
  PKSPIN ks = KsFilterGetFirstChildPin(KsFilterFactoryGetFirstChildFilter(factory), kRenderPin);
  EXPECT_FALSE(r.Done());
  // Takes bytes 100 to 199; 50 are left for the third call.
  KsPinAttemptProcessing(ks, FALSE);
  EXPECT_FALSE(r.Done());
  KsPinAttemptProcessing(ks, TRUE);  // through a DPC
  // The DPC may not have run yet when the attempt returns, so the result can be checked only after
  // this wait.
  KrKernel::WaitIdle();
  ASSERT_TRUE(r.Done());
  EXPECT_EQ(P().processCalls, 3);
  EXPECT_EQ(P().rendered, bytes);
  // Nothing queued: an attempt does not call Process.
  KsPinAttemptProcessing(ks, FALSE);
  EXPECT_EQ(P().processCalls, 3);
}

TEST_F(KsPins, CaptureWaitsForAnAttemptAndReportsTheBytesFilled) {
  PFILE_OBJECT pin = OpenPin(kCapturePin, &status);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // One frame is larger than the 10 bytes CaptureProcess writes and one smaller, so both sides of
  // its limit are covered.
  std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(16, 0), std::vector<uint8_t>(4, 0)};
  InFlight r;
  Stream(&r, pin, false, frames);
  EXPECT_EQ(P().processCalls, 0);  // this pin does not start processing on arrival
  KsPinAttemptProcessing(KsFilterGetFirstChildPin(KsFilterFactoryGetFirstChildFilter(factory), kCapturePin), FALSE);
  ASSERT_TRUE(r.Done());
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.headers[0].DataUsed, 10u);  // ejected after one fill
  EXPECT_EQ(r.headers[1].DataUsed, 4u);
  EXPECT_EQ(frames[0][9], 0x5A);
  // Index 9 is the last byte written, index 10 the first left alone.
  EXPECT_EQ(frames[0][10], 0);
}

TEST_F(KsPins, StopGivesBackQueuedFrames) {
  PFILE_OBJECT pin = OpenPin(kCapturePin, &status);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(16, 0)};
  InFlight r;
  // In PAUSE the pin takes the frame but does not process it, so the request stays pending for the
  // stop to return.
  Stream(&r, pin, false, frames);
  EXPECT_FALSE(r.Done());
  ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_TRUE(r.Done());
  EXPECT_EQ(r.status, STATUS_CANCELLED);
}

// The handle's cleanup comes before its close: the pin stops there and its
// queued frames go back, so nothing is pending when the close arrives.
TEST_F(KsPins, CleanupStopsThePinAndGivesBackItsFramesBeforeTheClose) {
  PFILE_OBJECT pin = OpenPin(kCapturePin, &status);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(16, 0)};
  InFlight r;
  Stream(&r, pin, false, frames);
  EXPECT_FALSE(r.Done());
  // Drops the creation and the steps up to PAUSE.
  TakeLog();
  EXPECT_EQ(Sync(pin, IRP_MJ_CLEANUP, 0, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  ASSERT_TRUE(r.Done());
  EXPECT_EQ(r.status, STATUS_CANCELLED);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"2>1", "1>0"}));
  Close(pin);
  pinFiles.clear();
  // The pin already stopped at cleanup, so the close repeats no state step.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Close " + std::to_string(kCapturePin)}));
}

TEST_F(KsPins, DataIntersectionAsksThePinsHandler) {
  // The members' order is the layout of the request: the pin property, then the item header, then
  // the ranges it counts.
  struct {
    KSP_PIN pin;
    KSMULTIPLE_ITEM items;
    KSDATARANGE range;
  } request{};
  request.pin.Property.Set = KSPROPSETID_Pin;
  request.pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
  request.pin.Property.Flags = KSPROPERTY_TYPE_GET;
  request.pin.PinId = kRenderPin;
  // The size includes the item header itself: 8 bytes plus 64 for the one range.
  request.items.Size = sizeof request.items + sizeof request.range;
  request.items.Count = 1;
  request.range = kPcmRange;
  request.range.Specifier = KSDATAFORMAT_TYPE_WILDCARD;  // any specifier
  ULONG_PTR information = 0;
  // With no output buffer this is a size query; the following call supplies the room and gets the
  // format.
  EXPECT_EQ(Sync(filterFile, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &request, sizeof request, nullptr, 0,
                 &information),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(information, sizeof(KSDATAFORMAT_WAVEFORMATEX));
  KSDATAFORMAT_WAVEFORMATEX answer{};
  EXPECT_EQ(Sync(filterFile, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &request, sizeof request, &answer,
                 sizeof answer, &information),
            STATUS_SUCCESS);
  EXPECT_EQ(information, sizeof answer);
  EXPECT_EQ(answer.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
  EXPECT_EQ(answer.WaveFormatEx.nChannels, 2);
  // The pin's only range is PCM, so no range is left to hand to the handler.
  request.range.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  EXPECT_EQ(Sync(filterFile, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &request, sizeof request, &answer,
                 sizeof answer),
            STATUS_NO_MATCH);
  // The size is checked against the bytes really sent, not taken at its word.
  request.items.Size = 4000;  // more than was sent
  EXPECT_EQ(Sync(filterFile, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, &request, sizeof request, &answer,
                 sizeof answer),
            STATUS_INVALID_BUFFER_SIZE);
}

TEST_F(KsPins, UserModeClientCreatesAPinAndStreamsThroughIt) {
  KrKsUser::Connect();
  std::string path;
  for (auto& p : KrKsUser::InterfacePaths(KSCATEGORY_AUDIO))
    if (p.size() > 5 && p.substr(p.size() - 5) == "\\Pins") path = p;
  ASSERT_FALSE(path.empty());
  HANDLE filter = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  // KsCreatePin expects the format directly behind the connection structure, so the two are laid
  // out together.
  struct {
    KSPIN_CONNECT connect;
    KSDATAFORMAT_WAVEFORMATEX format;
  } request{};
  request.connect.Interface.Set = KSINTERFACESETID_Standard;
  request.connect.Medium.Set = KSMEDIUMSETID_Standard;
  // There is no pin 5; the failure comes back as a Win32 error and leaves the handle invalid.
  request.connect.PinId = 5;
  request.format = Pcm();
  HANDLE pin = INVALID_HANDLE_VALUE;
  EXPECT_EQ(KsCreatePin(filter, &request.connect, GENERIC_WRITE, &pin), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(pin, INVALID_HANDLE_VALUE);
  request.connect.PinId = kRenderPin;
  ASSERT_EQ(KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin), DWORD(ERROR_SUCCESS));
  // The fixture's own filter comes first; this client's is the second.
  PKSFILTER mine = KsFilterGetNextSiblingFilter(KsFilterFactoryGetFirstChildFilter(factory));
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(KsFilterGetChildPinCount(mine, kRenderPin), 1u);

  KSPROPERTY p{};
  p.Set = KSPROPSETID_Connection;
  p.Id = KSPROPERTY_CONNECTION_STATE;
  p.Flags = KSPROPERTY_TYPE_SET;
  KSSTATE run = KSSTATE_RUN;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &run, sizeof run, &returned, nullptr));
  // The render pin takes the whole frame as it arrives, so the write
  // returns with it done.
  P().chunk = 4096;
  // 300 bytes fit within the chunk of 4096, so a single Process call consumes the frame.
  std::vector<uint8_t> bytes(300, 0x33);
  KSSTREAM_HEADER h{};
  h.Size = sizeof h;
  h.Data = bytes.data();
  h.FrameExtent = h.DataUsed = ULONG(bytes.size());
  ASSERT_TRUE(DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, &h, sizeof h, &returned, nullptr))
      << GetLastError();
  EXPECT_EQ(returned, sizeof h);
  EXPECT_EQ(P().rendered, bytes);
  // A read on a render pin is refused.
  EXPECT_FALSE(DeviceIoControl(pin, IOCTL_KS_READ_STREAM, nullptr, 0, &h, sizeof h, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
  TakeLog();
  // Both logs are cleared, the pins' and the filter's, so that the order of the two closes can be
  // read from them.
  State().TakeLog();
  // The filter's handle goes first: its close waits for its pin's.
  CloseHandle(filter);
  EXPECT_TRUE(State().TakeLog().empty());
  EXPECT_TRUE(TakeLog().empty());
  CloseHandle(pin);
  // The pin was still running, so its close walks down through all states before Close; only then
  // does the filter's own close follow.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"3>2", "2>1", "1>0", "Close 0"}));
  EXPECT_EQ(State().TakeLog(), (std::vector<std::string>{"FilterClose"}));
}

}  // namespace
}  // namespace KsTest
