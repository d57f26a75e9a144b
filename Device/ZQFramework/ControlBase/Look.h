// ZQ::LLook: a look descriptor of the skin made drawable for one size: the
// client part filling the client rectangle, the non-client parts docked to
// the edges, an optional content image, the label text laid out in a text
// box (when the descriptor has text properties), and the colour the look
// shows at a point. Visual parts are shared through their descriptors.
#pragma once

#include <cstdint>
#include <vector>

#include "ControlBase/SkinDescriptors.h"
#include "ControlBase/VisualPart.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "Renderer/RectList.h"
#include "Utilities/Geometry/PointT.h"
#include "Utilities/Geometry/RectT.h"
#include "Utilities/Graphics/Font.h"
#include "Utilities/Graphics/FontText.h"

namespace ZQ {

class LRenderer;

class LLook : public virtual LRefCountedObject {
 public:
  // A new look with the descriptor (not laid out until its first size).
  static RCPtr<LLook> Create(const RCPtr<LLookDescriptor>& descriptor, bool wrap);

  // Takes the descriptor's parts and lays the look out again at its size.
  ZQRESULT SetDescriptor(const RCPtr<LLookDescriptor>& descriptor, bool wrap);
  // Lays the look out for the size (nothing when it is the current one); 1.
  ZQRESULT SetSize(PointT<int32_t> size);

  // slot 0
  virtual int32_t DrawNonClientParts(LRenderer* renderer, const LRectList& dirty);
  // slot 1
  virtual int32_t DrawClientArea(LRenderer* renderer, const LRectList& dirty);
  // slot 2
  virtual int32_t DrawLabelText(LRenderer* renderer, const LRectList& dirty, const PointT<double>& textOffset);

  // 0xAARRGGBB at a point of the look: the first non-client part that is not
  // transparent there, then the content image, then the client part.
  uint32_t GetColorAtPoint(PointT<int32_t> point) const;
  // The label text for the text object: true when it changed, and true
  // without a text object.
  bool SetText(const WString& text);
  // The font of the text object: true when exactly one of the old and new
  // is null or they differ in face, size or style; true without a text
  // object.
  bool SetFont(const RCPtr<LFont>& font);
  // The text object, null when the descriptor has no text properties.
  const RCPtr<LFontText>& GetText() const { return text; }
  // The text box for a look size, in float arithmetic, each extent limited
  // to +-2^23 (its origin is not truncated here).
  RectT<float> GetTextArea(PointT<int32_t> size) const;
  // The text box's top-left corner at the current size.
  PointT<int32_t> GetTextOrigin() const { return PointT<int32_t>(textOriginX, textOriginY); }
  // A content image over (or, replacing, instead of) the client part; null
  // drops it (1 when there was none).
  ZQRESULT SetPart(const RCPtr<LBitmap>& image, int32_t resizeType, bool replacesClient);
  // Rectangles in look coordinates outside which nothing of the look is
  // drawn; empty: no restriction.
  void SetPaintRegion(const LRectList& region) { paintRegion = region; }
  const LRectList& GetPaintRegion() const { return paintRegion; }

  const RCPtr<LLookDescriptor>& GetDescriptor() const { return descriptor; }
  PointT<int32_t> GetSize() const { return PointT<int32_t>(width, height); }
  const RectT<LONG>& GetClientRect() const { return clientRect; }
  const std::vector<RectT<LONG>>& GetNonClientRects() const { return nonClientRects; }
  int32_t GetLayoutCount() const { return layouts; }

 private:
  LLook() = default;
  // Draws draw() once per region rectangle the piece meets, clipped to it,
  // with the renderer's origin at origin.
  template <class F>
  void DrawPiece(LRenderer* renderer, const LRectList& dirty, const RectT<LONG>& piece, const RectT<LONG>& origin,
                 F draw) const;

  RCPtr<LLookDescriptor> descriptor;
  RCPtr<LVisualPart> textForeground;
  int32_t width = 0;
  int32_t height = 0;
  RectT<LONG> clientRect;
  std::vector<RectT<LONG>> nonClientRects;
  std::vector<RCPtr<LVisualPart>> nonClientParts;
  RCPtr<LVisualPart> clientPart;
  RCPtr<LVisualPart> contentImage;
  bool contentReplacesClient = false;
  RCPtr<LFontText> text;
  int32_t textOriginX = 0;
  int32_t textOriginY = 0;
  LRectList paintRegion;
  int32_t layouts = 0;  // how often the look was laid out
};

}  // namespace ZQ
