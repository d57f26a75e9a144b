/*
 * Table-driven checks of a rectangle template: rounding to whole numbers, intersecting two
 * rectangles, and snapping one to pixels in place. Each row pairs an input with its exact expected
 * result, mostly at edge cases such as halves, touching edges and negative extents.
 */
#include "Utilities/Geometry/RectT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using ZQ::RectT;

TEST(RectT, ToLongRoundsHalfAwayFromZeroAndClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in;
    LONG out;
  } cases[] = {{1.5, 2},          {-1.5, -2},
               {2.4999, 2},       {-2.5, -3},
               {0.0, 0},          {3e9, INT32_MAX},
               {-3e9, INT32_MIN}, {2147483647.4, INT32_MAX},
               {nan, INT32_MIN},  {-2147483648.4, INT32_MIN}};
  for (const Case& c : cases) {
    // One value fills x, y, width and height, so a single comparison covers the conversion of all
    // four.
    const RectT<LONG> r = RectT<double>(c.in, c.in, c.in, c.in).ToLong();
    EXPECT_EQ(r, RectT<LONG>(c.out, c.out, c.out, c.out)) << c.in;
  }
}

TEST(RectT, IntersectGivesTheOverlapAndWhetherItHasArea) {
  struct Case {
    RectT<double> a, b, out;
    bool meets;
  } cases[] = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}, true},
      {{5, 5, 10, 10}, {0, 0, 10, 10}, {5, 5, 5, 5}, true},
      {{0, 0, 10, 10}, {2, 3, 4, 5}, {2, 3, 4, 5}, true},
      {{0, 0, 10, 10}, {10, 0, 5, 5}, {10, 0, 0, 5}, false},      // edges touch
      {{0, 0, 10, 10}, {12, 14, 5, 5}, {12, 14, -2, -4}, false},  // apart: negative extent
      {{0, 0, 1e-17, 10}, {0, 0, 10, 10}, {0, 0, 1e-17, 10}, false},
  };
  for (const Case& c : cases) {
    // The 99s let a row that does not meet prove that out is written as well, for example as {12,
    // 14, -2, -4}.
    RectT<double> out(99, 99, 99, 99);
    EXPECT_EQ(RectT<double>::Intersect(out, c.a, c.b), c.meets);
    EXPECT_EQ(out, c.out);
  }
  RectT<double> a(0, 0, 10, 10);
  // The overlap ends at 10 on both axes, so its size is 10 - 4 = 6; storing the new x before
  // reading the old right edge would spoil the width.
  EXPECT_TRUE(RectT<double>::Intersect(a, a, RectT<double>(4, 4, 10, 10)));  // out may be an input
  EXPECT_EQ(a, RectT<double>(4, 4, 6, 6));
}

TEST(RectT, NormalizeToPixelsFloorsEdgesAndFlipsNegativeExtents) {
  const double justBelow3 = std::nextafter(3.0, 0.0);
  // Edges are floored, not extents: y 0.25 with height 0.5 ends at 0.75, which floors to 0, so the
  // height becomes 0.
  struct Case {
    RectT<double> in, out;
  } cases[] = {
      {{0.5, 0.5, 1.0, 1.0}, {0, 0, 1, 1}},     {{0.5, 0.25, 2.0, 0.5}, {0, 0, 2, 0}},
      {{10, 10, -4, -2}, {6, 8, 4, 2}},          // origin moved by the extent
      {{-2.5, -0.5, 1.0, 1.0}, {-3, -1, 1, 1}},  // negative edges floor downwards
      {{justBelow3, 0, 1, 1}, {3, 0, 1, 1}},     // within 2^-52 below 3 counts as 3
      {{-3.0000001, 0, 1, 1}, {-4, 0, 1, 1}},   {{2.999, 0, 1, 1}, {2, 0, 1, 1}},
      {{-3, 0, 3, 1}, {-3, 0, 3, 1}},
  };
  for (const Case& c : cases) {
    RectT<double> r = c.in;
    r.NormalizeToPixels();
    EXPECT_EQ(r, c.out) << c.in.x << "," << c.in.y << "," << c.in.width << "," << c.in.height;
  }
}
