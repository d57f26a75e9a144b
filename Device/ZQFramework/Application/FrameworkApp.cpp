#include "Application/FrameworkApp.h"

#include <atomic>

#include "Application/OSWindow.h"
#include "Application/RootWindow.h"
#include "ControlBase/ControlFactory.h"
#include "Utilities/Text/WideText.h"
#include "windows.h"

namespace ZQ {

namespace {
std::atomic<LFrameworkApp*> theApp{nullptr};
}  // namespace

LFrameworkApp* LFrameworkApp::GetApp() { return theApp.load(); }

int32_t LFrameworkApp::ChooseLanguage(int32_t set) {
  if (set != -1) return set;
  return static_cast<int32_t>(GetUserDefaultLCID() & 0xFFFF);
}

ZQRESULT LFrameworkApp::LoadSkinSourcesInto(LControlFactory& factory, const wchar* source, int32_t language) {
  if (!source) return ZQ_E_INVALIDARG;
  const WString text(source);
  const bool resources = text == u"::";
  const WString prefix = resources ? text : text + WString(u"\\");
  factory.SetSkinSourcePrefix(prefix);
  const ZQRESULT strings =
      resources ? factory.LoadStringTables(prefix + WString(u"APP_STRINGS"), prefix + WString(u"FRAMEWORK_STRINGS"),
                                           language)
                : factory.LoadStringTables(prefix + WString(u"StringTables.xml"),
                                           prefix + WString(u"FrameworkStrings.xml"), language);
  if (strings < 0) return strings;
  return factory.LoadSkins(prefix + WString(resources ? u"APP_SKINS" : u"Skins.xml"));
}

LFrameworkApp::LFrameworkApp() {
  previousApp = theApp.exchange(this);
  // A bound application key is posted to the "application" center.
  RCPtr<LNotificationCenter> center = LNotificationCenterManager::GetAppCenter();
  hotKeys =
      LGlobalHotKeyManager::Create(center ? RCPtr<LNotificationReceiver>(center->GetPostingReceiver().Get())
                                          : RCPtr<LNotificationReceiver>());
}

LFrameworkApp::~LFrameworkApp() {
  LFrameworkApp* self = this;
  theApp.compare_exchange_strong(self, previousApp);
}

RCPtr<LNotificationCenter> LFrameworkApp::GetNotificationCenter() const {
  return LNotificationCenterManager::GetAppCenter();
}

ZQRESULT LFrameworkApp::GetDefaultFont(WString& face, double& points, int32_t& style) {
  LOGFONTW font{};
  if (!SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof font, &font, 0)) {
    face.Empty();
    points = 0;
    style = 0;
    return ZQ_E_FAIL;
  }
  const size_t length = Text::LengthBounded(font.lfFaceName, LF_FACESIZE);
  face = WString();
  face.Assign(font.lfFaceName, static_cast<int32_t>(length));
  const double height = font.lfHeight < 0 ? -static_cast<double>(font.lfHeight) : font.lfHeight;
  points = height * 72.0 / 96.0;
  style = (font.lfWeight >= FW_BOLD ? 1 : 0) | (font.lfItalic ? 2 : 0) | (font.lfUnderline ? 4 : 0) |
          (font.lfStrikeOut ? 8 : 0);
  return ZQ_S_OK;
}

int32_t LFrameworkApp::AddRootWindow(LRootWindow* window) {
  if (!window) return -1;
  const int32_t at = rootWindows.IndexOf(window);
  if (at >= 0) return at;
  rootWindows.Add(RCPtr<LRootWindow>(window));
  return rootWindows.GetCount() - 1;
}

bool LFrameworkApp::RemoveRootWindow(LRootWindow* window) {
  const int32_t at = rootWindows.IndexOf(window);
  if (at < 0) return false;
  rootWindows.Remove(at, 1);
  return true;
}

LRootWindow* LFrameworkApp::GetRootWindow(int32_t index) const {
  if (index < 0 || index >= rootWindows.GetCount()) return nullptr;
  return rootWindows.GetConstData()[index].Get();
}

LRootWindow* LFrameworkApp::FindActiveRootWindow() const {
  for (int32_t i = rootWindows.GetCount() - 1; i >= 0; --i) {
    LRootWindow* window = GetRootWindow(i);
    const OSWindow* os = window->GetOSWindow();
    if (os && os->IsActive()) return window;
  }
  return nullptr;
}

CursorHandle GetAppCursor(const wchar* name) {
  LFrameworkApp* app = LFrameworkApp::GetApp();
  return app ? app->GetCursor(name) : nullptr;
}

}  // namespace ZQ
