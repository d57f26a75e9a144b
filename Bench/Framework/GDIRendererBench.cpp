// The GDI+ renderer, each case against a baseline of the same run:
// - presenting dirty rectangles of an 800 x 600 window (Flush: 1, 10 and
//   100 rectangles of 50 x 20) against presenting the whole window;
// - DrawBitmap of a bitmap whose rendering is cached against its first
//   draw (rendering it at the drawn size each time).
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "Renderer/GDIPlus/GDIRenderer.h"
#include "TestApplication.h"
#include "Utilities/Graphics/Bitmap.h"

namespace {

// Fixture built afresh by each run of a case, so a dirty list filled by one run is not seen by the
// next. The three pointers are borrowed: nothing here deletes them, and they are used only while
// app lives.
struct Window {
  Window() {
    window = app.OpenWindow(ZQ::RectT<LONG>(0, 0, 800, 600));
    window->CreateRenderer(ZQ::kRendererGdiPlus);
    renderer = dynamic_cast<ZQ::LGDIRenderer*>(window->renderer.Get());
    context = dynamic_cast<ZQ::LGDIRenderContextInfo*>(window->context.Get());
  }
  KrTest::TestApplication app;
  KrTest::TestOSWindow* window = nullptr;
  ZQ::LGDIRenderer* renderer = nullptr;
  ZQ::LGDIRenderContextInfo* context = nullptr;
};

// A count of 0 stands for one rectangle covering the whole window. The list is filled once, before
// timing, so iterations are comparable only as long as Flush leaves it as it was.
void Present(benchmark::State& state, int count) {
  Window w;
  w.context->dirtyList.Clear();
  if (count == 0) {
    w.context->dirtyList.AddRect({0, 0, 800, 600});
  } else {
    for (int i = 0; i < count; ++i) {
      // Ten to a row on an 80 x 60 grid, so the rectangles never touch: i = 99 gives x = 720, y =
      // 540 and ends at (770, 560), still inside the window.
      const LONG x = (i % 10) * 80, y = (i / 10) * 60;
      w.context->dirtyList.AddRect({x, y, x + 50, y + 20});
    }
  }
  for (auto _ : state) w.context->Flush();
}

void PresentWholeWindow(benchmark::State& state) { Present(state, 0); }
void PresentOneRect(benchmark::State& state) { Present(state, 1); }
void PresentTenRects(benchmark::State& state) { Present(state, 10); }
void PresentHundredRects(benchmark::State& state) { Present(state, 100); }

void DrawBitmap(benchmark::State& state, bool cached) {
  Window w;
  ZQ::RCPtr<ZQ::LBitmap> bitmap = ZQ::LBitmap::CreateFilledBitmap(64, 64, LColor(0.2f, 0.4f, 0.6f, 0.8f));
  w.context->dirtyList.AddRect({0, 0, 1, 1});
  w.renderer->RenderStart(w.window->context);
  const ZQ::RectT<LONG> destination(10, 10, 100, 80);
  // The key of the cached rendering. It has to match the bitmap and the drawn size (100 x 80, not
  // the bitmap's own 64 x 64), or the reset below would miss the entry that DrawBitmap uses.
  ZQ::LGDIRenderer::BitmapDescriptor descriptor;
  descriptor.bitmap = bitmap;
  descriptor.width = destination.width;
  descriptor.height = destination.height;
  // Drawn once untimed, so the cached case finds its rendering from the first iteration on.
  w.renderer->DrawBitmap(bitmap, destination, 0);
  for (auto _ : state) {
    // The reset is timed along with the draw.
    if (!cached) w.renderer->GetBitmapCache().ResetEntry(descriptor);
    w.renderer->DrawBitmap(bitmap, destination, 0);
  }
  w.renderer->RenderFinish(w.window->context);
}

void DrawBitmapFirst(benchmark::State& state) { DrawBitmap(state, false); }
void DrawBitmapCached(benchmark::State& state) { DrawBitmap(state, true); }

BENCHMARK(PresentWholeWindow);
BENCHMARK(PresentOneRect);
BENCHMARK(PresentTenRects);
BENCHMARK(PresentHundredRects);
BENCHMARK(DrawBitmapFirst);
BENCHMARK(DrawBitmapCached);

}  // namespace

int main(int argc, char** argv) {
  // Names must equal the registered ones exactly; a pair with an unknown name is left out of the
  // ratios without a message.
  return KrBench::RunWithRatios(argc, argv,
                                {{"PresentOneRect", "PresentWholeWindow"},
                                 {"PresentTenRects", "PresentWholeWindow"},
                                 {"PresentHundredRects", "PresentWholeWindow"},
                                 {"DrawBitmapCached", "DrawBitmapFirst"}});
}
