// Input through the test application's root window:
// - one pointer move over the control panel's main control (the hit test,
//   the hover change and the condition updates it makes) against one full
//   repaint of that control, in the same run;
// - a key that travels the whole way from the focused control past its
//   siblings' bindings to the application's hot keys against a key the
//   focused control's own binding takes.
#include <benchmark/benchmark.h>

#include <vector>

#include "BenchRatio.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "MainControlWindow.h"
#include "RecordingRenderer.h"
#include "TestApplication.h"

namespace {

using KrBench::App;

KrTest::TestOSWindow* PanelWindow() { return KrBench::MainControlWindow(); }

void RepaintMainControl(benchmark::State& state) {
  KrTest::TestOSWindow* w = PanelWindow();
  ZQ::LControl* top = w->GetRootWindow()->GetTopControl();
  auto* renderer = static_cast<ZQTest::LRecordingRenderer*>(w->GetRenderer());
  for (auto _ : state) {
    top->Invalidate(ZQ::RectT<double>(0, 0, top->GetRect().width, top->GetRect().height), true);
    renderer->Clear();
    w->OnPaint();
  }
}

// Moves between two points over different controls below the top one, so
// that every move changes the hover control and the conditions of both.
void PointerMove(benchmark::State& state) {
  KrTest::TestOSWindow* w = PanelWindow();
  KrTest::TestRootWindow* root = w->GetTestRootWindow();
  ZQ::LControl* top = root->GetTopControl();
  std::vector<ZQ::PointT<LONG>> centres;
  ZQ::LControl* first = nullptr;
  const ZQ::PointT<LONG> size = root->GetSize();
  for (LONG y = 5; y < size.y && centres.size() < 2; y += 10) {
    for (LONG x = 5; x < size.x && centres.size() < 2; x += 10) {
      ZQ::LControl* found = root->GetControlAtPoint(ZQ::PointT<double>(x, y), nullptr, false);
      if (!found || found == top || found == first) continue;
      first = found;
      centres.emplace_back(x, y);
    }
  }
  if (centres.size() < 2) {
    state.SkipWithError("no two small controls under the pointer");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    root->MovePointer(centres[next]);
    next ^= 1;
  }
  // What the moves invalidated is not painted here.
  ZQ::LRectList dropped;
  root->TakeDirtyRegion(dropped);
}

// A focused control among eight siblings with key bindings of their own,
// in a panel under a top control; the application binds F12.
struct KeyScene {
  KrTest::TestOSWindow* window = nullptr;
  ZQ::RCPtr<ZQ::LControl> top;
  ZQ::LControl* focused = nullptr;
  int commands = 0;

  class Target : public ZQ::LNotificationClient {
   public:
    explicit Target(int* count) : count(count) {}
    void Receive(const ZQ::RCPtr<ZQ::LNotificationDistributor>& s,
                 const ZQ::RCPtr<ZQ::LNotification>& n) override {
      (void)s;
      (void)n;
      ++*count;
    }
    int* count;
  };

  static ZQ::RCPtr<ZQ::LControl> Make(const ZQ::RCPtr<ZQ::LControl>& parent, const char16_t* name, double x,
                                      int tabStop) {
    ZQ::RCPtr<ZQ::LControlDescriptor> d(new ZQ::LControlDescriptor(u"Bench", name, nullptr));
    ZQ::RCPtr<ZQ::LLayoutDescriptor> layout(new ZQ::LLayoutDescriptor());
    layout->XPositionAbs = x;
    layout->XSizeAbs = 20;
    layout->YSizeAbs = 20;
    layout->TabStop = tabStop;
    d->SetLayoutDescriptor(layout);
    ZQ::RCPtr<ZQ::LControl> c;
    ZQ::CreateControlOf<ZQ::LControl>(c, parent, d);
    return c;
  }

  // Binds the key to a command of the control's own, subscribed to its
  // parent's sibling keys as its string table's bindings would be.
  static void Bind(ZQ::LControl& c, uint32_t virtualKey, const char16_t* command) {
    c.GetKeyBindingTable().Add(ZQ::KeyCode::FromKey(virtualKey, true, false, 0), command);
    c.GetHandler()->AddHandler(&ZQ::LControl::OnSiblingKey,
                               ZQ::RCPtr<ZQ::LNotificationDistributor>(c.GetParent()), u"NID_SIBLING_KEY");
    c.GetHandler()->InsertHandler(&ZQ::LControl::OnSiblingKey, nullptr, u"NID_SIBLING_KEY");
  }

  KeyScene() {
    window = App().OpenWindow(ZQ::RectT<LONG>(0, 0, 400, 100));
    top = Make(nullptr, u"top", 0, 0);
    top->GetLayout()->XSizeAbs = 400;
    top->SetRootWindow(ZQ::RCPtr<ZQ::LRootWindow>(window->GetRootWindow()));
    top->RecalculateLayout();
    window->GetTestRootWindow()->top = top;
    const ZQ::RCPtr<ZQ::LControl> panel = Make(top, u"panel", 0, 0);
    panel->GetLayout()->XSizeAbs = 400;
    panel->RecalculateLayout();
    static const char16_t* const names[] = {u"s1", u"s2", u"s3", u"s4", u"s5", u"s6", u"s7", u"s8"};
    static const char16_t* const bound[] = {u"NID_S1", u"NID_S2", u"NID_S3", u"NID_S4",
                                            u"NID_S5", u"NID_S6", u"NID_S7", u"NID_S8"};
    for (int i = 0; i < 8; ++i) Bind(*Make(panel, names[i], 30.0 * (i + 1), i + 1), 0x71 + i, bound[i]);
    focused = Make(panel, u"focused", 0, 0).Get();
    Bind(*focused, 0x7A, u"NID_OWN");  // F11
    App().SetHotKeyTarget(ZQ::RCPtr<ZQ::LNotificationReceiver>(new Target(&commands)));
    App().GetHotKeyManager()->GetBindings().Add(ZQ::KeyCode::FromKey(0x7B, true, false, 0),
                                                u"NID_APP");  // F12
    focused->TakeFocus(true);
  }
};

KeyScene& Keys() {
  static KeyScene* scene = new KeyScene();
  return *scene;
}

void KeyTheFocusedControlTakes(benchmark::State& state) {
  KeyScene& s = Keys();
  const ZQ::KeyCode own = ZQ::KeyCode::FromKey(0x7A, true, false, 0);
  for (auto _ : state) benchmark::DoNotOptimize(s.window->GetTestRootWindow()->PressKey(own));
}

void KeyToTheApplicationsHotKeys(benchmark::State& state) {
  KeyScene& s = Keys();
  const ZQ::KeyCode far = ZQ::KeyCode::FromKey(0x7B, true, false, 0);
  const int before = s.commands;
  for (auto _ : state) benchmark::DoNotOptimize(s.window->GetTestRootWindow()->PressKey(far));
  if (s.commands == before) state.SkipWithError("the key did not reach the application's hot keys");
}

BENCHMARK(RepaintMainControl);
BENCHMARK(PointerMove);
BENCHMARK(KeyTheFocusedControlTakes);
BENCHMARK(KeyToTheApplicationsHotKeys);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(
      argc, argv,
      {{"PointerMove", "RepaintMainControl"}, {"KeyToTheApplicationsHotKeys", "KeyTheFocusedControlTakes"}});
}
