/*
 * Carries the stream requests of an audio host from the property layer to the direct client
 * stream, and looks after the locked memory that stream works on. The GET and SET handlers meet in
 * Handle, which sends the ids the device model can answer to StreamClientModelProperty and the
 * others to the open's ControlStreamClient. There Property checks the size and the model's state
 * before it dispatches on id and direction. Mapping locks the host's pages first and then hands
 * their system addresses to direct_; releasing runs the other way round, so that direct_ lets go
 * before the pages are unlocked.
 */
#include "ControlFilterStream.h"

#include <cstring>

#include "ControlFilter.h"
#include "DeviceModel.h"

namespace {

using namespace DriverControl;

// Information is the number of reply bytes the I/O manager reports to the requester. Without an
// IRP only the data itself is delivered.
void Reply(PIRP irp, ULONG bytes) {
  if (irp) irp->IoStatus.Information = bytes;
}

// Selects the record layout: pointers and handles take 8 bytes in a 64-bit process's records and 4
// in a 32-bit one's.
bool IsWideCaller(PIRP irp) { return !IoIs32bitProcess(irp); }

// The copy puts no alignment demand on the source. The caller must already have checked that four
// bytes are there.
ULONG ReadValue(const void* data) {
  ULONG v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

}  // namespace

ControlStreamClient::ControlStreamClient(AudioInterface* audio, DirectClientDevice* device)
    : device_(device), direct_(audio, device) {}

ControlStreamClient::~ControlStreamClient() { Close(); }

void ControlStreamClient::Close() {
  // The direct client removes its client stream before the host's memory is
  // unlocked.
  direct_.Close();
  // Unlock clears its entries, so a Close followed by the destructor finds no page left to unlock
  // a second time.
  Unlock(mdls_[0]);
  Unlock(mdls_[1]);
}

// Stores the pointer without taking a reference, so it serves to identify the open and does not
// keep the file object alive.
void ControlStreamClient::RememberFile(PIRP irp) {
  if (irp) clientFile_ = IoGetCurrentIrpStackLocation(irp)->FileObject;
}

// Takes one direction's row of mdls_. MmUnlockPages also drops the system mapping, so the
// addresses given to direct_ are dead afterwards; direct_ must have released them first. Empty
// slots are skipped, which lets this undo a half-finished MapBuffers.
void ControlStreamClient::Unlock(PMDL* mdls) {
  for (ULONG i = 0; i < kDirectBufferSlots; ++i) {
    if (!mdls[i]) continue;
    MmUnlockPages(mdls[i]);
    IoFreeMdl(mdls[i]);
    mdls[i] = nullptr;
  }
}

NTSTATUS ControlStreamClient::MapBuffers(PIRP irp, bool input, const void* data, ULONG dataLength) {
  // The file is remembered before the checks, so a request that fails below has still set
  // clientFile_.
  RememberFile(irp);
  // A 64-bit caller's record is twice the 32-bit one: the set's minimum only
  // covers the narrow form.
  const bool wide = IsWideCaller(irp);
  if (!data || dataLength < (wide ? sizeof(ClientBufferRecord) : sizeof(ClientBufferRecord32))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  // Both record forms are brought to this 64-bit table, indexed by channel and then half, so the
  // mapping below needs no second version.
  ULONG64 pointers[kDirectChannels][2];
  ULONG length;
  if (wide) {
    ClientBufferRecord record;
    std::memcpy(&record, data, sizeof record);
    std::memcpy(pointers, record.Buffers, sizeof pointers);
    length = record.HalfLength;
  } else {
    ClientBufferRecord32 record;
    std::memcpy(&record, data, sizeof record);
    // A 32-bit address of 0x80001000 becomes 0x0000000080001000. Sign extension would turn it into
    // a kernel-range address and the probe would reject it.
    for (ULONG c = 0; c < kDirectChannels; ++c) {
      for (ULONG h = 0; h < 2; ++h) pointers[c][h] = record.Buffers[c][h];  // pointers widen unsigned
    }
    length = record.HalfLength;
  }

  // These tests come before the length check and before mdls_ is touched. Locking over a direction
  // still in use would overwrite its MDL pointers and leak the locked pages. A repeated output
  // request therefore succeeds whatever its length and changes nothing, while a repeated input
  // request is refused.
  const ULONG flags = direct_.Flags();
  if (input && (flags & kDirectInputMapped)) return STATUS_UNSUCCESSFUL;
  if (!input && (flags & kDirectOutputMapped)) return STATUS_SUCCESS;  // the first set stays
  if (length < 4) return STATUS_INVALID_PARAMETER;

  PMDL* mdls = mdls_[input ? 0 : 1];
  BYTE* mapped[kDirectChannels][2] = {};
  NTSTATUS status = STATUS_SUCCESS;
  // A failure leaves the inner loop by break, and the status test then ends the outer one. An MDL
  // is entered in mdls only once it is locked and mapped; until then each failing step has to free
  // its own.
  for (ULONG c = 0; c < kDirectChannels && NT_SUCCESS(status); ++c) {
    for (ULONG h = 0; h < 2 && NT_SUCCESS(status); ++h) {
      // A null pointer marks a half the host does not supply. Its MDL slot and its mapped address
      // both stay null.
      if (!pointers[c][h]) continue;
      PVOID address = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(pointers[c][h]));
      PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
      if (!mdl) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      // This handler runs in the requester's thread, so the probe checks
      // the requester's own memory.
      __try {
        // Raises an exception instead of returning an error when the range is not valid user
        // memory. Write access is asked for in both directions, so read-only pages fail for output
        // buffers too.
        MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
      } __except (EXCEPTION_EXECUTE_HANDLER) {
        IoFreeMdl(mdl);
        status = STATUS_INVALID_USER_BUFFER;
        break;
      }
      // Gives an address valid in every process, which the streaming code needs once it runs
      // outside the requester's context. It returns null when system mappings run short.
      auto* system = static_cast<BYTE*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
      if (!system) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      // Half 1 of channel 3 lands in slot 1 * 20 + 3 = 23.
      mdls[h * kDirectChannels + c] = mdl;
      mapped[c][h] = system;
    }
  }
  if (NT_SUCCESS(status)) {
    status = input ? direct_.MapInputBuffers(mapped, length) : direct_.MapOutputBuffers(mapped, length);
  }
  // Covers a refusal by direct_ as well as a failed lock: the buffers locked so far are released,
  // so a failed request leaves no page pinned.
  if (!NT_SUCCESS(status)) Unlock(mdls);
  return status;
}

// The order matters: unlocking first would leave direct_ with addresses whose mapping is gone.
void ControlStreamClient::ReleaseBuffers(bool input) {
  if (input) {
    direct_.ReleaseInputBuffers();
  } else {
    direct_.ReleaseOutputBuffers();
  }
  Unlock(mdls_[input ? 0 : 1]);
}

NTSTATUS ControlStreamClient::RegisterEvents(PIRP irp, const void* data, ULONG dataLength) {
  RememberFile(irp);
  const bool wide = IsWideCaller(irp);
  if (!data || dataLength < (wide ? sizeof(NotifyEventPair) : sizeof(NotifyEventPair32))) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  HANDLE handles[2];
  if (wide) {
    NotifyEventPair pair;
    std::memcpy(&pair, data, sizeof pair);
    for (ULONG h = 0; h < 2; ++h) handles[h] = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(pair.Events[h]));
  } else {
    NotifyEventPair32 pair;
    std::memcpy(&pair, data, sizeof pair);
    // Handles widen by sign extension.
    for (ULONG h = 0; h < 2; ++h) {
      // Handle values are signed quantities in the 32-bit view: 0xFFFFFFFE becomes
      // 0xFFFFFFFFFFFFFFFE, and small handles keep their value.
      handles[h] = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(static_cast<LONG>(pair.Events[h])));
    }
  }
  return direct_.RegisterEvents(handles[0], handles[1]);
}

NTSTATUS ControlStreamClient::Property(PIRP irp, ULONG id, bool set, PVOID data, ULONG dataLength) {
  if (!data || dataLength < kValueSize) return STATUS_INVALID_PARAMETER;
  // Besides the reserved id, every request here needs the device model
  // started.
  if (id == KSPROPERTY_STREAMCLIENT_ACTIVE && !set) {
    // Answered ahead of the model check, so a host asking on a stopped device reads 0 instead of
    // getting an error.
    const ULONG active = direct_.Stream() && direct_.Started() ? 1 : 0;
    std::memcpy(data, &active, sizeof active);
    Reply(irp, sizeof active);
    return STATUS_SUCCESS;
  }
  if (id == KSPROPERTY_STREAMCLIENT_RESERVED2 || !device_ || !device_->IsModelStarted()) return STATUS_UNSUCCESSFUL;

  switch (id) {
    case KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS:
    case KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS:
      // Here and below, a request in the unsupported direction breaks out to the common
      // STATUS_UNSUCCESSFUL at the end.
      if (!set) break;
      return MapBuffers(irp, id == KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, data, dataLength);
    case KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS:
      if (!set) break;
      return RegisterEvents(irp, data, dataLength);
    case KSPROPERTY_STREAMCLIENT_RELEASE_NOTIFY_EVENTS:
      if (!set) break;
      // Giving up the events also records the caller's file object, just as registering them does.
      RememberFile(irp);
      direct_.ReleaseEvents();
      return STATUS_SUCCESS;
    case KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS:
    case KSPROPERTY_STREAMCLIENT_RELEASE_OUTPUT_BUFFERS:
      if (!set) break;
      ReleaseBuffers(id == KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS);
      return STATUS_SUCCESS;
    case KSPROPERTY_STREAMCLIENT_BUFFER_DONE:
      if (!set) break;
      return direct_.BufferDone(ReadValue(data));
    case KSPROPERTY_STREAMCLIENT_START:
      if (!set) break;
      return direct_.Start();
    case KSPROPERTY_STREAMCLIENT_STOP:
      if (!set) break;
      return direct_.Stop();
    case KSPROPERTY_STREAMCLIENT_STATUS: {
      if (set) break;
      const ULONG bits = direct_.Status();
      std::memcpy(data, &bits, sizeof bits);
      Reply(irp, sizeof bits);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_STREAMCLIENT_WAIT:
      if (set) break;
      // Information must be set before the IRP is handed over. Once pended it may be completed on
      // another thread, and touching it after PendWait could hit a freed IRP.
      Reply(irp, 0);
      return direct_.PendWait(irp);
    case KSPROPERTY_STREAMCLIENT_RELEASE_WAIT:
      if (!set) break;
      return direct_.ReleaseWait();
    case KSPROPERTY_STREAMCLIENT_POSITION: {
      if (set || dataLength < sizeof(StreamPosition)) break;
      StreamPosition position{};
      LARGE_INTEGER frequency;
      const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
      // In 100-ns units, split so the product cannot overflow.
      const ULONG64 ticks = ULONG64(now.QuadPart), hz = frequency.QuadPart > 0 ? ULONG64(frequency.QuadPart) : 1;
      // With 7,500,000 ticks at 3,000,000 Hz the whole seconds give 2 * 10,000,000 and the
      // remaining 1,500,000 ticks give 5,000,000, together 25,000,000 units or 2.5 s.
      position.Time = ticks / hz * 10000000ull + ticks % hz * 10000000ull / hz;
      position.Position = direct_.Position();
      std::memcpy(data, &position, sizeof position);
      Reply(irp, sizeof position);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_STREAMCLIENT_BUFFER_SIZES: {
      if (set || dataLength < sizeof(BufferSizes)) break;
      BufferSizes sizes{};
      LONG granularity = 0;
      device_->GetBufferLimits(&sizes.Minimum, &sizes.Maximum, &granularity);
      sizes.Preferred = device_->DriverBufferSize();
      sizes.Granularity = static_cast<ULONG>(granularity);
      std::memcpy(data, &sizes, sizeof sizes);
      Reply(irp, sizeof sizes);
      return STATUS_SUCCESS;
    }
    default:
      break;
  }
  return STATUS_UNSUCCESSFUL;
}

// Must list the same ids that StreamClientModelProperty handles: an id missing here would go to
// ControlStreamClient::Property, whose switch has no case for it.
bool IsStreamClientModelProperty(ULONG id) {
  switch (id) {
    case KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES:
    case KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO:
    case KSPROPERTY_STREAMCLIENT_OUTPUT_CHANNEL_INFO:
    case KSPROPERTY_STREAMCLIENT_CAN_SAMPLE_RATE:
    case KSPROPERTY_STREAMCLIENT_LATENCIES:
      return true;
    default:
      return false;
  }
}

NTSTATUS StreamClientModelProperty(DeviceModel* model, ULONG bufferFrames, PIRP irp, ULONG id, bool set, ULONG index,
                                   PVOID data, ULONG dataLength) {
  if (!data) return STATUS_INVALID_PARAMETER;
  if (id == KSPROPERTY_STREAMCLIENT_LATENCIES) {
    // Without a model the request succeeds and writes nothing.
    if (set || dataLength < sizeof(StreamLatencies)) return STATUS_UNSUCCESSFUL;
    Reply(irp, 0);
    if (!model) return STATUS_SUCCESS;
    StreamLatencies latencies{};
    // The figures are copied out and their size reported whatever the status, so both fields start
    // at zero in case GetLatencies leaves them unwritten.
    const NTSTATUS status =
        model->GetLatencies(model->GetSampleRate(), bufferFrames, &latencies.Input, &latencies.Output);
    std::memcpy(data, &latencies, sizeof latencies);
    Reply(irp, sizeof latencies);
    return status;
  }
  if (!model) return STATUS_UNSUCCESSFUL;
  switch (id) {
    case KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES: {
      if (dataLength < sizeof(DriverControl::ClockSourceList)) break;
      // The SET passes the same record as the GET but uses just the four bytes at offset 4 as the
      // source to select.
      if (set) return model->SelectClockSource(ReadValue(static_cast<const BYTE*>(data) + 4));
      DriverControl::ClockSourceList list{};
      model->GetClockSources(&list);
      std::memcpy(data, &list, sizeof list);
      Reply(irp, sizeof list);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO:
    case KSPROPERTY_STREAMCLIENT_OUTPUT_CHANNEL_INFO: {
      if (set || dataLength < sizeof(ChannelInfoRecord)) break;
      StreamConfiguration config{};
      model->GetStreamConfiguration(&config);
      const bool input = id == KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO;
      const ULONG count = input ? config.clientCaptureChannelCount : config.clientRenderChannelCount;
      const ULONG* kinds = input ? config.inputChannelTypes : config.outputChannelTypes;
      const WCHAR* const* names = input ? config.inputChannelNames : config.outputChannelNames;
      // This bound protects the reads of kinds[index] and names[index] below.
      if (index >= count) break;
      ChannelInfoRecord record{};
      // The group: how often the kind changes from channel 0 up to this one.
      for (ULONG c = 1; kinds && c <= index; ++c) record.Group += kinds[c] != kinds[c - 1];
      if (names && names[index]) {
        // Longer names are cut after 32 characters. The record starts zeroed, so what a short name
        // leaves over reads as zeros.
        for (ULONG i = 0; i < 32 && names[index][i]; ++i) record.Name[i] = names[index][i];
      }
      std::memcpy(data, &record, sizeof record);
      Reply(irp, sizeof record);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_STREAMCLIENT_CAN_SAMPLE_RATE:
      if (!set) break;
      // The answer is the status itself; no data is written back.
      return model->CanSampleRate(ReadValue(data)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    default:
      break;
  }
  return STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------
// The property set

namespace {

NTSTATUS Handle(PIRP irp, PKSIDENTIFIER request, PVOID data, bool set) {
  if (!irp) return STATUS_INVALID_PARAMETER_1;
  // Kernel-streaming properties carry their value in the output buffer for SET as well as GET, so
  // this one length serves both.
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  if (IsStreamClientModelProperty(request->Id)) {
    // The model's requests need the open's context but not its stream client.
    ControlFilterContext* context = ControlFilterContext::FromIrp(irp);
    if (!context) return STATUS_INVALID_PARAMETER_1;
    // An indexed request's index follows the property (the set's minimum
    // property length keeps it inside the copy).
    ULONG index = 0;
    if (request->Id == KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO ||
        request->Id == KSPROPERTY_STREAMCLIENT_OUTPUT_CHANNEL_INFO) {
      // Read for the two channel-information ids alone, since the other ids have a smaller minimum
      // property length and may end before this field.
      index = ReadValue(&reinterpret_cast<const IndexedProperty*>(request)->Index);
    }
    return StreamClientModelProperty(context->Model(), context->device ? context->BufferSize() : 0, irp,
                                     request->Id, set, index, data, length);
  }
  ControlStreamClient* client = ControlStreamClientFromIrp(irp);
  if (!client) return STATUS_INVALID_PARAMETER_1;
  return client->Property(irp, request->Id, set, data, length);
}

// The direction is carried solely by which handler was called; Handle passes it on as `set`.
NTSTATUS Get(PIRP irp, PKSIDENTIFIER request, PVOID data) { return Handle(irp, request, data, false); }
NTSTATUS Set(PIRP irp, PKSIDENTIFIER request, PVOID data) { return Handle(irp, request, data, true); }

// A direction that is switched off gets a null handler, so such a request does not reach Handle.
constexpr KSPROPERTY_ITEM Item(ULONG id, bool get, bool set, ULONG minProperty, ULONG minData) {
  return ControlPropertyItem(id, get ? &Get : nullptr, set ? &Set : nullptr, minProperty, minData);
}

}  // namespace

// The buffer records' minimum is the 32-bit caller's 164 bytes; a 64-bit
// caller's 328 are required by the handler.
const KSPROPERTY_ITEM kStreamClientProperties[21] = {
    Item(KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES, true, true, 24, sizeof(DriverControl::ClockSourceList)),
    Item(KSPROPERTY_STREAMCLIENT_ACTIVE, true, false, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_RESERVED2, true, true, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, false, true, 24, sizeof(ClientBufferRecord32)),
    Item(KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS, false, true, 24, sizeof(ClientBufferRecord32)),
    Item(KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS, false, true, 24, sizeof(NotifyEventPair)),
    Item(KSPROPERTY_STREAMCLIENT_RELEASE_NOTIFY_EVENTS, false, true, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS, false, true, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_RELEASE_OUTPUT_BUFFERS, false, true, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_BUFFER_DONE, false, true, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_START, false, true, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_STOP, false, true, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_STATUS, true, false, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_WAIT, true, false, 24, 24),
    Item(KSPROPERTY_STREAMCLIENT_RELEASE_WAIT, false, true, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_POSITION, true, false, 24, sizeof(StreamPosition)),
    Item(KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO, true, false, 32, sizeof(ChannelInfoRecord)),
    Item(KSPROPERTY_STREAMCLIENT_OUTPUT_CHANNEL_INFO, true, false, 32, sizeof(ChannelInfoRecord)),
    Item(KSPROPERTY_STREAMCLIENT_CAN_SAMPLE_RATE, false, true, 24, 4),
    Item(KSPROPERTY_STREAMCLIENT_LATENCIES, true, false, 24, sizeof(StreamLatencies)),
    Item(KSPROPERTY_STREAMCLIENT_BUFFER_SIZES, true, false, 24, sizeof(BufferSizes)),
};
