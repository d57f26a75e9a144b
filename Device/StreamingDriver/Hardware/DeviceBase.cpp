/*
 * Implements the device model of one USB audio and MIDI device, with 4 outputs, 6 inputs, one MIDI
 * port each way and a single rate of 44100. Most calls are passed to the core and its engines; the
 * model itself supplies the fixed descriptions, the latency figures, the bounds of the gain matrix
 * and the watch on an external clock. A filled configuration record takes effect through the
 * matching Apply call, which works under configLock_. The Start, configuration and clock paths
 * report to eventSink_ when one is set.
 */
#include "DeviceBase.h"

#include <cstring>

#include "UsbDeviceCore.h"
#include "QueuedLock.h"

namespace {

using ConfigLock = QueuedLock;

// One latency row: rate, extra input frames, extra output frames.
struct LatencyRow {
  // Both extras are frames at this rate, and GetLatencies adds them on top of the buffering it
  // calculates. A rate with no row gets no extra.
  ULONG rate;
  ULONG extraInput;
  ULONG extraOutput;
};
constexpr LatencyRow kLatencyTable[] = {{44100, 110, 110}};

// The configuration records below hold pointers to these arrays and are copied by plain
// assignment, so the arrays need static lifetime.
const WCHAR* const kOutputNames[] = {u"Out 1", u"Out 2", u"Out 3", u"Out 4"};
const WCHAR* const kInputNames[] = {u"In 1", u"In 2", u"In 3", u"In 4", u"In 5", u"In 6"};
// The four-character code 'line'.
constexpr ULONG kLine = ULONG('l') << 24 | ULONG('i') << 16 | ULONG('n') << 8 | ULONG('e');
const ULONG kOutputTypes[] = {kLine, kLine, kLine, kLine};
const ULONG kInputTypes[] = {kLine, kLine, kLine, kLine, kLine, kLine};
ChannelGroup kOutputGroup[] = {{0x80000003, 4, 0, 0}};
ChannelGroup kInputGroup[] = {{0x80000003, 6, 0, 0}};
// These three arrays run in parallel, one entry per rate. Adding a rate means extending each of
// them as well as rateCount in FillStreamConfiguration.
const ULONG kRates[] = {44100};
const ULONG kFramesPerPacket[] = {46};
const ULONG kPerRateValues[] = {64};

// The port arrays also run in parallel, one entry per port; both directions share the name array.
const WCHAR* const kMidiPortNames[] = {u"Corvix DJ KR4400"};
const LONG kMidiInputValues[] = {0};
const LONG kMidiOutputValues[] = {0};
const ULONG kMidiPacing[] = {0};


}  // namespace

// The path is copied, so the caller's string need not outlive the constructor. A longer path is
// cut at kRegistryPathLength characters, and the terminator can then land at that index, which the
// array must have room for. A null path gives an empty string.
DeviceBase::DeviceBase(DeviceOwner* owner, PCWSTR registryPath) : owner_(owner) {
  KeInitializeSpinLock(&configLock_);
  clockPoll_.Construct(owner, kClockPollPeriodMs, &ClockPollThunk, this);
  ULONG n = 0;
  for (; registryPath && registryPath[n] && n < kRegistryPathLength; ++n) registryPath_[n] = registryPath[n];
  registryPath_[n] = 0;
}

// The timer's callback was given this object, so it has to be stopped before the members go.
DeviceBase::~DeviceBase() { clockPoll_.Stop(); }

// ---------------------------------------------------------------------------
// Slots 0 to 9

void DeviceBase::SetEventSink(DeviceEventSink* sink) { eventSink_ = sink; }

// Reads the stored setting by asking for the size first and the value second. The registry calls
// and the paged buffer require PASSIVE_LEVEL. Each failure on the way leaves the default in place,
// so the caller cannot tell a missing value from a stored default.
ULONG DeviceBase::ReadSettingValue() {
  HANDLE key = nullptr;
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, registryPath_);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  // Nothing has been opened or allocated yet, so this path may return at once; later failures must
  // run on to ZwClose.
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return kDefaultDeviceSetting;
  ULONG value = kDefaultDeviceSetting;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, GetCore()->Transport().DeviceSettingValueName());
  ULONG size = 0;
  // The call with no buffer is expected to fail; the two size errors are the ones that report the
  // length needed.
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueFullInformation, nullptr, 0, &size);
  if ((status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) && size) {
    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, kTagSettingQuery));
    if (info) {
      ULONG returned = 0;
      status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, size, &returned);
      // Only a 4-byte REG_DWORD lying wholly inside what was returned is
      // taken; anything else reads as the default.
      if (NT_SUCCESS(status) && returned == size && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG) &&
          info->DataOffset <= size && size - info->DataOffset >= sizeof(ULONG)) {
        // DataOffset counts from the start of the structure, hence the byte pointer.
        std::memcpy(&value, reinterpret_cast<PUCHAR>(info) + info->DataOffset, sizeof(ULONG));
      }
      ExFreePoolWithTag(info, kTagSettingQuery);
    }
  }
  ZwClose(key);
  return value;
}

// Succeeds even when nothing is stored, because the default is then loaded.
NTSTATUS DeviceBase::ReadDeviceSetting() {
  // The transfers in flight stop growing at kMaxDeviceSetting; a larger
  // stored value is taken as that, so the latencies it lengthens stay
  // positive 32-bit frame counts.
  const ULONG value = ReadSettingValue();
  GetCore()->LoadDeviceSetting(value < kMaxDeviceSetting ? value : kMaxDeviceSetting);
  return STATUS_SUCCESS;
}

NTSTATUS DeviceBase::Start() {
  UsbDeviceCore* core = GetCore();
  NTSTATUS status = core->CoreStart(UsbInterfaceTable{0, nullptr});
  // Set before the event is raised, so a sink that asks IsStarted from OnStarted already gets the
  // new state.
  started_ = NT_SUCCESS(status);
  if (NT_SUCCESS(status) && eventSink_) eventSink_->OnStarted();
  return status;
}

// Reports success regardless of how the core stopped; `reason` is simply passed on.
NTSTATUS DeviceBase::Stop(ULONG reason) {
  GetCore()->CoreStop(reason);
  clockPoll_.Stop();
  started_ = FALSE;
  return STATUS_SUCCESS;
}

BOOLEAN DeviceBase::IsStarted() { return started_; }

void DeviceBase::GetAudioChannelCounts(ULONG* outputs, ULONG* inputs) {
  if (outputs) *outputs = 4;
  if (inputs) *inputs = 6;
}

void DeviceBase::GetMidiPortCounts(ULONG* inputs, ULONG* outputs) {
  if (inputs) *inputs = 1;
  if (outputs) *outputs = 1;
}

void DeviceBase::GetStreamConfiguration(StreamConfiguration* record) {
  // A copy of the structure, not of what it points to: names, rates and groups are still the
  // shared arrays.
  if (record) *record = GetCore()->CurrentStreamConfiguration();
}

// Despite the untyped argument, arg must point to a writable MidiConfiguration, which receives the
// engine's current one.
LONG DeviceBase::MidiPortRequest(PVOID arg) {
  if (!arg) return kModelBadArgument;
  return GetCore()->MidiEngine().GetConfiguration(static_cast<MidiConfiguration*>(arg));
}

ULONGLONG DeviceBase::GetInterruptTime() { return KeQueryInterruptTime(); }

// ---------------------------------------------------------------------------
// Slots 11 to 22

USHORT DeviceBase::GetVendorId() { return 0x2B7A; }
USHORT DeviceBase::GetProductId() { return 0x4400; }
PCWSTR DeviceBase::GetProductNameW() { return u"KR4400"; }
const char* DeviceBase::GetProductNameA() { return "KR4400"; }
ULONG DeviceBase::GetDeviceInfoValueA() { return 512; }
ULONG DeviceBase::GetDeviceInfoValueB() { return 96; }

// The latencies of a direct client whose host buffer is bufferFrames long,
// as its path runs (all in frames at `rate`):
// - input: the host's half (its first frame is the buffer old when the half
//   ends with a transfer, up to one transfer older otherwise) and the
//   device's input figure;
// - output: the host's half again (what it writes plays after the half the
//   driver works on), the frames the placement puts between a client's write
//   and the bus: the isochronous transfers in flight (the per-device setting
//   lengthens it), the capture offset (the configuration's frames per packet
//   at the rate), less the transfer that completed in the placing period; and
//   the device's output figure (bus to jack, its FIFO included).
// Their sum is what a recording through a loop cable measures, less the
// cable's own delay.
NTSTATUS DeviceBase::GetLatencies(ULONG rate, ULONG bufferFrames, ULONG* input, ULONG* output) {
  UsbDeviceCore* core = GetCore();
  const StreamConfiguration config = core->CurrentStreamConfiguration();
  // The estimate for a rate the configuration does not list: 44100 / 1000 + 2 = 46 frames.
  ULONGLONG packet = rate / 1000 + 2;
  if (config.rateCount && config.rates) {
    ULONG id = kNoConfigurationId;
    // FindRateIndex takes its own snapshot, which may be newer than `config`. The index is
    // therefore checked against config's own count and rate before it is used on config's arrays.
    const ULONG index = FindRateIndex(rate, &id);
    // Only a rate the configuration lists exactly takes its packet size.
    if (id == core->StreamConfigurationId() && index < config.rateCount && config.rates[index] == rate &&
        config.captureOffsets) {
      packet = config.captureOffsets[index];
    }
  }
  // The division drops the fraction, so at 44100 a millisecond counts as 44 frames.
  const ULONGLONG perTransfer = ULONGLONG(rate / 1000) * kIsoMsPerTransfer;
  const ULONGLONG transfers = IsoStreamEngine::TransfersInFlightFor(GetDeviceSetting(), kIsoMsPerTransfer);
  ULONGLONG in = bufferFrames;
  // For 512 host frames at 44100 this gives 512 + 46 plus one transfer fewer than are in flight;
  // the table then adds 110, so the part that does not depend on the transfers is 668 frames.
  // Input is 512 + 110 = 622.
  ULONGLONG out = ULONGLONG(bufferFrames) + transfers * perTransfer + packet - perTransfer;
  for (const LatencyRow& row : kLatencyTable) {
    if (row.rate == rate) {
      in += row.extraInput;
      out += row.extraOutput;
    }
  }
  // The sums are kept in 64 bits and capped here, so a huge bufferFrames yields the largest ULONG
  // instead of wrapping to a small latency.
  if (input) *input = in > 0xFFFFFFFFull ? 0xFFFFFFFF : ULONG(in);
  if (output) *output = out > 0xFFFFFFFFull ? 0xFFFFFFFF : ULONG(out);
  return STATUS_SUCCESS;
}

ULONG DeviceBase::GetDeviceSetting() { return GetCore()->GetDeviceSetting(); }

void DeviceBase::SetDeviceSetting(ULONG value) { GetCore()->SetDeviceSetting(value); }

NTSTATUS DeviceBase::GetClockSourceCurrent(ClockSourceInfo* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  *info = ClockSourceInfo{0, 1, clockSourceIndex_};
  return STATUS_SUCCESS;
}

// Index 0 is the one source described, and its descriptor is 16 zero bytes. A null buffer merely
// tests whether the index exists.
NTSTATUS DeviceBase::GetClockSourceDescriptor(ULONG index, UCHAR* descriptor16) {
  if (index != 0) return STATUS_UNSUCCESSFUL;
  if (descriptor16) std::memset(descriptor16, 0, 16);
  return STATUS_SUCCESS;
}

BOOLEAN DeviceBase::IsExternalClock() { return clockSourceIndex_ != 0; }

// ---------------------------------------------------------------------------
// Slots 25 to 33

ULONG DeviceBase::PollClockStatus() {
  // Source 0 is the device's own clock: its status is fixed at 1 and the device is not queried.
  if (!IsExternalClock()) {
    clockStatus_ = 1;
    return 1;
  }
  // Lets one poll through at a time, since the timer and a direct caller can overlap and the
  // last-seen fields below have no other protection. The caller that loses gets the previous
  // status without waiting.
  if (InterlockedExchange(&clockPollBusy_, 1) != 0) return clockStatus_;
  UsbDeviceCore* core = GetCore();
  StreamEngine& engine = core->Engine();
  const ULONG engineRate = engine.CurrentRate();
  const BOOLEAN streaming = core->IsStreaming();
  ULONG detected = 0;
  BOOLEAN valid = FALSE;
  // A failed query is not taken for a lost clock. While streaming the last known rate stands in,
  // otherwise the engine's; an idle engine at 44100 thus ends with 44100 and status 1.
  if (!NT_SUCCESS(core->QueryDeviceClock(&detected, &valid))) {
    detected = streaming && lastClockRate_ ? lastClockRate_ : engineRate;
    valid = TRUE;
  }
  ULONG nearest = detected;
  const StreamConfiguration config = core->CurrentStreamConfiguration();
  // Snaps a measured rate to the nearest listed one, so that small drift does not count as a new
  // rate. With 44100 as the sole entry, a reading of 44103 becomes 44100.
  if (config.rateCount && config.rates && detected > config.rates[0]) {
    ULONG id = 0;
    nearest = config.rates[FindRateIndex(detected, &id)];
  }
  // 0 means no valid clock, 1 a clock at the engine's rate, 2 a valid clock at a different rate.
  const ULONG status = !valid ? 0 : nearest == engineRate ? 1 : 2;
  lastStreaming_ = streaming;
  const bool statusChanged = status != clockStatus_;
  // An invalid reading carries no usable rate, so it can change the status but not the rate.
  const bool rateChanged = valid && nearest != lastClockRate_;
  if (statusChanged || rateChanged) {
    clockStatus_ = status;
    ClockSourceInfo info{0, 1, clockSourceIndex_};
    if (eventSink_) eventSink_->OnClockChanged(info, status, nearest);
    // The engine follows the external clock just while no stream runs; during streaming the
    // mismatch is left to the sink, which has been told of status 2.
    if (valid && nearest != engineRate && !streaming && config.rateCount) {
      ULONG generation = engine.Generation();
      ULONG id = 0;
      engine.SelectRate(&generation, FindRateIndex(nearest, &id));
    }
  } else if (detected != lastDetectedRate_ && eventSink_) {
    // The raw reading moved but still snaps to the same rate with the same status, for example
    // from 44103 to 44105.
    eventSink_->OnRateChanged();
  }
  // Kept across invalid readings, so a clock that returns at its old rate is reported through the
  // status change and not as a new rate.
  if (valid) lastClockRate_ = nearest;
  lastDetectedRate_ = detected;
  // Released after the last-seen fields are stored; an earlier release would let a second poll
  // compare against half-updated values.
  InterlockedExchange(&clockPollBusy_, 0);
  return clockStatus_;
}

ULONG DeviceBase::GetClockStatus() { return clockStatus_; }

ULONG DeviceBase::GetSampleRate() { return GetCore()->GetSampleRate(); }

ULONG DeviceBase::GetEngineRateIndex() {
  ULONG generation = 0;
  ULONG index = 0;
  GetCore()->Engine().GetRate(&generation, &index);
  return index;
}

ULONG DeviceBase::CanSampleRate(ULONG rate) {
  StreamEngine& engine = GetCore()->Engine();
  StreamEngineListener* client = engine.Listener();
  // With an active client or an external clock the rate cannot be chosen freely, so the rate now
  // running is the sole one accepted. Otherwise an exact match in the configured list is needed.
  if ((client && client->IsActive()) || IsExternalClock()) return rate == engine.CurrentRate() ? 1 : 0;
  const StreamConfiguration config = GetCore()->CurrentStreamConfiguration();
  for (ULONG i = 0; config.rates && i < config.rateCount; ++i) {
    if (config.rates[i] == rate) return 1;
  }
  return 0;
}

// Returns the index of the nearest listed rate, not necessarily an exact match, and relies on the
// list being in ascending order. The id comes from the same snapshot as the index, so a caller can
// tell which configuration the index belongs to.
ULONG DeviceBase::FindRateIndex(ULONG rate, ULONG* configurationId) {
  const StreamConfiguration config = GetCore()->CurrentStreamConfiguration();
  if (configurationId) *configurationId = config.generation;
  // An empty list also returns 0, so callers must check rateCount before they index with the
  // result.
  if (!config.rates || config.rateCount == 0 || rate <= config.rates[0]) return 0;
  const ULONG last = config.rateCount - 1;
  if (rate >= config.rates[last]) return last;
  for (ULONG i = 1; i <= last; ++i) {
    if (config.rates[i] == rate) return i;
    if (config.rates[i] > rate) {
      const ULONG below = rate - config.rates[i - 1];
      const ULONG above = config.rates[i] - rate;
      // With 44100 and 48000 listed, 46100 is 2000 above and 1900 below, so it takes 48000. At
      // 46050 both distances are 1950 and the tie goes to the lower rate.
      return above < below ? i : i - 1;
    }
  }
  return last;
}

ULONG DeviceBase::GetPerRateValue(ULONG index) { return index == 0 ? 32 : 0; }

ULONG DeviceBase::GetModelConstant() { return 256; }

void DeviceBase::GetDeviceVersion(ULONG* w1, ULONG* w2, ULONG* w3, ULONG* w4) {
  GetCore()->GetDeviceVersion(TRUE, w1, w2, w3, w4);
}

// ---------------------------------------------------------------------------
// Slots 34 to 48

NTSTATUS DeviceBase::ExtensionGet(PVOID request, PVOID data) {
  return GetCore()->VendorRead(static_cast<const DriverControl::ExtensionRequest*>(request), data);
}

NTSTATUS DeviceBase::ExtensionSet(PVOID request, PVOID data) {
  return GetCore()->VendorWrite(static_cast<const DriverControl::ExtensionRequest*>(request), data);
}

NTSTATUS DeviceBase::SetReservedValue(ULONG) { return STATUS_UNSUCCESSFUL; }
NTSTATUS DeviceBase::ReservedOperation() { return STATUS_UNSUCCESSFUL; }
BOOLEAN DeviceBase::GetModelFlag() { return modelFlag_; }
BOOLEAN DeviceBase::GetCoreFlag() { return GetCore()->CoreFlag(); }
LONG DeviceBase::SetDeviceMode(BOOLEAN, ULONG) { return kModelRefused; }

// The value is cleared as well as refused, so a caller that ignores the result does not read an
// uninitialised number.
LONG DeviceBase::GetDeviceValue(ULONG* value) {
  if (value) *value = 0;
  return kModelNotImplemented;
}

NTSTATUS DeviceBase::GetDeviceBlock(PVOID block1024) {
  if (block1024) std::memset(block1024, 0, kDeviceBlockBytes);
  return STATUS_SUCCESS;
}

namespace {
// The matrix's rows (client render channels, then the monitorable input
// channels) and columns (the exposed output channels) of a configuration.
void MatrixShape(const StreamConfiguration& c, ULONG* rows, ULONG* columns) {
  // Four render channels and an input group of six with none reserved give 4 + 6 = 10 rows; an
  // output group of four gives 4 columns. Without render channels there are no rows at all.
  ULONG monitored = 0;
  ULONG sum = 0;
  for (ULONG i = 0; c.inputGroups.groups && i < c.inputGroups.count; ++i) {
    sum += c.inputGroups.groups[i].channelCount;
    // The running sum includes reserved channels. The first group that reaches past the physical
    // inputs ends the count, and neither it nor a later group adds rows.
    if (sum > c.physicalInputChannelCount) break;
    monitored += c.inputGroups.groups[i].channelCount - c.inputGroups.groups[i].reservedCount;
  }
  ULONG outputs = 0;
  for (ULONG i = 0; c.outputGroups.groups && i < c.outputGroups.count; ++i) {
    outputs += c.outputGroups.groups[i].channelCount - c.outputGroups.groups[i].reservedCount;
  }
  *rows = c.clientRenderChannelCount ? c.clientRenderChannelCount + monitored : 0;
  *columns = outputs;
}
}  // namespace

NTSTATUS DeviceBase::ReadMatrix(MatrixBlock* block) {
  if (!block) return STATUS_INVALID_PARAMETER;
  StreamEngine& engine = GetCore()->Engine();
  ULONG rows = 0, columns = 0;
  // The shape comes from the configuration the engine has applied, since the gains are the
  // engine's.
  StreamSnapshot applied;
  engine.Configuration(&applied);
  MatrixShape(applied.record, &rows, &columns);
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG i = 0; i < block->RowCount; ++i) {
    // Widened to 64 bits before adding: FirstRow 0xFFFFFFFF with i = 1 gives 0x100000000 and fails
    // the bound, where 32 bits would wrap to row 0.
    const ULONGLONG r = ULONGLONG(block->FirstRow) + i;
    const ULONGLONG endColumn = ULONGLONG(block->FirstColumn) + block->ColumnCount;
    if (r >= rows || r >= kMatrixBlockRows || endColumn > columns || endColumn > kMatrixBlockColumns) {
      // A row out of range fails the result but not the loop, so valid rows of the same block are
      // still filled and the cells of the bad one stay as the caller left them.
      result = STATUS_UNSUCCESSFUL;
      continue;
    }
    // Cells are addressed by absolute row and column, not relative to FirstRow and FirstColumn.
    for (ULONG c = block->FirstColumn; c < endColumn; ++c)
      block->Cells[r * kMatrixBlockColumns + c] = engine.GetGain(ULONG(r), c);
  }
  return result;
}

// There is no rollback: when a row is refused, the rows accepted before and after it remain set
// although the call reports failure.
NTSTATUS DeviceBase::WriteMatrix(const MatrixBlock* block) {
  if (!block) return STATUS_INVALID_PARAMETER;
  StreamEngine& engine = GetCore()->Engine();
  ULONG rows = 0, columns = 0;
  StreamSnapshot applied;
  engine.Configuration(&applied);
  MatrixShape(applied.record, &rows, &columns);
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG i = 0; i < block->RowCount; ++i) {
    const ULONGLONG r = ULONGLONG(block->FirstRow) + i;
    const ULONGLONG endColumn = ULONGLONG(block->FirstColumn) + block->ColumnCount;
    // The short-circuit order matters: SetGainRow and the cell address are evaluated after the
    // bounds have passed.
    if (r >= rows || r >= kMatrixBlockRows || endColumn > columns || endColumn > kMatrixBlockColumns ||
        engine.SetGainRow(ULONG(r), &block->Cells[r * kMatrixBlockColumns + block->FirstColumn], block->FirstColumn,
                          block->ColumnCount) != kStreamOk) {
      result = STATUS_UNSUCCESSFUL;
    }
  }
  return result;
}

NTSTATUS DeviceBase::TakeCountersA(PVOID out256) {
  // Zeroed first, so counters the engine does not fill read as 0. The engine is called even when
  // out256 is null, and the values are then dropped.
  ULONG counters[kCounterBlockBytes / sizeof(ULONG)] = {};
  GetCore()->Engine().TakeClientMeters(counters, kCounterBlockBytes / sizeof(ULONG));
  if (out256) std::memcpy(out256, counters, kCounterBlockBytes);
  return STATUS_SUCCESS;
}

NTSTATUS DeviceBase::TakeCountersB(PVOID out256) {
  ULONG counters[kCounterBlockBytes / sizeof(ULONG)] = {};
  GetCore()->Engine().TakeOutputMeters(counters, kCounterBlockBytes / sizeof(ULONG));
  if (out256) std::memcpy(out256, counters, kCounterBlockBytes);
  return STATUS_SUCCESS;
}

NTSTATUS DeviceBase::GetCoreSwitch(UCHAR* value) {
  if (!value) return STATUS_INVALID_PARAMETER;
  *value = GetCore()->ReadSwitch();
  return STATUS_SUCCESS;
}

NTSTATUS DeviceBase::SetCoreSwitch(ULONG value) {
  UsbDeviceCore* core = GetCore();
  // The engine is called when StoreSwitch returns true, and then with the low byte alone: 0x101
  // reaches it as 1. If StoreSwitch returns false the call succeeds without touching the engine.
  if (core->StoreSwitch(value) && core->Engine().SetRunSwitch(value & 0xFF) != kStreamOk) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Slots 49 to 55

void DeviceBase::FillStreamConfiguration(ULONG index, StreamConfiguration* record) {
  if (!record) return;
  // Built in a zeroed local and copied out whole, so fields not set here are zero whatever the
  // caller's record held.
  StreamConfiguration c{};
  // The index doubles as the configuration's identity, which ApplyStreamConfiguration compares to
  // recognise a record already applied.
  c.generation = index;
  c.outputChannelCount = 4;
  c.clientRenderChannelCount = 4;
  c.outputChannelTypes = kOutputTypes;
  c.outputChannelNames = kOutputNames;
  c.outputPinGroups = NamedPinGroups{0, nullptr, nullptr, nullptr};
  c.outputGroups = ChannelGroupList{1, kOutputGroup};
  c.outputSpare = 2;
  c.physicalInputChannelCount = 6;
  c.clientCaptureChannelCount = 6;
  c.inputChannelTypes = kInputTypes;
  c.inputChannelNames = kInputNames;
  c.inputPinGroups = NamedPinGroups{0, nullptr, nullptr, nullptr};
  c.inputGroups = ChannelGroupList{1, kInputGroup};
  c.rateCount = 1;
  c.rates = kRates;
  c.captureOffsets = kFramesPerPacket;
  c.perRateValues = kPerRateValues;
  c.maximumBufferSize = 4096;
  c.bufferSize = 512;
  *record = c;
}

void DeviceBase::FillMidiConfiguration(ULONG index, MidiConfiguration* record) {
  if (!record) return;
  MidiConfiguration c{};
  c.identifier = index;
  c.inputPortCount = 1;
  c.inputPortNames = kMidiPortNames;
  c.inputPortValues = kMidiInputValues;
  c.outputPortCount = 1;
  c.outputPortNames = kMidiPortNames;
  c.outputPortValues = kMidiOutputValues;
  c.outputPacingRates = kMidiPacing;
  *record = c;
}

LONG DeviceBase::ApplyStreamConfiguration(const StreamConfiguration& record) {
  // The model applies records with one rate at most; this is refused before the lock is taken or
  // an id changes.
  if (record.rateCount > 1) return kModelBadArgument;
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&configLock_, &handle);
  // The same id counts as already applied: the result is 1 instead of kStreamOk, and the sink is
  // not told.
  if (record.generation == streamConfigurationId_) {
    KeReleaseInStackQueuedSpinLock(&handle);
    return 1;
  }
  replacedConfigurationId_ = streamConfigurationId_;
  streamConfigurationId_ = record.generation;
  UsbDeviceCore* core = GetCore();
  LONG result = core->Engine().ApplyConfiguration(record, GetDeviceSetting());
  if (result == kStreamRingFailed) {
    // When the engine fails with kStreamRingFailed, a configuration without channels or rates is
    // applied in its place. Its id differs from the failed one (generation 0 becomes 0x7FFFFFFF),
    // so applying the same record again is a real retry and not taken as done.
    StreamConfiguration empty{};
    empty.generation = record.generation + 0x7FFFFFFF;
    empty.outputGroups = ChannelGroupList{0, emptyGroups_};
    empty.inputGroups = ChannelGroupList{0, emptyGroups_};
    streamConfigurationId_ = empty.generation;
    // This replaces the first result, so a successful fallback returns kStreamOk and the sink is
    // still told of a change.
    result = core->Engine().ApplyConfiguration(empty, GetDeviceSetting());
  }
  // Released before the sink is called: a spin lock is not recursive, so a sink that applied a
  // configuration from its callback would otherwise deadlock.
  KeReleaseInStackQueuedSpinLock(&handle);
  if (result == kStreamOk && eventSink_) eventSink_->OnConfigurationChanged();
  return result;
}

LONG DeviceBase::ApplyMidiConfiguration(const MidiConfiguration& record) {
  // The id and the engine's configuration change under the same lock the stream side uses, so the
  // two kinds of Apply do not interleave.
  ConfigLock lock(&configLock_);
  midiConfigurationId_ = record.identifier;
  return GetCore()->MidiEngine().ApplyConfiguration(record);
}

void DeviceBase::OnClockPollTimer() {
  // The source is tested again here because a tick may still arrive after the switch back to the
  // internal clock.
  if (IsExternalClock()) PollClockStatus();
}

// Brings the timer into line with clockSourceIndex_, so it belongs after a change of source. The
// internal clock has a fixed status and needs no polling.
void DeviceBase::UpdateClockPollTimer() {
  if (IsExternalClock()) {
    clockPoll_.Start(0);
  } else {
    clockPoll_.Stop();
  }
}
