#include "RootModuleInterface.h"

namespace {
constexpr const char* kSource = "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\Device";
}  // namespace

// ---- IDevice

ZQ::ZQRESULT IDevice::SetFirstParamID(LParameterizedModule* p, int32_t firstId, int32_t e) {
  LParameterizedModule::SetFirstParamID(p, firstId, e);
  SetChildrenFirstParamID();
  return ZQ::ZQ_S_OK;
}

void IDevice::SetChildrenFirstParamID() {
  if (auto v = GetVersions()) v->SetFirstParamID(this, firstParamId + ParamLayout::kVersion0, 0);
  if (auto p = GetDriverStandardProperties())
    p->SetFirstParamID(this, firstParamId + ParamLayout::kBufferSize, 0);
  if (auto a = GetAudioStatus()) a->SetFirstParamID(this, firstParamId + ParamLayout::kStreaming, 0);
}

ZQ::ZQRESULT IDevice::FindModuleForParam(Ptr& out, int32_t id) {
  out = nullptr;
  const uint32_t d = static_cast<uint32_t>(id) - static_cast<uint32_t>(firstParamId);
  if (d < static_cast<uint32_t>(ParamLayout::kBufferSize)) {
    if (auto v = GetVersions()) return v->FindModuleForParam(out, id);
  } else if (d < static_cast<uint32_t>(ParamLayout::kStreaming)) {
    if (auto p = GetDriverStandardProperties()) return p->FindModuleForParam(out, id);
  } else if (d < static_cast<uint32_t>(ParamLayout::kParamCount)) {
    if (auto a = GetAudioStatus()) return a->FindModuleForParam(out, id);
  }
  return ZQ::ZQ_S_OK;
}

void IDevice::NotifyAttached() {
  if (auto v = GetVersions()) v->NotifyAttached();
  if (auto p = GetDriverStandardProperties()) p->NotifyAttached();
  if (auto a = GetAudioStatus()) a->NotifyAttached();
}

// ---- LDevice

ZQ::RCPtr<LDevice> LDevice::Create() {
  ZQ::RCPtr<LDevice> module(new LDevice());
  module->CreateChildren();
  return module;
}

ZQ::ZQRESULT LDevice::SetFirstParamID(LParameterizedModule* p, int32_t firstId, int32_t e) {
  LParameterizedModule::SetFirstParamID(p, firstId, e);
  CheckFirstParamID(0, "LDevice::SetFirstParamID", kSource, 72);
  SetChildrenFirstParamID();
  return ZQ::ZQ_S_OK;
}

void LDevice::CreateChildren() {
  versions = LVersions::Create();
  properties = LDriverStandardProperties::Create();
  audioStatus = LAudioStatus::Create();
}
