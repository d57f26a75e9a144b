// ZQTest::LRecordingRenderer: an LRenderer that draws nothing and records
// every call it receives, with its arguments as text and the render state
// in force when the call came, so that tests of drawing code can check
// what was drawn where, and under which clip, before any pixel exists.
//
// The shared state operations run as the base renderer has them; the calls
// they make through the virtual slots (SetClipRect, Translate, SetStencil)
// are recorded too, one level deeper. Text is measured with fixed metrics
// that a test may change.
#pragma once

#include <string>
#include <vector>

#include "ObjectBase/StringT.h"
#include "Renderer/Renderer.h"

namespace ZQTest {

struct RenderCall {
  int slot = -1;
  std::string name;
  // The arguments as text: rectangles {x,y,w,h}, points (x,y), colours
  // #AARRGGBB, numbers as printed by %g, flags true/false.
  std::string args;
  // 0 for a call from outside, 1 for one the renderer made to itself.
  int depth = 0;
  bool hasContext = false;
  // The current context's state as the call came (a default one without
  // a context).
  ZQ::RenderState state;
};

// The context the recording renderer makes: its largest surface is
// 4096 x 4096.
class LRecordingContext : public ZQ::LRenderContextInfo {
 public:
  using ZQ::LRenderContextInfo::LRenderContextInfo;
  ZQ::PointT<LONG> GetMaxSurfaceSize() const override { return ZQ::PointT<LONG>(4096, 4096); }
};

class LRecordingRenderer : public ZQ::LRenderer {
 public:
  // The calls in the order they came, and their names only.
  std::vector<RenderCall> calls;
  std::vector<std::string> Names() const;
  // The calls from outside whose name is one of the given ones.
  std::vector<RenderCall> Only(std::initializer_list<const char*> names) const;
  void Clear() { calls.clear(); }

  // What GetRendererType answers: the default renderer unless set.
  int rendererType = ZQ::kRendererGdiPlus;
  // Fixed text metrics: every character is charWidth wide; a measured box
  // starts at textX (left of the pen when negative). With metricsFail,
  // GetFontMetrics fails and leaves its outputs as they were.
  int lineHeight = 16;
  int ascent = -12;
  int descent = 4;
  float charWidth = 8.0f;
  float textX = 0.0f;
  bool metricsFail = false;

  ZQ::ZQRESULT GetFontMetrics(const ZQ::ConstRCPtr<ZQ::LFont>& font, int* lineHeight, int* ascent,
                              int* descent) override;
  ZQ::RectT<float> MeasureText(const ZQ::WString& text, const ZQ::ConstRCPtr<ZQ::LFont>& font) override;
  int GetRendererType() override;
  ZQ::ZQRESULT InitRenderContextInfo(const ZQ::RectT<LONG>& viewport, HWND window, int offscreen,
                                     ZQ::RCPtr<ZQ::LRenderContextInfo>* context) override;
  ZQ::ZQRESULT SetViewport(const ZQ::RectT<LONG>& viewport) override;
  ZQ::ZQRESULT SetStencil(const ZQ::RCPtr<ZQ::LStencil>& stencil) override;
  ZQ::ZQRESULT RenderStart(const ZQ::RCPtr<ZQ::LRenderContextInfo>& context) override;
  ZQ::ZQRESULT RenderFinish(const ZQ::RCPtr<ZQ::LRenderContextInfo>& context) override;
  void DrawText(const ZQ::WString& text, const ZQ::ConstRCPtr<ZQ::LFont>& font,
                const ZQ::PointT<LONG>& position, const LColor& colour) override;
  void DrawRect(const ZQ::RectT<LONG>& rect, const LColor& colour, float lineWidth) override;
  void FillRect(const ZQ::RectT<LONG>& rect, const LColor& colour, bool blend) override;
  void FillAndFrameRect(const ZQ::RectT<LONG>& rect, const LColor& fill, const LColor& frame,
                        float frameWidth) override;
  void FillColorRects(ZQ::ColorRectListT<float>& list, const ZQ::PointT<double>& origin,
                      bool cacheable) override;
  void DrawLine(const ZQ::PointT<float>& from, const ZQ::PointT<float>& to, const LColor& colour,
                float width) override;
  void DrawLineSegments(ZQ::PolylineT<float>& points, const LColor& colour, const ZQ::PointT<float>& origin,
                        const ZQ::PointT<float>& scale, bool keepCached) override;
  void DrawPolyline(ZQ::PolylineT<float>& points, const LColor& colour, const ZQ::PointT<float>& origin,
                    const ZQ::PointT<float>& scale, bool keepCached) override;
  void DrawPolygon(ZQ::PolylineT<float>& points, const LColor& colour, const ZQ::PointT<float>& origin,
                   const ZQ::PointT<float>& scale, bool keepCached) override;
  void FillPolygon(ZQ::PolylineT<float>& points, const LColor& colour, const ZQ::PointT<float>& origin,
                   const ZQ::PointT<float>& scale, bool keepCached) override;
  void DrawBitmap(const ZQ::ConstRCPtr<ZQ::LBitmap>& bitmap, const ZQ::RectT<LONG>& destination,
                  int resizeType) override;
  ZQ::ZQRESULT DrawSurface(const ZQ::RCPtr<ZQ::LRenderContextInfo>& source,
                           const ZQ::PointT<LONG>& destination, const ZQ::RectT<LONG>& sourceRect) override;
  ZQ::ZQRESULT CopySurface(const ZQ::RCPtr<ZQ::LRenderContextInfo>& target,
                           const ZQ::PointT<LONG>& offset) override;
  void PushOffset(const ZQ::PointT<double>& offset) override;
  void PushClip(const ZQ::RectT<double>& bounds, const ZQ::RectT<double>& clip,
                const ZQ::RCPtr<ZQ::LStencil>& stencil, bool relative) override;
  void PushState() override;
  void PopState() override;
  void SetClipRect(const ZQ::RectT<double>& clip) override;
  void Translate(const ZQ::PointT<double>& delta) override;

 private:
  // Records a call; while the returned scope lives, further calls count as
  // made by the renderer itself.
  struct Scope {
    explicit Scope(int& depth) : depth(depth) { ++depth; }
    ~Scope() { --depth; }
    int& depth;
  };
  Scope Record(int slot, const char* name, std::string args);

  int depth = 0;
};

// The text forms the records use.
std::string Text(const ZQ::RectT<LONG>& r);
std::string Text(const ZQ::RectT<double>& r);
std::string Text(const ZQ::PointT<LONG>& p);
std::string Text(const ZQ::PointT<double>& p);
std::string Text(const ZQ::PointT<float>& p);
std::string Text(const LColor& c);

}  // namespace ZQTest
