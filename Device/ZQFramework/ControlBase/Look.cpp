#include "ControlBase/Look.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ObjectBase/Exception.h"
#include "Renderer/Renderer.h"
#include "Utilities/Storage/Array.h"

namespace ZQ {

namespace {

constexpr const char* kFile = "ControlBase\\Look";
constexpr float kFloatLimit = 8388608.0f;

float ClampFloat(float v) { return v < -kFloatLimit ? -kFloatLimit : (v > kFloatLimit ? kFloatLimit : v); }

// Half away from zero, clamped to the int32 range.
int32_t RoundToInt32(double v) {
  const double r = std::trunc(v < 0.0 ? v - 0.5 : v + 0.5);
  if (!(r >= -2147483648.0)) return INT32_MIN;
  if (r > 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(r);
}

}  // namespace

RCPtr<LLook> LLook::Create(const RCPtr<LLookDescriptor>& d, bool wrap) {
  RCPtr<LLook> look(new LLook());
  look->SetDescriptor(d, wrap);
  return look;
}

ZQRESULT LLook::SetDescriptor(const RCPtr<LLookDescriptor>& d, bool wrap) {
  descriptor = d;
  textForeground = d ? LookPart::BuildVisualPart(d->textForegroundPart) : nullptr;
  if (d && d->hasText) {
    if (!text) text = RCPtr<LFontText>(new LFontText(WString(), nullptr));
    text->SetWrap(wrap);
    text->SetAlignment(d->text.textHAlign, d->text.textVAlign);
  } else {
    text = nullptr;
  }
  clientPart = d ? LookPart::GetVisualPart(d->clientPart.Get()) : nullptr;
  const size_t count = d ? static_cast<size_t>(d->nonClientParts.GetCount()) : 0;
  nonClientRects.assign(count, RectT<LONG>());
  nonClientParts.assign(count, nullptr);
  const PointT<int32_t> previous(width, height);
  width = height = 0;
  SetSize(previous);
  return ZQ_S_OK;
}

ZQRESULT LLook::SetSize(PointT<int32_t> size) {
  if (size.x == width && size.y == height) return ZQ_S_FALSE;
  width = size.x;
  height = size.y;
  ++layouts;
  const int32_t W = width, H = height;
  const LDockedPart* client = descriptor ? descriptor->clientPart.Get() : nullptr;
  if (client) {
    const int32_t x = std::clamp(client->offsetLeft, 0, std::max(W, 0));
    const int32_t y = std::clamp(client->offsetTop, 0, std::max(H, 0));
    const int32_t w = std::clamp(W + client->offsetRight - x, 0, std::max(W - x, 0));
    const int32_t h = std::clamp(H + client->offsetBottom - y, 0, std::max(H - y, 0));
    clientRect = RectT<LONG>(x, y, w, h);
  } else {
    clientRect = RectT<LONG>(0, 0, W, H);
  }
  for (size_t i = 0; i < nonClientRects.size(); ++i) {
    const LDockedPart& p = **descriptor->nonClientParts.GetAtConstPtr(static_cast<int>(i));
    const int32_t w = p.hasWidth ? p.width : (p.part ? p.part->width : 0);
    const int32_t h = p.hasHeight ? p.height : (p.part ? p.part->height : 0);
    int32_t left = 0, top = 0, right = W, bottom = H;
    const bool l = p.edges & LDockedPart::kLeft, t = p.edges & LDockedPart::kTop;
    const bool r = p.edges & LDockedPart::kRight, b = p.edges & LDockedPart::kBottom;
    if (l) left = p.offsetLeft;
    if (t) top = p.offsetTop;
    if (r) right = W + p.offsetRight;
    if (b) bottom = H + p.offsetBottom;
    if (!l) left = right - w;
    if (!t) top = bottom - h;
    if (!r) right = left + w;
    if (!b) bottom = top + h;
    if (!l && !r) {
      left = (W - w) / 2;
      right = left + w;
    }
    if (!t && !b) {
      top = (H - h) / 2;
      bottom = top + h;
    }
    nonClientRects[i] = RectT<LONG>(left, top, right - left, bottom - top);
    nonClientParts[i] = LookPart::GetVisualPart(&p);
  }
  if (text) {
    const RectT<float> box = GetTextArea(size);
    text->SetBoxSize(RoundToInt32(box.width), RoundToInt32(box.height));
    textOriginX = static_cast<int32_t>(std::trunc(box.x));
    textOriginY = static_cast<int32_t>(std::trunc(box.y));
  }
  return ZQ_S_FALSE;
}

RectT<float> LLook::GetTextArea(PointT<int32_t> size) const {
  if (!descriptor) return RectT<float>();
  const LTextProperties& d = descriptor->text;
  const float W = static_cast<float>(size.x), H = static_cast<float>(size.y);
  const float left = static_cast<float>(d.textLeftAbs) + d.textLeftRel * W;
  const float right = static_cast<float>(d.textRightAbs) + d.textRightRel * W;
  const float top = static_cast<float>(d.textTopAbs) + d.textTopRel * H;
  const float bottom = static_cast<float>(d.textBottomAbs) + d.textBottomRel * H;
  return RectT<float>(left, top, ClampFloat(right - left), ClampFloat(bottom - top));
}

bool LLook::SetText(const WString& t) {
  if (!text) return true;
  if (t.GetBuffer() == text->GetText().GetBuffer() || t == text->GetText()) return false;
  text->SetText(t);
  return true;
}

bool LLook::SetFont(const RCPtr<LFont>& f) {
  if (!text) return true;
  const LFont* old = text->GetFont().Get();
  const bool changed = (!old) != (!f) || (old && f && (old->GetFaceName() != f->GetFaceName() ||
                                                      old->GetSize() != f->GetSize() ||
                                                      old->GetStyle() != f->GetStyle()));
  text->SetFont(f);
  return changed;
}

template <class F>
void LLook::DrawPiece(LRenderer* renderer, const LRectList& dirty, const RectT<LONG>& piece,
                      const RectT<LONG>& originRect, F draw) const {
  LRenderContextInfo* context = renderer->GetCurrentContext();
  const PointT<double> offset = context ? context->state.offset : PointT<double>();
  const RectT<double> clip = context ? context->state.clip
                                     : RectT<double>(kUnboundedClipOrigin, kUnboundedClipOrigin, kUnboundedClipSize,
                                                     kUnboundedClipSize);
  LRectList moved;
  const LRectList* region = &dirty;
  if (paintRegion.GetFirst()) {
    moved = paintRegion;
    moved.Offset(static_cast<LONG>(offset.x), static_cast<LONG>(offset.y));
    moved.Intersect(dirty);
    moved.Normalize();
    region = &moved;
  }
  const RectT<double> pieceRect(piece.x, piece.y, piece.width, piece.height);
  const RectT<double> origin(originRect.x, originRect.y, originRect.width, originRect.height);
  for (const LRectList::Node* n = region->GetFirst(); n; n = n->next) {
    const RectT<double> local(n->rect.left - offset.x, n->rect.top - offset.y,
                              static_cast<double>(n->rect.right) - n->rect.left,
                              static_cast<double>(n->rect.bottom) - n->rect.top);
    RectT<double> overlap;
    if (!RectT<double>::Intersect(overlap, pieceRect, local)) continue;
    RectT<double> inClip;
    if (!RectT<double>::Intersect(inClip, overlap, clip)) continue;
    renderer->PushClip(origin, overlap, nullptr, true);
    draw();
    renderer->PopState();
  }
}

int32_t LLook::DrawNonClientParts(LRenderer* renderer, const LRectList& dirty) {
  int32_t result = 0;
  for (size_t i = 0; i < nonClientParts.size(); ++i) {
    const LVisualPart* part = nonClientParts[i].Get();
    if (!part) continue;
    const RectT<LONG>& r = nonClientRects[i];
    DrawPiece(renderer, dirty, r, r, [&] {
      if (part->Draw(renderer, PointT<float>(static_cast<float>(r.width), static_cast<float>(r.height))) != 0)
        result = 1;
    });
  }
  return result;
}

int32_t LLook::DrawClientArea(LRenderer* renderer, const LRectList& dirty) {
  int32_t result = 0;
  const PointT<float> size(static_cast<float>(clientRect.width), static_cast<float>(clientRect.height));
  DrawPiece(renderer, dirty, clientRect, clientRect, [&] {
    if (clientPart && !(contentImage && contentReplacesClient) && clientPart->Draw(renderer, size) != 0) result = 1;
    if (contentImage && contentImage->Draw(renderer, size) != 0) result = 1;
  });
  return result;
}

int32_t LLook::DrawLabelText(LRenderer* renderer, const LRectList& dirty, const PointT<double>& textOffset) {
  if (!text) return 1;
  const RectT<LONG> box(textOriginX, textOriginY, text->GetBoxWidth(), text->GetBoxHeight());
  const RectT<double> boxRect(box.x, box.y, box.width, box.height);
  DrawPiece(renderer, dirty, box, RectT<LONG>(0, 0, width, height), [&] {
    if (!textForeground) return;
    if (textForeground->GetBitmap())
      ThrowException<std::domain_error>("ZQ::LLook::DrawLabelText", kFile, 293,
                                        "Bitmap fill for text foreground part not yet implemented.");
    const LColorizer* colorizer = textForeground->GetColorizer().Get();
    if (!colorizer) return;
    if (colorizer->GetColorType() != LColorizer::kSolid)
      ThrowException<std::domain_error>("ZQ::LLook::DrawLabelText", kFile, 302,
                                        "Gradient fill for text foreground part not yet implemented.");
    CAutoClip scope(RCPtr<LRenderer>(renderer), boxRect, boxRect, nullptr, true);
    const int32_t lines = text->GetLineCount();
    LColor colour;
    colour.FromARGB(textForeground->GetColorAtPoint(0, 0));
    const ConstRCPtr<LFont> font(text->GetFont());
    for (int32_t i = 0; i < lines; ++i) {
      const RectT<float>& line = text->GetLineRect(i);
      const PointT<LONG> pen(RoundToInt32(line.x - textOffset.x), RoundToInt32(line.y - textOffset.y));
      renderer->DrawText(text->GetLine(i), font, pen, colour);
    }
  });
  return 0;
}

uint32_t LLook::GetColorAtPoint(PointT<int32_t> p) const {
  uint32_t result = LVisualPart::kTransparent;
  auto at = [&p](const LVisualPart& part, const RectT<LONG>& r) {
    return part.GetColorAtPoint(PointT<float>(static_cast<float>(p.x - r.x), static_cast<float>(p.y - r.y)),
                                PointT<float>(static_cast<float>(r.width), static_cast<float>(r.height)));
  };
  for (size_t i = 0; i < nonClientParts.size() && (result >> 24) == 0; ++i) {
    if (nonClientParts[i]) result = at(*nonClientParts[i], nonClientRects[i]);
  }
  if ((result >> 24) == 0 && contentImage) result = at(*contentImage, clientRect);
  if ((result >> 24) == 0 && clientPart) result = at(*clientPart, clientRect);
  return result;
}

ZQRESULT LLook::SetPart(const RCPtr<LBitmap>& image, int32_t resizeType, bool replacesClient) {
  if (!image) {
    if (!contentImage) return ZQ_S_FALSE;
    contentImage = nullptr;
    return ZQ_S_OK;
  }
  contentImage = LVisualPart::Create(WString(), image, resizeType, nullptr, 1.0f, nullptr);
  contentReplacesClient = replacesClient;
  return ZQ_S_OK;
}

}  // namespace ZQ
