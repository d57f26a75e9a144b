/*
 * Draws the framework's 2D scene with fixed-function OpenGL on Windows and sets up the one
 * rendering context shared by its window targets. The constructor finds a pixel format and creates
 * the context, and InitRenderContextInfo gives that format to a target and loads the GL state.
 * RenderStart makes the context current for a window target and RenderFinish presents the picture
 * and releases the context, so GL calls belong between the two. Shapes pass through display lists
 * and bitmaps through textures, both held in caches that RenderFinish purges from time to time.
 * Frames can nest: offscreen ones draw in the context of the window frame around them, and a
 * failed make-current marks the frame lost until the outermost frame ends.
 */
#include "Renderer/OpenGL/GLRenderer.h"

#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "Application/FrameworkApp.h"
#include "ObjectBase/Exception.h"
#include "Renderer/OpenGL/GLDeferredDeletion.h"
#include "Renderer/OpenGL/GLErrors.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"
#include "Skins/StringTable.h"
#include "mmsystem.h"

namespace ZQ {

namespace {

constexpr const char* kFile = "Renderer\\OpenGL\\GLRenderer";
constexpr DWORD kPopupWindow = 0x80880000;  // WS_POPUPWINDOW, not visible
constexpr DWORD kSwapCopy = PFD_SWAP_COPY;
constexpr DWORD kComposition = PFD_SUPPORT_COMPOSITION;
// The one advanced format taken for hardware despite its generic bit.
constexpr int32_t kHardwareFormatIndex = 14;
constexpr DWORD kHardwareFormatFlags = 0x8465;
constexpr int32_t kFailureTextLimit = 180;  // wide characters, the terminator included

// The English texts, used where the string table has none (or a failure
// format that cannot be formatted).
struct Text {
  const wchar* key;
  const wchar* english;
};
constexpr Text kCaption{u"GL_ERROR_CAPTION", u"OpenGL Error"};
constexpr Text kUpdateDriver{u"GL_ERROR_UPDATE_DRIVER",
                             u"Updating your video card driver, with the latest driver from the manufacturer of your "
                             u"video card, may solve this issue."};
constexpr Text kChoosePixelFormat{u"GL_ERROR_MESSAGE_CHOOSE_PIXEL_FORMAT", u"ChoosePixelFormat failed."};
constexpr Text kSetPixelFormat{u"GL_ERROR_MESSAGE_SET_PIXEL_FORMAT", u"SetPixelFormat failed."};
constexpr Text kCreateContext{u"GL_ERROR_MESSAGE_CREATE_CONTEXT", u"wglCreateContext failed."};
constexpr Text kGetProcAddress{u"GL_ERROR_MESSAGE_GET_PROC_ADDRESS",
                               u"wglGetProcAddress(\"wglGetExtensionsStringARB\") failed with error %d: %s."};
constexpr Text kMakeCurrent{u"GL_ERROR_MESSAGE_MAKE_CONTEXT_CURRENT", u"wglMakeCurrent failed with error %d: %s."};

// Falls back to the English text when there is no application, no string table or no entry for the
// key, so a failure during early start-up still has something to show.
WString Lookup(const Text& text) {
  WString out;
  if (LFrameworkApp* app = LFrameworkApp::GetApp())
    if (LStringTable* table = app->GetStringTable())
      if (table->GetString(text.key, out)) return out;
  return WString(text.english);
}

// The system's text of an error code ("" when it has none).
WString SystemText(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through this pointer, which is why the pointer's own address is passed. The text has to be
  // taken over before LocalFree releases it.
  LPWSTR buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0,
                                 nullptr);
  WString text;
  if (n > 0 && buffer) text.Assign(buffer, static_cast<int32_t>(n));
  if (buffer) LocalFree(buffer);
  return text;
}

void Color(const LColor& c) { glColor4f(c.r, c.g, c.b, c.a); }

// One axis of a stretched bitmap: source span [s0, s1] onto destination
// [d0, d1] as three bands, the outer two half a source pixel wide (in
// destination pixels) at the edge pixels' centres, the middle one mapped
// linearly between them. A span of one pixel or less is its centre.
void EdgeClampedBands(float s0, float s1, float d0, float d1, float s[4], float d[4]) {
  const float span = s1 - s0;
  const float half = span > 0 ? 0.5f * (d1 - d0) / span : 0.0f;
  d[0] = d0;
  d[1] = d0 + half;
  d[2] = d1 - half;
  d[3] = d1;
  if (span > 1.0f) {
    s[0] = s[1] = s0 + 0.5f;
    s[2] = s[3] = s1 - 0.5f;
  } else {
    s[0] = s[1] = s[2] = s[3] = (s0 + s1) / 2;
  }
}

// A quad of the surface texture (name 0) at (x, y): s across, t from t0 at
// the top to t1 at the bottom.
void SurfaceQuad(double s0, double s1, double t0, double t1, double x, double y, double w, double h) {
  glBegin(GL_QUADS);
  glTexCoord2d(s0, t0);
  glVertex2d(x, y);
  glTexCoord2d(s0, t1);
  glVertex2d(x, y + h);
  glTexCoord2d(s1, t1);
  glVertex2d(x + w, y + h);
  glTexCoord2d(s1, t0);
  glVertex2d(x + w, y);
  glEnd();
}

}  // namespace

// Fills in a translated format by hand instead of passing it to a printf function, so a bad
// translation cannot read arguments that are not there. It accepts %d once, %s once, in either
// order, and %% for a percent sign. Anything else after a percent sign, a second %d or a percent
// sign at the very end returns false and leaves out untouched; callers then format the English
// text.
bool detail::FormatGLFailure(const WString& format, int32_t code, const WString& systemText, WString& out) {
  const wchar* f = format.GetString();
  const int32_t length = format.GetLength();
  WString result;
  bool codeUsed = false, textUsed = false;
  for (int32_t i = 0; i < length; ++i) {
    if (f[i] != u'%') {
      result.AppendChar(f[i]);
      continue;
    }
    const wchar next = i + 1 < length ? f[i + 1] : 0;
    if (next == u'%') {
      result.AppendChar(u'%');
    } else if (next == u'd' && !codeUsed) {
      result.Append(WString::FromInt(code, 0));
      codeUsed = true;
    } else if (next == u's' && !textUsed) {
      result.Append(systemText);
      textUsed = true;
    } else {
      return false;
    }
    ++i;
  }
  // The limit counts the terminator, so a result of 200 characters is cut to 179 and one of 179 is
  // kept whole.
  out = result.GetLength() >= kFailureTextLimit ? result.Left(kFailureTextLimit - 1) : result;
  return true;
}

// ---- the drawing target

LGLRenderContextInfo::LGLRenderContextInfo(const RectT<LONG>& viewport, HWND window, int offscreen)
    : LRenderContextInfo(viewport, window, offscreen), deviceContext(GetDC(window)) {}

// The DC got in the constructor is held for the target's whole life, because RenderStart and
// SwapBuffers use it frame after frame; it is given back here.
LGLRenderContextInfo::~LGLRenderContextInfo() {
  if (deviceContext) ReleaseDC(window, deviceContext);
}

void LGLRenderContextInfo::SwapBuffers() {
  if (!offscreen) wglSwapLayerBuffers(deviceContext, WGL_SWAP_MAIN_PLANE);
}

// ---- construction

LGLRenderer::LGLRenderer(const RCPtr<LFontRenderer>& fonts, HWND target) : fontRenderer(fonts), window(target) {
  // Starting the interval now keeps the first finished frame from purging caches that have only
  // just begun to fill. The two texts below are looked up before anything can fail, since the
  // failure messages here and in later methods read them.
  lastPurge = Now();
  caption = Lookup(kCaption);
  updateDriver = Lookup(kUpdateDriver);
  auto fail = [this](const Text* message, int line) {
    if (message) {
      const WString text = Lookup(*message) + updateDriver;
      MessageBoxW(nullptr, text.GetString(), caption.GetString(), MB_OK | MB_ICONEXCLAMATION);
    }
    // Leaves the constructor by exception. The destructor does not run for an object whose
    // constructor throws, so whatever was acquired has to be released before fail is called.
    ThrowException<std::runtime_error>("ZQ::LGLRenderer::LGLRenderer", kFile, line);
  };

  PIXELFORMATDESCRIPTOR want{};
  want.nSize = sizeof(want);
  want.nVersion = 1;
  want.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_SWAP_COPY | PFD_DOUBLEBUFFER;
  want.iPixelType = PFD_TYPE_RGBA;
  want.cColorBits = 32;
  HDC windowDc = GetDC(window);
  pixelFormat = ChoosePixelFormat(windowDc, &want);
  if (pixelFormat == 0) {
    ReleaseDC(window, windowDc);
    fail(&kChoosePixelFormat, 144);
  }
  static const WCHAR kStatic[] = {'S', 'T', 'A', 'T', 'I', 'C', 0};
  // Windows lets a window's pixel format be set only once. The first format therefore goes to a
  // throwaway window, which leaves the real window free to take a different one from the extension
  // below.
  HWND temporary = CreateWindowExW(0, kStatic, nullptr, kPopupWindow, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (!temporary) {
    ReleaseDC(window, windowDc);
    fail(nullptr, 150);
  }
  HDC temporaryDc = GetDC(temporary);
  // Undoes what the set-up made before a failure throws.
  auto undo = [&] {
    // The order matters: the context is made not current before it is deleted, and the DC is
    // released before its window is destroyed. Clearing renderingContext keeps a dead handle out
    // of the member.
    wglMakeCurrent(nullptr, nullptr);
    if (renderingContext) wglDeleteContext(renderingContext);
    renderingContext = nullptr;
    ReleaseDC(temporary, temporaryDc);
    DestroyWindow(temporary);
    ReleaseDC(window, windowDc);
  };
  if (!SetPixelFormat(temporaryDc, pixelFormat, &want)) {
    undo();
    fail(&kSetPixelFormat, 161);
  }
  renderingContext = wglCreateContext(temporaryDc);
  if (!renderingContext) {
    undo();
    fail(&kCreateContext, 171);
  }
  DescribePixelFormat(temporaryDc, pixelFormat, sizeof(descriptor), &descriptor);
  doubleBuffered = (descriptor.dwFlags & PFD_DOUBLEBUFFER) != 0;
  // A format that also supports composition is not counted as copying, even with the swap-copy bit
  // set. This flag later decides in RenderFinish between swapping the buffers and copying the back
  // buffer to the front.
  swapCopies = (descriptor.dwFlags & kSwapCopy) != 0 && (descriptor.dwFlags & kComposition) == 0;
  // wglGetProcAddress finds extension functions only while a context is current, so this has to
  // come before LoadWGLExtensions.
  wglMakeCurrent(temporaryDc, renderingContext);

  // The extension is asked only when the plain format is not both double-buffered and copying on
  // swap. If the extension is missing, finds no format or offers only a generic one, the context
  // made above stays in use.
  if (!(doubleBuffered && swapCopies) && LoadWGLExtensions(temporaryDc, "WGL_ARB_pixel_format")) {
    auto choose = reinterpret_cast<PFNWGLCHOOSEPIXELFORMATARBPROC>(wglGetProcAddress("wglChoosePixelFormatARB"));
    const int attributes[] = {WGL_DRAW_TO_WINDOW_ARB, 1, WGL_PIXEL_TYPE_ARB,  WGL_TYPE_RGBA_ARB, WGL_DOUBLE_BUFFER_ARB,
                              1, WGL_SWAP_METHOD_ARB, WGL_SWAP_COPY_ARB, 0};
    int formats[64] = {};
    UINT count = 0;
    if (choose && choose(windowDc, attributes, nullptr, 64, formats, &count) && count > 0) {
      const int32_t advanced = formats[0];
      PIXELFORMATDESCRIPTOR described{};
      DescribePixelFormat(windowDc, advanced, sizeof(described), &described);
      if (described.dwFlags == kHardwareFormatFlags && advanced == kHardwareFormatIndex)
        described.dwFlags &= ~static_cast<DWORD>(PFD_GENERIC_FORMAT);
      if (!(described.dwFlags & PFD_GENERIC_FORMAT)) {
        if (!SetPixelFormat(windowDc, advanced, &described)) {
          undo();
          fail(&kSetPixelFormat, 247);
        }
        // The replacement is created before the old context is given up, so a failure here leaves
        // renderingContext valid. The descriptor, format index and flags change together with the
        // context, because InitRenderContextInfo has to give each target the format the context
        // was made with.
        if (HGLRC context = wglCreateContext(windowDc)) {
          wglMakeCurrent(nullptr, nullptr);
          wglDeleteContext(renderingContext);
          renderingContext = context;
          descriptor = described;
          pixelFormat = advanced;
          doubleBuffered = (described.dwFlags & PFD_DOUBLEBUFFER) != 0;
          swapCopies = (described.dwFlags & kSwapCopy) != 0;
        }
      }
    }
  }
  wglMakeCurrent(nullptr, nullptr);
  ReleaseDC(temporary, temporaryDc);
  DestroyWindow(temporary);
  ReleaseDC(window, windowDc);
}

LGLRenderer::~LGLRenderer() {
  // The context is deleted before the caches are emptied. The handle itself is kept until Forget
  // has used it to find what was waiting for this context, and is cleared only then.
  wglMakeCurrent(nullptr, nullptr);
  if (renderingContext) wglDeleteContext(renderingContext);
  // The context took its lists and textures with it: what the caches still
  // hold, and what waited for the context, is only forgotten.
  auto drop = [](auto& cache) { cache.Purge(static_cast<int>(cache.GetUseCounter() + 1)); };
  drop(textures);
  drop(filledPolygons);
  drop(polygonOutlines);
  drop(lineSegments);
  drop(polylines);
  drop(colorRects);
  GLDeferredDeletion::Forget(renderingContext);
  renderingContext = nullptr;
}

// Tells whether the driver lists a WGL extension; a context has to be current. The list is
// separated by spaces, so an empty name or one containing a space cannot be a single entry and is
// refused. When the list function itself cannot be found, the user gets a message and the answer
// is false.
bool LGLRenderer::LoadWGLExtensions(HDC dc, const char* name) {
  if (!name || !*name || std::strchr(name, ' ')) return false;
  auto getExtensions =
      reinterpret_cast<PFNWGLGETEXTENSIONSSTRINGARBPROC>(wglGetProcAddress("wglGetExtensionsStringARB"));
  if (!getExtensions) {
    const DWORD code = GetLastError();
    const WString system = SystemText(code);
    WString text;
    if (!detail::FormatGLFailure(Lookup(kGetProcAddress) + updateDriver, static_cast<int32_t>(code), system, text))
      detail::FormatGLFailure(WString(kGetProcAddress.english) + WString(kUpdateDriver.english),
                              static_cast<int32_t>(code), system, text);
    MessageBoxW(nullptr, text.GetString(), caption.GetString(), MB_OK);
    return false;
  }
  const char* list = getExtensions(dc);
  if (!list) return false;
  const size_t n = std::strlen(name);
  // Whole words are compared, since one extension's name can begin another's: WGL_ARB_pixel_format
  // is also found inside WGL_ARB_pixel_format_float, where the next character is an underscore, so
  // the search goes on. The character before a match is read only when the match is not at the
  // start of the list.
  for (const char* at = std::strstr(list, name); at; at = std::strstr(at + 1, name)) {
    const bool starts = at == list || at[-1] == ' ';
    const bool ends = at[n] == ' ' || at[n] == 0;
    if (starts && ends) return true;
  }
  return false;
}

void LGLRenderer::ReportMakeCurrentFailure() {
  // Shown once per renderer, not once per frame. The flag is set before the box opens because
  // MessageBoxW runs its own message loop, and a repaint handled there could fail and come back
  // here.
  if (makeCurrentReported) return;
  makeCurrentReported = true;
  // Read before anything else is called, since the lookups that follow could replace the thread's
  // last error.
  const DWORD code = GetLastError();
  const WString system = SystemText(code);
  WString text;
  if (!detail::FormatGLFailure(Lookup(kMakeCurrent) + updateDriver, static_cast<int32_t>(code), system, text))
    detail::FormatGLFailure(WString(kMakeCurrent.english) + WString(kUpdateDriver.english),
                            static_cast<int32_t>(code), system, text);
  MessageBoxW(nullptr, text.GetString(), caption.GetString(), MB_OK);
}

uint32_t LGLRenderer::Now() const {
  if (LFrameworkApp* app = LFrameworkApp::GetApp()) return static_cast<uint32_t>(app->GetMilliseconds());
  return static_cast<uint32_t>(timeGetTime());
}

// ---- text metrics

ZQRESULT LGLRenderer::GetFontMetrics(const ConstRCPtr<LFont>& font, int* lineHeight, int* ascent, int* descent) {
  // Without a font renderer the results are zeroed, so a caller that ignores the failure code
  // still reads defined values. Null pointers are skipped in that case.
  if (fontRenderer) return fontRenderer->GetFontMetrics(font, lineHeight, ascent, descent);
  if (lineHeight) *lineHeight = 0;
  if (ascent) *ascent = 0;
  if (descent) *descent = 0;
  return ZQ_E_FAIL;
}

RectT<float> LGLRenderer::MeasureText(const WString& text, const ConstRCPtr<LFont>& font) {
  if (!fontRenderer) return RectT<float>();
  return fontRenderer->MeasureText(text, font);
}

// ---- targets, frames and state

ZQRESULT LGLRenderer::InitRenderContextInfo(const RectT<LONG>& viewport, HWND target, int offscreen,
                                            RCPtr<LRenderContextInfo>* context) {
  // The target is handed to the caller before its pixel format is set, so the caller's pointer is
  // already filled if the failure below throws. If the context cannot be made current, the size
  // limits are not read and the GL state is not set, yet the result is still ZQ_S_OK.
  RCPtr<LGLRenderContextInfo> made(new LGLRenderContextInfo(viewport, target, offscreen));
  if (context) *context = RCPtr<LRenderContextInfo>(made.Get());
  PIXELFORMATDESCRIPTOR format{};
  format.nSize = sizeof(format);
  format.nVersion = 1;
  if (!SetPixelFormat(made->deviceContext, pixelFormat, &format)) {
    const WString text = Lookup(kSetPixelFormat) + updateDriver;
    MessageBoxW(nullptr, text.GetString(), caption.GetString(), MB_OK | MB_ICONEXCLAMATION);
    ThrowException<std::runtime_error>("ZQ::LGLRenderer::InitRenderContextInfo", kFile, 334);
  }
  if (wglMakeCurrent(made->deviceContext, renderingContext)) {
    GLDeferredDeletion::RunPending(renderingContext);
    GLint dims[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    made->maxWidth = dims[0];
    made->maxHeight = dims[1];
    InitGLState();
    // Current only inside frames.
    wglMakeCurrent(nullptr, nullptr);
  }
  return ZQ_S_OK;
}

// GL state belongs to the context, not to the window, so these values stay across frames and
// targets until something changes them. Other methods lean on them: SetScissor needs the scissor
// test on, CopySurface puts this blend function back, and the transforms expect the modelview
// matrix to be selected.
void LGLRenderer::InitGLState() {
  glClearColor(0, 0, 0, 0);
  glColor4f(1, 1, 1, 1);
  glDisable(GL_LIGHTING);
  glDisable(GL_DITHER);
  glDisable(GL_DEPTH_TEST);
  glShadeModel(GL_SMOOTH);
  glDisable(GL_CULL_FACE);
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
  glHint(GL_POLYGON_SMOOTH_HINT, GL_NICEST);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glEnable(GL_ALPHA_TEST);
  glAlphaFunc(GL_GREATER, 1.0f / 255.0f);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glEnable(GL_POINT_SMOOTH);
  glEnable(GL_LINE_SMOOTH);
  glDisable(GL_POLYGON_SMOOTH);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glEnable(GL_SCISSOR_TEST);
}

ZQRESULT LGLRenderer::SetViewport(const RectT<LONG>& viewport) {
  LRenderer::SetViewport(viewport);
  if (!Drawing()) return ZQ_S_OK;
  glViewport(viewport.x, viewport.y, viewport.width, viewport.height);
  GLint read[4] = {0, 0, 0, 0};
  // The size is read back because GL silently limits a viewport to its maximum dimensions; the
  // projection then fits what was really set. glOrtho gets the height as its bottom, so one unit
  // is one pixel, y runs downward and (0, 0) is the top left corner. The modelview matrix is
  // selected again because Translate and the matrix push in RenderStart act on the selected one.
  glGetIntegerv(GL_VIEWPORT, read);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, read[2], read[3], 0, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  return ZQ_S_OK;
}

ZQRESULT LGLRenderer::RenderStart(const RCPtr<LRenderContextInfo>& context) {
  LRenderer::RenderStart(context);
  auto* target = dynamic_cast<LGLRenderContextInfo*>(context.Get());
  // Only an outermost frame clears the mark. Frames nested in a lost one find it still set and do
  // not try to make the context current again.
  if (GetContextDepth() == 1) frameLost = false;
  if (target && !target->offscreen && !frameLost && !wglMakeCurrent(target->deviceContext, renderingContext)) {
    // Nothing is drawn this frame; painting never throws for it.
    ReportMakeCurrentFailure();
    frameLost = true;
  } else if (target && !target->offscreen && !frameLost) {
    // What was released while the context was not current.
    GLDeferredDeletion::RunPending(renderingContext);
    if (fontRenderer)
      if (auto* glyphs = dynamic_cast<LGLGlyphRenderer*>(fontRenderer->GetGlyphProcessor().Get()))
        glyphs->DeleteReleasedTextures();
  }
  SetViewport(context->viewport);
  if (Drawing()) glPushMatrix();
  return ZQ_S_OK;
}

ZQRESULT LGLRenderer::RenderFinish(const RCPtr<LRenderContextInfo>& context) {
  auto* target = dynamic_cast<LGLRenderContextInfo*>(context.Get());
  // Only the innermost open frame is presented. If the context passed in is not on top of the
  // stack, no GL work is done for it and only the base class's bookkeeping runs.
  const bool ours = !contexts.empty() && contexts.back() == context;
  const bool outermost = ours && contexts.size() == 1;
  const bool drawing = ours && Drawing();
  bool purgeDue = false;
  uint32_t now = 0;
  // Only a window frame has made the context current: an outermost
  // offscreen frame leaves the purge to the next window frame.
  if (outermost && drawing && target && !target->offscreen) {
    now = Now();
    // The unsigned subtraction stays right when the millisecond counter wraps: with lastPurge at
    // 4294967000 and now at 500 the difference is 796.
    purgeDue = static_cast<uint32_t>(now - lastPurge) > kPurgeIntervalMs;
  }
  if (drawing) {
    DrainGLErrors();
    glPopMatrix();
    if (!target || target->offscreen) {
      glFlush();
    } else {
      // Three ways to show a window frame: a single-buffered one is only flushed, a swap that
      // copies leaves the back buffer intact and is used directly, and otherwise the back buffer
      // is copied to the front by hand, so its contents are still there for the next frame.
      if (!doubleBuffered) {
        glFlush();
      } else if (swapCopies) {
        target->SwapBuffers();
      } else {
        glFlush();
        CopyChangedRegions(GL_BACK, GL_FRONT, GL_COLOR);
      }
      DrainGLErrors();
    }
    // The lists and textures the purge drops are deleted in the context,
    // so it runs before the context is released.
    if (purgeDue) {
      lastPurge = now;
      PurgeCaches();
    }
    if (target && !target->offscreen) wglMakeCurrent(nullptr, nullptr);
  }
  LRenderer::RenderFinish(context);
  if (!contexts.empty()) {
    // The outer frame goes on with its own viewport and projection.
    SetViewport(contexts.back()->viewport);
  } else {
    frameLost = false;
  }
  return ZQ_S_OK;
}

// Copies the whole viewport from one buffer to the other, not a list of regions. The matrices,
// buffer selection, logic operation and raster position it changes are put back, because the
// scene's own state has to outlive the copy.
void LGLRenderer::CopyChangedRegions(GLenum readBuffer, GLenum drawBuffer, GLenum type) {
  GLint savedRead = 0, savedDraw = 0;
  glGetIntegerv(GL_READ_BUFFER, &savedRead);
  glGetIntegerv(GL_DRAW_BUFFER, &savedDraw);
  glReadBuffer(readBuffer);
  glDrawBuffer(drawBuffer);
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  gluOrtho2D(0, viewport[2], 0, viewport[3]);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  GLdouble raster[4] = {0, 0, 0, 1};
  glGetDoublev(GL_CURRENT_RASTER_POSITION, raster);
  glRasterPos4d(0, 0, 0, 1);
  GLint logicOp = GL_COPY;
  glGetIntegerv(GL_LOGIC_OP_MODE, &logicOp);
  glLogicOp(GL_COPY);
  glCopyPixels(0, 0, viewport[2], viewport[3], type);
  DrainGLErrors();
  glLogicOp(static_cast<GLenum>(logicOp));
  // The saved raster position is in window coordinates, so it is set while the one-unit-per-pixel
  // projection is still loaded. After the matrices are popped, the scene's transform would be
  // applied to it.
  glRasterPos4dv(raster);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glReadBuffer(static_cast<GLenum>(savedRead));
  glDrawBuffer(static_cast<GLenum>(savedDraw));
}

void LGLRenderer::PurgeCaches() {
  // Each cache is purged against the use counter noted at the previous purge, and only then is the
  // present counter noted. With 500 noted last time and 800 now, Purge gets 500 and the next one
  // will get 800; in the reverse order it would get 800 at once.
  auto purge = [](auto& cache) {
    cache.Purge(cache.GetPurgeMark());
    cache.SetPurgeMark(static_cast<int>(cache.GetUseCounter()));
  };
  purge(textures);
  purge(filledPolygons);
  purge(polygonOutlines);
  purge(lineSegments);
  purge(polylines);
  purge(colorRects);
}

void LGLRenderer::SetClipRect(const RectT<double>& clip) {
  LRenderer::SetClipRect(clip);
  LRenderContextInfo* context = GetCurrentContext();
  if (!context || !Drawing()) return;
  const PointT<double>& offset = context->state.offset;
  // The clip is given in local coordinates. GL does not apply the modelview matrix to the scissor
  // box, so the accumulated offset is added by hand.
  SetScissor(RectT<double>(clip.x + offset.x, clip.y + offset.y, clip.width, clip.height));
}

void LGLRenderer::SetScissor(const RectT<double>& rect) {
  LRenderContextInfo* context = GetCurrentContext();
  if (!context) return;
  const int64_t viewportWidth = context->viewport.width;
  const int64_t viewportHeight = context->viewport.height;
  // Rounded half away from zero in 64 bits (the unbounded clip reaches
  // +-5e15), then clamped to what a 32-bit box holds.
  auto round = [](double v) -> int64_t {
    // The limit leaves room for the sums below: -4e18 plus -4e18 still fits in 64 bits. A NaN
    // fails the first comparison and becomes the lower limit, because converting it to an integer
    // would be undefined.
    constexpr double kLimit = 4.0e18;
    if (!(v >= -kLimit)) return static_cast<int64_t>(-kLimit);
    if (v > kLimit) return static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(v < 0.0 ? v - 0.5 : v + 0.5);
  };
  int64_t x = round(rect.x);
  // GL counts the scissor box from the bottom, the renderer from the top. In a viewport 600 high,
  // a rectangle at y 20 with height 50 starts at 600 - 70 = 530.
  int64_t y = round(static_cast<double>(viewportHeight) - (rect.y + rect.height));
  int64_t w = round(rect.width);
  int64_t h = round(rect.height);
  // Moving a negative origin to zero takes the same amount off the size, so the far edge stays
  // put: x -30 with width 100 becomes x 0 with width 70.
  if (x < 0) {
    w += x;
    x = 0;
  }
  if (y < 0) {
    h += y;
    y = 0;
  }
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // An empty box is replaced by a single pixel just right of the viewport, for example (800, 0, 1,
  // 1) when it is 800 wide. Below, the sizes are limited so that origin plus size does not pass
  // the 32-bit maximum.
  if (w < 1 || h < 1 || x > kMax || y > kMax) {
    glScissor(static_cast<GLint>(std::min(viewportWidth, kMax)), 0, 1, 1);
    return;
  }
  w = std::min(w, kMax - x);
  h = std::min(h, kMax - y);
  glScissor(static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(w), static_cast<GLsizei>(h));
}

void LGLRenderer::Translate(const PointT<double>& delta) {
  LRenderer::Translate(delta);
  // The base class call and the GL matrix have to move together: vertices follow the matrix, while
  // the scissor boxes are computed from state.offset.
  if (!Drawing() || (delta.x == 0.0 && delta.y == 0.0)) return;
  glTranslatef(static_cast<float>(delta.x), static_cast<float>(delta.y), 0.0f);
}

// ---- drawing

void LGLRenderer::DrawText(const WString& text, const ConstRCPtr<LFont>& font, const PointT<LONG>& position,
                           const LColor& colour) {
  if (!fontRenderer || text.IsEmpty() || !Drawing()) return;
  Color(colour);
  const PointT<double> at(position.x, position.y);
  // The text is placed by moving the origin and moving it back. Going through Translate rather
  // than GL alone keeps state.offset in step while the glyphs are drawn.
  Translate(at);
  // From the first character, no width limit, bounds, upload and drawing.
  constexpr int kDrawGlyphs = 15;
  fontRenderer->RenderText(text, font, fontRenderer->GetGlyphProcessor().Get(), 0, 0.0f, kDrawGlyphs);
  Translate(PointT<double>(-at.x, -at.y));
}

void LGLRenderer::DrawRect(const RectT<LONG>& rect, const LColor& colour, float lineWidth) {
  if (!Drawing()) return;
  glLineWidth(lineWidth);
  Color(colour);
  RectT<double> r(rect.x, rect.y, rect.width, rect.height);
  r.NormalizeToPixels();
  glBegin(GL_LINE_STRIP);
  glVertex2d(r.x, r.y);
  glVertex2d(r.x + r.width, r.y);
  glVertex2d(r.x + r.width, r.y + r.height);
  glVertex2d(r.x, r.y + r.height);
  glVertex2d(r.x, r.y);
  glEnd();
}

void LGLRenderer::FillRect(const RectT<LONG>& rect, const LColor& colour, bool blend) {
  LRenderContextInfo* context = GetCurrentContext();
  if (!Drawing()) return;
  // Blending draws a quad, which mixes with what is there and follows the current matrix. Without
  // it the rectangle is cleared, which replaces the pixels.
  if (blend) {
    Color(colour);
    glDisable(GL_TEXTURE_2D);
    RectT<double> r(rect.x, rect.y, rect.width, rect.height);
    r.NormalizeToPixels();
    glBegin(GL_QUADS);
    glVertex2d(r.x, r.y);
    glVertex2d(r.x + r.width, r.y);
    glVertex2d(r.x + r.width, r.y + r.height);
    glVertex2d(r.x, r.y + r.height);
    glEnd();
    return;
  }
  // The rectangle itself is the scissor box for the clear; the clip's box
  // is set again afterwards.
  const RenderState& state = context->state;
  SetScissor(RectT<double>(rect.x + state.offset.x, rect.y + state.offset.y, rect.width, rect.height));
  glClearColor(colour.r, colour.g, colour.b, colour.a);
  // A clear ignores the matrix, blending and the alpha test; the scissor box alone bounds it. The
  // pixels therefore take the colour exactly, alpha included, even when it is fully transparent.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  SetScissor(RectT<double>(state.clip.x + state.offset.x, state.clip.y + state.offset.y, state.clip.width,
                           state.clip.height));
}

void LGLRenderer::DrawLine(const PointT<float>& from, const PointT<float>& to, const LColor& colour, float width) {
  if (!Drawing()) return;
  glLineWidth(width);
  Color(colour);
  glBegin(GL_LINES);
  glVertex2d(from.x, from.y);
  glVertex2d(to.x, to.y);
  glEnd();
}

// Draws a shape directly or through a cached display list. Uncached, the old entry is dropped and
// emit draws at once. Cached, an existing list is replayed without running emit; otherwise emit is
// recorded into a new list, which is then called. If recording cannot start, the same emit call
// draws straight to the target. Whatever emit issues is frozen in the list until the entry is
// dropped, so it should depend only on what the changed flag covers.
template <class Cache, class Shape, class Emit>
void LGLRenderer::DrawThroughList(Cache& cache, Shape& shape, bool keepCached, bool changed, Emit emit) {
  if (!keepCached) {
    cache.ResetEntry(shape);
    emit();
    return;
  }
  RCPtr<LGLDisplayList>& entry = cache.GetEntry(shape, changed);
  if (entry) {
    entry->CallLists(0, 1);
    return;
  }
  entry = LGLDisplayList::Create(1);
  RCPtr<LGLDisplayList> list = entry;
  const bool compiling = list->BeginCompile(0) == ZQ_S_OK;
  emit();
  if (!compiling) return;  // drawn directly
  if (glIsList(static_cast<GLuint>(list->GetListBase()))) glEndList();
  DrainGLErrors();
  list->CallLists(0, 1);
}

void LGLRenderer::DrawShape(Geometry kind, PolylineT<float>& shape, const LColor& colour,
                            const PointT<float>& origin, const PointT<float>& scale, bool keepCached) {
  if (!Drawing()) return;
  glPushMatrix();
  // Origin, scale and colour are set outside emit, so they are not recorded: one cached list can
  // be drawn again at another place, size or colour.
  glTranslatef(origin.x, origin.y, 0.0f);
  glScalef(scale.x, scale.y, 1.0f);
  Color(colour);
  if (kind != Geometry::kOutline) glDisable(GL_TEXTURE_2D);
  if (kind == Geometry::kOutline) glLineWidth(shape.GetLineWidth());
  bool changed = false;
  // Only a cached draw consumes the changed flag. An uncached one leaves it set, so the next
  // cached draw still sees the change.
  if (keepCached) {
    changed = shape.IsChanged();
    shape.SetChanged(false);
  }
  const bool polygon = kind == Geometry::kOutline || kind == Geometry::kFill;
  ShapeCache& cache = kind == Geometry::kSegments   ? lineSegments
                      : kind == Geometry::kPolyline ? polylines
                      : kind == Geometry::kOutline  ? polygonOutlines
                                                    : filledPolygons;
  // Example: a changed shape is filled first, which clears the flag. A following DrawPolygon then
  // finds it unchanged and would replay the old outline, had the fill not dropped that list here.
  ShapeCache& sibling = kind == Geometry::kOutline ? filledPolygons : polygonOutlines;
  // Outlines and fills share the one flag: whichever sees it first drops
  // both lists; an uncached draw drops both too.
  if (polygon && (changed || !keepCached)) sibling.ResetEntry(shape);
  auto emit = [&] {
    switch (kind) {
      case Geometry::kSegments:
      case Geometry::kPolyline:
        // This width is recorded with the list, unlike the outline's, which is set before the list
        // is called on each draw.
        glLineWidth(shape.GetLineWidth());
        glEnableClientState(GL_VERTEX_ARRAY);
        // Client-state calls run at once even while a list is being recorded, and glDrawArrays
        // copies the points into the list at that moment. The list thus needs neither the array
        // nor the pointer when it is replayed.
        glVertexPointer(2, GL_FLOAT, 0, shape.GetPoints());
        glDrawArrays(kind == Geometry::kSegments ? GL_LINES : GL_LINE_STRIP, 0, shape.GetCount());
        glDisableClientState(GL_VERTEX_ARRAY);
        break;
      case Geometry::kOutline: {
        glBegin(GL_LINE_STRIP);
        const PointT<float>* p = shape.GetPoints();
        for (int i = 0; i < shape.GetCount(); ++i) glVertex2f(p[i].x, p[i].y);
        glEnd();
        break;
      }
      case Geometry::kFill:
        tessellator.Fill(shape);
        break;
    }
  };
  DrawThroughList(cache, shape, keepCached, changed, emit);
  glPopMatrix();
}

void LGLRenderer::DrawLineSegments(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                                   const PointT<float>& scale, bool keepCached) {
  DrawShape(Geometry::kSegments, points, colour, origin, scale, keepCached);
}

void LGLRenderer::DrawPolyline(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                               const PointT<float>& scale, bool keepCached) {
  DrawShape(Geometry::kPolyline, points, colour, origin, scale, keepCached);
}

void LGLRenderer::DrawPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                              const PointT<float>& scale, bool keepCached) {
  DrawShape(Geometry::kOutline, points, colour, origin, scale, keepCached);
}

void LGLRenderer::FillPolygon(PolylineT<float>& points, const LColor& colour, const PointT<float>& origin,
                              const PointT<float>& scale, bool keepCached) {
  DrawShape(Geometry::kFill, points, colour, origin, scale, keepCached);
}

void LGLRenderer::FillColorRects(ColorRectListT<float>& list, const PointT<double>& origin, bool cacheable) {
  if (!Drawing()) return;
  glPushMatrix();
  glTranslatef(static_cast<float>(origin.x), static_cast<float>(origin.y), 0.0f);
  bool changed = false;
  if (cacheable) {
    changed = list.IsChanged();
    list.SetChanged(false);
  }
  // Unlike the shapes above, the colours and the scale are used inside emit and become part of the
  // list. Only the origin stays outside and can differ between draws of the same list.
  DrawThroughList(colorRects, list, cacheable, changed, [&] {
    const RectT<float>* rects = list.GetRects();
    const uint32_t* colours = list.GetColors();
    const float sx = list.GetScaleX(), sy = list.GetScaleY();
    // Last to first: the first rectangle ends on top.
    for (int i = list.GetCount() - 1; i >= 0; --i) {
      const RectT<float> scaled(rects[i].x * sx, rects[i].y * sy, rects[i].width * sx, rects[i].height * sy);
      LColor c;
      c.FromARGB(colours[i]);
      // The blended path is needed here: its vertices follow the origin translated above. The
      // clearing path would place its box from state.offset, which does not contain that origin.
      FillRect(scaled.ToLong(), c, true);
    }
  });
  glPopMatrix();
}

void LGLRenderer::DrawBitmap(const ConstRCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, int resizeType) {
  // Checked before Drawing(), so a null bitmap is reported even when nothing would be drawn.
  if (!bitmap)
    ThrowFailedResult(ZQ_E_INVALIDARG, "ZQ::LGLRenderer::DrawBitmap", kFile, 1102);
  if (!Drawing()) return;
  const LBitmap::Rect& source = bitmap->GetRect();
  RCPtr<LGLTexture>& entry = textures.GetEntry(bitmap, false);
  // The texture is loaded again when the cache has none, when it has no name yet, or when GL no
  // longer knows the name. glIsTexture needs a current context, which is why the Drawing() test
  // comes first.
  if (!entry || entry->GetName() == -1 || !glIsTexture(static_cast<GLuint>(entry->GetName()))) {
    entry = RCPtr<LGLTexture>(new LGLTexture());
    entry->LoadFromBitmap(bitmap);
  }
  RCPtr<LGLTexture> texture = entry;
  glColor4f(1, 1, 1, 1);
  // At equal sizes each mode would give the same single quad, so the plain path is taken. An
  // unknown resizeType is therefore rejected only when the sizes differ.
  if (source.width == destination.width && source.height == destination.height) resizeType = 0;
  const float src[4] = {static_cast<float>(source.x), static_cast<float>(source.y),
                        static_cast<float>(source.x + source.width), static_cast<float>(source.y + source.height)};
  auto quad = [&](double left, double top, double right, double bottom) {
    const float dst[4] = {static_cast<float>(left), static_cast<float>(top), static_cast<float>(right),
                          static_cast<float>(bottom)};
    texture->DrawQuad(src, dst);
  };
  const double dx = destination.x, dy = destination.y;
  switch (resizeType) {
    case 0:
      if (source.width == destination.width && source.height == destination.height) {
        quad(dx, dy, dx + destination.width, dy + destination.height);
      } else {
        // Stretched, linear filtering would blend the pixels around the
        // rectangle into its edges (a neighbouring image of the same
        // texture, or the texture's empty padding). The edge pixels are
        // clamped instead: the outer half source pixel on each side is drawn
        // with the edge pixel's centre, the rest mapped as one quad would.
        float sx[4], dxs[4], sy[4], dys[4];
        EdgeClampedBands(src[0], src[2], static_cast<float>(dx), static_cast<float>(dx + destination.width), sx, dxs);
        EdgeClampedBands(src[1], src[3], static_cast<float>(dy), static_cast<float>(dy + destination.height), sy, dys);
        float parts[9][4], ats[9][4];
        const float* partList[9];
        const float* atList[9];
        int n = 0;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) {
            // Bands without area are left out. A source one pixel wide and high has empty middle
            // bands and leaves four quads of the nine; a destination of zero or negative size
            // leaves none.
            if (!(dxs[i + 1] > dxs[i]) || !(dys[j + 1] > dys[j])) continue;
            const float part[4] = {sx[i], sy[j], sx[i + 1], sy[j + 1]};
            const float at[4] = {dxs[i], dys[j], dxs[i + 1], dys[j + 1]};
            std::copy(part, part + 4, parts[n]);
            std::copy(at, at + 4, ats[n]);
            partList[n] = parts[n];
            atList[n] = ats[n];
            ++n;
          }
        texture->DrawQuads(partList, atList, n);
      }
      break;
    case 1: {
      // A bitmap of no size would tile forever: it draws nothing.
      if (destination.width <= 0 || destination.height <= 0 || source.width <= 0 || source.height <= 0) break;
      const double right = dx + destination.width, bottom = dy + destination.height;
      // Tiles are drawn whole, and the last ones may reach past the destination: 32-pixel tiles
      // over a width of 100 start at 0, 32, 64 and 96 and end at 128. Only the scissor box cuts
      // them.
      for (double x = dx; x < right; x += source.width)
        for (double y = dy; y < bottom; y += source.height) quad(x, y, x + source.width, y + source.height);
      break;
    }
    case 2: {
      // The offset is cut toward zero to stay on whole pixels: 50 in 101 starts at 25. A bitmap
      // larger than the destination gets a negative offset and hangs over on both sides.
      const double x = dx + static_cast<int32_t>((destination.width - source.width) / 2);
      const double y = dy + static_cast<int32_t>((destination.height - source.height) / 2);
      quad(x, y, x + source.width, y + source.height);
      break;
    }
    default:
      ThrowException<std::logic_error>("ZQ::LGLRenderer::DrawBitmap", kFile, 1152,
                                       "Invalid ResizeType passed to DrawBitmap!");
  }
}

ZQRESULT LGLRenderer::DrawSurface(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                                  const RectT<LONG>& sourceRect) {
  auto* surface = dynamic_cast<LGLRenderContextInfo*>(source.Get());
  if (!surface || !surface->offscreen) return ZQ_E_INVALIDARG;
  if (!Drawing()) return ZQ_S_OK;
  // FillRect's blended path and the shapes other than outlines switch texturing off and leave it
  // off, so it is switched on again here.
  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, 0);
  glColor4f(1, 1, 1, 1);
  const double w = surface->viewport.width, h = surface->viewport.height;
  const double s0 = sourceRect.x / w, s1 = (sourceRect.x + sourceRect.width) / w;
  // Texture rows count from the bottom, source rows from the top. With a surface 200 high and a
  // source rectangle at y 50 with height 100, t runs from 0.75 at the top to 0.25 at the bottom.
  const double t0 = (h - sourceRect.y) / h, t1 = (h - sourceRect.y - sourceRect.height) / h;
  const PointT<LONG> size = PointT<double>(sourceRect.width, sourceRect.height).Round();
  SurfaceQuad(s0, s1, t0, t1, destination.x, destination.y, size.x, size.y);
  return ZQ_S_OK;
}

ZQRESULT LGLRenderer::CopySurface(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination) {
  auto* surface = dynamic_cast<LGLRenderContextInfo*>(source.Get());
  if (!surface || !surface->offscreen) return ZQ_E_INVALIDARG;
  // Opens a frame on the source itself, so the copy uses that surface's viewport and a clip of its
  // full bounds. PopState has to come before RenderFinish, which closes this frame and sets the
  // outer frame's viewport again.
  RenderStart(source);
  const RectT<LONG>& v = surface->viewport;
  const RectT<double> bounds(v.x, v.y, v.width, v.height);
  PushClip(bounds, bounds, RCPtr<LStencil>(), false);
  if (Drawing()) {
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
    glColor4f(1, 1, 1, 1);
    const double w = v.width, h = v.height;
    // Replaces the destination pixels, alpha included, instead of mixing with them. The usual
    // blend function is put back straight after the quad because later drawing relies on it
    // without setting it.
    glBlendFunc(GL_ONE, GL_ZERO);
    SurfaceQuad(v.x / w, (v.x + w) / w, 1, 0, destination.x, destination.y, w, h);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  }
  PopState();
  RenderFinish(source);
  return ZQ_S_OK;
}

}  // namespace ZQ
