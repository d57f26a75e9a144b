// Windows, device contexts and update rectangles over memory images, and in
// the X mode over X windows as well.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kr_user32.h"

#if KR_USER32_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#if KR_USER32_GLX
#include <GL/glx.h>
#endif
#endif

namespace {

using KrUser32::Mode;

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// Alpha 255 with zero colour. The value doubles as the alpha mask ORed into pixels read back from
// X, because a 24-bit visual delivers no alpha.
constexpr uint32_t kOpaqueBlack = 0xFF000000u;
// Larger windows are refused: 16384 pixels a side.
constexpr int kMaxSide = 16384;

// One window: its geometry, the pixels it owns and, in the X mode, the X objects laid over them.
// Once MakeImage has run, width and height describe the allocation behind pixels, since that
// function sets the three together. The record's address serves as the HWND, so the record has to
// stay at one place in memory for as long as the window lives.
struct WindowRec {
  int x = 0;
  int y = 0;
  int width = 1;
  int height = 1;
  uint64_t id = 0;
  std::unique_ptr<uint32_t[]> pixels;
  // Client coordinates with right and bottom exclusive. left >= right or top >= bottom means that
  // nothing is waiting to be repainted.
  RECT update{0, 0, 0, 0};
#if KR_USER32_X11
  ::Window xwindow = 0;
  XImage* ximage = nullptr;  // over pixels, not owning them
#endif
};

struct Dc {
  HWND window = nullptr;  // null: the screen
};

// The windows, device contexts and mode, shared by all threads under one mutex. The mutex is not
// recursive, so a function that holds it calls the helpers of the unnamed namespace and none of
// this file's exported functions. Device contexts name their window by handle, not by pointer,
// which is why DestroyWindow has to sweep them.
struct State {
  std::mutex mutex;
  bool modeChosen = false;
  Mode mode = Mode::kHeadless;
  std::map<HWND, std::unique_ptr<WindowRec>> windows;
  std::map<HDC, std::unique_ptr<Dc>> dcs;
  int dpi = 96;
  uint64_t nextId = 0;
#if KR_USER32_X11
  Display* display = nullptr;
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = 0;
#endif
};

// Allocated on first use and not freed, so calls made from destructors while the process exits
// still find a live mutex and live maps.
State& GetState() {
  static State* state = new State();
  return *state;
}

WindowRec* Find(State& s, HWND window) {
  auto it = s.windows.find(window);
  return it == s.windows.end() ? nullptr : it->second.get();
}

// The window, or null with ERROR_INVALID_WINDOW_HANDLE (the caller holds
// the state's lock).
WindowRec* Need(State& s, HWND window) {
  WindowRec* w = Find(s, window);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

bool EmptyRect(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// Gives the window a fresh opaque black image. Sizes are clamped, not rejected: 0 x 20000 becomes
// 1 x 16384. The largest image has 16384 * 16384 = 268435456 pixels (1 GiB), hence the size_t
// arithmetic and the allocation that reports failure instead of throwing.
bool MakeImage(WindowRec& w, int width, int height) {
  width = std::clamp(width, 1, kMaxSide);
  height = std::clamp(height, 1, kMaxSide);
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::unique_ptr<uint32_t[]> pixels(new (std::nothrow) uint32_t[count]);
  if (!pixels) return false;
  std::fill(pixels.get(), pixels.get() + count, kOpaqueBlack);
  // Replaced only after the allocation succeeded, so a failed resize keeps the old image and size.
  // The assignment frees the old pixels: pointers from GetWindowImage and an XImage over them are
  // stale from here on.
  w.pixels = std::move(pixels);
  w.width = width;
  w.height = height;
  return true;
}

#if KR_USER32_X11

// Opens the display and picks the visual every window is made with: one GLX
// can draw on (RGBA, double-buffered, 24-bit depth buffer), else the
// screen's default when it is 24-bit true colour.
bool OpenDisplay(State& s) {
  // One connection and one visual serve all windows; once opened, they are kept for the rest of
  // the process.
  if (s.display) return true;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const int screen = DefaultScreen(display);
  Visual* visual = nullptr;
  int depth = 0;
#if KR_USER32_GLX
  int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
                      GLX_DEPTH_SIZE, 24, None};
  if (XVisualInfo* info = glXChooseVisual(display, screen, attributes)) {
    // These masks give a pixel the layout 0x00RRGGBB, the same as the memory image apart from its
    // alpha, so the image can be put on the window without converting it.
    if (info->depth == 24 && info->c_class == TrueColor && info->red_mask == 0xFF0000 &&
        info->green_mask == 0xFF00 && info->blue_mask == 0xFF) {
      visual = info->visual;
      depth = info->depth;
    }
    XFree(info);
  }
#endif
  if (!visual) {
    XVisualInfo wanted;
    if (!XMatchVisualInfo(display, screen, 24, TrueColor, &wanted) || wanted.red_mask != 0xFF0000) {
      XCloseDisplay(display);
      return false;
    }
    visual = wanted.visual;
    depth = 24;
  }
  // The state is filled in only after the last check, so a non-null s.display means that the
  // visual and depth are valid too, and a failed attempt can be repeated.
  s.display = display;
  s.visual = visual;
  s.depth = depth;
  s.colormap = XCreateColormap(display, RootWindow(display, screen), visual, AllocNone);
  return true;
}

// XDestroyImage frees the data pointer together with the image. Clearing the pointer first leaves
// the pixels to the unique_ptr that owns them.
void DropXImage(WindowRec& w) {
  if (!w.ximage) return;
  w.ximage->data = nullptr;  // the pixels belong to the window
  XDestroyImage(w.ximage);
  w.ximage = nullptr;
}

// Wraps the window's pixels without copying them, so it has to run again whenever MakeImage has
// replaced them. Rows are packed: a window 100 pixels wide has 400 bytes per row.
bool MakeXImage(State& s, WindowRec& w) {
  DropXImage(w);
  w.ximage = XCreateImage(s.display, s.visual, static_cast<unsigned>(s.depth), ZPixmap, 0,
                          reinterpret_cast<char*>(w.pixels.get()), static_cast<unsigned>(w.width),
                          static_cast<unsigned>(w.height), 32, w.width * 4);
  return w.ximage != nullptr;
}

// Makes the X window and the XImage over the pixels. On failure parts of them may exist; the
// caller clears those with DestroyXWindow, which copes with either one missing.
bool MakeXWindow(State& s, WindowRec& w, bool visible) {
  XSetWindowAttributes attributes{};
  // A window whose visual differs from its parent's needs its own colormap and border pixel;
  // inheriting them would end in a BadMatch error.
  attributes.colormap = s.colormap;
  attributes.border_pixel = 0;
  attributes.background_pixel = 0;
  attributes.override_redirect = True;  // a popup: no decoration
  attributes.event_mask = StructureNotifyMask | ExposureMask;
  w.xwindow = XCreateWindow(s.display, RootWindow(s.display, DefaultScreen(s.display)), w.x, w.y,
                            static_cast<unsigned>(w.width), static_cast<unsigned>(w.height), 0, s.depth,
                            InputOutput, s.visual,
                            CWColormap | CWBorderPixel | CWBackPixel | CWOverrideRedirect | CWEventMask,
                            &attributes);
  if (!w.xwindow || !MakeXImage(s, w)) return false;
  if (visible) {
    XMapWindow(s.display, w.xwindow);
    // Mapping is asynchronous, and what is drawn on a window before it is mapped is lost. Waiting
    // for MapNotify lets the caller present as soon as the window has been created.
    XEvent event;
    do {
      XWindowEvent(s.display, w.xwindow, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
  }
  XSync(s.display, False);
  return true;
}

void DestroyXWindow(State& s, WindowRec& w) {
  DropXImage(w);
  if (w.xwindow) XDestroyWindow(s.display, w.xwindow);
  w.xwindow = 0;
  XSync(s.display, False);
}

#endif  // KR_USER32_X11

// Reads the environment at most once, and not at all after SetMode has made a choice. The
// comparison is exact ("X11" does not match), and a display that cannot be opened leaves the mode
// headless without an error.
void ChooseModeFromEnvironment(State& s) {
  if (s.modeChosen) return;
  s.modeChosen = true;
  const char* setting = std::getenv("KR_USER32_MODE");
  if (setting && std::string(setting) == "x11") {
#if KR_USER32_X11
    if (OpenDisplay(s)) s.mode = Mode::kX11;
#endif
  }
}

}  // namespace

extern "C" {

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR lpClassName, LPCWSTR, DWORD dwStyle, int X, int Y, int nWidth,
                            int nHeight, HWND, HMENU, HINSTANCE, LPVOID) {
  static const WCHAR kStatic[] = {'S', 'T', 'A', 'T', 'I', 'C', 0};
  auto sameClass = [](LPCWSTR a, const WCHAR* b) {
    for (; *a && *b; ++a, ++b)
      if (towupper(static_cast<wint_t>(*a)) != towupper(static_cast<wint_t>(*b))) return false;
    // True only when both strings ended together: "STAT" stops the loop at its terminator while b
    // still has 'I', so it is refused.
    return *a == *b;
  };
  if (!lpClassName || !sameClass(lpClassName, kStatic)) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  ChooseModeFromEnvironment(s);
  auto w = std::make_unique<WindowRec>();
  w->x = X;
  w->y = Y;
  // Ids start at 1, which leaves 0 free to mean "no window". They are not reused, unlike handles,
  // which are heap addresses.
  w->id = ++s.nextId;
  if (!MakeImage(*w, nWidth, nHeight)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
#if KR_USER32_X11
  // The record is not in the map yet, so after a failure no handle to it exists and leaving the
  // function frees it.
  if (s.mode == Mode::kX11 && !MakeXWindow(s, *w, (dwStyle & WS_VISIBLE) != 0)) {
    DestroyXWindow(s, *w);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
#else
  (void)dwStyle;
#endif
  // Taken before the move below, after which w would be null.
  HWND handle = reinterpret_cast<HWND>(w.get());
  s.windows.emplace(handle, std::move(w));
  return handle;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  State& s = GetState();
  // Declared outside the locked block so that the pixels are freed after the mutex is released.
  // The X objects go earlier, under the lock.
  std::unique_ptr<WindowRec> ended;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.windows.find(hWnd);
    if (it == s.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    ended = std::move(it->second);
    s.windows.erase(it);
    // The window's device contexts end with it. If they stayed, their handle could later match a
    // new window allocated at the same address.
    for (auto dc = s.dcs.begin(); dc != s.dcs.end();)
      dc = dc->second->window == hWnd ? s.dcs.erase(dc) : std::next(dc);
#if KR_USER32_X11
    if (ended->xwindow) DestroyXWindow(s, *ended);
#endif
  }
  return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  WindowRec* w = Find(s, hWnd);
  if (!w || !lpRect) {
    // An unknown window is reported ahead of a null rectangle when both are wrong.
    SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *lpRect = RECT{0, 0, w->width, w->height};
  return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  WindowRec* w = Need(s, hWnd);
  if (!w) return FALSE;
  w->x = X;
  w->y = Y;
  // Clamped as MakeImage does it, before the comparison: asking a window 1 pixel wide for width 0
  // counts as no change, so its image and the pointers into it survive.
  const int width = std::clamp(nWidth, 1, kMaxSide);
  const int height = std::clamp(nHeight, 1, kMaxSide);
  if (width != w->width || height != w->height) {
    if (!MakeImage(*w, width, height)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
#if KR_USER32_X11
    if (w->xwindow) {
      XMoveResizeWindow(s.display, w->xwindow, X, Y, static_cast<unsigned>(width), static_cast<unsigned>(height));
      // The old XImage still points at the pixels MakeImage has just freed. It is rebuilt before
      // the lock is released, so Present cannot meet it in that state.
      MakeXImage(s, *w);
      XSync(s.display, False);
    }
#endif
  }
  return TRUE;
}

BOOL WINAPI InvalidateRect(HWND hWnd, LPCRECT lpRect, BOOL) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  WindowRec* w = Need(s, hWnd);
  if (!w) return FALSE;
  // The rectangle is clipped to the client area: for a 100 x 50 window {-5, 10, 200, 60} becomes
  // {0, 10, 100, 50}. One that lies wholly outside adds nothing and still succeeds.
  RECT r = lpRect ? *lpRect : RECT{0, 0, w->width, w->height};
  r.left = std::max<LONG>(r.left, 0);
  r.top = std::max<LONG>(r.top, 0);
  r.right = std::min<LONG>(r.right, static_cast<LONG>(w->width));
  r.bottom = std::min<LONG>(r.bottom, static_cast<LONG>(w->height));
  if (EmptyRect(r)) return TRUE;
  if (EmptyRect(w->update)) {
    w->update = r;
  } else {
    // The update area is one bounding rectangle, not a region: {0, 0, 10, 10} joined with {50, 50,
    // 60, 60} gives {0, 0, 60, 60}, including the space between them.
    w->update.left = std::min(w->update.left, r.left);
    w->update.top = std::min(w->update.top, r.top);
    w->update.right = std::max(w->update.right, r.right);
    w->update.bottom = std::max(w->update.bottom, r.bottom);
  }
  return TRUE;
}

BOOL WINAPI ValidateRect(HWND hWnd, LPCRECT lpRect) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  WindowRec* w = Need(s, hWnd);
  if (!w) return FALSE;
  // A partial overlap removes nothing, since the remainder may not be a rectangle. With {10, 10,
  // 50, 50} pending, validating {10, 10, 50, 40} leaves all of it pending.
  if (!lpRect || (lpRect->left <= w->update.left && lpRect->top <= w->update.top &&
                  lpRect->right >= w->update.right && lpRect->bottom >= w->update.bottom))
    w->update = RECT{0, 0, 0, 0};
  return TRUE;
}

BOOL WINAPI GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  WindowRec* w = Need(s, hWnd);
  if (!w) return FALSE;
  if (lpRect) *lpRect = EmptyRect(w->update) ? RECT{0, 0, 0, 0} : w->update;
  return EmptyRect(w->update) ? FALSE : TRUE;
}

HDC WINAPI GetDC(HWND hWnd) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // A null window is accepted and stands for the screen; a non-null one has to be live.
  if (hWnd && !Find(s, hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto dc = std::make_unique<Dc>();
  dc->window = hWnd;
  HDC handle = reinterpret_cast<HDC>(dc.get());
  s.dcs.emplace(handle, std::move(dc));
  return handle;
}

int WINAPI ReleaseDC(HWND hWnd, HDC hDC) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.dcs.find(hDC);
  // The window has to be the one the context was made for, null for the screen's. A mismatch
  // answers 0 and keeps the context.
  if (it == s.dcs.end() || it->second->window != hWnd) return 0;
  s.dcs.erase(it);
  return 1;
}

HWND WINAPI WindowFromDC(HDC hDC) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.dcs.find(hDC);
  return it == s.dcs.end() ? nullptr : it->second->window;
}

int WINAPI GetDeviceCaps(HDC hdc, int index) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.dcs.find(hdc);
  if (it == s.dcs.end()) return 0;
  // Null for the screen's contexts, which then answer the fixed screen size below.
  const WindowRec* w = it->second->window ? Find(s, it->second->window) : nullptr;
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
      return s.dpi;
    case HORZRES:
      return w ? w->width : kScreenWidth;
    case VERTRES:
      return w ? w->height : kScreenHeight;
    default:
      return 0;
  }
}

}  // extern "C"

namespace KrUser32 {

bool SetMode(Mode mode) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // A window made in one mode lacks what the other needs, such as its X window, so the mode may
  // change only while there are none.
  if (!s.windows.empty()) return false;
  // From here on the environment variable is no longer consulted.
  s.modeChosen = true;
  if (mode == Mode::kX11) {
#if KR_USER32_X11
    if (!OpenDisplay(s)) return false;
#else
    return false;
#endif
  }
  s.mode = mode;
  return true;
}

Mode GetMode() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // Asking for the mode settles it as creating a window does: the environment is read now, and
  // changing the variable later has no effect.
  ChooseModeFromEnvironment(s);
  return s.mode;
}

bool HasX11() { return KR_USER32_X11 != 0; }

// Hands out a pointer into the window's own pixels, which is used after the lock is gone. Callers
// should fetch the image again after a MoveWindow that may change the size.
bool GetWindowImage(HWND window, Image* image) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  WindowRec* w = Find(s, window);
  if (!w || !image) return false;
  image->pixels = w->pixels.get();
  image->width = w->width;
  image->height = w->height;
  image->stride = w->width * 4;
  return true;
}

void Present(HWND window, int x, int y, int width, int height) {
#if KR_USER32_X11
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  WindowRec* w = Find(s, window);
  if (!w || !w->xwindow || !w->ximage) return;
  const int left = std::max(x, 0);
  const int top = std::max(y, 0);
  // Added in 64 bits so that a large x plus width cannot overflow. On a 100 x 100 window, x = -10
  // and width = 50 give left 0 and right 40: the part outside is cut off, not shifted in.
  const int right = static_cast<int>(std::min<int64_t>(int64_t{x} + width, w->width));
  const int bottom = static_cast<int>(std::min<int64_t>(int64_t{y} + height, w->height));
  if (left >= right || top >= bottom) return;
  GC gc = XCreateGC(s.display, w->xwindow, 0, nullptr);
  XPutImage(s.display, w->xwindow, gc, w->ximage, left, top, left, top, static_cast<unsigned>(right - left),
            static_cast<unsigned>(bottom - top));
  XFreeGC(s.display, gc);
  XFlush(s.display);
#else
  (void)window;
  (void)x;
  (void)y;
  (void)width;
  (void)height;
#endif
}

bool ReadWindowPixels(HWND window, std::vector<uint32_t>* pixels, int* width, int* height) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  WindowRec* w = Find(s, window);
  if (!w || !pixels || !width || !height) return false;
  *width = w->width;
  *height = w->height;
  const size_t count = static_cast<size_t>(w->width) * static_cast<size_t>(w->height);
#if KR_USER32_X11
  if (w->xwindow) {
    XSync(s.display, False);
    XImage* read = XGetImage(s.display, w->xwindow, 0, 0, static_cast<unsigned>(w->width),
                             static_cast<unsigned>(w->height), AllPlanes, ZPixmap);
    if (!read) return false;
    pixels->resize(count);
    // XGetPixel takes care of the server's byte order and row padding, so the result has the
    // memory image's layout; the OR supplies the alpha.
    for (int row = 0; row < w->height; ++row)
      for (int col = 0; col < w->width; ++col)
        (*pixels)[static_cast<size_t>(row) * static_cast<size_t>(w->width) + static_cast<size_t>(col)] =
            static_cast<uint32_t>(XGetPixel(read, col, row)) | kOpaqueBlack;
    XDestroyImage(read);
    return true;
  }
#endif
  pixels->assign(w->pixels.get(), w->pixels.get() + count);
  return true;
}

uint64_t GetWindowId(HWND window) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const WindowRec* w = Find(s, window);
  return w ? w->id : 0;
}

bool GetXWindow(HWND window, void** display, unsigned long* xwindow, unsigned long* visualId) {
#if KR_USER32_X11
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const WindowRec* w = Find(s, window);
  if (!w || !w->xwindow) return false;
  // Each output pointer may be null when the caller does not need that value.
  if (display) *display = s.display;
  if (xwindow) *xwindow = w->xwindow;
  if (visualId) *visualId = XVisualIDFromVisual(s.visual);
  return true;
#else
  (void)window;
  (void)display;
  (void)xwindow;
  (void)visualId;
  return false;
#endif
}

void SetScreenDpi(int dpi) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // Contexts keep no copy of the value, so those that already exist answer the new one too.
  s.dpi = dpi;
}

size_t LiveWindowCount() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.windows.size();
}

size_t LiveDcCount() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.dcs.size();
}

}  // namespace KrUser32
