#include "Renderer/OpenGL/GLPolygon.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <vector>

namespace ZQ {

namespace {

// Process-wide, never freed: the tessellator keeps vertex addresses into the
// store until a polygon ends, and the store only grows.
GLUtesselator* gTessellator = nullptr;
std::vector<GLdouble>& VertexStore() {
  static auto* store = new std::vector<GLdouble>;
  return *store;
}

}  // namespace

CGLPolygon::CGLPolygon() {
  if (gTessellator) return;
  gTessellator = gluNewTess();
  if (!gTessellator) return;
  gluTessNormal(gTessellator, 0, 0, 1);
  gluTessProperty(gTessellator, GLU_TESS_TOLERANCE, 1.0);
  gluTessCallback(gTessellator, GLU_TESS_BEGIN, reinterpret_cast<_GLUfuncptr>(&glBegin));
  gluTessCallback(gTessellator, GLU_TESS_VERTEX, reinterpret_cast<_GLUfuncptr>(&glVertex3dv));
  gluTessCallback(gTessellator, GLU_TESS_END, reinterpret_cast<_GLUfuncptr>(&glEnd));
}

void CGLPolygon::Fill(const PolylineT<float>& shape) {
  const int n = shape.GetCount();
  if (!gTessellator || n < 3) return;
  std::vector<GLdouble>& store = VertexStore();
  // Sized before the first vertex: the tessellator holds the addresses.
  if (store.size() < 3 * static_cast<size_t>(n)) store.resize(3 * static_cast<size_t>(n), 0.0);
  gluTessProperty(gTessellator, GLU_TESS_BOUNDARY_ONLY, GL_FALSE);
  gluTessBeginPolygon(gTessellator, store.data());
  gluTessBeginContour(gTessellator);
  const PointT<float>* points = shape.GetPoints();
  for (int i = 0; i < n; ++i) {
    GLdouble* v = &store[3 * static_cast<size_t>(i)];
    v[0] = points[i].x;
    v[1] = points[i].y;
    v[2] = 0;
    gluTessVertex(gTessellator, v, v);
  }
  gluTessEndContour(gTessellator);
  gluTessEndPolygon(gTessellator);
}

}  // namespace ZQ
