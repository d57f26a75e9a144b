// The control factory's class registry and the making of controls from the
// skin's descriptors.
#include "Application/RootWindow.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "ObjectBase/Exception.h"

namespace ZQ {

// emplace leaves an existing entry alone, so registering a name twice neither replaces the first
// function nor reports the duplicate: the result is the same in both cases.
ZQRESULT LControlFactory::RegisterControlClass(const WString& className, ControlCreateFunction create) {
  classes.emplace(className, create);
  return ZQ_S_OK;
}

ZQRESULT LControlFactory::GetControlCreateFunction(const WString& className, ControlCreateFunction& out) const {
  const auto it = classes.find(className);
  if (it == classes.end())
    ThrowException<std::runtime_error>("ZQ::LControlFactory::GetControlCreateFunction", "ControlBase\\ControlFactory",
                                       51);
  out = it->second;
  return ZQ_S_OK;
}

RCPtr<LControl> LControlFactory::CreateControl(const RCPtr<LControlDescriptor>& descriptor,
                                               const RCPtr<LControl>& parent) {
  if (!descriptor) return nullptr;
  // The create function is looked up once and written back into the shared descriptor, so later
  // controls from it skip the map. An unregistered class name throws here, before a control
  // exists.
  if (!descriptor->createFunction) GetControlCreateFunction(descriptor->className, descriptor->createFunction);
  RCPtr<LControl> out;
  // A class registered with a null function passes the lookup and yields a null control, so
  // callers must test the result.
  if (descriptor->createFunction) descriptor->createFunction(out, parent, descriptor);
  return out;
}

const RCPtr<LControlDescriptor>& LControlFactory::FindTopLevelDescriptor(const WString& name) const {
  static const RCPtr<LControlDescriptor> none;
  // SetCurrentSkinIndex stores any number unchecked, so the range is tested at each use.
  if (currentSkinIndex < 0 || currentSkinIndex >= skins.GetCount()) return none;
  const RCPtr<LControlDescriptor>& root = *skins.GetAtConstPtr(currentSkinIndex);
  if (!root) return none;
  // Only direct children of the skin root are compared. Walking down from the end lets a later
  // definition win: with the same name at 1 and 4, slot 4 is returned. The result refers to the
  // slot itself, so copy it to keep the descriptor alive.
  for (int32_t i = root->children.GetCount() - 1; i >= 0; --i) {
    const RCPtr<LControlDescriptor>& child = *root->children.GetAtConstPtr(i);
    if (child && child->name == name) return child;
  }
  return none;
}

RCPtr<LControl> LControlFactory::CreateTopLevelControl(const WString& name, const RCPtr<LRootWindow>& root) {
  const RCPtr<LControlDescriptor>& descriptor = FindTopLevelDescriptor(name);
  if (!descriptor) return nullptr;
  // This must precede CreateControl so that the create function sees a visible layout. It changes
  // the skin's own descriptor, so the flag stays set for later controls.
  if (descriptor->layout) descriptor->layout->IsVisible = true;
  RCPtr<LControl> control = CreateControl(descriptor, nullptr);
  if (control) control->SetRootWindow(root);
  return control;
}

ZQRESULT LControlFactory::ApplySkinToControl(const RCPtr<LControl>& control) {
  if (!control) return ZQ_E_FAIL;
  const RCPtr<LControlDescriptor>& descriptor = FindTopLevelDescriptor(control->GetName());
  if (!descriptor) return ZQ_E_FAIL;
  return control->ApplyDescriptor(descriptor);
}

RCPtr<LControlDescriptor> LControlFactory::CloneControlDescriptor(const RCPtr<LControlDescriptor>& source,
                                                                  const RCPtr<LStringTable>& params,
                                                                  const WString& newName) {
  if (!source) return nullptr;
  RCPtr<LControlDescriptor> copy = source->Clone();
  copy->name = newName;
  copy->createParams = params;
  return copy;
}

bool LControlFactory::GetSkinFont(WString& fontName, float& fontSize, int32_t& fontStyle) const {
  if (currentSkinIndex < 0 || currentSkinIndex >= skins.GetCount()) return true;
  const RCPtr<LControlDescriptor>& root = *skins.GetAtConstPtr(currentSkinIndex);
  if (!root || !root->skin) return true;
  const LSkinDescriptor& skin = *root->skin;
  bool named = false;
  // The three properties are independent: a skin giving only a size of 9 sets fontSize, leaves the
  // other two outputs as the caller had them, and returns false.
  if (!skin.fontName.IsEmpty()) {
    fontName = skin.fontName;
    named = true;
  }
  if (skin.fontSize >= 1) {
    fontSize = skin.fontSize;
    named = true;
  }
  if (skin.fontStyle != -1) {
    fontStyle = skin.fontStyle;
    named = true;
  }
  return !named;
}

}  // namespace ZQ
