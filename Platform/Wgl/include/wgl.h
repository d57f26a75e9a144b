// WGL: pixel formats and OpenGL rendering contexts of device contexts, as the
// OpenGL renderer uses them, with the two WGL extensions it asks for
// (WGL_ARB_extensions_string, WGL_ARB_pixel_format) reached through
// wglGetProcAddress. OpenGL itself and GLU are the real libraries.
//
// Failures set the thread's last error (GetLastError): ERROR_INVALID_HANDLE
// for a device context or rendering context that is not live,
// ERROR_INVALID_PIXEL_FORMAT for a format index outside the table or a second
// format on one device context, ERROR_INVALID_PARAMETER for a missing
// argument or an attribute the stand-in does not know, ERROR_PROC_NOT_FOUND
// for a name wglGetProcAddress does not know, ERROR_BUSY for a context that
// is current on another thread.
#pragma once

#include "windows.h"

// A device context. Declared, not defined, so that the window stand-in may
// define it as one of its handles.
struct HDC__;
typedef struct HDC__* HDC;
struct HGLRC__;
typedef struct HGLRC__* HGLRC;

typedef struct tagPIXELFORMATDESCRIPTOR {
  WORD nSize;
  WORD nVersion;
  DWORD dwFlags;
  BYTE iPixelType;
  BYTE cColorBits;
  BYTE cRedBits;
  BYTE cRedShift;
  BYTE cGreenBits;
  BYTE cGreenShift;
  BYTE cBlueBits;
  BYTE cBlueShift;
  BYTE cAlphaBits;
  BYTE cAlphaShift;
  BYTE cAccumBits;
  BYTE cAccumRedBits;
  BYTE cAccumGreenBits;
  BYTE cAccumBlueBits;
  BYTE cAccumAlphaBits;
  BYTE cDepthBits;
  BYTE cStencilBits;
  BYTE cAuxBuffers;
  BYTE iLayerType;
  BYTE bReserved;
  DWORD dwLayerMask;
  DWORD dwVisibleMask;
  DWORD dwDamageMask;
} PIXELFORMATDESCRIPTOR, *PPIXELFORMATDESCRIPTOR, *LPPIXELFORMATDESCRIPTOR;
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40, "PIXELFORMATDESCRIPTOR is 40 bytes");

#define PFD_TYPE_RGBA 0
#define PFD_TYPE_COLORINDEX 1
#define PFD_MAIN_PLANE 0

#define PFD_DOUBLEBUFFER 0x00000001
#define PFD_STEREO 0x00000002
#define PFD_DRAW_TO_WINDOW 0x00000004
#define PFD_DRAW_TO_BITMAP 0x00000008
#define PFD_SUPPORT_GDI 0x00000010
#define PFD_SUPPORT_OPENGL 0x00000020
#define PFD_GENERIC_FORMAT 0x00000040
#define PFD_NEED_PALETTE 0x00000080
#define PFD_NEED_SYSTEM_PALETTE 0x00000100
#define PFD_SWAP_EXCHANGE 0x00000200
#define PFD_SWAP_COPY 0x00000400
#define PFD_SWAP_LAYER_BUFFERS 0x00000800
#define PFD_GENERIC_ACCELERATED 0x00001000
#define PFD_SUPPORT_DIRECTDRAW 0x00002000
#define PFD_DIRECT3D_ACCELERATED 0x00004000
#define PFD_SUPPORT_COMPOSITION 0x00008000
#define PFD_DEPTH_DONTCARE 0x20000000
#define PFD_DOUBLEBUFFER_DONTCARE 0x40000000
#define PFD_STEREO_DONTCARE 0x80000000

#define WGL_SWAP_MAIN_PLANE 0x00000001

#ifndef ERROR_BUSY
#define ERROR_BUSY 170L
#endif
#ifndef ERROR_INVALID_PIXEL_FORMAT
#define ERROR_INVALID_PIXEL_FORMAT 2000L
#endif

// WGL_ARB_pixel_format
#define WGL_NUMBER_PIXEL_FORMATS_ARB 0x2000
#define WGL_DRAW_TO_WINDOW_ARB 0x2001
#define WGL_DRAW_TO_BITMAP_ARB 0x2002
#define WGL_ACCELERATION_ARB 0x2003
#define WGL_SWAP_METHOD_ARB 0x2007
#define WGL_SUPPORT_GDI_ARB 0x200F
#define WGL_SUPPORT_OPENGL_ARB 0x2010
#define WGL_DOUBLE_BUFFER_ARB 0x2011
#define WGL_STEREO_ARB 0x2012
#define WGL_PIXEL_TYPE_ARB 0x2013
#define WGL_COLOR_BITS_ARB 0x2014
#define WGL_ALPHA_BITS_ARB 0x201B
#define WGL_DEPTH_BITS_ARB 0x2022
#define WGL_STENCIL_BITS_ARB 0x2023
#define WGL_NO_ACCELERATION_ARB 0x2025
#define WGL_GENERIC_ACCELERATION_ARB 0x2026
#define WGL_FULL_ACCELERATION_ARB 0x2027
#define WGL_SWAP_EXCHANGE_ARB 0x2028
#define WGL_SWAP_COPY_ARB 0x2029
#define WGL_SWAP_UNDEFINED_ARB 0x202A
#define WGL_TYPE_RGBA_ARB 0x202B
#define WGL_TYPE_COLORINDEX_ARB 0x202C

typedef const char*(WINAPI* PFNWGLGETEXTENSIONSSTRINGARBPROC)(HDC hdc);
typedef BOOL(WINAPI* PFNWGLCHOOSEPIXELFORMATARBPROC)(HDC hdc, const int* piAttribIList, const FLOAT* pfAttribFList,
                                                     UINT nMaxFormats, int* piFormats, UINT* nNumFormats);

// The best format of the table for the request (1-based index), 0 when none
// has the requested drawing and buffering flags. Colour, alpha, depth and
// stencil bits are met where the table can; PFD_SWAP_COPY and
// PFD_SWAP_EXCHANGE are preferences.
int WINAPI ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* ppfd);
// The number of formats; with a descriptor, also the format's description
// (at most nBytes of it). 0 for an index outside the table.
int WINAPI DescribePixelFormat(HDC hdc, int iPixelFormat, UINT nBytes, LPPIXELFORMATDESCRIPTOR ppfd);
// A device context takes one format for good: setting the same index again
// succeeds, another fails. The descriptor is not read.
BOOL WINAPI SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR* ppfd);

// A context of the device context's format (which must be set).
HGLRC WINAPI wglCreateContext(HDC hdc);
// Releases the context first when it is current on this thread.
BOOL WINAPI wglDeleteContext(HGLRC hglrc);
// (NULL, NULL) releases this thread's context. A context may be made current
// on any device context whose format is set.
BOOL WINAPI wglMakeCurrent(HDC hdc, HGLRC hglrc);
// Presents the back buffer of a double-buffered device context.
BOOL WINAPI wglSwapLayerBuffers(HDC hdc, UINT fuPlanes);
PROC WINAPI wglGetProcAddress(LPCSTR name);
// This thread's current context, null when none is.
HGLRC WINAPI wglGetCurrentContext();
