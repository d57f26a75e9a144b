#include "RootModuleInterface.h"

using ZQ::Variant;

namespace {

constexpr LLeafModule::Facts kFacts = {
    "LDriverStandardProperties",
    "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\DriverStandardProperties",
    ParamLayout::kBufferSize,
    7,
    72,
    121,
    320};

// A four-character identifier, the first character in the top byte.
constexpr int32_t FourCC(char a, char b, char c, char d) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
                              static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d));
}

}  // namespace

ZQ::RCPtr<LDriverStandardProperties> LDriverStandardProperties::Create() {
  ZQ::RCPtr<LDriverStandardProperties> module(new LDriverStandardProperties());
  module->CreateChildren();
  return module;
}

LDriverStandardProperties::LDriverStandardProperties() : IDriverStandardProperties(kFacts) {}

void LDriverStandardProperties::DefaultOf(Variant& out, int32_t index) {
  switch (index + ParamLayout::kBufferSize) {
    case ParamLayout::kBufferSize:
      out = Variant(int32_t{256});
      break;
    case ParamLayout::kBufferSizeRange: {
      // minimum, maximum, step (-1 would mean doubling from the minimum)
      const Variant range[3] = {Variant(int32_t{64}), Variant(int32_t{4096}), Variant(int32_t{32})};
      out.Pack(range, 3);
      break;
    }
    case ParamLayout::kSampleRate:
      out = Variant(44100.0);
      break;
    case ParamLayout::kSampleRates: {
      // an int32, a flag, then the rates
      const Variant rates[3] = {Variant(int32_t{0}), Variant(false), Variant(44100.0)};
      out.Pack(rates, 3);
      break;
    }
    case ParamLayout::kClockSource:
      out = Variant(int32_t{0});
      break;
    case ParamLayout::kClockSources: {
      // one source: [kind, identifier]
      const Variant source[2] = {Variant(int32_t{0}), Variant(FourCC('s', 'p', 'd', 'f'))};
      Variant entry;
      entry.Pack(source, 2);
      out.Pack(&entry, 1);
      break;
    }
    case ParamLayout::kClockStatus:
      out = Variant(true);
      break;
    default:
      out.Clear();
      break;
  }
}
