/*
 * Builds the pieces a control's look is made of, paints them and answers what colour they show at
 * a point. BuildVisualPart is the way in from a descriptor: it returns the cached part, or cuts
 * image and mask out of skin bitmaps, constructs a part and links part and descriptor to each
 * other. Colouring happens once, in the constructor, so drawing and colour lookup work from a
 * finished bitmap or, without one, from a solid colour. The two links form a cycle, which
 * OnLastReference takes apart.
 */
#include "ControlBase/VisualPart.h"

#include <cmath>

#include "ObjectBase/Exception.h"
#include "Renderer/Renderer.h"

namespace ZQ {

namespace {

constexpr const char* kFile = "ControlBase\\VisualPart";
constexpr float kFloatLimit = 8388608.0f;

// Limits v to plus or minus 2^23, the magnitude from which a float has no fraction bits left. NaN
// fails both comparisons and passes through.
float ClampFloat(float v) { return v < -kFloatLimit ? -kFloatLimit : (v > kFloatLimit ? kFloatLimit : v); }

// Floors, counting a value within a relative 2^-23 below a whole number as
// that number.
double FloorNear(double v) {
  constexpr double kRelative = 1.1920928955078125e-7;
  // The nudge always goes upwards, also for negative v. 2.9999999 becomes about 3.0000003 and
  // floors to 3, while 2.999 still floors to 2.
  const double up = std::floor(v + std::fabs(v) * kRelative);
  return up;
}

int32_t RoundToInt(double v) { return detail::RoundToPixel(v); }

}  // namespace

LVisualPart::LVisualPart(const WString& partName, const RCPtr<LBitmap>& image, int32_t resize,
                         const RCPtr<LColorizer>& partColorizer, PointT<int32_t> size, float modulation,
                         const RCPtr<LBitmap>& partMask)
    : name(partName),
      bitmap(image),
      width(size.x),
      height(size.y),
      resizeType(resize),
      colorizer(partColorizer),
      alphaModulation(modulation),
      mask(partMask) {
  // A bitmap's own size replaces the size passed in, which therefore counts only for parts made
  // without an image.
  if (bitmap) {
    width = bitmap->GetWidth();
    height = bitmap->GetHeight();
  }
  // A solid colorizer with neither image nor mask stays as it is, because Draw can fill with it
  // directly. When CreateBitmap gives null the part has no bitmap, but width and height keep their
  // values.
  if (colorizer && (bitmap || mask || colorizer->GetColorType() != LColorizer::kSolid))
    bitmap = CreateBitmap(colorizer, alphaModulation, width, height, bitmap, mask);
}

RCPtr<LVisualPart> LVisualPart::Create(const WString& partName, const RCPtr<LBitmap>& image, int32_t resize,
                                       const RCPtr<LColorizer>& partColorizer, float modulation,
                                       const RCPtr<LBitmap>& partMask) {
  if (!image) return nullptr;
  return RCPtr<LVisualPart>(new LVisualPart(partName, image, resize, partColorizer,
                                            PointT<int32_t>(image->GetWidth(), image->GetHeight()), modulation,
                                            partMask));
}

RCPtr<LBitmap> LVisualPart::CreateBitmap(const ConstRCPtr<LColorizer>& colorizer, float alphaModulation,
                                         int32_t width, int32_t height, const ConstRCPtr<LBitmap>& image,
                                         const ConstRCPtr<LBitmap>& mask) {
  RCPtr<LBitmap> copy;
  if (image) {
    // Colouring writes into the pixels, so it works on a clone and leaves the caller's image as it
    // was.
    copy = image->Clone();
    if (mask) LBitmap::ApplyColorizer(copy, colorizer, alphaModulation, mask);
  } else if (mask) {
    copy = mask->Clone();
  } else {
    // This result already carries colour and modulation, so it returns here and does not go
    // through ApplyColorizer below.
    RCPtr<LBitmap> filled = LBitmap::CreateColorizedBitmap(colorizer, alphaModulation, width, height);
    return filled && filled->HasPixels() ? filled : RCPtr<LBitmap>();
  }
  if (!copy->HasPixels()) return RCPtr<LBitmap>();
  LBitmap::ApplyColorizer(copy, colorizer, alphaModulation);
  return copy;
}

int32_t LVisualPart::Draw(LRenderer* renderer, const PointT<float>& size) const {
  const int32_t w = RoundToInt(size.x);
  const int32_t h = RoundToInt(size.y);
  if (bitmap) {
    renderer->DrawBitmap(bitmap, RectT<LONG>(0, 0, w, h), resizeType);
    return 0;
  }
  if (!colorizer) ThrowException<std::runtime_error>("ZQ::LVisualPart::Draw", kFile, 218);
  LColor colour = colorizer->GetColor();
  colour.a *= alphaModulation;
  // Written as a negation so that a NaN alpha also draws nothing.
  if (!(colour.a > 0)) return 0;
  if (resizeType == LVisualPartDescriptor::kCenter) {
    // Integer division drops the half pixel: a part 31 wide in a width of 100 starts at 69 / 2 =
    // 34. A part larger than the area gets a negative origin and sticks out on both sides.
    renderer->FillRect(RectT<LONG>((w - width) / 2, (h - height) / 2, width, height), colour, true);
  } else {
    renderer->FillRect(RectT<LONG>(0, 0, w, h), colour, true);
  }
  return 0;
}

uint32_t LVisualPart::GetColorAtPoint(int32_t x, int32_t y) const {
  // This range test comes before any pixel access, and the scaled overload relies on it for
  // positions it computes outside the part.
  if (x < 0 || x >= width || y < 0 || y >= height) return kTransparent;
  if (bitmap) return bitmap->GetPixel(x, y).ToARGB();
  if (colorizer) {
    // The constructor turns a gradient into a bitmap, so a colorizer that is not solid gets here
    // only when that bitmap could not be made, and then it throws.
    switch (colorizer->GetColorType()) {
      case LColorizer::kSolid: {
        LColor colour = colorizer->GetColor();
        colour.a *= alphaModulation;
        return colour.ToARGB();
      }
      case LColorizer::kLinearGradient:
        ThrowException<std::runtime_error>("ZQ::LVisualPart::GetColorAtPoint", kFile, 76);
      default:
        ThrowException<std::runtime_error>("ZQ::LVisualPart::GetColorAtPoint", kFile, 81);
    }
  }
  ThrowException<std::runtime_error>("ZQ::LVisualPart::GetColorAtPoint", kFile, 91);
}

uint32_t LVisualPart::GetColorAtPoint(const PointT<float>& point, const PointT<float>& drawn) const {
  const float w = ClampFloat(static_cast<float>(width));
  const float h = ClampFloat(static_cast<float>(height));
  const float px = point.x, py = point.y, dw = drawn.x, dh = drawn.y;
  constexpr float kSame = 1.1920929e-6f;
  // Drawn at its own size, the point needs no scaling and the integer overload does the range
  // check. Rounding comes first, so x = 9.6 in a part 10 wide becomes 10 and is transparent.
  if (std::fabs(dw - w) < kSame && std::fabs(dh - h) < kSame) return GetColorAtPoint(RoundToInt(px), RoundToInt(py));
  // The negated tests also turn away NaN coordinates. For numeric sizes, passing them means that
  // dw and dh are above 0, which the divisions for stretching need.
  if (!(px >= 0) || px >= dw || !(py >= 0) || py >= dh) return kTransparent;
  // A part of no size shows nothing wherever it is drawn.
  if (width <= 0 || height <= 0) return kTransparent;
  switch (resizeType) {
    case LVisualPartDescriptor::kCenter:
      // Undoes the centring offset: with w = 40 drawn at 100, px = 35 gives 35 - 30 = 5, and px =
      // 10 gives -20, which is transparent.
      return GetColorAtPoint(RoundToInt(px - (dw - w) * 0.5), RoundToInt(py - (dh - h) * 0.5));
    case LVisualPartDescriptor::kTile: {
      const int32_t tw = static_cast<int32_t>(std::trunc(w + 0.5f));
      const int32_t th = static_cast<int32_t>(std::trunc(h + 0.5f));
      if (tw <= 0 || th <= 0) return kTransparent;
      // Rounds the point, then wraps it into one tile: px = 25.2 with tw = 10 gives 25 % 10 = 5.
      return GetColorAtPoint(static_cast<int32_t>(std::trunc(px + 0.5f)) % tw,
                             static_cast<int32_t>(std::trunc(py + 0.5f)) % th);
    }
    case LVisualPartDescriptor::kStretch: {
      const float sx = w / dw;
      const float sy = h / dh;
      // Enlarged or equal on both axes, each point falls into one source pixel: w = 10 drawn at 40
      // gives sx = 0.25, so px = 39 reads column 9.
      if (dw >= w && dh >= h)
        return GetColorAtPoint(static_cast<int32_t>(std::trunc(sx * px)), static_cast<int32_t>(std::trunc(sy * py)));
      const double left = FloorNear(static_cast<double>(sx) * px);
      const double top = FloorNear(static_cast<double>(sy) * py);
      // When shrunk, one drawn pixel covers a block of source pixels: w = 30 drawn at 10 gives sx
      // = 3, so px = 4 covers columns 12 to 14. The minimum step of 1 keeps the block from being
      // empty on an axis that is not shrunk.
      const double right = FloorNear(static_cast<double>(sx) * px + std::max(sx, 1.0f));
      const double bottom = FloorNear(static_cast<double>(sy) * py + std::max(sy, 1.0f));
      uint32_t last = kTransparent;
      for (int32_t x = static_cast<int32_t>(left); x < static_cast<int32_t>(right); ++x) {
        for (int32_t y = static_cast<int32_t>(top); y < static_cast<int32_t>(bottom); ++y) {
          last = GetColorAtPoint(x, y);
          // The first pixel with any alpha wins, searching column by column, so a thin opaque line
          // is still found in a shrunk part.
          if (last >> 24) return last;
        }
      }
      return last;
    }
    default:
      ThrowException<std::runtime_error>("ZQ::LVisualPart::GetColorAtPoint", kFile, 165);
  }
}

void LVisualPart::SetOwnerDescriptor(const RCPtr<LVisualPartDescriptor>& owner) {
  // Both tests compare with the old owner and must run before the assignment. Replacing one owner
  // by another leaves the internal count alone, since the part still has one link.
  if (owner && !ownerDescriptor) AddInternalRefs(1);
  if (!owner && ownerDescriptor) AddInternalRefs(-1);
  ownerDescriptor = owner;
}

ZQRESULT LVisualPart::OnLastReference() {
  if (GetRefCount() <= 0) return ZQ_S_FALSE;
  // The local reference keeps the descriptor alive after the member is cleared, because its cache
  // is still written below.
  const RCPtr<LVisualPartDescriptor> owner = ownerDescriptor;
  if (owner) {
    // The link and its internal reference go before the cache is emptied, so a further call finds
    // no owner and does nothing more.
    ownerDescriptor = nullptr;
    AddInternalRefs(-1);
    owner->cachedVisualPart = nullptr;
  }
  return ZQ_S_OK;
}

namespace LookPart {

RCPtr<LVisualPart> GetVisualPart(const LDockedPart* docked) {
  return docked ? BuildVisualPart(docked->part) : RCPtr<LVisualPart>();
}

RCPtr<LBitmap> CutBitmapRegion(const WString& file, int32_t x, int32_t y, int32_t width, int32_t height) {
  RCPtr<LBitmap> whole = LBitmap::GetCached(file);
  return whole ? whole->CreateSubBitmap(x, y, width, height) : RCPtr<LBitmap>();
}

RCPtr<LVisualPart> MakeVisualPart(const WString& name, const RCPtr<LColorizer>& colorizer, PointT<int32_t> size,
                                  int32_t resizeType, float alphaModulation, const RCPtr<LBitmap>& mask) {
  if (!colorizer) return nullptr;
  return RCPtr<LVisualPart>(new LVisualPart(name, nullptr, resizeType, colorizer, size, alphaModulation, mask));
}

RCPtr<LVisualPart> BuildVisualPart(const RCPtr<LVisualPartDescriptor>& d) {
  if (!d) return nullptr;
  if (d->cachedVisualPart) return RCPtr<LVisualPart>(d->cachedVisualPart);
  RCPtr<LBitmap> mask;
  if (!d->maskFile.IsEmpty()) mask = CutBitmapRegion(d->maskFile, d->maskX, d->maskY, d->width, d->height);
  RCPtr<LVisualPart> part;
  // A named image that cannot be loaded gives no part at all; it does not fall back to a plain
  // colour.
  if (!d->imageFile.IsEmpty()) {
    RCPtr<LBitmap> image = CutBitmapRegion(d->imageFile, d->imageX, d->imageY, d->width, d->height);
    part = LVisualPart::Create(d->name, image, d->resizeType, d->colorizer, d->alphaModulation, mask);
  } else {
    part = MakeVisualPart(d->name, d->colorizer, PointT<int32_t>(d->width, d->height), d->resizeType,
                          d->alphaModulation, mask);
  }
  // A failure is not cached, so the next call tries again.
  if (!part) return nullptr;
  d->cachedVisualPart = part;
  part->SetOwnerDescriptor(d);
  return part;
}

}  // namespace LookPart

}  // namespace ZQ
