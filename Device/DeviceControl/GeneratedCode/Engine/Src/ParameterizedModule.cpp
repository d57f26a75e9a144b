#include "DeviceCommunicationInterface.h"
#include "RootModuleInterface.h"

using ZQ::ParamDescriptor;
using ZQ::RCPtr;
using ZQ::Variant;
using ZQ::ZQRESULT;

namespace {

constexpr const char* kInterfaceSource = "devicecontrol\\generatedcode\\engine\\inc\\RootModuleInterface";

[[noreturn]] void Throw(const std::string& method, const char* source, int line,
                        const char* detail = nullptr) {
  ZQ::ThrowException<std::logic_error>(method, source, line, detail);
}

}  // namespace

// ---- LParameterizedModule

ZQRESULT LParameterizedModule::SetFirstParamID(LParameterizedModule* p, int32_t firstId, int32_t e) {
  parent = p;
  firstParamId = firstId;
  extra = e;
  return ZQ::ZQ_S_OK;
}

LParameterizedModule::Ptr LParameterizedModule::GetModule(int32_t id) {
  Ptr found;
  FindModuleForParam(found, id);
  return found;
}

ZQRESULT LParameterizedModule::FindModuleForParam(Ptr& out, int32_t) {
  out = Ptr(this);
  return ZQ::ZQ_S_OK;
}

int32_t LParameterizedModule::SetParamValueLocal(const ParamDescriptor& d, const Variant& value, bool) {
  if (ownParamCount == 0) Throw("LParameterizedModule::SetParamValueLocal", kInterfaceSource, 102);
  return parent ? Ptr(parent)->SetParamValueInTree(d, value) : -1;
}

int32_t LParameterizedModule::GetParamValueLocal(Variant& out, const ParamDescriptor& d) {
  if (ownParamCount == 0) Throw("LParameterizedModule::GetParamValueLocal", kInterfaceSource, 116);
  if (!parent) {
    out.Clear();
    return 0;
  }
  return Ptr(parent)->GetParamValueInTree(out, d);
}

int32_t LParameterizedModule::SetParamValueInTree(const ParamDescriptor& d, const Variant& value) {
  if (!parent) return -1;
  Ptr hold(parent);
  return hold->SetParamValueInTree(d, value);
}

int32_t LParameterizedModule::GetParamValueInTree(Variant& out, const ParamDescriptor& d) {
  if (!parent) {
    out.Clear();
    return 0;
  }
  Ptr hold(parent);
  return hold->GetParamValueInTree(out, d);
}

void LParameterizedModule::GetParamValueDefault(Variant& out, int32_t) { out.Clear(); }

void LParameterizedModule::NotifyAttached() {}

int32_t LParameterizedModule::StoreParamValue(const ParamDescriptor& d, const Variant& value) {
  if (!parent) return ZQ::ZQ_E_FAIL;
  Ptr hold(parent);
  return hold->StoreParamValue(d, value);
}

int32_t LParameterizedModule::GetCachedParamValue(Variant& out, const ParamDescriptor& d) {
  if (!parent) {
    out.Clear();
    return 0;
  }
  Ptr hold(parent);
  return hold->GetCachedParamValue(out, d);
}

int32_t LParameterizedModule::FindSpecialParam(int32_t, Variant& out) const {
  out.Clear();
  return -1;
}

LParameterizedModule* LParameterizedModule::GetTop() {
  LParameterizedModule* top = this;
  while (top->parent) top = top->parent;
  return top;
}

RCPtr<LDeviceCommunicationInterface> LParameterizedModule::GetCommunicationInterface() {
  LParameterizedModule* top = GetTop();
  return top == this ? RCPtr<LDeviceCommunicationInterface>() : top->GetCommunicationInterface();
}

void LParameterizedModule::CheckFirstParamID(int32_t offset, const char* method, const char* source,
                                             int line) {
  if (firstParamId - GetTop()->firstParamId != offset) Throw(method, source, line, "Invalid FirstParamID");
}

// ---- LLeafModule

bool LLeafModule::OwnsParam(int32_t id) const {
  const int64_t d = int64_t{id} - firstParamId;
  return id >= 0 && d >= 0 && d < facts.count;
}

ZQRESULT LLeafModule::SetFirstParamID(LParameterizedModule* p, int32_t firstId, int32_t e) {
  LParameterizedModule::SetFirstParamID(p, firstId, e);
  CheckFirstParamID(facts.offset, (std::string(facts.name) + "::SetFirstParamID").c_str(), facts.source,
                    facts.firstIdLine);
  return ZQ::ZQ_S_OK;
}

int32_t LLeafModule::SetParamValueLocal(const ParamDescriptor& d, const Variant& value, bool fromDevice) {
  if (d.id < 0) {
    if (!ParamLayout::IsSpecial(d.id)) return -1;
    if (!fromDevice) {
      if (RCPtr<LDeviceCommunicationInterface> link = GetCommunicationInterface())
        link->SetParamValue(d, value);
    }
    Variant special;
    FindSpecialParam(d.id, special);  // the table is empty
    return 1;
  }
  if (!OwnsParam(d.id)) return -1;
  return LParameterizedModule::SetParamValueLocal(d, value, fromDevice);
}

int32_t LLeafModule::GetParamValueLocal(Variant& out, const ParamDescriptor& d) {
  if (!OwnsParam(d.id))
    Throw(std::string(facts.name) + "::GetParamValueLocal", facts.source, facts.localLine);
  return LParameterizedModule::GetParamValueLocal(out, d);
}

void LLeafModule::GetParamValueDefault(Variant& out, int32_t id) {
  if (!OwnsParam(id))
    Throw(std::string(facts.name) + "::GetParamValueDefault", facts.source, facts.defaultLine);
  DefaultOf(out, id - firstParamId);
}
