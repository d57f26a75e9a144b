// The fonts folder of shell32 and the icon-title font of user32, both
// settings of the simulated machine.
#include <cstdlib>
#include <mutex>

#include "Win32Internal.h"
#include "kr_win32.h"
#include "shlobj.h"

namespace KrWin32 {

namespace {

// The mutex guards all the fields. folderSet is separate from folder so that an empty folder can
// be set on purpose.
struct FontSettings {
  std::mutex mutex;
  bool folderSet = false;
  std::string folder;
  IconTitleFont iconTitle;
};

FontSettings& Settings() {
  static FontSettings* settings = new FontSettings();
  return *settings;
}

}  // namespace

void SetFontsFolder(const std::string& hostFolder) {
  FontSettings& s = Settings();
  std::lock_guard lock(s.mutex);
  // From here on the environment is ignored, even if hostFolder is empty; SHGetFolderPathW then
  // fails with E_FAIL.
  s.folderSet = true;
  s.folder = hostFolder;
}

std::string FontsFolder() {
  FontSettings& s = Settings();
  std::lock_guard lock(s.mutex);
  if (s.folderSet) return s.folder;
  // Read again on each call until a folder is set, and an unset variable gives an empty string.
  const char* fromEnvironment = std::getenv("KR_FONTS_FOLDER");
  return fromEnvironment ? std::string(fromEnvironment) : std::string();
}

void SetIconTitleFont(const IconTitleFont& font) {
  FontSettings& s = Settings();
  std::lock_guard lock(s.mutex);
  s.iconTitle = font;
}

IconTitleFont GetIconTitleFont() {
  FontSettings& s = Settings();
  std::lock_guard lock(s.mutex);
  return s.iconTitle;
}

}  // namespace KrWin32

using namespace KrWin32;

HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
  (void)hwnd;
  (void)hToken;
  (void)dwFlags;
  if (!pszPath) return E_INVALIDARG;
  // Leaves an empty string in the caller's buffer on the failures below.
  pszPath[0] = 0;
  // The low byte holds the folder and the higher bits are flags, so CSIDL_FONTS combined with a
  // create flag is still accepted.
  if ((csidl & 0xFF) != CSIDL_FONTS) return E_INVALIDARG;
  const std::string host = FontsFolder();
  if (host.empty()) return E_FAIL;
  const std::u16string path = Widen(PlatformPath(host));
  // The buffer is taken to hold MAX_PATH (260) units with the terminator, so 259 fit and 260 fail.
  if (path.size() >= MAX_PATH) return E_FAIL;
  std::copy(path.begin(), path.end(), pszPath);
  pszPath[path.size()] = 0;
  return S_OK;
}

BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni) {
  (void)fWinIni;
  // uiParam is the caller's buffer size; a smaller one is refused before anything is written.
  if (uiAction != SPI_GETICONTITLELOGFONT || !pvParam || uiParam < sizeof(LOGFONTW))
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // Works on a copy, so the lock is not held while the record is built.
  const IconTitleFont font = GetIconTitleFont();
  if (font.fail) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  LOGFONTW record{};
  record.lfHeight = font.height;
  record.lfWeight = font.weight;
  record.lfItalic = font.italic ? 1 : 0;
  record.lfUnderline = font.underline ? 1 : 0;
  record.lfStrikeOut = font.strikeOut ? 1 : 0;
  const std::u16string face = Widen(font.face);
  // Cuts the name to 31 of the 32 units. The record starts zeroed, so the unit after the name is
  // already the terminator.
  const size_t n = face.size() < LF_FACESIZE - 1 ? face.size() : LF_FACESIZE - 1;
  std::copy(face.begin(), face.begin() + static_cast<std::ptrdiff_t>(n), record.lfFaceName);
  *static_cast<LOGFONTW*>(pvParam) = record;
  return TRUE;
}
