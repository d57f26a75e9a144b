// ZQ::PointT<T>: a point of two coordinates, x then y. Geometry is kept in
// doubles; Round gives the pixel point, the rounding the whole program uses.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform_types.h"

namespace ZQ {

namespace detail {

// Half away from zero; values beyond the 32-bit range, and NaN, saturate
// (NaN to the lowest value). The range is checked before converting.
inline LONG RoundToPixel(double v) {
  if (!(v >= -2147483648.0)) return INT32_MIN;
  if (v > 2147483647.0) return INT32_MAX;
  return static_cast<LONG>(v < 0.0 ? v - 0.5 : v + 0.5);
}

}  // namespace detail

template <typename T>
struct PointT {
  T x = T();
  T y = T();

  PointT() = default;
  PointT(T px, T py) : x(px), y(py) {}

  bool operator==(const PointT&) const = default;

  // The integer point: each coordinate rounded as detail::RoundToPixel does.
  PointT<LONG> Round() const
    requires std::is_floating_point_v<T>
  {
    return PointT<LONG>(detail::RoundToPixel(x), detail::RoundToPixel(y));
  }
};

}  // namespace ZQ
