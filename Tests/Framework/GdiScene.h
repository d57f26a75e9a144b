// The GDI+ renderer's test scene: every primitive drawn into a window of the
// test application, two dirty rectangles presented, and the window's pixels
// compared with a golden image.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Renderer/GDIPlus/GDIRenderer.h"
#include "TestApplication.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Graphics/Font.h"
#include "kr_user32.h"

namespace GdiScene {

constexpr LONG kWidth = 200;
constexpr LONG kHeight = 120;
// The two rectangles presented (x, y, width, height).
const ZQ::RectT<LONG> kDirty[2] = {ZQ::RectT<LONG>(8, 6, 96, 100), ZQ::RectT<LONG>(112, 30, 80, 84)};

// Where the scene's text is drawn: pixels there may differ a little from
// the golden image (glyph edges follow the machine's font files).
const ZQ::RectT<LONG> kTextBox(12, 76, 90, 24);

inline bool InTextBox(int x, int y) {
  return x >= kTextBox.x && x < kTextBox.x + kTextBox.width && y >= kTextBox.y && y < kTextBox.y + kTextBox.height;
}

// The window's pixels before the frame: a pattern no drawing makes.
inline uint32_t Previous(int x, int y) {
  return 0xFF000000u | static_cast<uint32_t>((x * 5) & 0xFF) << 16 | static_cast<uint32_t>((y * 7) & 0xFF) << 8 |
         0x55u;
}

inline bool InDirty(int x, int y) {
  for (const ZQ::RectT<LONG>& r : kDirty)
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  return false;
}

inline LColor Colour(uint32_t argb) {
  LColor c;
  c.FromARGB(argb);
  return c;
}

// A 10 x 10 bitmap: a red square with a blue cross and a translucent corner.
inline ZQ::RCPtr<ZQ::LBitmap> Tile() {
  ZQ::RCPtr<ZQ::LBitmap> bitmap = ZQ::LBitmap::CreateFilledBitmap(10, 10, Colour(0xFFD02020));
  GpBitmap* image = bitmap->GetImage();
  Gdiplus::BitmapData data;
  if (GdipBitmapLockBits(image, nullptr, Gdiplus::ImageLockModeWrite, PixelFormat32bppARGB, &data) == Gdiplus::Ok) {
    auto* p = static_cast<uint32_t*>(data.Scan0);
    for (int i = 0; i < 10; ++i) {
      p[4 * 10 + i] = 0xFF2040E0;
      p[i * 10 + 4] = 0xFF2040E0;
    }
    p[0] = p[1] = p[10] = 0x4000FF00;
    GdipBitmapUnlockBits(image, &data);
  }
  return bitmap;
}

// Fills the window's image with the previous pattern, then draws the scene
// through the window's renderer and presents the two dirty rectangles.
inline void Draw(KrTest::TestOSWindow& window) {
  HWND hwnd = static_cast<HWND>(window.GetHandle());
  KrUser32::Image image;
  if (!KrUser32::GetWindowImage(hwnd, &image)) return;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) image.pixels[y * image.width + x] = Previous(x, y);
  KrUser32::Present(hwnd, 0, 0, image.width, image.height);

  ZQ::LRenderer& r = *window.renderer;
  ZQ::RCPtr<ZQ::LRenderContextInfo> context = window.context;
  context->dirtyList.Clear();
  for (const ZQ::RectT<LONG>& d : kDirty) context->dirtyList.AddRect({d.x, d.y, d.x + d.width, d.y + d.height});
  r.RenderStart(context);
  r.FillRect(ZQ::RectT<LONG>(0, 0, kWidth, kHeight), Colour(0xFFF0F0E0), false);
  r.FillRect(ZQ::RectT<LONG>(12, 10, 40, 20), Colour(0xFF3060C0), false);
  r.FillRect(ZQ::RectT<LONG>(30, 20, 40, 20), Colour(0x80C03030), true);
  r.DrawRect(ZQ::RectT<LONG>(60, 8, 30, 16), Colour(0xFF000000), 1.0f);
  r.FillAndFrameRect(ZQ::RectT<LONG>(14, 44, 24, 14), Colour(0xFF80E080), Colour(0xFF004000), 2.0f);
  r.DrawLine(ZQ::PointT<float>(10, 68), ZQ::PointT<float>(100, 60), Colour(0xFF800080), 1.0f);
  ZQ::PolylineT<float> line;
  for (int i = 0; i < 6; ++i) line.Add(ZQ::PointT<float>(44.0f + i * 10.0f, i % 2 ? 50.0f : 40.0f));
  r.DrawPolyline(line, Colour(0xFF0000A0), ZQ::PointT<float>(0, 0), ZQ::PointT<float>(1, 1), true);
  ZQ::PolylineT<float> triangle;
  triangle.Add(ZQ::PointT<float>(0, 0));
  triangle.Add(ZQ::PointT<float>(20, 0));
  triangle.Add(ZQ::PointT<float>(10, 16));
  r.FillPolygon(triangle, Colour(0xC0E0A000), ZQ::PointT<float>(120, 34), ZQ::PointT<float>(1, 1), true);
  r.DrawPolygon(triangle, Colour(0xFF000000), ZQ::PointT<float>(150, 34), ZQ::PointT<float>(1.5f, 1), true);
  ZQ::PolylineT<float> segments;
  segments.Add(ZQ::PointT<float>(0, 0));
  segments.Add(ZQ::PointT<float>(10, 10));
  segments.Add(ZQ::PointT<float>(20, 0));
  segments.Add(ZQ::PointT<float>(30, 10));
  r.DrawLineSegments(segments, Colour(0xFF008080), ZQ::PointT<float>(120, 60), ZQ::PointT<float>(1, 1), true);
  ZQ::ColorRectListT<float> rects;
  rects.Add(ZQ::RectT<float>(0, 0, 5, 5), 0xFFFF8000);
  rects.Add(ZQ::RectT<float>(5, 0, 5, 5), 0x8000A0FF);
  rects.SetScale(2.0f, 1.5f);
  r.FillColorRects(rects, ZQ::PointT<double>(160, 60), true);
  ZQ::RCPtr<ZQ::LBitmap> tile = Tile();
  r.DrawBitmap(tile, ZQ::RectT<LONG>(116, 76, 30, 20), 0);   // stretched
  r.DrawBitmap(tile, ZQ::RectT<LONG>(150, 76, 25, 20), 1);   // tiled, drawn unscaled
  r.DrawBitmap(tile, ZQ::RectT<LONG>(116, 98, 70, 14), 1);   // tiled through a texture brush
  r.DrawBitmap(tile, ZQ::RectT<LONG>(178, 76, 14, 20), 2);   // centred
  r.DrawText(u"Corvix 4400", ZQ::LFont::GetFont(u"Arial", 10.0f, 0), ZQ::PointT<LONG>(14, 78),
             Colour(0xFF202080));
  r.DrawText(u"Bold text", ZQ::LFont::GetFont(u"Arial", 8.0f, ZQ::LFont::kBold), ZQ::PointT<LONG>(14, 90),
             Colour(0xFF000000));
  // Drawn outside both dirty rectangles: never presented.
  r.FillRect(ZQ::RectT<LONG>(0, 108, 100, 12), Colour(0xFFFF00FF), true);
  r.RenderFinish(context);
}

inline std::vector<uint32_t> WindowPixels(HWND hwnd) {
  std::vector<uint32_t> pixels;
  int width = 0, height = 0;
  KrUser32::ReadWindowPixels(hwnd, &pixels, &width, &height);
  return pixels;
}

inline bool WritePng(const std::string& path, const std::vector<uint32_t>& pixels, int width, int height) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_BGRA;
  return png_image_write_to_file(&png, path.c_str(), 0, pixels.data(), width * 4, nullptr) != 0;
}

inline bool ReadPng(const std::string& path, std::vector<uint32_t>* pixels, int* width, int* height) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  png.format = PNG_FORMAT_BGRA;
  *width = static_cast<int>(png.width);
  *height = static_cast<int>(png.height);
  pixels->assign(static_cast<size_t>(png.width) * png.height, 0);
  const bool read = png_image_finish_read(&png, nullptr, pixels->data(), static_cast<int>(png.width) * 4, nullptr);
  png_image_free(&png);
  return read;
}

}  // namespace GdiScene
