// OpenGL errors are drained at fixed points, never reported.
#pragma once

#include <GL/gl.h>

namespace ZQ {

inline void DrainGLErrors() {
  while (glGetError() != GL_NO_ERROR) {
  }
}

}  // namespace ZQ
