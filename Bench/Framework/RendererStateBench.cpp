// The render state's save and restore as a control's draw makes it:
// PushClip then PopState on the current context, as a ratio to copying one
// RenderState (a copy made and dropped, as a save makes it). Once with a
// plain state, once with a state that holds a stencil (inside a look that
// set one), whose copies count a reference.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "Renderer/D3D9/D3D9Renderer.h"

namespace {

// The shared state operations, with nothing drawn: the stub's context made
// current by the base RenderStart.
class StateOnlyRenderer : public ZQ::LD3D9Renderer {
 public:
  ZQ::ZQRESULT RenderStart(const ZQ::RCPtr<ZQ::LRenderContextInfo>& context) override {
    return LRenderer::RenderStart(context);
  }
  ZQ::ZQRESULT RenderFinish(const ZQ::RCPtr<ZQ::LRenderContextInfo>& context) override {
    return LRenderer::RenderFinish(context);
  }
};

ZQ::RenderState MakeState(bool withStencil) {
  ZQ::RenderState s;
  s.offset = ZQ::PointT<double>(40, 30);
  s.clip = ZQ::RectT<double>(0, 0, 640, 480);
  if (withStencil) {
    s.stencil = ZQ::LStencil::CreateFromSize(64, 64);
    s.stencilActive = true;
  }
  return s;
}

void CopyRenderState(benchmark::State& state) {
  const ZQ::RenderState source = MakeState(state.range(0) != 0);
  for (auto _ : state) {
    ZQ::RenderState copy(source);
    benchmark::DoNotOptimize(&copy);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(CopyRenderState)->Arg(0)->Arg(1);

void PushClipPopState(benchmark::State& state) {
  ZQ::RCPtr<StateOnlyRenderer> renderer(new StateOnlyRenderer());
  ZQ::RCPtr<ZQ::LRenderContextInfo> context;
  renderer->InitRenderContextInfo(ZQ::RectT<LONG>(0, 0, 800, 600), nullptr, 0, &context);
  renderer->RenderStart(context);
  context->state = MakeState(state.range(0) != 0);
  const ZQ::RectT<double> bounds(10.5, 20.25, 200, 100);
  const ZQ::RectT<double> clip(0, 0, 200, 100);
  for (auto _ : state) {
    renderer->PushClip(bounds, clip, nullptr, true);
    renderer->PopState();
    benchmark::ClobberMemory();
  }
  renderer->RenderFinish(context);
}
BENCHMARK(PushClipPopState)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(
      argc, argv, {{"PushClipPopState/0", "CopyRenderState/0"}, {"PushClipPopState/1", "CopyRenderState/1"}});
}
