// ZQ::LVisualPart: one drawn part of a control's look (an image, a mask, a
// colour) as its part descriptor describes it.
//
// Only the making of a part's coloured bitmap and the point conversions are
// here so far. Still to come with the control core: the part object itself (its descriptor link, counted
// as an internal reference), its constructor (which calls CreateBitmap when
// the part has a colorizer and an image, a mask or a gradient colour type),
// the process-wide cache of parts by descriptor, and drawing.
#pragma once

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Graphics/Colorizer.h"

namespace ZQ {

class LVisualPart {
 public:
  // A float point in whole pixels: each coordinate widened to double and
  // rounded half away from zero; values beyond the 32-bit range (2^31
  // included) give the int32 limit on their side, NaN the lowest value.
  static PointT<LONG> ToPixelPoint(const PointT<float>& point) { return point.Round(); }
  // The same conversion for sample positions.
  static PointT<LONG> ToSamplePoint(const PointT<float>& point) { return point.Round(); }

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
};

}  // namespace ZQ
