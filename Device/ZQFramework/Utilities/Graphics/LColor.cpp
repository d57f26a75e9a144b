/*
 * Converts colours between four float channels, a packed 32-bit value and hexadecimal text. Text
 * is first read into an integer, then unpacked through the same byte-to-float step as a packed
 * colour.
 */
#include "Utilities/Graphics/LColor.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr float kByteToUnit = 0.003921569f;  // 1/255

float Channel(uint32_t packed, int shift) { return static_cast<float>((packed >> shift) & 0xffu) * kByteToUnit; }

uint32_t ToByte(float channel) {
  // Half is added away from zero before truncating: 0.5 gives 127.5, then 128, so 0x80.
  double v = channel * 255.0;
  v = std::trunc(v < 0.0 ? v - 0.5 : v + 0.5);
  // Compared before converting, so NaN and huge values never reach the
  // conversion: NaN gives 0.
  if (!(v >= 0.0)) return 0;
  if (v > 255.0) return 255;
  return static_cast<uint32_t>(v);
}

}  // namespace

void LColor::FromARGB(uint32_t packed) {
  a = Channel(packed, 24);
  r = Channel(packed, 16);
  g = Channel(packed, 8);
  b = Channel(packed, 0);
}

void LColor::FromHexString(const char* text) {
  if (text == nullptr) return;
  // The prefix goes before the digits are counted, so "0x80FF0000" has length 8.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  size_t length = std::strlen(text);
  if (length != 2 && length != 6 && length != 8) return;
  // At most 8 digits, read into a 32-bit unsigned value.
  unsigned int value = 0;
  static_assert(sizeof(value) == 4);
  if (std::sscanf(text, "%8x", &value) != 1) value = 0;
  switch (length) {
    case 2:
      // Two digits sit in the low byte: "80" sets alpha to about 0.502 and leaves the colours
      // alone.
      a = Channel(value, 0);
      break;
    case 6:
      r = Channel(value, 16);
      g = Channel(value, 8);
      b = Channel(value, 0);
      break;
    default:
      FromARGB(value);
      break;
  }
}

uint32_t LColor::ToARGB() const {
  return (ToByte(a) << 24) | (ToByte(r) << 16) | (ToByte(g) << 8) | ToByte(b);
}
