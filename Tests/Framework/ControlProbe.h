// Plain controls for the control tests: Probe counts the controls alive
// (and which create function made one); Child makes one under a parent with
// a layout descriptor of its own; Filled one with a solid look; Order spells
// the children in an order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ControlBase/Control.h"

namespace ZQTest {

using ZQ::LControl;
using ZQ::LControlDescriptor;
using ZQ::LLayoutDescriptor;
using ZQ::RCPtr;
using ZQ::WString;

inline std::string Narrow(const WString& s) { return s.ToNarrow().GetString(); }

// Counts the controls of this class alive, and which create function made
// each.
class Probe : public LControl {
 public:
  Probe(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) { ++alive; }
  ~Probe() override { --alive; }
  void OnBoundsChanged() override {
    LControl::OnBoundsChanged();
    ++boundsChanges;
    if (log) log->push_back(Narrow(GetName()));
  }

  static int alive;
  int madeBy = 0;
  int boundsChanges = 0;
  std::vector<std::string>* log = nullptr;  // names of controls whose bounds changed
};
inline int Probe::alive = 0;

inline RCPtr<LControl>& MakeFirst(RCPtr<LControl>& out, const RCPtr<LControl>& parent,
                           const RCPtr<LControlDescriptor>& d) {
  ZQ::CreateControlOf<Probe>(out, parent, d);
  static_cast<Probe*>(out.Get())->madeBy = 1;
  return out;
}

inline RCPtr<LControl>& MakeSecond(RCPtr<LControl>& out, const RCPtr<LControl>& parent,
                            const RCPtr<LControlDescriptor>& d) {
  ZQ::CreateControlOf<Probe>(out, parent, d);
  static_cast<Probe*>(out.Get())->madeBy = 2;
  return out;
}

inline RCPtr<LControlDescriptor> Descriptor(const char16_t* cls, const char16_t* name, LControlDescriptor* parent = nullptr) {
  RCPtr<LControlDescriptor> d(new LControlDescriptor(cls, name, parent));
  d->SetLayoutDescriptor(RCPtr<LLayoutDescriptor>(new LLayoutDescriptor()));
  if (parent) parent->AddChild(d);
  return d;
}

// A plain control with a layout descriptor of its own under parent.
inline RCPtr<LControl> Child(const RCPtr<LControl>& parent, const char16_t* name,
                      const std::function<void(LLayoutDescriptor&)>& set = {}) {
  RCPtr<LControlDescriptor> d = Descriptor(u"Probe", name);
  if (set) set(*d->layout);
  RCPtr<LControl> c(new Probe(parent, name));
  c->ApplyDescriptor(d);
  return c;
}

// A look whose client part, inset by inset pixels, is a solid fill of argb.
inline RCPtr<ZQ::LLookDescriptor> FillLook(uint32_t argb, int inset = 0) {
  LColor colour;
  colour.FromARGB(argb);
  RCPtr<ZQ::LColorizer> colorizer(new ZQ::LColorizer(u"c", ZQ::LColorizer::kSolid, colour, colour, 0, 0, 0, 0));
  RCPtr<ZQ::LLookDescriptor> look(new ZQ::LLookDescriptor(u"look"));
  look->SetClientPart(ZQ::LDockedPart::CreateClientPart(
      ZQ::LVisualPartDescriptor::CreateColorPart(u"fill", 1, 1, ZQ::LVisualPartDescriptor::kStretch, colorizer, 1),
      inset, inset, -inset, -inset));
  return look;
}

// A descriptor whose skin has the one look.
inline RCPtr<LControlDescriptor> SkinnedDescriptor(const char16_t* name, const RCPtr<ZQ::LLookDescriptor>& look) {
  RCPtr<ZQ::LSkinDescriptor> skin(new ZQ::LSkinDescriptor(u"skin"));
  skin->lookList = RCPtr<ZQ::LLookList>(new ZQ::LLookList());
  skin->lookList->Add(look);
  RCPtr<LControlDescriptor> d = Descriptor(u"Probe", name);
  d->SetSkinDescriptor(skin);
  return d;
}

// A control under parent (null: top-level) whose one look is a solid fill
// of argb with the client inset by inset pixels, placed at `at`.
inline RCPtr<LControl> Filled(const RCPtr<LControl>& parent, const char16_t* name, uint32_t argb,
                              ZQ::RectT<double> at, const std::function<void(LLayoutDescriptor&)>& set = {},
                              int inset = 0) {
  RCPtr<LControlDescriptor> d = SkinnedDescriptor(name, FillLook(argb, inset));
  d->layout->XPositionAbs = at.x;
  d->layout->YPositionAbs = at.y;
  d->layout->XSizeAbs = at.width;
  d->layout->YSizeAbs = at.height;
  if (set) set(*d->layout);
  RCPtr<LControl> c(new Probe(parent, name));
  c->ApplyDescriptor(d);
  return c;
}

inline std::string Order(const LControl& c, int order) {
  std::string out;
  for (int i = 0; i < c.GetChildren().GetCount(); ++i) out += Narrow(c.GetChildren().GetAt(i, order)->GetName());
  return out;
}

}  // namespace ZQTest
