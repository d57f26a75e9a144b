// ZQ::RectT<T>: a rectangle {x, y, width, height}, with the conversions the
// renderers use. Held here until the framework's geometry folder has it.
#pragma once

#include <cmath>

#include "Utilities/Geometry/PointT.h"
#include "platform_types.h"

namespace ZQ {

template <typename T>
struct RectT {
  T x = T();
  T y = T();
  T width = T();
  T height = T();

  RectT() = default;
  RectT(T px, T py, T w, T h) : x(px), y(py), width(w), height(h) {}

  bool operator==(const RectT&) const = default;

  // Each of the four values rounded half away from zero, saturated.
  RectT<LONG> ToLong() const
    requires std::is_floating_point_v<T>
  {
    return RectT<LONG>(detail::RoundToPixel(x), detail::RoundToPixel(y), detail::RoundToPixel(width),
                       detail::RoundToPixel(height));
  }

  // out = the overlap of a and b: the larger origins, the smaller far edges
  // minus them (negative when they do not meet). True when both sides are
  // longer than the double epsilon. out may be a or b.
  static bool Intersect(RectT* out, const RectT& a, const RectT& b)
    requires std::is_floating_point_v<T>
  {
    const T left = a.x > b.x ? a.x : b.x;
    const T top = a.y > b.y ? a.y : b.y;
    const T right = a.x + a.width < b.x + b.width ? a.x + a.width : b.x + b.width;
    const T bottom = a.y + a.height < b.y + b.height ? a.y + a.height : b.y + b.height;
    *out = RectT(left, top, right - left, bottom - top);
    constexpr double kEpsilon = 2.220446049250313e-16;
    return out->width > kEpsilon && out->height > kEpsilon;
  }

  // Whole pixels: a negative side is made positive by moving the origin by
  // it, then the four edges are floored, a value within a relative 2^-52
  // below a whole number counting as that number.
  void NormalizeToPixels()
    requires std::is_floating_point_v<T>
  {
    if (width < 0) {
      x += width;
      width = -width;
    }
    if (height < 0) {
      y += height;
      height = -height;
    }
    const double left = FloorEdge(x), top = FloorEdge(y);
    const double right = FloorEdge(x + width), bottom = FloorEdge(y + height);
    x = left;
    y = top;
    width = right - left;
    height = bottom - top;
  }

 private:
  static double FloorEdge(double v) {
    constexpr double kUlp = 2.220446049250313e-16;  // 2^-52
    return std::trunc(v >= 0 ? v + v * kUlp : v - (v * kUlp + 1.0));
  }
};

}  // namespace ZQ
