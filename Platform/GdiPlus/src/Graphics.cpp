// GDI+ drawing over cairo: graphics of windows and images, pens, brushes,
// paths, matrices and cached bitmaps.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <string>

#include "GdiPlusInternal.h"
#include "kr_gdiplus.h"
#include "kr_user32.h"

namespace {

using namespace Gdiplus;
using KrGdiPlus::Call;
using KrGdiPlus::Image;

// Indexed by the numeric value of Call, with kCount as the size, so a new kind of call has to be
// added before kCount. Entry points count before they check their arguments, so refused calls are
// included.
std::atomic<int> callCounts[static_cast<int>(Call::kCount)];
// This changes only what GdipGetDpiX and GdipGetDpiY answer; drawing and Font::Pixels do not read
// it.
std::atomic<float> dpiSetting{96.0f};

void Count(Call call) { callCounts[static_cast<int>(call)].fetch_add(1, std::memory_order_relaxed); }

// The live objects of the drawing half, of every kind, by address.
struct Objects {
  // The mutex guards the set alone, not the objects listed in it.
  std::mutex mutex;
  std::unordered_set<const void*> live;
};

// Never deleted, so handles can still be checked and deleted while static objects are torn down at
// exit.
Objects& GetObjects() {
  static Objects* objects = new Objects();
  return *objects;
}

// Gives up the unique_ptr's ownership and lists the raw address; Delete is the counterpart.
// Lookups pass base class pointers such as GpPen*, so they match only while that base sits at the
// start of the object.
template <class T>
T* Publish(std::unique_ptr<T> object) {
  Objects& all = GetObjects();
  std::lock_guard lock(all.mutex);
  T* raw = object.release();
  all.live.insert(static_cast<const void*>(raw));
  return raw;
}

// This compares the address and reads nothing through it. It says that the object is listed, not
// of which kind it is: the cast that follows relies on the handle's declared type.
bool IsLive(const void* object) {
  if (!object) return false;
  Objects& all = GetObjects();
  std::lock_guard lock(all.mutex);
  return all.live.count(object) != 0;
}

// Erasing comes first and decides: a second delete of the same handle finds nothing and returns
// InvalidParameter. T has to be the concrete class, not the GDI+ base, so that the right
// destructor runs; callers cast before they call.
template <class T>
GpStatus Delete(T* object) {
  {
    Objects& all = GetObjects();
    std::lock_guard lock(all.mutex);
    if (!object || !all.live.erase(static_cast<const void*>(object))) return InvalidParameter;
  }
  delete object;
  return Ok;
}

// Cairo takes straight colour here and premultiplies it itself. 0x80FF0000 becomes red 1.0 at
// alpha 128 / 255, about 0.5.
void SetColor(cairo_t* cr, ARGB color) {
  cairo_set_source_rgba(cr, (color >> 16 & 0xFF) / 255.0, (color >> 8 & 0xFF) / 255.0, (color & 0xFF) / 255.0,
                        (color >> 24) / 255.0);
}

class Matrix final : public GpMatrix {
 public:
  cairo_matrix_t m;
  Matrix() { cairo_matrix_init_identity(&m); }
};

// Combines op with m: prepended, op applies first.
void Combine(cairo_matrix_t& m, const cairo_matrix_t& op, MatrixOrder order) {
  // Cairo applies the first operand of a multiplication first. With m a shift by 10 and op a scale
  // by 2, x = 1 goes to 2 and then 12 when prepended, but to 11 and then 22 when appended.
  cairo_matrix_t result;
  if (order == MatrixOrderAppend)
    cairo_matrix_multiply(&result, &m, &op);
  else
    cairo_matrix_multiply(&result, &op, &m);
  m = result;
}

// The unit decides whether the width follows the world transform: UnitWorld widths scale with it
// and UnitPixel widths do not. Stroke makes that choice.
class Pen final : public GpPen {
 public:
  ARGB color = 0;
  REAL width = 1;
  Unit unit = UnitWorld;
};

// A solid brush (no tile) or a texture brush (a tile repeated from the
// world origin).
class Brush final : public GpSolidFill {
 public:
  // The brush owns one reference to its tile, and a solid brush has none to drop.
  ~Brush() {
    if (tile) cairo_surface_destroy(tile);
  }
  ARGB color = 0;
  cairo_surface_t* tile = nullptr;

  // Sets the brush as the source of cr (user space = world space).
  void Apply(cairo_t* cr) const {
    if (!tile) {
      SetColor(cr, color);
      return;
    }
    // The source is fixed in the user space in force at this moment, so Apply has to be called
    // while the world matrix is set; otherwise the tiles would start from another origin and
    // scale.
    cairo_set_source_surface(cr, tile, 0, 0);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  }
};

// Solid and texture brushes are the same class, so one check and cast serves both kinds of handle.
// The cast goes through GpSolidFill because that is Brush's base.
Brush* LiveBrush(GpBrush* brush) {
  return IsLive(brush) ? static_cast<Brush*>(static_cast<GpSolidFill*>(brush)) : nullptr;
}

// A run of points joined by straight lines, in the path's own coordinates. The closing line is a
// flag, not a repeated point.
struct Figure {
  std::vector<PointF> points;
  bool closed = false;
};

class Path final : public GpPath {
 public:
  FillMode fillMode = FillModeAlternate;
  std::vector<Figure> figures;
  bool open = false;  // the last figure takes more points

  // Points added one call after another extend the same figure until it is started anew or closed.
  // The returned reference is good only until another figure is appended, since that may move the
  // vector's storage.
  Figure& OpenFigure() {
    if (!open || figures.empty()) {
      figures.emplace_back();
      open = true;
    }
    return figures.back();
  }
  // Each figure begins with its own move, so no line joins one to the next, yet all of them land
  // in one cairo path. A fill rule therefore sees them together, and an inner figure can cut a
  // hole in an outer one.
  void Build(cairo_t* cr) const {
    for (const Figure& f : figures) {
      if (f.points.empty()) continue;
      cairo_move_to(cr, f.points[0].X, f.points[0].Y);
      for (size_t i = 1; i < f.points.size(); ++i) cairo_line_to(cr, f.points[i].X, f.points[i].Y);
      if (f.closed) cairo_close_path(cr);
    }
  }
};

// A frozen premultiplied copy of a bitmap: later changes to the bitmap do not reach it, and
// drawing it needs no conversion.
class CachedBitmap final : public GpCachedBitmap {
 public:
  ~CachedBitmap() {
    if (surface) cairo_surface_destroy(surface);
  }
  cairo_surface_t* surface = nullptr;
  int width = 0;
  int height = 0;
};

// Holds the drawing settings beside the cairo context instead of in it. Each Op puts them on a
// saved cairo state and takes them off again, so the context itself carries nothing from one call
// to the next that a setter would have to undo.
class Graphics final : public GpGraphics {
 public:
  ~Graphics() {
    if (cr) cairo_destroy(cr);
    if (target) cairo_surface_destroy(target);
  }

  // An owned reference. For an image this is the image's own drawing surface with one more
  // reference, and for a window it wraps the window's pixel memory.
  cairo_surface_t* target = nullptr;
  cairo_t* cr = nullptr;
  // A handle that is not owned: Op looks it up again on each use, so drawing after the image is
  // disposed of is refused.
  GpImage* image = nullptr;  // the image drawn on, or null
  HWND window = nullptr;     // the window drawn on, or null
  int width = 0;
  int height = 0;
  SmoothingMode smoothing = SmoothingModeDefault;
  InterpolationMode interpolation = InterpolationModeDefault;
  PixelOffsetMode pixelOffset = PixelOffsetModeDefault;
  CompositingMode compositing = CompositingModeSourceOver;
  cairo_matrix_t world;
  bool clipped = false;
  // Kept in device pixels, so changing the world transform after the clip is set does not move the
  // clip.
  double clip[4] = {0, 0, 0, 0};  // device left, top, right, bottom
  // What a window's graphics has drawn since it last presented (device).
  bool drawn = false;
  // Meaningful only while `drawn` is true. It is the union of the boxes touched, so two small
  // marks in opposite corners present nearly the whole window.
  int drawnBox[4] = {0, 0, 0, 0};

  Graphics() { cairo_matrix_init_identity(&world); }

  bool Antialias() const { return smoothing == SmoothingModeAntiAlias || smoothing == SmoothingModeHighQuality; }
  // Modes other than the two half modes put pixel centres at whole coordinates, which PenSpace
  // imitates with a half pixel shift.
  bool PenOffset() const {
    return pixelOffset != PixelOffsetModeHalf && pixelOffset != PixelOffsetModeHighQuality;
  }
  // DrawImage asks for this only when the image is resized; a copy at its own size uses the
  // nearest filter whatever the mode.
  cairo_filter_t Filter() const {
    switch (interpolation) {
      case InterpolationModeNearestNeighbor:
        return CAIRO_FILTER_NEAREST;
      case InterpolationModeHighQuality:
      case InterpolationModeHighQualityBicubic:
      case InterpolationModeBicubic:
        return CAIRO_FILTER_GOOD;
      default:
        return CAIRO_FILTER_BILINEAR;
    }
  }
};

Graphics* LiveGraphics(GpGraphics* g) { return IsLive(g) ? static_cast<Graphics*>(g) : nullptr; }

// One drawing operation: the target brought up to date, the state (clip,
// compositing, antialiasing) set on a saved cairo state, restored and the
// target marked written at the end. A target image that is locked refuses.
class Op {
 public:
  // On refusal cr stays null and status holds the reason, so a caller must test Ok() before it
  // draws.
  explicit Op(Graphics& g) : g(g) {
    if (g.image) {
      Image* image = KrGdiPlus::Live(g.image);
      if (!image || image->locked) {
        status = image ? WrongState : InvalidParameter;
        return;
      }
      // The surface already exists, since the graphics was made from it, so g.cr goes on drawing
      // on the same one. The call refreshes its content after a lock or an outside change and
      // marks the pixels stale.
      KrGdiPlus::SurfaceForWrite(*image);
    }
    cr = g.cr;
    // Cairo can only narrow a clip, never widen it, so the state is saved here for the destructor
    // to restore; without that each Op would inherit the clips of those before it.
    cairo_save(cr);
    cairo_set_operator(cr, g.compositing == CompositingModeSourceCopy ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
    if (g.clipped) {
      // The clip is in device pixels, so the identity matrix is set for it and the world matrix
      // only afterwards. With antialiasing off, the edges of the clip fall on whole pixels and are
      // not blended.
      cairo_identity_matrix(cr);
      cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
      cairo_rectangle(cr, g.clip[0], g.clip[1], g.clip[2] - g.clip[0], g.clip[3] - g.clip[1]);
      cairo_clip(cr);
    }
    cairo_set_antialias(cr, g.Antialias() ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_set_matrix(cr, &g.world);
  }
  // A refused Op saved no state and has nothing to restore. Otherwise the end of the scope is also
  // the moment when a bitmap over the caller's memory gets the drawing back.
  ~Op() {
    if (!cr) return;
    cairo_restore(cr);
    if (g.image) {
      if (Image* image = KrGdiPlus::Live(g.image)) KrGdiPlus::AfterWrite(*image);
    }
  }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  bool Ok() const { return cr != nullptr; }
  // Records that the device box of the user rectangle was drawn (windows).
  void Touch(double x, double y, double w, double h) {
    // All four corners are transformed and their bounds taken, since a rotated or mirrored matrix
    // can make any corner the outermost. The rectangle has to be given in the matrix that cr has
    // at the time of the call.
    if (!g.window) return;
    double xs[4] = {x, x + w, x, x + w};
    double ys[4] = {y, y, y + h, y + h};
    double l = INFINITY, t = INFINITY, r = -INFINITY, b = -INFINITY;
    for (int i = 0; i < 4; ++i) {
      cairo_user_to_device(cr, &xs[i], &ys[i]);
      l = std::min(l, xs[i]);
      t = std::min(t, ys[i]);
      r = std::max(r, xs[i]);
      b = std::max(b, ys[i]);
    }
    TouchDevice(l, t, r, b);
  }
  // This does not look for a window as Touch does; for other targets the recorded box has no
  // effect, because Present tests for the window itself.
  void TouchAll() { TouchDevice(0, 0, g.width, g.height); }

  Graphics& g;
  cairo_t* cr = nullptr;
  // Written with its namespace because inside this class plain Ok is the method above.
  GpStatus status = Gdiplus::Ok;

 private:
  void TouchDevice(double l, double t, double r, double b) {
    // The box grows by a pixel on each side beyond rounding outward, to take in blended edges:
    // 10.3 to 20.2 becomes 9 to 22. Clamping to the target comes before the cast, so an infinite
    // or huge value is never converted to int.
    const int box[4] = {static_cast<int>(std::clamp(std::floor(l) - 1, 0.0, double(g.width))),
                        static_cast<int>(std::clamp(std::floor(t) - 1, 0.0, double(g.height))),
                        static_cast<int>(std::clamp(std::ceil(r) + 1, 0.0, double(g.width))),
                        static_cast<int>(std::clamp(std::ceil(b) + 1, 0.0, double(g.height)))};
    // The first box after a present replaces the stored one, whose old values no longer mean
    // anything; later ones widen it.
    if (!g.drawn) {
      std::copy(box, box + 4, g.drawnBox);
      g.drawn = true;
      return;
    }
    g.drawnBox[0] = std::min(g.drawnBox[0], box[0]);
    g.drawnBox[1] = std::min(g.drawnBox[1], box[1]);
    g.drawnBox[2] = std::max(g.drawnBox[2], box[2]);
    g.drawnBox[3] = std::max(g.drawnBox[3], box[3]);
  }
};

// Drawing on a window gathers in its pixel memory and is handed on from here, by GdipFlush or when
// the graphics is deleted. With nothing drawn since the last time it returns at once.
void Present(Graphics& g) {
  if (!g.window || !g.drawn) return;
  // Pending cairo work has to reach the memory before the window's pixels are shown.
  cairo_surface_flush(g.target);
  KrUser32::Present(g.window, g.drawnBox[0], g.drawnBox[1], g.drawnBox[2] - g.drawnBox[0],
                    g.drawnBox[3] - g.drawnBox[1]);
  g.drawn = false;
}

// Takes over the caller's reference to the target, on failure too: the destructor of Graphics then
// releases it, so callers must not destroy it themselves.
GpStatus NewGraphics(cairo_surface_t* target, int width, int height, GpImage* image, HWND window,
                     GpGraphics** out) {
  auto g = std::make_unique<Graphics>();
  g->target = target;
  g->cr = cairo_create(target);
  // Cairo reports a failed context through its status and not with a null pointer.
  if (cairo_status(g->cr) != CAIRO_STATUS_SUCCESS) return OutOfMemory;
  g->image = image;
  g->window = window;
  g->width = width;
  g->height = height;
  *out = Publish(std::move(g));
  return Ok;
}

// Strokes the current path with the pen.
void Stroke(Op& op, const Pen& pen) {
  cairo_t* cr = op.cr;
  SetColor(cr, pen.color);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  // Cairo stores the path already transformed, so switching to the identity matrix here leaves the
  // shape in place and changes only how the width is measured.
  if (pen.unit == UnitPixel) cairo_identity_matrix(cr);
  double width = pen.width;
  if (!op.g.Antialias()) {
    // An aliased pen draws at least one pixel wide.
    double dx = width, dy = 0;
    cairo_user_to_device_distance(cr, &dx, &dy);
    // The length in device pixels of one pen width laid along x. At a scale of 0.25 a pen of width
    // 1 measures 0.25, so the width becomes 1 / 0.25 = 4, which is one device pixel again.
    const double device = std::hypot(dx, dy);
    if (device > 0 && device < 1) width /= device;
  }
  cairo_set_line_width(cr, width);
  double l, t, r, b;
  // The extents depend on the line width just set and on the path, and the stroke clears that
  // path, so measuring has to come between the two.
  cairo_stroke_extents(cr, &l, &t, &r, &b);
  op.Touch(l, t, r - l, b - t);
  cairo_stroke(cr);
}

// Sets up the world transform for a pen (pixel centres at whole coordinates
// unless the offset mode says half).
void PenSpace(Op& op) {
  // This must run before the path is built, since points are transformed as they are added.
  if (!op.g.PenOffset()) return;
  cairo_matrix_t m = op.g.world;
  cairo_matrix_t half;
  cairo_matrix_init_translate(&half, 0.5, 0.5);
  cairo_matrix_t result;
  // The shift is applied after the world transform, so it is half a device pixel at any scale. A
  // vertical line at x = 10 with width 1 is then centred on 10.5 and fills pixel column 10 exactly
  // instead of straddling two columns.
  cairo_matrix_multiply(&result, &m, &half);
  cairo_set_matrix(op.cr, &result);
}

// The brush is applied while the world matrix is in force, which ties a texture to the world
// origin. The extents are taken before the fill because filling clears the path.
void Fill(Op& op, const Brush& brush, cairo_fill_rule_t rule) {
  brush.Apply(op.cr);
  cairo_set_fill_rule(op.cr, rule);
  double l, t, r, b;
  cairo_fill_extents(op.cr, &l, &t, &r, &b);
  op.Touch(l, t, r - l, b - t);
  cairo_fill(op.cr);
}

// Draws the source rectangle of the image into the destination rectangle.
GpStatus DrawImage(GpGraphics* graphics, GpImage* image, double dx, double dy, double dw, double dh, double sx,
                   double sy, double sw, double sh, Unit unit) {
  // The public image calls end here, so counting at this point counts each of them once, refused
  // ones included.
  Count(Call::kDrawImage);
  Graphics* g = LiveGraphics(graphics);
  Image* source = KrGdiPlus::Live(image);
  if (!g || !source) return InvalidParameter;
  if (unit != UnitPixel) return NotImplemented;
  // The negated comparisons also refuse NaN. Adding the values up tests them together: an infinity
  // or NaN in any of them leaves the sum not finite.
  if (!(sw > 0) || !(sh > 0) || !std::isfinite(dx + dy + dw + dh + sx + sy)) return InvalidParameter;
  if (dw == 0 || dh == 0) return Ok;
  if (source->locked) return WrongState;
  // The source is refreshed before the Op begins. If it is also the target, the Op marks its
  // surface as the newer side, and reading it first keeps that order right.
  cairo_surface_t* pixels = KrGdiPlus::SurfaceForRead(*source);
  if (!pixels) return OutOfMemory;
  cairo_surface_reference(pixels);  // the target may be the same image
  Op op(*g);
  if (!op.Ok()) {
    cairo_surface_destroy(pixels);
    return op.status;
  }
  cairo_t* cr = op.cr;
  // The matrix maps source units onto the destination: a 100 wide source drawn 200 wide gets a
  // scale of 2. A negative width mirrors, so dx = 100 with dw = -50 covers 50 to 100.
  cairo_translate(cr, dx, dy);
  cairo_scale(cr, dw / sw, dh / sh);
  cairo_rectangle(cr, 0, 0, sw, sh);
  op.Touch(0, 0, sw, sh);
  // Shifting the image back by the source corner puts source pixel (sx, sy) at the origin of the
  // rectangle, which is the destination corner.
  cairo_set_source_surface(cr, pixels, -sx, -sy);
  // A copy at its own size takes the nearest pixel, so smoothing cannot blur it.
  cairo_pattern_set_filter(cairo_get_source(cr), dw == sw && dh == sh ? CAIRO_FILTER_NEAREST : g->Filter());
  // Samples past the surface's edge repeat the edge pixel. Without this, interpolation would blend
  // the border with transparency and the rim of an enlarged image would fade.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_fill(cr);
  cairo_surface_destroy(pixels);
  return Ok;
}

}  // namespace

extern "C" {

GpStatus WINGDIPAPI GdipCreateFromHWND(HWND hwnd, GpGraphics** graphics) {
  if (!graphics) return InvalidParameter;
  *graphics = nullptr;
  if (!hwnd) {
    // The screen: a graphics to measure with and make bitmaps from; what is
    // drawn on it is not kept.
    cairo_surface_t* screen = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    if (cairo_surface_status(screen) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(screen);
      return OutOfMemory;
    }
    return NewGraphics(screen, 1, 1, nullptr, nullptr, graphics);
  }
  KrUser32::Image image;
  if (!KrUser32::GetWindowImage(hwnd, &image)) return InvalidParameter;
  // The surface wraps the window's memory without copying it, so drawing goes straight into the
  // window's pixels. The size read here is the one later used to clamp the drawn box.
  cairo_surface_t* target = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(image.pixels), CAIRO_FORMAT_ARGB32, image.width, image.height, image.stride);
  if (cairo_surface_status(target) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(target);
    return OutOfMemory;
  }
  return NewGraphics(target, image.width, image.height, nullptr, hwnd, graphics);
}

// The image's kept surface is created here if need be. The graphics gets a reference of its own,
// so disposing of the image first leaves valid memory behind, while later draws fail because the
// image is no longer live.
GpStatus WINGDIPAPI GdipGetImageGraphicsContext(GpImage* image, GpGraphics** graphics) {
  Image* live = KrGdiPlus::Live(image);
  if (!live || !graphics) return InvalidParameter;
  *graphics = nullptr;
  if (live->locked) return WrongState;
  cairo_surface_t* surface = KrGdiPlus::SurfaceForRead(*live);
  if (!surface) return OutOfMemory;
  return NewGraphics(cairo_surface_reference(surface), live->width, live->height, image, nullptr, graphics);
}

GpStatus WINGDIPAPI GdipDeleteGraphics(GpGraphics* graphics) {
  Graphics* g = LiveGraphics(graphics);
  if (!g) return InvalidParameter;
  // What is drawn but not yet shown goes to the window first, while the surface still exists.
  Present(*g);
  return Delete(g);
}

// The graphics is only checked for being live; nothing is copied from it, and the new bitmap is
// transparent.
GpStatus WINGDIPAPI GdipCreateBitmapFromGraphics(INT width, INT height, GpGraphics* target, GpBitmap** bitmap) {
  if (!LiveGraphics(target) || !bitmap) return InvalidParameter;
  *bitmap = nullptr;
  GpStatus status;
  std::unique_ptr<Image> image = KrGdiPlus::NewImage(width, height, &status);
  return image ? KrGdiPlus::Publish(std::move(image), bitmap) : status;
}

// Makes a setter and getter pair for one field of Graphics. The `valid` expression is expanded
// inside the setter, so it can refer to `mode`; a value it refuses leaves the field as it was.
#define KR_GRAPHICS_SETTING(Name, Type, field, valid)                            \
  GpStatus WINGDIPAPI GdipSet##Name(GpGraphics* graphics, Gdiplus::Type mode) {  \
    Graphics* g = LiveGraphics(graphics);                                        \
    if (!g || !(valid)) return InvalidParameter;                                 \
    g->field = mode;                                                             \
    return Ok;                                                                   \
  }                                                                              \
  GpStatus WINGDIPAPI GdipGet##Name(GpGraphics* graphics, Gdiplus::Type* mode) { \
    Graphics* g = LiveGraphics(graphics);                                        \
    if (!g || !mode) return InvalidParameter;                                    \
    *mode = g->field;                                                            \
    return Ok;                                                                   \
  }

// The range tests take the enumerators to run without gaps from 0 to the named last one. The lower
// bound keeps out negative values such as the invalid mode.
KR_GRAPHICS_SETTING(SmoothingMode, SmoothingMode, smoothing, mode >= 0 && mode <= SmoothingModeAntiAlias)
KR_GRAPHICS_SETTING(InterpolationMode, InterpolationMode, interpolation,
                    mode >= 0 && mode <= InterpolationModeHighQualityBicubic)
KR_GRAPHICS_SETTING(PixelOffsetMode, PixelOffsetMode, pixelOffset, mode >= 0 && mode <= PixelOffsetModeHalf)
KR_GRAPHICS_SETTING(CompositingMode, CompositingMode, compositing,
                    mode == CompositingModeSourceOver || mode == CompositingModeSourceCopy)
#undef KR_GRAPHICS_SETTING

GpStatus WINGDIPAPI GdipGetDpiX(GpGraphics* graphics, REAL* dpi) {
  if (!LiveGraphics(graphics) || !dpi) return InvalidParameter;
  *dpi = dpiSetting.load();
  return Ok;
}

// The horizontal and vertical resolution are always the same value.
GpStatus WINGDIPAPI GdipGetDpiY(GpGraphics* graphics, REAL* dpi) { return GdipGetDpiX(graphics, dpi); }

GpStatus WINGDIPAPI GdipResetWorldTransform(GpGraphics* graphics) {
  Graphics* g = LiveGraphics(graphics);
  if (!g) return InvalidParameter;
  // The clip is stored in device pixels and so stays where it is.
  cairo_matrix_init_identity(&g->world);
  return Ok;
}

GpStatus WINGDIPAPI GdipSetWorldTransform(GpGraphics* graphics, GpMatrix* matrix) {
  Graphics* g = LiveGraphics(graphics);
  if (!g || !IsLive(matrix)) return InvalidParameter;
  // The values are copied, so the matrix object can be changed or deleted afterwards without
  // affecting the graphics.
  g->world = static_cast<Matrix*>(matrix)->m;
  return Ok;
}

GpStatus WINGDIPAPI GdipGetWorldTransform(GpGraphics* graphics, GpMatrix* matrix) {
  Graphics* g = LiveGraphics(graphics);
  if (!g || !IsLive(matrix)) return InvalidParameter;
  static_cast<Matrix*>(matrix)->m = g->world;
  return Ok;
}

GpStatus WINGDIPAPI GdipTranslateWorldTransform(GpGraphics* graphics, REAL dx, REAL dy, GpMatrixOrder order) {
  Graphics* g = LiveGraphics(graphics);
  if (!g) return InvalidParameter;
  cairo_matrix_t op;
  cairo_matrix_init_translate(&op, dx, dy);
  Combine(g->world, op, order);
  return Ok;
}

GpStatus WINGDIPAPI GdipScaleWorldTransform(GpGraphics* graphics, REAL sx, REAL sy, GpMatrixOrder order) {
  Graphics* g = LiveGraphics(graphics);
  if (!g) return InvalidParameter;
  cairo_matrix_t op;
  cairo_matrix_init_scale(&op, sx, sy);
  Combine(g->world, op, order);
  return Ok;
}

// The rectangle is taken through the current world transform at once and kept as a device box.
// Under a rotation that is the box around the turned rectangle.
GpStatus WINGDIPAPI GdipSetClipRect(GpGraphics* graphics, REAL x, REAL y, REAL width, REAL height,
                                    GpCombineMode combineMode) {
  Graphics* g = LiveGraphics(graphics);
  if (!g) return InvalidParameter;
  if (combineMode != CombineModeReplace && combineMode != CombineModeIntersect) return NotImplemented;
  // A negative size is turned round to the same area: x = 10 with width -4 becomes 6 to 10.
  if (width < 0) {
    x += width;
    width = -width;
  }
  if (height < 0) {
    y += height;
    height = -height;
  }
  double xs[4] = {x, x + width, x, x + width};
  double ys[4] = {y, y, y + height, y + height};
  double box[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (int i = 0; i < 4; ++i) {
    cairo_matrix_transform_point(&g->world, &xs[i], &ys[i]);
    box[0] = std::min(box[0], xs[i]);
    box[1] = std::min(box[1], ys[i]);
    box[2] = std::max(box[2], xs[i]);
    box[3] = std::max(box[3], ys[i]);
  }
  // Far beyond any surface: clamped, so that cairo's fixed point holds it.
  for (double& v : box) v = std::clamp(v, -4194304.0, 4194304.0);
  // Intersecting while no clip is set acts as a replace, since an unclipped graphics has no bounds
  // to narrow.
  if (combineMode == CombineModeIntersect && g->clipped) {
    box[0] = std::max(box[0], g->clip[0]);
    box[1] = std::max(box[1], g->clip[1]);
    box[2] = std::min(box[2], g->clip[2]);
    box[3] = std::min(box[3], g->clip[3]);
  }
  // Boxes that do not meet would end with right before left. Clip 0 to 10 cut with 20 to 30 gives
  // left 20 and right 10, and raising right to 20 makes it an empty clip through which nothing is
  // drawn.
  box[2] = std::max(box[2], box[0]);
  box[3] = std::max(box[3], box[1]);
  std::copy(box, box + 4, g->clip);
  g->clipped = true;
  return Ok;
}

GpStatus WINGDIPAPI GdipResetClip(GpGraphics* graphics) {
  Graphics* g = LiveGraphics(graphics);
  if (!g) return InvalidParameter;
  g->clipped = false;
  return Ok;
}

GpStatus WINGDIPAPI GdipGetClipBounds(GpGraphics* graphics, GpRectF* rect) {
  Graphics* g = LiveGraphics(graphics);
  if (!g || !rect) return InvalidParameter;
  // With no clip the answer is a very large fixed rectangle, running from -4194304 to 4194304 each
  // way, and the world transform is not applied to it.
  if (!g->clipped) {
    *rect = RectF(-4194304.0f, -4194304.0f, 8388608.0f, 8388608.0f);
    return Ok;
  }
  // The answer is in world units, so the device box goes back through the inverse: under a scale
  // of 2, device 20 to 40 reads as 10 to 20. A transform that cannot be inverted, such as a scale
  // of 0, fails.
  cairo_matrix_t inverse = g->world;
  if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) return InvalidParameter;
  double x0 = g->clip[0], y0 = g->clip[1], x1 = g->clip[2], y1 = g->clip[3];
  cairo_matrix_transform_point(&inverse, &x0, &y0);
  cairo_matrix_transform_point(&inverse, &x1, &y1);
  *rect = RectF(static_cast<REAL>(std::min(x0, x1)), static_cast<REAL>(std::min(y0, y1)),
                static_cast<REAL>(std::fabs(x1 - x0)), static_cast<REAL>(std::fabs(y1 - y0)));
  return Ok;
}

GpStatus WINGDIPAPI GdipGraphicsClear(GpGraphics* graphics, ARGB color) {
  Graphics* g = LiveGraphics(graphics);
  if (!g) return InvalidParameter;
  Op op(*g);
  if (!op.Ok()) return op.status;
  // Clearing ignores the world transform and the compositing mode: the source operator replaces
  // pixels, alpha included, so a transparent colour really empties the target. The clip set by the
  // Op still holds. Restoring the state at the end undoes these settings.
  cairo_identity_matrix(op.cr);
  cairo_set_operator(op.cr, CAIRO_OPERATOR_SOURCE);
  SetColor(op.cr, color);
  op.TouchAll();
  cairo_paint(op.cr);
  return Ok;
}

GpStatus WINGDIPAPI GdipFlush(GpGraphics* graphics, GpFlushIntention) {
  Graphics* g = LiveGraphics(graphics);
  if (!g) return InvalidParameter;
  cairo_surface_flush(g->target);
  // An image target has its outside memory brought up to date, and a window target is presented.
  // Each of the two steps does nothing for the other kind.
  if (g->image) {
    if (Image* image = KrGdiPlus::Live(g->image)) KrGdiPlus::AfterWrite(*image);
  }
  Present(*g);
  return Ok;
}

GpStatus WINGDIPAPI GdipCreatePen1(ARGB color, REAL width, GpUnit unit, GpPen** pen) {
  if (!pen) return InvalidParameter;
  *pen = nullptr;
  // Written as a negation so that a NaN width is refused too; zero is accepted.
  if (!(width >= 0) || (unit != UnitWorld && unit != UnitPixel)) return InvalidParameter;
  auto made = std::make_unique<Pen>();
  made->color = color;
  made->width = width;
  made->unit = unit;
  *pen = Publish(std::move(made));
  return Ok;
}

GpStatus WINGDIPAPI GdipDeletePen(GpPen* pen) { return IsLive(pen) ? Delete(static_cast<Pen*>(pen)) : InvalidParameter; }

GpStatus WINGDIPAPI GdipCreateSolidFill(ARGB color, GpSolidFill** brush) {
  if (!brush) return InvalidParameter;
  auto made = std::make_unique<Brush>();
  made->color = color;
  *brush = Publish(std::move(made));
  return Ok;
}

// The area is copied into a surface of its own, so the image may change or be disposed of while
// the brush is in use.
GpStatus WINGDIPAPI GdipCreateTexture2I(GpImage* image, GpWrapMode wrapMode, INT x, INT y, INT width, INT height,
                                        GpTexture** texture) {
  Count(Call::kCreateTexture);
  Image* source = KrGdiPlus::Live(image);
  if (!source || !texture) return InvalidParameter;
  *texture = nullptr;
  if (wrapMode != WrapModeTile) return NotImplemented;
  // The 64-bit sums keep a large offset plus a large size from wrapping round into the valid
  // range.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || int64_t{x} + width > source->width ||
      int64_t{y} + height > source->height)
    return InvalidParameter;
  if (source->locked) return WrongState;
  cairo_surface_t* pixels = KrGdiPlus::SurfaceForRead(*source);
  if (!pixels) return OutOfMemory;
  cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(tile);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, pixels, -x, -y);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Cairo calls on a failed surface or context do nothing, so one test after the drawing also
  // covers a tile that could not be created.
  if (cairo_surface_status(tile) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(tile);
    return OutOfMemory;
  }
  // The texture handle is made by casting through GpBrush, although the object behind it is a
  // Brush. LiveBrush comes back the same way, so the pointer serves only as a handle.
  auto made = std::make_unique<Brush>();
  made->tile = tile;
  *texture = static_cast<GpTexture*>(static_cast<GpBrush*>(Publish(std::move(made))));
  return Ok;
}

GpStatus WINGDIPAPI GdipCreateTexture(GpImage* image, GpWrapMode wrapMode, GpTexture** texture) {
  Image* source = KrGdiPlus::Live(image);
  if (!source) {
    // Counted here only when the call stops here; otherwise GdipCreateTexture2I does the counting,
    // and each call is counted once.
    Count(Call::kCreateTexture);
    return InvalidParameter;
  }
  return GdipCreateTexture2I(image, wrapMode, 0, 0, source->width, source->height, texture);
}

GpStatus WINGDIPAPI GdipDeleteBrush(GpBrush* brush) {
  Brush* live = LiveBrush(brush);
  return live ? Delete(live) : InvalidParameter;
}

// The outline is centred on the rectangle's edges after the pen's half pixel shift. At (0, 0) with
// width 10, a pen of width 1 covers columns 0 and 10, so the frame is 11 pixels across.
GpStatus WINGDIPAPI GdipDrawRectangleI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height) {
  Graphics* g = LiveGraphics(graphics);
  if (!g || !IsLive(pen)) return InvalidParameter;
  Op op(*g);
  if (!op.Ok()) return op.status;
  PenSpace(op);
  cairo_rectangle(op.cr, x, y, width, height);
  Stroke(op, *static_cast<Pen*>(pen));
  return Ok;
}

// Fills use no half pixel shift: width 10 at x = 0 covers columns 0 to 9, one fewer than the
// outline of the same rectangle.
GpStatus WINGDIPAPI GdipFillRectangle(GpGraphics* graphics, GpBrush* brush, REAL x, REAL y, REAL width,
                                      REAL height) {
  Count(Call::kFillRectangle);
  Graphics* g = LiveGraphics(graphics);
  Brush* b = LiveBrush(brush);
  if (!g || !b) return InvalidParameter;
  Op op(*g);
  if (!op.Ok()) return op.status;
  cairo_rectangle(op.cr, x, y, width, height);
  Fill(op, *b, CAIRO_FILL_RULE_WINDING);
  return Ok;
}

// Goes through the REAL version, which does the checks and the counting.
GpStatus WINGDIPAPI GdipFillRectangleI(GpGraphics* graphics, GpBrush* brush, INT x, INT y, INT width, INT height) {
  return GdipFillRectangle(graphics, brush, static_cast<REAL>(x), static_cast<REAL>(y), static_cast<REAL>(width),
                           static_cast<REAL>(height));
}

GpStatus WINGDIPAPI GdipDrawLine(GpGraphics* graphics, GpPen* pen, REAL x1, REAL y1, REAL x2, REAL y2) {
  Graphics* g = LiveGraphics(graphics);
  if (!g || !IsLive(pen)) return InvalidParameter;
  Op op(*g);
  if (!op.Ok()) return op.status;
  PenSpace(op);
  cairo_move_to(op.cr, x1, y1);
  cairo_line_to(op.cr, x2, y2);
  Stroke(op, *static_cast<Pen*>(pen));
  return Ok;
}

GpStatus WINGDIPAPI GdipDrawLineI(GpGraphics* graphics, GpPen* pen, INT x1, INT y1, INT x2, INT y2) {
  return GdipDrawLine(graphics, pen, static_cast<REAL>(x1), static_cast<REAL>(y1), static_cast<REAL>(x2),
                      static_cast<REAL>(y2));
}

GpStatus WINGDIPAPI GdipDrawImage(GpGraphics* graphics, GpImage* image, REAL x, REAL y) {
  Image* source = KrGdiPlus::Live(image);
  // The size 1 stands in when the image is not live, so that the call still reaches DrawImage,
  // which counts it and returns InvalidParameter.
  const double w = source ? source->width : 1, h = source ? source->height : 1;
  return DrawImage(graphics, image, x, y, w, h, 0, 0, w, h, UnitPixel);
}

GpStatus WINGDIPAPI GdipDrawImageI(GpGraphics* graphics, GpImage* image, INT x, INT y) {
  return GdipDrawImage(graphics, image, static_cast<REAL>(x), static_cast<REAL>(y));
}

// The whole image is stretched to the given size; a negative width or height mirrors it.
GpStatus WINGDIPAPI GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, INT x, INT y, INT width, INT height) {
  Image* source = KrGdiPlus::Live(image);
  const double w = source ? source->width : 1, h = source ? source->height : 1;
  return DrawImage(graphics, image, x, y, width, height, 0, 0, w, h, UnitPixel);
}

// The destination takes the size of the source rectangle, so only the world transform can scale
// the result.
GpStatus WINGDIPAPI GdipDrawImagePointRect(GpGraphics* graphics, GpImage* image, REAL x, REAL y, REAL srcx,
                                           REAL srcy, REAL srcwidth, REAL srcheight, GpUnit srcUnit) {
  return DrawImage(graphics, image, x, y, srcwidth, srcheight, srcx, srcy, srcwidth, srcheight, srcUnit);
}

GpStatus WINGDIPAPI GdipDrawImagePointRectI(GpGraphics* graphics, GpImage* image, INT x, INT y, INT srcx, INT srcy,
                                            INT srcwidth, INT srcheight, GpUnit srcUnit) {
  return DrawImage(graphics, image, x, y, srcwidth, srcheight, srcx, srcy, srcwidth, srcheight, srcUnit);
}

// The image attributes, the abort callback and its data are accepted but play no part in the
// result.
GpStatus WINGDIPAPI GdipDrawImageRectRect(GpGraphics* graphics, GpImage* image, REAL dstx, REAL dsty,
                                          REAL dstwidth, REAL dstheight, REAL srcx, REAL srcy, REAL srcwidth,
                                          REAL srcheight, GpUnit srcUnit, GDIPCONST GpImageAttributes*,
                                          DrawImageAbort, VOID*) {
  return DrawImage(graphics, image, dstx, dsty, dstwidth, dstheight, srcx, srcy, srcwidth, srcheight, srcUnit);
}

GpStatus WINGDIPAPI GdipDrawImageRectRectI(GpGraphics* graphics, GpImage* image, INT dstx, INT dsty, INT dstwidth,
                                           INT dstheight, INT srcx, INT srcy, INT srcwidth, INT srcheight,
                                           GpUnit srcUnit, GDIPCONST GpImageAttributes*, DrawImageAbort, VOID*) {
  return DrawImage(graphics, image, dstx, dsty, dstwidth, dstheight, srcx, srcy, srcwidth, srcheight, srcUnit);
}

// The graphics is only checked for being live; the copy can be drawn on any other graphics as
// well.
GpStatus WINGDIPAPI GdipCreateCachedBitmap(GpBitmap* bitmap, GpGraphics* graphics, GpCachedBitmap** cachedBitmap) {
  Count(Call::kCreateCachedBitmap);
  Image* source = KrGdiPlus::Live(bitmap);
  if (!source || !LiveGraphics(graphics) || !cachedBitmap) return InvalidParameter;
  *cachedBitmap = nullptr;
  if (source->locked) return WrongState;
  cairo_surface_t* pixels = KrGdiPlus::SurfaceForRead(*source);
  if (!pixels) return OutOfMemory;
  cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, source->width, source->height);
  cairo_t* cr = cairo_create(copy);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, pixels, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  if (cairo_surface_status(copy) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(copy);
    return OutOfMemory;
  }
  auto made = std::make_unique<CachedBitmap>();
  made->surface = copy;
  made->width = source->width;
  made->height = source->height;
  *cachedBitmap = Publish(std::move(made));
  return Ok;
}

GpStatus WINGDIPAPI GdipDeleteCachedBitmap(GpCachedBitmap* cachedBitmap) {
  return IsLive(cachedBitmap) ? Delete(static_cast<CachedBitmap*>(cachedBitmap)) : InvalidParameter;
}

// The world transform moves the bitmap but does not scale or turn it. The corner is transformed
// and rounded to a whole pixel, so under a scale of 1.5 an x of 5 becomes 7.5 and then 8, and the
// pixels are copied at their own size. The clip and compositing mode still apply.
GpStatus WINGDIPAPI GdipDrawCachedBitmap(GpGraphics* graphics, GpCachedBitmap* cachedBitmap, INT x, INT y) {
  Count(Call::kDrawCachedBitmap);
  Graphics* g = LiveGraphics(graphics);
  if (!g || !IsLive(cachedBitmap)) return InvalidParameter;
  const CachedBitmap& cached = *static_cast<CachedBitmap*>(cachedBitmap);
  Op op(*g);
  if (!op.Ok()) return op.status;
  double px = x, py = y;
  cairo_matrix_transform_point(&g->world, &px, &py);
  cairo_identity_matrix(op.cr);
  px = std::round(px);
  py = std::round(py);
  cairo_rectangle(op.cr, px, py, cached.width, cached.height);
  op.Touch(px, py, cached.width, cached.height);
  cairo_set_source_surface(op.cr, cached.surface, px, py);
  cairo_pattern_set_filter(cairo_get_source(op.cr), CAIRO_FILTER_NEAREST);
  cairo_fill(op.cr);
  return Ok;
}

GpStatus WINGDIPAPI GdipCreatePath(GpFillMode brushMode, GpPath** path) {
  Count(Call::kCreatePath);
  if (!path) return InvalidParameter;
  *path = nullptr;
  if (brushMode != FillModeAlternate && brushMode != FillModeWinding) return InvalidParameter;
  auto made = std::make_unique<Path>();
  made->fillMode = brushMode;
  *path = Publish(std::move(made));
  return Ok;
}

GpStatus WINGDIPAPI GdipDeletePath(GpPath* path) {
  return IsLive(path) ? Delete(static_cast<Path*>(path)) : InvalidParameter;
}

// The copy takes over the figures, the fill mode and the open flag, so points added to the clone
// continue its last figure without touching the source path.
GpStatus WINGDIPAPI GdipClonePath(GpPath* path, GpPath** clonePath) {
  Count(Call::kCreatePath);
  if (!IsLive(path) || !clonePath) return InvalidParameter;
  *clonePath = Publish(std::make_unique<Path>(*static_cast<Path*>(path)));
  return Ok;
}

GpStatus WINGDIPAPI GdipStartPathFigure(GpPath* path) {
  if (!IsLive(path)) return InvalidParameter;
  // No empty figure is added here; the next points added will create it.
  static_cast<Path*>(path)->open = false;
  return Ok;
}

GpStatus WINGDIPAPI GdipClosePathFigure(GpPath* path) {
  if (!IsLive(path)) return InvalidParameter;
  Path& p = *static_cast<Path*>(path);
  // With no open figure, as right after a polygon or another close, this changes nothing. Clearing
  // the flag makes the next points begin a new figure.
  if (p.open && !p.figures.empty()) p.figures.back().closed = true;
  p.open = false;
  return Ok;
}

// If a figure is open, a line runs from its last point to the first new one. A new first point
// equal to that last point is stored again, not merged.
GpStatus WINGDIPAPI GdipAddPathLine2(GpPath* path, GDIPCONST GpPointF* points, INT count) {
  Count(Call::kAddPathPoints);
  if (!IsLive(path) || !points || count <= 0) return InvalidParameter;
  Figure& f = static_cast<Path*>(path)->OpenFigure();
  f.points.insert(f.points.end(), points, points + count);
  return Ok;
}

GpStatus WINGDIPAPI GdipAddPathLine(GpPath* path, REAL x1, REAL y1, REAL x2, REAL y2) {
  const PointF points[2] = {PointF(x1, y1), PointF(x2, y2)};
  return GdipAddPathLine2(path, points, 2);
}

GpStatus WINGDIPAPI GdipAddPathPolygon(GpPath* path, GDIPCONST GpPointF* points, INT count) {
  Count(Call::kAddPathPoints);
  if (!IsLive(path) || !points || count < 3) return InvalidParameter;
  Path& p = *static_cast<Path*>(path);
  // A polygon is a closed figure of its own: it does not join a figure left open before it, and
  // points added later do not join it.
  p.figures.emplace_back();
  p.figures.back().points.assign(points, points + count);
  p.figures.back().closed = true;
  p.open = false;
  return Ok;
}

GpStatus WINGDIPAPI GdipGetPointCount(GpPath* path, INT* count) {
  if (!IsLive(path) || !count) return InvalidParameter;
  size_t n = 0;
  // Only stored points are counted; the line that closes a figure adds none.
  for (const Figure& f : static_cast<Path*>(path)->figures) n += f.points.size();
  *count = static_cast<INT>(n);
  return Ok;
}

GpStatus WINGDIPAPI GdipTransformPath(GpPath* path, GpMatrix* matrix) {
  Count(Call::kTransformPath);
  if (!IsLive(path)) return InvalidParameter;
  // A null matrix means no change and succeeds, unlike a matrix that is not live.
  if (!matrix) return Ok;
  if (!IsLive(matrix)) return InvalidParameter;
  const cairo_matrix_t& m = static_cast<Matrix*>(matrix)->m;
  // The points are replaced in place and rounded back to REAL, so repeated transforms add up their
  // rounding.
  for (Figure& f : static_cast<Path*>(path)->figures) {
    for (PointF& pt : f.points) {
      double x = pt.X, y = pt.Y;
      cairo_matrix_transform_point(&m, &x, &y);
      pt = PointF(static_cast<REAL>(x), static_cast<REAL>(y));
    }
  }
  return Ok;
}

// PenSpace comes before Build because the points take the matrix in force when they are added.
GpStatus WINGDIPAPI GdipDrawPath(GpGraphics* graphics, GpPen* pen, GpPath* path) {
  Count(Call::kDrawPath);
  Graphics* g = LiveGraphics(graphics);
  if (!g || !IsLive(pen) || !IsLive(path)) return InvalidParameter;
  Op op(*g);
  if (!op.Ok()) return op.status;
  PenSpace(op);
  static_cast<Path*>(path)->Build(op.cr);
  Stroke(op, *static_cast<Pen*>(pen));
  return Ok;
}

// Figures that were never closed are filled as if they were, since cairo closes them for a fill.
GpStatus WINGDIPAPI GdipFillPath(GpGraphics* graphics, GpBrush* brush, GpPath* path) {
  Count(Call::kFillPath);
  Graphics* g = LiveGraphics(graphics);
  Brush* b = LiveBrush(brush);
  if (!g || !b || !IsLive(path)) return InvalidParameter;
  Op op(*g);
  if (!op.Ok()) return op.status;
  const Path& p = *static_cast<Path*>(path);
  p.Build(op.cr);
  Fill(op, *b, p.fillMode == FillModeWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  return Ok;
}

// Two points are enough for an outline, which then runs there and back; a fill needs three to have
// an area.
GpStatus WINGDIPAPI GdipDrawPolygon(GpGraphics* graphics, GpPen* pen, GDIPCONST GpPointF* points, INT count) {
  Graphics* g = LiveGraphics(graphics);
  if (!g || !IsLive(pen) || !points || count < 2) return InvalidParameter;
  Op op(*g);
  if (!op.Ok()) return op.status;
  PenSpace(op);
  cairo_move_to(op.cr, points[0].X, points[0].Y);
  for (INT i = 1; i < count; ++i) cairo_line_to(op.cr, points[i].X, points[i].Y);
  cairo_close_path(op.cr);
  Stroke(op, *static_cast<Pen*>(pen));
  return Ok;
}

GpStatus WINGDIPAPI GdipFillPolygon(GpGraphics* graphics, GpBrush* brush, GDIPCONST GpPointF* points, INT count,
                                    GpFillMode fillMode) {
  Graphics* g = LiveGraphics(graphics);
  Brush* b = LiveBrush(brush);
  if (!g || !b || !points || count < 3) return InvalidParameter;
  Op op(*g);
  if (!op.Ok()) return op.status;
  cairo_move_to(op.cr, points[0].X, points[0].Y);
  for (INT i = 1; i < count; ++i) cairo_line_to(op.cr, points[i].X, points[i].Y);
  cairo_close_path(op.cr);
  // The rule matters where the outline crosses itself: the middle of a five-pointed star is left
  // empty by even-odd and filled by winding.
  Fill(op, *b, fillMode == FillModeWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  return Ok;
}

GpStatus WINGDIPAPI GdipCreateMatrix(GpMatrix** matrix) {
  if (!matrix) return InvalidParameter;
  *matrix = Publish(std::make_unique<Matrix>());
  return Ok;
}

GpStatus WINGDIPAPI GdipCreateMatrix2(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy, GpMatrix** matrix) {
  if (!matrix) return InvalidParameter;
  auto made = std::make_unique<Matrix>();
  // Both libraries use the same order of elements, so they are passed straight through. (2, 0, 0,
  // 3, 10, 20) takes the point (1, 1) to (12, 23).
  cairo_matrix_init(&made->m, m11, m12, m21, m22, dx, dy);
  *matrix = Publish(std::move(made));
  return Ok;
}

GpStatus WINGDIPAPI GdipDeleteMatrix(GpMatrix* matrix) {
  return IsLive(matrix) ? Delete(static_cast<Matrix*>(matrix)) : InvalidParameter;
}

GpStatus WINGDIPAPI GdipScaleMatrix(GpMatrix* matrix, REAL scaleX, REAL scaleY, GpMatrixOrder order) {
  if (!IsLive(matrix)) return InvalidParameter;
  cairo_matrix_t op;
  cairo_matrix_init_scale(&op, scaleX, scaleY);
  Combine(static_cast<Matrix*>(matrix)->m, op, order);
  return Ok;
}

GpStatus WINGDIPAPI GdipTranslateMatrix(GpMatrix* matrix, REAL offsetX, REAL offsetY, GpMatrixOrder order) {
  if (!IsLive(matrix)) return InvalidParameter;
  cairo_matrix_t op;
  cairo_matrix_init_translate(&op, offsetX, offsetY);
  Combine(static_cast<Matrix*>(matrix)->m, op, order);
  return Ok;
}

GpStatus WINGDIPAPI GdipGetMatrixElements(GDIPCONST GpMatrix* matrix, REAL* out) {
  if (!IsLive(matrix) || !out) return InvalidParameter;
  const cairo_matrix_t& m = static_cast<const Matrix*>(matrix)->m;
  // This is the order m11, m12, m21, m22, dx, dy, so yx comes before xy; what GdipCreateMatrix2
  // was given is read back the same way.
  const double values[6] = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
  for (int i = 0; i < 6; ++i) out[i] = static_cast<REAL>(values[i]);
  return Ok;
}

}  // extern "C"


// ---- text

namespace {

// The typeface a family resolves to for a style: its file and metrics.
struct Face {
  std::string file;
  int index = 0;
  std::string family;
  // The metrics below are in design units, of which `em` make up the font size; a length in pixels
  // is metric * size / em.
  UINT16 em = 2048;
  UINT16 ascent = 0;
  UINT16 descent = 0;
  UINT16 lineSpacing = 0;
  cairo_font_face_t* cairo = nullptr;  // made on first use, kept
};

// Starting the library is tried once. If that fails the result stays null, and ReadMetrics then
// reports each font as unusable.
FT_Library FreeType() {
  static FT_Library library = [] {
    FT_Library made = nullptr;
    return FT_Init_FreeType(&made) == 0 ? made : nullptr;
  }();
  return library;
}

// UTF-16 becomes UTF-8, one to four bytes a character, for cairo and fontconfig. The length is in
// 16-bit units, and a zero within it is converted like any other unit.
std::string Utf8(const WCHAR* text, INT length) {
  std::string out;
  for (INT i = 0; i < length; ++i) {
    uint32_t c = text[i];
    // A high surrogate counts only with a low one after it inside the length. D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. A surrogate without its partner
    // becomes the replacement character U+FFFD.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Compares byte by byte without regard to case. The casts to unsigned char are needed because
// tolower is undefined for negative values, which bytes of non-ASCII names can be.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The family names fontconfig substitutes for the name, in order.
std::vector<std::string> Substitutes(const std::string& name) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  std::vector<std::string> names;
  FcChar8* value = nullptr;
  // The strings belong to the pattern, so they are copied out before it is destroyed. The loop
  // ends at the first index that holds no name.
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &value) == FcResultMatch; ++i)
    names.emplace_back(reinterpret_cast<const char*>(value));
  FcPatternDestroy(pattern);
  return names;
}

// The name and the families fontconfig binds to it: its substitutes less
// the fallback list every unknown name gets (the common tail).
std::vector<std::string> NameAndAliases(const std::string& name) {
  static const std::vector<std::string> fallback = [] {
    std::vector<std::string> names = Substitutes("kr-no-such-family");
    // The first entry is the made-up name itself; what follows is the list that fontconfig adds
    // for a name it does not know.
    if (!names.empty()) names.erase(names.begin());
    return names;
  }();
  std::vector<std::string> names = Substitutes(name);
  // The two lists are compared from the end. With names A, B, F, G and fallback F, G, two entries
  // are common and A, B remain. At least one entry is kept, so a family that is itself part of the
  // fallback still accepts its own name.
  size_t common = 0;
  while (common < names.size() && common < fallback.size() &&
         names[names.size() - 1 - common] == fallback[fallback.size() - 1 - common])
    ++common;
  names.resize(std::max<size_t>(names.size() - common, 1));
  return names;
}

// Reads the metrics of the face's file; false when it is no usable font.
bool ReadMetrics(Face& face) {
  FT_Library library = FreeType();
  FT_Face ft = nullptr;
  if (!library || FT_New_Face(library, face.file.c_str(), face.index, &ft) != 0) return false;
  // Fonts without scalable outlines can report an em of 0, which later divisions could not take.
  face.em = static_cast<UINT16>(ft->units_per_EM ? ft->units_per_EM : 2048);
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(ft, FT_SFNT_HHEA));
  // FreeType marks an OS/2 table that is not there with version 0xFFFF. The general metrics are
  // used then; their descender is negative below the baseline, so its sign is turned.
  if (os2 && os2->version != 0xFFFF) {
    face.ascent = os2->usWinAscent;
    face.descent = os2->usWinDescent;
  } else {
    face.ascent = static_cast<UINT16>(std::max<int>(ft->ascender, 0));
    face.descent = static_cast<UINT16>(std::max<int>(-ft->descender, 0));
  }
  int spacing = face.ascent + face.descent;
  // The larger of the two line heights wins: ascent 1900 and descent 500 give 2400, while an hhea
  // table with the same values and a gap of 100 gives 2500. The descender there is negative, so
  // subtracting it adds.
  if (hhea) spacing = std::max(spacing, hhea->Ascender - hhea->Descender + hhea->Line_Gap);
  face.lineSpacing = static_cast<UINT16>(std::min(spacing, 65535));
  // The tables read above belong to the face, so it is released only after the last of them is
  // used.
  FT_Done_Face(ft);
  return true;
}

// The face fontconfig gives for the family name and style. With exact set,
// only a face of that family or of one of its aliases is taken.
bool Resolve(const std::string& name, INT style, bool exact, Face* face) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, (style & FontStyleBold) ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, (style & FontStyleItalic) ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  const std::vector<std::string> accepted = exact ? NameAndAliases(name) : std::vector<std::string>();
  FcResult result = FcResultNoMatch;
  // Fontconfig answers with the closest font it has, even for a name it has never seen, so a match
  // alone does not prove that the family exists. The comparison with the accepted names decides
  // that.
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return false;
  bool found = false;
  FcChar8* family = nullptr;
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
      FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    // Family and file are owned by the match pattern and are copied before it is destroyed.
    const std::string matched(reinterpret_cast<const char*>(family));
    // Without exact the nearest font is good enough, and the list of accepted names is empty.
    found = !exact;
    for (const std::string& a : accepted) found = found || SameName(a, matched);
    if (found) {
      face->family = matched;
      face->file = reinterpret_cast<const char*>(file);
      face->index = index;
      found = ReadMetrics(*face);
    }
  }
  FcPatternDestroy(match);
  return found;
}

class FontFamily final : public GpFontFamily {
 public:
  std::string name;  // as asked for, or the generic name
  bool exact = true;
  Face faces[4];     // by style & 3, resolved on first use
  bool resolved[4] = {false, false, false, false};

  ~FontFamily() {
    // Each slot must hold a cairo face of its own or null, since every one found is released here.
    for (Face& f : faces)
      if (f.cairo) cairo_font_face_destroy(f.cairo);
  }
  // Only bold (1) and italic (2) choose a face; underline and strikeout bits are masked off, so
  // style 5 looks up slot 1. The answer points into this family and lives no longer than it does.
  Face* ForStyle(INT style) {
    const int i = style & 3;
    if (!resolved[i]) {
      if (!Resolve(name, i, exact, &faces[i]) && i != 0) {
        // A style that cannot be resolved borrows the regular face. Its cairo pointer is cleared
        // in the copy so that the destructor does not release one face twice.
        if (!resolved[0]) resolved[0] = Resolve(name, 0, exact, &faces[0]);
        faces[i] = faces[0];
        faces[i].cairo = nullptr;
      }
      // Set after a failed lookup too, so fontconfig is asked once for each slot and not on every
      // call.
      resolved[i] = true;
    }
    return faces[i].file.empty() ? nullptr : &faces[i];
  }
};

class Font final : public GpFont {
 public:
  // A copy, so the font goes on working after its family is deleted.
  Face face;
  REAL emSize = 0;  // as given
  INT style = 0;
  Unit unit = UnitPixel;
  cairo_font_face_t* cairo = nullptr;

  ~Font() {
    if (cairo) cairo_font_face_destroy(cairo);
  }
  // The em size in pixels (points at 96 dots per inch).
  double Pixels() const { return unit == UnitPoint ? emSize * 96.0 / 72.0 : emSize; }
  // Scales design units to pixels: a line spacing of 1200 in an em of 1000 at 20 pixels gives 24.
  // Pixels() has already turned points into pixels, 12 points being 16.
  double LineSpacing() const { return face.lineSpacing * Pixels() / face.em; }
  double Ascent() const { return face.ascent * Pixels() / face.em; }
};

class StringFormat final : public GpStringFormat {
 public:
  INT flags = 0;
  StringTrimming trimming = StringTrimmingCharacter;
  // The ranges that GdipMeasureCharacterRanges measures, one region for each, in the same order.
  std::vector<CharacterRange> ranges;
};

// A region here is a single rectangle, written by GdipMeasureCharacterRanges and read back by
// GdipGetRegionBounds.
class Region final : public GpRegion {
 public:
  RectF bounds;
};

GpStatus NewFamily(const std::string& name, bool exact, GpFontFamily** out) {
  auto family = std::make_unique<FontFamily>();
  family->name = name;
  family->exact = exact;
  // The regular face is looked up at once, so an unknown name fails here and not at the first use
  // of the family.
  if (!family->ForStyle(0)) return FontFamilyNotFound;
  *out = Publish(std::move(family));
  return Ok;
}

// Sets the font on cr at its pixel size, with grey antialiasing and no
// hinting (the same pixels on every machine with the same font files).
void SetFont(cairo_t* cr, const Font& font) {
  cairo_set_font_face(cr, font.cairo);
  // The size is in user units: under an Op the world transform scales the text with everything
  // else, while measuring sets the identity matrix and gets plain pixels.
  cairo_set_font_size(cr, font.Pixels());
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  // Advances that are not rounded to whole pixels keep measured widths in step with the size, and
  // the sum of parts close to the whole.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
}

// The advance of the text in pixels.
double Advance(cairo_t* cr, const std::string& text) {
  // Trailing spaces count in the advance, unlike in the extents of the ink. The result is for the
  // font set on cr, so SetFont has to come first.
  if (text.empty()) return 0;
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  return extents.x_advance;
}

// A length of -1 means the text ends at its zero. The callers that take a length refuse anything
// below -1 before they come here.
INT Length(const WCHAR* string, INT length) {
  if (length >= 0) return length;
  INT n = 0;
  while (string[n]) ++n;
  return n;
}

}  // namespace

extern "C" {

GpStatus WINGDIPAPI GdipCreateFontFamilyFromName(GDIPCONST WCHAR* name, GpFontCollection* fontCollection,
                                                 GpFontFamily** fontFamily) {
  // A private font collection is not accepted: the name is looked up among the fonts that
  // fontconfig knows.
  if (!name || !fontFamily || fontCollection) return InvalidParameter;
  *fontFamily = nullptr;
  const std::string family = Utf8(name, Length(name, -1));
  if (family.empty()) return FontFamilyNotFound;
  return NewFamily(family, true, fontFamily);
}

GpStatus WINGDIPAPI GdipGetGenericFontFamilySansSerif(GpFontFamily** nativeFamily) {
  if (!nativeFamily) return InvalidParameter;
  *nativeFamily = nullptr;
  // Not exact, because this generic name is meant to be replaced by whatever family fontconfig
  // prefers.
  return NewFamily("sans-serif", false, nativeFamily);
}

GpStatus WINGDIPAPI GdipDeleteFontFamily(GpFontFamily* fontFamily) {
  return IsLive(fontFamily) ? Delete(static_cast<FontFamily*>(fontFamily)) : InvalidParameter;
}

GpStatus WINGDIPAPI GdipGetFamilyName(GDIPCONST GpFontFamily* family, WCHAR name[LF_FACESIZE], LANGID) {
  if (!IsLive(family) || !name) return InvalidParameter;
  // The const is cast away because ForStyle stores what it finds on first use. The name given back
  // is that of the matched face, which for an alias differs from the one asked for.
  Face* face = const_cast<FontFamily*>(static_cast<const FontFamily*>(family))->ForStyle(0);
  const std::string& text = face ? face->family : std::string();
  // Family names are ASCII in every font this program names.
  size_t n = 0;
  // The copy stops one short of LF_FACESIZE, so the closing zero always fits and longer names are
  // cut.
  for (; n < text.size() && n + 1 < LF_FACESIZE; ++n) name[n] = static_cast<WCHAR>(static_cast<unsigned char>(text[n]));
  name[n] = 0;
  return Ok;
}

// Makes one getter for one metric of the face behind the style. The values are in design units and
// mean something only next to the em height of the same style.
#define KR_FAMILY_METRIC(Name, field)                                                   \
  GpStatus WINGDIPAPI Name(GDIPCONST GpFontFamily* family, INT style, UINT16* out) {   \
    if (!IsLive(family) || !out) return InvalidParameter;                              \
    Face* face = const_cast<FontFamily*>(static_cast<const FontFamily*>(family))->ForStyle(style); \
    if (!face) return FontStyleNotFound;                                               \
    *out = face->field;                                                                \
    return Ok;                                                                         \
  }
KR_FAMILY_METRIC(GdipGetEmHeight, em)
KR_FAMILY_METRIC(GdipGetCellAscent, ascent)
KR_FAMILY_METRIC(GdipGetCellDescent, descent)
KR_FAMILY_METRIC(GdipGetLineSpacing, lineSpacing)
#undef KR_FAMILY_METRIC

GpStatus WINGDIPAPI GdipCreateFont(GDIPCONST GpFontFamily* fontFamily, REAL emSize, INT style, INT unit,
                                   GpFont** font) {
  if (!IsLive(fontFamily) || !font) return InvalidParameter;
  *font = nullptr;
  // The negated comparison refuses zero, negative sizes and NaN together; infinity needs its own
  // test.
  if (!(emSize > 0) || !std::isfinite(emSize)) return InvalidParameter;
  if (unit != UnitWorld && unit != UnitPixel && unit != UnitPoint) return InvalidParameter;
  Face* face = const_cast<FontFamily*>(static_cast<const FontFamily*>(fontFamily))->ForStyle(style);
  if (!face) return FontStyleNotFound;
  auto made = std::make_unique<Font>();
  made->face = *face;
  // The family keeps its own cairo face, and the font makes a separate one below.
  made->face.cairo = nullptr;
  made->emSize = emSize;
  made->style = style;
  made->unit = static_cast<Unit>(unit);
  // The pattern names just the file and the index, so cairo loads the very face whose metrics were
  // read instead of matching by name again.
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FILE, reinterpret_cast<const FcChar8*>(face->file.c_str()));
  FcPatternAddInteger(pattern, FC_INDEX, face->index);
  made->cairo = cairo_ft_font_face_create_for_pattern(pattern);
  FcPatternDestroy(pattern);
  // Cairo signals failure through the face's status; the Font's destructor then releases that face
  // as `made` goes out of scope.
  if (cairo_font_face_status(made->cairo) != CAIRO_STATUS_SUCCESS) return OutOfMemory;
  *font = Publish(std::move(made));
  return Ok;
}

GpStatus WINGDIPAPI GdipDeleteFont(GpFont* font) {
  return IsLive(font) ? Delete(static_cast<Font*>(font)) : InvalidParameter;
}

GpStatus WINGDIPAPI GdipGetFontHeightGivenDPI(GDIPCONST GpFont* font, REAL dpi, REAL* height) {
  if (!IsLive(font) || !height) return InvalidParameter;
  const Font& f = *static_cast<const Font*>(font);
  // With line spacing 1200, em 1000 and size 12 this is 14.4. For a size in points it is then
  // scaled by dpi / 72, giving 19.2 at 96; for the other units the resolution plays no part.
  double spacing = f.face.lineSpacing * static_cast<double>(f.emSize) / f.face.em;
  if (f.unit == UnitPoint) spacing *= dpi / 72.0;
  *height = static_cast<REAL>(spacing);
  return Ok;
}

GpStatus WINGDIPAPI GdipCreateStringFormat(INT formatAttributes, LANGID, GpStringFormat** format) {
  if (!format) return InvalidParameter;
  auto made = std::make_unique<StringFormat>();
  made->flags = formatAttributes;
  *format = Publish(std::move(made));
  return Ok;
}

GpStatus WINGDIPAPI GdipDeleteStringFormat(GpStringFormat* format) {
  return IsLive(format) ? Delete(static_cast<StringFormat*>(format)) : InvalidParameter;
}

GpStatus WINGDIPAPI GdipSetStringFormatTrimming(GpStringFormat* format, StringTrimming trimming) {
  if (!IsLive(format) || trimming < StringTrimmingNone || trimming > StringTrimmingEllipsisPath)
    return InvalidParameter;
  static_cast<StringFormat*>(format)->trimming = trimming;
  return Ok;
}

GpStatus WINGDIPAPI GdipSetStringFormatMeasurableCharacterRanges(GpStringFormat* format, INT rangeCount,
                                                                 GDIPCONST GpCharacterRange* ranges) {
  if (!IsLive(format) || rangeCount < 0 || (rangeCount > 0 && !ranges)) return InvalidParameter;
  // More than 32 ranges are refused, and the ranges set before stay in place. A count of 0 clears
  // them.
  if (rangeCount > 32) return ValueOverflow;
  static_cast<StringFormat*>(format)->ranges.assign(ranges, ranges + rangeCount);
  return Ok;
}

GpStatus WINGDIPAPI GdipCreateRegion(GpRegion** region) {
  if (!region) return InvalidParameter;
  *region = Publish(std::make_unique<Region>());
  return Ok;
}

GpStatus WINGDIPAPI GdipDeleteRegion(GpRegion* region) {
  return IsLive(region) ? Delete(static_cast<Region*>(region)) : InvalidParameter;
}

GpStatus WINGDIPAPI GdipGetRegionBounds(GpRegion* region, GpGraphics* graphics, GpRectF* rect) {
  if (!IsLive(region) || !LiveGraphics(graphics) || !rect) return InvalidParameter;
  *rect = static_cast<Region*>(region)->bounds;
  return Ok;
}

GpStatus WINGDIPAPI GdipMeasureCharacterRanges(GpGraphics* graphics, GDIPCONST WCHAR* string, INT length,
                                               GDIPCONST GpFont* font, GDIPCONST GpRectF& layoutRect,
                                               GDIPCONST GpStringFormat* stringFormat, INT regionCount,
                                               GpRegion** regions) {
  Graphics* g = LiveGraphics(graphics);
  if (!g || !string || !IsLive(font) || !IsLive(stringFormat) || !regions || length < -1) return InvalidParameter;
  const StringFormat& format = *static_cast<const StringFormat*>(stringFormat);
  // There has to be exactly one region for each range. The regions are checked before the first is
  // written, so a dead handle leaves the others untouched.
  if (regionCount != static_cast<INT>(format.ranges.size())) return InvalidParameter;
  for (INT i = 0; i < regionCount; ++i)
    if (!IsLive(regions[i])) return InvalidParameter;
  const INT count = Length(string, length);
  const Font& f = *static_cast<const Font*>(font);
  // The context is used without an Op, since nothing is painted: the target is not marked as
  // written and a locked image does not stand in the way.
  cairo_t* cr = g->cr;
  cairo_save(cr);
  // Measuring in plain pixels makes the result independent of the world transform.
  cairo_identity_matrix(cr);
  SetFont(cr, f);
  const bool trailing = (format.flags & StringFormatFlagsMeasureTrailingSpaces) != 0;
  GpStatus status = Ok;
  for (INT i = 0; i < regionCount; ++i) {
    const CharacterRange& range = format.ranges[i];
    // The sum is taken in 64 bits, as both parts come from the caller. A bad range leaves the loop
    // by break, so that the cairo state is still restored; regions before it have already been
    // written.
    if (range.First < 0 || range.Length < 0 || int64_t{range.First} + range.Length > count) {
      status = InvalidParameter;
      break;
    }
    INT end = range.First + range.Length;
    // Without the flag, spaces at the end of the range add no width: "ab" and two spaces measures
    // as "ab". A range of spaces only comes to width 0 but keeps its height.
    if (!trailing)
      while (end > range.First && string[end - 1] == u' ') --end;
    // The left edge is the advance of everything before the range, spaces included, as if the text
    // were one line starting at the layout rectangle's left side.
    const double before = Advance(cr, Utf8(string, range.First));
    const double width = Advance(cr, Utf8(string + range.First, end - range.First));
    static_cast<Region*>(regions[i])->bounds =
        RectF(static_cast<REAL>(layoutRect.X + before), layoutRect.Y, static_cast<REAL>(width),
              range.Length > 0 ? static_cast<REAL>(f.LineSpacing()) : 0.0f);
  }
  cairo_restore(cr);
  return status;
}

GpStatus WINGDIPAPI GdipDrawString(GpGraphics* graphics, GDIPCONST WCHAR* string, INT length, GDIPCONST GpFont* font,
                                   GDIPCONST GpRectF* layoutRect, GDIPCONST GpStringFormat* stringFormat,
                                   GDIPCONST GpBrush* brush) {
  Graphics* g = LiveGraphics(graphics);
  Brush* b = LiveBrush(const_cast<GpBrush*>(brush));
  if (!g || !b || !string || !IsLive(font) || !layoutRect || length < -1) return InvalidParameter;
  // The format may be null, but one that is given has to be live.
  if (stringFormat && !IsLive(stringFormat)) return InvalidParameter;
  const std::string text = Utf8(string, Length(string, length));
  // Returning before the Op leaves the target unmarked, and nothing is presented for an empty
  // text.
  if (text.empty()) return Ok;
  const Font& f = *static_cast<const Font*>(font);
  Op op(*g);
  if (!op.Ok()) return op.status;
  SetFont(op.cr, f);
  b->Apply(op.cr);
  // Cairo places text by its baseline, whereas the layout rectangle gives the top, so the ascent
  // is added.
  const double x = layoutRect->X, baseline = layoutRect->Y + f.Ascent();
  // A generous box, because glyphs can reach beyond their advance: one em to the left and right,
  // and from one em above the top to two below it. At 16 pixels and Y = 100 that is 84 to 132.
  op.Touch(x - f.Pixels(), layoutRect->Y - f.Pixels(), Advance(op.cr, text) + 2 * f.Pixels(), 3 * f.Pixels());
  // The text is drawn as a single line from the rectangle's left edge; the rectangle's width and
  // height are not used.
  cairo_move_to(op.cr, x, baseline);
  cairo_show_text(op.cr, text.c_str());
  return Ok;
}

}  // extern "C"

namespace KrGdiPlus {

int CallCount(Call call) { return callCounts[static_cast<int>(call)].load(); }

void ResetCallCounts() {
  // The counters are cleared one by one, so calls made by other threads meanwhile may be counted
  // or lost.
  for (auto& c : callCounts) c.store(0);
}

void SetDpi(float dpi) { dpiSetting.store(dpi); }

// Fonts, font families, string formats and regions are counted as well, because they go through
// the same table. Images are not: they have their own, which LiveImageCount reports.
size_t LiveObjectCount() {
  Objects& all = GetObjects();
  std::lock_guard lock(all.mutex);
  return all.live.size();
}

}  // namespace KrGdiPlus
