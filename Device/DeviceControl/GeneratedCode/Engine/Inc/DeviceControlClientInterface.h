// ZQ::DeviceControlClientInterface: the binding to the device-control client
// library "Ferrant.dll". It loads the library by path, resolves its 14 DCX_
// functions by name and calls them. Each operation answers -1 when the
// library or that function is missing, else it calls the function with its
// arguments unchanged and gives back its result (negative = failure).
//
// The library calls the packet callback given to ConnectDevice on a thread of
// its own, at any time, with (context, the device's id, a ZQ::ParamValues
// packet valid only during the call); the callback copies and returns.
//
// The binding holds no lock: callers serialise what needs it.
#pragma once

#include <cstdint>

#include "Ferrant.h"
#include "windows.h"

namespace ZQ {

// Variant and the parameter packets are declared with the library's functions.
class DeviceControlClientInterface {
 public:
  using PacketCallback = DCX_PacketCallback;
  static constexpr uint32_t kDeviceInfoSize = DCX_DEVICE_INFO_SIZE;
  // Byte of the device record: nonzero when the device is attached.
  static constexpr uint32_t kDeviceInfoAttached = DCX_DEVICE_INFO_ATTACHED;

  // "Ferrant.dll" in the host program's own folder.
  DeviceControlClientInterface();
  // The library at that path; a null path means the program's folder. A
  // library that cannot be loaded leaves the binding without one.
  explicit DeviceControlClientInterface(const char* libraryPath);
  explicit DeviceControlClientInterface(const WCHAR* libraryPath);

  DeviceControlClientInterface(const DeviceControlClientInterface&) = delete;
  DeviceControlClientInterface& operator=(const DeviceControlClientInterface&) = delete;

  // Virtual slots, in order.
  // With a loaded library: DCX_ReleaseAll (when it is there), then unloads it.
  virtual ~DeviceControlClientInterface();                                               // 0
  virtual int32_t FindDevices(const Variant* query, int32_t queryCount, Variant* list);  // 1
  virtual int32_t FindRemoteDevices(const Variant* query, int32_t queryCount, Variant* list,
                                    int32_t mode);                                                   // 2
  virtual int32_t ConnectDevice(const Variant* deviceId, PacketCallback callback, void* context);    // 3
  virtual int32_t RequestParamRanges(const Variant* deviceId, const ParamRanges* ranges);            // 4
  virtual int32_t RequestParamValues(const Variant* deviceId, const ParamDescriptors* descriptors);  // 5
  // Packs the one descriptor as a one-entry ParamDescriptors for
  // DCX_RequestParamValues (-1 when it cannot be packed).
  virtual int32_t RequestParamValue(const Variant* deviceId, const ParamDescriptor* descriptor);  // 6
  virtual int32_t GetParamRanges(const Variant* deviceId, void* a, void* b);                      // 7
  virtual int32_t GetParamValues(const Variant* deviceId, void* a, void* b);                      // 8
  virtual int32_t GetParamValue(const Variant* deviceId, const ParamDescriptor* descriptor,
                                Variant* value);  // 9
  virtual int32_t SetParamValue(const Variant* deviceId, const ParamDescriptor* descriptor,
                                const Variant* value);                                 // 10
  virtual int32_t SetParamValues(const Variant* deviceId, const ParamValues* packet);  // 11
  // True only when DCX_IsDeviceConnected answers exactly 0.
  virtual bool IsDeviceConnected(const Variant* deviceId);    // 12
  virtual int32_t DisconnectDevice(const Variant* deviceId);  // 13
  // record: kDeviceInfoSize bytes.
  virtual int32_t GetDeviceInfo(const Variant* deviceId, uint8_t* record);  // 14

  bool IsLoaded() const { return module_ != nullptr; }

 private:
  void Load(HMODULE module);

  HMODULE module_ = nullptr;
  DCX_FindDevicesFn findDevices_ = nullptr;
  DCX_FindRemoteDevicesFn findRemoteDevices_ = nullptr;
  DCX_ConnectDeviceFn connectDevice_ = nullptr;
  DCX_RequestParamRangesFn requestParamRanges_ = nullptr;
  DCX_RequestParamValuesFn requestParamValues_ = nullptr;
  DCX_GetParamRangesFn getParamRanges_ = nullptr;
  DCX_GetParamValuesFn getParamValues_ = nullptr;
  DCX_GetParamValueFn getParamValue_ = nullptr;
  DCX_SetParamValueFn setParamValue_ = nullptr;
  DCX_SetParamValuesFn setParamValues_ = nullptr;
  DCX_DisconnectDeviceFn disconnectDevice_ = nullptr;
  DCX_IsDeviceConnectedFn isDeviceConnected_ = nullptr;
  DCX_GetDeviceInfoFn getDeviceInfo_ = nullptr;
  DCX_ReleaseAllFn releaseAll_ = nullptr;
};

}  // namespace ZQ
