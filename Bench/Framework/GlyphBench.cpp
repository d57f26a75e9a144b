// Text through the FreeType font renderer into the OpenGL glyph renderer on
// an offscreen context, against a baseline of the same run:
// - 200 characters the glyph renderer has not seen (each is loaded and
//   rendered by FreeType, placed in the atlas and uploaded with the whole
//   atlas, then drawn), against
// - the same 200 characters drawn again from the atlas.
// Every iteration ends in glFinish, so the drawing is counted too.
#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "FontFixtures.h"
#include "Renderer/FontRenderer/FreetypeFontRenderer.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"
#include "Utilities/Graphics/Font.h"
#include "kr_win32.h"
#include "kr_wgl.h"

namespace {

using ZQ::LGlyphProcessor;

// One offscreen context current for the whole run, with the renderer's
// projection (pixels, y downwards) and its text state.
bool MakeContext() {
  static const bool made = [] {
    HDC dc = KrWgl::CreateOffscreenDC(1024, 256);
    if (!dc) return false;
    PIXELFORMATDESCRIPTOR want{};
    want.nSize = sizeof(want);
    want.nVersion = 1;
    want.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    want.cColorBits = 32;
    const int format = ChoosePixelFormat(dc, &want);
    if (format <= 0 || !SetPixelFormat(dc, format, &want)) return false;
    HGLRC rc = wglCreateContext(dc);
    if (!rc || !wglMakeCurrent(dc, rc)) return false;
    glViewport(0, 0, 1024, 256);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, 1024, 256, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(0, 40, 0);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glColor4f(0, 0, 0, 1);
    return true;
  }();
  return made;
}

// DejaVu Sans alone in the machine's fonts folder.
void FontFolder() {
  static KrTest::TemporaryFolder* temporary = new KrTest::TemporaryFolder();
  static const bool written = [] {
    const std::string folder = temporary->Path() + "/Fonts";
    std::filesystem::create_directories(folder);
    KrTest::WriteBytes(folder + "/DejaVuSans.ttf", KrTest::ReadBytes(KrTest::DejaVuSansFile()));
    KrWin32::SetFontsFolder(folder);
    return true;
  }();
  (void)written;
}

// 200 characters DejaVu Sans has: "!" to "~", then from U+00A1 on.
ZQ::WString Characters() {
  std::u16string text;
  for (char16_t c = u'!'; c <= u'~'; ++c) text += c;
  for (char16_t c = 0xA1; text.size() < 200; ++c) text += c;
  return ZQ::WString(text.c_str());
}

struct Rig {
  Rig() {
    FontFolder();
    ready = MakeContext();
    glyphs = ZQ::LGLGlyphRenderer::Create();
    fonts = ZQ::RCPtr<ZQ::LFreetypeFontRenderer>(new ZQ::LFreetypeFontRenderer(glyphs, glyphs));
  }
  int32_t Draw(LGlyphProcessor* processor) {
    const int32_t n = fonts->RenderText(text, font, processor, 0, 0, LGlyphProcessor::kDrawFlags);
    glFinish();
    return n;
  }
  bool ready = false;
  ZQ::RCPtr<LGlyphProcessor> glyphs;
  ZQ::RCPtr<ZQ::LFreetypeFontRenderer> fonts;
  ZQ::RCPtr<ZQ::LFont> font = ZQ::LFont::GetFont(ZQ::WString(u"DejaVu Sans"), 12.0f, 0);
  ZQ::WString text = Characters();
};

void DrawGlyphsAgain(benchmark::State& state) {
  Rig rig;
  if (!rig.ready) {
    state.SkipWithError("no offscreen OpenGL context");
    return;
  }
  rig.Draw(rig.glyphs.Get());  // every glyph placed and uploaded once
  for (auto _ : state) benchmark::DoNotOptimize(rig.Draw(rig.glyphs.Get()));
}

void DrawNewGlyphs(benchmark::State& state) {
  Rig rig;
  if (!rig.ready) {
    state.SkipWithError("no offscreen OpenGL context");
    return;
  }
  // 17 fonts the glyph renderer's 16-font cache cannot all keep, taken in
  // turn: each text finds no atlas for its font and places all 200 glyphs
  // anew (the font left out longest goes, with its texture). Their sizes
  // differ by less than FreeType's 1/64 point, so FreeType keeps one size.
  std::vector<ZQ::RCPtr<ZQ::LFont>> fonts;
  for (int i = 0; i < 17; ++i)
    fonts.push_back(ZQ::LFont::GetFont(ZQ::WString(u"DejaVu Sans"), 12.0f + 0.0005f * i, 0));
  ZQ::LGLGlyphRenderer& glyphs = static_cast<ZQ::LGLGlyphRenderer&>(*rig.glyphs);
  size_t next = 0;
  for (auto _ : state) {
    rig.font = fonts[next];
    next = (next + 1) % fonts.size();
    benchmark::DoNotOptimize(rig.Draw(rig.glyphs.Get()));
  }
  // The atlas the last text filled.
  glyphs.BeginText(rig.font, LGlyphProcessor::kMeasureFlags);
  state.counters["atlasHeight"] = glyphs.GetCurrentFont()->GetAtlas()->GetHeight();
  glyphs.EndText();
}

BENCHMARK(DrawGlyphsAgain)->Unit(benchmark::kMicrosecond);
BENCHMARK(DrawNewGlyphs)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return KrBench::RunWithRatios(argc, argv, {{"DrawNewGlyphs", "DrawGlyphsAgain"}});
}
