// The request operations on the driver's control filter, and the ASIO
// system time.
#include <cstring>

#include "AsioMultiDevice.h"
#include "mmsystem.h"

namespace Vantor {

using namespace DriverControl;

ASIOTimeStamp GetAsioSystemTime() {
  double nanos = static_cast<double>(timeGetTime()) * 1000000.0;
  const double kWord = 4294967296.0;
  double high = static_cast<double>(static_cast<ULONG>(nanos / kWord));
  ASIOTimeStamp stamp;
  stamp.hi = static_cast<ULONG>(high);
  stamp.lo = static_cast<ULONG>(nanos - high * kWord);
  return stamp;
}

bool AsioMultiDevice::Request(int slot, const GUID& set, ULONG id, ULONG flags, void* data, ULONG size) {
  if (!ValidSlot(slot)) return false;
  PropertyHeader property{};
  property.Set = set;
  property.Id = id;
  property.Flags = flags;
  return slots_[slot].handle.PropertyCall(&property, sizeof property, data, size);
}

bool AsioMultiDevice::IndexedRequest(int slot, const GUID& set, ULONG id, void* data, ULONG size, ULONG index) {
  if (!ValidSlot(slot)) return false;
  IndexedProperty property{};
  property.Property.Set = set;
  property.Property.Id = id;
  property.Property.Flags = KSPROPERTY_TYPE_GET;
  property.Index = index;
  return slots_[slot].handle.PropertyCall(&property, sizeof property, data, size);
}

bool AsioMultiDevice::SetValue(int slot, const GUID& set, ULONG id, ULONG value) {
  return Request(slot, set, id, KSPROPERTY_TYPE_SET, &value, sizeof value);
}

bool AsioMultiDevice::KsGetDeviceInfo(int slot, DeviceInfoBlock* info) {
  return Request(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_DEVICE_INFO, KSPROPERTY_TYPE_GET, info,
                 sizeof *info);
}
bool AsioMultiDevice::KsGetVersion(int slot, DriverVersionRecord* version) {
  return Request(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_VERSION, KSPROPERTY_TYPE_GET, version,
                 sizeof *version);
}
bool AsioMultiDevice::KsSetClientFlag(int slot) {
  return SetValue(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_CLIENT_FLAG, 1);
}
bool AsioMultiDevice::KsSetSampleRate(int slot, ULONG rate) {
  return SetValue(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE, rate);
}
bool AsioMultiDevice::KsGetSampleRate(int slot, ULONG* rate) {
  return Request(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE, KSPROPERTY_TYPE_GET, rate,
                 sizeof *rate);
}
bool AsioMultiDevice::KsSetBufferSize(int slot, ULONG frames) {
  return SetValue(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, frames);
}
bool AsioMultiDevice::KsGetBufferSize(int slot, ULONG* frames) {
  return Request(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, KSPROPERTY_TYPE_GET, frames,
                 sizeof *frames);
}
bool AsioMultiDevice::KsSetResetEvent(int slot, HANDLE event) {
  // Always the 8-byte record the driver requires, the handle sign-extended
  // (as a 32-bit build's handle would be).
  ResetEventRecord record{static_cast<ULONG64>(static_cast<LONG64>(reinterpret_cast<LONG_PTR>(event)))};
  return Request(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_RESET_EVENT, KSPROPERTY_TYPE_SET, &record,
                 sizeof record);
}
bool AsioMultiDevice::KsReleaseResetEvent(int slot) {
  return SetValue(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_RELEASE_RESET_EVENT, 1);
}
bool AsioMultiDevice::KsGetClockStatus(int slot, ULONG* status) {
  return Request(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_CLOCK_STATUS, KSPROPERTY_TYPE_GET, status,
                 sizeof *status);
}
bool AsioMultiDevice::KsGetRateList(int slot, RateListHeader* header) {
  return Request(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_RATE_LIST, KSPROPERTY_TYPE_GET, header,
                 sizeof *header);
}
bool AsioMultiDevice::KsGetRateListEntry(int slot, ULONG index, RateListEntry* entry) {
  return IndexedRequest(slot, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_RATE_LIST_ENTRY, entry,
                        sizeof *entry, index);
}
bool AsioMultiDevice::KsGetClockSources(int slot, ClockSourceList* list) {
  return Request(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES, KSPROPERTY_TYPE_GET, list,
                 sizeof *list);
}
bool AsioMultiDevice::KsSetClockSource(int slot, ULONG index) {
  ClockSourceList list{};
  list.Entries[0].Index = index;  // word 1 of the record
  return Request(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES, KSPROPERTY_TYPE_SET, &list,
                 sizeof list);
}
namespace {
// The buffer record in the caller's own form: a 32-bit build sends 4-byte
// pointers (164 bytes), which the driver widens.
#if INTPTR_MAX == INT32_MAX
ClientBufferRecord32 CallerForm(const ClientBufferRecord& wide) {
  ClientBufferRecord32 narrow{};
  for (ULONG c = 0; c < kBufferRecordChannels; ++c)
    for (int h = 0; h < 2; ++h) narrow.Buffers[c][h] = static_cast<ULONG>(wide.Buffers[c][h]);
  narrow.HalfLength = wide.HalfLength;
  return narrow;
}
#else
const ClientBufferRecord& CallerForm(const ClientBufferRecord& wide) { return wide; }
#endif
}  // namespace

bool AsioMultiDevice::KsSetInputBuffers(int slot, ClientBufferRecord* record) {
  auto sent = CallerForm(*record);
  return Request(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, KSPROPERTY_TYPE_SET,
                 const_cast<void*>(static_cast<const void*>(&sent)), sizeof sent);
}
bool AsioMultiDevice::KsSetOutputBuffers(int slot, ClientBufferRecord* record) {
  auto sent = CallerForm(*record);
  return Request(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS, KSPROPERTY_TYPE_SET,
                 const_cast<void*>(static_cast<const void*>(&sent)), sizeof sent);
}
bool AsioMultiDevice::KsSetNotifyEvents(int slot, HANDLE half0, HANDLE half1) {
#if INTPTR_MAX == INT32_MAX
  // A 32-bit build puts its two 4-byte handles in the first 8 of the 16 bytes.
  NotifyEventPair pair{};
  NotifyEventPair32 narrow{{static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(half0)),
                            static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(half1))}};
  std::memcpy(&pair, &narrow, sizeof narrow);
#else
  NotifyEventPair pair{{static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(half0)),
                        static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(half1))}};
#endif
  return Request(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS, KSPROPERTY_TYPE_SET, &pair,
                 sizeof pair);
}
bool AsioMultiDevice::KsReleaseNotifyEvents(int slot) {
  return SetValue(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_RELEASE_NOTIFY_EVENTS, 1);
}
bool AsioMultiDevice::KsReleaseInputBuffers(int slot) {
  return SetValue(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS, 1);
}
bool AsioMultiDevice::KsReleaseOutputBuffers(int slot) {
  return SetValue(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_RELEASE_OUTPUT_BUFFERS, 1);
}
bool AsioMultiDevice::KsBufferDone(int slot, ULONG half) {
  return SetValue(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_BUFFER_DONE, half ? 1u : 0u);
}
bool AsioMultiDevice::KsStart(int slot) {
  return SetValue(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_START, 1);
}
bool AsioMultiDevice::KsStop(int slot) {
  return SetValue(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_STOP, 1);
}
bool AsioMultiDevice::KsGetStatus(int slot, ULONG* bits) {
  return Request(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_STATUS, KSPROPERTY_TYPE_GET, bits,
                 sizeof *bits);
}
bool AsioMultiDevice::KsGetPosition(int slot, StreamPosition* position) {
  return Request(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_POSITION, KSPROPERTY_TYPE_GET, position,
                 sizeof *position);
}
bool AsioMultiDevice::KsCanSampleRate(int slot, ULONG rate) {
  return SetValue(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_CAN_SAMPLE_RATE, rate);
}
bool AsioMultiDevice::KsGetLatencies(int slot, StreamLatencies* latencies) {
  return Request(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_LATENCIES, KSPROPERTY_TYPE_GET, latencies,
                 sizeof *latencies);
}
bool AsioMultiDevice::KsGetBufferSizes(int slot, BufferSizes* sizes) {
  return Request(slot, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_BUFFER_SIZES, KSPROPERTY_TYPE_GET, sizes,
                 sizeof *sizes);
}

bool AsioMultiDevice::ChannelInfo(Direction direction, int channel, char* name, ULONG* group) {
  if (name) name[0] = 0;
  bool input = direction == Direction::Input;
  if (channel < 0 || channel >= kMaxChannels) return false;
  const ChannelMapEntry& entry = input ? inputMap_[channel] : outputMap_[channel];
  if (!entry.handle || !ValidSlot(entry.slot)) return false;
  IndexedProperty property{};
  property.Property.Set = KSPROPSETID_StreamClient;
  property.Property.Id =
      input ? KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO : KSPROPERTY_STREAMCLIENT_OUTPUT_CHANNEL_INFO;
  property.Property.Flags = KSPROPERTY_TYPE_GET;
  property.Index = entry.channel;
  ChannelInfoRecord record{};
  if (!entry.handle->PropertyCall(&property, sizeof property, &record, sizeof record)) return false;
  if (name) {
    int n = 0;
    while (n < 31 && n < 64 && record.Name[n] != 0) {
      name[n] = static_cast<char>(record.Name[n] & 0xFF);
      ++n;
    }
    name[n] = 0;
  }
  if (group) *group = record.Group;
  return true;
}

bool AsioMultiDevice::KsGetInputChannelInfo(int channel, char* name, ULONG* group) {
  return ChannelInfo(Direction::Input, channel, name, group);
}
bool AsioMultiDevice::KsGetOutputChannelInfo(int channel, char* name, ULONG* group) {
  return ChannelInfo(Direction::Output, channel, name, group);
}

}  // namespace Vantor
