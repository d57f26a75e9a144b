#include "ObjectBase/VariantEx.h"

#include <new>

#include "Utilities/Text/WideText.h"

namespace ZQ {

VariantEx::~VariantEx() {
  // The base destructor could no longer reach this class's Free.
  Clear();
}

void* VariantEx::Allocate(uint32_t n) {
  if (n == 0) return nullptr;
  for (RCPtr<LIBuffer>& slot : store) {
    if (slot) continue;
    try {
      slot = LCharBuffer::Create(n, 0, true);
    } catch (...) {
      return nullptr;  // reported as a failed allocation, as the base does
    }
    return slot->GetData();
  }
  return nullptr;
}

void VariantEx::Free(void* block) {
  for (RCPtr<LIBuffer>& slot : store) {
    if (slot && slot->GetData() == block) {
      slot = nullptr;
      return;
    }
  }
}

void VariantEx::SetString(const AString& text) {
  const AString shared(text);  // a locked string gives a copy of its text
  Clear();
  store[0] = shared.GetBuffer();
  data.p = store[0]->GetData();
  size = store[0]->GetSize();
  type = kString;
}

bool VariantEx::ToBool() const {
  if (type == kString) return Text::CompareNoCase(GetString(), "True") == 0;
  return Variant::ToBool();
}

int32_t VariantEx::ToInt32() const {
  if (type == kString) return Text::ToInt32(GetString());
  return Variant::ToInt32();
}

int64_t VariantEx::ToInt64() const {
  if (type == kString) return Text::ToInt64(GetString());
  return Variant::ToInt64();
}

float VariantEx::ToFloat() const {
  if (type == kString) return static_cast<float>(Text::ToDouble(GetString()));
  return Variant::ToFloat();
}

double VariantEx::ToDouble() const {
  if (type == kString) return Text::ToDouble(GetString());
  return Variant::ToDouble();
}

WString VariantEx::ToString() const {
  switch (type) {
    case kBool: return WString(data.b ? u"true" : u"false");
    case kInt32: return WString(u"%I32d", data.i32);
    case kInt64: return WString(u"%I64d", data.i64);
    case kFloat: return WString(u"%f", static_cast<double>(data.f));
    case kDouble: return WString(u"%lf", data.d);
    case kString: return WString(GetString());
    case kReference:
    case kPointer:
    case kBytes:
    case kPacked: return WString(u"%I64X", data.raw);
    default: return WString();
  }
}

}  // namespace ZQ
