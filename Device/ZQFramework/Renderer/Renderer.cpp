/*
 * Keeps the parts of drawing that do not depend on a backend: it picks the concrete renderer,
 * tracks which context is being drawn to, and saves and restores the render state. RenderStart and
 * RenderFinish push and pop a stack of contexts, and the state operations act on its top entry, so
 * they must run between those two calls. Each context carries its own current state and its own
 * stack of saved ones. Pushes copy the current state there before changing it, and PopState
 * applies the copy back. CAutoClip ties one push to one pop through its scope.
 */
#include "Renderer/Renderer.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "ObjectBase/Exception.h"
#include "Renderer/D3D9/D3D9Renderer.h"
#include "Renderer/GDIPlus/GDIRenderer.h"
#if KR_ZQ_OPENGL
#include "Renderer/FontRenderer/FreetypeFontRenderer.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"
#include "Renderer/OpenGL/GLRenderer.h"
#endif

namespace ZQ {

namespace {

// The file name the renderer's messages carry.
constexpr const char* kFile = "Renderer\\Renderer";

// Rounds to a whole pixel but stays a double, so the result can be added to the offset and the
// clip directly.
double RoundedCoordinate(double v) { return static_cast<double>(detail::RoundToPixel(v)); }

}  // namespace

// Handles start at 1. Atomic arithmetic wraps instead of overflowing, so after the largest int
// come negative handles, and the second increment skips 0 when the counter reaches it again.
int detail::NextShapeHandle() {
  static std::atomic<int> next{0};
  int handle = ++next;
  if (handle == 0) handle = ++next;
  return handle;
}

// Drops the references from the top down, so that a nested context is let go before the one it was
// started in.
LRenderer::~LRenderer() {
  while (!contexts.empty()) contexts.pop_back();
}

RCPtr<LRenderer> LRenderer::Create(int type, const RectT<LONG>& windowRect, HWND window) {
  (void)windowRect;
  (void)window;
  switch (type) {
#if KR_ZQ_OPENGL
    case kRendererOpenGL: {
      // Its text goes through a FreeType renderer into a glyph renderer of
      // its own (passed as both processors).
      RCPtr<LGlyphProcessor> glyphs = LGLGlyphRenderer::Create();
      RCPtr<LFontRenderer> fonts(new LFreetypeFontRenderer(glyphs, glyphs));
      return RCPtr<LRenderer>(new LGLRenderer(fonts, window));
    }
#endif
    case kRendererGdiPlus:
      return RCPtr<LRenderer>(new LGDIRenderer());
    case kRendererD3D9:
      return RCPtr<LRenderer>(new LD3D9Renderer());
    default:
      break;
  }
  // Also reached for kRendererOpenGL when KR_ZQ_OPENGL is off, because its case is then not
  // compiled.
  ThrowException<std::domain_error>("ZQ::LRenderer::Create", kFile, 114);
}

ZQRESULT LRenderer::SetViewport(const RectT<LONG>& viewport) {
  if (LRenderContextInfo* context = GetCurrentContext()) context->viewport = viewport;
  return ZQ_S_OK;
}

ZQRESULT LRenderer::SetStencil(const RCPtr<LStencil>& stencil) {
  LRenderContextInfo* context = GetCurrentContext();
  if (context && context->state.stencil != stencil) context->state.stencil = stencil;
  return ZQ_S_OK;
}

ZQRESULT LRenderer::RenderStart(const RCPtr<LRenderContextInfo>& context) {
  if (!context)
    ThrowException<std::runtime_error>("ZQ::LRenderer::RenderStart", kFile, 231, "Render context is NULL");
  // The whole stack is searched, not just its top: a context has one state and one save stack,
  // which two open frames would share.
  for (const RCPtr<LRenderContextInfo>& open : contexts) {
    if (open == context)
      ThrowException<std::runtime_error>("ZQ::LRenderer::RenderStart", kFile, 237,
                                         "Render context reentered.");
  }
  contexts.push_back(context);
  return ZQ_S_OK;
}

ZQRESULT LRenderer::RenderFinish(const RCPtr<LRenderContextInfo>& context) {
  // The empty test must come first, since back() on an empty vector is undefined.
  if (contexts.empty() || contexts.back() != context)
    ThrowException<std::runtime_error>("ZQ::LRenderer::RenderFinish", kFile, 250,
                                       "RenderFinish context does not match RenderStart context");
  contexts.pop_back();
  return ZQ_S_OK;
}

void LRenderer::FillAndFrameRect(const RectT<LONG>& rect, const LColor& fill, const LColor& frame,
                                 float frameWidth) {
  // The fill goes first, so that the frame is drawn over its edges.
  if (fill.a > 0.0f) FillRect(rect, fill, true);
  if (frame.a > 0.0f) DrawRect(rect, frame, frameWidth);
}

void LRenderer::PushOffset(const PointT<double>& offset) {
  LRenderContextInfo* context = GetCurrentContext();
  // A PopState paired with this skipped push finds the save stack empty too, so the pair stays
  // balanced.
  if (!context || context->savedStates.empty()) return;
  context->savedStates.push_back(context->state);
  const PointT<double> rounded(RoundedCoordinate(offset.x), RoundedCoordinate(offset.y));
  Translate(rounded);
  // The clip is relative to the offset, so it moves the other way. With offset 5, clip.x 10 and a
  // push of 3, the offset becomes 8 and clip.x 7: the target edge stays at 15.
  context->state.clip.x -= rounded.x;
  context->state.clip.y -= rounded.y;
}

void LRenderer::PushClip(const RectT<double>& bounds, const RectT<double>& clip,
                         const RCPtr<LStencil>& stencil, bool relative) {
  LRenderContextInfo* context = GetCurrentContext();
  if (!context) return;
  RenderState& state = context->state;
  PointT<double> origin(bounds.x, bounds.y);
  // Target bounds become a distance from the current offset: with offset 10 and bounds.x 30 the
  // origin is 20, and Translate brings the offset to 30.
  if (!relative) {
    origin.x -= state.offset.x;
    origin.y -= state.offset.y;
  }
  origin = PointT<double>(RoundedCoordinate(origin.x), RoundedCoordinate(origin.y));
  // Saved before the clip, offset or stencil changes, so that one PopState undoes them all.
  context->savedStates.push_back(state);
  RectT<double> narrowed = clip;
  if (relative) {
    RectT<double>::Intersect(narrowed, narrowed, bounds);
    RectT<double>::Intersect(narrowed, narrowed, state.clip);
  }
  narrowed.NormalizeToPixels();
  SetClipRect(narrowed);
  Translate(origin);
  // A relative clip was narrowed in the old coordinates and must be shifted into the new ones. A
  // clip given with target bounds is taken as already relative to the new origin.
  if (relative) {
    state.clip.x -= origin.x;
    state.clip.y -= origin.y;
  }
  // The first stencil is stored as passed; one pushed while another is active is replaced by a new
  // stencil of its size. With null, the inherited stencil stays.
  if (stencil) {
    if (!state.stencilActive) {
      SetStencil(stencil);
      state.stencilActive = true;
    } else {
      SetStencil(stencil->Create());
    }
  }
}

void LRenderer::PushState() {
  if (LRenderContextInfo* context = GetCurrentContext()) context->savedStates.push_back(context->state);
}

void LRenderer::PopState() {
  LRenderContextInfo* context = GetCurrentContext();
  if (!context || context->savedStates.empty()) return;
  // The saved state stays in place until it has been applied: the slots
  // below only set the current state.
  const RenderState& saved = context->savedStates.back();
  RenderState& state = context->state;
  // Translate takes a difference, not a position, so the way back is computed from the current
  // offset.
  Translate(PointT<double>(saved.offset.x - state.offset.x, saved.offset.y - state.offset.y));
  // The difference may not add back to the saved offset in floating point.
  state.offset = saved.offset;
  state.opacity = saved.opacity;
  SetClipRect(saved.clip);
  SetStencil(saved.stencil);
  state.stencilActive = saved.stencilActive;
  context->savedStates.pop_back();
}

void LRenderer::SetClipRect(const RectT<double>& clip) {
  if (LRenderContextInfo* context = GetCurrentContext()) context->state.clip = clip;
}

void LRenderer::Translate(const PointT<double>& delta) {
  if (LRenderContextInfo* context = GetCurrentContext()) {
    context->state.offset.x += delta.x;
    context->state.offset.y += delta.y;
  }
}

// ---- CAutoClip

CAutoClip::CAutoClip(const RCPtr<LRenderer>& renderer, const PushClipInfo& info) : renderer(renderer) {
  switch (info.flavor) {
    case PushClipInfo::kStateOnly:
      if (renderer) renderer->PushState();
      break;
    case PushClipInfo::kClip:
      if (renderer) renderer->PushClip(info.bounds, info.clip, info.stencil, info.relative);
      break;
    case PushClipInfo::kOffset:
      if (renderer) renderer->PushOffset(info.offset);
      break;
    default:
      // Throwing from the constructor means the destructor does not run, so no PopState follows a
      // push that was never made.
      ThrowException<std::runtime_error>("ZQ::CAutoClip::CAutoClip", kFile, 404, "Unknown PushClip flavor");
  }
}

CAutoClip::CAutoClip(const RCPtr<LRenderer>& renderer, const RectT<double>& bounds, const RectT<double>& clip,
                     const RCPtr<LStencil>& stencil, bool relative)
    : renderer(renderer) {
  if (renderer) renderer->PushClip(bounds, clip, stencil, relative);
}

CAutoClip::~CAutoClip() {
  if (renderer) renderer->PopState();
}

}  // namespace ZQ
