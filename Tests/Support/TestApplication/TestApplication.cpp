/*
 * Runs controls inside a test program, with input, painting and time under the test's control. The
 * application owns the windows; each window creates its root window the first time SetRenderer
 * runs and paints through it. Pointer and key calls on the root window find a control by capture,
 * position or focus and invoke its handler directly, while Invalidate collects dirty rectangles
 * that OnPaint later takes and draws. The button, tooltip and popup menu doubles at the end are
 * registered with the control factory and rely on the same root window, pointer position and
 * clock.
 */
#include "TestApplication.h"

#include "Controls/FrameworkControls.h"
#include "Controls/Panel.h"

#include <algorithm>
#include <climits>
#include <map>
#include <utility>

#include "PanelResources.h"
#include "Utilities/Storage/Array.h"

#include "mmsystem.h"
#include "windows.h"
#include "winuser.h"

// Defined with the application's embedded resources (CMakeLists.txt):
// calling it keeps them in every program that links the application.
void KrTestApplicationGdiplusResources();

namespace KrTest {

using ZQ::PointT;
using ZQ::RectT;

// --- TestRootWindow ---------------------------------------------------------

TestRootWindow::TestRootWindow(TestOSWindow* window)
    : window(window), hotKeys(ZQ::LGlobalHotKeyManager::Create(ZQ::RCPtr<ZQ::LNotificationReceiver>())) {}

ZQ::OSWindow* TestRootWindow::GetOSWindow() const { return window; }

// The old tree is released first in all cases, so a null or empty name simply clears the window
// and succeeds, and a failed creation leaves no top control.
ZQRESULT TestRootWindow::SetTopControlByName(const ZQ::wchar* name) {
  ReleaseTopControl();
  if (!name || !*name) return ZQ_S_OK;
  ZQ::LFrameworkApp* app = ZQ::LFrameworkApp::GetApp();
  ZQ::LControlFactory* factory = app ? app->GetControlFactory() : nullptr;
  if (!factory) return ZQ_E_FAIL;
  top = factory->CreateTopLevelControl(ZQ::WString(name), ZQ::RCPtr<ZQ::LRootWindow>(this));
  return top ? ZQ_S_OK : ZQ_E_FAIL;
}

void TestRootWindow::Idle() { SendNotification(ZQ::LNotification::Create(u"NID_IDLE")); }

// The hover, tooltip, capture and focus entries are dropped first, since they would otherwise go
// on referring to controls of the released tree. No leave or capture-lost handlers run here.
void TestRootWindow::ReleaseTopControl() {
  hover = nullptr;
  toolTipOwner = nullptr;
  capture = focus = lastFocus = nullptr;
  if (top) top->SetRootWindow(nullptr);
  top = nullptr;
}

namespace {

// Turns window coordinates into the control's own. For a control whose root position is (10,20),
// the point (15,26) becomes (5,6).
PointT<LONG> LocalPoint(ZQ::LControl& c, PointT<LONG> at) {
  const PointT<double> origin = c.GetRootPosition();
  const PointT<int32_t> p = ZQ::RoundPoint(PointT<double>(at.x - origin.x, at.y - origin.y));
  return PointT<LONG>(p.x, p.y);
}

}  // namespace

// The pointer position is stored before the hit test, because the hit test may change the hover
// control, whose enter and leave handlers get points worked out from lastPointer. Hover follows
// the control under the pointer even while another control holds the capture and receives the
// move.
ZQRESULT TestRootWindow::MovePointer(PointT<LONG> at) {
  lastPointer = at;
  if (window) window->pointer = at;
  ZQ::LControl* under = GetControlAtPoint(PointT<double>(at.x, at.y), nullptr, true);
  // A counted reference keeps the target alive if its handler removes it from the tree.
  const ZQ::RCPtr<ZQ::LControl> target(capture ? capture : under);
  if (!target) return ZQ_S_FALSE;
  return static_cast<ZQ::UITarget*>(target.Get())
      ->OnMouseMove(ZQ::LPointWithModifiersParam::Create(LocalPoint(*target, at), modifiers));
}

// The button is added to the mask before the handler runs, so the handler sees it as held: with 1
// already down, pressing 2 passes 3. Neither capture nor focus is set here; that is left to the
// control.
ZQRESULT TestRootWindow::PressButton(int32_t button, PointT<LONG> at) {
  lastPointer = at;
  if (window) window->pointer = at;
  buttons |= button;
  ZQ::LControl* under = GetControlAtPoint(PointT<double>(at.x, at.y), nullptr, true);
  const ZQ::RCPtr<ZQ::LControl> target(capture ? capture : under);
  if (!target) return ZQ_S_FALSE;
  const PointT<LONG> local = LocalPoint(*target, at);
  return static_cast<ZQ::UITarget*>(target.Get())
      ->OnMouseDown(ZQ::LMouseButtonParam::Create(button, local, modifiers, false, buttons));
}

ZQRESULT TestRootWindow::ReleaseButton(int32_t button, PointT<LONG> at) {
  lastPointer = at;
  if (window) window->pointer = at;
  // Cleared before the handler runs, so the mask lists only the buttons still down: releasing 2
  // from 3 passes 1.
  buttons &= ~button;
  ZQ::LControl* under = GetControlAtPoint(PointT<double>(at.x, at.y), nullptr, true);
  const ZQ::RCPtr<ZQ::LControl> target(capture ? capture : under);
  if (!target) return ZQ_S_FALSE;
  return static_cast<ZQ::UITarget*>(target.Get())
      ->OnMouseUp(ZQ::LMouseButtonParam::Create(button, LocalPoint(*target, at), modifiers, false, buttons));
}

// Capture plays no part here. The control under the pointer is asked first, and only an answer of
// ZQ_S_FALSE passes the wheel on to the focus control; success or an error ends the search. The
// point stays in window coordinates.
ZQRESULT TestRootWindow::TurnWheel(PointT<LONG> at, int32_t direction) {
  lastPointer = at;
  if (window) window->pointer = at;
  const ZQ::RCPtr<ZQ::LMouseWheelParam> p = ZQ::LMouseWheelParam::Create(at, modifiers, direction);
  const ZQ::RCPtr<ZQ::LControl> under(GetControlAtPoint(PointT<double>(at.x, at.y), nullptr, true));
  ZQRESULT result = under ? static_cast<ZQ::UITarget*>(under.Get())->RouteMouseWheel(p) : ZQ_S_FALSE;
  if (result == ZQ_S_FALSE && focus) {
    const ZQ::RCPtr<ZQ::LControl> holder(focus);
    result = static_cast<ZQ::UITarget*>(holder.Get())->RouteMouseWheel(p);
  }
  return result;
}

// Without a focus control the key goes to the top control.
ZQRESULT TestRootWindow::PressKey(const ZQ::KeyCode& key) {
  const ZQ::RCPtr<ZQ::LControl> target(focus ? focus : top.Get());
  if (!target) return ZQ_S_FALSE;
  return static_cast<ZQ::UITarget*>(target.Get())->OnKeyDown(ZQ::LKeyParam::Create(key, true));
}

ZQRESULT TestRootWindow::SetCaptureControl(ZQ::LControl* control) {
  if (!control) return ZQ_E_INVALIDARG;
  ZQ::LControl* previous = capture;
  // The new owner is stored before the old one is told. If the old one calls ReleaseCaptureControl
  // from its handler, it no longer matches and cannot take the capture away from the new owner.
  // Setting the same control again sends no notice.
  capture = control;
  if (previous && previous != control) static_cast<ZQ::UITarget*>(previous)->OnCaptureLost();
  return ZQ_S_OK;
}

// hover is switched before any handler runs, so a nested call for the same control returns at
// once. The local references keep both controls alive during their handlers. A null control means
// that the pointer is over nothing: only the leave handler runs, and the tooltip goes.
void TestRootWindow::SetHoverControl(ZQ::LControl* control) {
  if (hover.Get() == control) return;
  const ZQ::RCPtr<ZQ::LControl> old = hover;
  hover = ZQ::RCPtr<ZQ::LControl>(control);
  if (old) {
    static_cast<ZQ::UITarget*>(old.Get())
        ->OnMouseLeave(ZQ::LPointWithModifiersParam::Create(LocalPoint(*old, lastPointer), modifiers));
  }
  if (hover) {
    const ZQ::RCPtr<ZQ::LControl> now = hover;
    static_cast<ZQ::UITarget*>(now.Get())
        ->OnMouseEnter(ZQ::LPointWithModifiersParam::Create(LocalPoint(*now, lastPointer), modifiers));
  }
  // The tip of the control, or of the nearest ancestor whose tip it uses.
  ZQ::LControl* owner = hover.Get();
  // Stops at the first control that has a tip, does not use its parent's, or has no parent. The
  // owner found may therefore have an empty tip itself.
  while (owner && owner->GetToolTip().IsEmpty() && owner->GetUseParentToolTip() && owner->GetParent())
    owner = owner->GetParent();
  // Moving between two children that share an ancestor's tip ends here, so the tip is not hidden
  // and shown again.
  if (owner == toolTipOwner.Get()) return;
  if (const ZQ::RCPtr<ZQ::LControl> previous = toolTipOwner) previous->ShowToolTip(false);
  toolTipOwner = ZQ::RCPtr<ZQ::LControl>(owner);
  if (const ZQ::RCPtr<ZQ::LControl> next = toolTipOwner) next->ShowToolTip(true);
}

// Only the present holder can release the capture. Unlike a takeover in SetCaptureControl, this
// sends no OnCaptureLost.
ZQRESULT TestRootWindow::ReleaseCaptureControl(ZQ::LControl* control) {
  if (capture != control) return ZQ_S_FALSE;
  capture = nullptr;
  return ZQ_S_OK;
}

// Clears the focus whichever control is passed, and remembers the former holder in lastFocus.
void TestRootWindow::ClearFocusControl(ZQ::LControl* control) {
  (void)control;
  lastFocus = focus;
  focus = nullptr;
}

void TestRootWindow::CycleFocus(const ZQ::LKeyParam& key) {
  (void)key;
  // Only counts the requests that an active, non-modal window would act on; the focus itself does
  // not move.
  if (window && window->IsActive() && !window->IsModal()) ++focusCycles;
}

ZQ::CursorHandle TestRootWindow::SetCursor(ZQ::CursorHandle c) {
  ZQ::CursorHandle previous = cursor;
  cursor = c;
  return previous;
}

// An active window answers with its own pointer field, which a test may set apart from any input;
// otherwise the last position given to an input call is used.
PointT<LONG> TestRootWindow::GetCursorPos() const {
  return (window && window->IsActive()) ? window->pointer : lastPointer;
}

// With makeHover this also moves the hover, and a miss clears it. On a miss, local keeps the point
// that was passed in. With the top control at (10,10), the point (25,30) is searched as (15,20).
ZQ::LControl* TestRootWindow::GetControlAtPoint(PointT<double> point, PointT<double>* local, bool makeHover) {
  if (local) *local = point;
  ZQ::LControl* found = nullptr;
  if (top) {
    // The top control's coordinates are its parent frame's: the window's.
    const ZQ::RectT<double> r = top->GetRect();
    const PointT<int32_t> at = ZQ::RoundPoint(PointT<double>(point.x - r.x, point.y - r.y));
    PointT<int32_t> inside;
    // The lowest possible value, so that no control found can rank below the starting priority.
    int32_t priority = INT32_MIN;
    found = top->FindControlAtPoint(at, true, &inside, &priority);
    if (found && local) *local = ZQ::ToDoublePoint(inside);
  }
  if (makeHover) SetHoverControl(found);
  return found;
}

RectT<LONG> TestRootWindow::GetBounds() { return window ? window->bounds : RectT<LONG>(); }

PointT<LONG> TestRootWindow::GetSize() const {
  return window ? PointT<LONG>(window->bounds.width, window->bounds.height) : PointT<LONG>();
}

void TestRootWindow::SetBounds(const RectT<LONG>& b) {
  if (window && !(window->bounds == b)) window->bounds = b;
}

// Keeps only the part inside the window and ignores anything under one pixel. In a 200 x 100
// window, {190,90,20,20} is cut to {190,90,10,10}.
void TestRootWindow::Invalidate(const RectT<LONG>& rect) {
  const PointT<LONG> size = GetSize();
  RectT<double> clipped;
  const RectT<double> r(rect.x, rect.y, rect.width, rect.height);
  if (!RectT<double>::Intersect(clipped, r, RectT<double>(0, 0, size.x, size.y))) return;
  if (clipped.width < 1.0 || clipped.height < 1.0) return;
  clipped.NormalizeToPixels();
  const RectT<LONG> pixels = clipped.ToLong();
  // The list stores edges, not sizes, so the rectangle above goes in as 190, 90, 200, 100.
  dirty.AddRect({pixels.x, pixels.y, pixels.x + pixels.width, pixels.y + pixels.height});
  if (window) window->InvalidateRect(pixels);
}

// Hands over the collected rectangles and starts an empty list. A pending redrawAll is used up
// here by invalidating the whole window once.
void TestRootWindow::TakeDirtyRegion(ZQ::LRectList& out) {
  if (redrawAll) {
    redrawAll = false;
    const PointT<LONG> size = GetSize();
    Invalidate(RectT<LONG>(0, 0, size.x, size.y));
  }
  dirty.Normalize();
  out = std::move(dirty);
  // A moved-from list has no state to rely on, so it is emptied explicitly before it collects
  // again.
  dirty.Clear();
}

void TestRootWindow::Render(const ZQ::LRectList& list) {
  ZQ::ArrayBuffer<RectT<LONG>> rects;
  list.CopyToArray(rects);
  // Kept even when there is no renderer, so tests can check what would have been redrawn without
  // drawing it.
  rendered.emplace_back(rects.GetData(), rects.GetData() + rects.GetCount());
  ZQ::LRenderer* renderer = window ? window->GetRenderer() : nullptr;
  if (!renderer) return;
  // No control tree yet: the top control would fill the client area.
  const PointT<LONG> size = GetSize();
  const RectT<double> client(0, 0, size.x, size.y);
  ZQ::EdgeRect bounds;
  list.GetBounds(&bounds);
  RectT<double> clip;
  // Drawing is limited to the box around all listed rectangles, cut to the client area. The edges
  // are subtracted as doubles, so far-apart ones cannot overflow an integer.
  RectT<double>::Intersect(clip, client,
                           RectT<double>(bounds.left, bounds.top, static_cast<double>(bounds.right) - bounds.left,
                                         static_cast<double>(bounds.bottom) - bounds.top));
  ZQ::CAutoClip scope(ZQ::RCPtr<ZQ::LRenderer>(renderer), client, clip, nullptr, false);
  if (!top) return;
  // The clipped tree first, then every control that does not clip to its
  // parent, by Z_Order (insertion order among equals), each from its
  // parent's content origin, collecting further ones as it goes.
  ZQ::RCPtrArray<ZQ::LControl, 1, 0> unclipped;
  top->Draw(renderer, list, unclipped, !top->IsClipped());
  // The count is read again on each turn, because Draw may append controls.
  for (int32_t next = 0; next < unclipped.GetCount(); ++next) {
    // Only the part not yet drawn is sorted. With Z_Order 5 and 1 waiting, 1 is drawn first; if it
    // appends a 3, the rest becomes 3, 5. Stable sorting keeps the insertion order among equals.
    std::stable_sort(unclipped.GetData() + next, unclipped.GetData() + unclipped.GetCount(),
                     [](const ZQ::RCPtr<ZQ::LControl>& a, const ZQ::RCPtr<ZQ::LControl>& b) {
                       return a->GetLayout()->Z_Order < b->GetLayout()->Z_Order;
                     });
    // A copy, not a reference into the array, since Draw may make the array grow and move its
    // storage.
    const ZQ::RCPtr<ZQ::LControl> control = *unclipped.GetAtConstPtr(next);
    const PointT<double> at = control->GetRootPosition();
    const ZQ::RectT<double> r = control->GetRect();
    // The control's own position is taken out of its root position, leaving the parent's content
    // origin: root position (110,60) with rectangle position (10,20) gives an offset of (100,40).
    // The scope lasts for this turn only.
    ZQ::CAutoClip offset(ZQ::RCPtr<ZQ::LRenderer>(renderer), ZQ::PushClipInfo{ZQ::PushClipInfo::kOffset, {}, {}, nullptr,
                                                                              false, PointT<double>(at.x - r.x, at.y - r.y)});
    control->Draw(renderer, list, unclipped, true);
  }
}

// --- TestOSWindow -----------------------------------------------------------

TestOSWindow::~TestOSWindow() {
  // The controls go while the window they can reach through the root still exists.
  if (root) root->ReleaseTopControl();
  if (hwnd) DestroyWindow(hwnd);
}

// Creates the system window at the first request, at least 1 x 1 in size. Later calls resize it
// when its client area no longer matches bounds; a change of position alone does not move it. A
// popup style without a border makes client size and window size the same.
HANDLE TestOSWindow::GetHandle() const {
  const int width = bounds.width > 0 ? bounds.width : 1;
  const int height = bounds.height > 0 ? bounds.height : 1;
  if (!hwnd) {
    // The system's own STATIC class needs no registration. It is spelled out by character because
    // a wide literal need not have WCHAR elements on every platform.
    static const WCHAR kStatic[] = {'S', 'T', 'A', 'T', 'I', 'C', 0};
    const DWORD style = shown ? WS_POPUP | WS_VISIBLE : WS_POPUP;
    hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kStatic, nullptr, style, bounds.x, bounds.y, width, height, nullptr,
                           nullptr, nullptr, nullptr);
    return hwnd;
  }
  RECT client{};
  if (::GetClientRect(hwnd, &client) && (client.right != width || client.bottom != height))
    MoveWindow(hwnd, bounds.x, bounds.y, width, height, FALSE);
  return hwnd;
}

ZQRESULT TestOSWindow::CreateRenderer(int32_t rendererType) {
  ZQ::RCPtr<ZQ::LRenderer> made = ZQ::LRenderer::Create(rendererType, GetClientRect(), static_cast<HWND>(GetHandle()));
  const ZQRESULT result = SetRenderer(made.Get());
  // Set whether or not the renderer could be installed.
  timerMs = 33;
  return result;
}

// Null is accepted: the window then has no context but still gets its root window, which
// OpenWindow relies on. The root is created once and keeps its control tree across renderer
// changes, even when the new context cannot be made.
ZQRESULT TestOSWindow::SetRenderer(ZQ::LRenderer* r) {
  renderer = r;
  context = nullptr;
  ZQRESULT result = ZQ_S_OK;
  if (renderer) result = renderer->InitRenderContextInfo(GetClientRect(), static_cast<HWND>(GetHandle()), 0, &context);
  if (!root) {
    root = ZQ::RCPtr<TestRootWindow>(new TestRootWindow(this));
    if (ZQ::LFrameworkApp* app = ZQ::LFrameworkApp::GetApp()) app->AddRootWindow(root.Get());
  }
  return result;
}

void TestOSWindow::OnPaint() {
  ++paints;
  const RectT<LONG> update = updateRect;
  // Cleared before drawing, so an invalidation made while painting stays pending for the next
  // paint.
  updateRect = RectT<LONG>();  // validated
  ZQ::LRectList region;
  // Taken before the renderer check, so a paint without a renderer still uses up the dirty region.
  if (root) root->TakeDirtyRegion(region);
  if (!renderer || !context) return;
  context->dirtyList = region;
  context->dirtyList.AddRect({update.x, update.y, update.x + update.width, update.y + update.height});
  renderer->RenderStart(context);
  try {
    const ZQ::LRectList::Node* only = context->dirtyList.GetFirst();
    const RectT<LONG>& v = context->viewport;
    // RenderStart may have changed the context's list, so it is examined only afterwards. If it is
    // a single rectangle equal to the viewport, the whole tree is drawn from it; otherwise the
    // controls get only their own region, without the window's update rectangle.
    const bool wholeViewport = only && !only->next &&
                               only->rect == ZQ::EdgeRect{v.x, v.y, v.x + v.width, v.y + v.height};
    if (root) root->Render(wholeViewport ? context->dirtyList : region);
  } catch (...) {
    // Ends the frame before passing the exception on, so the renderer is not left in the middle of
    // one. The check skips this when the context is no longer the current one.
    if (renderer->GetCurrentContext() == context.Get()) renderer->RenderFinish(context);
    throw;
  }
  renderer->RenderFinish(context);
}

// --- TestApplication --------------------------------------------------------

TestApplication::TestApplication() : lastTick(timeGetTime()) {
  KrTestApplicationGdiplusResources();
  LinkPanelResources();
  // As the program does at start-up: the resource module is the instance.
  SetResourceModule(GetModuleHandleW(nullptr));
}

TestApplication::~TestApplication() {
  // Done in the destructor body, while the application's members still exist for controls that
  // reach them as their trees are released.
  rootWindows.Clear();
  windows.clear();
}

// The application owns the window. Holding it by unique_ptr keeps the returned pointer valid when
// the vector grows.
TestOSWindow* TestApplication::OpenWindow(RectT<LONG> bounds) {
  windows.push_back(std::make_unique<TestOSWindow>());
  TestOSWindow* window = windows.back().get();
  window->bounds = bounds;
  // Makes the root window, so controls can be loaded before any renderer is set.
  window->SetRenderer(nullptr);
  return window;
}

double TestApplication::GetElapsedSeconds() {
  const DWORD now = timeGetTime();
  // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
  // 0x10 is 32 ms, so 0.032 is added. Summing in a double keeps the result from wrapping too.
  seconds += static_cast<double>(static_cast<DWORD>(now - lastTick)) / 1000.0;
  lastTick = now;
  return seconds;
}

int32_t TestApplication::GetMilliseconds() { return static_cast<int32_t>(timeGetTime()); }

void TestApplication::RegisterFrameworkControls() {
  // The qualification picks the library function; the bare name would call this method again.
  ZQ::RegisterFrameworkControls(*factory);
  RegisterControlLibraryDoubles();
}

void TestApplication::RegisterPlainControls() {
  RegisterFrameworkControls();
  // The device view and the list box are scroll views that show and hide
  // their own bars; until their classes exist the framework's panel, the
  // plain scroll view, stands in for them.
  for (const char16_t* scrolling : {u"ControlPanel.View.Device", u"Framework.ListBox"})
    factory->RegisterControlClass(scrolling, &ZQ::CreateControlOf<ZQ::LPanel>);
  // Visits all descriptors of all skins with an explicit stack. It holds plain pointers, so it
  // relies on the factory keeping the skins alive.
  std::vector<const ZQ::LControlDescriptor*> pending;
  for (int32_t s = 0; s < factory->GetSkinCount(); ++s) {
    if (ZQ::RCPtr<ZQ::LControlDescriptor> skin = factory->GetSkin(s)) pending.push_back(skin.Get());
  }
  while (!pending.empty()) {
    const ZQ::LControlDescriptor* d = pending.back();
    pending.pop_back();
    // A descriptor without a parent is the skin itself, not a control class.
    if (d->parent) factory->RegisterControlClass(d->className, &ZQ::CreateControlOf<ZQ::LControl>);
    for (int32_t i = 0; i < d->children.GetCount(); ++i) pending.push_back(d->children.GetAtConstPtr(i)->Get());
  }
}

void TestApplication::RegisterControlLibraryDoubles() {
  factory->RegisterControlClass(u"Framework.Button", &ZQ::CreateControlOf<TestButton>);
  factory->RegisterControlClass(u"Framework.ToolTip", &ZQ::CreateControlOf<TestToolTip>);
  factory->RegisterControlClass(u"Framework.PopupMenu", &ZQ::CreateControlOf<TestPopupMenu>);
}

// The bindings come from the string table, so LoadSkinSources has to run first. Without a table
// nothing is loaded, yet the result is still success.
ZQRESULT TestApplication::RunApplicationStartup() {
  if (strings && hotKeys) hotKeys->GetBindings().LoadFromProperties(strings.Get(), u"GHK");
  return ZQ_S_OK;
}

ZQRESULT TestApplication::LoadSkinSources(const ZQ::wchar* source, int32_t lang) {
  const ZQRESULT result = LoadSkinSourcesInto(*factory, source, lang);
  // An earlier string table stays in use when the factory has none to offer.
  if (ZQ::RCPtr<ZQ::LStringTable> table = factory->GetApplicationStringTable()) strings = table;
  return result;
}

// The index changes first, because the font and the skin applied afterwards are those of the
// current skin. One window's failure does not stop the others; the last failure is returned, and
// only negative results count as failures.
ZQRESULT TestApplication::SetSkin(int32_t index) {
  factory->SetCurrentSkinIndex(index);
  factory->GetSkinFont(skinFontName, skinFontSize, skinFontStyle);
  ZQRESULT result = ZQ_S_OK;
  for (const std::unique_ptr<TestOSWindow>& w : windows) {
    ZQ::LRootWindow* root = w->GetRootWindow();
    ZQ::LControl* topControl = root ? root->GetTopControl() : nullptr;
    if (!topControl) continue;
    const ZQRESULT applied = factory->ApplySkinToControl(ZQ::RCPtr<ZQ::LControl>(topControl));
    if (applied < 0) result = applied;
  }
  return result;
}

ZQRESULT TestApplication::GetDefaultFont(ZQ::WString& face, double& points, int32_t& style) {
  // Lets a test exercise the path without a font: the outputs are cleared, not left as they were.
  if (fontFails) {
    face.Empty();
    points = 0;
    style = 0;
    return ZQ_E_FAIL;
  }
  return ZQ::LFrameworkApp::GetDefaultFont(face, points, style);
}

// Text is measured with the renderer of the first root window; the answer is null while that has
// none.
ZQ::LMeasurementRenderer* TestApplication::GetMeasurementRenderer() const {
  ZQ::LRootWindow* first = GetRootWindow(0);
  ZQ::OSWindow* window = first ? first->GetOSWindow() : nullptr;
  return window ? window->GetRenderer() : nullptr;
}

ZQRESULT TestApplication::SetStatusText(const ZQ::wchar* text) {
  statusText = ZQ::WString(text ? text : u"");
  return ZQ_S_OK;
}

// An active window's position is converted to screen coordinates, while the fallback cursorPos is
// returned as it stands.
PointT<LONG> TestApplication::GetAppCursorPos() const {
  if (ZQ::LRootWindow* active = FindActiveRootWindow()) {
    const ZQ::OSWindow* os = active->GetOSWindow();
    return os->ClientToScreen(active->GetCursorPos());
  }
  return cursorPos;
}

// Gives each name its own non-null handle: the first becomes 16, the second 32, and a repeated
// name gets its old one. A null name counts as the empty one. The handles are labels for
// comparison and must not be used as real cursors.
ZQ::CursorHandle TestApplication::GetCursor(const ZQ::wchar* name) {
  static std::map<ZQ::WString, int> cursors;
  auto [it, added] = cursors.emplace(ZQ::WString(name ? name : u""), static_cast<int>(cursors.size()) + 1);
  (void)added;
  return reinterpret_cast<ZQ::CursorHandle>(static_cast<uintptr_t>(it->second) * 16);
}

// --- Doubles of the control library ------------------------------------------------

namespace {

double Now() {
  ZQ::LFrameworkApp* app = ZQ::LFrameworkApp::GetApp();
  return app ? app->GetElapsedSeconds() : 0.0;
}

// The root window and the control's rectangle in its coordinates.
ZQ::LRootWindow* RootOf(ZQ::LControl& c) { return c.GetRootWindowSlot()->Get(); }

}  // namespace

void TestButton::Repeat() {
  ++repeats;
  SendNotification(ZQ::LNotification::Create(u"NID_BUTTON_AUTOREPEAT"));
}

// Works on the bits that changed. Going from 01 to 11 gives on = 10 and off = 0. A press fires the
// first repeat at once and starts the longer delay; losing the capture ends the repeating.
// AutoRepeatActive keeps the begin and end of idle notifications in pairs.
void TestButton::OnConditionsChanged(const ZQ::RCPtr<ZQ::LConditionsParam>& p) {
  const uint32_t on = p->newConditions & ~p->oldConditions;
  const uint32_t off = p->oldConditions & ~p->newConditions;
  if (AutoRepeat && (on & kHover)) {
    // Time spent outside the button does not count.
    lastTick = Now();
  } else if (on & kLeftPressed) {
    if (AutoRepeat && IsEnabled(true) && !AutoRepeatActive) {
      AutoRepeatActive = true;
      BeginIdleNotifications();
      lastTick = Now();
      countdown = AutoRepeatDelay;
      Repeat();
    }
  } else if ((off & kCapture) && AutoRepeat && AutoRepeatActive) {
    AutoRepeatActive = false;
    EndIdleNotifications();
  }
}

// The countdown stands still while the pointer is outside or the button is disabled. At most one
// repeat is sent per tick, and late time is not made up. With a delay of 0.5 and an interval of
// 0.1, a tick at 0.3 leaves 0.2; one at 0.65 reaches -0.15, repeats once and restarts at 0.1.
void TestButton::OnTick() {
  if (!AutoRepeatActive || !IsPointerOver() || !IsEnabled(true)) return;
  const double now = Now();
  countdown -= now - lastTick;
  lastTick = now;
  if (countdown <= 0) {
    countdown = AutoRepeatInterval;
    Repeat();
  }
}

// Needs a held button and either the pointer over the control or, with PressedWhileCaptured, the
// capture.
bool TestButton::ShowsPressed() const {
  const uint32_t c = GetConditions();
  const bool held = (c & (kLeftPressed | kLeftDragging)) != 0;
  return held && ((c & kPointerOver) || (PressedWhileCaptured && (c & kCapture)));
}

ZQRESULT TestToolTip::UpdateLayout() {
  ++layouts;
  ZQ::LRootWindow* root = RootOf(*this);
  if (!layout || !root || !GetParent()) return ZQ_E_FAIL;
  // Lets the tip be drawn outside its owner, after the clipped tree.
  SetClipToParent(false);
  // Ten characters give a tip of 88 x 20. In a 200 x 100 window with the pointer at (150,90) it
  // lands at (112,80), pushed back from the right and bottom edges. A tip larger than the window
  // starts at 0.
  const double width = 8.0 * GetLabel().GetLength() + 8.0;
  const double height = 20.0;
  const PointT<LONG> size = root->GetSize();
  const PointT<LONG> pointer = root->GetCursorPos();
  // Below the pointer, inside the window; in the owner's content
  // coordinates.
  const double x = std::max(0.0, std::min(static_cast<double>(pointer.x), size.x - width));
  const double y = std::max(0.0, std::min(pointer.y + 20.0, size.y - height));
  const PointT<double> origin = GetParent()->GetRootPosition();
  const ZQ::RectT<double> client = GetParent()->GetLookClientRect(-1);
  const PointT<double> scroll = GetParent()->GetScrollOffset();
  // From window to content coordinates: with the owner at (50,40), its client area at (2,2) and a
  // vertical scroll of 30, the tip at (112,80) is stored as (60,68).
  layout->XPositionAbs = x - origin.x - client.x + scroll.x;
  layout->YPositionAbs = y - origin.y - client.y + scroll.y;
  layout->XSizeAbs = width;
  layout->YSizeAbs = height;
  // Leftover relative parts or anchors would shift or stretch the absolute box, so they are
  // zeroed.
  layout->XPositionRel = layout->YPositionRel = 0;
  layout->XSizeRel = layout->YSizeRel = 0;
  layout->XPlacementAnchor = layout->YPlacementAnchor = 0;
  return RecalculateLayout();
}

ZQRESULT TestToolTip::Dismiss() {
  // Keeps this object alive when the parent lets go of it below.
  const ZQ::RCPtr<ZQ::LControl> self(this);
  SetVisible(false);
  dismissedAt = Now();
  ZQ::LControl* owner = GetParent();
  return owner ? owner->RemoveChildControl(self) : ZQ_S_FALSE;
}

namespace {

// The key bound to the command: the owner's own binding, else the root
// window's hot key, else the application's; the no-key record when none.
ZQ::KeyCode BindingOf(ZQ::LControl* owner, const ZQ::WString& command) {
  // The first table with a key for the command wins, and its first key is used.
  if (owner && owner->HasKeyBinding(command)) return owner->GetKeyBindings(command);
  ZQ::LRootWindow* root = owner ? owner->GetRootWindowSlot()->Get() : nullptr;
  ZQ::LFrameworkApp* app = ZQ::LFrameworkApp::GetApp();
  ZQ::LGlobalHotKeyManager* tables[] = {root ? root->GetHotKeyManager() : nullptr,
                                        app ? app->GetHotKeyManager() : nullptr};
  for (ZQ::LGlobalHotKeyManager* keys : tables) {
    if (!keys) continue;
    const std::vector<ZQ::KeyCode> codes = keys->GetBindings().Get(command.GetString());
    if (!codes.empty()) return codes.front();
  }
  return ZQ::KeyCode::NoKey();
}

// Every item without a shortcut text, submenus included, shows the name of
// its command's key.
void FillShortcuts(ZQ::LControl* owner, const ZQ::LMenuDescriptor& menu) {
  for (int i = 0; i < menu.GetItemCount(); ++i) {
    ZQ::LMenuItemDescriptor* item = menu.GetItem(i).Get();
    if (!item) continue;
    // Writes into the descriptor itself, so a text filled in once is kept when the same menu is
    // set again, even if the binding has changed since.
    if (item->shortcutText.IsEmpty() && !item->command.IsEmpty())
      item->shortcutText = ZQ::GetShortcutText(BindingOf(owner, item->command));
    FillShortcuts(owner, *item);
  }
}

}  // namespace

ZQRESULT TestPopupMenu::SetMenu(const ZQ::RCPtr<ZQ::LMenuDescriptor>& m) {
  if (!m) return ZQ_E_INVALIDARG;
  menu = m;
  // Needs the parent to be set already, since the owner's bindings and its root window's hot keys
  // are found through it.
  FillShortcuts(GetParent(), *menu);
  return ZQ_S_OK;
}

// Opens the menu at the pointer and pushes it back inside the window. In a 400 x 300 window, a 120
// x 200 menu opened at (350,250) lands at (280,100). The layout's absolute size must be set
// beforehand; it is read but not changed here.
ZQRESULT TestPopupMenu::PlaceInWindow() {
  ZQ::LRootWindow* root = RootOf(*this);
  if (!root || !layout || !GetParent()) return ZQ_E_FAIL;
  SetClipToParent(false);
  const PointT<LONG> size = root->GetSize();
  const PointT<LONG> anchor = root->GetCursorPos();
  const double width = std::min<double>(layout->XSizeAbs, size.x);
  const double height = std::min<double>(layout->YSizeAbs, size.y);
  const double x = std::max(0.0, std::min(static_cast<double>(anchor.x), size.x - width));
  const double y = std::max(0.0, std::min(static_cast<double>(anchor.y), size.y - height));
  const PointT<double> origin = GetParent()->GetRootPosition();
  const ZQ::RectT<double> client = GetParent()->GetLookClientRect(-1);
  const PointT<double> scroll = GetParent()->GetScrollOffset();
  layout->XPositionAbs = x - origin.x - client.x + scroll.x;
  layout->YPositionAbs = y - origin.y - client.y + scroll.y;
  // The new position is worked out before the menu becomes visible.
  RecalculateLayout();
  SetVisible(true);
  placed = true;
  return ZQ_S_OK;
}

ZQRESULT TestPopupMenu::Choose(int32_t row) {
  if (!menu || row < 0 || row >= menu->GetItemCount()) return ZQ_E_INVALIDARG;
  const ZQ::RCPtr<ZQ::LMenuItemDescriptor> item = menu->GetItem(row);
  // Separators, submenu entries and items without a command cannot be chosen.
  if (!item || item->separator || item->HasItems() || item->command.IsEmpty()) return ZQ_E_INVALIDARG;
  // Both references are taken before the removal, which may drop the last other one to this menu.
  // The command is posted to the owner, not to the menu, so it does not depend on the menu staying
  // in the tree.
  const ZQ::RCPtr<ZQ::LControl> self(this);
  const ZQ::RCPtr<ZQ::LControl> owner(GetParent());
  if (owner) {
    ZQ::PostNamedNotification(owner.Get(), item->command.GetString(), nullptr);
    owner->RemoveChildControl(self);
  }
  return ZQ_S_OK;
}

void TestPopupMenu::PointAt(int32_t row) {
  if (!menu || row < 0 || row >= menu->GetItemCount()) return;
  const ZQ::RCPtr<ZQ::LMenuItemDescriptor>& item = menu->GetItem(row);
  ZQ::LFrameworkApp* app = ZQ::LFrameworkApp::GetApp();
  // An item without status text leaves the previous text in place.
  if (item && !item->statusText.IsEmpty() && app) app->SetStatusText(item->statusText.GetString());
}

}  // namespace KrTest
