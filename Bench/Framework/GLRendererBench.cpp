// The OpenGL renderer (type 0) on headless windows of the window stand-in
// (EGL pbuffers; a frame's swap puts the whole picture into the window's
// image), each case against a baseline of the same run:
// - a dirty frame of one small control of the team skin's main control, and
//   the whole main control, with type 0 against the same with the GDI+
//   renderer (type 1), and type 0's one-control frame against its frame
//   that draws nothing (presentation alone);
// - a 1000-point polyline replayed from its display list against drawing
//   it uncached (each iteration ends in glFinish, so both include what the
//   rasteriser does; the polyline stays inside 64 x 64 pixels).
#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <cmath>
#include <functional>

#include "BenchRatio.h"
#include "ControlBase/Control.h"
#include "Renderer/OpenGL/GLRenderer.h"
#include "FontFixtures.h"
#include "TestApplication.h"
#include "kr_win32.h"

namespace {

KrTest::TestApplication& App() {
  static KrTest::TestApplication* app = [] {
    // The OpenGL renderer's text reads the fixtures' font files (Liberation
    // Sans is the default font, for the skin's Arial).
    static KrTest::TemporaryFolder fonts;
    KrTest::WriteFontFolder(fonts.Path());
    KrWin32::SetFontsFolder(fonts.Path());
    auto* a = new KrTest::TestApplication();
    a->LoadSkinSources(u"::", 0x0409);
    a->RegisterPlainControls();
    return a;
  }();
  return *app;
}

// A window of the main control's size showing it, drawn by the renderer
// type; one per type for the whole run.
KrTest::TestOSWindow* MainControlWindow(int type) {
  static KrTest::TestOSWindow* windows[2] = {nullptr, nullptr};
  KrTest::TestOSWindow*& w = windows[type];
  if (!w) {
    w = App().OpenWindow(ZQ::RectT<LONG>(750, 290, 420, 460));
    w->CreateRenderer(type);
    w->GetTestRootWindow()->SetTopControlByName(u"mainControl");
    w->GetTestRootWindow()->redrawAll = true;
    w->OnPaint();
  }
  return w;
}

// The first small visible control with a look.
ZQ::LControl* SmallControl(ZQ::LControl& top) {
  ZQ::LControl* one = nullptr;
  std::function<void(ZQ::LControl&)> pick = [&](ZQ::LControl& c) {
    if (!one && c.GetParent() && c.IsVisible(true) && c.GetLookCount() > 0 && c.GetRect().width < 100 &&
        c.GetRect().height < 100)
      one = &c;
    for (int i = 0; i < c.GetChildren().GetCount(); ++i) pick(*c.GetChildren().GetAt(i, 0));
  };
  pick(top);
  return one;
}

void Frame(benchmark::State& state, int type, bool whole) {
  KrTest::TestOSWindow* w = MainControlWindow(type);
  ZQ::LControl* top = w->GetRootWindow() ? w->GetRootWindow()->GetTopControl() : nullptr;
  ZQ::LControl* one = top ? SmallControl(*top) : nullptr;
  if (!one) {
    state.SkipWithError("no main control or no small control in it");
    return;
  }
  ZQ::LControl* dirty = whole ? top : one;
  for (auto _ : state) {
    dirty->Invalidate(ZQ::RectT<double>(0, 0, dirty->GetRect().width, dirty->GetRect().height), true);
    w->OnPaint();
  }
}

// A frame that draws nothing: what presenting costs (type 0 presents the
// whole back buffer, type 1 the dirty rectangles, none here).
void EmptyFrame(benchmark::State& state, int type) {
  KrTest::TestOSWindow* w = MainControlWindow(type);
  ZQ::LRenderer* renderer = w->GetRenderer();
  for (auto _ : state) {
    renderer->RenderStart(w->context);
    renderer->RenderFinish(w->context);
  }
}

void EmptyFrameGdiPlus(benchmark::State& state) { EmptyFrame(state, ZQ::kRendererGdiPlus); }
void EmptyFrameOpenGL(benchmark::State& state) { EmptyFrame(state, ZQ::kRendererOpenGL); }
void OneControlFrameGdiPlus(benchmark::State& state) { Frame(state, ZQ::kRendererGdiPlus, false); }
void OneControlFrameOpenGL(benchmark::State& state) { Frame(state, ZQ::kRendererOpenGL, false); }
void WholeFrameGdiPlus(benchmark::State& state) { Frame(state, ZQ::kRendererGdiPlus, true); }
void WholeFrameOpenGL(benchmark::State& state) { Frame(state, ZQ::kRendererOpenGL, true); }

void Polyline(benchmark::State& state, bool cached) {
  KrTest::TestOSWindow* w = App().OpenWindow(ZQ::RectT<LONG>(0, 0, 200, 200));
  w->CreateRenderer(ZQ::kRendererOpenGL);
  ZQ::LRenderer* renderer = w->GetRenderer();
  if (!renderer || !w->context) {
    state.SkipWithError("no OpenGL renderer");
    return;
  }
  // A spiral of 1000 points inside 64 x 64 pixels.
  ZQ::PolylineT<float> shape;
  for (int i = 0; i < 1000; ++i) {
    const float a = static_cast<float>(i) * 0.1f, r = 2.0f + 30.0f * static_cast<float>(i) / 1000.0f;
    shape.Add(ZQ::PointT<float>(32.0f + r * std::cos(a), 32.0f + r * std::sin(a)));
  }
  const LColor colour(1, 1, 1, 1);
  renderer->RenderStart(w->context);
  renderer->DrawPolyline(shape, colour, {10, 10}, {1, 1}, cached);
  glFinish();
  for (auto _ : state) {
    renderer->DrawPolyline(shape, colour, {10, 10}, {1, 1}, cached);
    glFinish();
  }
  renderer->RenderFinish(w->context);
}

void PolylineUncached(benchmark::State& state) { Polyline(state, false); }
void PolylineFromList(benchmark::State& state) { Polyline(state, true); }

BENCHMARK(EmptyFrameGdiPlus);
BENCHMARK(EmptyFrameOpenGL);
BENCHMARK(OneControlFrameGdiPlus);
BENCHMARK(OneControlFrameOpenGL);
BENCHMARK(WholeFrameGdiPlus);
BENCHMARK(WholeFrameOpenGL);
BENCHMARK(PolylineUncached);
BENCHMARK(PolylineFromList);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {{"OneControlFrameOpenGL", "OneControlFrameGdiPlus"},
                                 {"OneControlFrameOpenGL", "EmptyFrameOpenGL"},
                                 {"WholeFrameOpenGL", "WholeFrameGdiPlus"},
                                 {"PolylineFromList", "PolylineUncached"}});
}
