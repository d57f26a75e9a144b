// ZQ::VariantEx: a Variant with string conversions. Its owned data lives in
// reference-counted character buffers, so a type-9 value can share the
// buffer of an 8-bit string instead of copying it; a type-9 value reads as a
// boolean ("True", any case), a decimal integer or a floating-point number.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/Variant.h"

namespace ZQ {

class VariantEx : public Variant, public IStringable {
 public:
  VariantEx() = default;
  VariantEx(const VariantEx& other) : Variant() { Assign(other); }
  explicit VariantEx(const Variant& other) : Variant() { Assign(other); }
  explicit VariantEx(const AString& text) : Variant() { SetString(text); }
  VariantEx& operator=(const VariantEx& other) {
    Assign(other);
    return *this;
  }
  VariantEx& operator=(const Variant& other) {
    Assign(other);
    return *this;
  }
  ~VariantEx() override;

  bool ToBool() const override;
  int32_t ToInt32() const override;
  int64_t ToInt64() const override;
  float ToFloat() const override;
  double ToDouble() const override;

  // Type 9 over the string's own buffer, shared (size: the text and its
  // terminator).
  void SetString(const AString& text);
  using Variant::SetString;

  // 1 "true"/"false", 2 and 3 decimal, 4 and 5 with six decimals, 9 the text
  // as UTF-16, 6, 7, 8 and 10 the 8 data bytes in upper-case hex, 0 empty.
  WString ToString() const override;

 protected:
  void* Allocate(uint32_t n) override;
  void Free(void* block) override;

 private:
  // The buffers behind the owned data: the current one, and a second while
  // a new value is built from the old.
  RCPtr<LIBuffer> store[2];
};

}  // namespace ZQ
