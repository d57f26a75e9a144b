/*
 * Allocates one contiguous block of list names at the first BeginCompile and addresses each list
 * as base plus index. A base of -1 means nothing is allocated, which CallLists and the destructor
 * test first.
 */
#include "Renderer/OpenGL/GLDisplayList.h"

#include "Renderer/OpenGL/GLDeferredDeletion.h"
#include "Renderer/OpenGL/GLErrors.h"

namespace ZQ {

RCPtr<LGLDisplayList> LGLDisplayList::Create(int32_t range) { return RCPtr<LGLDisplayList>(new LGLDisplayList(range)); }

LGLDisplayList::~LGLDisplayList() {
  // Deleted in the context that made the lists, now or when it is current
  // again.
  if (listBase != -1) GLDeferredDeletion::DeleteLists(owner, static_cast<GLuint>(listBase), range);
  listBase = -1;
}

ZQRESULT LGLDisplayList::BeginCompile(int32_t index) {
  if (index < 0 || index >= range) return ZQ_E_INVALIDARG;
  if (listBase == -1) {
    const GLuint base = glGenLists(range);
    // glGenLists returns 0 on failure; the base then stays -1, and the next call tries again.
    if (base != 0) {
      listBase = static_cast<GLint>(base);
      owner = wglGetCurrentContext();
    }
  }
  if (listBase == -1 || !glIsList(static_cast<GLuint>(listBase))) return ZQ_E_FAIL;
  glNewList(static_cast<GLuint>(listBase + index), GL_COMPILE);
  DrainGLErrors();
  return ZQ_S_OK;
}

ZQRESULT LGLDisplayList::CallLists(int32_t start, int32_t count) {
  if (listBase == -1) return ZQ_E_FAIL;
  // The 64-bit sum cannot overflow. With range 4 and start 3, count 1 passes and count 2 is
  // refused.
  if (start < 0 || count < 0 || static_cast<int64_t>(range) < static_cast<int64_t>(start) + count)
    return ZQ_E_INVALIDARG;
  for (int32_t i = start; i < start + count; ++i) {
    const auto list = static_cast<GLuint>(listBase + i);
    if (!glIsList(list)) return ZQ_E_FAIL;
    glCallList(list);
    DrainGLErrors();
  }
  return ZQ_S_OK;
}

}  // namespace ZQ
