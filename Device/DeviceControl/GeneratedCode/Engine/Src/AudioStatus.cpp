#include "RootModuleInterface.h"

namespace {
constexpr LLeafModule::Facts kFacts = {"LAudioStatus",
                                       "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\AudioStatus",
                                       ParamLayout::kStreaming,
                                       2,
                                       72,
                                       96,
                                       224};
}  // namespace

ZQ::RCPtr<LAudioStatus> LAudioStatus::Create() {
  ZQ::RCPtr<LAudioStatus> module(new LAudioStatus());
  module->CreateChildren();
  return module;
}

LAudioStatus::LAudioStatus() : IAudioStatus(kFacts) {}

// Streaming and the second status flag: both off.
void LAudioStatus::DefaultOf(ZQ::Variant& out, int32_t) { out = ZQ::Variant(false); }
