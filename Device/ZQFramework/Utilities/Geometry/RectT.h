// ZQ::RectT<T>: a rectangle as origin and extent (x, y, width, height).
// Layout works in doubles; windows, invalidation and the platform in whole
// pixels (RectT<LONG>). The floating rectangles' ToLong, Intersect, Union
// and NormalizeToPixels are the conversions every layer shares.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "Utilities/Geometry/PointT.h"
#include "platform_types.h"

namespace ZQ {

namespace detail {

// Floors v, counting a value within a relative 2^-52 below a whole number as
// that number (layout sums that land a rounding step short of an edge).
inline double FloorToPixel(double v) {
  constexpr double kUlp = 2.220446049250313e-16;  // 2^-52
  if (v >= 0.0) return std::trunc(v + v * kUlp);
  return std::trunc(v - (v * kUlp + 1.0));  // one down, less the same relative nudge
}

}  // namespace detail

template <typename T>
struct RectT {
  T x = T();
  T y = T();
  T width = T();
  T height = T();

  RectT() = default;
  RectT(T px, T py, T w, T h) : x(px), y(py), width(w), height(h) {}

  bool operator==(const RectT&) const = default;

  T Right() const { return x + width; }
  T Bottom() const { return y + height; }
  PointT<T> Origin() const { return PointT<T>(x, y); }

  // Four int32, each rounded half away from zero and clamped to the 32-bit
  // range (NaN gives the lowest value).
  RectT<LONG> ToLong() const requires std::is_floating_point_v<T> {
    return RectT<LONG>(detail::RoundToPixel(x), detail::RoundToPixel(y), detail::RoundToPixel(width),
                       detail::RoundToPixel(height));
  }

  // out = the overlap of a and b: the larger origin, the extent up to the
  // smaller far edge (negative when they do not meet). True when both
  // extents exceed the double epsilon. out may be a or b.
  static bool Intersect(RectT& out, const RectT& a, const RectT& b) requires std::is_floating_point_v<T> {
    const T left = a.x > b.x ? a.x : b.x;
    const T top = a.y > b.y ? a.y : b.y;
    const T right = a.Right() < b.Right() ? a.Right() : b.Right();
    const T bottom = a.Bottom() < b.Bottom() ? a.Bottom() : b.Bottom();
    out = RectT(left, top, right - left, bottom - top);
    constexpr T kEpsilon = 2.220446049250313e-16;
    return out.width > kEpsilon && out.height > kEpsilon;
  }

  // out = the smallest rectangle holding a and b (the smaller origin, the
  // larger far edges). True when both extents exceed the epsilon of T
  // (FLT_EPSILON for float). out may be a or b.
  static bool Union(RectT& out, const RectT& a, const RectT& b) requires std::is_floating_point_v<T> {
    const T left = a.x <= b.x ? a.x : b.x;
    const T top = a.y <= b.y ? a.y : b.y;
    const T right = a.Right() > b.Right() ? a.Right() : b.Right();
    const T bottom = a.Bottom() > b.Bottom() ? a.Bottom() : b.Bottom();
    out = RectT(left, top, right - left, bottom - top);
    constexpr T kEpsilon = std::numeric_limits<T>::epsilon();
    return out.width > kEpsilon && out.height > kEpsilon;
  }

  // Makes a negative extent positive by moving the origin by it, then floors
  // the four edges to whole pixels (detail::FloorToPixel) and rebuilds the
  // extent from them.
  void NormalizeToPixels() requires std::is_floating_point_v<T> {
    if (width < 0) {
      x += width;
      width = -width;
    }
    if (height < 0) {
      y += height;
      height = -height;
    }
    const T left = detail::FloorToPixel(x);
    const T top = detail::FloorToPixel(y);
    const T right = detail::FloorToPixel(x + width);
    const T bottom = detail::FloorToPixel(y + height);
    x = left;
    y = top;
    width = right - left;
    height = bottom - top;
  }
};

}  // namespace ZQ
