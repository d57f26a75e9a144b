#include "DeviceControlClientInterface.h"

#include <string>

#include "ObjectBase/ParamValues.h"

namespace ZQ {

namespace {

constexpr int32_t kMissing = -1;
constexpr DWORD kProgramPathSize = 261;

// "Ferrant.dll" after the last '\' of the program's own path; empty when
// that path is unknown (the call failed, or filled the whole buffer, so the
// path may be cut): the library then counts as missing.
std::u16string LibraryBesideProgram() {
  WCHAR buffer[kProgramPathSize] = {};
  const DWORD n = GetModuleFileNameW(nullptr, buffer, kProgramPathSize);
  if (n == 0 || n >= kProgramPathSize) return std::u16string();
  std::u16string path(buffer, n);
  const size_t slash = path.rfind(u'\\');
  path.erase(slash == std::u16string::npos ? 0 : slash + 1);
  return path + u"Ferrant.dll";
}

template <class Fn>
Fn Resolve(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace

DeviceControlClientInterface::DeviceControlClientInterface()
    : DeviceControlClientInterface(static_cast<const WCHAR*>(nullptr)) {}

DeviceControlClientInterface::DeviceControlClientInterface(const char* libraryPath) {
  if (!libraryPath) {
    const std::u16string beside = LibraryBesideProgram();
    if (!beside.empty()) Load(LoadLibraryW(reinterpret_cast<LPCWSTR>(beside.c_str())));
    return;
  }
  Load(LoadLibraryA(libraryPath));
}

DeviceControlClientInterface::DeviceControlClientInterface(const WCHAR* libraryPath) {
  const std::u16string path = libraryPath ? std::u16string(libraryPath) : LibraryBesideProgram();
  if (!path.empty()) Load(LoadLibraryW(reinterpret_cast<LPCWSTR>(path.c_str())));
}

void DeviceControlClientInterface::Load(HMODULE module) {
  module_ = module;
  if (!module_) return;
  findDevices_ = Resolve<DCX_FindDevicesFn>(module_, "DCX_FindDevices");
  findRemoteDevices_ = Resolve<DCX_FindRemoteDevicesFn>(module_, "DCX_FindRemoteDevices");
  connectDevice_ = Resolve<DCX_ConnectDeviceFn>(module_, "DCX_ConnectDevice");
  requestParamRanges_ = Resolve<DCX_RequestParamRangesFn>(module_, "DCX_RequestParamRanges");
  requestParamValues_ = Resolve<DCX_RequestParamValuesFn>(module_, "DCX_RequestParamValues");
  getParamRanges_ = Resolve<DCX_GetParamRangesFn>(module_, "DCX_GetParamRanges");
  getParamValues_ = Resolve<DCX_GetParamValuesFn>(module_, "DCX_GetParamValues");
  getParamValue_ = Resolve<DCX_GetParamValueFn>(module_, "DCX_GetParamValue");
  setParamValue_ = Resolve<DCX_SetParamValueFn>(module_, "DCX_SetParamValue");
  setParamValues_ = Resolve<DCX_SetParamValuesFn>(module_, "DCX_SetParamValues");
  disconnectDevice_ = Resolve<DCX_DisconnectDeviceFn>(module_, "DCX_DisconnectDevice");
  isDeviceConnected_ = Resolve<DCX_IsDeviceConnectedFn>(module_, "DCX_IsDeviceConnected");
  getDeviceInfo_ = Resolve<DCX_GetDeviceInfoFn>(module_, "DCX_GetDeviceInfo");
  releaseAll_ = Resolve<DCX_ReleaseAllFn>(module_, "DCX_ReleaseAll");
}

DeviceControlClientInterface::~DeviceControlClientInterface() {
  if (!module_) return;
  if (releaseAll_) releaseAll_();
  FreeLibrary(module_);
}

int32_t DeviceControlClientInterface::FindDevices(const Variant* query, int32_t queryCount, Variant* list) {
  if (!module_ || !findDevices_) return kMissing;
  return findDevices_(query, queryCount, list);
}

int32_t DeviceControlClientInterface::FindRemoteDevices(const Variant* query, int32_t queryCount,
                                                        Variant* list, int32_t mode) {
  if (!module_ || !findRemoteDevices_) return kMissing;
  return findRemoteDevices_(query, queryCount, list, mode);
}

int32_t DeviceControlClientInterface::ConnectDevice(const Variant* deviceId, PacketCallback callback,
                                                    void* context) {
  if (!module_ || !connectDevice_) return kMissing;
  return connectDevice_(deviceId, callback, context);
}

int32_t DeviceControlClientInterface::RequestParamRanges(const Variant* deviceId, const ParamRanges* ranges) {
  if (!module_ || !requestParamRanges_) return kMissing;
  return requestParamRanges_(deviceId, ranges);
}

int32_t DeviceControlClientInterface::RequestParamValues(const Variant* deviceId,
                                                         const ParamDescriptors* descriptors) {
  if (!module_ || !requestParamValues_) return kMissing;
  return requestParamValues_(deviceId, descriptors);
}

int32_t DeviceControlClientInterface::RequestParamValue(const Variant* deviceId,
                                                        const ParamDescriptor* descriptor) {
  if (!module_ || !requestParamValues_ || !descriptor) return kMissing;
  ParamDescriptors one;
  if (one.Pack(descriptor, 1) < 0) return kMissing;
  return requestParamValues_(deviceId, &one);
}

int32_t DeviceControlClientInterface::GetParamRanges(const Variant* deviceId, void* a, void* b) {
  if (!module_ || !getParamRanges_) return kMissing;
  return getParamRanges_(deviceId, a, b);
}

int32_t DeviceControlClientInterface::GetParamValues(const Variant* deviceId, void* a, void* b) {
  if (!module_ || !getParamValues_) return kMissing;
  return getParamValues_(deviceId, a, b);
}

int32_t DeviceControlClientInterface::GetParamValue(const Variant* deviceId,
                                                    const ParamDescriptor* descriptor, Variant* value) {
  if (!module_ || !getParamValue_) return kMissing;
  return getParamValue_(deviceId, descriptor, value);
}

int32_t DeviceControlClientInterface::SetParamValue(const Variant* deviceId,
                                                    const ParamDescriptor* descriptor, const Variant* value) {
  if (!module_ || !setParamValue_) return kMissing;
  return setParamValue_(deviceId, descriptor, value);
}

int32_t DeviceControlClientInterface::SetParamValues(const Variant* deviceId, const ParamValues* packet) {
  if (!module_ || !setParamValues_) return kMissing;
  return setParamValues_(deviceId, packet);
}

bool DeviceControlClientInterface::IsDeviceConnected(const Variant* deviceId) {
  if (!module_ || !isDeviceConnected_) return false;
  return isDeviceConnected_(deviceId) == 0;
}

int32_t DeviceControlClientInterface::DisconnectDevice(const Variant* deviceId) {
  if (!module_ || !disconnectDevice_) return kMissing;
  return disconnectDevice_(deviceId);
}

int32_t DeviceControlClientInterface::GetDeviceInfo(const Variant* deviceId, uint8_t* record) {
  if (!module_ || !getDeviceInfo_) return kMissing;
  return getDeviceInfo_(deviceId, record);
}

}  // namespace ZQ
