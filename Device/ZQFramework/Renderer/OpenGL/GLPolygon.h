// ZQ::CGLPolygon: fills a polygon through the GLU tessellator, by the odd
// winding rule, as triangles drawn in immediate mode with the current colour.
// The tessellator is one process-wide object, made by the first CGLPolygon
// and never deleted; its vertex store is a process-wide array that only
// grows. UI thread only, with the renderer's context current.
#pragma once

#include "Renderer/Shapes.h"

namespace ZQ {

class CGLPolygon {
 public:
  CGLPolygon();
  virtual ~CGLPolygon() = default;

  // Fewer than three points draw nothing. An outline that crosses itself
  // where no point lies needs new vertices, which this tessellator does not
  // make: GLU then draws nothing.
  void Fill(const PolylineT<float>& shape);
};

}  // namespace ZQ
