// The WGL stand-in's side for tests: offscreen device contexts, the settings
// that choose the pixel-format table, the extension list, whether a swap
// keeps the back buffer and which call fails, and what was presented.
//
// Offscreen device contexts are drawn through EGL on a pbuffer of their size
// (Mesa's software rasteriser with no display). Device contexts of windows
// of the window stand-in (GetDC) share their window's format and surface: a
// headless window draws on a pbuffer of its client size, and a swap puts the
// picture (its alpha included) into the window's image; a window of the X mode draws on its X
// window through GLX, its table describing the GLX configs of the window's
// visual (PFD_SWAP_COPY only where GLX reports a copying swap), and a
// swap is glXSwapBuffers. A context draws only on surfaces of its own kind. Their default pixel-format
// table describes the EGL configs that draw OpenGL into a pbuffer with 8 bits
// or fewer per colour and no multisampling, in EGL's order, as double-buffered
// RGBA formats for drawing to a window with OpenGL; PFD_SWAP_COPY is reported
// exactly when swaps keep the back buffer (SetSwapCopy).
#pragma once

#include <string>
#include <vector>

#include "wgl.h"

namespace KrWgl {

// A device context of an offscreen surface of that size in pixels; null when
// EGL gives no display. The surface is made when a format is set.
HDC CreateOffscreenDC(int width, int height);
void DeleteOffscreenDC(HDC hdc);

// ---- settings (Reset restores all of them)
// Replaces the format table (empty: the table described from EGL). Every
// format of a given table draws with the EGL config that fits 8-bit RGBA.
void SetPixelFormatTable(const std::vector<PIXELFORMATDESCRIPTOR>& table);
// The table as ChoosePixelFormat and DescribePixelFormat see it.
std::vector<PIXELFORMATDESCRIPTOR> PixelFormatTable();
// The text of wglGetExtensionsStringARB. wglGetProcAddress finds the
// extension's functions only when the list names the extension.
// Default: "WGL_ARB_extensions_string WGL_ARB_pixel_format".
void SetExtensions(const std::string& extensions);
// Whether a swap keeps the back buffer (default true); in the default table
// it sets PFD_SWAP_COPY. A given table's PFD_SWAP_COPY decides for its
// formats. A swap that does not keep it leaves the back buffer filled with
// magenta (RGBA 255, 0, 255, 255).
void SetSwapCopy(bool keepsBackBuffer);

enum class Call {
  ChoosePixelFormat,
  DescribePixelFormat,
  SetPixelFormat,
  CreateContext,
  MakeCurrent,
  DeleteContext,
  SwapLayerBuffers,
  GetProcAddress,
  GetExtensionsString,
  ChoosePixelFormatARB,
};
// The call's occurrence-th use from now (1: the next; 0: every use) fails
// with that last error. One failure per call kind is armed at a time.
void FailCall(Call call, int occurrence, DWORD error);
void Reset();

// ---- records
// Swaps of a device context (successful wglSwapLayerBuffers).
int SwapCount(HDC hdc);
// The picture of the last swap, rows bottom to top as glReadPixels gives
// them, RGBA bytes; empty before the first swap.
std::vector<unsigned char> PresentedPixels(HDC hdc);

}  // namespace KrWgl
