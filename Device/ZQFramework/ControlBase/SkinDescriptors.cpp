#include "ControlBase/SkinDescriptors.h"

namespace ZQ {

RCPtr<LVisualPartDescriptor> LVisualPartDescriptor::NewPart(const WString& name, int32_t width,
                                                            int32_t height, int32_t resizeType,
                                                            const RCPtr<LColorizer>& colorizer,
                                                            float alphaModulation) {
  RCPtr<LVisualPartDescriptor> part(new LVisualPartDescriptor());
  part->name = name;
  part->width = width;
  part->height = height;
  part->resizeType = resizeType;
  part->colorizer = colorizer;
  part->alphaModulation = alphaModulation;
  return part;
}

RCPtr<LVisualPartDescriptor> LVisualPartDescriptor::CreateColorPart(const WString& name, int32_t width,
                                                                    int32_t height, int32_t resizeType,
                                                                    const RCPtr<LColorizer>& colorizer,
                                                                    float alphaModulation) {
  if (!colorizer) return nullptr;
  return NewPart(name, width, height, resizeType, colorizer, alphaModulation);
}

RCPtr<LVisualPartDescriptor> LVisualPartDescriptor::CreateImagePart(
    const WString& name, const WString& imageFile, int32_t x, int32_t y, int32_t width, int32_t height,
    int32_t resizeType, const RCPtr<LColorizer>& colorizer, float alphaModulation) {
  if (imageFile.IsEmpty()) return nullptr;
  RCPtr<LVisualPartDescriptor> part = NewPart(name, width, height, resizeType, colorizer, alphaModulation);
  part->imageFile = imageFile;
  part->imageX = x;
  part->imageY = y;
  part->imageWidth = width;
  part->imageHeight = height;
  return part;
}

RCPtr<LDockedPart> LDockedPart::CreateClientPart(const RCPtr<LVisualPartDescriptor>& part, int32_t left,
                                                 int32_t top, int32_t right, int32_t bottom) {
  RCPtr<LDockedPart> docked(new LDockedPart());
  docked->part = part;
  docked->edges = kAllEdges;
  docked->offsetLeft = left;
  docked->offsetTop = top;
  docked->offsetRight = right;
  docked->offsetBottom = bottom;
  return docked;
}

ZQRESULT LLookDescriptor::SetClientPart(const RCPtr<LDockedPart>& part) {
  clientPart = part;
  return ZQ_S_OK;
}

ZQRESULT LLookDescriptor::SetTextProperties(const LTextProperties& properties,
                                            const RCPtr<LVisualPartDescriptor>& foreground) {
  text = properties;
  textForegroundPart = foreground;
  hasText = true;
  return ZQ_S_OK;
}

ZQRESULT LControlDescriptor::SetSkinDescriptor(const RCPtr<LSkinDescriptor>& s) {
  skin = s;
  return ZQ_S_OK;
}

ZQRESULT LControlDescriptor::SetLayoutDescriptor(const RCPtr<LLayoutDescriptor>& l) {
  layout = l;
  return ZQ_S_OK;
}

ZQRESULT LControlDescriptor::SetCreateParams(const RCPtr<LStringTable>& p) {
  createParams = p;
  return ZQ_S_OK;
}

RCPtr<LControlDescriptor> LControlDescriptor::Clone() const {
  RCPtr<LControlDescriptor> copy(new LControlDescriptor(className, name, parent));
  copy->children.Append(const_cast<ChildArray&>(children));
  copy->skin = skin;
  copy->layout = layout;
  copy->createParams = createParams;
  copy->createFunction = createFunction;
  return copy;
}

ZQRESULT LLayoutDescriptor::RenameReference(const WString& oldName, const WString& newName) {
  bool renamed = false;
  for (WString* name : {&xPositionControl, &yPositionControl, &xSizeControl, &ySizeControl}) {
    if (*name == oldName) {
      *name = newName;
      renamed = true;
    }
  }
  return renamed ? ZQ_S_OK : ZQ_S_FALSE;
}

namespace {

// The fields of one axis, by reference.
struct AxisFields {
  float& anchor;
  int32_t& positionReference;
  WString& positionControl;
  float& positionRel;
  double& positionAbs;
  bool& docked;
  int32_t& sizeReference;
  WString& sizeControl;
  float& sizeRel;
  double& sizeAbs;
  bool& minNamed;
  WString& minControl;
  float& minRel;
  double& minAbs;
  bool& maxNamed;
  WString& maxControl;
  float& maxRel;
  double& maxAbs;
};

AxisFields Fields(LLayoutDescriptor& l, int32_t axis) {
  if (axis == 0)
    return {l.XPlacementAnchor, l.xPositionReference, l.xPositionControl, l.XPositionRel, l.XPositionAbs,
            l.XIsDocked,        l.xSizeReference,     l.xSizeControl,     l.XSizeRel,     l.XSizeAbs,
            l.xMinSizeToControl, l.xMinSizeControl,   l.XMinSizeRel,      l.XMinSizeAbs,  l.xMaxSizeToControl,
            l.xMaxSizeControl,  l.XMaxSizeRel,        l.XMaxSizeAbs};
  return {l.YPlacementAnchor, l.yPositionReference, l.yPositionControl, l.YPositionRel, l.YPositionAbs,
          l.YIsDocked,        l.ySizeReference,     l.ySizeControl,     l.YSizeRel,     l.YSizeAbs,
          l.yMinSizeToControl, l.yMinSizeControl,   l.YMinSizeRel,      l.YMinSizeAbs,  l.yMaxSizeToControl,
          l.yMaxSizeControl,  l.YMaxSizeRel,        l.YMaxSizeAbs};
}

}  // namespace

ZQRESULT LLayoutDescriptor::GetAxisPlacement(int32_t axis, LPositionSpec& position, LSizeSpec& size) const {
  if (axis != 0 && axis != 1) return ZQ_E_INVALIDARG;
  const AxisFields f = Fields(const_cast<LLayoutDescriptor&>(*this), axis);
  position = {f.anchor, f.positionReference, f.positionControl, f.positionRel, f.positionAbs, f.docked};
  size = {f.sizeReference, f.sizeControl, f.sizeRel, f.sizeAbs};
  return ZQ_S_OK;
}

ZQRESULT LLayoutDescriptor::SetAxisPlacement(int32_t axis, const LPositionSpec& position, const LSizeSpec& size) {
  if (axis != 0 && axis != 1) return ZQ_E_INVALIDARG;
  const AxisFields f = Fields(*this, axis);
  f.anchor = position.anchor;
  f.positionReference = position.reference;
  f.positionControl = position.control;
  f.positionRel = position.rel;
  f.positionAbs = position.abs;
  f.docked = position.docked;
  f.sizeReference = size.reference;
  f.sizeControl = size.control;
  f.sizeRel = size.rel;
  f.sizeAbs = size.abs;
  return ZQ_S_OK;
}

ZQRESULT LLayoutDescriptor::GetAxisSizeLimits(int32_t axis, LSizeLimitSpec& minimum, LSizeLimitSpec& maximum) const {
  if (axis != 0 && axis != 1) return ZQ_E_INVALIDARG;
  const AxisFields f = Fields(const_cast<LLayoutDescriptor&>(*this), axis);
  minimum = {f.minNamed, f.minControl, f.minRel, f.minAbs};
  maximum = {f.maxNamed, f.maxControl, f.maxRel, f.maxAbs};
  return ZQ_S_OK;
}

ZQRESULT LLayoutDescriptor::SetAxisSizeLimits(int32_t axis, const LSizeLimitSpec& minimum,
                                              const LSizeLimitSpec& maximum) {
  if (axis != 0 && axis != 1) return ZQ_E_INVALIDARG;
  const AxisFields f = Fields(*this, axis);
  f.minNamed = minimum.named;
  f.minControl = minimum.control;
  f.minRel = minimum.rel;
  f.minAbs = minimum.abs;
  f.maxNamed = maximum.named;
  f.maxControl = maximum.control;
  f.maxRel = maximum.rel;
  f.maxAbs = maximum.abs;
  return ZQ_S_OK;
}

}  // namespace ZQ
