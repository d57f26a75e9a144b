// LRootModuleEngine: the device-control engine as the program sees it. The
// application object holds the one engine (GetInstance reads it there),
// initialises it at start-up and releases it at shut-down. The engine builds
// the communication interface, the parameter cache and the root module,
// connects to the first device the client library lists, keeps the
// connection state (0 no device, 3 connected), and runs a worker that
// watches the device and the list of remote devices.
//
// Everything the engine learns is posted to the application notification
// center:
//   "NID_DEVICE_CONNECTION_STATE_CHANGE"  LHolder<DeviceConnectionState>, on a change
//   "NID_REMOTE_DEVICE_LIST_CHANGE"       LHolder<unsigned int>, the list's count
//   "NID_PARAM_MODULE_STATE_CHANGE"       one LPair<ParamDescriptor, Variant> per value
//                                         for one or two values, else one packet
// and "NID_PARAM_MODULE_CHANGE_REQ" (an LPair) posted there is a set.
//
// Locks, in this order: the engine lock, the root module's lock, the
// communication interface's state lock.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "DeviceCommunicationInterface.h"
#include "Notification/NotificationClient.h"
#include "Notification/NotificationHandler.h"
#include "ObjectBase/Pair.h"
#include "ObjectBase/ParamDescriptorToString.h"
#include "ParamCache.h"
#include "RootModule.h"
#include "Threads/Sync.h"
#include "Threads/Thread.h"

class LRootModuleEngine : public ZQ::LNotificationClient, public ZQ::LThreadWorker {
 public:
  enum DeviceConnectionState : int32_t { kNoDevice = 0, kConnected = 3 };
  using ParamPair = ZQ::LPair<ZQ::ParamDescriptor, ZQ::Variant, &ZQ::ParamDescriptorToString>;
  using DeviceList = LDeviceCommunicationInterface::DeviceList;

  // Turns of the worker: waiting turns before a full query, and the pauses.
  static constexpr int kWaitingTurns = 8;
  static constexpr uint32_t kTurnMs = 1500;

  LRootModuleEngine();
  ~LRootModuleEngine() override;

  // The engine the application holds; null when there is none.
  static ZQ::RCPtr<LRootModuleEngine> GetInstance();

  // Builds the parts, publishes the 11 defaults, connects to the first
  // device found. 0, or E_FAIL; a failed registration of the change-request
  // handler throws the framework's failed-result exception.
  ZQ::ZQRESULT Initialize(int32_t firstParamId);
  int32_t GetFirstParamID() const;
  int32_t GetParamValue(const ZQ::ParamDescriptor& d, ZQ::Variant& out);
  // E_FAIL unless connected (state 3); a failed set re-evaluates the state.
  int32_t SetParamValues(const ZQ::ParamDescriptor& d, const ZQ::Variant& value);
  ZQ::ZQRESULT EnableRemoteDiscovery(bool on);
  ZQ::ZQRESULT GetRemoteDevices(DeviceList& out);
  int32_t Connect(const ZQ::Variant& deviceId);
  void UpdateConnectionState();
  DeviceConnectionState GetConnectionState() const { return state.load(); }

  // The root module's value callback (context = the engine).
  static void OnParamValuesChanged(void* context, const std::vector<ZQ::ParamValue>& values);
  // "NID_PARAM_MODULE_CHANGE_REQ": always 1.
  int OnParamModuleChangeRequest(const ZQ::RCPtr<ZQ::LNotificationDistributor>& sender,
                                 const ZQ::RCPtr<ZQ::LNotification>& notification);

  // The worker.
  ZQ::ZQRESULT Run(ZQ::RCPtr<ZQ::LRefCountedObject>& param) override;

  void Receive(const ZQ::RCPtr<ZQ::LNotificationDistributor>& sender,
               const ZQ::RCPtr<ZQ::LNotification>& notification) override;
  // Stops the worker and ends the registrations.
  ZQ::ZQRESULT OnLastReference() override;

  // Tests: the parts.
  ZQ::RCPtr<LDeviceCommunicationInterface> GetCommunicationInterface() const { return link; }
  ZQ::RCPtr<LRootModule> GetRootModule() const { return root; }
  bool IsWorkerRunning() { return worker && worker->IsBusy(); }

 private:
  int32_t TriggerWorker();
  bool WaitWorkerIdle();
  void StopWorkerIfIdle();
  bool DevicePresent(const ZQ::Variant& id);
  void PublishParamValues(const ZQ::ParamDescriptors& descriptors);
  void PostParamValue(const ZQ::ParamValue& value);
  void PostRemoteCount(size_t count);

  ZQ::RCPtr<ZQ::LNotificationHandler<LRootModuleEngine>> handler;
  std::atomic<bool> initialised{false};
  bool noCommunication = false;
  std::atomic<bool> workerStop{true};
  std::atomic<bool> connecting{false};
  std::atomic<bool> remoteDiscovery{false};
  bool firstRemoteQueryDone = false;
  int32_t firstRemoteResult = 0;
  std::atomic<DeviceConnectionState> state{kNoDevice};
  DeviceList remoteDevices;
  ZQ::Variant selectedDevice;
  ZQ::RCPtr<LDeviceCommunicationInterface> link;
  ZQ::RCPtr<LParamCache> cache;
  ZQ::RCPtr<LRootModule> root;
  std::unique_ptr<ZQ::RetriggerableThreader> worker;
  std::atomic<DWORD> workerThread{0};
  ZQ::Mutex engineLock;
};
