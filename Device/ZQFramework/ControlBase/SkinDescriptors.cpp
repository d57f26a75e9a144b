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

}  // namespace ZQ
