// OpenGL names belong to the rendering context they were made in, and can
// only be deleted while it is current. A texture or display list released
// while its context is not current (a cache entry dropped outside a frame,
// or while another window's context is current) is recorded here for its
// context; the renderer deletes what is recorded when it makes the context
// current again (RenderStart), and forgets it when the context is deleted
// (which frees its names).
#pragma once

#include <GL/gl.h>

#include "wgl.h"

namespace ZQ::GLDeferredDeletion {

// Deletes the names now when their context is current (or unknown: null),
// else records them for it.
void DeleteTexture(HGLRC owner, GLuint name);
void DeleteLists(HGLRC owner, GLuint base, GLsizei range);
// Deletes what was recorded for the context, which is current.
void RunPending(HGLRC context);
// Drops what was recorded for a context that was deleted.
void Forget(HGLRC context);
// The deletions recorded for the context (diagnostics and tests).
int PendingCount(HGLRC context);

}  // namespace ZQ::GLDeferredDeletion
