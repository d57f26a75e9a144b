/*
 * Checks the rounding of PointT<double> to PointT<LONG> over a table in which x and y of a row are
 * separate cases, covered by one comparison.
 */
#include "Utilities/Geometry/PointT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// At the upper edge 2147483646.5 rounds up to INT32_MAX while 2147483646.49 stays at 2147483646;
// NaN gives INT32_MIN.
TEST(PointT, RoundGoesHalfAwayFromZeroAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y;
    LONG rx, ry;
  } cases[] = {
      {2.5, -2.5, 3, -3},
      {0.5, -0.5, 1, -1},
      {2.4999, -2.4999, 2, -2},
      {0.0, -0.0, 0, 0},
      {1e10, nan, INT32_MAX, INT32_MIN},
      {-1e10, -nan, INT32_MIN, INT32_MIN},
      {inf, -inf, INT32_MAX, INT32_MIN},
      {2147483647.0, -2147483648.0, INT32_MAX, INT32_MIN},
      {2147483647.4, -2147483648.4, INT32_MAX, INT32_MIN},
      {2147483646.5, -2147483647.5, INT32_MAX, INT32_MIN},
      {2147483646.49, -2147483647.49, 2147483646, -2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    EXPECT_EQ(ZQ::PointT<double>(c.x, c.y).Round(), ZQ::PointT<LONG>(c.rx, c.ry));
  }
}

}  // namespace
