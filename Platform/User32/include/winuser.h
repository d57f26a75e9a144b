// User32: windows, device contexts and update rectangles.
//
// Windows are top-level "STATIC" windows (the only class there is so far),
// each with a memory image of its client area: 32-bit pixels, the bytes
// blue, green, red, alpha, opaque black when made. Drawing reaches a window
// only through its image (the GDI+ stand-in draws there); in the X mode each
// window is also an X window, and what is drawn is put on it when the
// drawing is presented (kr_user32.h). Headless is the default mode.
//
// A device context is a handle onto a window, or onto the screen for
// GetDC(NULL); GetDeviceCaps answers the screen's 96 dots per inch.
#pragma once

#include "windows.h"

DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HMENU);

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *LPRECT;
typedef const RECT* LPCRECT;

#define WS_POPUP 0x80000000L
#define WS_VISIBLE 0x10000000L
#define WS_EX_TOOLWINDOW 0x00000080L

#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define HORZRES 8
#define VERTRES 10

#define ERROR_CANNOT_FIND_WND_CLASS 1407L

extern "C" {

// Only the class "STATIC" exists: any other answers null with
// ERROR_CANNOT_FIND_WND_CLASS. A width or height below 1 makes an image of 1.
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam);
BOOL WINAPI DestroyWindow(HWND hWnd);
// The client area {0, 0, width, height}.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
// Moves and resizes; a new size gives a new image (opaque black).
BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);

// The update rectangle: InvalidateRect adds to it (null: the client area),
// ValidateRect takes from it (null: all of it; otherwise only when the
// rectangle covers it), GetUpdateRect reads it (FALSE when it is empty).
BOOL WINAPI InvalidateRect(HWND hWnd, LPCRECT lpRect, BOOL bErase);
BOOL WINAPI ValidateRect(HWND hWnd, LPCRECT lpRect);
BOOL WINAPI GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase);

HDC WINAPI GetDC(HWND hWnd);
int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
HWND WINAPI WindowFromDC(HDC hDC);
// LOGPIXELSX and LOGPIXELSY: 96 (kr_user32.h sets another); HORZRES and
// VERTRES: the screen's 1920 x 1080 (or the window's size); else 0.
int WINAPI GetDeviceCaps(HDC hdc, int index);

}  // extern "C"
