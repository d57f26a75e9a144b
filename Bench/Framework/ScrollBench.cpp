// A scrolled panel of the test skin (a 200 x 100 view with docked bars over
// 36 stripes of content) in a headless window, drawn by the GDI+ renderer:
// - one line of scrolling (the new offset, the docked bars laid out again,
//   the dirty region repainted) against repainting the whole view;
// - keeping the bars in step with the extent against one layout pass of the
//   view (the view and every control in it laid out).
#include <benchmark/benchmark.h>

#include <functional>

#include "BenchRatio.h"
#include "Controls/ScrollView.h"
#include "ScrollSkin.h"
#include "TestApplication.h"

namespace {

struct Scene {
  KrTest::TestApplication app;
  KrTest::TestOSWindow* window = nullptr;
  ZQ::LScrollView* view = nullptr;
};

Scene& TheScene() {
  static Scene* scene = [] {
    auto* s = new Scene();
    ZQTest::ScrollSkinOptions o;
    o.content = ZQTest::Stripes(36);
    s->view = dynamic_cast<ZQ::LScrollView*>(ZQTest::OpenScrollView(s->app, o, &s->window));
    if (s->view) {
      s->window->CreateRenderer(ZQ::kRendererGdiPlus);
      s->view->SetClientExtent(ZQ::PointT<double>(0, 1080));
      s->window->GetTestRootWindow()->redrawAll = true;
      s->window->OnPaint();
    }
    return s;
  }();
  return *scene;
}

void RepaintWholeView(benchmark::State& state) {
  Scene& s = TheScene();
  if (!s.view) return state.SkipWithError("no view");
  const ZQ::RectT<double> r = s.view->GetRect();
  for (auto _ : state) {
    s.view->Invalidate(ZQ::RectT<double>(0, 0, r.width, r.height), true);
    s.window->OnPaint();
  }
}

void ScrollOneLine(benchmark::State& state) {
  Scene& s = TheScene();
  if (!s.view) return state.SkipWithError("no view");
  ZQ::LScrollbar* bar = s.view->GetVerticalBar().Get();
  if (!s.view->IsBarUsable(s.view->GetVerticalBar())) return state.SkipWithError("no vertical bar");
  bool down = true;
  for (auto _ : state) {
    // A line down, then back up: the offset changes every time.
    bar->SetValue(bar->GetNormalizedValue() + (down ? bar->lineStep : -bar->lineStep));
    down = !down;
    s.window->OnPaint();
  }
}

void LayOutView(benchmark::State& state) {
  Scene& s = TheScene();
  if (!s.view) return state.SkipWithError("no view");
  std::function<void(ZQ::LControl&)> layOut = [&](ZQ::LControl& c) {
    c.RecalculateLayout();
    for (int32_t i = 0; i < c.GetChildren().GetCount(); ++i) layOut(*c.GetChildren().GetAt(i, 0));
  };
  for (auto _ : state) layOut(*s.view);
}

void SyncScrollBars(benchmark::State& state) {
  Scene& s = TheScene();
  if (!s.view) return state.SkipWithError("no view");
  for (auto _ : state) benchmark::DoNotOptimize(s.view->SyncScrollBars());
}

BENCHMARK(RepaintWholeView);
BENCHMARK(ScrollOneLine);
BENCHMARK(LayOutView);
BENCHMARK(SyncScrollBars);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {{"ScrollOneLine", "RepaintWholeView"}, {"SyncScrollBars", "LayOutView"}});
}
