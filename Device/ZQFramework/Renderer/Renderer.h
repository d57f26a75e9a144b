// The drawing interface every control draws through, and what all its
// implementations share: the render-context stack, the render state with
// its save/restore stack, clipping, offsets and stencils.
//
// A frame is bracketed by RenderStart and RenderFinish with the same
// context; every drawing and state operation between them acts on the
// current context, the top of the stack. Contexts nest (an offscreen
// context may be started inside a window frame). Each PushState, PushClip,
// and PushOffset made while a state is saved is undone by one PopState,
// in practice through CAutoClip scopes. Without a current context the
// state operations do nothing.
//
// All coordinates are pixels of the render target, y downwards; the render
// state keeps its geometry in doubles. The opacity of the render state is
// saved, multiplied by callers and restored, but no drawing operation
// applies it.
//
// Renderers, contexts and states belong to the UI thread; nothing locks.
#pragma once

#include <cstdint>
#include <vector>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/ZQChar.h"
#include "ObjectBase/ZQResult.h"
#include "Renderer/RectList.h"
#include "Utilities/Geometry/RectT.h"
#include "Renderer/Shapes.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Graphics/LColor.h"
#include "windows.h"

namespace ZQ {

class LFont;
class LBitmap;

// The renderer types of LRenderer::Create and GetRendererType.
enum RendererType : int {
  kRendererOpenGL = 0,
  kRendererGdiPlus = 1,
  kRendererD3D9 = 2,
};

// Six ints: the stencil's width and height, then a rectangle inside it.
// The renderers store and hand on stencils; none draws with them.
class LStencil : public LRefCountedObject {
 public:
  LStencil(LONG width, LONG height) : width(width), height(height), rect(0, 0, width, height) {}

  // A new stencil of this one's size whose rectangle is all of it.
  RCPtr<LStencil> Create() const { return RCPtr<LStencil>(new LStencil(width, height)); }
  static RCPtr<LStencil> CreateFromSize(LONG width, LONG height) {
    return RCPtr<LStencil>(new LStencil(width, height));
  }

  LONG width;
  LONG height;
  RectT<LONG> rect;
};

// The clip of a new render state, {-5e15, -5e15, 1e16, 1e16} as single
// precision values widened to double: in effect no clip.
inline constexpr double kUnboundedClipOrigin = static_cast<double>(-5e15f);
inline constexpr double kUnboundedClipSize = static_cast<double>(1e16f);

class RenderState {
 public:
  RenderState() = default;
  RenderState(const RenderState&) = default;
  RenderState(RenderState&&) = default;
  RenderState& operator=(const RenderState&) = default;
  RenderState& operator=(RenderState&&) = default;
  virtual ~RenderState() = default;

  // Added to every coordinate passed to the drawing operations.
  PointT<double> offset;
  // In the coordinates in force when it was set.
  RectT<double> clip{kUnboundedClipOrigin, kUnboundedClipOrigin, kUnboundedClipSize, kUnboundedClipSize};
  float opacity = 1.0f;
  bool stencilActive = false;
  RCPtr<LStencil> stencil;
};

// One drawing target: a window, or an offscreen surface (offscreen 1) that
// is never presented and may be the source of DrawSurface and the target of
// CopySurface.
class LRenderContextInfo : public LRefCountedObject {
 public:
  LRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen)
      : window(window), offscreen(offscreen), viewport(viewport) {
    savedStates.reserve(16);
  }
  ~LRenderContextInfo() override = default;

  // slot 7: the largest surface this kind of context can have {width, height}.
  virtual PointT<LONG> GetMaxSurfaceSize() const = 0;

  HWND window = nullptr;
  int offscreen = 0;
  // The region the current frame repaints and presents.
  LRectList dirtyList;
  RectT<LONG> viewport;
  RenderState state;
  // Saved states, last in first out. Its room is kept, so that a paint
  // pushes and pops without allocating once it has been this deep.
  std::vector<RenderState> savedStates;
};

// The text-measuring half of a renderer, held by code that only measures.
class LMeasurementRenderer : public virtual LRefCountedObject {
 public:
  // 0: the font's line height, ascent (top of the text relative to the
  // baseline, 0 or negative) and descent (0 or positive).
  virtual ZQRESULT GetFontMetrics(const ConstRCPtr<LFont>& font, int* lineHeight, int* ascent,
                                  int* descent) = 0;
  // 1: the text's box relative to the pen position on the baseline.
  virtual RectT<float> MeasureText(const WString& text, const ConstRCPtr<LFont>& font) = 0;
};

class LRenderer : public LMeasurementRenderer {
 public:
  LRenderer() { contexts.reserve(4); }
  ~LRenderer() override;

  // Type 0 makes the OpenGL renderer for the window (where the WGL stand-in
  // is built), type 1 the GDI+ renderer, type 2 the Direct3D 9 renderer
  // (which draws nothing); any type this program has no renderer for throws
  // a domain error. The window rectangle is not used.
  static RCPtr<LRenderer> Create(int type, const RectT<LONG>& windowRect, HWND window);

  // 2
  virtual int GetRendererType() = 0;
  // 3: a context for a window or an offscreen surface; E_FAIL when none
  // was made.
  virtual ZQRESULT InitRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen,
                                         RCPtr<LRenderContextInfo>* context) = 0;
  // 4: the current context's viewport.
  virtual ZQRESULT SetViewport(const RectT<LONG>& viewport);
  // 5: the stencil of the current render state.
  virtual ZQRESULT SetStencil(const RCPtr<LStencil>& stencil);
  // 6: pushes the context; a null context, or one already on the stack,
  // throws and leaves the stack as it was.
  virtual ZQRESULT RenderStart(const RCPtr<LRenderContextInfo>& context);
  // 7: pops the context; any context but the top throws and leaves the
  // stack as it was.
  virtual ZQRESULT RenderFinish(const RCPtr<LRenderContextInfo>& context);
  // 8
  virtual void DrawText(const WString& text, const ConstRCPtr<LFont>& font, const PointT<LONG>& position,
                        const LColor& colour) = 0;
  // 9
  virtual void DrawRect(const RectT<LONG>& rect, const LColor& colour, float lineWidth) = 0;
  // 10
  virtual void FillRect(const RectT<LONG>& rect, const LColor& colour, bool blend) = 0;
  // 11: FillRect (blending) when the fill is not transparent, then DrawRect
  // when the frame is not.
  virtual void FillAndFrameRect(const RectT<LONG>& rect, const LColor& fill, const LColor& frame,
                                float frameWidth);
  // 12
  virtual void FillColorRects(ColorRectListT<float>& list, const PointT<double>& origin, bool cacheable) = 0;
  // 13
  virtual void DrawLine(const PointT<float>& from, const PointT<float>& to, const LColor& colour,
                        float width) = 0;
  // 14 to 17
  virtual void DrawLineSegments(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                                const PointT<float>& scale, bool keepCached) = 0;
  virtual void DrawPolyline(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                            const PointT<float>& scale, bool keepCached) = 0;
  virtual void DrawPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                           const PointT<float>& scale, bool keepCached) = 0;
  virtual void FillPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                           const PointT<float>& scale, bool keepCached) = 0;
  // 18: resize type 0 stretch, 1 tile, 2 centre.
  virtual void DrawBitmap(const ConstRCPtr<LBitmap>& bitmap, const RectT<LONG>& destination,
                          int resizeType) = 0;
  // 19
  virtual ZQRESULT DrawSurface(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                               const RectT<LONG>& sourceRect) = 0;
  // 20
  virtual ZQRESULT CopySurface(const RCPtr<LRenderContextInfo>& target, const PointT<LONG>& offset) = 0;
  // 21: when a state is saved, saves the current one and translates by the
  // rounded offset, the clip staying where it was on the target; with no
  // saved state it does nothing at all.
  virtual void PushOffset(const PointT<double>& offset);
  // 22: saves the state, then clips and moves the origin to the bounds
  // (relative: in the current coordinates, the clip narrowed to the bounds
  // and the current clip; else the bounds are target coordinates).
  virtual void PushClip(const RectT<double>& bounds, const RectT<double>& clip,
                        const RCPtr<LStencil>& stencil, bool relative);
  // 23
  virtual void PushState();
  // 24: back to the most recently saved state.
  virtual void PopState();
  // 25
  virtual void SetClipRect(const RectT<double>& clip);
  // 26
  virtual void Translate(const PointT<double>& delta);

  // The top of the render-context stack, or null.
  LRenderContextInfo* GetCurrentContext() const { return contexts.empty() ? nullptr : contexts.back().Get(); }
  int GetContextDepth() const { return static_cast<int>(contexts.size()); }

 protected:
  std::vector<RCPtr<LRenderContextInfo>> contexts;
};

// The argument record of CAutoClip.
struct PushClipInfo {
  enum Flavor : int { kStateOnly = 0, kClip = 1, kOffset = 2 };

  int flavor = kStateOnly;
  RectT<double> bounds;
  RectT<double> clip;
  RCPtr<LStencil> stencil;
  bool relative = false;
  PointT<double> offset;
};

// Brackets drawing with one push on the renderer and the PopState that
// undoes it. Holds the renderer for its scope.
class CAutoClip {
 public:
  // By flavor: PushState (0), PushClip (1) or PushOffset (2); any other
  // flavor throws, holding no renderer afterwards.
  CAutoClip(const RCPtr<LRenderer>& renderer, const PushClipInfo& info);
  CAutoClip(const RCPtr<LRenderer>& renderer, const RectT<double>& bounds, const RectT<double>& clip,
            const RCPtr<LStencil>& stencil, bool relative);
  ~CAutoClip();
  CAutoClip(const CAutoClip&) = delete;
  CAutoClip& operator=(const CAutoClip&) = delete;

 private:
  RCPtr<LRenderer> renderer;
};

}  // namespace ZQ
