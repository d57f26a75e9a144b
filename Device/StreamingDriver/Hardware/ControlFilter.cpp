// The control filter: its descriptor, Create and Close, the open's context,
// and the driver-control and extension property sets.
#include "ControlFilter.h"

#include <ksmedia.h>

#include <cstring>
#include <new>

#include "ControlFilterMidi.h"
#include "QueuedLock.h"
#include "UsbDeviceCore.h"

using namespace DriverControl;

namespace {

constexpr ULONG kMaxConsistentReads = 16;

// The model's stream format description together with the current-rate
// index of the same configuration.
struct RateView {
  StreamConfiguration config{};
  ULONG currentIndex = 0;
  ULONG RateCount() const { return config.rates ? config.rateCount : 0; }
};

// Reads the configuration and the rate index in two calls, between which the configuration may
// change. Equal generations prove that they belong together; otherwise both are read again, up to
// kMaxConsistentReads times. After that the last pair is returned unmatched, so an index has to be
// checked against RateCount before it is used on the arrays.
RateView ReadRates(DeviceModel* model) {
  RateView view;
  for (ULONG i = 0; i < kMaxConsistentReads; ++i) {
    model->GetStreamConfiguration(&view.config);
    ULONG generation = kNoGeneration;
    model->GetCore()->Engine().GetRate(&generation, &view.currentIndex);
    if (generation == view.config.generation) break;
  }
  return view;
}

ULONG DataLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength; }
ULONG RequestLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength; }

// Copied byte by byte, so the caller's data needs no particular alignment.
ULONG ReadUlong(const void* data) {
  ULONG value = 0;
  std::memcpy(&value, data, sizeof value);
  return value;
}
void WriteUlong(void* data, ULONG value) { std::memcpy(data, &value, sizeof value); }

ULONG RequestIndex(const KSIDENTIFIER* request) { return ULONG(reinterpret_cast<const IndexedProperty*>(request)->Index); }

// Declares self and returns from the enclosing handler when the request's filter is not a control
// filter, so it has to stand at function level, before any resource is taken.
#define CONTEXT_OR_FAIL(irp)                                        \
  ControlFilterContext* self = ControlFilterContext::FromIrp(irp); \
  if (!self) return STATUS_INVALID_PARAMETER_1

// ---------------------------------------------------------------------------
// Driver control

NTSTATUS GetDeviceInfo(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->Model();
  if (!model) return STATUS_UNSUCCESSFUL;
  StreamConfiguration config{};
  model->GetStreamConfiguration(&config);
  // Built zeroed in a local block, so unused name bytes and channel kinds go out as zero.
  DeviceInfoBlock block{};
  block.InputChannels = config.clientCaptureChannelCount;
  block.OutputChannels = config.clientRenderChannelCount;
  block.ProductId = model->GetProductId();
  block.One = 1;
  block.ModelValue16 = model->GetDeviceInfoValueA();
  if (const char* name = model->GetProductNameA()) {
    // Stops one short of the array, which leaves the terminating zero of the block in place even
    // for a name that is too long.
    for (ULONG i = 0; i + 1 < sizeof block.ProductName && name[i]; ++i) block.ProductName[i] = name[i];
  }
  // The kind arrays have fixed room: a device with more than kMaxDeviceChannels channels still
  // reports its full count, but kinds only for the first ones.
  for (ULONG i = 0; config.inputChannelTypes && i < block.InputChannels && i < kMaxDeviceChannels; ++i)
    block.InputKinds[i] = config.inputChannelTypes[i];
  for (ULONG i = 0; config.outputChannelTypes && i < block.OutputChannels && i < kMaxDeviceChannels; ++i)
    block.OutputKinds[i] = config.outputChannelTypes[i];
  block.ModelValue340 = model->GetDeviceInfoValueB();
  std::memcpy(data, &block, sizeof block);
  irp->IoStatus.Information = sizeof block;
  return STATUS_SUCCESS;
}

NTSTATUS GetVersion(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->Model();
  if (!model || !model->IsStarted()) return STATUS_UNSUCCESSFUL;
  // The ready value is a constant here because a model that is missing or not started has already
  // failed the request.
  DriverVersionRecord record{kDriverReady, 0, 0, kDriverVersion, 0, {}};
  model->GetDeviceVersion(&record.DeviceVersion[0], &record.DeviceVersion[1], &record.DeviceVersion[2],
                          &record.DeviceVersion[3]);
  std::memcpy(data, &record, sizeof record);
  irp->IoStatus.Information = sizeof record;
  return STATUS_SUCCESS;
}

NTSTATUS SetClientFlag(PIRP irp, PKSIDENTIFIER, PVOID) {
  CONTEXT_OR_FAIL(irp);
  // The request itself is the message; its data is not read, and no value sent with it clears the
  // flag.
  self->vendorClient = 1;
  return STATUS_SUCCESS;
}

NTSTATUS GetSampleRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->Model();
  if (!model) return STATUS_UNSUCCESSFUL;
  WriteUlong(data, model->GetSampleRate());
  irp->IoStatus.Information = kValueSize;
  return STATUS_SUCCESS;
}

NTSTATUS SetSampleRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  const NTSTATUS status = self->device->SetSampleRateFor(self, ReadUlong(data));
  // Raised after a failed attempt too, so a listener has to read the rate back instead of taking
  // the event as proof of a change.
  self->RaiseControlEvent();
  return status;
}

NTSTATUS GetBufferSize(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  // This is the size in force for this open, which may be its own or the device's (see
  // BufferSize).
  WriteUlong(data, self->BufferSize());
  irp->IoStatus.Information = kValueSize;
  return STATUS_SUCCESS;
}

NTSTATUS SetBufferSize(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  return self->device->SetClientBufferSize(self, ReadUlong(data));
}

NTSTATUS SetResetEvent(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  // One event per open: a second one is refused until the first has been released, since
  // overwriting the pointer would lose its reference.
  if (self->resetEvent) return STATUS_UNSUCCESSFUL;
  const HANDLE handle = ControlFilterContext::ReadHandle(irp, data);
  PVOID object = nullptr;
  // UserMode makes the object manager check the handle and its access as the caller's own, so this
  // has to run in the caller's process. The reference keeps the event alive even if the caller
  // closes the handle; ReleaseResetEvent gives it back.
  NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  self->resetHandle = handle;
  self->resetEvent = static_cast<PRKEVENT>(object);
  self->resetFile = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // The list node holds a second copy of the pointer, for walks over the device's opens, and
  // changes only under the list lock.
  if (self->node) {
    QueuedLock list(&self->device->controlListLock);
    self->node->resetEvent = self->resetEvent;
  }
  return status;
}

// Works with no event set, so both the property and the destructor can call it. The order matters:
// the node's copy is cleared under the lock first, and only then is the reference dropped, or a
// walk could signal an event that is already gone.
void ReleaseResetEvent(ControlFilterContext* self) {
  // No walk sets the event once the node has forgotten it.
  if (self->node) {
    QueuedLock list(&self->device->controlListLock);
    self->node->resetEvent = nullptr;
  }
  if (self->resetEvent) ObDereferenceObject(self->resetEvent);
  self->resetEvent = nullptr;
  self->resetHandle = nullptr;
  self->resetFile = nullptr;
}

NTSTATUS SetReleaseResetEvent(PIRP irp, PKSIDENTIFIER, PVOID) {
  CONTEXT_OR_FAIL(irp);
  ReleaseResetEvent(self);
  return STATUS_SUCCESS;
}

NTSTATUS GetStreaming(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  AudioInterface* audio = self->Audio();
  if (!audio) return STATUS_UNSUCCESSFUL;
  // Counts the active clients of the device's audio interface, not just this open's stream.
  WriteUlong(data, audio->ActiveCount() > 0 ? 1 : 0);
  irp->IoStatus.Information = kValueSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetClockStatus(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->Model();
  if (!model) return STATUS_UNSUCCESSFUL;
  const ULONG status = model->GetClockStatus();
  // Only 1 and 2 are passed on; any other status, 3 for example, is reported as 0.
  WriteUlong(data, status == 1 || status == 2 ? status : 0);
  irp->IoStatus.Information = kValueSize;
  return STATUS_SUCCESS;
}

// The model refuses the mode operation; the request succeeds all the same.
NTSTATUS SetDeviceMode(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->Model();
  if (!model || !model->IsStarted()) return STATUS_UNSUCCESSFUL;
  // Two 16-bit words: any non-zero first word counts as TRUE, so {3, 500} reaches the model as
  // (TRUE, 500). Absent or shorter data takes the fixed pair below.
  if (data && DataLength(irp) >= 2 * sizeof(USHORT)) {
    USHORT words[2];
    std::memcpy(words, data, sizeof words);
    model->SetDeviceMode(words[0] ? TRUE : FALSE, words[1]);
  } else {
    model->SetDeviceMode(FALSE, 2000);
  }
  return STATUS_SUCCESS;
}

NTSTATUS GetClockSelection(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  if (!model) return STATUS_UNSUCCESSFUL;
  // Zeroed first, because the record is filled from it whatever the status, and fields the model
  // leaves alone then go out as zero.
  ClockSourceInfo info{};
  const NTSTATUS status = model->GetClockSourceCurrent(&info);
  const ClockSelectionRecord record{info.reserved, info.count, info.index};
  std::memcpy(data, &record, sizeof record);
  irp->IoStatus.Information = sizeof record;
  return status;
}

NTSTATUS SetClockSelection(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  if (!model) return STATUS_UNSUCCESSFUL;
  ClockSelectionRecord wanted;
  std::memcpy(&wanted, data, sizeof wanted);
  ClockSourceInfo info{};
  const NTSTATUS status = model->GetClockSourceCurrent(&info);
  // A request that names another group selects nothing and is answered with the status of the
  // read.
  if (info.reserved != wanted.Group) return status;
  return model->SelectClockSource(wanted.SelectedSource);
}

NTSTATUS GetClockSourceDescriptor(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  if (!model) return STATUS_UNSUCCESSFUL;
  // The model fills a local buffer, so a failed read leaves the caller's data untouched.
  UCHAR descriptor[sizeof(ClockSourceDescriptor)] = {};
  const NTSTATUS status = model->GetClockSourceDescriptor(RequestIndex(request), descriptor);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(data, descriptor, sizeof descriptor);
  irp->IoStatus.Information = sizeof descriptor;
  return status;
}

NTSTATUS GetRateList(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  AudioInterface* audio = self->Audio();
  if (!model || !audio) return STATUS_UNSUCCESSFUL;
  const RateView view = ReadRates(model);
  const ULONG count = view.RateCount();
  // CurrentIndex starts as the engine's rate and may be replaced below; LockedIndex says that the
  // client has no choice of rate at the moment.
  RateListHeader header{view.config.generation, count, view.currentIndex, kNoLockedRate};
  // While a client is active the rate is tied to the one the engine runs at.
  if (audio->ActiveCount() > 0) header.LockedIndex = view.currentIndex;
  // With nothing active, the rate is still locked if just one of several can run. Of three rates
  // where only the one at index 2 passes CanSampleRate, runnable is 1 and LockedIndex becomes 2.
  // If none or several pass, it stays unlocked.
  if (header.LockedIndex == kNoLockedRate && count >= 2) {
    ULONG runnable = 0, last = 0;
    for (ULONG i = 0; i < count; ++i) {
      if (model->CanSampleRate(view.config.rates[i])) {
        ++runnable;
        last = i;
      }
    }
    if (runnable == 1) header.LockedIndex = last;
  }
  // A requested rate that is in the list and can run is shown as current even if the engine has
  // not taken it. With rates 44100, 48000 and 96000, engine index 0 and a request for 48000,
  // CurrentIndex becomes 1. LockedIndex keeps its value, so the two may differ.
  const ULONG requested = self->device->requestedRate;
  for (ULONG i = 0; i < count; ++i) {
    if (view.config.rates[i] == requested && model->CanSampleRate(requested)) {
      header.CurrentIndex = i;
      break;
    }
  }
  std::memcpy(data, &header, sizeof header);
  irp->IoStatus.Information = sizeof header;
  return STATUS_SUCCESS;
}

NTSTATUS GetRateListEntry(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  if (!model) return STATUS_UNSUCCESSFUL;
  const RateView view = ReadRates(model);
  const ULONG index = RequestIndex(request);
  // The list may have shrunk since the client read the header, so the index is checked against the
  // view read just now.
  if (index >= view.RateCount()) return STATUS_UNSUCCESSFUL;
  // The generation goes out with each entry, so a client can compare it with the header's and
  // start again if the list has changed in between.
  const RateListEntry entry{view.config.generation, index, view.config.rates[index]};
  std::memcpy(data, &entry, sizeof entry);
  irp->IoStatus.Information = sizeof entry;
  return STATUS_SUCCESS;
}

// The id has a row in the table, but the request fails for every control filter.
NTSTATUS SetReserved16(PIRP irp, PKSIDENTIFIER, PVOID) {
  CONTEXT_OR_FAIL(irp);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS GetModelFlag(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  // Unlike most getters here, this one succeeds without a ready model and answers 0, so a client
  // cannot tell the two cases apart.
  WriteUlong(data, model && model->GetModelFlag() ? 1 : 0);
  irp->IoStatus.Information = kValueSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetCoreFlag(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  WriteUlong(data, model && model->GetCoreFlag() ? 1 : 0);
  irp->IoStatus.Information = kValueSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetBlock1024(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  if (!model) return STATUS_UNSUCCESSFUL;
  // The model writes straight into the caller's buffer; the least data size in the property table
  // is what provides the room.
  model->GetDeviceBlock(data);
  irp->IoStatus.Information = kDeviceBlockBytes;
  return STATUS_SUCCESS;
}

NTSTATUS GetValue20(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  ULONG value = 0;
  // Without a ready model the value stays 0 and the request still succeeds.
  if (DeviceModel* model = self->ReadyModel()) model->GetDeviceValue(&value);
  WriteUlong(data, value);
  irp->IoStatus.Information = kValueSize;
  return STATUS_SUCCESS;
}

// The rows the block can hold are handed to the model, which bounds each
// row and the column range against the value table and the block; rows past
// the block fail without being walked one by one (the count comes from the
// caller and may be anything). All in 64 bits.
NTSTATUS MatrixRequest(PIRP irp, PVOID data, bool write) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  if (!model) return STATUS_UNSUCCESSFUL;
  auto* block = static_cast<MatrixBlock*>(data);
  const ULONG requested = block->RowCount;
  // In 32 bits, FirstRow 10 with RowCount 0xFFFFFFFF would wrap to 9 and look like a small range;
  // here it is 0x100000009 and gets cut.
  const ULONGLONG end = ULONGLONG(block->FirstRow) + requested;
  // For a block of R rows, FirstRow = R - 2 and RowCount = 5 give end = R + 3 and so 2 rows. A
  // start at or past R gives none.
  const ULONG inBlock = block->FirstRow >= kMatrixBlockRows ? 0
                        : end > kMatrixBlockRows          ? kMatrixBlockRows - block->FirstRow
                                                          : requested;
  // The model is shown only the rows that fit. The caller's own count is put back afterwards,
  // because the block is also the answer to a read.
  block->RowCount = inBlock;
  NTSTATUS status = write ? model->WriteMatrix(block) : model->ReadMatrix(block);
  block->RowCount = requested;
  // The rows that fitted have been transferred by now, but a shortened request is still reported
  // as failed.
  if (inBlock != requested) status = STATUS_UNSUCCESSFUL;
  if (!write) irp->IoStatus.Information = sizeof(MatrixBlock);
  // The model's own failure code is not passed on; callers see success or one general failure.
  return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS GetValueMatrix(PIRP irp, PKSIDENTIFIER, PVOID data) { return MatrixRequest(irp, data, false); }
NTSTATUS SetValueMatrix(PIRP irp, PKSIDENTIFIER, PVOID data) { return MatrixRequest(irp, data, true); }

NTSTATUS GetCountersA(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  if (!model) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = model->TakeCountersA(data);
  irp->IoStatus.Information = kCounterBlockBytes;
  return status;
}

NTSTATUS GetCountersB(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  if (!model) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = model->TakeCountersB(data);
  irp->IoStatus.Information = kCounterBlockBytes;
  return status;
}

NTSTATUS GetCoreSwitch(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  if (!model) return STATUS_UNSUCCESSFUL;
  UCHAR value = 0;
  const NTSTATUS status = model->GetCoreSwitch(&value);
  // Any non-zero switch value is reported as 1.
  WriteUlong(data, value ? 1 : 0);
  irp->IoStatus.Information = kValueSize;
  return status;
}

NTSTATUS SetCoreSwitch(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CONTEXT_OR_FAIL(irp);
  DeviceModel* model = self->ReadyModel();
  if (!model) return STATUS_UNSUCCESSFUL;
  // Taken as signed, so 5 switches on, while 0 and 0xFFFFFFFF (-1) switch off.
  const LONG value = static_cast<LONG>(ReadUlong(data));
  return NT_SUCCESS(model->SetCoreSwitch(value > 0 ? 1 : 0)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------
// Extension: one control request to the device's interface, sent by the
// model's extension operations (VendorRead/VendorWrite) as a vendor request
// with the ExtensionRequest's code, value, index and length. The direction
// is the property's (GET reads, SET writes); the transfer never reaches past
// the data buffer the caller gave.

NTSTATUS ClassRequest(PIRP irp, PKSIDENTIFIER request, PVOID data, bool read) {
  CONTEXT_OR_FAIL(irp);
  // Asks for Model and not ReadyModel, so this handler does not insist on a started model.
  DeviceModel* model = self->Model();
  if (!model) return STATUS_UNSUCCESSFUL;
  if (!request || !data) return STATUS_INVALID_PARAMETER;
  DriverControl::ExtensionRequest extension;
  std::memcpy(&extension, request, sizeof extension);
  if (extension.Magic != DriverControl::kExtensionMagic) return STATUS_UNSUCCESSFUL;
  const ULONG room = DataLength(irp);
  // TransferLength comes from the caller and has two limits: the data buffer really given and the
  // fixed size of the extension's data.
  if (extension.TransferLength > room || extension.TransferLength > kExtensionDataSize ||
      RequestLength(irp) < sizeof extension)
    return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = read ? model->ExtensionGet(request, data) : model->ExtensionSet(request, data);
  if (read) irp->IoStatus.Information = NT_SUCCESS(status) ? room : 0;
  return status;
}

NTSTATUS GetClassRequest(PIRP irp, PKSIDENTIFIER request, PVOID data) { return ClassRequest(irp, request, data, true); }
NTSTATUS SetClassRequest(PIRP irp, PKSIDENTIFIER request, PVOID data) { return ClassRequest(irp, request, data, false); }

// ---------------------------------------------------------------------------
// Tables

constexpr ULONG kProp = sizeof(PropertyHeader);
constexpr ULONG kIndexed = sizeof(IndexedProperty);

// KS finds a row by its id and checks the least request and data lengths before it calls a
// handler, which is why the handlers copy fixed-size records without a length check. A null
// handler makes that direction unsupported. Rows whose handler calls RequestIndex need kIndexed,
// or the index would be read past the request.
const KSPROPERTY_ITEM kDriverControlItems[] = {
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_DEVICE_INFO, &GetDeviceInfo, nullptr, kProp, sizeof(DeviceInfoBlock)),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_VERSION, &GetVersion, nullptr, kProp, sizeof(DriverVersionRecord)),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_CLIENT_FLAG, nullptr, &SetClientFlag, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE, &GetSampleRate, &SetSampleRate, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, &GetBufferSize, &SetBufferSize, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_RESET_EVENT, nullptr, &SetResetEvent, kProp, sizeof(ResetEventRecord)),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_RELEASE_RESET_EVENT, nullptr, &SetReleaseResetEvent, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_STREAMING, &GetStreaming, nullptr, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_CLOCK_STATUS, &GetClockStatus, nullptr, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_DEVICE_MODE, nullptr, &SetDeviceMode, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_CLOCK_SELECTION, &GetClockSelection, &SetClockSelection, kProp,
         sizeof(ClockSelectionRecord)),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_CLOCK_SOURCE_DESCRIPTOR, &GetClockSourceDescriptor, nullptr, kIndexed,
         sizeof(ClockSourceDescriptor)),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_RATE_LIST, &GetRateList, nullptr, kProp, sizeof(RateListHeader)),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_RATE_LIST_ENTRY, &GetRateListEntry, nullptr, kIndexed, sizeof(RateListEntry)),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_RESERVED16, nullptr, &SetReserved16, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_MODEL_FLAG, &GetModelFlag, nullptr, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_CORE_FLAG, &GetCoreFlag, nullptr, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_BLOCK1024, &GetBlock1024, nullptr, kProp, kDeviceBlockBytes),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_VALUE20, &GetValue20, nullptr, kProp, kValueSize),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_VALUE_MATRIX, &GetValueMatrix, &SetValueMatrix, kProp, sizeof(ValueMatrixBlock)),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_COUNTERS_A, &GetCountersA, nullptr, kProp, sizeof(CounterBlock)),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_COUNTERS_B, &GetCountersB, nullptr, kProp, sizeof(CounterBlock)),
    ControlPropertyItem(KSPROPERTY_DRIVERCONTROL_CORE_SWITCH, &GetCoreSwitch, &SetCoreSwitch, kProp, kValueSize),
};

// One id serves both directions: GET reads from the device and SET writes to it. The request part
// is the whole ExtensionRequest, not just a property header.
const KSPROPERTY_ITEM kExtensionItems[] = {
    ControlPropertyItem(KSPROPERTY_EXTENSION_CLASS_REQUEST, &GetClassRequest, &SetClassRequest, sizeof(DriverControl::ExtensionRequest),
         kExtensionDataSize),
};

// The counts come from the arrays themselves, so a new row needs no second edit. The stream and
// MIDI client tables are defined outside this file's own code and served through the same filter.
const KSPROPERTY_SET kControlPropertySets[] = {
    {&KSPROPSETID_DriverControl, ULONG(std::size(kDriverControlItems)), kDriverControlItems, 0, nullptr},
    {&KSPROPSETID_StreamClient, ULONG(std::size(kStreamClientProperties)), kStreamClientProperties, 0, nullptr},
    {&KSPROPSETID_Extension, ULONG(std::size(kExtensionItems)), kExtensionItems, 0, nullptr},
    {&KSPROPSETID_MidiClient, ULONG(std::size(kMidiClientProperties)), kMidiClientProperties, 0, nullptr},
};

// With no add or remove handler, AVStream keeps the enabled events in the filter's own list.
const KSEVENT_ITEM kChangeEvent[] = {{KSEVENT_DRIVERCONTROL_CHANGE, kEventDataSize, 0, nullptr, nullptr, nullptr}};

// The same item stands under three set ids, and these are separate events: RaiseControlEvent
// raises the driver-control one, which does not wake a client that listens on another set.
const KSEVENT_SET kControlEventSets[] = {
    {&KSEVENTSETID_DriverControl, 1, kChangeEvent},
    {&KSEVENTSETID_Extension, 1, kChangeEvent},
    {&KSEVENTSETID_MidiClient, 1, kChangeEvent},
};

// There are no methods, yet the item size is still given, as for the other two kinds.
const KSAUTOMATION_TABLE kControlAutomation = {ULONG(std::size(kControlPropertySets)),
                                               sizeof(KSPROPERTY_ITEM),
                                               kControlPropertySets,
                                               0,
                                               sizeof(KSMETHOD_ITEM),
                                               nullptr,
                                               ULONG(std::size(kControlEventSets)),
                                               sizeof(KSEVENT_ITEM),
                                               kControlEventSets,
                                               nullptr};

// There is no process or reset routine, because the filter handles requests only and moves no
// stream data.
const KSFILTER_DISPATCH kControlDispatch = {&ControlFilterCreate, &ControlFilterClose, nullptr, nullptr};

const KSPIN_INTERFACE kControlInterface = {{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}};
const KSPIN_MEDIUM kControlMedium = {{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}};
// Not const, because the range array below holds pointers to non-const KSDATARANGE.
KSDATARANGE gControlRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                              KSDATAFORMAT_SPECIFIER_NONE}};
const PKSDATARANGE kControlRanges[] = {&gControlRange};

// Fields not set here stay zero, among them the number of possible instances. Together with
// KSPIN_COMMUNICATION_NONE this makes the pin a mere description that no client can open.
KSPIN_DESCRIPTOR_EX ControlPin() {
  KSPIN_DESCRIPTOR_EX pin{};
  pin.PinDescriptor.InterfacesCount = 1;
  pin.PinDescriptor.Interfaces = &kControlInterface;
  pin.PinDescriptor.MediumsCount = 1;
  pin.PinDescriptor.Mediums = &kControlMedium;
  pin.PinDescriptor.DataRangesCount = 1;
  pin.PinDescriptor.DataRanges = kControlRanges;
  pin.PinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
  pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
  pin.PinDescriptor.Category = &KSCATEGORY_AUDIO;
  return pin;
}
const KSPIN_DESCRIPTOR_EX kControlPins[] = {ControlPin()};
const GUID kControlCategories[] = {KSCATEGORY_TOPOLOGY};

}  // namespace

// Its address is also the mark of a control filter: FromFilter compares it with the filter's
// descriptor, so a filter built from a copy of this structure would get no context.
const KSFILTER_DESCRIPTOR kControlFilterDescriptor = {&kControlDispatch,
                                                      &kControlAutomation,
                                                      KSFILTER_DESCRIPTOR_VERSION,
                                                      0,
                                                      &KSNAME_DriverControlFilter,
                                                      1,
                                                      sizeof(KSPIN_DESCRIPTOR_EX),
                                                      kControlPins,
                                                      1,
                                                      kControlCategories,
                                                      0,
                                                      sizeof(KSNODE_DESCRIPTOR),
                                                      nullptr,
                                                      0,
                                                      nullptr,
                                                      nullptr};

// ---------------------------------------------------------------------------
// The open's context

ControlFilterContext::ControlFilterContext(PKSFILTER f, DeviceObject* d) : filter(f), device(d) {
  // A constructor cannot report failure: when the allocation fails, stream stays null and Create
  // turns that into an error. A device without an audio interface has no stream either, and there
  // this is no error.
  if (AudioInterface* audio = Audio()) {
    if (void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ControlStreamClient), kTagControlFilter))
      stream = new (memory) ControlStreamClient(audio, this);
  }
}

// Runs when the filter's bag is emptied after Close, and also for a Create that failed. The list
// node is not freed here; Close or the failing Create does that. In both cases node is null by
// now, so ReleaseResetEvent only drops the reference.
ControlFilterContext::~ControlFilterContext() {
  if (midiClient) {
    delete midiClient;
    midiClient = nullptr;
  }
  RaiseControlEvent();
  ReleaseResetEvent(this);
  if (stream) {
    // The device lets go of the context while its stream still exists; only then is the stream
    // destroyed and freed.
    device->CloseClientContext(this);
    stream->~ControlStreamClient();
    ExFreePoolWithTag(stream, kTagControlFilter);
    stream = nullptr;
  }
}

// The descriptor is compared before the cast, since the Context of another kind of filter would be
// a different type. The answer is also null for an open whose Create has not stored its context.
ControlFilterContext* ControlFilterContext::FromFilter(PKSFILTER f) {
  return f && f->Descriptor == &kControlFilterDescriptor ? static_cast<ControlFilterContext*>(f->Context) : nullptr;
}

ControlFilterContext* ControlFilterContext::FromIrp(PIRP irp) { return FromFilter(KsGetFilterFromIrp(irp)); }

ControlStreamClient* ControlStreamClientFromIrp(PIRP irp) {
  ControlFilterContext* context = ControlFilterContext::FromIrp(irp);
  // Null has two meanings here: not a control filter, or an open without a stream.
  return context ? context->stream : nullptr;
}

DeviceModel* ControlFilterContext::ReadyModel() const {
  DeviceModel* model = Model();
  return model && model->IsStarted() ? model : nullptr;
}

HANDLE ControlFilterContext::ReadHandle(PIRP irp, const void* data) {
  // A 32-bit process passes a 4-byte handle, and reading 8 bytes would take in whatever follows
  // it. It is sign-extended, so 0xFFFFFFFE becomes 0xFFFFFFFFFFFFFFFE on a 64-bit system.
  if (IoIs32bitProcess(irp)) {
    LONG narrow = 0;
    std::memcpy(&narrow, data, sizeof narrow);
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(narrow));
  }
  ULONG64 wide = 0;
  std::memcpy(&wide, data, sizeof wide);
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(wide));
}

ULONG ControlFilterContext::BufferSize() const {
  // The open's own size counts only while its stream has a client file and the size is not zero;
  // otherwise the device's size applies.
  return stream && stream->ClientFile() && ownBufferSize ? ownBufferSize : device->bufferSize;
}

// The device's list entry shows the open's client record (IsDirectClientActive).
void ControlFilterContext::OnClientRecord(ClientRecord* record) {
  // There is no node before Create has attached it or after Close has freed it, and then there is
  // no list entry to update.
  if (!node) return;
  // A walk that saw the record has ended before it goes.
  QueuedLock list(&device->controlListLock);
  node->directClient = record;
}

bool ControlFilterContext::IsPnpStarted() { return device->state == kPnpStarted; }
bool ControlFilterContext::IsModelStarted() { return device->IsDeviceStarted(); }
ULONG ControlFilterContext::PollClockStatus() {
  DeviceModel* model = Model();
  // Without a model the status is 0, the same value GetClockStatus gives for an unknown one.
  return model ? model->PollClockStatus() : 0;
}
void ControlFilterContext::RaiseControlEvent() { device->RaiseDriverEvent(KSEVENTSETID_DriverControl); }
ULONG ControlFilterContext::DriverBufferSize() { return device->bufferSize; }

// The description's per-rate value is the smallest size; the model's value
// for the rate is the step between sizes.
void ControlFilterContext::GetBufferLimits(ULONG* minimum, ULONG* maximum, LONG* granularity) {
  device->GetBufferLimits(minimum, maximum, granularity);
}

// ---------------------------------------------------------------------------
// Device-wide settings (defined here, beside the rate view they read)

void DeviceObject::GetBufferLimits(ULONG* minimum, ULONG* maximum, LONG* granularity) {
  // Without a model all three limits are 0. Each output pointer may be null if the caller does not
  // want that value.
  ULONG low = 0, high = 0;
  LONG step = 0;
  if (model) {
    const RateView view = ReadRates(model);
    // The index may come from a newer configuration than the array, so it is checked first. With
    // per-rate values {64, 128} and index 1 the minimum is 128; without the array it stays 0.
    if (view.config.perRateValues && view.currentIndex < view.RateCount())
      low = view.config.perRateValues[view.currentIndex];
    high = view.config.maximumBufferSize;
    step = static_cast<LONG>(model->GetPerRateValue(view.currentIndex));
  }
  if (minimum) *minimum = low;
  if (maximum) *maximum = high;
  if (granularity) *granularity = step;
}

NTSTATUS DeviceObject::SetSampleRateFor(ControlFilterContext* context, ULONG rate) {
  // Needs the audio interface as well as a started model, because the switch itself goes through
  // the interface.
  if (!audio || !model || !model->IsStarted()) return STATUS_UNSUCCESSFUL;
  StreamSnapshot snapshot;
  audio->CopySnapshot(&snapshot);
  const ULONG count = snapshot.record.rateCount < kMaxRingBlocks ? snapshot.record.rateCount : kMaxRingBlocks;
  // Starting at count means not found. With rates 44100, 48000 and 96000, a request for 48000
  // gives index 1, while 88200 leaves it at 3 and is refused below.
  ULONG index = count;
  for (ULONG i = 0; i < count; ++i) {
    if (snapshot.rates[i] == rate) {
      index = i;
      break;
    }
  }
  if (index >= count || !model->CanSampleRate(rate)) return STATUS_UNSUCCESSFUL;
  // The wish is recorded for this open before the interface is asked, and this function does not
  // take it back if the switch fails.
  SetRequestedRate(context, rate);
  // The index is only meaningful in the snapshot's configuration, so that generation goes along
  // with it.
  ULONG generation = snapshot.record.generation;
  // The answer is the rate in force after the call, and any rate but the wanted one counts as
  // failure.
  if (audio->RateOrSelect(&generation, index) != rate) return STATUS_UNSUCCESSFUL;
  // The rate belongs to the whole device, so once it has changed, every listed open gets it as its
  // requested rate; otherwise an older wish would remain with another open.
  ForEachControlFilter(this, [rate](ControlFilterContext* open) { open->device->SetRequestedRate(open, rate); });
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Create and Close

namespace {
// Counterpart of the placement new in Create. The object bag calls it for a finished open, and
// Create calls it directly while it still owns the context.
void FreeContext(PVOID item) {
  auto* context = static_cast<ControlFilterContext*>(item);
  context->~ControlFilterContext();
  ExFreePoolWithTag(context, kTagControlFilter);
}
}  // namespace

NTSTATUS ControlFilterCreate(PKSFILTER filter, PIRP) {
  PKSDEVICE ksDevice = KsGetDevice(filter);
  DeviceObject* device = ksDevice ? DeviceObject::FromDevice(ksDevice) : nullptr;
  // Cleared before the first way out, so FromFilter answers null for an open that fails.
  filter->Context = nullptr;
  if (!device) return STATUS_UNSUCCESSFUL;
  // The list node first: an open that could not be listed would miss the
  // device's events and its reset signal.
  auto* node = static_cast<ControlClient*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ControlClient), kTagControlFilter));
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ControlFilterContext), kTagControlFilter);
  if (!memory) {
    ExFreePoolWithTag(node, kTagControlFilter);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(memory, 0, sizeof(ControlFilterContext));
  auto* context = new (memory) ControlFilterContext(filter, device);
  // Tells a failed stream allocation from a device that has no audio interface, where an open
  // without a stream is accepted.
  if (device->audio && !context->stream) {
    FreeContext(context);
    ExFreePoolWithTag(node, kTagControlFilter);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // KS wants the filter's control mutex held while its bag is changed.
  KsFilterAcquireControl(filter);
  // From here the bag owns the context: after success no path in Create or Close may free it. On
  // failure it is still ours and is freed with the node.
  NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, &FreeContext);
  KsFilterReleaseControl(filter);
  if (!NT_SUCCESS(status)) {
    FreeContext(context);
    ExFreePoolWithTag(node, kTagControlFilter);
    return status;
  }
  // Published only now, so a request cannot reach a context that is about to be freed by one of
  // the failures above.
  filter->Context = context;
  // Zeroed before it is listed, so a walk finds neither a reset event nor a client record until
  // one is set.
  std::memset(node, 0, sizeof *node);
  node->filter = filter;
  context->node = node;
  // The first open clears the event and the last close sets it, so a waiter on it can tell when no
  // control filter is open.
  if (InterlockedIncrement(&device->openControlFilters) == 1) KeClearEvent(&device->noControlFilterOpen);
  // The list changes only with both the mutex and the list lock held, so a walk that holds either
  // one finds the links stable. Fields of a node change under the list lock alone, so a walk that
  // uses them needs that lock. Close takes the two in the same order, mutex first; the reverse
  // could deadlock.
  KeWaitForSingleObject(&device->controlListMutex, Executive, KernelMode, FALSE, nullptr);
  {
    QueuedLock list(&device->controlListLock);
    InsertHeadList(&device->controlClients, &node->link);
  }
  KeReleaseMutex(&device->controlListMutex, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS ControlFilterClose(PKSFILTER filter, PIRP) {
  ControlFilterContext* context = ControlFilterContext::FromFilter(filter);
  // With no context or no node there is nothing to unlink and the open was not counted, so the
  // counter must not be touched.
  if (!context || !context->node) return STATUS_SUCCESS;
  DeviceObject* device = context->device;
  KeWaitForSingleObject(&device->controlListMutex, Executive, KernelMode, FALSE, nullptr);
  {
    QueuedLock list(&device->controlListLock);
    RemoveEntryList(&context->node->link);
  }
  KeReleaseMutex(&device->controlListMutex, FALSE);
  // Freed only after it was unlinked under both locks, when no walk can still be standing on it.
  // Clearing the pointer tells the destructor and OnClientRecord that the entry is gone; the
  // context itself stays until the bag frees it.
  ExFreePoolWithTag(context->node, kTagControlFilter);
  context->node = nullptr;
  // Signalled last, when this open's node is already out of the list and freed.
  if (InterlockedDecrement(&device->openControlFilters) == 0) KeSetEvent(&device->noControlFilterOpen, 0, FALSE);
  return STATUS_SUCCESS;
}
