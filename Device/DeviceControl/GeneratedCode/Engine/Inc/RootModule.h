// LRootModule: the top of the parameter-module tree and the receiver of
// every device packet. Values from the device are routed to their modules,
// stored in the cache when they changed and reported through the value
// callback; values from the user are stored the same way and then sent to
// the device. The root lock (re-entrant) serialises all of it: a packet, a
// set and a get each hold it throughout, library calls included.
#pragma once

#include <vector>

#include "DeviceCommunicationInterface.h"
#include "ParamCache.h"
#include "RootModuleInterface.h"
#include "Threads/Sync.h"

class IRootModule : public LParameterizedModule {
 public:
  // Stores, then gives the device module (this, first id, 0).
  ZQ::ZQRESULT SetFirstParamID(LParameterizedModule* parent, int32_t firstId, int32_t extra) override = 0;
  virtual Ptr GetSpecialModule(int32_t id);                      // 17
  virtual ZQ::ZQRESULT FindSpecialModule(Ptr& out, int32_t id);  // 18: none

 protected:
  IRootModule() : LParameterizedModule(0) {}
};

class LRootModule : public IRootModule, public DeviceCommunicationReceiver {
 public:
  // The value callback: the changed (or unowned) values, under the root lock.
  using ValueCallback = void (*)(void* context, const std::vector<ZQ::ParamValue>& values);

  static ZQ::RCPtr<LRootModule> Create(bool noDevice);
  // Delivery off, the device disconnected.
  ~LRootModule() override;

  // Stores callback and context, ids assigned and checked, the cache filled
  // with the defaults, this root the interface's receiver, delivery on. 0.
  ZQ::ZQRESULT Init(ValueCallback callback, void* context, const ZQ::RCPtr<LParamCache>& cache,
                    const ZQ::RCPtr<LDeviceCommunicationInterface>& link, int32_t firstId);
  // Disconnects, connects, and after a success asks for the 11 values and
  // the device text. The connect's result.
  int32_t Connect(const ZQ::Variant& deviceId);
  ZQ::ZQRESULT StopDelivery();

  // Tree operations at the root.
  ZQ::ZQRESULT SetFirstParamID(LParameterizedModule* parent, int32_t firstId, int32_t extra) override;
  ZQ::ZQRESULT FindModuleForParam(Ptr& out, int32_t id) override;
  int32_t SetParamValueInTree(const ZQ::ParamDescriptor& d, const ZQ::Variant& value) override;  // the store
  int32_t GetParamValueInTree(ZQ::Variant& out, const ZQ::ParamDescriptor& d) override;          // the cache
  void NotifyAttached() override;
  // Stores a changed, non-empty value and reports it; -1 for an id outside
  // the 11, else 0.
  int32_t StoreParamValue(const ZQ::ParamDescriptor& d, const ZQ::Variant& value) override;
  int32_t GetCachedParamValue(ZQ::Variant& out, const ZQ::ParamDescriptor& d) override;
  ZQ::RCPtr<LDeviceCommunicationInterface> GetCommunicationInterface() override { return link; }

  virtual void ReportParamValue(const ZQ::ParamDescriptor& d, const ZQ::Variant& value);  // 15
  // The device-facing set and get (the engine's).
  virtual int32_t SetParamValue(const ZQ::ParamDescriptor& d, const ZQ::Variant& value);  // 19
  virtual int32_t GetParamValue(const ZQ::ParamDescriptor& d, ZQ::Variant& out);          // 20
  virtual ZQ::RCPtr<LDevice> GetDeviceModule() { return device; }                         // 21/22
  virtual ZQ::RCPtr<LParamCache> GetParamCache() { return cache; }                        // 23
  virtual void CallValueCallback(const std::vector<ZQ::ParamValue>& values);              // 24
  virtual void CreateChildren();                                                          // 25

  int32_t ReceiveParamValues(const ZQ::ParamValues& packet) override;
  int32_t ReceiveParamValues(int32_t kind, const ZQ::ParamValues& packet, void* context) override;

  bool HasNoDevice() const { return noDevice; }

 private:
  explicit LRootModule(bool noDevice) : noDevice(noDevice) {}

  bool noDevice;
  ZQ::RCPtr<LDevice> device;
  ValueCallback callback = nullptr;
  void* callbackContext = nullptr;
  ZQ::RCPtr<LDeviceCommunicationInterface> link;
  ZQ::RCPtr<LParamCache> cache;
  ZQ::Mutex rootLock;
  std::vector<ZQ::ParamValue> reportBuffer = std::vector<ZQ::ParamValue>(1);
};
