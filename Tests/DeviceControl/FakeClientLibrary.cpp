#include "FakeClientLibrary.h"

#include "Ferrant.h"
#include "ObjectBase/Variant.h"

namespace {

FakeClientSink* gSink = nullptr;

int32_t Record(const char* function, std::vector<const void*> pointers, std::vector<int64_t> numbers = {}) {
  if (!gSink) return -100;
  gSink->calls.push_back({function, std::move(pointers), std::move(numbers)});
  return gSink->result;
}

}  // namespace

#define FAKE_API extern "C" __attribute__((visibility("default")))

FAKE_API void FakeClient_SetSink(FakeClientSink* sink) { gSink = sink; }

FAKE_API int32_t DCX_FindDevices(const ZQ::Variant* query, int32_t count, ZQ::Variant* list) {
  return Record("DCX_FindDevices", {query, list}, {count});
}
FAKE_API int32_t DCX_IsDeviceConnected(const ZQ::Variant* id) {
  return Record("DCX_IsDeviceConnected", {id});
}
FAKE_API int32_t DCX_GetDeviceInfo(const ZQ::Variant* id, uint8_t* record) {
  return Record("DCX_GetDeviceInfo", {id, record});
}

#ifndef FAKE_CLIENT_PARTIAL
FAKE_API int32_t DCX_FindRemoteDevices(const ZQ::Variant* query, int32_t count, ZQ::Variant* list,
                                       int32_t mode) {
  return Record("DCX_FindRemoteDevices", {query, list}, {count, mode});
}
FAKE_API int32_t DCX_ConnectDevice(const ZQ::Variant* id, DCX_PacketCallback callback, void* context) {
  return Record("DCX_ConnectDevice", {id, reinterpret_cast<const void*>(callback), context});
}
FAKE_API int32_t DCX_RequestParamRanges(const ZQ::Variant* id, const ZQ::ParamRanges* ranges) {
  return Record("DCX_RequestParamRanges", {id, ranges});
}
FAKE_API int32_t DCX_RequestParamValues(const ZQ::Variant* id, const ZQ::ParamDescriptors* descriptors) {
  // The blob through the caller's own variant code (virtual GetData).
  if (gSink && descriptors) {
    uint32_t size = 0;
    const auto* bytes =
        static_cast<const uint8_t*>(reinterpret_cast<const ZQ::Variant*>(descriptors)->GetData(&size));
    gSink->packet.assign(bytes, bytes + (bytes ? size : 0));
  }
  return Record("DCX_RequestParamValues", {id, descriptors});
}
FAKE_API int32_t DCX_GetParamRanges(const ZQ::Variant* id, void* a, void* b) {
  return Record("DCX_GetParamRanges", {id, a, b});
}
FAKE_API int32_t DCX_GetParamValues(const ZQ::Variant* id, void* a, void* b) {
  return Record("DCX_GetParamValues", {id, a, b});
}
FAKE_API int32_t DCX_GetParamValue(const ZQ::Variant* id, const ZQ::ParamDescriptor* d, ZQ::Variant* value) {
  return Record("DCX_GetParamValue", {id, d, value});
}
FAKE_API int32_t DCX_SetParamValue(const ZQ::Variant* id, const ZQ::ParamDescriptor* d,
                                   const ZQ::Variant* value) {
  return Record("DCX_SetParamValue", {id, d, value});
}
FAKE_API int32_t DCX_SetParamValues(const ZQ::Variant* id, const ZQ::ParamValues* packet) {
  return Record("DCX_SetParamValues", {id, packet});
}
FAKE_API int32_t DCX_DisconnectDevice(const ZQ::Variant* id) { return Record("DCX_DisconnectDevice", {id}); }
FAKE_API int32_t DCX_ReleaseAll() { return Record("DCX_ReleaseAll", {}); }
#endif
