// The control panel's main control in a test window painted through the
// recording renderer:
// - repainting one invalidated control against repainting the whole main
//   control, in the same run;
// - creating and laying out the main control's tree from the loaded skin
//   against loading the skin it comes from.
#include <benchmark/benchmark.h>

#include <functional>

#include "BenchRatio.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "MainControlWindow.h"
#include "RecordingRenderer.h"
#include "TestApplication.h"

namespace {

using KrBench::App;

KrTest::TestOSWindow* Window() { return KrBench::MainControlWindow(); }

void Repaint(KrTest::TestOSWindow* w) {
  static_cast<ZQTest::LRecordingRenderer*>(w->GetRenderer())->Clear();
  w->OnPaint();
}

void RepaintWholeMainControl(benchmark::State& state) {
  KrTest::TestOSWindow* w = Window();
  ZQ::LControl* top = w->GetRootWindow()->GetTopControl();
  for (auto _ : state) {
    top->Invalidate(ZQ::RectT<double>(0, 0, top->GetRect().width, top->GetRect().height), true);
    Repaint(w);
  }
}

void RepaintOneControl(benchmark::State& state) {
  KrTest::TestOSWindow* w = Window();
  ZQ::LControl* top = w->GetRootWindow()->GetTopControl();
  // The first small visible control with a look.
  ZQ::LControl* one = nullptr;
  std::function<void(ZQ::LControl&)> pick = [&](ZQ::LControl& c) {
    if (!one && c.GetParent() && c.IsVisible(true) && c.GetLookCount() > 0 && c.GetRect().width < 100 &&
        c.GetRect().height < 100)
      one = &c;
    for (int i = 0; i < c.GetChildren().GetCount(); ++i) pick(*c.GetChildren().GetAt(i, 0));
  };
  pick(*top);
  if (!one) {
    state.SkipWithError("no small control");
    return;
  }
  for (auto _ : state) {
    one->Invalidate(ZQ::RectT<double>(0, 0, one->GetRect().width, one->GetRect().height), true);
    Repaint(w);
  }
}

void LoadSkin(benchmark::State& state) {
  App();
  for (auto _ : state) {
    ZQ::RCPtr<ZQ::LControlFactory> factory(new ZQ::LControlFactory());
    factory->SetSkinSourcePrefix(u"::");
    if (factory->LoadSkins(u"::APP_SKINS") != ZQ::ZQ_S_OK) state.SkipWithError("the skin does not load");
    benchmark::DoNotOptimize(factory.Get());
  }
}

void CreateMainControl(benchmark::State& state) {
  KrTest::TestOSWindow* w = Window();
  for (auto _ : state) {
    if (w->GetTestRootWindow()->SetTopControlByName(u"mainControl") != ZQ::ZQ_S_OK)
      state.SkipWithError("no main control");
  }
}

BENCHMARK(RepaintWholeMainControl);
BENCHMARK(RepaintOneControl);
BENCHMARK(LoadSkin);
BENCHMARK(CreateMainControl);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv,
                                {{"RepaintOneControl", "RepaintWholeMainControl"}, {"CreateMainControl", "LoadSkin"}});
}
