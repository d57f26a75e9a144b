// The WGL stand-in on offscreen device contexts: the pixel-format table and
// the choice from it, contexts drawing with OpenGL 1.1 and read back, swaps
// that keep or lose the back buffer, the two extension functions, and the
// failures tests arm.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "kr_user32.h"
#include "kr_wgl.h"
#include "winerror.h"

namespace {

// What the OpenGL renderer asks for: a double-buffered, swap-copying RGBA
// window format of 32 colour bits.
PIXELFORMATDESCRIPTOR RendererRequest() {
  // Value-initialisation leaves every field not set below at zero, cDepthBits included. The tests
  // rely on that zero: a surplus depth buffer loses to a format without one.
  PIXELFORMATDESCRIPTOR p{};
  p.nSize = sizeof(p);
  p.nVersion = 1;
  p.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_SWAP_COPY | PFD_DOUBLEBUFFER;
  p.iPixelType = PFD_TYPE_RGBA;
  p.cColorBits = 32;
  return p;
}

// Builds one row for KrWgl::SetPixelFormatTable. Only the totals are filled in; the red, green and
// blue bit counts and the shifts stay zero, so such rows suit tests of the choice, not tests that
// look at single channels.
PIXELFORMATDESCRIPTOR Entry(DWORD flags, BYTE colourBits, BYTE alphaBits = 0, BYTE depthBits = 0) {
  PIXELFORMATDESCRIPTOR p{};
  p.nSize = sizeof(p);
  p.nVersion = 1;
  p.dwFlags = flags;
  p.iPixelType = PFD_TYPE_RGBA;
  p.cColorBits = colourBits;
  p.cAlphaBits = alphaBits;
  p.cDepthBits = depthBits;
  return p;
}

// The flags nearly every hand-made row starts from. A row with these alone is single-buffered,
// since PFD_DOUBLEBUFFER has to be added.
constexpr DWORD kWindowGl = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;

// Gives each test a fresh 16 x 8 offscreen device context and cleans up whatever the test
// registers in others_ and contexts_. The pixel-format table, swap mode, extension list and armed
// failures are set through KrWgl's free functions and not per device context, so they are reset on
// both sides of a test to keep one test from colouring the next.
class WglTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KrWgl::Reset();
    dc_ = KrWgl::CreateOffscreenDC(16, 8);
    // No display is needed: a missing EGL fails here rather than skipping.
    ASSERT_NE(dc_, nullptr) << "EGL gave no offscreen display (Mesa's EGL and software rasteriser are needed)";
  }
  void TearDown() override {
    // The order matters: the thread lets go of its context first, then the contexts go, then the
    // device contexts they drew on, and the shared settings last.
    wglMakeCurrent(nullptr, nullptr);
    for (HGLRC rc : contexts_) wglDeleteContext(rc);
    KrWgl::DeleteOffscreenDC(dc_);
    for (HDC dc : others_) KrWgl::DeleteOffscreenDC(dc);
    KrWgl::Reset();
  }

  // A device context with the renderer's format set and a context current on it.
  HGLRC Current(HDC dc) {
    // Runs the sequence a context needs: choose a format, fix it on the device context, create,
    // make current. The format has to come before wglCreateContext, which refuses a device context
    // without one. The context is put in contexts_, so a test that deletes it itself must take it
    // out again.
    PIXELFORMATDESCRIPTOR want = RendererRequest();
    const int format = ChoosePixelFormat(dc, &want);
    EXPECT_GT(format, 0);
    EXPECT_TRUE(SetPixelFormat(dc, format, &want));
    HGLRC rc = wglCreateContext(dc);
    EXPECT_NE(rc, nullptr);
    contexts_.push_back(rc);
    EXPECT_TRUE(wglMakeCurrent(dc, rc));
    return rc;
  }

  // Clears the whole surface unless the scissor test is on, which one test uses to paint a single
  // row. Alpha is 1, so it reads back as 255.
  static void ClearTo(float r, float g, float b) {
    glClearColor(r, g, b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  // Reads from the current context's read buffer, which for a double-buffered format is the back
  // buffer by default. OpenGL counts y from the bottom row. The bytes come as red, green, blue,
  // alpha.
  static std::vector<unsigned char> Pixel(int x, int y) {
    std::vector<unsigned char> p(4);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return p;
  }

  HDC dc_ = nullptr;
  // Offscreen device contexts only, because TearDown hands them to DeleteOffscreenDC. Those from
  // GetDC are released by the test that got them.
  std::vector<HDC> others_;
  std::vector<HGLRC> contexts_;
};

using Rgba = std::vector<unsigned char>;

TEST_F(WglTest, DefaultTableDescribesTheEglConfigsAsDoubleBufferedWindowFormats) {
  const std::vector<PIXELFORMATDESCRIPTOR> table = KrWgl::PixelFormatTable();
  ASSERT_FALSE(table.empty());
  bool hasRgba8 = false;
  for (const auto& p : table) {
    // The descriptor's layout is fixed at 40 bytes, so this also catches a struct declared with
    // wrong field sizes or padding.
    EXPECT_EQ(p.nSize, 40);
    EXPECT_EQ(p.nVersion, 1);
    EXPECT_EQ(p.dwFlags, DWORD{PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER | PFD_SWAP_COPY});
    EXPECT_EQ(p.iPixelType, PFD_TYPE_RGBA);
    // The table counts alpha into the colour bits: 8 + 8 + 8 + 8 gives 32. That is how a request
    // for 32 colour bits meets an RGBA8 format exactly.
    EXPECT_EQ(p.cColorBits, p.cRedBits + p.cGreenBits + p.cBlueBits + p.cAlphaBits);
    // Blue in the low bits, then green, red and alpha.
    EXPECT_EQ(p.cBlueShift, 0);
    EXPECT_EQ(p.cGreenShift, p.cBlueBits);
    EXPECT_EQ(p.cRedShift, p.cBlueBits + p.cGreenBits);
    if (p.cRedBits == 8 && p.cAlphaBits == 8) {
      hasRgba8 = true;
      EXPECT_EQ(p.cAlphaShift, 24);
    }
  }
  EXPECT_TRUE(hasRgba8);
  // With a size of 0 and no descriptor the call copies nothing and just returns the number of
  // formats, which is also the highest valid index.
  EXPECT_EQ(DescribePixelFormat(dc_, 1, 0, nullptr), static_cast<int>(table.size()));

  // The setting acts on tables fetched from now on; the copy taken above keeps its flags.
  KrWgl::SetSwapCopy(false);
  for (const auto& p : KrWgl::PixelFormatTable()) EXPECT_EQ(p.dwFlags & PFD_SWAP_COPY, 0u);
}

TEST_F(WglTest, DescribePixelFormatChecksTheIndexAndCopiesNoMoreThanAsked) {
  // Indices count from 1, so this table has formats 1 and 2. Below, 0 and -1 lie under the range
  // and 3 is one past its end.
  KrWgl::SetPixelFormatTable({Entry(kWindowGl, 24), Entry(kWindowGl | PFD_DOUBLEBUFFER, 32, 8)});
  PIXELFORMATDESCRIPTOR p{};
  EXPECT_EQ(DescribePixelFormat(dc_, 2, sizeof(p), &p), 2);
  EXPECT_EQ(p.cColorBits, 32);
  EXPECT_EQ(p.dwFlags, kWindowGl | PFD_DOUBLEBUFFER);
  for (int bad : {0, 3, -1}) {
    SetLastError(0);
    EXPECT_EQ(DescribePixelFormat(dc_, bad, sizeof(p), &p), 0) << bad;
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PIXEL_FORMAT});
  }
  // Eight bytes reach the flags' end; the byte after them stays as it was.
  unsigned char raw[sizeof(PIXELFORMATDESCRIPTOR)];
  // The fill makes a byte that was written tell itself from one that was not. Size and version
  // take bytes 0 to 3 and the flags 4 to 7; byte 8 is the pixel type, which is 0 for RGBA and
  // would replace the 0xAB if the copy ran too far. Byte 4 is the flags' low byte, 0x25 here.
  std::memset(raw, 0xAB, sizeof(raw));
  EXPECT_EQ(DescribePixelFormat(dc_, 2, 8, reinterpret_cast<PIXELFORMATDESCRIPTOR*>(raw)), 2);
  EXPECT_EQ(raw[4], (kWindowGl | PFD_DOUBLEBUFFER) & 0xFF);
  EXPECT_EQ(raw[8], 0xAB);
}

// One table with one request. The expected value is an index from 1, or 0 when no entry will do.
struct ChoiceCase {
  const char* name;
  std::vector<PIXELFORMATDESCRIPTOR> table;
  PIXELFORMATDESCRIPTOR want;
  int expected;
};

// The cases show two kinds of rule. OpenGL support and the buffering asked for are conditions, and
// an entry that misses one is not chosen even if it stands alone. Colour bits, swap copy and depth
// rank the entries that remain, with enough colour bits ahead of swap copy.
TEST_F(WglTest, ChoosePixelFormatPicksTheBestEntry) {
  const PIXELFORMATDESCRIPTOR r = RendererRequest();
  PIXELFORMATDESCRIPTOR singleWanted = r;
  // Leaving out PFD_DOUBLEBUFFER is itself a request for single buffering; not caring takes the
  // separate flag used in the next request.
  singleWanted.dwFlags = kWindowGl;
  PIXELFORMATDESCRIPTOR dontCare = r;
  dontCare.dwFlags = kWindowGl | PFD_DOUBLEBUFFER_DONTCARE;
  PIXELFORMATDESCRIPTOR withDepth = r;
  withDepth.cDepthBits = 24;
  const DWORD db = kWindowGl | PFD_DOUBLEBUFFER;
  // Wherever 2 is expected the better entry stands second, so simply taking the first match would
  // fail. For the closest bits below, a request of 32 is 16 away from the first entry and 8 from
  // the second.
  const std::vector<ChoiceCase> cases = {
      {"swap copy preferred", {Entry(db, 32), Entry(db | PFD_SWAP_COPY, 32)}, r, 2},
      {"without swap copy anywhere the double-buffered one", {Entry(kWindowGl, 32), Entry(db, 32)}, r, 2},
      {"no OpenGL support: none", {Entry(PFD_DRAW_TO_WINDOW | PFD_DOUBLEBUFFER, 32)}, r, 0},
      {"not double-buffered: none", {Entry(kWindowGl | PFD_SWAP_COPY, 32)}, r, 0},
      {"single-buffered asked", {Entry(db, 32), Entry(kWindowGl, 32)}, singleWanted, 2},
      {"double buffer don't care", {Entry(db, 32)}, dontCare, 1},
      {"enough colour bits before swap copy", {Entry(db | PFD_SWAP_COPY, 16), Entry(db, 32)}, r, 2},
      {"the closest colour bits above", {Entry(db, 64), Entry(db, 32)}, r, 2},
      {"the closest colour bits below", {Entry(db, 16), Entry(db, 24)}, r, 2},
      {"depth asked for", {Entry(db, 32), Entry(db, 32, 0, 24)}, withDepth, 2},
      {"no surplus depth", {Entry(db, 32, 0, 24), Entry(db, 32)}, r, 2},
      {"the lower index on a tie", {Entry(db, 32), Entry(db, 32)}, r, 1},
  };
  for (const auto& c : cases) {
    KrWgl::SetPixelFormatTable(c.table);
    EXPECT_EQ(ChoosePixelFormat(dc_, &c.want), c.expected) << c.name;
  }
}

TEST_F(WglTest, TheRendererRequestOnTheEglTableGivesAnRgba8Format) {
  PIXELFORMATDESCRIPTOR want = RendererRequest();
  const int format = ChoosePixelFormat(dc_, &want);
  ASSERT_GT(format, 0);
  PIXELFORMATDESCRIPTOR p{};
  DescribePixelFormat(dc_, format, sizeof(p), &p);
  EXPECT_EQ(p.cRedBits, 8);
  EXPECT_EQ(p.cGreenBits, 8);
  EXPECT_EQ(p.cBlueBits, 8);
  EXPECT_EQ(p.cColorBits, 32);
  // The request leaves depth at 0, so a configuration that carries a depth buffer must not win
  // over one without.
  EXPECT_EQ(p.cDepthBits, 0);
}

// A device context takes one format for its lifetime. Setting the same index again succeeds, even
// with a null descriptor, while another index is refused although the table has it.
TEST_F(WglTest, SetPixelFormatIsFixedOnceButARepeatSucceeds) {
  KrWgl::SetPixelFormatTable({Entry(kWindowGl | PFD_DOUBLEBUFFER, 32), Entry(kWindowGl, 32)});
  PIXELFORMATDESCRIPTOR any{};
  SetLastError(0);
  EXPECT_FALSE(SetPixelFormat(dc_, 3, &any));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PIXEL_FORMAT});
  EXPECT_EQ(wglCreateContext(dc_), nullptr);  // no format yet
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PIXEL_FORMAT});
  EXPECT_TRUE(SetPixelFormat(dc_, 1, &any));
  EXPECT_TRUE(SetPixelFormat(dc_, 1, nullptr));
  SetLastError(0);
  EXPECT_FALSE(SetPixelFormat(dc_, 2, &any));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PIXEL_FORMAT});
}

TEST_F(WglTest, UnknownHandlesAreRefused) {
  // A real, non-null address that was not handed out as a handle. It is refused only if handles
  // are looked up among the known ones, not merely compared with null.
  HDC bogus = reinterpret_cast<HDC>(&dc_);
  PIXELFORMATDESCRIPTOR want = RendererRequest();
  SetLastError(0);
  EXPECT_EQ(ChoosePixelFormat(bogus, &want), 0);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  EXPECT_FALSE(SetPixelFormat(bogus, 1, &want));
  EXPECT_EQ(wglCreateContext(bogus), nullptr);
  EXPECT_FALSE(wglMakeCurrent(dc_, reinterpret_cast<HGLRC>(&dc_)));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  EXPECT_FALSE(wglDeleteContext(reinterpret_cast<HGLRC>(&dc_)));
  EXPECT_FALSE(wglSwapLayerBuffers(bogus, WGL_SWAP_MAIN_PLANE));
}

TEST_F(WglTest, AContextDrawsOpenGl11AndReadsBack) {
  Current(dc_);
  ASSERT_NE(glGetString(GL_VERSION), nullptr);
  ClearTo(0, 0, 1);
  // Immediate mode: a red quad over the left half of the 16 x 8 surface.
  glViewport(0, 0, 16, 8);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // One unit is one pixel, so the quad from x = 0 to 8 covers columns 0 to 7. Column 3 lies inside
  // it and column 12 still shows the blue clear.
  glOrtho(0, 16, 0, 8, -1, 1);
  glColor3f(1, 0, 0);
  glBegin(GL_QUADS);
  glVertex2f(0, 0);
  glVertex2f(8, 0);
  glVertex2f(8, 8);
  glVertex2f(0, 8);
  glEnd();
  EXPECT_EQ(Pixel(3, 4), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(12, 4), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

TEST_F(WglTest, ASwapPresentsTheBackBufferAndKeepsItOnlyWithSwapCopy) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "swap copy" : "no swap copy");
    KrWgl::SetSwapCopy(keep);
    // Each round needs its own device context, because a format once set cannot be changed. The
    // swap mode is switched before that, so the format is chosen from the matching table.
    HDC dc = KrWgl::CreateOffscreenDC(4, 4);
    others_.push_back(dc);
    Current(dc);
    PIXELFORMATDESCRIPTOR p{};
    DescribePixelFormat(dc, 1, sizeof(p), &p);
    EXPECT_EQ((p.dwFlags & PFD_SWAP_COPY) != 0, keep);
    ClearTo(0, 1, 0);
    EXPECT_TRUE(KrWgl::PresentedPixels(dc).empty());
    EXPECT_TRUE(wglSwapLayerBuffers(dc, WGL_SWAP_MAIN_PLANE));
    EXPECT_EQ(KrWgl::SwapCount(dc), 1);
    const std::vector<unsigned char> shown = KrWgl::PresentedPixels(dc);
    ASSERT_EQ(shown.size(), 4u * 4u * 4u);
    EXPECT_EQ(Rgba(shown.begin(), shown.begin() + 4), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(Pixel(1, 1), keep ? (Rgba{0, 255, 0, 255}) : (Rgba{255, 0, 255, 255}));
    wglMakeCurrent(nullptr, nullptr);
  }
}

// The picture belongs to the device context and not to the context that draws it: the red cleared
// on the first one is still there after the same context has cleared the second one to blue.
TEST_F(WglTest, OneContextDrawsOnSeveralDeviceContexts) {
  HGLRC rc = Current(dc_);
  ClearTo(1, 0, 0);
  HDC second = KrWgl::CreateOffscreenDC(16, 8);
  others_.push_back(second);
  PIXELFORMATDESCRIPTOR want = RendererRequest();
  ASSERT_TRUE(SetPixelFormat(second, ChoosePixelFormat(second, &want), &want));
  ASSERT_TRUE(wglMakeCurrent(second, rc));
  ClearTo(0, 0, 1);
  EXPECT_EQ(Pixel(0, 0), (Rgba{0, 0, 255, 255}));
  ASSERT_TRUE(wglMakeCurrent(dc_, rc));
  EXPECT_EQ(Pixel(0, 0), (Rgba{255, 0, 0, 255}));
}

TEST_F(WglTest, AContextCurrentOnAnotherThreadIsBusy) {
  HGLRC rc = Current(dc_);
  BOOL made = TRUE, deleted = TRUE;
  DWORD madeError = 0, deletedError = 0;
  // The last error is kept per thread, so it has to be read inside the lambda. The context stays
  // current on the main thread throughout, and the results start as TRUE so that an unwritten one
  // fails the checks.
  std::thread other([&] {
    made = wglMakeCurrent(dc_, rc);
    madeError = GetLastError();
    deleted = wglDeleteContext(rc);
    deletedError = GetLastError();
  });
  other.join();
  EXPECT_FALSE(made);
  EXPECT_EQ(madeError, DWORD{ERROR_BUSY});
  EXPECT_FALSE(deleted);
  EXPECT_EQ(deletedError, DWORD{ERROR_BUSY});
}

TEST_F(WglTest, DeletingTheCurrentContextReleasesIt) {
  HGLRC rc = Current(dc_);
  // The test deletes the context itself, so TearDown must not find it and delete it a second time.
  contexts_.clear();
  EXPECT_TRUE(wglDeleteContext(rc));
  EXPECT_EQ(glGetString(GL_VERSION), nullptr);
  EXPECT_FALSE(wglMakeCurrent(dc_, rc));
}

TEST_F(WglTest, GetProcAddressFindsTheListedExtensionsOnly) {
  auto getExtensions = reinterpret_cast<PFNWGLGETEXTENSIONSSTRINGARBPROC>(wglGetProcAddress("wglGetExtensionsStringARB"));
  ASSERT_NE(getExtensions, nullptr);
  EXPECT_STREQ(getExtensions(dc_), "WGL_ARB_extensions_string WGL_ARB_pixel_format");
  EXPECT_NE(wglGetProcAddress("wglChoosePixelFormatARB"), nullptr);

  // The new name begins with WGL_ARB_pixel_format but is another extension. The lookup therefore
  // has to compare whole names; a plain substring search would still find wglChoosePixelFormatARB.
  // The function pointer fetched earlier stays usable and reports the new list.
  KrWgl::SetExtensions("WGL_ARB_extensions_string WGL_ARB_pixel_format_float");
  EXPECT_STREQ(getExtensions(dc_), "WGL_ARB_extensions_string WGL_ARB_pixel_format_float");
  SetLastError(0);
  EXPECT_EQ(wglGetProcAddress("wglChoosePixelFormatARB"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_PROC_NOT_FOUND});

  KrWgl::SetExtensions("");
  EXPECT_EQ(wglGetProcAddress("wglGetExtensionsStringARB"), nullptr);
  EXPECT_EQ(wglGetProcAddress("wglSwapIntervalEXT"), nullptr);
  EXPECT_EQ(wglGetProcAddress(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

TEST_F(WglTest, ChoosePixelFormatArbListsTheMatchingFormatsInTableOrder) {
  const DWORD db = kWindowGl | PFD_DOUBLEBUFFER;
  // For the renderer's attributes entry 1 lacks swap copy and entry 3 double buffering, which
  // leaves 2, 4 and 5. The generic entry and the 16-bit one pass because the list asks for neither
  // acceleration nor colour bits.
  KrWgl::SetPixelFormatTable({Entry(db, 32), Entry(db | PFD_SWAP_COPY, 32), Entry(kWindowGl | PFD_SWAP_COPY, 32),
                              Entry(db | PFD_SWAP_COPY | PFD_GENERIC_FORMAT, 32), Entry(db | PFD_SWAP_COPY, 16)});
  auto choose = reinterpret_cast<PFNWGLCHOOSEPIXELFORMATARBPROC>(wglGetProcAddress("wglChoosePixelFormatARB"));
  ASSERT_NE(choose, nullptr);
  const int renderer[] = {WGL_DRAW_TO_WINDOW_ARB, 1, WGL_PIXEL_TYPE_ARB, WGL_TYPE_RGBA_ARB, WGL_DOUBLE_BUFFER_ARB, 1,
                          WGL_SWAP_METHOD_ARB, WGL_SWAP_COPY_ARB, 0};
  int formats[64] = {};
  // A value no result here can have, so the check also proves that the call wrote the count.
  UINT n = 99;
  ASSERT_TRUE(choose(dc_, renderer, nullptr, 64, formats, &n));
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(formats[0], 2);
  EXPECT_EQ(formats[1], 4);
  EXPECT_EQ(formats[2], 5);

  // Entries 1, 2 and 3 match: 4 is generic and 5 has 16 colour bits, under the minimum of 24.
  // There is room for two, so 1 and 2 come back and the count is what was written, not what
  // matched.
  const int accelerated[] = {WGL_ACCELERATION_ARB, WGL_FULL_ACCELERATION_ARB, WGL_COLOR_BITS_ARB, 24, 0};
  ASSERT_TRUE(choose(dc_, accelerated, nullptr, 2, formats, &n));
  ASSERT_EQ(n, 2u);  // at most the two asked for
  EXPECT_EQ(formats[0], 1);
  EXPECT_EQ(formats[1], 2);

  const int unknown[] = {0x2042, 1, 0};
  SetLastError(0);
  EXPECT_FALSE(choose(dc_, unknown, nullptr, 64, formats, &n));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
  EXPECT_FALSE(choose(dc_, renderer, nullptr, 64, formats, nullptr));
}

// Each call kind fails once on the use that was armed, with the error armed,
// and works again after.
TEST_F(WglTest, AnArmedFailureHitsTheChosenUseOfEachCall) {
  using KrWgl::Call;
  PIXELFORMATDESCRIPTOR want = RendererRequest();
  // The pointers and the format are fetched before anything is armed, so these calls do not count
  // as uses.
  auto getExtensions = reinterpret_cast<PFNWGLGETEXTENSIONSSTRINGARBPROC>(wglGetProcAddress("wglGetExtensionsStringARB"));
  auto chooseArb = reinterpret_cast<PFNWGLCHOOSEPIXELFORMATARBPROC>(wglGetProcAddress("wglChoosePixelFormatARB"));
  ASSERT_TRUE(getExtensions && chooseArb);
  const int format = ChoosePixelFormat(dc_, &want);
  // Set by the CreateContext step and used by the MakeCurrent step after it.
  HGLRC spare = nullptr;
  struct Step {
    Call call;
    std::function<bool()> run;  // true on success
  };
  // The order is part of the test: the format must be set before a context is created, and a
  // context made current before the swap. Each step must be repeatable, as it runs six times.
  const std::vector<Step> steps = {
      {Call::ChoosePixelFormat, [&] { return ChoosePixelFormat(dc_, &want) != 0; }},
      {Call::DescribePixelFormat, [&] { return DescribePixelFormat(dc_, 1, 0, nullptr) != 0; }},
      {Call::SetPixelFormat, [&] { return SetPixelFormat(dc_, format, &want) != FALSE; }},
      {Call::CreateContext,
       [&] {
         HGLRC rc = wglCreateContext(dc_);
         if (rc) contexts_.push_back(rc);
         spare = rc ? rc : spare;
         return rc != nullptr;
       }},
      {Call::MakeCurrent, [&] { return wglMakeCurrent(dc_, spare) != FALSE; }},
      {Call::SwapLayerBuffers, [&] { return wglSwapLayerBuffers(dc_, WGL_SWAP_MAIN_PLANE) != FALSE; }},
      {Call::GetProcAddress, [&] { return wglGetProcAddress("wglChoosePixelFormatARB") != nullptr; }},
      {Call::GetExtensionsString, [&] { return getExtensions(dc_) != nullptr; }},
      {Call::ChoosePixelFormatARB,
       [&] {
         int f[4];
         UINT n = 0;
         const int none[] = {0};
         return chooseArb(dc_, none, nullptr, 4, f, &n) != FALSE;
       }},
      {Call::DeleteContext,
       [&] {
         // Every run needs a context of its own to delete. When the armed failure stops the
         // deletion, the context still exists and goes to contexts_ for TearDown.
         HGLRC rc = wglCreateContext(dc_);
         if (!rc) return false;
         if (wglDeleteContext(rc)) return true;
         contexts_.push_back(rc);
         return false;
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.call));
    // The second use from now fails, the first and third work.
    KrWgl::FailCall(s.call, 2, 1234);
    EXPECT_TRUE(s.run());
    SetLastError(0);
    EXPECT_FALSE(s.run());
    EXPECT_EQ(GetLastError(), DWORD{1234});
    EXPECT_TRUE(s.run());
    // Every use fails until the settings are reset.
    KrWgl::FailCall(s.call, 0, 5);
    EXPECT_FALSE(s.run());
    EXPECT_FALSE(s.run());
    // Reset lifts the armed failure but leaves the device context's format and the contexts alone;
    // the later steps depend on both.
    KrWgl::Reset();
    EXPECT_TRUE(s.run());
  }
}

TEST_F(WglTest, AWindowsDeviceContextsShareItsFormatAndASwapFillsItsImage) {
  static const WCHAR kStatic[] = {'S', 'T', 'A', 'T', 'I', 'C', 0};
  HWND window = CreateWindowExW(0, kStatic, nullptr, WS_POPUP, 0, 0, 24, 12, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  if (KrUser32::GetMode() != KrUser32::Mode::kHeadless) GTEST_SKIP() << "the window stand-in is not headless";
  HDC first = GetDC(window), second = GetDC(window);
  ASSERT_NE(first, second);
  KrWgl::SetPixelFormatTable({Entry(kWindowGl | PFD_DOUBLEBUFFER | PFD_SWAP_COPY, 32, 8), Entry(kWindowGl, 32)});
  PIXELFORMATDESCRIPTOR any{};
  EXPECT_TRUE(SetPixelFormat(first, 1, &any));
  // The format is the window's: every device context of it has it.
  EXPECT_TRUE(SetPixelFormat(second, 1, &any));
  SetLastError(0);
  EXPECT_FALSE(SetPixelFormat(second, 2, &any));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PIXEL_FORMAT});
  // A context of one device context draws on the other; the swap puts the
  // picture into the window's image, top row first, bytes blue, green, red,
  // alpha.
  HGLRC rc = wglCreateContext(first);
  ASSERT_NE(rc, nullptr);
  contexts_.push_back(rc);
  ASSERT_TRUE(wglMakeCurrent(second, rc));
  ClearTo(0, 0, 1);
  glEnable(GL_SCISSOR_TEST);
  // OpenGL's rows count from the bottom, so row 11 of 12 is the top one. The scissor confines the
  // next clear to it.
  glScissor(0, 11, 24, 1);  // the top row
  ClearTo(1, 0, 0);
  glDisable(GL_SCISSOR_TEST);
  // Swapped through the first device context while the second is current: both stand for the same
  // window and so the same buffers. The swap count read through the second one below shows the
  // same.
  EXPECT_TRUE(wglSwapLayerBuffers(first, WGL_SWAP_MAIN_PLANE));
  KrUser32::Image image;
  ASSERT_TRUE(KrUser32::GetWindowImage(window, &image));
  // The top left pixel is red. The bytes 00 00 FF FF, blue first, read as a little-endian word
  // give 0xFFFF0000. The last pixel, 11 * 24 + 23 = 287, lies in the bottom row and is blue.
  EXPECT_EQ(image.pixels[0], 0xFFFF0000u);
  EXPECT_EQ(image.pixels[11 * 24 + 23], 0xFF0000FFu);
  EXPECT_EQ(KrWgl::SwapCount(second), 1);
  wglMakeCurrent(nullptr, nullptr);
  ReleaseDC(window, first);
  ReleaseDC(window, second);
  DestroyWindow(window);
}

TEST_F(WglTest, AnXWindowDescribesItsGlxConfigsAndTakesOnlyGlxContexts) {
  // The mode can be switched only while no window exists, so this comes before CreateWindowExW.
  // The fixture's offscreen device context does not count as a window.
  if (!KrUser32::SetMode(KrUser32::Mode::kX11)) GTEST_SKIP() << "no X display, or windows exist already";
  static const WCHAR kStatic[] = {'S', 'T', 'A', 'T', 'I', 'C', 0};
  // Away from the other X tests' windows.
  HWND window = CreateWindowExW(0, kStatic, nullptr, WS_POPUP | WS_VISIBLE, 1400, 200, 24, 12, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  HDC dc = GetDC(window);
  const int count = DescribePixelFormat(dc, 1, 0, nullptr);
  ASSERT_GT(count, 0);
  bool doubled = false;
  for (int i = 1; i <= count; ++i) {
    PIXELFORMATDESCRIPTOR p{};
    // On success the call returns the number of formats and not the index asked for, hence the
    // comparison with count in every round.
    ASSERT_EQ(DescribePixelFormat(dc, i, sizeof(p), &p), count);
    EXPECT_EQ(p.dwFlags & kWindowGl, kWindowGl);
    EXPECT_EQ(p.iPixelType, PFD_TYPE_RGBA);
    EXPECT_LE(p.cRedBits, 8);
    if (p.dwFlags & PFD_SWAP_COPY) {
      EXPECT_TRUE(p.dwFlags & PFD_DOUBLEBUFFER);
    }
    doubled = doubled || (p.dwFlags & PFD_DOUBLEBUFFER);
  }
  EXPECT_TRUE(doubled);
  // The renderer's request finds a format; its context draws and swaps.
  HGLRC rc = Current(dc);
  ClearTo(0, 1, 0);
  EXPECT_EQ(Pixel(1, 1), (Rgba{0, 255, 0, 255}));
  EXPECT_TRUE(wglSwapLayerBuffers(dc, WGL_SWAP_MAIN_PLANE));
  EXPECT_EQ(KrWgl::SwapCount(dc), 1);
  // An EGL context (of an offscreen device context) does not draw on it.
  HGLRC offscreen = Current(dc_);
  SetLastError(0);
  EXPECT_FALSE(wglMakeCurrent(dc, offscreen));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PIXEL_FORMAT});
  EXPECT_TRUE(wglMakeCurrent(dc, rc));
  wglMakeCurrent(nullptr, nullptr);
  ReleaseDC(window, dc);
  DestroyWindow(window);
}

}  // namespace
