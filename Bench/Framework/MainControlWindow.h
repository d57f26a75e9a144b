// The control benchmarks' shared scene: one test application with the
// control panel's skin, and a window showing its main control at the
// window's origin (the window is centred on the work area), painted by the
// recording renderer.
#pragma once

#include "ControlBase/Control.h"
#include "RecordingRenderer.h"
#include "TestApplication.h"

namespace KrBench {

inline KrTest::TestApplication& App() {
  static KrTest::TestApplication* app = [] {
    auto* a = new KrTest::TestApplication();
    a->LoadSkinSources(u"::", 0x0409);
    a->RegisterPlainControls();
    return a;
  }();
  return *app;
}

inline KrTest::TestOSWindow* MainControlWindow() {
  static KrTest::TestOSWindow* window = [] {
    KrTest::TestOSWindow* w = App().OpenWindow(ZQ::RectT<LONG>(750, 290, 420, 460));
    static ZQ::RCPtr<ZQTest::LRecordingRenderer> renderer(new ZQTest::LRecordingRenderer());
    w->SetRenderer(renderer.Get());
    w->GetTestRootWindow()->SetTopControlByName(u"mainControl");
    return w;
  }();
  return window;
}

}  // namespace KrBench
