// ZQ::LGLRenderer: renderer type 0, drawing with OpenGL 1.1 in immediate
// mode through one WGL rendering context shared by every window it draws.
//
// The framework repaints only the dirty part of a window, so the renderer
// wants the back buffer to keep the whole picture: it prefers a
// double-buffered format whose swap copies (the back buffer survives), and
// without one it never swaps but copies the back buffer to the front at the
// end of each frame. Set-up failures show a message box (the string table's
// "GL_ERROR_*" texts) and throw; OpenGL errors while drawing are drained,
// never reported.
//
// Reusable shapes (the same PolylineT or ColorRectListT object from frame to
// frame) are compiled once into display lists and replayed; bitmaps are
// uploaded once per image into textures. The caches are purged at the end of
// the outermost frame at most every 300000 ms of the application's clock,
// while the context is still current, so that the lists and textures dropped
// are deleted in it.
//
// UI thread only; the context is current only inside a frame.
#pragma once

#include <GL/gl.h>

#include <cstdint>

#include "Renderer/FontRenderer/FontRenderer.h"
#include "Renderer/OpenGL/GLDisplayList.h"
#include "Renderer/OpenGL/GLPolygon.h"
#include "Renderer/OpenGL/GLTexture.h"
#include "Renderer/Renderer.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Storage/PurgableObjectCache.h"
#include "wgl.h"
#include "winuser.h"

namespace ZQ {

// The drawing target of one window: its viewport, the largest viewport the
// implementation takes, and a device context of the window for presenting.
class LGLRenderContextInfo : public LRenderContextInfo {
 public:
  LGLRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen);
  ~LGLRenderContextInfo() override;
  LGLRenderContextInfo(const LGLRenderContextInfo&) = delete;
  LGLRenderContextInfo& operator=(const LGLRenderContextInfo&) = delete;

  PointT<LONG> GetMaxSurfaceSize() const override { return PointT<LONG>(maxWidth, maxHeight); }
  // Presents the frame (wglSwapLayerBuffers), unless offscreen.
  void SwapBuffers();

  int32_t maxWidth = 0;
  int32_t maxHeight = 0;
  HDC deviceContext = nullptr;
};

class LGLRenderer : public LRenderer {
 public:
  static int PolylineHandle(const PolylineT<float>& shape) { return shape.GetHandle(); }
  static int RectListHandle(const ColorRectListT<float>& list) { return list.GetHandle(); }
  using ShapeCache =
      PurgableObjectCache<LGLDisplayList, PolylineT<float>, int, &PolylineHandle, 8, &GetBits<8, 4, int>>;
  using RectListCache =
      PurgableObjectCache<LGLDisplayList, ColorRectListT<float>, int, &RectListHandle, 8, &GetBits<8, 4, int>>;
  using TextureCache = PurgableObjectCache<LGLTexture, ConstRCPtr<LBitmap>, intptr_t, &LBitmap::GetHandle, 8,
                                           &GetBits<8, 4, intptr_t>>;

  static constexpr uint32_t kPurgeIntervalMs = 300000;

  // Chooses the pixel format for the window and creates the rendering
  // context (current nowhere on return). Failures show their message box
  // and throw a runtime error. Text is measured and drawn through the font
  // renderer (none: text measures as nothing and draws nothing); its glyph
  // processor draws with the renderer's context current.
  LGLRenderer(const RCPtr<LFontRenderer>& fontRenderer, HWND window);
  ~LGLRenderer() override;
  LGLRenderer(const LGLRenderer&) = delete;
  LGLRenderer& operator=(const LGLRenderer&) = delete;

  ZQRESULT GetFontMetrics(const ConstRCPtr<LFont>& font, int* lineHeight, int* ascent, int* descent) override;
  RectT<float> MeasureText(const WString& text, const ConstRCPtr<LFont>& font) override;
  int GetRendererType() override { return kRendererOpenGL; }
  ZQRESULT InitRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen,
                                 RCPtr<LRenderContextInfo>* context) override;
  ZQRESULT SetViewport(const RectT<LONG>& viewport) override;
  ZQRESULT RenderStart(const RCPtr<LRenderContextInfo>& context) override;
  ZQRESULT RenderFinish(const RCPtr<LRenderContextInfo>& context) override;
  void DrawText(const WString& text, const ConstRCPtr<LFont>& font, const PointT<LONG>& position,
                const LColor& colour) override;
  void DrawRect(const RectT<LONG>& rect, const LColor& colour, float lineWidth) override;
  // Unblended: the rectangle's pixels become the colour, alpha included,
  // whatever the clip.
  void FillRect(const RectT<LONG>& rect, const LColor& colour, bool blend) override;
  void FillColorRects(ColorRectListT<float>& list, const PointT<double>& origin, bool cacheable) override;
  void DrawLine(const PointT<float>& from, const PointT<float>& to, const LColor& colour, float width) override;
  void DrawLineSegments(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                        const PointT<float>& scale, bool keepCached) override;
  void DrawPolyline(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                    const PointT<float>& scale, bool keepCached) override;
  void DrawPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                   const PointT<float>& scale, bool keepCached) override;
  void FillPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                   const PointT<float>& scale, bool keepCached) override;
  void DrawBitmap(const ConstRCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, int resizeType) override;
  // An OpenGL offscreen target has no storage of its own: both read texture
  // name 0. E_INVALIDARG for any other source.
  ZQRESULT DrawSurface(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                       const RectT<LONG>& sourceRect) override;
  ZQRESULT CopySurface(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination) override;
  void SetClipRect(const RectT<double>& clip) override;
  void Translate(const PointT<double>& delta) override;

  // The default OpenGL state of a new target.
  void InitGLState();
  // The scissor box for a rectangle in window pixels (y downwards).
  void SetScissor(const RectT<double>& rect);
  // Copies the viewport from one buffer to another (inside the scissor box).
  void CopyChangedRegions(GLenum readBuffer, GLenum drawBuffer, GLenum type);
  void PurgeCaches();
  // Whether the device context's WGL extension string lists the name as a
  // whole word. A missing wglGetExtensionsStringARB shows its message box.
  bool LoadWGLExtensions(HDC dc, const char* name);

  // For diagnostics and tests.
  bool IsDoubleBuffered() const { return doubleBuffered; }
  bool SwapsCopy() const { return swapCopies; }
  int32_t GetPixelFormat() const { return pixelFormat; }
  const PIXELFORMATDESCRIPTOR& GetPixelFormatDescriptor() const { return descriptor; }
  HGLRC GetRenderingContext() const { return renderingContext; }
  uint32_t GetLastPurgeTime() const { return lastPurge; }
  ShapeCache& GetFilledPolygons() { return filledPolygons; }
  ShapeCache& GetPolygonOutlines() { return polygonOutlines; }
  ShapeCache& GetLineSegments() { return lineSegments; }
  ShapeCache& GetPolylines() { return polylines; }
  RectListCache& GetColorRects() { return colorRects; }
  TextureCache& GetTextures() { return textures; }

 private:
  enum class Geometry { kSegments, kPolyline, kOutline, kFill };
  void DrawShape(Geometry kind, PolylineT<float>& shape, const LColor& colour, const PointT<float>& origin,
                 const PointT<float>& scale, bool keepCached);
  // Steps 2 to 4 of a cached draw: replays the shape's list, or compiles
  // the geometry emit() makes into a new one and replays that.
  template <class Cache, class Shape, class Emit>
  void DrawThroughList(Cache& cache, Shape& shape, bool keepCached, bool changed, Emit emit);
  uint32_t Now() const;
  // Shows the message of a failed make-current (once per renderer).
  void ReportMakeCurrentFailure();
  // Whether drawing reaches OpenGL: inside a frame whose context is current.
  bool Drawing() const { return GetCurrentContext() != nullptr && !frameLost; }

  RCPtr<LFontRenderer> fontRenderer;
  HWND window = nullptr;
  bool doubleBuffered = false;
  bool swapCopies = false;
  uint32_t lastPurge = 0;
  ShapeCache filledPolygons{256};
  ShapeCache polygonOutlines{256};
  ShapeCache lineSegments{256};
  ShapeCache polylines{256};
  RectListCache colorRects{256};
  TextureCache textures{64};
  HGLRC renderingContext = nullptr;
  PIXELFORMATDESCRIPTOR descriptor{};
  int32_t pixelFormat = 0;

  WString caption;
  WString updateDriver;
  CGLPolygon tessellator;
  // The outermost frame's context could not be made current: nothing is
  // drawn until it ends.
  bool frameLost = false;
  bool makeCurrentReported = false;
};

namespace detail {
// The failure text of a format with one %d (the code) and one %s (the
// system text), substituted by position, cut to 179 characters; false when
// the format holds any other conversion (a second %d or %s included).
bool FormatGLFailure(const WString& format, int32_t code, const WString& systemText, WString& out);
}  // namespace detail

}  // namespace ZQ
