// shell32's special folders: only the fonts folder is known here.
#pragma once

#include "windows.h"

#define CSIDL_FONTS 0x0014
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// CSIDL_FONTS: the machine's fonts folder (kr_win32.h) as a platform path
// into pszPath (MAX_PATH units); E_FAIL when the machine names none or the
// path does not fit. Any other folder: E_INVALIDARG. The token and the
// flags are not looked at.
HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
