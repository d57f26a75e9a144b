#include "ControlBase/VisualPart.h"

namespace ZQ {

RCPtr<LBitmap> LVisualPart::CreateBitmap(const ConstRCPtr<LColorizer>& colorizer, float alphaModulation,
                                         int32_t width, int32_t height, const ConstRCPtr<LBitmap>& image,
                                         const ConstRCPtr<LBitmap>& mask) {
  RCPtr<LBitmap> copy;
  if (image) {
    copy = image->Clone();
    if (mask) LBitmap::ApplyColorizer(copy, colorizer, alphaModulation, mask);
  } else if (mask) {
    copy = mask->Clone();
  } else {
    RCPtr<LBitmap> filled = LBitmap::CreateColorizedBitmap(colorizer, alphaModulation, width, height);
    return filled && filled->HasPixels() ? filled : RCPtr<LBitmap>();
  }
  if (!copy->HasPixels()) return RCPtr<LBitmap>();
  LBitmap::ApplyColorizer(copy, colorizer, alphaModulation);
  return copy;
}

}  // namespace ZQ
