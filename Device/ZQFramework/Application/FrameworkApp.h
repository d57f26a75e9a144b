// ZQ::LFrameworkApp: the one application object of the process, through
// which the engine, the renderers, the windows and the controls reach the
// application: the device-control engine it holds, the application clock,
// the resource module, the string table, the control factory, the
// notification center, the root windows, the screen and the pointer.
//
// Two layers: what is the same on every platform is implemented here; what
// asks the platform (the clock, the work area, cursors, the status bar) is
// pure virtual and comes from the platform's application class (the
// program's) or from the test application (Tests/Support/TestApplication).
// The classes named only by pointer below are provided by other parts of the
// framework and the program.
#pragma once

#include <cstdint>

#include "Application/KeyBindings.h"
#include "Notification/NotificationCenter.h"
#include "Notification/NotificationClient.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/StringT.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Geometry/RectT.h"
#include "Utilities/Storage/RCPtrArray.h"
#include "platform_types.h"

class LRootModuleEngine;  // the device-control engine (Device/DeviceControl)

namespace ZQ {

class LControlFactory;
class LMeasurementRenderer;
class LRootWindow;
class LStringTable;

// A cursor of the window system; 0 stands for the application's default.
using CursorHandle = HANDLE;

class LFrameworkApp : public LNotificationClient {
 public:
  // The application of the process: the most recently constructed one that
  // still lives; null before and after.
  static LFrameworkApp* GetApp();

  LFrameworkApp();
  ~LFrameworkApp() override;

  // --- Device-control engine -------------------------------------------
  // The one engine: made by the application before start-up ends (then
  // initialised with 0) and released after the main loop has ended; null
  // outside that time. LRootModuleEngine::GetInstance reads it here.
  virtual LRootModuleEngine* GetRootModuleEngine() const = 0;

  // --- Clock -----------------------------------------------------------
  // Seconds since start (the millisecond timer / 1000): controls' timings.
  virtual double GetElapsedSeconds() = 0;
  // The millisecond timer (timeGetTime): the renderers' cache purges.
  virtual int32_t GetMilliseconds() = 0;

  // --- Resources and texts ---------------------------------------------
  // The module the "GDIPLUS" and "ZQXML" resources are loaded from; set from
  // the instance handle at start-up, before any bitmap or skin is loaded.
  virtual HMODULE GetResourceModule() const { return resourceModule; }
  virtual void SetResourceModule(HMODULE module) { resourceModule = module; }
  // The application's texts in the current language; null before loading.
  virtual LStringTable* GetStringTable() const = 0;
  // The control factory every control reaches; null before start-up.
  virtual LControlFactory* GetControlFactory() const = 0;
  // The application's notification center ("application").
  virtual RCPtr<LNotificationCenter> GetNotificationCenter() const;
  // The language handed to the string tables (an LCID's low 16 bits).
  virtual int32_t GetLanguage() const = 0;

  // --- Start-up and skins ----------------------------------------------
  // Registers the framework's control classes (and, in the program's
  // override, its own) with the control factory.
  virtual ZQRESULT RunApplicationStartup() = 0;
  // Loads the string tables and skins from "::" (resources) or a folder.
  virtual ZQRESULT LoadSkinSources(const wchar* source, int32_t language) = 0;
  // The language handed to the string tables: the one set, or when none was
  // set (-1) the user's default LCID reduced to its low 16 bits.
  static int32_t ChooseLanguage(int32_t set);
  // Makes skin number index current and applies it to every root window.
  virtual ZQRESULT SetSkin(int32_t index) = 0;
  // The system's icon-title font (SystemParametersInfoW): face, size in
  // points (|height| x 72 / 96), style bits (1 bold: weight 700 or more,
  // 2 italic, 4 underline, 8 strike-out); E_FAIL with the outputs cleared
  // when the system call fails.
  virtual ZQRESULT GetDefaultFont(WString& face, double& points, int32_t& style);

  // --- Root windows, screen and pointer --------------------------------
  // The first root window's renderer, null without a root window.
  virtual LMeasurementRenderer* GetMeasurementRenderer() const = 0;
  // Appends the window unless listed already; its index.
  virtual int32_t AddRootWindow(LRootWindow* window);
  // Removes the window when listed; true when it was.
  virtual bool RemoveRootWindow(LRootWindow* window);
  int32_t GetRootWindowCount() const { return rootWindows.GetCount(); }
  // The root window at index, null out of range.
  LRootWindow* GetRootWindow(int32_t index) const;
  // The last root window whose platform window is active, else null.
  virtual LRootWindow* FindActiveRootWindow() const;
  // Shows a text in the status bar; E_FAIL without one.
  virtual ZQRESULT SetStatusText(const wchar* text) = 0;
  // The screen's work area.
  virtual RectT<LONG> GetWorkArea() const = 0;
  // The pointer in screen coordinates: the active root window's last
  // position, else the platform's cursor position.
  virtual PointT<LONG> GetAppCursorPos() const = 0;
  // The cursor for a name ("UI_CURSOR_ARROW", "UI_CURSOR_DROP_MOVE",
  // "UI_CURSOR_NO_DROP", ...).
  virtual CursorHandle GetCursor(const wchar* name) = 0;

  // The application's own hot keys (its "GHK" bindings).
  LGlobalHotKeyManager* GetHotKeyManager() const { return hotKeys.Get(); }

 protected:
  // The start-up loading of the skin sources: source is exactly "::" (the
  // resources APP_STRINGS, FRAMEWORK_STRINGS and APP_SKINS) or a folder (the
  // files StringTables.xml, FrameworkStrings.xml and Skins.xml in it). The
  // factory's skin source prefix becomes "::" or the folder and "\"; the
  // string tables are loaded first, and a negative result ends the loading
  // with it; then the skins, whose result is returned. E_INVALIDARG for no
  // source.
  static ZQRESULT LoadSkinSourcesInto(LControlFactory& factory, const wchar* source, int32_t language);

  RCPtrArray<LRootWindow> rootWindows;
  RCPtr<LGlobalHotKeyManager> hotKeys;
  HMODULE resourceModule = nullptr;

 private:
  LFrameworkApp* previousApp = nullptr;
};

// The application's cursor for a name; 0 without an application.
CursorHandle GetAppCursor(const wchar* name);

}  // namespace ZQ
