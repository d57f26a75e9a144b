// The control filter's wire contract: the private property and event sets,
// their ids, and the layout of every request and reply, defined once for the
// driver (which serves them) and its user-mode clients (the ASIO driver).
//
// Every request is an IOCTL_KS_PROPERTY whose input begins with the 24-byte
// property header {set GUID, id, flags}; an indexed request appends one
// 64-bit field whose low 32 bits carry the index (32 bytes in all). All
// records are little-endian, ULONG is 32 bits. Where a 32-bit caller sends a
// narrower form (pointers and handles of 4 bytes), both forms are given; the
// driver widens the narrow one (handles by sign extension).
#pragma once

#include "platform_types.h"

// ---------------------------------------------------------------------------
// The property request itself

// Spelled exactly as the kernel-streaming headers spell them, so that a file
// including both sees one definition.
#include "devioctl.h"
#ifndef IOCTL_KS_PROPERTY
#define IOCTL_KS_PROPERTY CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
#endif
#ifndef KSPROPERTY_TYPE_GET
#define KSPROPERTY_TYPE_GET 0x00000001
#endif
#ifndef KSPROPERTY_TYPE_SET
#define KSPROPERTY_TYPE_SET 0x00000002
#endif
static_assert(IOCTL_KS_PROPERTY == 0x002F0003, "IOCTL_KS_PROPERTY");

namespace DriverControl {

// Laid out as the kernel-streaming property header.
struct PropertyHeader {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
static_assert(sizeof(PropertyHeader) == 24, "property header layout");

// A property header followed by an index (high half 0).
struct IndexedProperty {
  PropertyHeader Property;
  ULONG64 Index;
};
static_assert(sizeof(IndexedProperty) == 32, "indexed property layout");

}  // namespace DriverControl

// ---------------------------------------------------------------------------
// Property and event sets

// {55A8C0F3-67A0-4AF8-9C0D-EC86AE3F6789}
KR_DEFINE_GUID(KSPROPSETID_DriverControl, 0x55A8C0F3, 0x67A0, 0x4AF8, 0x9C, 0x0D, 0xEC, 0x86, 0xAE, 0x3F, 0x67,
               0x89);
// {EC564D60-879D-44B9-8AFF-9B9656A80B36}
KR_DEFINE_GUID(KSPROPSETID_StreamClient, 0xEC564D60, 0x879D, 0x44B9, 0x8A, 0xFF, 0x9B, 0x96, 0x56, 0xA8, 0x0B,
               0x36);
// {3961234E-B801-4B28-8FAA-5BB5DC0EF610}
KR_DEFINE_GUID(KSPROPSETID_Extension, 0x3961234E, 0xB801, 0x4B28, 0x8F, 0xAA, 0x5B, 0xB5, 0xDC, 0x0E, 0xF6, 0x10);
// {A0634132-2F7F-4FDA-93BA-EA6D7D1BDD0D}
KR_DEFINE_GUID(KSPROPSETID_MidiClient, 0xA0634132, 0x2F7F, 0x4FDA, 0x93, 0xBA, 0xEA, 0x6D, 0x7D, 0x1B, 0xDD, 0x0D);
// The event sets share the GUIDs of their property sets.
inline constexpr GUID KSEVENTSETID_DriverControl = KSPROPSETID_DriverControl;
inline constexpr GUID KSEVENTSETID_Extension = KSPROPSETID_Extension;
inline constexpr GUID KSEVENTSETID_MidiClient = KSPROPSETID_MidiClient;

// The reference GUID of the control filter's interface (also the ASIO
// driver's class): {F4032BC1-5036-4556-A305-7022AD85A20F}.
KR_DEFINE_GUID(KSNAME_DriverControlFilter, 0xF4032BC1, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2,
               0x0F);

enum KSPROPERTY_DRIVERCONTROL : ULONG {
  KSPROPERTY_DRIVERCONTROL_DEVICE_INFO = 0,
  KSPROPERTY_DRIVERCONTROL_VERSION = 1,
  KSPROPERTY_DRIVERCONTROL_CLIENT_FLAG = 2,
  KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE = 4,
  KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE = 5,
  KSPROPERTY_DRIVERCONTROL_RESET_EVENT = 7,
  KSPROPERTY_DRIVERCONTROL_RELEASE_RESET_EVENT = 8,
  KSPROPERTY_DRIVERCONTROL_STREAMING = 9,
  KSPROPERTY_DRIVERCONTROL_CLOCK_STATUS = 10,
  KSPROPERTY_DRIVERCONTROL_DEVICE_MODE = 11,
  KSPROPERTY_DRIVERCONTROL_CLOCK_SELECTION = 12,
  KSPROPERTY_DRIVERCONTROL_CLOCK_SOURCE_DESCRIPTOR = 13,
  KSPROPERTY_DRIVERCONTROL_RATE_LIST = 14,
  KSPROPERTY_DRIVERCONTROL_RATE_LIST_ENTRY = 15,
  KSPROPERTY_DRIVERCONTROL_RESERVED16 = 16,
  KSPROPERTY_DRIVERCONTROL_MODEL_FLAG = 17,
  KSPROPERTY_DRIVERCONTROL_CORE_FLAG = 18,
  KSPROPERTY_DRIVERCONTROL_BLOCK1024 = 19,
  KSPROPERTY_DRIVERCONTROL_VALUE20 = 20,
  KSPROPERTY_DRIVERCONTROL_VALUE_MATRIX = 21,
  KSPROPERTY_DRIVERCONTROL_COUNTERS_A = 22,
  KSPROPERTY_DRIVERCONTROL_COUNTERS_B = 23,
  KSPROPERTY_DRIVERCONTROL_CORE_SWITCH = 24,
};

enum KSPROPERTY_STREAMCLIENT : ULONG {
  KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES = 0,
  KSPROPERTY_STREAMCLIENT_ACTIVE = 1,
  KSPROPERTY_STREAMCLIENT_RESERVED2 = 2,
  KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS = 3,
  KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS = 4,
  KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS = 5,
  KSPROPERTY_STREAMCLIENT_RELEASE_NOTIFY_EVENTS = 6,
  KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS = 7,
  KSPROPERTY_STREAMCLIENT_RELEASE_OUTPUT_BUFFERS = 8,
  KSPROPERTY_STREAMCLIENT_BUFFER_DONE = 9,
  KSPROPERTY_STREAMCLIENT_START = 10,
  KSPROPERTY_STREAMCLIENT_STOP = 11,
  KSPROPERTY_STREAMCLIENT_STATUS = 12,
  KSPROPERTY_STREAMCLIENT_WAIT = 13,
  KSPROPERTY_STREAMCLIENT_RELEASE_WAIT = 14,
  KSPROPERTY_STREAMCLIENT_POSITION = 15,
  KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO = 16,
  KSPROPERTY_STREAMCLIENT_OUTPUT_CHANNEL_INFO = 17,
  KSPROPERTY_STREAMCLIENT_CAN_SAMPLE_RATE = 18,
  KSPROPERTY_STREAMCLIENT_LATENCIES = 19,
  KSPROPERTY_STREAMCLIENT_BUFFER_SIZES = 20,
};

enum KSPROPERTY_EXTENSION : ULONG {
  KSPROPERTY_EXTENSION_CLASS_REQUEST = 0,
};

enum KSPROPERTY_MIDICLIENT : ULONG {
  KSPROPERTY_MIDICLIENT_OUTPUT_PORT_COUNT = 0,
  KSPROPERTY_MIDICLIENT_INPUT_PORT_COUNT = 1,
  KSPROPERTY_MIDICLIENT_NOTIFY_EVENT = 2,
  KSPROPERTY_MIDICLIENT_RELEASE_NOTIFY_EVENT = 3,
  KSPROPERTY_MIDICLIENT_OPEN_OUTPUT = 4,
  KSPROPERTY_MIDICLIENT_OPEN_INPUT = 5,
  KSPROPERTY_MIDICLIENT_CLOSE_OUTPUT = 6,
  KSPROPERTY_MIDICLIENT_CLOSE_INPUT = 7,
  KSPROPERTY_MIDICLIENT_CLOSE_ALL = 8,
  KSPROPERTY_MIDICLIENT_OPEN_OUTPUTS = 9,
  KSPROPERTY_MIDICLIENT_OPEN_INPUTS = 10,
  KSPROPERTY_MIDICLIENT_INPUT_READY = 11,
  KSPROPERTY_MIDICLIENT_RECEIVE = 12,
  KSPROPERTY_MIDICLIENT_SEND = 13,
};

// Each event set has one event, id 0, registered with a 32-byte event data.
inline constexpr ULONG KSEVENT_DRIVERCONTROL_CHANGE = 0;
namespace DriverControl {
inline constexpr ULONG kEventDataSize = 32;
}  // namespace DriverControl

// ---------------------------------------------------------------------------
// Records

namespace DriverControl {

inline constexpr ULONG kMaxDeviceChannels = 36;  // kinds per direction in DeviceInfoBlock
inline constexpr ULONG kBufferRecordChannels = 20;  // pairs per ClientBufferRecord
inline constexpr ULONG kMaxClockSources = 12;

// DriverControl id 0.
struct DeviceInfoBlock {
  ULONG InputChannels;
  ULONG OutputChannels;
  ULONG ProductId;
  ULONG One;          // 1
  ULONG ModelValue16;  // a model value passed through
  char ProductName[32];  // zero-terminated, at most 31 characters
  ULONG InputKinds[kMaxDeviceChannels];
  ULONG OutputKinds[kMaxDeviceChannels];
  ULONG ModelValue340;  // a model value passed through
};
static_assert(sizeof(DeviceInfoBlock) == 344, "DeviceInfoBlock layout");
static_assert(offsetof(DeviceInfoBlock, ProductName) == 20 && offsetof(DeviceInfoBlock, InputKinds) == 52 &&
                  offsetof(DeviceInfoBlock, OutputKinds) == 196 && offsetof(DeviceInfoBlock, ModelValue340) == 340,
              "DeviceInfoBlock offsets");

// DriverControl id 1: {7, 0, 0, 3502, 0, four device version values}.
struct DriverVersionRecord {
  ULONG Ready;  // non-zero: the driver is ready
  ULONG Reserved1;
  ULONG Reserved2;
  ULONG Version;  // the driver version
  ULONG Reserved4;
  ULONG DeviceVersion[4];
};
static_assert(sizeof(DriverVersionRecord) == 36, "DriverVersionRecord layout");

// DriverControl id 12.
struct ClockSelectionRecord {
  ULONG Group;
  ULONG SourceCount;
  ULONG SelectedSource;
};
static_assert(sizeof(ClockSelectionRecord) == 12, "ClockSelectionRecord layout");

// DriverControl id 13 (request: IndexedProperty).
struct ClockSourceDescriptor {
  ULONG Words[4];
};
static_assert(sizeof(ClockSourceDescriptor) == 16, "ClockSourceDescriptor layout");

// DriverControl id 14 (the value passed in is ignored).
struct RateListHeader {
  ULONG ChangeCounter;
  ULONG RateCount;
  ULONG CurrentIndex;
  ULONG LockedIndex;  // 0xFFFFFFFF: none
};
static_assert(sizeof(RateListHeader) == 16, "RateListHeader layout");
inline constexpr ULONG kNoLockedRate = 0xFFFFFFFFu;

// DriverControl id 15 (request: IndexedProperty).
struct RateListEntry {
  ULONG ChangeCounter;
  ULONG Index;
  ULONG Rate;  // Hz
};
static_assert(sizeof(RateListEntry) == 12, "RateListEntry layout");

// DriverControl id 21: cell (r, c) at byte 16 + (r x 64 + c) x 8, absolute r, c.
inline constexpr ULONG kValueMatrixRows = 64;
inline constexpr ULONG kValueMatrixColumns = 64;
struct ValueMatrixBlock {
  ULONG FirstRow;
  ULONG RowCount;
  ULONG FirstColumn;
  ULONG ColumnCount;
  ULONG64 Cells[kValueMatrixRows * kValueMatrixColumns];  // row by row
};
static_assert(sizeof(ValueMatrixBlock) == 32784, "ValueMatrixBlock layout");

// DriverControl ids 22 and 23.
struct CounterBlock {
  ULONG Counters[64];
};
static_assert(sizeof(CounterBlock) == 256, "CounterBlock layout");

// DriverControl id 7: the reset event's handle (a 32-bit caller's 4-byte
// handle is sign-extended by the driver).
struct ResetEventRecord {
  ULONG64 Event;
};
static_assert(sizeof(ResetEventRecord) == 8, "ResetEventRecord layout");

// StreamClient id 0: laid out as the ASIO clock-source record.
struct ClockSourceEntry {
  ULONG Index;
  ULONG AssociatedChannel;
  ULONG AssociatedGroup;
  ULONG IsCurrent;
  char Name[32];
};
static_assert(sizeof(ClockSourceEntry) == 48, "ClockSourceEntry layout");

struct ClockSourceList {
  ULONG Count;
  ClockSourceEntry Entries[kMaxClockSources];
};
static_assert(sizeof(ClockSourceList) == 580, "ClockSourceList layout");

// StreamClient ids 3 and 4, from a 64-bit caller: one pair of half-buffer
// pointers per channel (null: no buffer), then the half length in bytes.
struct ClientBufferRecord {
  ULONG64 Buffers[kBufferRecordChannels][2];
  ULONG HalfLength;
  ULONG Tail;
};
static_assert(sizeof(ClientBufferRecord) == 328 && offsetof(ClientBufferRecord, HalfLength) == 320,
              "ClientBufferRecord layout");

// The same from a 32-bit caller.
struct ClientBufferRecord32 {
  ULONG Buffers[kBufferRecordChannels][2];
  ULONG HalfLength;
};
static_assert(sizeof(ClientBufferRecord32) == 164 && offsetof(ClientBufferRecord32, HalfLength) == 160,
              "ClientBufferRecord32 layout");

// StreamClient id 5, from a 64-bit caller.
struct NotifyEventPair {
  ULONG64 Events[2];  // {event of half 0, event of half 1}
};
static_assert(sizeof(NotifyEventPair) == 16, "NotifyEventPair layout");

// The same from a 32-bit caller (in the first 8 bytes of the 16).
struct NotifyEventPair32 {
  ULONG Events[2];
};
static_assert(sizeof(NotifyEventPair32) == 8, "NotifyEventPair32 layout");

// StreamClient id 15.
struct StreamPosition {
  ULONG64 Position;  // frames
  ULONG64 Time;      // 100-ns units of the performance counter
};
static_assert(sizeof(StreamPosition) == 16, "StreamPosition layout");

// StreamClient ids 16 and 17 (request: IndexedProperty, index = channel).
struct ChannelInfoRecord {
  WCHAR Name[64];  // at most 32 characters, the rest zero
  ULONG Group;
};
static_assert(sizeof(ChannelInfoRecord) == 132, "ChannelInfoRecord layout");

// StreamClient id 19.
struct StreamLatencies {
  ULONG Input;
  ULONG Output;
};
static_assert(sizeof(StreamLatencies) == 8, "StreamLatencies layout");

// StreamClient id 20.
struct BufferSizes {
  ULONG Minimum;
  ULONG Maximum;
  ULONG Preferred;
  ULONG Granularity;  // below 1: sizes double
};
static_assert(sizeof(BufferSizes) == 16, "BufferSizes layout");

// StreamClient id 12: the pending status bits.
enum StreamStatusBits : ULONG {
  kStatusTimeCode1 = 0x1,
  kStatusTimeCode2 = 0x2,
  kStatusTimeCode4 = 0x4,
  kStatusTimeCode8 = 0x8,
  kStatusBufferSizeChanged = 0x10,
  kStatusResetNeeded = 0x20,
  kStatusClockStatus2 = 0x40,
  kStatusClockStatus0 = 0x80,
  kStatusRestartPending = 0x100,  // kept inside the driver, never reported
};

// Extension id 0: the property part (96 bytes) of a class request.
struct ExtensionRequest {
  PropertyHeader Property;
  ULONG Magic;  // 4096
  UCHAR Request;
  UCHAR Unused29;
  USHORT Value;
  USHORT Index;
  USHORT Unused34;
  ULONG TransferLength;
  UCHAR Unused40[56];
};
static_assert(sizeof(ExtensionRequest) == 96 && offsetof(ExtensionRequest, Value) == 30 &&
                  offsetof(ExtensionRequest, TransferLength) == 36,
              "ExtensionRequest layout");
inline constexpr ULONG kExtensionMagic = 4096;
inline constexpr ULONG kExtensionDataSize = 128;

// MidiClient id 13: the property data (a 32-bit caller puts a 4-byte
// pointer at byte 8).
struct MidiSendRequest {
  ULONG Port;
  ULONG Unused4;
  ULONG64 Data;
  ULONG Length;
  ULONG Unused20;
};
static_assert(sizeof(MidiSendRequest) == 24 && offsetof(MidiSendRequest, Length) == 16, "MidiSendRequest layout");

// MidiClient id 12: the property (a 32-bit caller puts a 4-byte pointer at
// byte 32) and its reply.
struct MidiReceiveRequest {
  PropertyHeader Property;
  ULONG Port;
  ULONG Unused28;
  ULONG64 Buffer;
  ULONG Length;
  ULONG Unused44;
};
static_assert(sizeof(MidiReceiveRequest) == 48 && offsetof(MidiReceiveRequest, Buffer) == 32 &&
                  offsetof(MidiReceiveRequest, Length) == 40,
              "MidiReceiveRequest layout");

struct MidiReceiveReply {
  UCHAR ReadInfo[8];
  ULONG Delivered;
  ULONG ReadValue;  // low 8 bits
};
static_assert(sizeof(MidiReceiveReply) == 16, "MidiReceiveReply layout");

// The data length every plain ULONG request carries.
inline constexpr ULONG kValueSize = 4;

}  // namespace DriverControl
