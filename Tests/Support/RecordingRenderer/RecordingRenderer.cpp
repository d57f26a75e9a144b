/*
 * Turns renderer calls into a list of text records that a test can compare. Each override formats
 * its arguments with the helpers below and hands them to Record, which appends them to calls with
 * the current context's state. Plain drawing calls end there and measuring calls answer from fixed
 * metrics. The state operations and FillAndFrameRect go on to the base renderer while holding the
 * Scope that Record returned, so calls arriving back through virtual functions get a greater
 * depth. Recording comes before the base runs, so a record shows the state before the operation,
 * not its result.
 */
#include "RecordingRenderer.h"

#include <cstdio>

namespace ZQTest {

namespace {

// %g keeps six significant digits and drops trailing zeros: 2.0 reads 2 and 0.1f reads 0.1, but
// 1234567 becomes 1.23457e+06. Expected strings in tests must use these forms.
std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof(text), "%g", v);
  return text;
}

std::string Flag(bool b) { return b ? "true" : "false"; }

// The separator goes in only once s holds text, so empty leading parts leave no space: {"", "a",
// "b"} gives "a b". An empty part further on still adds its space.
std::string Join(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string& p : parts) {
    if (!s.empty()) s += " ";
    s += p;
  }
  return s;
}

// Points (0,0) and (10,5) with line width 1 read "[(0,0) (10,5)] width 1", with " changed" at the
// end while IsChanged is true. A polyline without points reads "[] width 1".
std::string Shape(const ZQ::PolylineT<float>& points) {
  std::string s = "[";
  for (int i = 0; i < points.GetCount(); ++i) s += (i ? " " : "") + Text(points.GetPoints()[i]);
  return s + "] width " + Number(points.GetLineWidth()) + (points.IsChanged() ? " changed" : "");
}

// Gives the four polyline calls one argument order, so their records can be compared with each
// other directly.
std::string ShapeCall(ZQ::PolylineT<float>& points, const LColor& colour, const ZQ::PointT<float>& origin,
                      const ZQ::PointT<float>& scale, bool keepCached) {
  return Join({Shape(points), Text(colour), Text(origin), Text(scale), Flag(keepCached)});
}

}  // namespace

// Integer coordinates go through to_string instead of Number, because %g would round a value above
// six digits.
std::string Text(const ZQ::RectT<LONG>& r) {
  return "{" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
         std::to_string(r.height) + "}";
}
std::string Text(const ZQ::RectT<double>& r) {
  return "{" + Number(r.x) + "," + Number(r.y) + "," + Number(r.width) + "," + Number(r.height) + "}";
}
std::string Text(const ZQ::PointT<LONG>& p) {
  return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
}
std::string Text(const ZQ::PointT<double>& p) { return "(" + Number(p.x) + "," + Number(p.y) + ")"; }
std::string Text(const ZQ::PointT<float>& p) { return "(" + Number(p.x) + "," + Number(p.y) + ")"; }
// Padding to eight digits keeps a zero alpha visible: opaque blue is #FF0000FF and fully
// transparent black is #00000000.
std::string Text(const LColor& c) {
  char text[16];
  std::snprintf(text, sizeof(text), "#%08X", static_cast<unsigned>(c.ToARGB()));
  return text;
}

// Nested calls are included, so one outside call may contribute several names. Only leaves the
// nested ones out.
std::vector<std::string> LRecordingRenderer::Names() const {
  std::vector<std::string> names;
  for (const RenderCall& c : calls) names.push_back(c.name);
  return names;
}

std::vector<RenderCall> LRecordingRenderer::Only(std::initializer_list<const char*> names) const {
  std::vector<RenderCall> out;
  for (const RenderCall& c : calls) {
    if (c.depth != 0) continue;
    for (const char* n : names) {
      // Compares the text, since name is a std::string. The break after a match adds a call once
      // even when the same name is given twice.
      if (c.name == n) {
        out.push_back(c);
        break;
      }
    }
  }
  return out;
}

// Stores the call at the present depth, then returns a Scope that raises it. From depth 0 the call
// is stored as 0. If the caller drops the result, the temporary dies at the end of that statement
// and depth is 0 again; if the caller names it, calls made before the method returns are stored as
// 1.
LRecordingRenderer::Scope LRecordingRenderer::Record(int slot, const char* name, std::string args) {
  RenderCall call;
  call.slot = slot;
  call.name = name;
  call.args = std::move(args);
  call.depth = depth;
  // The state is copied, so later pushes and pops do not alter earlier records. hasContext tells a
  // real default state from the absence of a context.
  if (const ZQ::LRenderContextInfo* context = GetCurrentContext()) {
    call.hasContext = true;
    call.state = context->state;
  }
  calls.push_back(std::move(call));
  // Built directly in the caller's variable. A copied Scope would lower depth twice for a single
  // increase.
  return Scope(depth);
}

// The parameters have other names than in the class declaration, because the members lineHeight,
// ascent and descent must be readable here. Each output may be null.
ZQ::ZQRESULT LRecordingRenderer::GetFontMetrics(const ZQ::ConstRCPtr<ZQ::LFont>& font, int* height, int* up,
                                                int* down) {
  Record(0, "GetFontMetrics", font ? "font" : "null");
  if (metricsFail) return ZQ::ZQ_E_FAIL;
  if (height) *height = lineHeight;
  if (up) *up = ascent;
  if (down) *down = descent;
  return ZQ::ZQ_S_OK;
}

// The width depends on the number of string units alone, not on the font or the characters. With
// the default metrics, five units measure x 0, y -12, width 40, height 16.
ZQ::RectT<float> LRecordingRenderer::MeasureText(const ZQ::WString& text,
                                                 const ZQ::ConstRCPtr<ZQ::LFont>& font) {
  Record(1, "MeasureText", Join({std::to_string(text.GetLength()) + " units", font ? "font" : "null"}));
  return ZQ::RectT<float>(textX, static_cast<float>(ascent), charWidth * static_cast<float>(text.GetLength()),
                          static_cast<float>(lineHeight));
}

int LRecordingRenderer::GetRendererType() {
  Record(2, "GetRendererType", "");
  return rendererType;
}

ZQ::ZQRESULT LRecordingRenderer::InitRenderContextInfo(const ZQ::RectT<LONG>& viewport, HWND window,
                                                       int offscreen,
                                                       ZQ::RCPtr<ZQ::LRenderContextInfo>* context) {
  // Recorded before the null check, so a call that fails for want of an output still appears in
  // the list.
  Record(3, "InitRenderContextInfo",
         Join({Text(viewport), window ? "window" : "null", std::to_string(offscreen)}));
  if (!context) return ZQ::ZQ_E_FAIL;
  *context = ZQ::RCPtr<ZQ::LRenderContextInfo>(new LRecordingContext(viewport, window, offscreen));
  return ZQ::ZQ_S_OK;
}

ZQ::ZQRESULT LRecordingRenderer::SetViewport(const ZQ::RectT<LONG>& viewport) {
  // The Scope needs a name to live until the base method returns. As a discarded temporary it
  // would end at once, and the base's own calls would be recorded as calls from outside.
  Scope s = Record(4, "SetViewport", Text(viewport));
  return LRenderer::SetViewport(viewport);
}

ZQ::ZQRESULT LRecordingRenderer::SetStencil(const ZQ::RCPtr<ZQ::LStencil>& stencil) {
  Scope s = Record(5, "SetStencil", stencil ? "stencil" : "null");
  return LRenderer::SetStencil(stencil);
}

ZQ::ZQRESULT LRecordingRenderer::RenderStart(const ZQ::RCPtr<ZQ::LRenderContextInfo>& context) {
  // The recorded state is the one before the base starts rendering, so it need not belong to the
  // context passed in.
  Scope s = Record(6, "RenderStart", context ? Text(context->viewport) : "null");
  return LRenderer::RenderStart(context);
}

ZQ::ZQRESULT LRecordingRenderer::RenderFinish(const ZQ::RCPtr<ZQ::LRenderContextInfo>& context) {
  Scope s = Record(7, "RenderFinish", context ? Text(context->viewport) : "null");
  return LRenderer::RenderFinish(context);
}

void LRecordingRenderer::DrawText(const ZQ::WString& text, const ZQ::ConstRCPtr<ZQ::LFont>& font,
                                  const ZQ::PointT<LONG>& position, const LColor& colour) {
  Record(8, "DrawText",
         Join({std::to_string(text.GetLength()) + " units", font ? "font" : "null", Text(position),
               Text(colour)}));
}

void LRecordingRenderer::DrawRect(const ZQ::RectT<LONG>& rect, const LColor& colour, float lineWidth) {
  Record(9, "DrawRect", Join({Text(rect), Text(colour), Number(lineWidth)}));
}

void LRecordingRenderer::FillRect(const ZQ::RectT<LONG>& rect, const LColor& colour, bool blend) {
  Record(10, "FillRect", Join({Text(rect), Text(colour), Flag(blend)}));
}

void LRecordingRenderer::FillAndFrameRect(const ZQ::RectT<LONG>& rect, const LColor& fill,
                                          const LColor& frame, float frameWidth) {
  // The base version runs here, so virtual calls it makes follow this record one level deeper.
  Scope s = Record(11, "FillAndFrameRect", Join({Text(rect), Text(fill), Text(frame), Number(frameWidth)}));
  LRenderer::FillAndFrameRect(rect, fill, frame, frameWidth);
}

void LRecordingRenderer::FillColorRects(ZQ::ColorRectListT<float>& list, const ZQ::PointT<double>& origin,
                                        bool cacheable) {
  // The colour follows its rectangle without a space, and the rectangle is widened to double to
  // use the Text overload. One opaque blue entry at scale 1 reads "[{0,0,10,5}#FF0000FF] scale
  // (1,1)".
  std::string rects = "[";
  for (int i = 0; i < list.GetCount(); ++i) {
    const ZQ::RectT<float>& r = list.GetRects()[i];
    char colour[16];
    std::snprintf(colour, sizeof(colour), "#%08X", static_cast<unsigned>(list.GetColors()[i]));
    rects += (i ? " " : "") + Text(ZQ::RectT<double>(r.x, r.y, r.width, r.height)) + colour;
  }
  rects += "] scale (" + Number(list.GetScaleX()) + "," + Number(list.GetScaleY()) + ")";
  Record(12, "FillColorRects", Join({rects, Text(origin), Flag(cacheable)}));
}

void LRecordingRenderer::DrawLine(const ZQ::PointT<float>& from, const ZQ::PointT<float>& to,
                                  const LColor& colour, float width) {
  Record(13, "DrawLine", Join({Text(from), Text(to), Text(colour), Number(width)}));
}

void LRecordingRenderer::DrawLineSegments(ZQ::PolylineT<float>& points, const LColor& colour,
                                          const ZQ::PointT<float>& origin, const ZQ::PointT<float>& scale,
                                          bool keepCached) {
  Record(14, "DrawLineSegments", ShapeCall(points, colour, origin, scale, keepCached));
}

void LRecordingRenderer::DrawPolyline(ZQ::PolylineT<float>& points, const LColor& colour,
                                      const ZQ::PointT<float>& origin, const ZQ::PointT<float>& scale,
                                      bool keepCached) {
  Record(15, "DrawPolyline", ShapeCall(points, colour, origin, scale, keepCached));
}

void LRecordingRenderer::DrawPolygon(ZQ::PolylineT<float>& points, const LColor& colour,
                                     const ZQ::PointT<float>& origin, const ZQ::PointT<float>& scale,
                                     bool keepCached) {
  Record(16, "DrawPolygon", ShapeCall(points, colour, origin, scale, keepCached));
}

void LRecordingRenderer::FillPolygon(ZQ::PolylineT<float>& points, const LColor& colour,
                                     const ZQ::PointT<float>& origin, const ZQ::PointT<float>& scale,
                                     bool keepCached) {
  Record(17, "FillPolygon", ShapeCall(points, colour, origin, scale, keepCached));
}

void LRecordingRenderer::DrawBitmap(const ZQ::ConstRCPtr<ZQ::LBitmap>& bitmap,
                                    const ZQ::RectT<LONG>& destination, int resizeType) {
  Record(18, "DrawBitmap", Join({bitmap ? "bitmap" : "null", Text(destination), std::to_string(resizeType)}));
}

// Reports success even for a null source, which shows up only as "null" in the arguments.
// CopySurface treats its target the same way.
ZQ::ZQRESULT LRecordingRenderer::DrawSurface(const ZQ::RCPtr<ZQ::LRenderContextInfo>& source,
                                             const ZQ::PointT<LONG>& destination,
                                             const ZQ::RectT<LONG>& sourceRect) {
  Record(19, "DrawSurface", Join({source ? "surface" : "null", Text(destination), Text(sourceRect)}));
  return ZQ::ZQ_S_OK;
}

ZQ::ZQRESULT LRecordingRenderer::CopySurface(const ZQ::RCPtr<ZQ::LRenderContextInfo>& target,
                                             const ZQ::PointT<LONG>& offset) {
  Record(20, "CopySurface", Join({target ? "surface" : "null", Text(offset)}));
  return ZQ::ZQ_S_OK;
}

void LRecordingRenderer::PushOffset(const ZQ::PointT<double>& offset) {
  Scope s = Record(21, "PushOffset", Text(offset));
  LRenderer::PushOffset(offset);
}

void LRecordingRenderer::PushClip(const ZQ::RectT<double>& bounds, const ZQ::RectT<double>& clip,
                                  const ZQ::RCPtr<ZQ::LStencil>& stencil, bool relative) {
  // Holds the state before the new clip applies. The resulting clip is seen in the state of the
  // records that follow.
  Scope s =
      Record(22, "PushClip", Join({Text(bounds), Text(clip), stencil ? "stencil" : "null", Flag(relative)}));
  LRenderer::PushClip(bounds, clip, stencil, relative);
}

void LRecordingRenderer::PushState() {
  Scope s = Record(23, "PushState", "");
  LRenderer::PushState();
}

void LRecordingRenderer::PopState() {
  // The record still holds the state being dropped; the restored one first shows in the next
  // record.
  Scope s = Record(24, "PopState", "");
  LRenderer::PopState();
}

void LRecordingRenderer::SetClipRect(const ZQ::RectT<double>& clip) {
  Scope s = Record(25, "SetClipRect", Text(clip));
  LRenderer::SetClipRect(clip);
}

void LRecordingRenderer::Translate(const ZQ::PointT<double>& delta) {
  Scope s = Record(26, "Translate", Text(delta));
  LRenderer::Translate(delta);
}

}  // namespace ZQTest
