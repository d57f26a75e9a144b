// ZQ::LColorizer: how the skin recolours an image: a solid fill or a linear
// or radial gradient between two colours. The gradient's points are carried
// for the skin but used by no bitmap operation; a gradient whose two colours
// are equal is a solid fill everywhere.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "Utilities/Graphics/LColor.h"

namespace ZQ {

class LColorizer : public virtual LRefCountedObject {
 public:
  enum ColorType : int32_t { kSolid = 0, kLinearGradient = 1, kRadialGradient = 2 };

  LColorizer(const WString& name, int32_t colorType, const LColor& color, const LColor& gradientEndColor,
             float gradientStartX, float gradientStartY, float gradientEndX, float gradientEndY)
      : name(name),
        colorType(colorType),
        color(color),
        gradientEndColor(gradientEndColor),
        gradientStartX(gradientStartX),
        gradientStartY(gradientStartY),
        gradientEndX(gradientEndX),
        gradientEndY(gradientEndY) {}

  // Every channel equal as floats.
  static bool SameColor(const LColor& a, const LColor& b) {
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
  }
  // A solid fill: type 0, or a gradient between equal colours.
  bool IsSolid() const { return colorType == kSolid || SameColor(color, gradientEndColor); }

  const WString& GetName() const { return name; }
  int32_t GetColorType() const { return colorType; }
  const LColor& GetColor() const { return color; }
  const LColor& GetGradientEndColor() const { return gradientEndColor; }
  float GetGradientStartX() const { return gradientStartX; }
  float GetGradientStartY() const { return gradientStartY; }
  float GetGradientEndX() const { return gradientEndX; }
  float GetGradientEndY() const { return gradientEndY; }

 private:
  WString name;
  int32_t colorType;
  LColor color;
  LColor gradientEndColor;
  float gradientStartX;
  float gradientStartY;
  float gradientEndX;
  float gradientEndY;
};

}  // namespace ZQ
