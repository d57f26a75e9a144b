// ZQ::LGLDisplayList: a range of OpenGL display lists owned by one cache
// entry of the OpenGL renderer. Names are allocated at the first compile and
// deleted with the object, in the context they were made in (at once when it
// is current, else when the renderer makes it current again).
// UI thread only; OpenGL errors are drained, never reported.
#pragma once

#include <GL/gl.h>

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/ZQResult.h"
#include "wgl.h"

namespace ZQ {

class LGLDisplayList : public virtual LRefCountedObject {
 public:
  // A list object of range lists, none allocated yet.
  static RCPtr<LGLDisplayList> Create(int32_t range);
  ~LGLDisplayList() override;
  LGLDisplayList(const LGLDisplayList&) = delete;
  LGLDisplayList& operator=(const LGLDisplayList&) = delete;

  // Starts compiling list index of the range (the caller ends it with
  // glEndList), allocating the range first. ZQ_E_FAIL when no lists could be
  // allocated or they are no longer lists; ZQ_E_INVALIDARG for an index
  // outside the range.
  ZQRESULT BeginCompile(int32_t index);
  // Replays count lists from start. ZQ_E_FAIL before the range is allocated
  // or at the first that is no longer a list; ZQ_E_INVALIDARG for lists
  // outside the range.
  ZQRESULT CallLists(int32_t start, int32_t count);

  GLint GetListBase() const { return listBase; }
  int32_t GetRange() const { return range; }

 private:
  explicit LGLDisplayList(int32_t lists) : range(lists) {}

  GLint listBase = -1;
  int32_t range = 0;
  HGLRC owner = nullptr;  // the context the lists were made in
};

}  // namespace ZQ
