#include "RootModule.h"

using ZQ::ParamDescriptor;
using ZQ::RCPtr;
using ZQ::Variant;
using ZQ::ZQRESULT;

// ---- IRootModule

LParameterizedModule::Ptr IRootModule::GetSpecialModule(int32_t id) {
  Ptr found;
  FindSpecialModule(found, id);
  return found;
}

ZQRESULT IRootModule::FindSpecialModule(Ptr& out, int32_t) {
  out = nullptr;
  return ZQ::ZQ_S_OK;
}

// ---- LRootModule

RCPtr<LRootModule> LRootModule::Create(bool noDevice) {
  RCPtr<LRootModule> root(new LRootModule(noDevice));
  root->CreateChildren();
  return root;
}

void LRootModule::CreateChildren() { device = LDevice::Create(); }

LRootModule::~LRootModule() {
  if (link) {
    link->SetDelivery(false);
    link->SetReceiver(nullptr);
    link->Disconnect();
  }
}

ZQRESULT LRootModule::SetFirstParamID(LParameterizedModule* p, int32_t firstId, int32_t e) {
  LParameterizedModule::SetFirstParamID(p, firstId, e);
  if (device) device->SetFirstParamID(this, firstId, 0);
  return ZQ::ZQ_S_OK;
}

ZQRESULT LRootModule::Init(ValueCallback valueCallback, void* context, const RCPtr<LParamCache>& paramCache,
                           const RCPtr<LDeviceCommunicationInterface>& communication, int32_t firstId) {
  callback = valueCallback;
  callbackContext = context;
  cache = paramCache;
  link = communication;
  SetFirstParamID(nullptr, firstId, 0);
  if (cache) {
    for (int32_t i = 0; i < ParamLayout::kParamCount; ++i) {
      Ptr module;
      FindModuleForParam(module, firstParamId + i);
      if (!module) continue;
      Variant value;
      module->GetParamValueDefault(value, firstParamId + i);
      cache->SetValue(ParamDescriptor(i), value, false);
    }
    cache->DoNothing(true);
  }
  if (link) {
    link->SetReceiver(this);
    link->SetDelivery(true);
    link->Activate();
  }
  return ZQ::ZQ_S_OK;
}

int32_t LRootModule::Connect(const Variant& deviceId) {
  if (!link) return -1;
  link->Disconnect();
  const int32_t result = link->Connect(deviceId);
  if (result < 0) {
    noDevice = true;
    return result;
  }
  noDevice = false;
  ZQ::ParamRanges ranges;
  ranges.PackRange(firstParamId, ParamLayout::kParamCount);
  link->RequestParamRanges(ranges);
  link->RequestParamValue(ParamDescriptor(ParamLayout::kDeviceText));
  return result;
}

ZQRESULT LRootModule::StopDelivery() {
  if (link) link->SetDelivery(false);
  return ZQ::ZQ_S_OK;
}

ZQRESULT LRootModule::FindModuleForParam(Ptr& out, int32_t id) {
  out = nullptr;
  const uint32_t d = static_cast<uint32_t>(id) - static_cast<uint32_t>(firstParamId);
  if (d < static_cast<uint32_t>(ParamLayout::kParamCount) && device)
    return device->FindModuleForParam(out, id);
  return ZQ::ZQ_S_OK;
}

int32_t LRootModule::SetParamValueInTree(const ParamDescriptor& d, const Variant& value) {
  return StoreParamValue(d, value);
}

int32_t LRootModule::GetParamValueInTree(Variant& out, const ParamDescriptor& d) {
  return GetCachedParamValue(out, d);
}

void LRootModule::NotifyAttached() {
  if (device) device->NotifyAttached();
}

int32_t LRootModule::StoreParamValue(const ParamDescriptor& d, const Variant& value) {
  const int64_t index = int64_t{d.id} - firstParamId;
  if (index < 0 || index >= ParamLayout::kParamCount || !cache) return -1;
  const ParamDescriptor at(static_cast<int32_t>(index), d.qualifier);
  Variant cached;
  cache->GetValue(at, cached);
  if (!value.IsEmpty() && !(value == cached)) {
    cache->SetValue(at, value, true);
    ReportParamValue(d, value);
  }
  return 0;
}

int32_t LRootModule::GetCachedParamValue(Variant& out, const ParamDescriptor& d) {
  out.Clear();
  const int64_t index = int64_t{d.id} - firstParamId;
  if (index < 0 || index >= ParamLayout::kParamCount || !cache) return 0;
  if (cache->GetValue(ParamDescriptor(static_cast<int32_t>(index), d.qualifier), out) < 0) out.Clear();
  return 0;
}

void LRootModule::ReportParamValue(const ParamDescriptor& d, const Variant& value) {
  reportBuffer[0] = ZQ::ParamValue(d, value);
  CallValueCallback(reportBuffer);
}

void LRootModule::CallValueCallback(const std::vector<ZQ::ParamValue>& values) {
  if (callback) callback(callbackContext, values);
}

int32_t LRootModule::ReceiveParamValues(const ZQ::ParamValues& packet) {
  ZQ::MutexLock lock(rootLock);
  for (int32_t i = 0; i < packet.GetCount(); ++i) {
    ZQ::ParamValue entry;
    if (packet.GetAt(i, entry) != 0) continue;
    const ParamDescriptor d(entry.id, entry.descriptor);
    Ptr module;
    if (d.id >= 0) {
      FindModuleForParam(module, d.id);
    } else if (ParamLayout::IsSpecial(d.id)) {
      FindSpecialModule(module, d.id);
    } else if (d.id == ParamLayout::kAttached && entry.value.ToBool()) {
      NotifyAttached();
    }
    if (module)
      module->SetParamValueLocal(d, entry.value, true);
    else
      ReportParamValue(ParamDescriptor(d.id), entry.value);
  }
  return 0;
}

int32_t LRootModule::ReceiveParamValues(int32_t, const ZQ::ParamValues&, void*) { return ZQ::ZQ_E_FAIL; }

int32_t LRootModule::SetParamValue(const ParamDescriptor& d, const Variant& value) {
  ZQ::MutexLock lock(rootLock);
  if (d.id == ParamLayout::kConnectionReport) return link && link->ReportConnection(value.ToInt64()) ? 0 : 1;
  if (noDevice) return StoreParamValue(d, value);
  if (!link) return -1;
  if (d.id < 0 && !ParamLayout::IsSpecial(d.id)) return link->SetParamValue(d, value);
  Ptr module;
  if (ParamLayout::IsSpecial(d.id))
    FindSpecialModule(module, d.id);
  else
    FindModuleForParam(module, d.id);
  if (module) module->SetParamValueLocal(d, value, false);
  return link->SetParamValue(d, value);
}

int32_t LRootModule::GetParamValue(const ParamDescriptor& d, Variant& out) {
  ZQ::MutexLock lock(rootLock);
  if (d.id < 0) return link ? link->GetParamValue(d, out) : -1;
  if (noDevice) return GetCachedParamValue(out, d);
  Ptr module;
  FindModuleForParam(module, d.id);
  if (!module) {
    out.Clear();
    return ZQ::ZQ_E_FAIL;
  }
  module->GetParamValueLocal(out, d);
  return 0;
}
