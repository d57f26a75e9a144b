// LGLRenderer on headless windows of the window stand-in, drawn through the
// WGL stand-in's EGL pbuffers: the pixel-format choice and the set-up
// failures through the stand-in's settings, the failure texts, scissor
// boxes, frames (nested offscreen frames, the make-current failure), the
// purge on the simulated clock, and the drawing operations read back with
// glReadPixels inside a frame.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../Framework/ThrownMessage.h"
#include "FontFixtures.h"
#include "ObjectBase/Exception.h"
#include "Renderer/OpenGL/GLDeferredDeletion.h"
#include "Renderer/OpenGL/GLRenderer.h"
#include "SimClock.h"
#include "SimUtf.h"
#include "TestApplication.h"
#include "Utilities/Graphics/Font.h"
#include "gdiplus.h"
#include "kr_user32.h"
#include "kr_wgl.h"
#include "kr_win32.h"
#include "winerror.h"

namespace {

using ZQ::LGLRenderer;
using ZQ::PointT;
using ZQ::RCPtr;
using ZQ::RectT;
using Rgba = std::array<int, 4>;

// The table entries below start from these flags; a row that wants swap copy or composition ORs it
// onto kDouble.
constexpr DWORD kWindowGl = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
constexpr DWORD kDouble = kWindowGl | PFD_DOUBLEBUFFER;
// This advice follows a failure text directly, with no space added. It has 119 characters, which
// matters where the joined text is cut to 179.
const std::string kUpdate =
    "Updating your video card driver, with the latest driver from the manufacturer of your video card, may solve "
    "this issue.";

// Apart from the flags the entries are identical, so what a row of formats provokes depends on the
// flags and on an entry's place in the table.
PIXELFORMATDESCRIPTOR Entry(DWORD flags) {
  PIXELFORMATDESCRIPTOR p{};
  p.nSize = sizeof(p);
  p.nVersion = 1;
  p.dwFlags = flags;
  p.iPixelType = PFD_TYPE_RGBA;
  p.cColorBits = 32;
  p.cRedBits = p.cGreenBits = p.cBlueBits = p.cAlphaBits = 8;
  return p;
}

// Passes the stored length along instead of looking for a terminator, so a comparison covers the
// whole string.
std::string Narrow(const ZQ::WString& s) { return Sim::Utf16ToUtf8(std::u16string_view(s.GetString(), s.GetLength())); }

LColor Colour(float r, float g, float b, float a) { return LColor(r, g, b, a); }

// Fixture for one renderer on one window. A test calls Make, opens a frame with Start or
// RenderStart, draws, reads back with Pixel, and closes the frame with RenderFinish. Pixel and
// other GL queries need that open frame, because the context is current nowhere outside it.
// Windows and targets are collected in lists, so TearDown can release them and the leak checks can
// count them.
class GLRendererTest : public ::testing::Test {
 protected:
  // The sides differ, so exchanging the axes changes the expected boxes and matrices. Pixel flips
  // y with kHeight and therefore fits targets of this height.
  static constexpr int kWidth = 100;
  static constexpr int kHeight = 80;

  // Settings, message boxes and clock are shared by the whole process, so each test puts them back
  // before it makes anything.
  void SetUp() override {
    KrWgl::Reset();
    KrWin32::ClearMessageBoxes();
    // A renderer made without moving the clock records 5000 ms as its last purge time.
    Sim::Clock::Instance().Reset(5 * Sim::kSecond);
    // Baseline for the leak checks: the live count must equal this plus the windows the test
    // itself made, so a temporary window left by the set-up shows as one too many.
    windowsBefore = KrUser32::LiveWindowCount();
  }
  // The fixture's renderer reference goes before the windows are destroyed. KrWgl is reset last,
  // so a format table or an injected failure does not reach the next test.
  void TearDown() override {
    targets.clear();
    renderer = nullptr;
    for (HWND w : windows) DestroyWindow(w);
    KrWgl::Reset();
  }

  // Each window is recorded for TearDown and for the leak checks; one created elsewhere would
  // upset both. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  HWND Window(int width = kWidth, int height = kHeight) {
    static const WCHAR kStatic[] = {'S', 'T', 'A', 'T', 'I', 'C', 0};
    HWND w = CreateWindowExW(0, kStatic, nullptr, WS_POPUP, 0, 0, width, height, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(w, nullptr);
    windows.push_back(w);
    return w;
  }

  // A renderer for a new window and that window's target.
  void Make() {
    // Calling Make again overwrites all three members. The earlier renderer then survives only if
    // the test took its own reference, while the earlier window stays in the list until TearDown.
    window = Window();
    renderer = RCPtr<LGLRenderer>(new LGLRenderer(RCPtr<ZQ::LFontRenderer>(), window));
    target = Target(window, 0, kWidth, kHeight);
  }

  // With offscreen 0 the target presents to the window, with 1 it is a surface that can be nested
  // in a window frame. The extra reference in targets means a test that wants a target gone must
  // clear that list as well as its own pointer.
  RCPtr<ZQ::LRenderContextInfo> Target(HWND w, int offscreen, int width, int height) {
    RCPtr<ZQ::LRenderContextInfo> t;
    EXPECT_EQ(renderer->InitRenderContextInfo(RectT<LONG>(0, 0, width, height), w, offscreen, &t), ZQ::ZQ_S_OK);
    targets.push_back(t);
    return t;
  }

  // Asks about the current window member. The DC is given back at once because a failure test
  // compares the number of live DCs.
  int Swaps() {
    HDC dc = GetDC(window);
    const int n = KrWgl::SwapCount(dc);
    ReleaseDC(window, dc);
    return n;
  }

  // One frame on the window target that draws nothing.
  void Frame() {
    // Even an empty frame makes the context current, runs the purge check and, for a swap-copying
    // format, swaps once.
    renderer->RenderStart(target);
    renderer->RenderFinish(target);
  }

  // The back buffer's pixel at window position (x, y), y from the top.
  static Rgba Pixel(int x, int y) {
    // OpenGL counts rows from the bottom, so y = 10 reads row 80 - 1 - 10 = 69. If the read fails,
    // p keeps its zeros and looks like an empty pixel, so an expectation of emptiness is worth
    // pairing with one of colour.
    unsigned char p[4] = {};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, kHeight - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return {p[0], p[1], p[2], p[3]};
  }

  // Starts a frame cleared to transparent black with no clip.
  void Start() {
    // The fill must be unblended: with source-alpha blending a colour of alpha 0 would leave the
    // old pixels standing. The frame stays open, and the caller ends it with RenderFinish(target).
    renderer->RenderStart(target);
    renderer->FillRect(RectT<LONG>(0, 0, kWidth, kHeight), Colour(0, 0, 0, 0), false);
  }

  // Declared first, so it is constructed before the renderer and destroyed after it; the
  // renderer's failure texts come from its string table.
  KrTest::TestApplication app;
  size_t windowsBefore = 0;
  std::vector<HWND> windows;
  HWND window = nullptr;
  RCPtr<LGLRenderer> renderer;
  RCPtr<ZQ::LRenderContextInfo> target;
  // Keeps a reference to each target made through Target; tests clear it before they let a
  // renderer go.
  std::vector<RCPtr<ZQ::LRenderContextInfo>> targets;
};

// ---- set-up

TEST_F(GLRendererTest, ThePixelFormatChoiceAndHowFramesArePresented) {
  // Format numbers count from 1. After thirteen ordinary entries the 0x8465 entry is format 14;
  // after twelve it is format 13, with an ordinary entry in place 14. The two tables thus differ
  // in where the same flags stand.
  std::vector<PIXELFORMATDESCRIPTOR> thirteen(13, Entry(kDouble));
  thirteen.push_back(Entry(0x8465));
  std::vector<PIXELFORMATDESCRIPTOR> twelve(12, Entry(kDouble));
  twelve.push_back(Entry(0x8465));
  twelve.push_back(Entry(kDouble));
  // One set of formats and extensions with the choice expected from it. In each row a frame swaps
  // once exactly when swapCopies is true, and not at all otherwise, even if the format is
  // double-buffered.
  struct Row {
    const char* name;
    std::vector<PIXELFORMATDESCRIPTOR> table;  // empty: the EGL configs
    std::string extensions;
    bool failDescribe;
    int format;  // 0: whatever the first choice gave
    bool doubleBuffered;
    bool swapCopies;
    int swapsPerFrame;
  };
  // Without WGL_ARB_pixel_format the advanced choice cannot run, so a row with the shorter list
  // shows the result of the first choice alone.
  const std::string all = "WGL_ARB_extensions_string WGL_ARB_pixel_format";
  const std::string noPixelFormat = "WGL_ARB_extensions_string";
  // The rows build on each other. Double-buffering with swap copy and composition gives SwapsCopy
  // false when the first choice finds it as format 1, but true when the advanced choice finds it
  // as format 2, so the answer depends on the path as well as on the flags.
  const std::vector<Row> rows = {
      {"a swap-copy first format is kept", {}, all, false, 0, true, true, 1},
      {"a swap-copy first format without composition, advanced choice not tried",
       {Entry(kDouble), Entry(kDouble | PFD_SWAP_COPY)}, all, false, 2, true, true, 1},
      {"composition with swap copy is not swap-copying from the first choice",
       {Entry(kDouble | PFD_SWAP_COPY | PFD_SUPPORT_COMPOSITION)}, noPixelFormat, false, 1, true, false, 0},
      {"but is from the advanced choice",
       {Entry(kDouble), Entry(kDouble | PFD_SWAP_COPY | PFD_SUPPORT_COMPOSITION)}, all, false, 2, true, true, 1},
      {"format 14 with 0x8465 is a hardware format", thirteen, all, false, 14, true, true, 1},
      {"the same flags elsewhere are a software format, not used", twelve, all, false, 13, true, false, 0},
      {"no WGL_ARB_pixel_format keeps a format that does not swap-copy", {Entry(kDouble)}, noPixelFormat, false, 1,
       true, false, 0},
      {"a format read back as not double-buffered is single-buffered", {Entry(kDouble)}, noPixelFormat, true, 1,
       false, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KrWgl::Reset();
    // Table, extensions and injected failure have to be in place before Make, since the renderer's
    // constructor chooses the format.
    KrWgl::SetPixelFormatTable(row.table);
    KrWgl::SetExtensions(row.extensions);
    // The first description fails, so the renderer reports single buffering although the table
    // entry carries PFD_DOUBLEBUFFER.
    if (row.failDescribe) KrWgl::FailCall(KrWgl::Call::DescribePixelFormat, 1, ERROR_INVALID_PIXEL_FORMAT);
    Make();
    // With the EGL configs the number depends on the machine, so that row leaves it unchecked.
    if (row.format) {
      EXPECT_EQ(renderer->GetPixelFormat(), row.format);
    }
    EXPECT_EQ(renderer->IsDoubleBuffered(), row.doubleBuffered);
    EXPECT_EQ(renderer->SwapsCopy(), row.swapCopies);
    // Two frames, so that a swap made just once at the start would not pass for one swap per
    // frame.
    Frame();
    Frame();
    EXPECT_EQ(Swaps(), 2 * row.swapsPerFrame);
    EXPECT_TRUE(KrWin32::MessageBoxes().empty());
    // The temporary window is gone and the context is current nowhere.
    EXPECT_EQ(KrUser32::LiveWindowCount(), windowsBefore + windows.size());
    // glGetString gives null when no context is current on the thread.
    EXPECT_EQ(glGetString(GL_VERSION), nullptr);
    // Both the list and the member hold the target, so both let go before the renderer does. The
    // windows remain until TearDown, which is why the count above adds windows.size().
    targets.clear();
    target = nullptr;
    renderer = nullptr;
  }
  // The hardware format's flags are read with the generic bit cleared.
  KrWgl::Reset();
  KrWgl::SetPixelFormatTable(thirteen);
  Make();
  // 0x8465 without the bit 0x40 is 0x8425.
  EXPECT_EQ(renderer->GetPixelFormatDescriptor().dwFlags, DWORD{0x8425});
}

TEST_F(GLRendererTest, SetUpFailuresShowTheirMessageBoxThenThrow) {
  // The injected failure is a kind of call plus which occurrence of it fails. That number picks
  // the stage: the first SetPixelFormat is for the temporary window, the second for the real
  // window or the new target.
  struct Row {
    const char* name;
    std::vector<PIXELFORMATDESCRIPTOR> table;
    KrWgl::Call call;
    int occurrence;
    bool inTarget;  // fails in InitRenderContextInfo
    std::string box;
    std::string message;
  };
  // Whether the second SetPixelFormat falls in the constructor or in InitRenderContextInfo depends
  // on the table. With a better second format the advanced choice sets it on the window; with the
  // empty table the first format is kept, and the next call comes from the target.
  const std::vector<Row> rows = {
      {"ChoosePixelFormat", {}, KrWgl::Call::ChoosePixelFormat, 1, false, "ChoosePixelFormat failed.",
       "Runtime Error : ZQ::LGLRenderer::LGLRenderer : Renderer\\OpenGL\\GLRenderer : Line 144"},
      {"SetPixelFormat on the temporary window", {}, KrWgl::Call::SetPixelFormat, 1, false, "SetPixelFormat failed.",
       "Runtime Error : ZQ::LGLRenderer::LGLRenderer : Renderer\\OpenGL\\GLRenderer : Line 161"},
      {"wglCreateContext", {}, KrWgl::Call::CreateContext, 1, false, "wglCreateContext failed.",
       "Runtime Error : ZQ::LGLRenderer::LGLRenderer : Renderer\\OpenGL\\GLRenderer : Line 171"},
      {"SetPixelFormat on the window in the advanced choice",
       {Entry(kDouble), Entry(kDouble | PFD_SWAP_COPY | PFD_SUPPORT_COMPOSITION)}, KrWgl::Call::SetPixelFormat, 2,
       false, "SetPixelFormat failed.",
       "Runtime Error : ZQ::LGLRenderer::LGLRenderer : Renderer\\OpenGL\\GLRenderer : Line 247"},
      {"SetPixelFormat on a new target", {}, KrWgl::Call::SetPixelFormat, 2, true, "SetPixelFormat failed.",
       "Runtime Error : ZQ::LGLRenderer::InitRenderContextInfo : Renderer\\OpenGL\\GLRenderer : Line 334"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KrWgl::Reset();
    KrWin32::ClearMessageBoxes();
    KrWgl::SetPixelFormatTable(row.table);
    KrWgl::FailCall(row.call, row.occurrence, ERROR_INVALID_PIXEL_FORMAT);
    HWND w = Window();
    // Taken after the window exists, so the comparison below sees just the DCs that the failed
    // set-up acquired.
    const size_t dcsBefore = KrUser32::LiveDcCount();
    // Constructor and target creation share one lambda, so a row can fail in either. Both pointers
    // are local to it, and unwinding releases them before the live counts are read.
    const std::string thrown = ZQTest::ThrownMessage<std::runtime_error>([&] {
      RCPtr<LGLRenderer> r(new LGLRenderer(RCPtr<ZQ::LFontRenderer>(), w));
      RCPtr<ZQ::LRenderContextInfo> t;
      r->InitRenderContextInfo(RectT<LONG>(0, 0, kWidth, kHeight), w, 0, &t);
    });
    EXPECT_EQ(thrown, row.message);
    const auto boxes = KrWin32::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(boxes[0].text, row.box + kUpdate);
    EXPECT_EQ(boxes[0].caption, "OpenGL Error");
    // A failure that ends the set-up shows this type; the missing extension function, after which
    // set-up goes on, shows MB_OK.
    EXPECT_EQ(boxes[0].type, UINT{0x30});
    // Nothing of the set-up is left behind.
    EXPECT_EQ(KrUser32::LiveWindowCount(), windowsBefore + windows.size());
    EXPECT_EQ(KrUser32::LiveDcCount(), dcsBefore);
  }
}

TEST_F(GLRendererTest, FailureTextsComeFromTheStringTable) {
  // The strings are installed before the renderer is made, because the failure happens inside its
  // constructor. The message and the driver advice are separate entries joined as they stand; here
  // the space comes from the second one.
  app.strings = ZQ::LStringTable::Create({{u"GL_ERROR_CAPTION", u"Fehler"},
                                          {u"GL_ERROR_UPDATE_DRIVER", u" Treiber!"},
                                          {u"GL_ERROR_MESSAGE_CREATE_CONTEXT", u"Kein Kontext."}});
  KrWgl::FailCall(KrWgl::Call::CreateContext, 1, ERROR_INVALID_PIXEL_FORMAT);
  HWND w = Window();
  // ThrownMessage catches the exception, so the test can go on to look at the box. The thrown text
  // itself is not compared here.
  ZQTest::ThrownMessage<std::runtime_error>([&] { LGLRenderer r(RCPtr<ZQ::LFontRenderer>(), w); });
  const auto boxes = KrWin32::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Kein Kontext. Treiber!");
  EXPECT_EQ(boxes[0].caption, "Fehler");
}

// A format may hold at most one %d and one %s, in either order, plus %% for a percent sign. A
// repeated conversion, a width, a length modifier, another letter or a lone % at the end makes the
// formatter return false instead of reading arguments that were not passed.
TEST_F(GLRendererTest, FailureFormatsSubstituteOneCodeAndOneTextByPosition) {
  struct Row {
    const char16_t* format;
    bool formats;
    std::string text;
  };
  const std::vector<Row> rows = {
      {u"error %d: %s", true, "error 127: gone."},
      {u"%s (%d)", true, "gone. (127)"},
      {u"100%% %d", true, "100% 127"},
      {u"no conversion", true, "no conversion"},
      {u"%d %d", false, ""},
      {u"%s %s", false, ""},
      {u"%x", false, ""},
      {u"%n%s", false, ""},
      {u"%5d", false, ""},
      {u"%ls", false, ""},
      {u"trailing %", false, ""},
  };
  for (const Row& row : rows) {
    // Filled beforehand, so a formatter that reported success without writing its result would
    // fail the text comparison.
    ZQ::WString out(u"untouched");
    EXPECT_EQ(ZQ::detail::FormatGLFailure(ZQ::WString(row.format), 127, ZQ::WString(u"gone."), out), row.formats)
        << Sim::Utf16ToUtf8(row.format);
    if (row.formats) {
      EXPECT_EQ(Narrow(out), row.text);
    }
  }
  // Cut to 179 characters, the 180th being the terminator.
  ZQ::WString longText;
  // The letters cycle through the alphabet, so the comparison also shows which part was kept: the
  // last one, at index 178, is 'a' + 178 % 26 = 'w'.
  for (int i = 0; i < 300; ++i) longText.AppendChar(u'a' + i % 26);
  ZQ::WString out;
  ASSERT_TRUE(ZQ::detail::FormatGLFailure(longText, 0, ZQ::WString(), out));
  EXPECT_EQ(out.GetLength(), 179);
  EXPECT_EQ(Narrow(out), Narrow(longText.Left(179)));
}

TEST_F(GLRendererTest, AMissingExtensionStringFunctionIsShownAndSetUpGoesOn) {
  // Without WGL_ARB_extensions_string wglGetProcAddress does not find it;
  // the first format (not swap-copying) stays.
  KrWgl::SetPixelFormatTable({Entry(kDouble)});
  // An empty list hides the function that would report the extensions, so the advanced choice has
  // nothing to go on and format 1 remains.
  KrWgl::SetExtensions("");
  Make();
  EXPECT_EQ(renderer->GetPixelFormat(), 1);
  EXPECT_FALSE(renderer->SwapsCopy());
  const auto boxes = KrWin32::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  // The system's own error text ends in a line break, hence the full stop on a line of its own.
  // The failure part has 116 characters and the advice 119; the cut to 179 keeps 63 of the advice
  // and ends inside a word.
  const std::string full = "wglGetProcAddress(\"wglGetExtensionsStringARB\") failed with error 127: The specified "
                           "procedure could not be found.\r\n." +
                           kUpdate;
  EXPECT_EQ(boxes[0].text, full.substr(0, 179));
  EXPECT_EQ(boxes[0].caption, "OpenGL Error");
  EXPECT_EQ(boxes[0].type, UINT{MB_OK});

  // A format string with another conversion gives the English text.
  KrWin32::ClearMessageBoxes();
  // The formatter refuses %n, so this text is dropped as a whole and the built-in one is formatted
  // in its place.
  app.strings = ZQ::LStringTable::Create({{u"GL_ERROR_MESSAGE_GET_PROC_ADDRESS", u"%n%n%n %s"}});
  HDC dc = GetDC(window);
  // Asking the finished renderer directly reports the missing function again, with a new box, and
  // answers false.
  EXPECT_FALSE(renderer->LoadWGLExtensions(dc, "WGL_ARB_pixel_format"));
  ReleaseDC(window, dc);
  ASSERT_EQ(KrWin32::MessageBoxes().size(), 1u);
  EXPECT_EQ(KrWin32::MessageBoxes()[0].text, full.substr(0, 179));
}

TEST_F(GLRendererTest, ExtensionsAreMatchedAsWholeWords) {
  Make();
  HDC dc = GetDC(window);
  struct Row {
    std::string list;
    const char* name;
    bool found;
  };
  // A plain substring search would wrongly accept four of these rows: the longer name that begins
  // with the one sought, the one with a letter in front, the empty name, and two names joined by a
  // space.
  const std::vector<Row> rows = {
      {"WGL_ARB_extensions_string WGL_ARB_pixel_format", "WGL_ARB_pixel_format", true},
      {"WGL_ARB_extensions_string WGL_ARB_pixel_format_float WGL_ARB_pixel_format", "WGL_ARB_pixel_format", true},
      {"WGL_ARB_extensions_string WGL_ARB_pixel_format_float", "WGL_ARB_pixel_format", false},
      {"WGL_ARB_extensions_string XWGL_ARB_pixel_format", "WGL_ARB_pixel_format", false},
      {"WGL_ARB_extensions_string WGL_ARB_pixel_format", "", false},
      {"WGL_ARB_extensions_string WGL_ARB_pixel_format", "WGL_ARB_extensions_string WGL_ARB_pixel_format", false},
  };
  for (const Row& row : rows) {
    // The list changes after the renderer was made and the answers follow it, so LoadWGLExtensions
    // asks anew on each call.
    KrWgl::SetExtensions(row.list);
    EXPECT_EQ(renderer->LoadWGLExtensions(dc, row.name), row.found) << row.list << " / " << row.name;
  }
  ReleaseDC(window, dc);
  // Each list names WGL_ARB_extensions_string, so the function is found; an extension that is
  // merely absent shows no box.
  EXPECT_TRUE(KrWin32::MessageBoxes().empty());
}

// ---- scissor, frames, purge

TEST_F(GLRendererTest, ClipRectanglesBecomeScissorBoxes) {
  Make();
  // The clip is given from the top left, the expected box from the bottom left as OpenGL has it: y
  // = 80 - top - height. For the first row that is 80 - 10 - 30 = 40.
  struct Row {
    const char* name;
    RectT<double> clip;
    PointT<double> offset;
    std::array<GLint, 4> box;
  };
  // An empty clip becomes a box of one pixel at x = 100, just right of the viewport, so nothing
  // drawn can land in it.
  const std::array<GLint, 4> nothing{kWidth, 0, 1, 1};
  // Only the left and bottom edges are cut, so that the origin does not go negative. A clip from
  // -5, 20 wide, becomes 0 and 15; one from 70, 20 high, would start at y = -10 and becomes 0 and
  // 10. Past the right or the top the size is kept, as pixels beyond the viewport do not exist.
  const std::vector<Row> rows = {
      {"inside", {10, 10, 20, 30}, {0, 0}, {10, 40, 20, 30}},
      {"left of the viewport", {-50, 10, 20, 20}, {0, 0}, nothing},
      {"below the viewport", {10, 90, 20, 20}, {0, 0}, nothing},
      {"cut at the left", {-5, 10, 20, 20}, {0, 0}, {0, 50, 15, 20}},
      {"cut at the bottom", {10, 70, 20, 20}, {0, 0}, {10, 0, 20, 10}},
      {"past the right, unclipped", {90, 10, 30, 20}, {0, 0}, {90, 50, 30, 20}},
      {"past the top, unclipped", {10, -10, 20, 30}, {0, 0}, {10, 60, 20, 30}},
      {"narrower than a pixel", {10, 10, 0.4, 20}, {0, 0}, nothing},
      {"lower than a pixel", {10, 10, 20, 0.4}, {0, 0}, nothing},
      {"rounded half away from zero", {10.5, 10, 19.5, 20}, {0, 0}, {11, 50, 20, 20}},
      {"moved by the drawing offset", {0, 0, 10, 10}, {5, 5}, {5, 65, 10, 10}},
  };
  renderer->RenderStart(target);
  for (const Row& row : rows) {
    // Saving and restoring the state keeps one row's offset and clip out of the next. The offset
    // comes before SetClipRect because it is applied when the clip is set: top 0 moved by 5 gives
    // 80 - 5 - 10 = 65.
    renderer->PushState();
    renderer->Translate(row.offset);
    renderer->SetClipRect(row.clip);
    std::array<GLint, 4> box{};
    glGetIntegerv(GL_SCISSOR_BOX, box.data());
    EXPECT_EQ(box, row.box) << row.name;
    renderer->PopState();
  }
  // The unbounded clip (in force once the outermost state is restored)
  // covers the whole viewport.
  renderer->SetClipRect(RectT<double>(ZQ::kUnboundedClipOrigin, ZQ::kUnboundedClipOrigin, ZQ::kUnboundedClipSize,
                                      ZQ::kUnboundedClipSize));
  std::array<GLint, 4> box{};
  glGetIntegerv(GL_SCISSOR_BOX, box.data());
  EXPECT_EQ(box[0], 0);
  EXPECT_EQ(box[1], 0);
  // The size may exceed the viewport, since the right and top edges are not cut.
  EXPECT_GE(box[2], kWidth);
  EXPECT_GE(box[3], kHeight);
  renderer->RenderFinish(target);
}

TEST_F(GLRendererTest, ANestedOffscreenFrameRestoresTheWindowsViewport) {
  Make();
  RCPtr<ZQ::LRenderContextInfo> surface = Target(window, 1, 30, 20);
  renderer->RenderStart(target);
  GLint dims[2] = {0, 0};
  // The limit can be asked for only while a context is current, so it is read inside the window
  // frame.
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
  EXPECT_GT(dims[0], 0);
  EXPECT_EQ(surface->GetMaxSurfaceSize(), PointT<LONG>(dims[0], dims[1]));
  renderer->RenderStart(surface);
  std::array<GLint, 4> viewport{};
  glGetIntegerv(GL_VIEWPORT, viewport.data());
  EXPECT_EQ(viewport, (std::array<GLint, 4>{0, 0, 30, 20}));
  renderer->RenderFinish(surface);
  glGetIntegerv(GL_VIEWPORT, viewport.data());
  EXPECT_EQ(viewport, (std::array<GLint, 4>{0, 0, kWidth, kHeight}));
  GLfloat projection[16] = {};
  glGetFloatv(GL_PROJECTION_MATRIX, projection);
  // Finishing the inner frame must bring back the projection as well as the viewport. It maps 100
  // pixels of width and 80 of height onto 2 units, with the second factor negative because y runs
  // downwards.
  EXPECT_FLOAT_EQ(projection[0], 2.0f / kWidth);
  EXPECT_FLOAT_EQ(projection[5], -2.0f / kHeight);
  // Still current: the window frame goes on drawing.
  renderer->FillRect(RectT<LONG>(0, 0, kWidth, kHeight), Colour(0, 0, 1, 1), false);
  EXPECT_EQ(Pixel(50, 40), (Rgba{0, 0, 255, 255}));
  // The inner frame has been taken off the count again, and the window frame is the one left.
  EXPECT_EQ(renderer->GetContextDepth(), 1);
  renderer->RenderFinish(target);
  EXPECT_EQ(glGetString(GL_VERSION), nullptr);
  // Finishing the offscreen frame does not swap; the one swap belongs to the window frame.
  EXPECT_EQ(Swaps(), 1);
}

TEST_F(GLRendererTest, TheCachesArePurgedAfterMoreThanFiveMinutesAcrossTheClocksWrap) {
  struct Row {
    const char* name;
    Sim::Nanos start;
    Sim::Nanos after;
    bool purged;
  };
  // The renderer keeps the time as 32-bit milliseconds, which start again from 0 at 2^32. From
  // 1000 ms before that point, 300000 ms later the counter reads 299000, and only an unsigned
  // difference still gives 300000. A plain comparison of the two times would go wrong here.
  const Sim::Nanos wrap = Sim::Nanos{1} << 32;  // milliseconds
  const std::vector<Row> rows = {
      {"exactly 300000 ms", 5 * Sim::kSecond, 300000 * Sim::kMillisecond, false},
      {"300001 ms", 5 * Sim::kSecond, 300001 * Sim::kMillisecond, true},
      {"across the wrap, not yet", (wrap - 1000) * Sim::kMillisecond, 300000 * Sim::kMillisecond, false},
      {"across the wrap", (wrap - 1000) * Sim::kMillisecond, 300001 * Sim::kMillisecond, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset before Make, because the renderer takes its construction time as its first purge time.
    Sim::Clock::Instance().Reset(row.start);
    Make();
    const uint32_t made = renderer->GetLastPurgeTime();
    EXPECT_EQ(made, static_cast<uint32_t>(row.start / Sim::kMillisecond));
    // A cached shape, drawn once.
    ZQ::PolylineT<float> shape;
    shape.Add({1, 1});
    shape.Add({50, 50});
    renderer->RenderStart(target);
    renderer->DrawPolyline(shape, Colour(1, 1, 1, 1), {0, 0}, {1, 1}, true);
    renderer->RenderFinish(target);
    Sim::Clock::Instance().Advance(row.after);
    Frame();
    // The limit is exclusive: at exactly 300000 ms the recorded time stays, one millisecond later
    // it moves.
    EXPECT_EQ(renderer->GetLastPurgeTime() != made, row.purged);
    if (row.purged) {
      // The cast repeats the wrap: in the last row the counter reads 300001 - 1000 = 299001.
      EXPECT_EQ(renderer->GetLastPurgeTime(), static_cast<uint32_t>((row.start + row.after) / Sim::kMillisecond));
      // The purge stores the use counter as its mark. The frame draws nothing, so the two are
      // still equal afterwards.
      EXPECT_EQ(renderer->GetPolylines().GetPurgeMark(), static_cast<int>(renderer->GetPolylines().GetUseCounter()));
    }
    targets.clear();
    target = nullptr;
    renderer = nullptr;
  }
}

TEST_F(GLRendererTest, AnOutermostOffscreenFrameLeavesThePurgeToTheNextWindowFrame) {
  Make();
  RCPtr<ZQ::LRenderContextInfo> surface = Target(window, 1, 30, 20);
  const uint32_t made = renderer->GetLastPurgeTime();
  Sim::Clock::Instance().Advance(300001 * Sim::kMillisecond);
  // No context is made current for an offscreen frame: nothing is purged.
  renderer->RenderStart(surface);
  renderer->RenderFinish(surface);
  EXPECT_EQ(renderer->GetLastPurgeTime(), made);
  Frame();
  // The overdue purge was put off, not lost: the next window frame does it without the clock
  // moving further.
  EXPECT_NE(renderer->GetLastPurgeTime(), made);
}

TEST_F(GLRendererTest, APurgedListIsDeletedInTheContext) {
  Make();
  ZQ::PolylineT<float> shape;
  shape.Add({1, 1});
  shape.Add({50, 50});
  renderer->RenderStart(target);
  renderer->DrawPolyline(shape, Colour(1, 1, 1, 1), {0, 0}, {1, 1}, true);
  // The shape is the first polyline drawn by this renderer, so its entry is in slot 0. The list's
  // number is kept to ask OpenGL about it once the object is gone.
  const GLint base = renderer->GetPolylines().GetSlot(0)->object->GetListBase();
  EXPECT_TRUE(glIsList(static_cast<GLuint>(base)));
  renderer->RenderFinish(target);
  // Purges while other shapes are drawn but this one is not: it is dropped
  // once a whole period has passed without it.
  ZQ::PolylineT<float> other;
  other.Add({1, 1});
  other.Add({2, 2});
  // Each round goes past the limit and so purges. Drawing the other shape moves the cache's use
  // counter on while this shape's entry stays at its old use.
  for (int i = 0; i < 3; ++i) {
    Sim::Clock::Instance().Advance(300001 * Sim::kMillisecond);
    renderer->RenderStart(target);
    renderer->DrawPolyline(other, Colour(1, 1, 1, 1), {0, 0}, {1, 1}, true);
    renderer->RenderFinish(target);
  }
  EXPECT_TRUE(renderer->GetPolylines().GetSlot(0)->object.IsNull());
  // glIsList needs a current context, so a frame is opened merely to ask.
  renderer->RenderStart(target);
  EXPECT_FALSE(glIsList(static_cast<GLuint>(base)));
  renderer->RenderFinish(target);
}

TEST_F(GLRendererTest, ATextureReleasedWithoutItsContextIsDeletedWhenTheContextIsCurrentAgain) {
  // Two windows with a renderer each: their contexts number their
  // textures alike.
  Make();
  // These copies keep the first renderer and its target alive when the second Make overwrites the
  // members.
  RCPtr<LGLRenderer> first = renderer;
  RCPtr<ZQ::LRenderContextInfo> firstTarget = target;
  Make();
  RCPtr<LGLRenderer> second = renderer;
  RCPtr<ZQ::LBitmap> a = ZQ::LBitmap::CreateFilledBitmap(4, 4, Colour(1, 0, 0, 1));
  RCPtr<ZQ::LBitmap> b = ZQ::LBitmap::CreateFilledBitmap(4, 4, Colour(0, 0, 1, 1));
  first->RenderStart(firstTarget);
  first->DrawBitmap(a, RectT<LONG>(0, 0, 4, 4), 0);
  const GLint firstName = first->GetTextures().GetSlot(0)->object->GetName();
  first->RenderFinish(firstTarget);
  second->RenderStart(target);
  second->DrawBitmap(b, RectT<LONG>(0, 0, 4, 4), 0);
  const GLint secondName = second->GetTextures().GetSlot(0)->object->GetName();
  // The test rests on both contexts having given out the same number. With different names, a
  // deletion in the wrong context would go unnoticed.
  ASSERT_EQ(firstName, secondName);
  // The first renderer's texture is dropped while the second's context is
  // current: it waits, and the second's texture of the same name stays.
  EXPECT_EQ(first->GetTextures().ResetEntry(ZQ::ConstRCPtr<ZQ::LBitmap>(a.Get())), 0);
  EXPECT_TRUE(glIsTexture(static_cast<GLuint>(secondName)));
  // What waits is kept per rendering context, so the current context of the other renderer does
  // not pick it up.
  EXPECT_EQ(ZQ::GLDeferredDeletion::PendingCount(first->GetRenderingContext()), 1);
  second->RenderFinish(target);
  // The first renderer's next frame deletes it in its own context.
  first->RenderStart(firstTarget);
  // RenderStart makes the context current and then deletes what was waiting, before anything of
  // the new frame is drawn.
  EXPECT_EQ(ZQ::GLDeferredDeletion::PendingCount(first->GetRenderingContext()), 0);
  EXPECT_FALSE(glIsTexture(static_cast<GLuint>(firstName)));
  first->RenderFinish(firstTarget);
  // Released outside any frame: the same.
  second->RenderStart(target);
  second->RenderFinish(target);
  EXPECT_EQ(second->GetTextures().ResetEntry(ZQ::ConstRCPtr<ZQ::LBitmap>(b.Get())), 0);
  EXPECT_EQ(ZQ::GLDeferredDeletion::PendingCount(second->GetRenderingContext()), 1);
  second->RenderStart(target);
  EXPECT_FALSE(glIsTexture(static_cast<GLuint>(secondName)));
  second->RenderFinish(target);
  // A renderer's end forgets what waited for its context.
  first->RenderStart(firstTarget);
  first->DrawBitmap(a, RectT<LONG>(0, 0, 4, 4), 0);
  first->RenderFinish(firstTarget);
  first->GetTextures().ResetEntry(ZQ::ConstRCPtr<ZQ::LBitmap>(a.Get()));
  // The handle is saved because the renderer will be gone when the count is asked for; it serves
  // just as a key.
  const HGLRC firstContext = first->GetRenderingContext();
  EXPECT_EQ(ZQ::GLDeferredDeletion::PendingCount(firstContext), 1);
  targets.clear();
  firstTarget = nullptr;
  first = nullptr;
  EXPECT_EQ(ZQ::GLDeferredDeletion::PendingCount(firstContext), 0);
}

TEST_F(GLRendererTest, AFailedMakeCurrentIsShownOnceAndTheFrameDrawsNothing) {
  Make();
  // Occurrence 0 lets the call fail each time until the reset, unlike the numbers from 1, which
  // pick a single call.
  KrWgl::FailCall(KrWgl::Call::MakeCurrent, 0, ERROR_INVALID_HANDLE);
  // The second frame fails as the first did but must not show another box; otherwise a lost
  // context would bring one up per frame.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NO_THROW({
      renderer->RenderStart(target);
      renderer->FillRect(RectT<LONG>(0, 0, 10, 10), Colour(1, 0, 0, 1), false);
      renderer->SetClipRect(RectT<double>(0, 0, 5, 5));
      renderer->RenderFinish(target);
    });
  }
  EXPECT_EQ(Swaps(), 0);
  // RenderFinish balances RenderStart even though no context became current, so later frames start
  // from a depth of 0.
  EXPECT_EQ(renderer->GetContextDepth(), 0);
  const auto boxes = KrWin32::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  // The failure part has 61 characters and the advice 119, together 180, so the cut takes just the
  // final full stop.
  EXPECT_EQ(boxes[0].text,
            ("wglMakeCurrent failed with error 6: The handle is invalid.\r\n." + kUpdate).substr(0, 179));
  EXPECT_EQ(boxes[0].caption, "OpenGL Error");
  // Once the context can be made current again, frames draw.
  KrWgl::Reset();
  // The same renderer and target are used again: the failure leaves no lasting state that would
  // keep later frames from drawing.
  Start();
  renderer->FillRect(RectT<LONG>(0, 0, 10, 10), Colour(1, 0, 0, 1), false);
  EXPECT_EQ(Pixel(5, 5), (Rgba{255, 0, 0, 255}));
  renderer->RenderFinish(target);
  EXPECT_EQ(Swaps(), 1);
}

// ---- drawing

TEST_F(GLRendererTest, CachedShapesCompileOnceAndReplay) {
  Make();
  ZQ::PolylineT<float> line;
  // The half puts the line through the centres of pixel row 10, so that row is covered whatever
  // the rounding.
  line.Add({10, 10.5f});
  line.Add({90, 10.5f});
  Start();
  renderer->DrawPolyline(line, Colour(1, 0, 0, 1), {0, 0}, {1, 1}, true);
  EXPECT_EQ(Pixel(50, 10)[0], 255);
  const ZQ::LGLDisplayList* first = renderer->GetPolylines().GetSlot(0)->object.Get();
  ASSERT_TRUE(first);
  const GLint base = first->GetListBase();
  // Compiling the list clears the shape's changed flag; without that the next draw would compile
  // it again.
  EXPECT_FALSE(line.IsChanged());
  // Replayed with this call's colour and origin.
  renderer->FillRect(RectT<LONG>(0, 0, kWidth, kHeight), Colour(0, 0, 0, 0), false);
  // The list holds only the geometry. With an origin of 20 the line at 10.5 lands on 30.5, pixel
  // row 30, and the new colour applies although the list was compiled during a red draw.
  renderer->DrawPolyline(line, Colour(0, 1, 0, 1), {0, 20}, {1, 1}, true);
  EXPECT_EQ(renderer->GetPolylines().GetSlot(0)->object.Get(), first);
  EXPECT_EQ(first->GetListBase(), base);
  EXPECT_EQ(Pixel(50, 30), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(Pixel(50, 10)[3], 0);
  // Drawn uncached: the slot's list is dropped (and deleted).
  renderer->DrawPolyline(line, Colour(0, 1, 0, 1), {0, 0}, {1, 1}, false);
  EXPECT_TRUE(renderer->GetPolylines().GetSlot(0)->object.IsNull());
  EXPECT_FALSE(glIsList(static_cast<GLuint>(base)));
  // After an uncached draw the slot can be filled again, with a newly compiled list.
  renderer->DrawPolyline(line, Colour(0, 1, 0, 1), {0, 0}, {1, 1}, true);
  EXPECT_FALSE(renderer->GetPolylines().GetSlot(0)->object.IsNull());
  renderer->RenderFinish(target);
}

TEST_F(GLRendererTest, APolygonsChangedFlagRebuildsBothItsLists) {
  Make();
  ZQ::PolylineT<float> triangle;
  triangle.Add({10, 10});
  triangle.Add({60, 10});
  triangle.Add({60, 60});
  Start();
  renderer->FillPolygon(triangle, Colour(1, 0, 0, 1), {0, 0}, {1, 1}, true);
  renderer->DrawPolygon(triangle, Colour(0, 1, 0, 1), {0, 0}, {1, 1}, true);
  // Counted references instead of raw pointers: while the old lists are held, a new one cannot get
  // the same address, so the inequalities below do mean a rebuild.
  RCPtr<ZQ::LGLDisplayList> fill = renderer->GetFilledPolygons().GetSlot(0)->object;
  RCPtr<ZQ::LGLDisplayList> outline = renderer->GetPolygonOutlines().GetSlot(0)->object;
  ASSERT_TRUE(fill && outline);
  // Unchanged: both replayed.
  renderer->FillPolygon(triangle, Colour(1, 0, 0, 1), {0, 0}, {1, 1}, true);
  renderer->DrawPolygon(triangle, Colour(0, 1, 0, 1), {0, 0}, {1, 1}, true);
  EXPECT_EQ(renderer->GetFilledPolygons().GetSlot(0)->object, fill);
  EXPECT_EQ(renderer->GetPolygonOutlines().GetSlot(0)->object, outline);
  // Changed: the outline sees the flag first and both are rebuilt, the
  // fill with the new point.
  triangle.Add({10, 60});
  renderer->FillRect(RectT<LONG>(0, 0, kWidth, kHeight), Colour(0, 0, 0, 0), false);
  renderer->DrawPolygon(triangle, Colour(0, 1, 0, 1), {0, 0}, {1, 1}, true);
  // The outline clears the shape's single changed flag, so it has to drop the fill's list at the
  // same time. Otherwise the next fill would see an unchanged shape and replay the old triangle.
  EXPECT_TRUE(renderer->GetFilledPolygons().GetSlot(0)->object.IsNull());
  EXPECT_NE(renderer->GetPolygonOutlines().GetSlot(0)->object, outline);
  renderer->FillPolygon(triangle, Colour(1, 0, 0, 1), {0, 0}, {1, 1}, true);
  EXPECT_NE(renderer->GetFilledPolygons().GetSlot(0)->object, fill);
  // The triangle covers the side where x is at least y, so (20, 50) is filled only with the added
  // corner.
  EXPECT_EQ(Pixel(20, 50)[0], 255);  // inside the new quadrilateral only
  // Uncached: both slots lose their lists.
  renderer->FillPolygon(triangle, Colour(1, 0, 0, 1), {0, 0}, {1, 1}, false);
  EXPECT_TRUE(renderer->GetFilledPolygons().GetSlot(0)->object.IsNull());
  EXPECT_TRUE(renderer->GetPolygonOutlines().GetSlot(0)->object.IsNull());
  renderer->RenderFinish(target);
}

TEST_F(GLRendererTest, OutlinesSegmentsAndRectangleLists) {
  Make();
  Start();
  // Three points: two edges; the closing edge only when a fourth point
  // repeats the first.
  ZQ::PolylineT<float> open;
  for (PointT<float> p : {PointT<float>(10.5f, 10.5f), PointT<float>(60.5f, 10.5f), PointT<float>(10.5f, 60.5f)})
    open.Add(p);
  renderer->DrawPolygon(open, Colour(1, 1, 1, 1), {0, 0}, {1, 1}, false);
  EXPECT_GT(Pixel(35, 10)[3], 0);  // the first edge
  EXPECT_GT(Pixel(35, 35)[3], 0);  // the diagonal edge
  // An outline is drawn as an open line through its points. A caller who wants it closed repeats
  // the first point, as the next step does.
  EXPECT_EQ(Pixel(10, 35)[3], 0);  // no closing edge from (10, 60) back to (10, 10)
  open.Add({10.5f, 10.5f});
  renderer->DrawPolygon(open, Colour(1, 1, 1, 1), {0, 0}, {1, 1}, false);
  EXPECT_GT(Pixel(10, 35)[3], 0);

  // An odd point count: the last point is ignored.
  renderer->FillRect(RectT<LONG>(0, 0, kWidth, kHeight), Colour(0, 0, 0, 0), false);
  ZQ::PolylineT<float> segments;
  for (PointT<float> p : {PointT<float>(10.5f, 20.5f), PointT<float>(90.5f, 20.5f), PointT<float>(10.5f, 50.5f)})
    segments.Add(p);
  renderer->DrawLineSegments(segments, Colour(1, 1, 1, 1), {0, 0}, {1, 1}, true);
  EXPECT_GT(Pixel(50, 20)[3], 0);
  // A lone third point has no partner, so no line leads to it.
  EXPECT_EQ(Pixel(10, 40)[3], 0);

  // The first rectangle of a list ends on top, scaled by the list.
  renderer->FillRect(RectT<LONG>(0, 0, kWidth, kHeight), Colour(0, 0, 0, 0), false);
  ZQ::ColorRectListT<float> rects;
  // Scaled by 2 the first rectangle covers 10 to 30 and the second 20 to 40 on both axes. They
  // share 20 to 30, where the earlier, red one must win, so (25, 25) is red and (35, 35) blue.
  rects.Add(RectT<float>(5, 5, 10, 10), 0xFFFF0000u);
  rects.Add(RectT<float>(10, 10, 10, 10), 0xFF0000FFu);
  rects.SetScale(2, 2);
  renderer->FillColorRects(rects, {0, 0}, true);
  EXPECT_EQ(Pixel(25, 25), (Rgba{255, 0, 0, 255}));  // overlap
  EXPECT_EQ(Pixel(35, 35), (Rgba{0, 0, 255, 255}));
  // The origin is not scaled with the list: the overlap moves from 20 to 30 to 60 to 70 across,
  // which holds x = 65.
  renderer->FillColorRects(rects, {40, 0}, true);  // replayed at another origin
  EXPECT_EQ(Pixel(65, 25), (Rgba{255, 0, 0, 255}));
  renderer->RenderFinish(target);
}

TEST_F(GLRendererTest, AnUnblendedFillReplacesThePixelsOutsideTheClipToo) {
  Make();
  Start();
  renderer->FillRect(RectT<LONG>(0, 0, kWidth, kHeight), Colour(1, 1, 1, 0.5f), false);
  // The clip is the square from 0 to 5, so the fill that follows lies wholly outside it.
  renderer->PushClip(RectT<double>(0, 0, kWidth, kHeight), RectT<double>(0, 0, 5, 5), RCPtr<ZQ::LStencil>(), false);
  renderer->FillRect(RectT<LONG>(10, 10, 20, 20), Colour(0, 1, 0, 0.25f), false);
  // The alpha is stored as given, 0.25 x 255 rounded to 64, instead of being mixed with the 128
  // below it. Start relies on the same behaviour to clear the window.
  EXPECT_EQ(Pixel(20, 20), (Rgba{0, 255, 0, 64}));
  EXPECT_EQ(Pixel(40, 40), (Rgba{255, 255, 255, 128}));
  // The clip's box is back: a blended fill stays inside it.
  renderer->FillRect(RectT<LONG>(0, 0, kWidth, kHeight), Colour(1, 0, 0, 1), true);
  EXPECT_EQ(Pixel(2, 2), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(20, 20), (Rgba{0, 255, 0, 64}));
  // Takes back the state that PushClip saved.
  renderer->PopState();
  renderer->RenderFinish(target);
}

TEST_F(GLRendererTest, BitmapsStretchTileAndCentre) {
  Make();
  RCPtr<ZQ::LBitmap> bitmap = ZQ::LBitmap::CreateFilledBitmap(10, 10, Colour(1, 0, 0, 1));
  ASSERT_TRUE(bitmap && bitmap->HasPixels());
  Start();
  // Tiled into 25 x 25 from (5, 5): 3 x 3 tiles, the last reaching to 35.
  renderer->DrawBitmap(bitmap, RectT<LONG>(5, 5, 25, 25), 1);
  EXPECT_EQ(Pixel(5, 5), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(34, 34), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(36, 20)[3], 0);
  EXPECT_EQ(Pixel(20, 36)[3], 0);
  EXPECT_EQ(renderer->GetTextures().GetKeyedCount(), 1);
  // Centred in 15 x 15 at (50, 50): 2 pixels in (the division truncates).
  renderer->DrawBitmap(bitmap, RectT<LONG>(50, 50, 15, 15), 2);
  EXPECT_EQ(Pixel(51, 55)[3], 0);
  EXPECT_EQ(Pixel(52, 52), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(61, 61), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(62, 55)[3], 0);
  // Its own size: one quad whatever the resize type; stretched otherwise.
  EXPECT_NO_THROW(renderer->DrawBitmap(bitmap, RectT<LONG>(70, 5, 10, 10), 7));
  EXPECT_EQ(Pixel(75, 10), (Rgba{255, 0, 0, 255}));
  renderer->DrawBitmap(bitmap, RectT<LONG>(70, 20, 20, 5), 0);
  EXPECT_EQ(Pixel(85, 22), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(renderer->GetTextures().GetKeyedCount(), 1);  // one texture per image
  const ZQ::LGLTexture* texture = renderer->GetTextures().GetSlot(0)->object.Get();
  renderer->RenderFinish(target);
  // Uploaded once: the next frame draws with the same texture.
  Start();
  renderer->DrawBitmap(bitmap, RectT<LONG>(5, 5, 25, 25), 1);
  // The texture outlives the frame in the cache, so the second frame needs no upload.
  EXPECT_EQ(renderer->GetTextures().GetSlot(0)->object.Get(), texture);
  EXPECT_EQ(ZQTest::ThrownMessage<std::logic_error>(
                [&] { renderer->DrawBitmap(bitmap, RectT<LONG>(0, 0, 20, 20), 3); }),
            "Logic Error : Invalid ResizeType passed to DrawBitmap! : ZQ::LGLRenderer::DrawBitmap : "
            "Renderer\\OpenGL\\GLRenderer : Line 1152");
  // A null bitmap is a failed argument, not an empty drawing. Both exceptions leave the frame
  // open, and it is finished as usual.
  EXPECT_EQ(ZQTest::ThrownMessage<ZQ::FailedResultException>(
                [&] { renderer->DrawBitmap(ZQ::ConstRCPtr<ZQ::LBitmap>(), RectT<LONG>(0, 0, 20, 20), 0); }),
            "Failed Result : ZQRESULT = 80070057 : ZQ::LGLRenderer::DrawBitmap : Renderer\\OpenGL\\GLRenderer : "
            "Line 1102");
  renderer->RenderFinish(target);
}

TEST_F(GLRendererTest, AStretchedSubBitmapShowsNothingOfItsNeighbours) {
  Make();
  // Red on the left half, blue on the right; the red half alone, stretched.
  RCPtr<ZQ::LBitmap> image = ZQ::LBitmap::CreateFilledBitmap(20, 10, Colour(1, 0, 0, 1));
  ASSERT_TRUE(image && image->HasPixels());
  Gdiplus::BitmapData data;
  ASSERT_EQ(GdipBitmapLockBits(image->GetImage(), nullptr, Gdiplus::ImageLockModeWrite, PixelFormat32bppARGB, &data),
            Gdiplus::Ok);
  // The stride is in bytes and may exceed the row's pixels, so it is divided by 4 to index whole
  // 32-bit pixels.
  for (int y = 0; y < 10; ++y)
    for (int x = 10; x < 20; ++x) static_cast<uint32_t*>(data.Scan0)[y * data.Stride / 4 + x] = 0xFF0000FFu;
  GdipBitmapUnlockBits(image->GetImage(), &data);
  RCPtr<ZQ::LBitmap> red = image->CreateSubBitmap(0, 0, 10, 10);
  Start();
  // The half is enlarged six times. Smoothing that reached past its right edge would mix in blue
  // at x = 69, the last column drawn.
  renderer->DrawBitmap(red, RectT<LONG>(10, 10, 60, 60), 0);
  for (int y : {10, 40, 69})
    for (int x : {10, 40, 69}) EXPECT_EQ(Pixel(x, y), (Rgba{255, 0, 0, 255})) << x << "," << y;
  renderer->RenderFinish(target);
}

TEST_F(GLRendererTest, RendererTypeZeroDrawsTextThroughTheFreeTypeRenderer) {
  KrTest::TemporaryFolder fonts;
  KrTest::WriteFontFolder(fonts.Path());
  // Set before the renderer is created, so that its font renderer finds these files and not fonts
  // of the machine.
  KrWin32::SetFontsFolder(fonts.Path());
  window = Window();
  RCPtr<ZQ::LRenderer> made = ZQ::LRenderer::Create(ZQ::kRendererOpenGL, RectT<LONG>(0, 0, kWidth, kHeight), window);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetRendererType(), 0);
  // The helpers work on the renderer member, so the renderer made by the factory is put there; the
  // cast fails if the factory returned another kind.
  renderer = RCPtr<LGLRenderer>(dynamic_cast<LGLRenderer*>(made.Get()));
  ASSERT_TRUE(renderer);
  target = Target(window, 0, kWidth, kHeight);
  RCPtr<ZQ::LFont> font = ZQ::LFont::GetFont(ZQ::WString(u"DejaVu Sans"), 12, 0);
  int lineHeight = 0, ascent = 0, descent = 0;
  EXPECT_EQ(renderer->GetFontMetrics(font, &lineHeight, &ascent, &descent), ZQ::ZQ_S_OK);
  EXPECT_GE(lineHeight, 16);  // 12 points at 96 dots per inch is a 16-pixel em
  EXPECT_LT(ascent, 0);
  // The box is relative to the start of the baseline, so below it is moved by (10, 40) to compare
  // it with the drawn pixels.
  const RectT<float> box = renderer->MeasureText(ZQ::WString(u"HHHH"), font);
  EXPECT_GT(box.width, 20.0f);
  EXPECT_LT(box.y, 0.0f);  // above the baseline

  // Drawn at (10, 40) on the baseline, in the colour given; the model-view
  // matrix is where it was afterwards.
  Start();
  GLfloat before[16], after[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, before);
  renderer->DrawText(ZQ::WString(u"HHHH"), font, PointT<LONG>(10, 40), Colour(0, 1, 0, 1));
  glGetFloatv(GL_MODELVIEW_MATRIX, after);
  // Compared bit for bit: the matrix has to be restored, since undoing a translation by arithmetic
  // could leave rounding errors that add up over many texts.
  EXPECT_EQ(std::memcmp(before, after, sizeof(before)), 0);
  int inked = 0, outside = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const Rgba p = Pixel(x, y);
      // One pixel of slack on each side allows for anti-aliased edges and rounding; ink beyond
      // that means measuring and drawing disagree.
      const bool inBox = x >= 10 + box.x - 1 && x <= 10 + box.x + box.width + 1 && y >= 40 + box.y - 1 &&
                         y <= 40 + box.y + box.height + 1;
      if (p[3] == 0) continue;
      // Green blended onto transparent black can raise only green and alpha, so red or blue would
      // mean that the colour given was not used.
      EXPECT_EQ(p[0], 0);
      EXPECT_EQ(p[2], 0);
      (inBox ? inked : outside)++;
    }
  EXPECT_GT(inked, 40);
  EXPECT_EQ(outside, 0);
  // An empty text, or a renderer without a font renderer, draws nothing.
  renderer->FillRect(RectT<LONG>(0, 0, kWidth, kHeight), Colour(0, 0, 0, 0), false);
  renderer->DrawText(ZQ::WString(), font, PointT<LONG>(10, 40), Colour(0, 1, 0, 1));
  EXPECT_EQ(Pixel(14, 35)[3], 0);
  renderer->RenderFinish(target);
  // The folder setting is shared by the process and would otherwise point to a temporary folder
  // that goes away with this test.
  KrWin32::SetFontsFolder("");

  HWND plain = Window();
  LGLRenderer textless(RCPtr<ZQ::LFontRenderer>(), plain);
  EXPECT_EQ(textless.MeasureText(ZQ::WString(u"text"), font), RectT<float>());
  EXPECT_EQ(textless.GetFontMetrics(font, &lineHeight, nullptr, nullptr), ZQ::ZQ_E_FAIL);
  // The variable still held at least 16 from the call above, so the failing call itself wrote the
  // 0.
  EXPECT_EQ(lineHeight, 0);
}

TEST_F(GLRendererTest, DrawSurfaceAndCopySurfaceTakeOnlyOpenGLOffscreenTargets) {
  Make();
  RCPtr<ZQ::LRenderContextInfo> surface = Target(window, 1, 30, 20);
  renderer->RenderStart(target);
  // The target of the window frame is refused because it is not offscreen, and by a result code,
  // not an exception.
  EXPECT_EQ(renderer->DrawSurface(target, {0, 0}, RectT<LONG>(0, 0, 10, 10)), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(renderer->CopySurface(target, {0, 0}), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(renderer->DrawSurface(surface, {0, 0}, RectT<LONG>(0, 0, 10, 10)), ZQ::ZQ_S_OK);
  EXPECT_EQ(renderer->CopySurface(surface, {0, 0}), ZQ::ZQ_S_OK);
  // Neither operation leaves an extra level behind, so the window frame is still the current one.
  EXPECT_EQ(renderer->GetContextDepth(), 1);
  GLint blend[2] = {};
  // Both operations must also leave the usual blend function in force; a blended fill later in the
  // frame depends on it.
  glGetIntegerv(GL_BLEND_SRC, &blend[0]);
  glGetIntegerv(GL_BLEND_DST, &blend[1]);
  EXPECT_EQ(blend[0], GL_SRC_ALPHA);
  EXPECT_EQ(blend[1], GL_ONE_MINUS_SRC_ALPHA);
  renderer->RenderFinish(target);
}

}  // namespace
