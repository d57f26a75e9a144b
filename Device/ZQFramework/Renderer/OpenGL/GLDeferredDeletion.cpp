/*
 * Compares the owner of a released name with the calling thread's current context and either
 * deletes the name at once or appends a record to one mutex-guarded list shared by the process.
 * RunPending later takes out and deletes one context's records, while Forget drops them without
 * calling OpenGL.
 */
#include "Renderer/OpenGL/GLDeferredDeletion.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "Renderer/OpenGL/GLErrors.h"

namespace ZQ::GLDeferredDeletion {

namespace {

struct Pending {
  HGLRC context;
  bool texture;
  GLuint name;  // the texture, or the first list
  GLsizei range;
};

struct Store {
  std::mutex lock;
  std::vector<Pending> pending;
};

// Since the store is never destroyed, a release during static destruction still finds a valid
// mutex and list.
Store& S() {
  static Store* store = new Store;  // lives until the process ends
  return *store;
}

void Delete(const Pending& p) {
  if (p.texture) {
    if (glIsTexture(p.name)) glDeleteTextures(1, &p.name);
  } else if (glIsList(p.name)) {
    // Only the first name was tested; the whole range goes with it.
    glDeleteLists(p.name, p.range);
  }
  DrainGLErrors();
}

void DeleteOrRecord(const Pending& p) {
  if (!p.context || wglGetCurrentContext() == p.context) {
    Delete(p);
    return;
  }
  std::lock_guard<std::mutex> guard(S().lock);
  S().pending.push_back(p);
}

}  // namespace

void DeleteTexture(HGLRC owner, GLuint name) { DeleteOrRecord({owner, true, name, 1}); }

void DeleteLists(HGLRC owner, GLuint base, GLsizei range) { DeleteOrRecord({owner, false, base, range}); }

void RunPending(HGLRC context) {
  std::vector<Pending> due;
  {
    std::lock_guard<std::mutex> guard(S().lock);
    std::vector<Pending>& all = S().pending;
    if (all.empty()) return;
    // Records of other contexts move to the front in their old order, so mine starts the part that
    // is due.
    auto mine = std::stable_partition(all.begin(), all.end(), [context](const Pending& p) { return p.context != context; });
    due.assign(mine, all.end());
    all.erase(mine, all.end());
  }
  // The lock is already released here, so no OpenGL call runs while other threads wait for the
  // list.
  for (const Pending& p : due) Delete(p);
}

void Forget(HGLRC context) {
  std::lock_guard<std::mutex> guard(S().lock);
  std::vector<Pending>& all = S().pending;
  all.erase(std::remove_if(all.begin(), all.end(), [context](const Pending& p) { return p.context == context; }),
            all.end());
}

int PendingCount(HGLRC context) {
  std::lock_guard<std::mutex> guard(S().lock);
  return static_cast<int>(
      std::count_if(S().pending.begin(), S().pending.end(), [context](const Pending& p) { return p.context == context; }));
}

}  // namespace ZQ::GLDeferredDeletion
