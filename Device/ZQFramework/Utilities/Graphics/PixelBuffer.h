// ZQ::LPixelBuffer<unsigned char>: an 8-bit pixel buffer, one byte per
// pixel, rows top to bottom, in a reference-counted byte buffer of height x
// stride bytes. It holds glyph coverage bitmaps (0 to 255) and glyph atlases.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/ZQResult.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Storage/Buffer.h"

namespace ZQ {

template <>
class LPixelBuffer<unsigned char> : public IPixelBuffer<unsigned char>, public virtual LRefCountedObject {
 public:
  // With pixels, a copy of height x stride bytes of them; without, cleared
  // pixels, a stride of 0 becoming the width rounded up to a multiple of 16.
  // Negative sizes count as 0; a buffer too large for 32-bit sizes has no
  // storage.
  LPixelBuffer(int32_t width, int32_t height, int32_t stride, const unsigned char* pixels);

  int32_t GetWidth() const override { return width; }
  int32_t GetHeight() const override { return height; }
  int32_t GetPitch() const override { return stride; }
  const unsigned char* GetPixelAddress(int32_t x, int32_t y) const override {
    return const_cast<LPixelBuffer*>(this)->GetPixelAddress(x, y);
  }
  // The address of byte x + y x stride, null when it lies outside the buffer.
  unsigned char* GetPixelAddress(int32_t x, int32_t y) override;

  // Resizes to stride x n bytes, keeping the rows there were and clearing
  // the rows added. ZQ_E_FAIL when the buffer has no storage then although
  // n is not 0 (the height is unchanged then).
  ZQRESULT SetHeight(int32_t n);

 private:
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  RCPtr<LIBuffer> buffer;
};

}  // namespace ZQ
