// The window stand-in's side door: its mode, the memory images of windows,
// presenting them on X, and the screen's resolution for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "winuser.h"

namespace KrUser32 {

enum class Mode {
  // Windows are memory images only: no display is needed.
  kHeadless,
  // Every window is also an X window, created with a visual GLX can draw on.
  kX11,
};

// The mode comes from the environment variable KR_USER32_MODE ("x11" or
// "headless", headless when unset) when the first window is made; SetMode
// chooses it while no window exists (false otherwise, or when the X mode is
// asked for and no display opens or the X mode is not built).
bool SetMode(Mode mode);
Mode GetMode();
// Whether the X mode was built.
bool HasX11();

// A window's memory image. The pointer stays valid until the window is
// resized or destroyed; the UI thread is the only one drawing.
struct Image {
  uint32_t* pixels = nullptr;  // 0xAARRGGBB in native order: bytes B, G, R, A
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};
bool GetWindowImage(HWND window, Image* image);

// Puts the rectangle of the window's image on its X window (the X mode);
// does nothing headless. Clipped to the image.
void Present(HWND window, int x, int y, int width, int height);

// The pixels the display shows for the window, row by row (X mode: read
// back from the X server; headless: a copy of the image). False when they
// cannot be read.
bool ReadWindowPixels(HWND window, std::vector<uint32_t>* pixels, int* width, int* height);

// A number no other window of the process has had; 0 for no window.
uint64_t GetWindowId(HWND window);
// The X display (a Display*), the X window and its visual's id of a window
// in the X mode; false headless or for no window.
bool GetXWindow(HWND window, void** display, unsigned long* xwindow, unsigned long* visualId);

// The screen's dots per inch that GetDeviceCaps answers (96 unless set).
void SetScreenDpi(int dpi);

// Live windows and device contexts (for leak checks in tests).
size_t LiveWindowCount();
size_t LiveDcCount();

}  // namespace KrUser32
