// WGL over EGL and GLX. Offscreen device contexts, and windows of the
// window stand-in in its headless mode, draw on EGL pbuffers; windows in the
// X mode draw on their X windows through GLX. Contexts are of the OpenGL API
// (a compatibility profile). The pixel-format table and the settings tests
// choose.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "kr_user32.h"
#include "kr_wgl.h"
#include "winerror.h"

#if KR_WGL_GLX
#include <GL/glx.h>
#ifndef GLX_SWAP_METHOD_OML
#define GLX_SWAP_METHOD_OML 0x8060
#define GLX_SWAP_COPY_OML 0x8062
#endif
#else
// Without GLX these declarations still let the structures below have their GLX members, which then
// stay null.
typedef struct __GLXFBConfigRec* GLXFBConfig;
typedef struct __GLXcontextRec* GLXContext;
#endif

namespace {

constexpr const char* kDefaultExtensions = "WGL_ARB_extensions_string WGL_ARB_pixel_format";
// Flags of a request that a format must have to be considered at all; the other flags are compared
// separately or only rank the formats.
constexpr DWORD kDrawingFlags = PFD_DRAW_TO_WINDOW | PFD_DRAW_TO_BITMAP | PFD_SUPPORT_GDI | PFD_SUPPORT_OPENGL;
// Size of the failure table, 10 for the present list. It relies on ChoosePixelFormatARB being the
// last enumerator, so a new call kind belongs before it.
constexpr int kCallKinds = static_cast<int>(KrWgl::Call::ChoosePixelFormatARB) + 1;

// One row of a pixel-format table: what callers are told, and the config that really draws. config
// is used for pbuffers and fbconfig for X windows; the other one is null.
struct Format {
  PIXELFORMATDESCRIPTOR pfd;
  EGLConfig config = nullptr;
  GLXFBConfig fbconfig = nullptr;
};

// A surface OpenGL draws on: an offscreen device context, or a window (all
// device contexts of one window share it, and its format).
struct DeviceContext {
  bool glx = false;       // an X window drawn through GLX; else an EGL pbuffer
  HWND window = nullptr;  // the window, for a window's surface
  int width = 0;
  int height = 0;
  // Set once by SetPixelFormat and not cleared afterwards. For pbuffer surfaces a nonzero value
  // also means that config and surface exist.
  int format = 0;  // 1-based, 0 while none is set
  EGLConfig config = nullptr;
  EGLSurface surface = EGL_NO_SURFACE;
  void* xdisplay = nullptr;
  unsigned long xwindow = 0;
  unsigned long visualId = 0;
  GLXFBConfig fbconfig = nullptr;
  // Copied from the format when it is set, so a later SetSwapCopy does not change a surface that
  // already has its format.
  bool keepsBackBuffer = true;
  int swaps = 0;
  std::vector<unsigned char> presented;
};

// The object behind an HGLRC, whose value is its address. glx picks the back end for the object's
// whole life: glxContext and xdisplay are used when it is true, context when it is false.
struct RenderingContext {
  bool glx = false;
  EGLContext context = EGL_NO_CONTEXT;
  GLXContext glxContext = nullptr;
  void* xdisplay = nullptr;
  // Guarded by the state's lock, and lets one thread see that another is using the context;
  // tCurrent tells which context is this thread's own.
  bool current = false;  // on some thread
  int packInverts = -1;  // GL_MESA_pack_invert: -1 until asked
};

struct Failure {
  bool armed = false;
  int remaining = 0;  // 0: every call
  DWORD error = 0;
};

struct State {
  std::mutex lock;
  bool displayTried = false;
  EGLDisplay display = EGL_NO_DISPLAY;
  std::vector<Format> eglTable;  // described from EGL
  EGLConfig rgba8 = nullptr;     // the config of a given table's formats
  std::vector<PIXELFORMATDESCRIPTOR> givenTable;
  std::string extensions = kDefaultExtensions;
  bool swapCopy = true;
  Failure failures[kCallKinds];
  std::map<HDC, DeviceContext*> dcs;          // offscreen
  // Keyed by id because a new window can get the address, and so the handle, of a destroyed one.
  // With its own id it starts with a fresh surface and no format.
  std::map<uint64_t, DeviceContext*> windows;  // by window id
  std::map<unsigned long, std::vector<Format>> glxTables;  // by visual id
  std::map<HGLRC, RenderingContext*> contexts;
};

State& S() {
  static State* state = new State;  // lives until the process ends
  return *state;
}

// Each thread's current context and the surface it draws on, set and cleared together.
// wglSwapLayerBuffers compares tCurrentDc with its surface to know whether it can read the
// picture.
thread_local HGLRC tCurrent = nullptr;
thread_local DeviceContext* tCurrentDc = nullptr;

// FALSE is 0, so functions returning an int index or count use this for their failures as well.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Whether this use of the call is the one a test armed to fail (sets the
// last error then). Caller holds the lock.
bool Failing(KrWgl::Call call) {
  Failure& f = S().failures[static_cast<int>(call)];
  if (!f.armed) return false;
  // Armed with 3, the counter goes to 2 and 1 on the first two calls, which proceed; the third
  // brings it to 0, disarms the entry and fails. Armed with 0, this block is skipped and the entry
  // stays armed, so each call fails.
  if (f.remaining > 0) {
    if (--f.remaining > 0) return false;
    f.armed = false;
  }
  SetLastError(f.error);
  return true;
}

EGLint Attrib(EGLDisplay d, EGLConfig c, EGLint name) {
  EGLint v = 0;
  eglGetConfigAttrib(d, c, name, &v);
  return v;
}

// An RGBA window format of those sizes. The colour bits count the alpha
// bits too, as display drivers report them.
PIXELFORMATDESCRIPTOR Descriptor(DWORD flags, int r, int g, int b, int a, int depth, int stencil) {
  PIXELFORMATDESCRIPTOR p{};
  p.nSize = sizeof(PIXELFORMATDESCRIPTOR);
  p.nVersion = 1;
  p.dwFlags = flags;
  p.iPixelType = PFD_TYPE_RGBA;
  // With 8 bits per channel: 32 colour bits, and shifts of 16 for red, 8 for green, 0 for blue and
  // 24 for alpha. With 5-6-5 and no alpha: 16 colour bits, and shifts of 11, 5 and 0.
  p.cColorBits = static_cast<BYTE>(r + g + b + a);
  p.cRedBits = static_cast<BYTE>(r);
  p.cRedShift = static_cast<BYTE>(g + b);
  p.cGreenBits = static_cast<BYTE>(g);
  p.cGreenShift = static_cast<BYTE>(b);
  p.cBlueBits = static_cast<BYTE>(b);
  p.cBlueShift = 0;
  p.cAlphaBits = static_cast<BYTE>(a);
  p.cAlphaShift = static_cast<BYTE>(a ? r + g + b : 0);
  p.cDepthBits = static_cast<BYTE>(depth);
  p.cStencilBits = static_cast<BYTE>(stencil);
  p.iLayerType = PFD_MAIN_PLANE;
  return p;
}

// Built anew whenever a table is asked for, so a change of the swap setting shows up in the next
// query.
PIXELFORMATDESCRIPTOR Describe(EGLDisplay d, EGLConfig c, bool swapCopy) {
  return Descriptor(PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER | (swapCopy ? PFD_SWAP_COPY : 0),
                    Attrib(d, c, EGL_RED_SIZE), Attrib(d, c, EGL_GREEN_SIZE), Attrib(d, c, EGL_BLUE_SIZE),
                    Attrib(d, c, EGL_ALPHA_SIZE), Attrib(d, c, EGL_DEPTH_SIZE), Attrib(d, c, EGL_STENCIL_SIZE));
}

// Opens the EGL display and reads its configs once. Caller holds the lock.
bool OpenEgl() {
  State& s = S();
  if (s.displayTried) return s.display != EGL_NO_DISPLAY;
  // Marked before the attempt, so a failure is final: later calls return false at once instead of
  // trying again.
  s.displayTried = true;
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  EGLDisplay d = EGL_NO_DISPLAY;
  // The surfaceless platform needs no X server or other window system, which suits drawing on
  // pbuffers.
  if (getPlatformDisplay) d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor)) return false;
  if (!eglBindAPI(EGL_OPENGL_API)) return false;
  const EGLint want[] = {EGL_SURFACE_TYPE,    EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                         EGL_COLOR_BUFFER_TYPE, EGL_RGB_BUFFER, EGL_NONE};
  EGLint n = 0;
  if (!eglChooseConfig(d, want, nullptr, 0, &n) || n <= 0) return false;
  std::vector<EGLConfig> configs(static_cast<size_t>(n));
  eglChooseConfig(d, want, configs.data(), n, &n);
  configs.resize(static_cast<size_t>(std::max(n, 0)));
  // EGL's own order (its config ids), not eglChooseConfig's ranking.
  std::sort(configs.begin(), configs.end(), [d](EGLConfig x, EGLConfig y) {
    return Attrib(d, x, EGL_CONFIG_ID) < Attrib(d, y, EGL_CONFIG_ID);
  });
  for (EGLConfig c : configs) {
    const EGLint r = Attrib(d, c, EGL_RED_SIZE), g = Attrib(d, c, EGL_GREEN_SIZE), b = Attrib(d, c, EGL_BLUE_SIZE),
                 a = Attrib(d, c, EGL_ALPHA_SIZE);
    if (r > 8 || g > 8 || b > 8 || a > 8 || Attrib(d, c, EGL_SAMPLES) != 0) continue;
    // The descriptor stays blank here; Table fills it in through Describe, since it depends on the
    // swap setting.
    s.eglTable.push_back({PIXELFORMATDESCRIPTOR{}, c});
    // The first config with 8-bit RGBA and neither depth nor stencil stands behind the formats of
    // a given table, whatever depth or stencil bits those formats claim.
    if (!s.rgba8 && r == 8 && g == 8 && b == 8 && a == 8 && Attrib(d, c, EGL_DEPTH_SIZE) == 0 &&
        Attrib(d, c, EGL_STENCIL_SIZE) == 0)
      s.rgba8 = c;
  }
  if (s.eglTable.empty() || !s.rgba8) return false;
  // Stored last: a display other than EGL_NO_DISPLAY means that eglTable and rgba8 are filled in
  // as well.
  s.display = d;
  return true;
}

#if KR_WGL_GLX
// Answers the fallback when GLX does not know the attribute. Without swap-method support the query
// therefore gives 0, and the format does not claim a copying swap.
int GlxAttrib(Display* d, GLXFBConfig c, int name, int fallback = 0) {
  int v = fallback;
  if (glXGetFBConfigAttrib(d, c, name, &v) != Success) return fallback;
  return v;
}

// The GLX formats of windows of the visual: RGBA configs drawing to a
// window with that visual, 8 bits or fewer per colour, no multisampling, in
// GLX's order. PFD_SWAP_COPY only where GLX reports the copying swap.
// Caller holds the lock.
const std::vector<Format>& GlxTable(const DeviceContext& dc) {
  State& s = S();
  // Each visual's table is read once. A visual without a matching config is remembered too, as an
  // empty table.
  auto found = s.glxTables.find(dc.visualId);
  if (found != s.glxTables.end()) return found->second;
  // References into a std::map survive later insertions, so the one returned here stays valid when
  // other visuals are added.
  std::vector<Format>& table = s.glxTables[dc.visualId];
  Display* d = static_cast<Display*>(dc.xdisplay);
  int n = 0;
  GLXFBConfig* configs = glXGetFBConfigs(d, DefaultScreen(d), &n);
  for (int i = 0; configs && i < n; ++i) {
    GLXFBConfig c = configs[i];
    // An X window's visual is fixed when it is created, so configs with another visual could not
    // draw on it.
    if (static_cast<unsigned long>(GlxAttrib(d, c, GLX_VISUAL_ID)) != dc.visualId) continue;
    if (!(GlxAttrib(d, c, GLX_RENDER_TYPE) & GLX_RGBA_BIT) || !(GlxAttrib(d, c, GLX_DRAWABLE_TYPE) & GLX_WINDOW_BIT))
      continue;
    const int r = GlxAttrib(d, c, GLX_RED_SIZE), g = GlxAttrib(d, c, GLX_GREEN_SIZE),
              b = GlxAttrib(d, c, GLX_BLUE_SIZE), a = GlxAttrib(d, c, GLX_ALPHA_SIZE);
    if (r > 8 || g > 8 || b > 8 || a > 8 || GlxAttrib(d, c, GLX_SAMPLES) != 0) continue;
    const bool doubled = GlxAttrib(d, c, GLX_DOUBLEBUFFER) != 0;
    const bool copies = GlxAttrib(d, c, GLX_SWAP_METHOD_OML) == GLX_SWAP_COPY_OML;
    const PIXELFORMATDESCRIPTOR p =
        Descriptor(PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | (doubled ? PFD_DOUBLEBUFFER : 0) |
                       (doubled && copies ? PFD_SWAP_COPY : 0),
                   r, g, b, a, GlxAttrib(d, c, GLX_DEPTH_SIZE), GlxAttrib(d, c, GLX_STENCIL_SIZE));
    table.push_back({p, nullptr, c});
  }
  if (configs) XFree(configs);
  return table;
}
#endif

// The table in force for the surface. Caller holds the lock and has opened
// the EGL display for an EGL surface.
std::vector<Format> Table(const DeviceContext& dc) {
  // Format indexes are positions in this vector plus 1. It is rebuilt on each call, so an index is
  // meaningful only while the settings it was chosen under still hold.
  State& s = S();
  std::vector<Format> t;
#if KR_WGL_GLX
  if (dc.glx) {
    const std::vector<Format>& glx = GlxTable(dc);
    if (s.givenTable.empty()) return glx;
    // Every given format draws with the window's double-buffered config.
    GLXFBConfig fb = nullptr;
    for (const Format& f : glx)
      if (f.pfd.dwFlags & PFD_DOUBLEBUFFER) {
        fb = f.fbconfig;
        break;
      }
    // Without a double-buffered config the first one has to do. With no config at all fb stays
    // null, and SetPixelFormat refuses the format.
    if (!fb && !glx.empty()) fb = glx.front().fbconfig;
    for (const auto& p : s.givenTable) t.push_back({p, nullptr, fb});
    return t;
  }
#else
  (void)dc;
#endif
  // A given table replaces the whole description, flags included, so the swap setting has no
  // influence on it.
  if (!s.givenTable.empty()) {
    for (const auto& p : s.givenTable) t.push_back({p, s.rgba8, nullptr});
    return t;
  }
  for (const auto& f : s.eglTable) t.push_back({Describe(s.display, f.config, s.swapCopy), f.config, nullptr});
  return t;
}

// Whether the surface's back end is there (the EGL display opened for an
// EGL surface). Caller holds the lock.
bool Ready(const DeviceContext& dc) { return dc.glx || OpenEgl(); }

// The surface of a device context: an offscreen one, or the window's (made
// at the first use of one of its device contexts). Caller holds the lock.
DeviceContext* Dc(HDC hdc) {
  State& s = S();
  // Offscreen handles are looked up first. Both kinds of handle are addresses of live heap
  // objects, so an offscreen context and a window's cannot share a value.
  auto it = s.dcs.find(hdc);
  if (it != s.dcs.end()) return it->second;
  HWND window = hdc ? WindowFromDC(hdc) : nullptr;
  const uint64_t id = window ? KrUser32::GetWindowId(window) : 0;
  // Reached for null, unknown or released handles and for the screen's context, which has no
  // window. Callers such as SetPixelFormat turn the null into ERROR_INVALID_HANDLE.
  if (id == 0) return nullptr;
  // Two GetDC calls on one window give different handles but end here at the same object, so a
  // format set through one is seen through the other.
  auto found = s.windows.find(id);
  if (found != s.windows.end()) return found->second;
  auto* dc = new DeviceContext;
  dc->window = window;
  RECT client{};
  GetClientRect(window, &client);
  dc->width = std::max<int>(1, client.right - client.left);
  dc->height = std::max<int>(1, client.bottom - client.top);
#if KR_WGL_GLX
  // Success makes this a GLX surface for good. Headless windows answer false and keep the pbuffer
  // path.
  dc->glx = KrUser32::GetXWindow(window, &dc->xdisplay, &dc->xwindow, &dc->visualId);
#endif
  s.windows[id] = dc;
  return dc;
}

// A pbuffer of the surface's size; the window's surface takes the window's
// current size. Caller holds the lock.
bool MakePbuffer(DeviceContext& dc) {
  if (dc.window) {
    RECT client{};
    if (GetClientRect(dc.window, &client)) {
      dc.width = std::max<int>(1, client.right - client.left);
      dc.height = std::max<int>(1, client.bottom - client.top);
    }
  }
  const EGLint size[] = {EGL_WIDTH, dc.width, EGL_HEIGHT, dc.height, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(S().display, dc.config, size);
  // The new surface is made before the old one is destroyed, so a failure leaves the old one in
  // place. EGL puts off destroying a surface that is still current until it no longer is.
  if (surface == EGL_NO_SURFACE) return false;
  if (dc.surface != EGL_NO_SURFACE) eglDestroySurface(S().display, dc.surface);
  dc.surface = surface;
  return true;
}

RenderingContext* Rc(HGLRC rc) {
  auto it = S().contexts.find(rc);
  return it == S().contexts.end() ? nullptr : it->second;
}

// Releases this thread's context. Caller holds the lock.
void ReleaseCurrent() {
  // Null when the thread has no context. The rest still runs, so releasing twice does no harm.
  RenderingContext* rc = Rc(tCurrent);
  if (rc) rc->current = false;
#if KR_WGL_GLX
  if (rc && rc->glx) glXMakeCurrent(static_cast<Display*>(rc->xdisplay), None, nullptr);
#endif
  // EGL and GLX each keep their own current context for a thread, so each has to be released
  // through its own call.
  if (S().display != EGL_NO_DISPLAY) eglMakeCurrent(S().display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  tCurrent = nullptr;
  tCurrentDc = nullptr;
}

// Compares whole words: a list with "WGL_ARB_pixel_format_float" alone does not contain
// "WGL_ARB_pixel_format", which a plain substring search would find.
bool ListsExtension(const std::string& list, const std::string& name) {
  std::istringstream words(list);
  std::string w;
  while (words >> w)
    if (w == name) return true;
  return false;
}

const char* WINAPI GetExtensionsStringARB(HDC hdc) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (Failing(KrWgl::Call::GetExtensionsString)) return nullptr;
  if (!Dc(hdc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The text stays valid until the setting changes.
  return S().extensions.c_str();
}

// Tests one attribute pair against a format. known goes back separately so that the caller can
// tell a format that does not fit from an attribute that is not supported.
bool MatchesAttribute(const PIXELFORMATDESCRIPTOR& p, int name, int value, bool* known) {
  *known = true;
  // Flags have to agree both ways: asking for stereo with value 0 excludes stereo formats, it does
  // not mean "don't care".
  auto flag = [&](DWORD f) { return ((p.dwFlags & f) != 0) == (value != 0); };
  switch (name) {
    case WGL_DRAW_TO_WINDOW_ARB: return flag(PFD_DRAW_TO_WINDOW);
    case WGL_DRAW_TO_BITMAP_ARB: return flag(PFD_DRAW_TO_BITMAP);
    case WGL_SUPPORT_GDI_ARB: return flag(PFD_SUPPORT_GDI);
    case WGL_SUPPORT_OPENGL_ARB: return flag(PFD_SUPPORT_OPENGL);
    case WGL_DOUBLE_BUFFER_ARB: return flag(PFD_DOUBLEBUFFER);
    case WGL_STEREO_ARB: return flag(PFD_STEREO);
    case WGL_PIXEL_TYPE_ARB:
      return value == (p.iPixelType == PFD_TYPE_RGBA ? WGL_TYPE_RGBA_ARB : WGL_TYPE_COLORINDEX_ARB);
    case WGL_SWAP_METHOD_ARB:
      return value == ((p.dwFlags & PFD_SWAP_COPY)       ? WGL_SWAP_COPY_ARB
                       : (p.dwFlags & PFD_SWAP_EXCHANGE) ? WGL_SWAP_EXCHANGE_ARB
                                                         : WGL_SWAP_UNDEFINED_ARB);
    case WGL_ACCELERATION_ARB:
      return value == (!(p.dwFlags & PFD_GENERIC_FORMAT)       ? WGL_FULL_ACCELERATION_ARB
                       : (p.dwFlags & PFD_GENERIC_ACCELERATED) ? WGL_GENERIC_ACCELERATION_ARB
                                                               : WGL_NO_ACCELERATION_ARB);
    // Sizes are minimums: a request for 16 depth bits accepts a format with 24.
    case WGL_COLOR_BITS_ARB: return p.cColorBits >= value;
    case WGL_ALPHA_BITS_ARB: return p.cAlphaBits >= value;
    case WGL_DEPTH_BITS_ARB: return p.cDepthBits >= value;
    case WGL_STENCIL_BITS_ARB: return p.cStencilBits >= value;
    default: *known = false; return false;
  }
}

BOOL WINAPI ChoosePixelFormatARB(HDC hdc, const int* attribs, const FLOAT* floatAttribs, UINT maxFormats,
                                 int* formats, UINT* numFormats) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (Failing(KrWgl::Call::ChoosePixelFormatARB)) return FALSE;
  DeviceContext* dc = Dc(hdc);
  if (!dc || !Ready(*dc)) return Fail(ERROR_INVALID_HANDLE);
  if (!formats || !numFormats) return Fail(ERROR_INVALID_PARAMETER);
  // No float attribute is known here.
  if (floatAttribs && floatAttribs[0] != 0.0f) return Fail(ERROR_INVALID_PARAMETER);
  const std::vector<Format> table = Table(*dc);
  UINT n = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    bool matches = true;
    // The list holds name and value pairs and ends at a name of 0; a null list matches each
    // format. The loop goes on after a mismatch so that an unknown attribute further along is
    // still reported as an error.
    for (const int* a = attribs; a && a[0] != 0; a += 2) {
      bool known = false;
      if (!MatchesAttribute(table[i].pfd, a[0], a[1], &known)) matches = false;
      if (!known) return Fail(ERROR_INVALID_PARAMETER);
    }
    // Matches come in table order, not ranked, and those beyond maxFormats are dropped from both
    // the array and the count.
    if (matches && n < maxFormats) formats[n++] = static_cast<int>(i + 1);
  }
  *numFormats = n;
  return TRUE;
}

}  // namespace

int WINAPI ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* want) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (Failing(KrWgl::Call::ChoosePixelFormat)) return 0;
  DeviceContext* dc = Dc(hdc);
  if (!dc || !Ready(*dc)) return Fail(ERROR_INVALID_HANDLE);
  if (!want) return Fail(ERROR_INVALID_PARAMETER);
  const std::vector<Format> table = Table(*dc);
  // Deficits first (colour, alpha, depth, stencil), then the swap
  // preference, then surplus bits, then the lower index.
  using Score = std::tuple<int, int, int, int, int, int, int>;
  // 0 means that nothing has been found yet, which works because indexes start at 1. It is also
  // the failure result.
  int best = 0;
  Score bestScore{};
  auto deficit = [](int have, int wanted) { return have >= wanted ? 0 : wanted - have; };
  for (size_t i = 0; i < table.size(); ++i) {
    const PIXELFORMATDESCRIPTOR& p = table[i].pfd;
    // Nonzero when a requested drawing flag is missing from the format. Such a format is out,
    // however well its bits would fit.
    if ((want->dwFlags & kDrawingFlags & ~p.dwFlags) != 0 || p.iPixelType != want->iPixelType) continue;
    if (!(want->dwFlags & PFD_DOUBLEBUFFER_DONTCARE) &&
        (want->dwFlags & PFD_DOUBLEBUFFER) != (p.dwFlags & PFD_DOUBLEBUFFER))
      continue;
    if (!(want->dwFlags & PFD_STEREO_DONTCARE) && (want->dwFlags & PFD_STEREO) != (p.dwFlags & PFD_STEREO)) continue;
    const int depthWanted = (want->dwFlags & PFD_DEPTH_DONTCARE) ? 0 : want->cDepthBits;
    const DWORD swapWanted = want->dwFlags & (PFD_SWAP_COPY | PFD_SWAP_EXCHANGE);
    // Tuples compare from left to right, so an earlier entry outweighs all later ones. For 32
    // colour and 24 depth bits, a format with 32 and 16 (deficits 0 and 8) beats one with 24 and
    // 24 (deficits 8 and 0). If both have 32 colour bits and depths of 24 and 32, the deficits tie
    // and the smaller surplus picks 24.
    Score score{deficit(p.cColorBits, want->cColorBits),
                deficit(p.cAlphaBits, want->cAlphaBits),
                deficit(p.cDepthBits, depthWanted),
                deficit(p.cStencilBits, want->cStencilBits),
                (p.dwFlags & swapWanted) == swapWanted ? 0 : 1,
                std::max(0, p.cColorBits - want->cColorBits),
                std::max(0, p.cAlphaBits - want->cAlphaBits) + std::max(0, p.cDepthBits - depthWanted) +
                    std::max(0, p.cStencilBits - want->cStencilBits)};
    // The strict comparison keeps the earlier format when scores are equal.
    if (best == 0 || score < bestScore) {
      best = static_cast<int>(i + 1);
      bestScore = score;
    }
  }
  if (best == 0) SetLastError(ERROR_INVALID_PIXEL_FORMAT);
  return best;
}

int WINAPI DescribePixelFormat(HDC hdc, int index, UINT bytes, LPPIXELFORMATDESCRIPTOR pfd) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (Failing(KrWgl::Call::DescribePixelFormat)) return 0;
  DeviceContext* dc = Dc(hdc);
  if (!dc || !Ready(*dc)) return Fail(ERROR_INVALID_HANDLE);
  const std::vector<Format> table = Table(*dc);
  const int count = static_cast<int>(table.size());
  // Without a descriptor the index is not looked at, so callers can ask for the count with
  // whatever index they like.
  if (!pfd) return count;
  if (index < 1 || index > count) return Fail(ERROR_INVALID_PIXEL_FORMAT);
  // Copies no more than the caller's buffer holds and no more than the structure has. A smaller
  // size gives the leading fields only.
  std::memcpy(pfd, &table[static_cast<size_t>(index - 1)].pfd,
              std::min<size_t>(bytes, sizeof(PIXELFORMATDESCRIPTOR)));
  return count;
}

BOOL WINAPI SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR*) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (Failing(KrWgl::Call::SetPixelFormat)) return FALSE;
  DeviceContext* dc = Dc(hdc);
  if (!dc || !Ready(*dc)) return Fail(ERROR_INVALID_HANDLE);
  const std::vector<Format> table = Table(*dc);
  if (format < 1 || format > static_cast<int>(table.size())) return Fail(ERROR_INVALID_PIXEL_FORMAT);
  // Comes after the range check, so even the index already set is refused when the present table
  // is shorter than it.
  if (dc->format != 0) return dc->format == format ? TRUE : Fail(ERROR_INVALID_PIXEL_FORMAT);
  const Format& f = table[static_cast<size_t>(format - 1)];
  if (dc->glx) {
    // The X window's visual was fixed when it was made; every format of its
    // table has that visual, so the format is only recorded.
    if (!f.fbconfig) return Fail(ERROR_INVALID_PIXEL_FORMAT);
    dc->fbconfig = f.fbconfig;
  } else {
    dc->config = f.config;
    // The config has to be in place first because MakePbuffer reads it. On failure it is taken
    // back and format stays 0, so the caller may try another format.
    if (!MakePbuffer(*dc)) {
      dc->config = nullptr;
      return Fail(ERROR_INVALID_PIXEL_FORMAT);
    }
  }
  dc->format = format;
  dc->keepsBackBuffer = (f.pfd.dwFlags & PFD_SWAP_COPY) != 0;
  return TRUE;
}

HGLRC WINAPI wglCreateContext(HDC hdc) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (Failing(KrWgl::Call::CreateContext)) return nullptr;
  DeviceContext* dc = Dc(hdc);
  if (!dc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The context is created from the config that SetPixelFormat stored, so without a format there
  // is nothing to create it from.
  if (dc->format == 0) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return nullptr;
  }
  auto* rc = new RenderingContext;
  if (dc->glx) {
#if KR_WGL_GLX
    rc->glx = true;
    rc->xdisplay = dc->xdisplay;
    // The null share list means that textures and other objects are not shared with other
    // contexts.
    rc->glxContext = glXCreateNewContext(static_cast<Display*>(dc->xdisplay), dc->fbconfig, GLX_RGBA_TYPE, nullptr, True);
#endif
    if (!rc->glxContext) {
      delete rc;
      SetLastError(ERROR_INVALID_PIXEL_FORMAT);
      return nullptr;
    }
  } else {
    // The bound API is a per-thread setting in EGL, and OpenEgl may have run on another thread.
    // Without this, eglCreateContext would use the default, OpenGL ES.
    eglBindAPI(EGL_OPENGL_API);
    rc->context = eglCreateContext(S().display, dc->config, EGL_NO_CONTEXT, nullptr);
    if (rc->context == EGL_NO_CONTEXT) {
      delete rc;
      SetLastError(ERROR_INVALID_PIXEL_FORMAT);
      return nullptr;
    }
  }
  HGLRC handle = reinterpret_cast<HGLRC>(rc);
  S().contexts[handle] = rc;
  return handle;
}

BOOL WINAPI wglDeleteContext(HGLRC hglrc) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (Failing(KrWgl::Call::DeleteContext)) return FALSE;
  RenderingContext* rc = Rc(hglrc);
  if (!rc) return Fail(ERROR_INVALID_HANDLE);
  // A context current on this thread is released first; one in use by another thread is refused,
  // since only that thread can release it.
  if (tCurrent == hglrc)
    ReleaseCurrent();
  else if (rc->current)
    return Fail(ERROR_BUSY);
#if KR_WGL_GLX
  if (rc->glx) glXDestroyContext(static_cast<Display*>(rc->xdisplay), rc->glxContext);
#endif
  if (!rc->glx) eglDestroyContext(S().display, rc->context);
  S().contexts.erase(hglrc);
  delete rc;
  return TRUE;
}

BOOL WINAPI wglMakeCurrent(HDC hdc, HGLRC hglrc) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (Failing(KrWgl::Call::MakeCurrent)) return FALSE;
  // A null context releases the current one whatever hdc is; the device context is not looked at.
  if (!hglrc) {
    ReleaseCurrent();
    return TRUE;
  }
  RenderingContext* rc = Rc(hglrc);
  DeviceContext* dc = Dc(hdc);
  if (!rc || !dc) return Fail(ERROR_INVALID_HANDLE);
  if (dc->format == 0) return Fail(ERROR_INVALID_PIXEL_FORMAT);
  // Making this thread's own context current again is allowed, for instance to move it to another
  // surface.
  if (rc->current && tCurrent != hglrc) return Fail(ERROR_BUSY);
  // A context draws only on surfaces of its own back end.
  if (rc->glx != dc->glx || (rc->glx && rc->xdisplay != dc->xdisplay)) return Fail(ERROR_INVALID_PIXEL_FORMAT);
  RenderingContext* old = Rc(tCurrent);
  // Going from GLX to EGL or back does not replace the old context by itself, because each keeps
  // its own. Without this release the thread would hold two.
  if (old && old->glx != rc->glx) ReleaseCurrent();
  if (rc->glx) {
#if KR_WGL_GLX
    if (!glXMakeCurrent(static_cast<Display*>(dc->xdisplay), dc->xwindow, rc->glxContext))
      return Fail(ERROR_INVALID_PIXEL_FORMAT);
#endif
  } else {
    // A window's pbuffer follows the window's size.
    if (dc->window) {
      RECT client{};
      // The pbuffer is replaced only when the size differs. The new surface does not carry over
      // what was drawn on the old one.
      if (GetClientRect(dc->window, &client) &&
          (client.right - client.left != dc->width || client.bottom - client.top != dc->height))
        MakePbuffer(*dc);
    }
    if (!eglMakeCurrent(S().display, dc->surface, dc->surface, rc->context)) return Fail(ERROR_INVALID_PIXEL_FORMAT);
  }
  // Looked up again because ReleaseCurrent may have cleared tCurrent. The order matters when old
  // and rc are the same object: clearing after setting would mark a current context as free.
  if ((old = Rc(tCurrent))) old->current = false;
  rc->current = true;
  tCurrent = hglrc;
  tCurrentDc = dc;
  return TRUE;
}

namespace {

constexpr GLenum kPackInvertMesa = 0x8758;  // GL_PACK_INVERT_MESA

// Whether the current context reads pixels top down on request.
bool PackInverts(RenderingContext& rc) {
  // Asked once per context and remembered in it. The context has to be current, because
  // glGetString answers for the current one.
  if (rc.packInverts < 0) {
    const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    rc.packInverts = extensions && ListsExtension(extensions, "GL_MESA_pack_invert") ? 1 : 0;
  }
  return rc.packInverts == 1;
}

}  // namespace

BOOL WINAPI wglSwapLayerBuffers(HDC hdc, UINT planes) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (Failing(KrWgl::Call::SwapLayerBuffers)) return FALSE;
  DeviceContext* dc = Dc(hdc);
  if (!dc) return Fail(ERROR_INVALID_HANDLE);
  // The main plane bit has to be present; other plane bits next to it are ignored.
  if (!(planes & WGL_SWAP_MAIN_PLANE) || dc->format == 0) return Fail(ERROR_INVALID_PARAMETER);
#if KR_WGL_GLX
  if (dc->glx) {
    glXSwapBuffers(static_cast<Display*>(dc->xdisplay), dc->xwindow);
    ++dc->swaps;
    return TRUE;
  }
#endif
  // The picture is read through this thread's context when it draws here;
  // a window shows it in its image.
  if (tCurrent && tCurrentDc == dc) {
    GLint pack = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
    // Rows must be packed. With an alignment of 8, a picture 3 pixels wide would have its 12-byte
    // rows padded to 16 and overrun the buffer. The caller's value is put back further down.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    KrUser32::Image image;
    RenderingContext* rc = Rc(tCurrent);
    // The direct path writes into the window's memory without a bounds check of its own, so the
    // image must have exactly the surface's size and stride. After a resize without a new
    // wglMakeCurrent it does not, and the copying path below handles the difference.
    if (dc->window && KrUser32::GetWindowImage(dc->window, &image) && image.width == dc->width &&
        image.height == dc->height && image.stride == dc->width * 4 && rc && PackInverts(*rc)) {
      // Straight into the window's image: its rows run top down and its
      // bytes are blue, green, red, alpha.
      glPixelStorei(kPackInvertMesa, GL_TRUE);
      glReadPixels(0, 0, dc->width, dc->height, GL_BGRA, GL_UNSIGNED_BYTE, image.pixels);
      glPixelStorei(kPackInvertMesa, GL_FALSE);
    } else {
      dc->presented.assign(static_cast<size_t>(dc->width) * static_cast<size_t>(dc->height) * 4, 0);
      glReadPixels(0, 0, dc->width, dc->height, GL_RGBA, GL_UNSIGNED_BYTE, dc->presented.data());
      if (dc->window && KrUser32::GetWindowImage(dc->window, &image)) {
        // Limited to the part both have, because the window may have been resized since its
        // pbuffer was made.
        const int w = std::min(image.width, dc->width), h = std::min(image.height, dc->height);
        for (int y = 0; y < h; ++y) {
          // OpenGL's first row is the bottom one and the image's is the top one: with height 4,
          // image row 0 comes from picture row 3.
          const unsigned char* src = dc->presented.data() + static_cast<size_t>(dc->height - 1 - y) * dc->width * 4;
          uint32_t* dst = image.pixels + static_cast<size_t>(y) * (image.stride / 4);
          // Reorders RGBA bytes into 0xAARRGGBB: 10, 20, 30, 255 becomes 0xFF0A141E.
          for (int x = 0; x < w; ++x, src += 4)
            dst[x] = uint32_t{src[3]} << 24 | uint32_t{src[0]} << 16 | uint32_t{src[1]} << 8 | src[2];
        }
      }
    }
    glPixelStorei(GL_PACK_ALIGNMENT, pack);
    // Spoils the back buffer on purpose, so that code relying on its contents after a swap shows
    // magenta instead of appearing to work.
    if (!dc->keepsBackBuffer) {
      GLfloat clear[4];
      glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
      // glClear obeys the scissor box, so the test is switched off to fill the whole buffer and
      // put back afterwards, like the clear colour.
      const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
      glDisable(GL_SCISSOR_TEST);
      glClearColor(1, 0, 1, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      glClearColor(clear[0], clear[1], clear[2], clear[3]);
      if (scissor) glEnable(GL_SCISSOR_TEST);
    }
    // Empties OpenGL's error flags, so that errors raised by the reading above do not turn up in
    // the caller's next glGetError.
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  ++dc->swaps;
  return TRUE;
}

HGLRC WINAPI wglGetCurrentContext() { return tCurrent; }

PROC WINAPI wglGetProcAddress(LPCSTR name) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (Failing(KrWgl::Call::GetProcAddress)) return nullptr;
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string n = name;
  // A function is handed out only while its extension is listed. Otherwise the name falls through
  // to ERROR_PROC_NOT_FOUND, as on a driver without the extension.
  if (n == "wglGetExtensionsStringARB" && ListsExtension(S().extensions, "WGL_ARB_extensions_string"))
    return reinterpret_cast<PROC>(&GetExtensionsStringARB);
  if (n == "wglChoosePixelFormatARB" && ListsExtension(S().extensions, "WGL_ARB_pixel_format"))
    return reinterpret_cast<PROC>(&ChoosePixelFormatARB);
  // A prefix test: names beginning with "wgl" are not passed on to EGL, which serves the OpenGL
  // functions.
  if (n.rfind("wgl", 0) != 0) {
    if (auto p = eglGetProcAddress(name)) return reinterpret_cast<PROC>(p);
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

namespace KrWgl {

HDC CreateOffscreenDC(int width, int height) {
  std::lock_guard<std::mutex> guard(S().lock);
  // Fails early when EGL is unusable. The pbuffer itself has to wait for SetPixelFormat, since it
  // needs a config.
  if (width <= 0 || height <= 0 || !OpenEgl()) return nullptr;
  auto* dc = new DeviceContext;
  dc->width = width;
  dc->height = height;
  HDC handle = reinterpret_cast<HDC>(dc);
  S().dcs[handle] = dc;
  return handle;
}

void DeleteOffscreenDC(HDC hdc) {
  std::lock_guard<std::mutex> guard(S().lock);
  auto it = S().dcs.find(hdc);
  if (it == S().dcs.end()) return;
  DeviceContext* dc = it->second;
  // This thread lets go of the surface before it is freed; otherwise tCurrentDc would point at a
  // deleted object.
  if (tCurrentDc == dc) ReleaseCurrent();
  if (dc->surface != EGL_NO_SURFACE) eglDestroySurface(S().display, dc->surface);
  S().dcs.erase(hdc);
  delete dc;
}

void SetPixelFormatTable(const std::vector<PIXELFORMATDESCRIPTOR>& table) {
  std::lock_guard<std::mutex> guard(S().lock);
  // Takes effect at the next query. Surfaces that already have a format keep the config they were
  // given.
  S().givenTable = table;
}

std::vector<PIXELFORMATDESCRIPTOR> PixelFormatTable() {
  std::lock_guard<std::mutex> guard(S().lock);
  std::vector<PIXELFORMATDESCRIPTOR> out;
  if (!OpenEgl()) return out;
  // A default DeviceContext is a pbuffer surface, so the result is the EGL or given table, not the
  // table of an X window.
  for (const auto& f : Table(DeviceContext{})) out.push_back(f.pfd);
  return out;
}

void SetExtensions(const std::string& extensions) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().extensions = extensions;
}

void SetSwapCopy(bool keepsBackBuffer) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().swapCopy = keepsBackBuffer;
}

void FailCall(Call call, int occurrence, DWORD error) {
  std::lock_guard<std::mutex> guard(S().lock);
  const int i = static_cast<int>(call);
  // An unknown call kind or a negative occurrence is ignored and leaves what was armed before
  // untouched.
  if (i < 0 || i >= kCallKinds || occurrence < 0) return;
  S().failures[i] = Failure{true, occurrence, error};
}

// Restores the settings only. Device contexts, contexts, their swap counts and the opened EGL
// display stay as they are.
void Reset() {
  std::lock_guard<std::mutex> guard(S().lock);
  State& s = S();
  s.givenTable.clear();
  s.extensions = kDefaultExtensions;
  s.swapCopy = true;
  for (Failure& f : s.failures) f = Failure{};
}

int SwapCount(HDC hdc) {
  std::lock_guard<std::mutex> guard(S().lock);
  // For windows the count belongs to the shared surface, so swaps made through one device context
  // show up through another of the same window.
  DeviceContext* dc = Dc(hdc);
  return dc ? dc->swaps : 0;
}

std::vector<unsigned char> PresentedPixels(HDC hdc) {
  std::lock_guard<std::mutex> guard(S().lock);
  DeviceContext* dc = Dc(hdc);
  return dc ? dc->presented : std::vector<unsigned char>{};
}

}  // namespace KrWgl
