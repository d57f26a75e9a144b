// The test application: LFrameworkApp, LRootWindow and OSWindow without a
// display. The clock is the simulated clock (timeGetTime); the work area, the
// platform cursor, fonts and window activity are fields a test sets; what the
// program would show (the status text, window titles, invalidations) is
// recorded for the test to read. Its resource module is the program's own,
// which holds the test images of Tests/Resources as "GDIPLUS" resources
// (LOGO_PNG, MASK_PNG, BROKEN_PNG) in every program that links it.
//
// One fixture for every suite: when a test needs more of the application
// (the control factory, renderers, skins), it is filled in here, in these
// classes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Application/FrameworkApp.h"
#include "Application/OSWindow.h"
#include "Application/RootWindow.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/ControlLibrary.h"
#include "Renderer/RectList.h"
#include "Renderer/Renderer.h"
#include "Skins/StringTable.h"

namespace KrTest {

using ZQ::ZQ_E_FAIL;
using ZQ::ZQ_E_INVALIDARG;
using ZQ::ZQ_E_NOTIMPL;
using ZQ::ZQ_S_FALSE;
using ZQ::ZQ_S_OK;
using ZQ::ZQRESULT;

class TestOSWindow;

class TestRootWindow : public ZQ::LRootWindow {
 public:
  explicit TestRootWindow(TestOSWindow* window);

  // Parts.
  ZQ::OSWindow* GetOSWindow() const override;
  ZQ::LControl* GetTopControl() const override { return top.Get(); }
  ZQ::LGlobalHotKeyManager* GetHotKeyManager() const override { return hotKeys.Get(); }
  // The application factory's top-level control of that name, attached to
  // this window (E_FAIL when the skin has none; the old one is dropped);
  // an empty name drops the top control.
  ZQRESULT SetTopControlByName(const ZQ::wchar* name) override;
  // Drops the top control and its link back to this window.
  void ReleaseTopControl();
  // One idle tick: "NID_IDLE" to the controls that asked for it.
  void Idle();

  // Scripted input, routed as the platform window's messages are: the
  // pointer to the control holding the capture, else to the one under it
  // (which becomes the hover control); the wheel to the control under the
  // pointer and, when nobody there takes it, to the focus holder; keys to
  // the focus holder (the top control while nothing has the focus). Points
  // are client pixels; each answers what the control answered (1 when none
  // got the event).
  ZQRESULT MovePointer(ZQ::PointT<LONG> at);
  ZQRESULT PressButton(int32_t button, ZQ::PointT<LONG> at);
  ZQRESULT ReleaseButton(int32_t button, ZQ::PointT<LONG> at);
  ZQRESULT TurnWheel(ZQ::PointT<LONG> at, int32_t direction);
  ZQRESULT PressKey(const ZQ::KeyCode& key);

  // The previous holder of the capture is told that it lost it.
  ZQRESULT SetCaptureControl(ZQ::LControl* control) override;
  ZQRESULT ReleaseCaptureControl(ZQ::LControl* control) override;
  ZQ::LControl* GetCaptureControl() const override { return capture; }
  void SetFocusControl(ZQ::LControl* control) override { focus = control; }
  void ClearFocusControl(ZQ::LControl* control) override;
  ZQ::LControl* GetFocusControl() const override { return focus; }
  void CycleFocus(const ZQ::LKeyParam& key) override;
  // Mouse-leave to the old hover control, mouse-enter to the new one; the
  // old tooltip owner hides its tip, the new one shows its own.
  void SetHoverControl(ZQ::LControl* control) override;

  ZQ::CursorHandle SetCursor(ZQ::CursorHandle cursor) override;
  ZQ::PointT<LONG> GetCursorPos() const override;
  int32_t GetModifierKeys() const override { return modifiers; }
  int32_t GetMouseButtons() const override { return buttons; }
  ZQ::LControl* GetControlAtPoint(ZQ::PointT<double> point, ZQ::PointT<double>* local,
                                  bool makeHover) override;

  ZQ::RectT<LONG> GetBounds() override;
  ZQ::PointT<LONG> GetSize() const override;
  void SetBounds(const ZQ::RectT<LONG>& bounds) override;

  // Clips to the client area, rounds to whole pixels and adds the
  // rectangle to dirty; the platform window is asked to repaint it.
  void Invalidate(const ZQ::RectT<LONG>& rect) override;
  // With redrawAll set, the whole client area is invalidated first (and
  // the flag cleared); then dirty is normalised and moved into out.
  void TakeDirtyRegion(ZQ::LRectList& out) override;
  // Draws inside a clip of the client area narrowed to the region's
  // bounds, through the platform window's renderer; each region rendered
  // is recorded in rendered.
  void Render(const ZQ::LRectList& dirty) override;

  // What a test sets and reads.
  TestOSWindow* window;
  ZQ::RCPtr<ZQ::LControl> top;
  ZQ::RCPtr<ZQ::LGlobalHotKeyManager> hotKeys;
  ZQ::LControl* capture = nullptr;
  ZQ::LControl* focus = nullptr;
  ZQ::LControl* lastFocus = nullptr;
  ZQ::RCPtr<ZQ::LControl> hover;
  ZQ::RCPtr<ZQ::LControl> toolTipOwner;
  ZQ::CursorHandle cursor = nullptr;
  ZQ::PointT<LONG> lastPointer;  // the last position the window saw
  int32_t modifiers = 0;
  int32_t buttons = 0;
  ZQ::LRectList dirty;  // the window's dirty list
  bool redrawAll = false;  // the whole window is marked for repaint
  std::vector<std::vector<ZQ::RectT<LONG>>> rendered;
  int32_t focusCycles = 0;  // CycleFocus calls that moved the focus
};

class TestOSWindow : public ZQ::OSWindow {
 public:
  TestOSWindow() = default;
  ~TestOSWindow() override;

  // LRenderer::Create with the type, the client rectangle and this window
  // (an unknown type throws), installed with SetRenderer; the 33 ms timer
  // is recorded in timerMs.
  ZQRESULT CreateRenderer(int32_t rendererType) override;
  // Keeps the renderer (null is allowed: a window without drawing), asks it
  // for the window's render context, and creates the root window the first
  // time, listed in the application.
  ZQRESULT SetRenderer(ZQ::LRenderer* renderer) override;
  ZQ::LRenderer* GetRenderer() const override { return renderer.Get(); }
  ZQ::LRootWindow* GetRootWindow() const override { return root.Get(); }
  TestRootWindow* GetTestRootWindow() const { return root.Get(); }
  // Takes and validates the update rectangle and the root window's dirty
  // region; the context's dirty list becomes the region plus the update
  // rectangle; between RenderStart and RenderFinish the root window renders
  // that list when it is exactly the viewport, else the taken region.
  void OnPaint() override;
  ZQRESULT SetTitle(const ZQ::WString& text) override {
    title = text;
    return ZQ_S_OK;
  }

  ZQ::RectT<LONG> GetClientRect() const override {
    return ZQ::RectT<LONG>(0, 0, bounds.width, bounds.height);
  }
  ZQ::PointT<LONG> ClientToScreen(ZQ::PointT<LONG> p) const override {
    return ZQ::PointT<LONG>(p.x + bounds.x, p.y + bounds.y);
  }
  ZQ::PointT<LONG> ScreenToClient(ZQ::PointT<LONG> p) const override {
    return ZQ::PointT<LONG>(p.x - bounds.x, p.y - bounds.y);
  }
  ZQRESULT InvalidateRect(const ZQ::RectT<LONG>& rect) override {
    invalidated.push_back(rect);
    return ZQ_S_OK;
  }
  void InvalidateAll() override { invalidated.push_back(GetClientRect()); }
  bool IsActive() const override { return active; }
  bool IsModal() const override { return modal; }
  // The window stand-in's window (a hidden "STATIC" popup, headless unless
  // the stand-in's mode says otherwise), made on first use and kept at the
  // size of bounds; what is presented lands in its memory image.
  HANDLE GetHandle() const override;

  // What a test sets and reads. bounds: the client area in screen pixels.
  ZQ::RectT<LONG> bounds{0, 0, 640, 480};
  // Whether the window stand-in's window is shown when it is made (an X
  // window must be, for its pixels to be read back).
  bool shown = false;
  bool active = false;
  bool modal = false;
  ZQ::WString title;
  ZQ::PointT<LONG> pointer;  // the pointer while active, client pixels
  std::vector<ZQ::RectT<LONG>> invalidated;
  // The window system's update rectangle, as a test sets it (an uncovered
  // area, say); OnPaint validates it (empty: nothing).
  ZQ::RectT<LONG> updateRect;
  int32_t paints = 0;
  int32_t timerMs = 0;
  ZQ::RCPtr<ZQ::LRenderer> renderer;
  ZQ::RCPtr<ZQ::LRenderContextInfo> context;
  ZQ::RCPtr<TestRootWindow> root;

 private:
  mutable HWND hwnd = nullptr;
};

class TestApplication : public ZQ::LFrameworkApp {
 public:
  TestApplication();
  ~TestApplication() override;

  // A new platform window with its root window (no renderer), listed in the
  // application; the application keeps the window.
  TestOSWindow* OpenWindow(ZQ::RectT<LONG> bounds = ZQ::RectT<LONG>(0, 0, 640, 480));

  // The engine a test gives the application (not owned).
  void SetRootModuleEngine(LRootModuleEngine* e) { engine = e; }
  LRootModuleEngine* GetRootModuleEngine() const override { return engine; }

  double GetElapsedSeconds() override;
  int32_t GetMilliseconds() override;

  ZQ::LStringTable* GetStringTable() const override { return strings.Get(); }
  ZQ::LControlFactory* GetControlFactory() const override { return factory.Get(); }
  // language, or the user's default LCID (low 16 bits) while it is -1.
  int32_t GetLanguage() const override { return ChooseLanguage(language); }

  // The framework's own control classes under their skin names (the
  // panels, the scroll bar) and the control library's doubles.
  void RegisterFrameworkControls();
  // Registers the framework's classes, the framework's panel for the
  // scrolling containers "ControlPanel.View.Device" and "Framework.ListBox",
  // then every other class the loaded skins name, not registered yet, as a
  // plain LControl (until the class of its own exists).
  void RegisterPlainControls();
  // Registers the doubles of the control library's button, tooltip and
  // popup menu under "Framework.Button", "Framework.ToolTip" and
  // "Framework.PopupMenu".
  void RegisterControlLibraryDoubles();

  // A new, empty hot-key table of the application whose commands go to
  // target.
  void SetHotKeyTarget(const ZQ::RCPtr<ZQ::LNotificationReceiver>& target) {
    hotKeys = ZQ::LGlobalHotKeyManager::Create(target);
  }
  // Loads the application's "GHK" hot keys from the string table.
  ZQRESULT RunApplicationStartup() override;
  // The start-up loading into the factory ("::" or a folder); afterwards
  // the application's string table is the factory's, when it has one.
  ZQRESULT LoadSkinSources(const ZQ::wchar* source, int32_t language) override;
  // Selects the factory's skin, takes its default font (into skinFontName,
  // skinFontSize and skinFontStyle, each when the skin names it) and re-skins
  // every window's top control: the first failure, else 0.
  ZQRESULT SetSkin(int32_t index) override;
  // The platform's icon-title font, as the program reads it; E_FAIL with
  // the outputs cleared while fontFails is set.
  ZQRESULT GetDefaultFont(ZQ::WString& face, double& points, int32_t& style) override;

  // The first root window's renderer.
  ZQ::LMeasurementRenderer* GetMeasurementRenderer() const override;
  ZQRESULT SetStatusText(const ZQ::wchar* text) override;
  ZQ::RectT<LONG> GetWorkArea() const override { return workArea; }
  // The active root window's last pointer position in screen pixels, else
  // the platform cursor (cursorPos).
  ZQ::PointT<LONG> GetAppCursorPos() const override;
  // A handle of its own for every name (the same name, the same handle).
  ZQ::CursorHandle GetCursor(const ZQ::wchar* name) override;

  // What a test sets and reads.
  LRootModuleEngine* engine = nullptr;
  ZQ::RCPtr<ZQ::LStringTable> strings = ZQ::LStringTable::Create();
  ZQ::RCPtr<ZQ::LControlFactory> factory{new ZQ::LControlFactory()};
  int32_t language = -1;  // none set: the user's default
  ZQ::RectT<LONG> workArea{0, 0, 1920, 1040};
  ZQ::PointT<LONG> cursorPos;
  // The default font is the machine's icon-title font
  // (KrWin32::SetIconTitleFont) unless fontFails.
  // The selected skin's default font, each part when the skin names it.
  ZQ::WString skinFontName;
  float skinFontSize = 0;
  int32_t skinFontStyle = -1;
  bool fontFails = false;
  ZQ::WString statusText;
  std::vector<std::unique_ptr<TestOSWindow>> windows;

 private:
  DWORD lastTick;
  double seconds = 0.0;
};

// The control library's push button as far as containers drive it: the
// auto-repeat of a held button on the application clock (its first
// notification at the press, the next after AutoRepeatDelay with the
// pointer over it, then every AutoRepeatInterval) and the pressed look kept
// while it holds the capture.
class TestButton : public ZQ::LButton {
 public:
  using ZQ::LButton::LButton;
  void OnConditionsChanged(const ZQ::RCPtr<ZQ::LConditionsParam>& p) override;
  void OnTick() override;
  // The label when it is cut off, else the tooltip text.
  ZQ::WString GetToolTip() override { return IsTextTruncated() ? GetLabel() : ZQ::LButton::GetToolTip(); }
  // Whether the button shows its pressed look now.
  bool ShowsPressed() const;

  int32_t repeats = 0;  // "NID_BUTTON_AUTOREPEAT" sent

 private:
  void Repeat();
  double lastTick = 0;
  double countdown = 0;
};

// The tooltip: sized to its text (8 pixels a character and a margin, 20
// high) below the pointer, kept inside the root window; never under the
// pointer itself.
class TestToolTip : public ZQ::LToolTip {
 public:
  using ZQ::LToolTip::LToolTip;
  ZQRESULT UpdateLayout() override;
  ZQRESULT Dismiss() override;
  bool HitTest(const ZQ::PointT<double>& point) override {
    (void)point;
    return true;
  }

  int32_t layouts = 0;
  double dismissedAt = -1;
};

// The popup menu: its rows are the menu's items; choosing one sends the
// item's command to the control that opened it, pointing at one shows its
// status text.
class TestPopupMenu : public ZQ::LPopupMenu {
 public:
  using ZQ::LPopupMenu::LPopupMenu;
  ZQRESULT SetMenu(const ZQ::RCPtr<ZQ::LMenuDescriptor>& menu) override;
  ZQRESULT PlaceInWindow() override;
  // E_INVALIDARG for a row that is no item, a separator or a submenu;
  // else the command goes to the owner and the popup closes: 0.
  ZQRESULT Choose(int32_t row);
  // The row's status text in the application's status bar (when it has
  // one).
  void PointAt(int32_t row);
  const ZQ::RCPtr<ZQ::LMenuDescriptor>& GetMenu() const { return menu; }

  bool placed = false;

 private:
  ZQ::RCPtr<ZQ::LMenuDescriptor> menu;
};

}  // namespace KrTest
