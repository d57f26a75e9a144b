// ZQ::LVisualPart: one drawn piece of a control's look (an image cut from a
// skin bitmap, coloured when the skin says so, or a plain colour) and the
// colour it shows at a point. One part exists per part descriptor while
// anybody holds it: the descriptor caches it, and the part's link back to
// the descriptor is an internal reference of the part, so the pair is freed
// with the part's last outside holder.
//
// ZQ::LookPart builds and shares the parts of the skin's descriptors.
#pragma once

#include <cstdint>

#include "ControlBase/SkinDescriptors.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Graphics/Colorizer.h"

namespace ZQ {

class LRenderer;

class LVisualPart : public virtual LRefCountedObject {
 public:
  // A float point in whole pixels: each coordinate widened to double and
  // rounded half away from zero; values beyond the 32-bit range (2^31
  // included) give the int32 limit on their side, NaN the lowest value.
  static PointT<LONG> ToPixelPoint(const PointT<float>& point) { return point.Round(); }
  // The same conversion for sample positions.
  static PointT<LONG> ToSamplePoint(const PointT<float>& point) { return point.Round(); }

  // Transparent white: what lies outside every part.
  static constexpr uint32_t kTransparent = 0x00FFFFFF;

  // With a bitmap the part's size is the bitmap's. With a colorizer and a
  // bitmap, a mask or a gradient colorizer, the bitmap becomes CreateBitmap's
  // coloured copy (or gradient fill of the size).
  LVisualPart(const WString& name, const RCPtr<LBitmap>& bitmap, int32_t resizeType,
              const RCPtr<LColorizer>& colorizer, PointT<int32_t> size, float alphaModulation,
              const RCPtr<LBitmap>& mask);
  // Null without a bitmap; else a part of the bitmap's size.
  static RCPtr<LVisualPart> Create(const WString& name, const RCPtr<LBitmap>& bitmap, int32_t resizeType,
                                   const RCPtr<LColorizer>& colorizer, float alphaModulation,
                                   const RCPtr<LBitmap>& mask);

  // The coloured image of a part:
  // - with an image, a copy of it coloured by the colorizer (an image and a
  //   mask together: the domain_error of the masked ApplyColorizer);
  // - with a mask only, a copy of the mask coloured by the colorizer, so the
  //   mask's alpha gives the shape and the colorizer the colour;
  // - with neither, CreateColorizedBitmap of the colorizer, the modulation
  //   and the size (the only use of the size).
  // Null when the result has no pixels (a failed clone, a size too large for
  // an image): there is no part.
  static RCPtr<LBitmap> CreateBitmap(const ConstRCPtr<LColorizer>& colorizer, float alphaModulation,
                                     int32_t width, int32_t height, const ConstRCPtr<LBitmap>& image,
                                     const ConstRCPtr<LBitmap>& mask);

  // slot 0: draws into {0, 0, size} of the renderer's coordinates (rounded):
  // the bitmap as the resize type says, else the colorizer's colour (alpha
  // times the modulation; nothing when that is not above 0), centred at the
  // part's own size for "Center". Neither: runtime error. 0.
  virtual int32_t Draw(LRenderer* renderer, const PointT<float>& size) const;
  // 0xAARRGGBB at a pixel of the part's own size; transparent white outside.
  uint32_t GetColorAtPoint(int32_t x, int32_t y) const;
  // The colour at a point of the part drawn at drawnSize; a part of no size
  // (or drawn at no size) is transparent there.
  uint32_t GetColorAtPoint(const PointT<float>& point, const PointT<float>& drawnSize) const;

  // Links the part to the descriptor that caches it (an internal reference).
  void SetOwnerDescriptor(const RCPtr<LVisualPartDescriptor>& owner);
  // Empties the owner's cache: the part goes with its last outside holder.
  ZQRESULT OnLastReference() override;

  const WString& GetName() const { return name; }
  const RCPtr<LBitmap>& GetBitmap() const { return bitmap; }
  int32_t GetWidth() const { return width; }
  int32_t GetHeight() const { return height; }
  int32_t GetResizeType() const { return resizeType; }
  const RCPtr<LColorizer>& GetColorizer() const { return colorizer; }

 private:
  WString name;
  RCPtr<LBitmap> bitmap;
  int32_t width = 0;
  int32_t height = 0;
  int32_t resizeType = 0;
  RCPtr<LColorizer> colorizer;
  float alphaModulation = 1.0f;
  RCPtr<LBitmap> mask;
  RCPtr<LVisualPartDescriptor> ownerDescriptor;
};

// Building and sharing the visual parts of part descriptors.
namespace LookPart {
// The cached part of the docked part's descriptor (built on first use);
// null when none can be made.
RCPtr<LVisualPart> GetVisualPart(const LDockedPart* docked);
RCPtr<LVisualPart> BuildVisualPart(const RCPtr<LVisualPartDescriptor>& descriptor);
// The region of the cached skin bitmap; null when it cannot be loaded.
RCPtr<LBitmap> CutBitmapRegion(const WString& file, int32_t x, int32_t y, int32_t width, int32_t height);
// A part without image; null without a colorizer.
RCPtr<LVisualPart> MakeVisualPart(const WString& name, const RCPtr<LColorizer>& colorizer, PointT<int32_t> size,
                                  int32_t resizeType, float alphaModulation, const RCPtr<LBitmap>& mask);
}  // namespace LookPart

}  // namespace ZQ
