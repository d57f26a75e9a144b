#include "DeviceCommunicationInterface.h"

#include <cstring>
#include <iterator>
#include <mutex>

#include "ObjectBase/StringT.h"
#include "ObjectBase/Wrapper.h"
#include "System/RegistryKey.h"
#include "Threads/Sync.h"
#include "Utilities/Storage/RCPtrQueue.h"

using ZQ::ParamDescriptor;
using ZQ::RCPtr;
using ZQ::Variant;
using ZQ::ZQ_E_FAIL;
using ZQ::ZQRESULT;

namespace {

using Packet = ZQ::LWrapper<ZQ::ParamValues, ZQ::LRefCountedObject>;

constexpr int32_t kNoBinding = -1;
constexpr int32_t kParamAttached = -2;
constexpr int32_t kParamConnection = -4;
constexpr int32_t kParamDeviceText = -8;
constexpr int32_t kParamMaker = -9;
constexpr int32_t kParamModel = -10;
constexpr uint32_t kPollInterval = 250;  // ms between remote-list queries

// Maker and model name per device type.
constexpr const char* kDeviceNames[][2] = {{"Corvix DJ", "KR4400"}};

std::mutex gFactoryLock;
LDeviceCommunicationInterface::BindingFactory& Factory() {
  static auto* factory = new LDeviceCommunicationInterface::BindingFactory();
  return *factory;
}

// SoftwarePath "\" DeviceInterfaceLib of the installed software (32-bit
// view), empty unless both are there.
ZQ::WString InstalledLibraryPath() {
  auto key = ZQ::LRegistryKey::Create(2, ZQ::WString(u"Software\\Halvorn\\Audio\\Drivers"), false);
  RCPtr<ZQ::LRegistryKey> driver =
      key ? key->OpenSubKey(ZQ::WString(u"{f4032bc1-5036-4556-a305-7022ad85a20f}"))
          : RCPtr<ZQ::LRegistryKey>();
  if (!driver) return ZQ::WString();
  Variant folder, file;
  if (driver->GetValue(ZQ::WString(u"SoftwarePath"), folder) < 0) return ZQ::WString();
  if (driver->GetValue(ZQ::WString(u"DeviceInterfaceLib"), file) < 0) return ZQ::WString();
  auto text = [](const Variant& v) {
    ZQ::WString s;
    if (v.GetType() == Variant::kString && v.GetString()) s.AssignUtf8(v.GetString(), -1);
    return s;
  };
  return text(folder) + ZQ::WString(u"\\") + text(file);
}

// The records of a type-10 list (none for anything else).
void SetListFrom(const Variant& answer, LDeviceCommunicationInterface::DeviceList& list) {
  list.clear();
  const int32_t n = answer.GetPackedItemCount();
  list.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) answer.GetPackedItem(i, list[static_cast<size_t>(i)]);
}

int32_t ReadInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Every record of the blob steps exactly to its end; packed records are
// walked in turn, at most depth levels deep.
bool WalkBlob(const uint8_t* blob, uint32_t size, int depth) {
  if (depth <= 0) return false;
  uint32_t offset = 0;
  while (offset < size) {
    if (size - offset < Variant::kRecordHeaderSize) return false;
    const int32_t length = ReadInt32(blob + offset);
    const int32_t type = ReadInt32(blob + offset + 8);
    if (length < static_cast<int32_t>(Variant::kRecordHeaderSize) ||
        static_cast<uint32_t>(length) > size - offset)
      return false;
    if (type < Variant::kEmpty || type > Variant::kPacked) return false;
    const uint32_t payload = static_cast<uint32_t>(length) - Variant::kRecordHeaderSize;
    if (type == Variant::kPacked && !WalkBlob(blob + offset + Variant::kRecordHeaderSize, payload, depth - 1))
      return false;
    offset += static_cast<uint32_t>(length);
  }
  return true;
}

}  // namespace

struct LDeviceCommunicationInterface::State {
  ZQ::Mutex stateLock;
  RCPtr<ZQ::LEventGatedThreader> threader;
  RCPtr<ZQ::LEvent> packetEvent;
  ZQ::Mutex queueLock;
  ZQ::RCPtrQueue<Packet, 256> queue{&queueLock};
  ZQ::Mutex deliveryLock;
  RCPtr<LDeviceCommunicationThreadWorker> worker;
  std::unique_ptr<Binding> binding;
  Variant deviceId;
  std::atomic<bool> deliveryOn{false};
  std::atomic<DeviceCommunicationReceiver*> receiver{nullptr};
  int32_t selfReferences = 0;  // counted as internal references

  Variant CopyId() {
    ZQ::MutexLock lock(stateLock);
    return deviceId;
  }
};

// ---- construction and teardown

LDeviceCommunicationInterface::LDeviceCommunicationInterface() : state(new State()) {
  state->worker = RCPtr<LDeviceCommunicationThreadWorker>(new LDeviceCommunicationThreadWorker());
  state->packetEvent = ZQ::LEvent::Create();
  state->threader = RCPtr<ZQ::LEventGatedThreader>(
      new ZQ::LEventGatedThreader(state->packetEvent, RCPtr<ZQ::LThreadWorker>(state->worker.Get()),
                                  RCPtr<ZQ::LRefCountedObject>(this), THREAD_PRIORITY_NORMAL));
  // The threader's references to this interface (its own and its thread's)
  // belong to the interface.
  state->selfReferences = GetRefCount();
  AddInternalRefs(state->selfReferences);
}

ZQRESULT LDeviceCommunicationInterface::OnLastReference() {
  // The threader stops its thread and lets go of its reference to us.
  RCPtr<ZQ::LEventGatedThreader> threader = state->threader;
  state->threader = nullptr;
  AddInternalRefs(-state->selfReferences);
  state->selfReferences = 0;
  threader = nullptr;
  return ZQ::ZQ_S_OK;
}

LDeviceCommunicationInterface::~LDeviceCommunicationInterface() {
  SetDelivery(false);
  if (state->binding) {
    const Variant id = state->CopyId();
    state->binding->DisconnectDevice(&id);
    state->binding.reset();
  }
  state->receiver = nullptr;
}

// ---- delivery

void __cdecl LDeviceCommunicationInterface::OnClientData(void* context, const Variant*,
                                                         const Variant* packet) {
  auto* self = static_cast<LDeviceCommunicationInterface*>(context);
  if (!self || !packet) return;
  RCPtr<Packet> copy(new Packet(ZQ::ParamValues(*packet)));
  self->state->queue.Enqueue(copy);
  if (self->state->packetEvent) self->state->packetEvent->Set();
}

ZQRESULT LDeviceCommunicationThreadWorker::Run(RCPtr<ZQ::LRefCountedObject>& param) {
  RCPtr<LDeviceCommunicationInterface> target(param);
  if (target) target->DeliverQueued();
  return ZQ::ZQ_S_OK;
}

void LDeviceCommunicationInterface::DeliverQueued() {
  ZQ::MutexLock delivering(state->deliveryLock);
  while (state->queue.GetCount() > 0) {
    RCPtr<Packet> packet = state->queue.Dequeue();
    DeviceCommunicationReceiver* receiver = state->receiver.load();
    if (state->deliveryOn && receiver && packet && IsWellFormedPacket(*packet))
      receiver->ReceiveParamValues(*packet);
  }
}

bool LDeviceCommunicationInterface::IsWellFormedPacket(const Variant& packet) {
  if (packet.GetType() != Variant::kPacked) return false;
  uint32_t size = 0;
  const auto* blob = static_cast<const uint8_t*>(packet.GetData(&size));
  if (size > 0 && !blob) return false;
  if (!WalkBlob(blob, size, kMaxPacketDepth)) return false;
  // Every entry is a blob of exactly three records.
  const ZQ::ParamValues values(packet);
  const int32_t n = values.GetCount();
  for (int32_t i = 0; i < n; ++i) {
    ZQ::ParamValue entry;
    if (values.GetAt(i, entry) != 0) return false;
  }
  return true;
}

void LDeviceCommunicationInterface::SetReceiver(DeviceCommunicationReceiver* receiver) {
  state->receiver = receiver;
}

void LDeviceCommunicationInterface::SetDelivery(bool on) {
  state->deliveryOn = on;
  if (!on) ZQ::MutexLock pass(state->deliveryLock);
}

bool LDeviceCommunicationInterface::SameDeviceList(const DeviceList& a, const DeviceList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

int LDeviceCommunicationInterface::GetQueuedCount() const { return state->queue.GetCount(); }

void LDeviceCommunicationInterface::SetBindingFactory(BindingFactory factory) {
  std::lock_guard lock(gFactoryLock);
  Factory() = std::move(factory);
}

// ---- operations

ZQRESULT LDeviceCommunicationInterface::Open() {
  if (state->binding) return 1;
  const ZQ::WString path = InstalledLibraryPath();
  const WCHAR* libraryPath = path.IsEmpty() ? nullptr : reinterpret_cast<const WCHAR*>(path.GetString());
  BindingFactory factory;
  {
    std::lock_guard lock(gFactoryLock);
    factory = Factory();
  }
  try {
    state->binding.reset(factory ? factory(libraryPath) : new Binding(libraryPath));
  } catch (const std::bad_alloc&) {
    state->binding.reset();
  }
  return state->binding ? ZQ::ZQ_S_OK : ZQ_E_FAIL;
}

bool LDeviceCommunicationInterface::IsAvailable() { return true; }

bool LDeviceCommunicationInterface::ReportConnection(int64_t value) {
  DeviceCommunicationReceiver* receiver = state->receiver.load();
  if (!receiver) return false;
  ZQ::MutexLock lock(state->stateLock);
  const bool connected = IsAvailable();
  const Variant records[2] = {Variant(value), Variant(connected)};
  Variant report;
  report.Pack(records, 2);
  ZQ::ParamValues packet;
  packet.PackParamValue(ParamDescriptor(kParamConnection), report);
  receiver->ReceiveParamValues(packet);
  return connected;
}

void LDeviceCommunicationInterface::WaitForStateLock() { ZQ::MutexLock lock(state->stateLock); }

void LDeviceCommunicationInterface::Activate() {}

int32_t LDeviceCommunicationInterface::FindDevices(const DeviceList& query, DeviceList& out) {
  out.clear();
  if (!state->binding) return kNoBinding;
  Variant answer;
  if (state->binding->FindDevices(query.data(), static_cast<int32_t>(query.size()), &answer) < 0)
    return ZQ_E_FAIL;
  SetListFrom(answer, out);
  return ZQ::ZQ_S_OK;
}

int32_t LDeviceCommunicationInterface::FindRemoteDevices(const DeviceList& query, DeviceList& out) {
  if (!state->binding) return kNoBinding;
  Variant answer;
  const int32_t r =
      state->binding->FindRemoteDevices(query.data(), static_cast<int32_t>(query.size()), &answer, 1);
  if (r >= 0) SetListFrom(answer, out);
  return r;
}

int32_t LDeviceCommunicationInterface::WaitForRemoteListChange(const DeviceList& query, DeviceList& list,
                                                               uint32_t timeoutMs) {
  if (!state->binding) return kNoBinding;
  const DeviceList given = list;
  for (uint32_t waited = 0;; waited += kPollInterval) {
    Variant answer;
    if (state->binding->FindRemoteDevices(query.data(), static_cast<int32_t>(query.size()), &answer, 0) < 0)
      return ZQ_E_FAIL;
    SetListFrom(answer, list);
    if (!SameDeviceList(list, given)) return 0;
    if (waited >= timeoutMs) return 1;
    Sleep(kPollInterval);
  }
}

int32_t LDeviceCommunicationInterface::Connect(const Variant& deviceId) {
  if (!state->binding) return kNoBinding;
  {
    ZQ::MutexLock lock(state->stateLock);
    state->deviceId = deviceId;
  }
  return state->binding->ConnectDevice(&deviceId, &LDeviceCommunicationInterface::OnClientData, this);
}

int32_t LDeviceCommunicationInterface::RequestParamRanges(const ZQ::ParamRanges& ranges) {
  if (!state->binding) return kNoBinding;
  const Variant id = state->CopyId();
  return state->binding->RequestParamRanges(&id, &ranges);
}

int32_t LDeviceCommunicationInterface::RequestParamValues(const ZQ::ParamDescriptors& descriptors) {
  if (!state->binding) return kNoBinding;
  const Variant id = state->CopyId();
  return state->binding->RequestParamValues(&id, &descriptors);
}

int32_t LDeviceCommunicationInterface::RequestParamValue(const ParamDescriptor& descriptor) {
  if (!state->binding) return kNoBinding;
  const Variant id = state->CopyId();
  return state->binding->RequestParamValue(&id, &descriptor);
}

int32_t LDeviceCommunicationInterface::GetParamRanges(void* a, void* b) {
  if (!state->binding) return kNoBinding;
  const Variant id = state->CopyId();
  return state->binding->GetParamRanges(&id, a, b);
}

int32_t LDeviceCommunicationInterface::GetParamValues(void* a, void* b) {
  if (!state->binding) return kNoBinding;
  const Variant id = state->CopyId();
  return state->binding->GetParamValues(&id, a, b);
}

int32_t LDeviceCommunicationInterface::GetParamValue(const ParamDescriptor& descriptor, Variant& out) {
  if (state->binding) {
    const Variant id = state->CopyId();
    return state->binding->GetParamValue(&id, &descriptor, &out);
  }
  switch (descriptor.id) {
    case kParamAttached:
      out = Variant(IsAvailable());
      return 0;
    case kParamDeviceText:
      return GetDeviceText(out);
    case kParamMaker:
    case kParamModel: {
      int32_t type = 0;
      GetDeviceTypeIndex(type);
      if (type < 0 || type >= static_cast<int32_t>(std::size(kDeviceNames))) return ZQ_E_FAIL;
      out = Variant(kDeviceNames[type][descriptor.id == kParamMaker ? 0 : 1]);
      return 0;
    }
    default:
      return ZQ_E_FAIL;
  }
}

int32_t LDeviceCommunicationInterface::SetParamValue(const ParamDescriptor& descriptor,
                                                     const Variant& value) {
  if (!state->receiver.load()) return ZQ_E_FAIL;
  if (descriptor.id == kParamConnection) return ReportConnection(value.ToInt64()) ? 0 : 1;
  if (descriptor.id >= -242 && descriptor.id <= -240) return ZQ_E_FAIL;  // the ASIO driver's to set
  if (state->binding) {
    const Variant id = state->CopyId();
    return state->binding->SetParamValue(&id, &descriptor, &value);
  }
  return descriptor.id == kParamDeviceText ? SetDeviceText(value) : ZQ_E_FAIL;
}

int32_t LDeviceCommunicationInterface::SetParamValues(const ZQ::ParamValues& packet) {
  if (!state->binding) return kNoBinding;
  const Variant id = state->CopyId();
  return state->binding->SetParamValues(&id, &packet);
}

bool LDeviceCommunicationInterface::IsDeviceConnected() {
  if (!state->binding) return false;
  const Variant id = state->CopyId();
  return state->binding->IsDeviceConnected(&id);
}

int32_t LDeviceCommunicationInterface::GetDevice(Variant& out) {
  if (!state->binding) return kNoBinding;
  out = state->CopyId();
  return IsDeviceConnected() ? 0 : -3;
}

int32_t LDeviceCommunicationInterface::Disconnect() {
  if (!state->binding) return kNoBinding;
  const Variant id = state->CopyId();
  return state->binding->DisconnectDevice(&id);
}

int32_t LDeviceCommunicationInterface::GetDeviceInfo(const Variant& deviceId, uint8_t* record) {
  if (!state->binding) return kNoBinding;
  return state->binding->GetDeviceInfo(&deviceId, record);
}

int32_t LDeviceCommunicationInterface::GetDeviceText(Variant& out) {
  if (!state->binding) return kNoBinding;
  const Variant id = state->CopyId();
  const ParamDescriptor text(kParamDeviceText);
  return state->binding->GetParamValue(&id, &text, &out);
}

int32_t LDeviceCommunicationInterface::SetDeviceText(const Variant& value) {
  if (!state->binding) return kNoBinding;
  const Variant id = state->CopyId();
  const ParamDescriptor text(kParamDeviceText);
  return state->binding->SetParamValue(&id, &text, &value);
}

int32_t LDeviceCommunicationInterface::GetDeviceTypeIndex(int32_t& out) {
  out = 0;
  return 0;
}
