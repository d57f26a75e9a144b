#include "RootModuleInterface.h"

namespace {
constexpr LLeafModule::Facts kFacts = {"LVersions",
                                       "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\Versions",
                                       ParamLayout::kVersion0,
                                       2,
                                       72,
                                       96,
                                       224};
}  // namespace

ZQ::RCPtr<LVersions> LVersions::Create() {
  ZQ::RCPtr<LVersions> module(new LVersions());
  module->CreateChildren();
  return module;
}

LVersions::LVersions() : IVersions(kFacts) {}

// The two version values are whatever the device sends: empty until then.
void LVersions::DefaultOf(ZQ::Variant& out, int32_t) { out.Clear(); }
