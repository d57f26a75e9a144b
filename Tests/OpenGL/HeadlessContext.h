// An OpenGL context current on an offscreen device context of the WGL
// stand-in, with the renderer's coordinates: window pixels, y downwards,
// (0, 0) the top-left corner. Construction failures are test failures.
#pragma once

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <array>

#include "kr_wgl.h"

namespace KrTest {

using Rgba = std::array<int, 4>;

class HeadlessContext {
 public:
  HeadlessContext(int width, int height) : width_(width), height_(height) {
    dc_ = KrWgl::CreateOffscreenDC(width, height);
    EXPECT_NE(dc_, nullptr) << "EGL gave no offscreen display";
    if (!dc_) return;
    PIXELFORMATDESCRIPTOR want{};
    want.nSize = sizeof(want);
    want.nVersion = 1;
    want.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER | PFD_SWAP_COPY;
    want.cColorBits = 32;
    const int format = ChoosePixelFormat(dc_, &want);
    EXPECT_TRUE(format > 0 && SetPixelFormat(dc_, format, &want));
    rc_ = wglCreateContext(dc_);
    EXPECT_TRUE(rc_ && wglMakeCurrent(dc_, rc_));
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, width, height, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    Clear();
  }
  ~HeadlessContext() {
    wglMakeCurrent(nullptr, nullptr);
    if (rc_) wglDeleteContext(rc_);
    if (dc_) KrWgl::DeleteOffscreenDC(dc_);
  }
  HeadlessContext(const HeadlessContext&) = delete;
  HeadlessContext& operator=(const HeadlessContext&) = delete;

  bool Ready() const { return rc_ != nullptr; }
  // Leaves the context current nowhere, and makes it current again.
  void Release() const { wglMakeCurrent(nullptr, nullptr); }
  bool MakeCurrent() const { return rc_ && wglMakeCurrent(dc_, rc_); }

  static void Clear() {
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  // The pixel at window position (x, y), y counted from the top.
  Rgba Pixel(int x, int y) const {
    unsigned char p[4] = {};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, height_ - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return {p[0], p[1], p[2], p[3]};
  }

 private:
  int width_;
  int height_;
  HDC dc_ = nullptr;
  HGLRC rc_ = nullptr;
};

}  // namespace KrTest
