// CGLPolygon on an offscreen context: concave outlines filled exactly, the
// odd winding rule, too few points, and a polygon larger than any before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "HeadlessContext.h"
#include "Renderer/OpenGL/GLPolygon.h"

namespace {

using KrTest::HeadlessContext;
using KrTest::Rgba;

constexpr Rgba kFilled{255, 255, 255, 255};
constexpr Rgba kEmpty{0, 0, 0, 0};

ZQ::PolylineT<float> Shape(const std::vector<std::pair<float, float>>& points) {
  ZQ::PolylineT<float> shape;
  for (auto [x, y] : points) shape.Add(ZQ::PointT<float>(x, y));
  return shape;
}

class GLPolygonTest : public ::testing::Test {
 protected:
  HeadlessContext gl_{64, 64};
  void SetUp() override {
    ASSERT_TRUE(gl_.Ready());
    glColor4f(1, 1, 1, 1);
  }
};

TEST_F(GLPolygonTest, AFivePointedStarFillsItsArmsAndLeavesTheNotches) {
  // Outer points on radius 30, inner on radius 12, around (32, 32).
  std::vector<std::pair<float, float>> points;
  for (int i = 0; i < 10; ++i) {
    const double angle = -M_PI / 2 + i * M_PI / 5;
    const double radius = i % 2 ? 12 : 30;
    points.emplace_back(static_cast<float>(32 + radius * std::cos(angle)),
                        static_cast<float>(32 + radius * std::sin(angle)));
  }
  ZQ::CGLPolygon polygon;
  polygon.Fill(Shape(points));
  EXPECT_EQ(gl_.Pixel(32, 32), kFilled);  // the centre
  EXPECT_EQ(gl_.Pixel(32, 10), kFilled);  // in the top arm
  // Between two arms, past the inner radius: a fan from the first point
  // would cover these.
  EXPECT_EQ(gl_.Pixel(32, 56), kEmpty);  // below the centre, between the lower arms
  EXPECT_EQ(gl_.Pixel(44, 16), kEmpty);  // between the top and the right arm
  EXPECT_EQ(gl_.Pixel(2, 2), kEmpty);
}

TEST_F(GLPolygonTest, AnOutlineAroundARegionTwiceLeavesItEmpty) {
  // The outer square, then along a shared edge into the inner square, both
  // the same way round: the inner square is wound twice (even), the ring once.
  ZQ::CGLPolygon polygon;
  polygon.Fill(Shape({{4, 4},
                      {60, 4},
                      {60, 60},
                      {4, 60},
                      {4, 4},
                      {20, 20},
                      {44, 20},
                      {44, 44},
                      {20, 44},
                      {20, 20}}));
  EXPECT_EQ(gl_.Pixel(10, 30), kFilled);
  EXPECT_EQ(gl_.Pixel(52, 30), kFilled);
  EXPECT_EQ(gl_.Pixel(32, 32), kEmpty);
  EXPECT_EQ(gl_.Pixel(30, 24), kEmpty);
  EXPECT_EQ(gl_.Pixel(1, 1), kEmpty);
}

TEST_F(GLPolygonTest, FewerThanThreePointsDrawNothing) {
  ZQ::CGLPolygon polygon;
  for (const auto& points : std::vector<std::vector<std::pair<float, float>>>{
           {}, {{10, 10}}, {{0, 0}, {63, 63}}}) {
    polygon.Fill(Shape(points));
    std::vector<unsigned char> all(64 * 64 * 4, 1);
    glReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, all.data());
    EXPECT_EQ(std::count(all.begin(), all.end(), 0), static_cast<long>(all.size())) << points.size();
  }
}

TEST_F(GLPolygonTest, APolygonLargerThanAnyBeforeFillsAsWellAsASmallOne) {
  ZQ::CGLPolygon polygon;
  polygon.Fill(Shape({{0, 0}, {8, 0}, {0, 8}}));
  EXPECT_EQ(gl_.Pixel(1, 1), kFilled);
  HeadlessContext::Clear();
  // A disc of 4000 points, radius 20 around (32, 32).
  std::vector<std::pair<float, float>> circle;
  for (int i = 0; i < 4000; ++i) {
    const double angle = 2 * M_PI * i / 4000;
    circle.emplace_back(static_cast<float>(32 + 20 * std::cos(angle)), static_cast<float>(32 + 20 * std::sin(angle)));
  }
  ZQ::CGLPolygon another;
  another.Fill(Shape(circle));
  for (auto [x, y] : std::vector<std::pair<int, int>>{{32, 32}, {14, 32}, {49, 32}, {32, 14}, {32, 49}})
    EXPECT_EQ(gl_.Pixel(x, y), kFilled) << x << "," << y;
  for (auto [x, y] : std::vector<std::pair<int, int>>{{1, 1}, {10, 10}, {54, 54}, {32, 54}})
    EXPECT_EQ(gl_.Pixel(x, y), kEmpty) << x << "," << y;
  // The small one again, from the grown store.
  HeadlessContext::Clear();
  polygon.Fill(Shape({{0, 0}, {8, 0}, {0, 8}}));
  EXPECT_EQ(gl_.Pixel(1, 1), kFilled);
  EXPECT_EQ(gl_.Pixel(32, 32), kEmpty);
}

}  // namespace
