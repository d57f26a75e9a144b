// The two shapes the renderers draw and cache: PolylineT<T>, points with a
// line width, and ColorRectListT<T>, rectangles with one packed 0xAARRGGBB
// colour each and a horizontal and vertical scale.
//
// A renderer caches the form it builds of a shape under the shape's handle,
// which is the shape object's identity: every object, a copy included, gets
// a handle of its own that no other shape object of the process has had.
// The changed flag tells a renderer that its cached form no longer matches;
// editing a shape sets it, the renderer clears it when it rebuilds.
#pragma once

#include <cstdint>
#include <vector>

#include "Utilities/Geometry/RectT.h"
#include "Utilities/Geometry/PointT.h"

namespace ZQ {

namespace detail {
// The next shape handle of the process (never 0).
int NextShapeHandle();
}  // namespace detail

// The identity and changed flag that both shapes share. Assigning a shape
// keeps the target's identity and marks it changed.
class ShapeIdentity {
 public:
  ShapeIdentity() : handle(detail::NextShapeHandle()) {}
  ShapeIdentity(const ShapeIdentity&) : handle(detail::NextShapeHandle()) {}
  ShapeIdentity& operator=(const ShapeIdentity&) {
    changed = true;
    return *this;
  }

  int GetHandle() const { return handle; }
  bool IsChanged() const { return changed; }
  void SetChanged(bool value) { changed = value; }

 private:
  int handle;
  bool changed = true;
};

template <typename T>
class PolylineT : public ShapeIdentity {
 public:
  void Add(const PointT<T>& point) {
    points.push_back(point);
    SetChanged(true);
  }
  void Clear() {
    points.clear();
    SetChanged(true);
  }
  int GetCount() const { return static_cast<int>(points.size()); }
  // The points, x then y each, packed one after the other.
  const PointT<T>* GetPoints() const { return points.data(); }
  T GetLineWidth() const { return lineWidth; }
  void SetLineWidth(T width) {
    lineWidth = width;
    SetChanged(true);
  }

 private:
  std::vector<PointT<T>> points;
  T lineWidth = T(1);
};

template <typename T>
class ColorRectListT : public ShapeIdentity {
 public:
  void Add(const RectT<T>& rect, uint32_t argb) {
    rects.push_back(rect);
    colors.push_back(argb);
    SetChanged(true);
  }
  void Clear() {
    rects.clear();
    colors.clear();
    SetChanged(true);
  }
  int GetCount() const { return static_cast<int>(rects.size()); }
  const RectT<T>* GetRects() const { return rects.data(); }
  const uint32_t* GetColors() const { return colors.data(); }
  T GetScaleX() const { return scaleX; }
  T GetScaleY() const { return scaleY; }
  void SetScale(T sx, T sy) {
    scaleX = sx;
    scaleY = sy;
    SetChanged(true);
  }

 private:
  std::vector<RectT<T>> rects;
  std::vector<uint32_t> colors;
  T scaleX = T(1);
  T scaleY = T(1);
};

}  // namespace ZQ
