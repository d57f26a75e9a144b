// LColor: the colour value of the skins and renderers. Four float channels in
// the order r, g, b, a, meant to lie in 0 to 1 but stored as given. The packed
// form is 0xAARRGGBB; the text form is hexadecimal ("FF", "00FF00",
// "0x80FF0000").
#pragma once

#include <cstdint>

class LColor {
 public:
  LColor() = default;
  LColor(float red, float green, float blue, float alpha) : r(red), g(green), b(blue), a(alpha) {}

  // Sets all four channels from a packed 0xAARRGGBB colour.
  void FromARGB(uint32_t packed);
  // Sets channels from hexadecimal text: after an optional "0x", 2 digits set
  // alpha, 6 set red, green and blue, 8 set all four; any other length, or a
  // null text, changes nothing. Text that does not start with a hex digit sets
  // the chosen channels to 0.
  void FromHexString(const char* text);
  // The packed colour; each channel is scaled to 0..255, rounded half away from
  // zero and clamped.
  uint32_t ToARGB() const;

  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 0.0f;
};
