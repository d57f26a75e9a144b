#include "Utilities/Graphics/LColor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kUnit = 0.003921569f;

void ExpectChannels(const LColor& c, float r, float g, float b, float a) {
  EXPECT_FLOAT_EQ(c.r, r);
  EXPECT_FLOAT_EQ(c.g, g);
  EXPECT_FLOAT_EQ(c.b, b);
  EXPECT_FLOAT_EQ(c.a, a);
}

TEST(LColor, FromHexStringSetsTheChannelsItsLengthSelects) {
  const LColor start(0.25f, 0.5f, 0.75f, 0.125f);
  struct Case {
    const char* text;
    float r, g, b, a;
  } cases[] = {
      {"FF", 0.25f, 0.5f, 0.75f, 1.0f},                     // alpha only
      {"0x00FF00", 0.0f, 1.0f, 0.0f, 0.125f},               // colour, alpha kept
      {"80FF0000", 1.0f, 0.0f, 0.0f, 128 * kUnit},          // all four
      {"0X80ff0000", 1.0f, 0.0f, 0.0f, 128 * kUnit},        // either case
      {"123456", 0x12 * kUnit, 0x34 * kUnit, 0x56 * kUnit, 0.125f},
      {"ABC", 0.25f, 0.5f, 0.75f, 0.125f},                  // three characters: nothing
      {"", 0.25f, 0.5f, 0.75f, 0.125f},
      {"0x", 0.25f, 0.5f, 0.75f, 0.125f},
      {"FFFFFFFFFF", 0.25f, 0.5f, 0.75f, 0.125f},           // ten: nothing
      {"x0FF", 0.25f, 0.5f, 0.75f, 0.125f},                 // "x" first is no prefix: four characters
      {"GG", 0.25f, 0.5f, 0.75f, 0.0f},                     // not hex: the chosen channel becomes 0
      {"zz0000FF", 0.0f, 0.0f, 0.0f, 0.0f},
      {"12zz56", 0.0f, 0.0f, 0x12 * kUnit, 0.125f},         // the scan stops at the first non-digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LColor color = start;
    color.FromHexString(c.text);
    ExpectChannels(color, c.r, c.g, c.b, c.a);
  }
  LColor color = start;
  color.FromHexString(nullptr);
  ExpectChannels(color, 0.25f, 0.5f, 0.75f, 0.125f);
}

TEST(LColor, ToARGBRoundsHalfAwayFromZeroAndClamps) {
  struct Case {
    LColor color;
    uint32_t packed;
  } cases[] = {
      {{1.0f, 0.5f, 0.0f, 1.0f}, 0xFFFF8000u},  // 127.5 rounds up to 128
      {{1.2f, -0.1f, 0.0f, 1.0f}, 0xFFFF0000u},
      {{0.0f, 0.0f, 0.0f, 0.0f}, 0x00000000u},
      {{1e30f, -1e30f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()},
       0x00FF00FFu},
      {{std::nanf(""), 1.0f, 1.0f, 1.0f}, 0xFF00FFFFu},  // NaN packs as 0
      {{-0.001f, 0.998f, 0.002f, 0.5f}, 0x8000FE01u},
  };
  for (const auto& c : cases) EXPECT_EQ(c.color.ToARGB(), c.packed) << std::hex << c.packed;
}

// The channels are converted independently, so every byte value in every
// channel position, together with a walk over mixed values, covers the
// round trip of every 32-bit input.
TEST(LColor, FromARGBThenToARGBGivesThePackedValueBack) {
  for (uint32_t v = 0; v < 256; ++v) {
    for (int shift : {0, 8, 16, 24}) {
      uint32_t packed = v << shift;
      LColor c;
      c.FromARGB(packed);
      ASSERT_EQ(c.ToARGB(), packed) << std::hex << packed;
    }
  }
  uint32_t packed = 0x12345678u;
  for (int i = 0; i < 100000; ++i) {
    packed = packed * 1664525u + 1013904223u;
    LColor c;
    c.FromARGB(packed);
    ASSERT_EQ(c.ToARGB(), packed) << std::hex << packed;
  }
  LColor c;
  c.FromARGB(0x80FF4000u);
  ExpectChannels(c, 1.0f, 0x40 * kUnit, 0.0f, 128 * kUnit);
}

}  // namespace
