// Plain controls for the control tests: Probe counts the controls alive
// (and which create function made one); Child makes one under a parent with
// a layout descriptor of its own; Order spells the children in an order.
#pragma once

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

inline std::string Order(const LControl& c, int order) {
  std::string out;
  for (int i = 0; i < c.GetChildren().GetCount(); ++i) out += Narrow(c.GetChildren().GetAt(i, order)->GetName());
  return out;
}

}  // namespace ZQTest
