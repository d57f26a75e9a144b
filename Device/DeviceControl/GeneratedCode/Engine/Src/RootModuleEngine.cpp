#include "RootModuleEngine.h"

#include "Application/FrameworkApp.h"
#include "Notification/NotificationCenter.h"
#include "ObjectBase/Holder.h"
#include "ObjectBase/Wrapper.h"

using ZQ::ParamDescriptor;
using ZQ::RCPtr;
using ZQ::Variant;
using ZQ::ZQ_E_FAIL;
using ZQ::ZQ_S_OK;
using ZQ::ZQRESULT;

namespace {

constexpr const ZQ::wchar* kStateChange = u"NID_DEVICE_CONNECTION_STATE_CHANGE";
constexpr const ZQ::wchar* kRemoteListChange = u"NID_REMOTE_DEVICE_LIST_CHANGE";
constexpr const ZQ::wchar* kParamStateChange = u"NID_PARAM_MODULE_STATE_CHANGE";
constexpr const ZQ::wchar* kParamChangeRequest = u"NID_PARAM_MODULE_CHANGE_REQ";
constexpr DWORD kIdleChecks = 10000;  // WaitWorkerIdle: checks, 1 ms apart

void Post(const ZQ::wchar* name, const RCPtr<ZQ::LRefCountedObject>& payload) {
  if (RCPtr<ZQ::LNotificationCenter> center = ZQ::LNotificationCenterManager::GetAppCenter())
    center->PostNotification(name, payload);
}

}  // namespace

LRootModuleEngine::LRootModuleEngine()
    : worker(new ZQ::RetriggerableThreader(ZQ::WString(u"LRootModuleEngine"))) {}

LRootModuleEngine::~LRootModuleEngine() {
  if (root) root->StopDelivery();
  worker.reset();  // its thread stopped and joined (not waited for from itself)
  selectedDevice.Clear();
  remoteDevices.clear();
  root = nullptr;
  cache = nullptr;
  link = nullptr;
}

RCPtr<LRootModuleEngine> LRootModuleEngine::GetInstance() {
  ZQ::LFrameworkApp* app = ZQ::LFrameworkApp::GetApp();
  return RCPtr<LRootModuleEngine>(app ? app->GetRootModuleEngine() : nullptr);
}

ZQRESULT LRootModuleEngine::OnLastReference() {
  WaitWorkerIdle();
  return ZQ::LNotificationClient::OnLastReference();
}

void LRootModuleEngine::Receive(const RCPtr<ZQ::LNotificationDistributor>& sender,
                                const RCPtr<ZQ::LNotification>& notification) {
  if (initialised && handler) handler->Dispatch(sender, notification);
}

// ---- start-up

ZQRESULT LRootModuleEngine::Initialize(int32_t firstParamId) {
  handler = ZQ::LNotificationHandler<LRootModuleEngine>::Create(this);
  if (!handler) return ZQ_E_FAIL;
  RCPtr<ZQ::LNotificationCenter> center = ZQ::LNotificationCenterManager::GetAppCenter();
  const ZQRESULT registered =
      handler->AddHandler(&LRootModuleEngine::OnParamModuleChangeRequest,
                          RCPtr<ZQ::LNotificationDistributor>(center.Get()), kParamChangeRequest);
  if (registered < 0)
    ZQ::ThrowFailedResult(registered, "LRootModuleEngine::Initialize",
                          "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\RootModuleEngine", 237);

  link = RCPtr<LDeviceCommunicationInterface>(new LDeviceCommunicationInterface());
  cache = RCPtr<LParamCache>(new LParamCache(ParamLayout::kParamCount));
  noCommunication = link->Open() < 0;
  DeviceList devices;
  if (!noCommunication) link->FindDevices(DeviceList(), devices);

  root = LRootModule::Create(noCommunication);
  root->Init(&LRootModuleEngine::OnParamValuesChanged, this, cache, link, firstParamId);
  initialised = true;

  ParamDescriptor all[ParamLayout::kParamCount];
  for (int32_t i = 0; i < ParamLayout::kParamCount; ++i) all[i] = ParamDescriptor(firstParamId + i);
  ZQ::ParamDescriptors descriptors;
  descriptors.Pack(all, ParamLayout::kParamCount);
  PublishParamValues(descriptors);

  if (!noCommunication && !devices.empty()) Connect(devices.front());
  return ZQ_S_OK;
}

int32_t LRootModuleEngine::GetFirstParamID() const { return root ? root->GetFirstParamID() : 0; }

// ---- connection

bool LRootModuleEngine::DevicePresent(const Variant& id) {
  if (id.IsEmpty() || !link) return false;
  uint8_t record[ZQ::DeviceControlClientInterface::kDeviceInfoSize] = {};
  return link->GetDeviceInfo(id, record) >= 0 &&
         record[ZQ::DeviceControlClientInterface::kDeviceInfoAttached] != 0;
}

int32_t LRootModuleEngine::Connect(const Variant& deviceId) {
  if (!root || !link) return -1;
  connecting = true;
  {
    ZQ::MutexLock lock(engineLock);
    selectedDevice.Clear();
    link->Disconnect();
  }
  int32_t result;
  {
    // The worker is triggered under the engine lock: a run that is stopping
    // then waits for it (up to 10 s) before it can end. The one caller is
    // Initialize, when no run is in progress.
    ZQ::MutexLock lock(engineLock);
    result = root->Connect(deviceId);
    if (result >= 0) {
      selectedDevice = deviceId;
      if (DevicePresent(selectedDevice)) TriggerWorker();
    } else {
      selectedDevice.Clear();
    }
  }
  connecting = false;
  UpdateConnectionState();
  StopWorkerIfIdle();
  return result;
}

void LRootModuleEngine::UpdateConnectionState() {
  if (!link) return;
  ZQ::MutexLock lock(engineLock);
  const DeviceConnectionState now = link->IsDeviceConnected() ? kConnected : kNoDevice;
  if (now == state.load()) return;
  state = now;
  auto holder = ZQ::LHolder<DeviceConnectionState>::Create();
  *holder->value = now;
  Post(kStateChange, RCPtr<ZQ::LRefCountedObject>(holder.Get()));
}

// ---- parameters

int32_t LRootModuleEngine::GetParamValue(const ParamDescriptor& d, Variant& out) {
  if (!root) return ZQ_E_FAIL;
  return root->GetParamValue(d, out);
}

int32_t LRootModuleEngine::SetParamValues(const ParamDescriptor& d, const Variant& value) {
  if (!root || state.load() != kConnected) return ZQ_E_FAIL;
  const int32_t result = root->SetParamValue(d, value);
  if (result < 0) UpdateConnectionState();
  return result;
}

int LRootModuleEngine::OnParamModuleChangeRequest(const RCPtr<ZQ::LNotificationDistributor>&,
                                                  const RCPtr<ZQ::LNotification>& notification) {
  RCPtr<ParamPair> request(notification ? notification->GetParam() : RCPtr<ZQ::LRefCountedObject>());
  if (request && root && state.load() == kConnected) {
    if (root->SetParamValue(request->first, request->second) < 0) UpdateConnectionState();
  }
  return 1;
}

void LRootModuleEngine::OnParamValuesChanged(void* context, const std::vector<ZQ::ParamValue>& values) {
  auto* engine = static_cast<LRootModuleEngine*>(context);
  if (!engine || values.empty()) return;
  if (values.size() <= 2) {
    for (const ZQ::ParamValue& v : values) engine->PostParamValue(v);
    return;
  }
  ZQ::ParamValues packet;
  if (packet.PackParamValues(values.data(), static_cast<int32_t>(values.size())) < 0) return;
  RCPtr<ZQ::LWrapper<ZQ::ParamValues, ZQ::LRefCountedObject>> payload(
      new ZQ::LWrapper<ZQ::ParamValues, ZQ::LRefCountedObject>(packet));
  Post(kParamStateChange, RCPtr<ZQ::LRefCountedObject>(payload.Get()));
}

void LRootModuleEngine::PostParamValue(const ZQ::ParamValue& value) {
  RCPtr<ParamPair> pair(new ParamPair(ParamDescriptor(value.id, value.descriptor), value.value));
  Post(kParamStateChange, RCPtr<ZQ::LRefCountedObject>(pair.Get()));
}

void LRootModuleEngine::PublishParamValues(const ZQ::ParamDescriptors& descriptors) {
  std::vector<ZQ::ParamValue> values;
  const int32_t n = descriptors.GetCount();
  for (int32_t i = 0; i < n; ++i) {
    ParamDescriptor d;
    if (descriptors.GetAt(i, d) != 0) continue;
    Variant value;
    root->GetParamValue(d, value);
    values.emplace_back(d, value);
  }
  OnParamValuesChanged(this, values);
}

// ---- remote devices

ZQRESULT LRootModuleEngine::EnableRemoteDiscovery(bool on) {
  if (!link) return ZQ_E_FAIL;
  if (remoteDiscovery.load() == on) return ZQ_S_OK;
  remoteDiscovery = on;
  if (!on) {
    StopWorkerIfIdle();
    return ZQ_S_OK;
  }
  if (!firstRemoteQueryDone) {
    firstRemoteQueryDone = true;
    DeviceList none;
    firstRemoteResult = link->WaitForRemoteListChange(DeviceList(), none, 0);
  }
  if (firstRemoteResult < 0) {
    remoteDiscovery = false;
    return firstRemoteResult;
  }
  TriggerWorker();
  return firstRemoteResult;
}

ZQRESULT LRootModuleEngine::GetRemoteDevices(DeviceList& out) {
  if (!link) return ZQ_E_FAIL;
  if (remoteDiscovery) {
    ZQ::MutexLock lock(engineLock);
    out = remoteDevices;
    return ZQ_S_OK;
  }
  DeviceList list;
  const int32_t r = link->WaitForRemoteListChange(DeviceList(), list, 0);
  {
    ZQ::MutexLock lock(engineLock);
    remoteDevices = list;
  }
  return r < 0 ? r : ZQ_S_OK;
}

void LRootModuleEngine::PostRemoteCount(size_t count) {
  auto holder = ZQ::LHolder<unsigned int>::Create();
  *holder->value = static_cast<unsigned int>(count);
  Post(kRemoteListChange, RCPtr<ZQ::LRefCountedObject>(holder.Get()));
}

// ---- the worker

int32_t LRootModuleEngine::TriggerWorker() {
  if (worker->IsBusy()) {
    if (!workerStop) return 1;
    if (!WaitWorkerIdle()) return ZQ_E_FAIL;
  }
  workerStop = false;
  // The threader's hold on the engine belongs to the engine (the run gives
  // it back as it ends), so the application's release still ends a run.
  AddInternalRefs(1);
  if (worker->Trigger(RCPtr<ZQ::LThreadWorker>(this), nullptr, THREAD_PRIORITY_NORMAL) < 0) {
    AddInternalRefs(-1);
    return ZQ_E_FAIL;
  }
  return ZQ_S_OK;
}

bool LRootModuleEngine::WaitWorkerIdle() {
  if (!worker->IsBusy()) return true;
  workerStop = true;
  // Called on the worker's own thread (its run let the last reference go):
  // there is nothing to wait for.
  if (workerThread.load() == GetCurrentThreadId()) return true;
  for (DWORD i = 0; i < kIdleChecks && worker->IsBusy(); ++i) Sleep(1);
  return !worker->IsBusy();
}

void LRootModuleEngine::StopWorkerIfIdle() {
  if (!worker->IsBusy() || workerStop || remoteDiscovery || connecting) return;
  ZQ::MutexLock lock(engineLock);
  const DeviceConnectionState now = state.load();
  if (now == kNoDevice || (now == kConnected && !DevicePresent(selectedDevice))) workerStop = true;
}

ZQRESULT LRootModuleEngine::Run(RCPtr<ZQ::LRefCountedObject>&) {
  // The run's own hold counts as the engine's, like the threader's.
  AddInternalRefs(1);
  RCPtr<LRootModuleEngine> self(this);
  workerThread = GetCurrentThreadId();
  RCPtr<ZQ::LNotificationCenter> center = ZQ::LNotificationCenterManager::GetAppCenter();
  DeviceList local;
  int turns = 0;
  bool fullRefresh = false;
  while (center && link && !workerStop) {
    bool present;
    {
      ZQ::MutexLock lock(engineLock);
      present = DevicePresent(selectedDevice);
    }
    if (present) UpdateConnectionState();
    if (!remoteDiscovery) {
      Sleep(kTurnMs);
      continue;
    }
    if (!fullRefresh && turns < kWaitingTurns) {
      ++turns;
      {
        ZQ::MutexLock lock(engineLock);
        local = remoteDevices;
      }
      const int32_t r = link->WaitForRemoteListChange(DeviceList(), local, kTurnMs);
      if (!workerStop && r == 0) {
        size_t count;
        {
          ZQ::MutexLock lock(engineLock);
          remoteDevices = local;
          count = remoteDevices.size();
        }
        PostRemoteCount(count);
      }
      continue;
    }
    turns = 0;
    local.clear();
    const int32_t r = link->FindRemoteDevices(DeviceList(), local);
    if (workerStop) break;
    if (r >= 0) {
      fullRefresh = r == 1;
      bool changed = false;
      size_t count = 0;
      {
        ZQ::MutexLock lock(engineLock);
        if (!LDeviceCommunicationInterface::SameDeviceList(local, remoteDevices)) {
          remoteDevices = local;
          count = remoteDevices.size();
          changed = true;
        }
      }
      if (changed) PostRemoteCount(count);
    }
    Sleep(kTurnMs);
  }
  // workerThread stays: the last release may come below, on this thread.
  center = nullptr;
  // Give back both holds (the run's and the threader's) before letting go.
  AddInternalRefs(-2);
  self = nullptr;
  return ZQ_S_OK;
}
