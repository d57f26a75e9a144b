// Ferrant: the device-control client library. Programs bind it at run time
// ("Ferrant.dll", a shared library here) and resolve the 14 functions below
// by name. Every function uses the C calling convention and returns an int32:
// negative is failure (-1 for a missing or malformed argument, an unknown or
// unconnected device), other results are given with each function.
//
// Values are ZQ::Variant objects of the caller's framework; lists and
// parameter packets are type-10 record blobs (ZQ::ParamValues,
// ZQ::ParamDescriptors, ZQ::ParamRanges). Every blob and pointer a caller
// hands in is checked before it is used.
//
// Device ids
//   An id is an 8-bit string Variant (type 9) of 65 characters: the device's
//   model key and instance key, 32 upper-case hexadecimal digits each,
//   joined by '-'. It stays the same while the device is away and when it
//   comes back. Compare ids with Variant equality.
//
// Device record (DCX_GetDeviceInfo, 256 bytes)
//   bytes 0-15 the model key, 152-167 the instance key (they name the
//   device's registry sub-keys), byte 252 1 when the device is attached now,
//   else 0; every other byte 0.
//
// Connections and the packet callback
//   DCX_ConnectDevice registers a callback for one device id (a second
//   connect of the same id with the same callback replaces the first; other
//   callbacks of the same process keep theirs). The library then calls it on
//   a thread of its own, one call at a time, with
//     (context given to the connect, the connected device's id, packet)
//   the packet a ZQ::ParamValues blob valid only during the call:
//   - the values of parameters the device reports changed;
//   - the values asked for with DCX_RequestParamRanges/Values;
//   - parameter -2 (bool): true when the device is attached again, false
//     when it went away.
//   DCX_DisconnectDevice and DCX_ReleaseAll return only when no callback of
//   the connections they end is running or can still start, so the callback's
//   context may be freed right after (a call made from inside a callback does
//   not wait for that callback itself).
#pragma once

#include <cstdint>

#include "platform_types.h"

namespace ZQ {
class Variant;
class ParamValues;
class ParamDescriptors;
class ParamRanges;
struct ParamDescriptor;
}  // namespace ZQ

// The packet callback. The second argument is the id of the device the
// packet comes from (pointer-sized; valid during the call).
typedef void(__cdecl* DCX_PacketCallback)(void* context, const ZQ::Variant* deviceId,
                                          const ZQ::Variant* packet);

// The size of the device record.
#define DCX_DEVICE_INFO_SIZE 256
#define DCX_DEVICE_INFO_ATTACHED 252

// The functions as the library exports them; the program binds pointers of
// these types by name ("DCX_FindDevices", ...).
typedef int32_t(__cdecl* DCX_FindDevicesFn)(const ZQ::Variant* query, int32_t queryCount, ZQ::Variant* list);
typedef int32_t(__cdecl* DCX_FindRemoteDevicesFn)(const ZQ::Variant* query, int32_t queryCount,
                                                  ZQ::Variant* list, int32_t mode);
typedef int32_t(__cdecl* DCX_ConnectDeviceFn)(const ZQ::Variant* deviceId, DCX_PacketCallback callback,
                                              void* context);
typedef int32_t(__cdecl* DCX_RequestParamRangesFn)(const ZQ::Variant* deviceId,
                                                   const ZQ::ParamRanges* ranges);
typedef int32_t(__cdecl* DCX_RequestParamValuesFn)(const ZQ::Variant* deviceId,
                                                   const ZQ::ParamDescriptors* descriptors);
typedef int32_t(__cdecl* DCX_GetParamRangesFn)(const ZQ::Variant* deviceId, void* a, void* b);
typedef int32_t(__cdecl* DCX_GetParamValuesFn)(const ZQ::Variant* deviceId, void* a, void* b);
typedef int32_t(__cdecl* DCX_GetParamValueFn)(const ZQ::Variant* deviceId,
                                              const ZQ::ParamDescriptor* descriptor, ZQ::Variant* value);
typedef int32_t(__cdecl* DCX_SetParamValueFn)(const ZQ::Variant* deviceId,
                                              const ZQ::ParamDescriptor* descriptor,
                                              const ZQ::Variant* value);
typedef int32_t(__cdecl* DCX_SetParamValuesFn)(const ZQ::Variant* deviceId, const ZQ::ParamValues* packet);
typedef int32_t(__cdecl* DCX_DisconnectDeviceFn)(const ZQ::Variant* deviceId);
typedef int32_t(__cdecl* DCX_IsDeviceConnectedFn)(const ZQ::Variant* deviceId);
typedef int32_t(__cdecl* DCX_GetDeviceInfoFn)(const ZQ::Variant* deviceId, uint8_t* record);
typedef int32_t(__cdecl* DCX_ReleaseAllFn)();

#ifdef FERRANT_BUILD
#define FERRANT_API extern "C" __attribute__((visibility("default")))
#else
#define FERRANT_API extern "C"
#endif

// Lists every device of the machine, attached or not, into *list (a blob of
// ids, an empty blob when there is none); the query is not looked at. 0.
FERRANT_API int32_t __cdecl DCX_FindDevices(const ZQ::Variant* query, int32_t queryCount, ZQ::Variant* list);
// This machine has no remote devices: the same list as DCX_FindDevices,
// whatever the mode. 0.
FERRANT_API int32_t __cdecl DCX_FindRemoteDevices(const ZQ::Variant* query, int32_t queryCount,
                                                  ZQ::Variant* list, int32_t mode);
// 0; -1 for an id that names no device of the machine or a null callback.
FERRANT_API int32_t __cdecl DCX_ConnectDevice(const ZQ::Variant* deviceId, DCX_PacketCallback callback,
                                              void* context);
// Reads every parameter of the ranges and delivers those the device has as
// one packet through the callback; 0, or -1 when not connected.
FERRANT_API int32_t __cdecl DCX_RequestParamRanges(const ZQ::Variant* deviceId,
                                                   const ZQ::ParamRanges* ranges);
FERRANT_API int32_t __cdecl DCX_RequestParamValues(const ZQ::Variant* deviceId,
                                                   const ZQ::ParamDescriptors* descriptors);
// The same reads, answered at once: a is the request (const ZQ::ParamRanges*
// or const ZQ::ParamDescriptors*), b the ZQ::ParamValues* that receives the
// values (parameters the device lacks are left out). 0.
FERRANT_API int32_t __cdecl DCX_GetParamRanges(const ZQ::Variant* deviceId, void* a, void* b);
FERRANT_API int32_t __cdecl DCX_GetParamValues(const ZQ::Variant* deviceId, void* a, void* b);
// One parameter: 0 with *value set, or the device's failure (negative), value
// empty.
FERRANT_API int32_t __cdecl DCX_GetParamValue(const ZQ::Variant* deviceId,
                                              const ZQ::ParamDescriptor* descriptor, ZQ::Variant* value);
// 0, or the device's failure. Bytes held elsewhere (types 6 and 7) are
// passed as bytes.
FERRANT_API int32_t __cdecl DCX_SetParamValue(const ZQ::Variant* deviceId,
                                              const ZQ::ParamDescriptor* descriptor,
                                              const ZQ::Variant* value);
// Every entry in order; 0, or the first failure (later entries are still
// set); -1 for a packet with a malformed entry (nothing is set then).
FERRANT_API int32_t __cdecl DCX_SetParamValues(const ZQ::Variant* deviceId, const ZQ::ParamValues* packet);
// 0 when the id was connected, else -1.
FERRANT_API int32_t __cdecl DCX_DisconnectDevice(const ZQ::Variant* deviceId);
// 0 when connected and the device is attached; 1 when connected and the
// device is away; -1 when not connected.
FERRANT_API int32_t __cdecl DCX_IsDeviceConnected(const ZQ::Variant* deviceId);
// Fills the 256-byte record; 0, or -1 for an unknown id.
FERRANT_API int32_t __cdecl DCX_GetDeviceInfo(const ZQ::Variant* deviceId, uint8_t* record);
// Ends every connection and the library's thread. 0.
FERRANT_API int32_t __cdecl DCX_ReleaseAll();
